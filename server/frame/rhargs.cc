#include "server/frame/rhargs.h"

#include <algorithm>
#include <cstring>

#include "server/frame/rh.h"

RhArgs::RhArgs(Rh *rh) {
    for (int i = 0; i < rh->GetArgc(); i++) list.push_back(StrRef(*rh->GetArgv(i)));
    Reset();
}

void RhArgs::Reset() {
    argc = (int)list.size();
    argv = list.data();
}

void RhArgs::DropFirst() {
    if (!list.empty()) list.erase(list.begin());
    Reset();
}

bool RhArgs::TakeFlag(const char *name) {
    const StrRef flag(name);
    auto end = std::remove_if(list.begin(), list.end(), [&](const StrRef &a) { return a == flag; });
    bool found = end != list.end();
    list.erase(end, list.end());
    Reset();
    return found;
}

const StrPtr *RhArgs::TakeValue(const char *prefix, int minLength) {
    const StrRef p(prefix);
    const StrRef *last = nullptr;
    std::vector<StrRef> kept;
    for (const StrRef &a : list) {
        if (a.Length() > minLength && !StrPtr::SCompareN(p, a)) last = &a;
        else kept.push_back(a);
    }
    const StrPtr *out = nullptr;
    if (last) {
        values.emplace_back(last->Text() + p.Length(), last->Length() - p.Length());
        out = &values.back();
    }
    list.swap(kept);
    Reset();
    return out;
}

bool RhArgs::TakeLong(const char *name, StrBuf *value) {
    const StrRef flag(name);
    std::vector<StrRef> kept;
    bool found = false;
    for (size_t i = 0; i < list.size(); i++) {
        const StrRef &a = list[i];
        if (a == flag) {
            if (!value) {
                found = true;
            } else if (i + 1 < list.size()) {
                value->Set(list[++i]);
                found = true;
            }
            continue;
        }
        if (value && a.Length() > flag.Length() && !StrPtr::SCompareN(flag, a) && a.Text()[flag.Length()] == '=') {
            value->Set(a.Text() + flag.Length() + 1, a.Length() - flag.Length() - 1);
            found = true;
            continue;
        }
        kept.push_back(a);
    }
    list.swap(kept);
    Reset();
    return found;
}

void RhArgs::LongToShort(const RhLongForm *forms, int count) {
    std::vector<StrRef> out;
    for (const StrRef &a : list) {
        const RhLongForm *form = nullptr;
        bool withValue = false;
        for (int i = 0; i < count && !form; i++) {
            const StrRef name(forms[i].name);
            if (a == name) {
                form = &forms[i];
            } else if (forms[i].value && a.Length() > name.Length() && !StrPtr::SCompareN(name, a) &&
                       a.Text()[name.Length()] == '=') {
                form = &forms[i];
                withValue = true;
            }
        }
        if (!form) {
            out.push_back(a);
            continue;
        }
        // A flag named without its dash is still an option, not a word.
        if (form->flag[0] == '-') {
            out.emplace_back(form->flag);
        } else {
            spelled.emplace_back();
            spelled.back().Set("-");
            spelled.back().Append(form->flag);
            out.emplace_back(spelled.back().Text(), spelled.back().Length());
        }
        int skip = (int)strlen(form->name) + 1;
        if (withValue) out.emplace_back(a.Text() + skip, a.Length() - skip);
    }
    list.swap(out);
    Reset();
}

bool RhArgs::HasLongOption() const {
    for (const StrRef &a : list)
        if (a.Length() > 2 && a.Text()[0] == '-' && a.Text()[1] == '-') return true;
    return false;
}

void RhArgs::Parse(const char *flags, const int *longOpts, int countMask, const ErrorId &usage, Error *e) {
    Reset();
    opts.Parse(argc, argv, flags, longOpts, countMask, usage, e);
}

bool RhArgs::ParseLong(const RhLongForm *forms, int count, OtherLong other, const char *flags, const int *longOpts,
                       int countMask, const ErrorId &usage, Error *e) {
    LongToShort(forms, count);
    if (other == OtherLong::Usage && HasLongOption()) {
        e->Set(usage);
        return false;
    }
    Parse(flags, longOpts, countMask, usage, e);
    return !e->Test();
}
