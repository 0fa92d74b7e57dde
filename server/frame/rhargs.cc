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

namespace {

// Whether a is "--name=..." (name given with its dashes).
bool Assigns(const StrRef &a, const StrRef &name) {
    return a.Length() > name.Length() && !StrPtr::SCompareN(name, a) && a.Text()[name.Length()] == '=';
}

}   // namespace

void RhArgs::Take(const RhLong &option) {
    const StrRef name(option.name);
    // The arguments kept move down in place.
    size_t kept = 0;
    bool found = false;
    StrBuf value;
    for (size_t i = 0; i < list.size(); i++) {
        const StrRef a = list[i];
        switch (option.how) {
        case RhLong::Flag:
            if (a == name) {
                found = true;
                continue;
            }
            break;
        case RhLong::Value:
            if (a == name) {
                // Its value is the next argument; with none left it is
                // dropped.
                if (i + 1 < list.size()) {
                    value.Set(list[++i]);
                    found = true;
                }
                continue;
            }
            if (Assigns(a, name)) {
                value.Set(a.Text() + name.Length() + 1, a.Length() - name.Length() - 1);
                found = true;
                continue;
            }
            break;
        case RhLong::Assigned:
        case RhLong::Filled: {
            const int least = name.Length() + (option.how == RhLong::Filled ? 1 : 0);
            if (Assigns(a, name) && a.Length() > least) {
                value.Set(a.Text() + name.Length() + 1, a.Length() - name.Length() - 1);
                found = true;
                continue;
            }
            break;
        }
        default: break;
        }
        list[kept++] = a;
    }
    list.erase(list.begin() + (std::ptrdiff_t)kept, list.end());
    Reset();
    if (!found) return;
    for (auto &t : taken)
        if (t.first == option.code) {
            t.second.Set(value);
            return;
        }
    taken.emplace_back(option.code, value);
}

void RhArgs::TakeOut(std::span<const RhLong> longs) {
    for (const RhLong &l : longs)
        if (l.how != RhLong::Letter) Take(l);
}

const StrPtr *RhArgs::Taken(int code) const {
    for (const auto &t : taken)
        if (t.first == code) return &t.second;
    return nullptr;
}

bool RhArgs::Names(const char *name) const {
    const StrRef n(name);
    for (const StrRef &a : list) {
        if (a == "--") break;
        if (a == n || Assigns(a, n)) return true;
    }
    return false;
}

void RhArgs::LongToShort(std::span<const RhLong> longs) {
    // Most commands name no letters of their own: nothing to rewrite.
    if (std::none_of(longs.begin(), longs.end(), [](const RhLong &l) { return l.how == RhLong::Letter; })) return;
    std::vector<StrRef> out;
    for (const StrRef &a : list) {
        const RhLong *form = nullptr;
        bool withValue = false;
        for (const RhLong &l : longs) {
            if (l.how != RhLong::Letter) continue;
            const StrRef name(l.name);
            if (a == name) {
                form = &l;
            } else if (l.value && Assigns(a, name)) {
                form = &l;
                withValue = true;
            }
            if (form) break;
        }
        if (!form) {
            out.push_back(a);
            continue;
        }
        spelled.emplace_back();
        spelled.back().Extend('-');
        spelled.back().Extend((char)form->code);
        out.emplace_back(spelled.back().Text(), spelled.back().Length());
        int skip = (int)strlen(form->name) + 1;
        if (withValue) out.emplace_back(a.Text() + skip, a.Length() - skip);
    }
    list.swap(out);
}

bool RhArgs::HasLongOption() const {
    for (const StrRef &a : list)
        if (a.Length() > 2 && a.Text()[0] == '-' && a.Text()[1] == '-') return true;
    return false;
}

void RhArgs::Parse(const char *flags, int countMask, const ErrorId &usage, Error *e) {
    Reset();
    opts.Parse(argc, argv, flags, countMask, usage, e);
}

bool RhArgs::Read(std::span<const RhLong> longs, std::span<const int> codes, OtherLong other, const char *flags,
                  int countMask, const ErrorId &usage, Error *e) {
    // Where the command took them out first, this finds none left.
    TakeOut(longs);
    LongToShort(longs);
    if (other == OtherLong::Usage && HasLongOption()) {
        e->Set(usage);
        return false;
    }
    Reset();
    opts.Parse(argc, argv, flags, codes, countMask, usage, e);
    return !e->Test();
}
