/*
 * Turns a request's arguments into parsed options by editing one list of views before the option
 * parser sees it. Read fixes the order: TakeOut pulls out the options that Taken answers,
 * LongToShort rewrites long forms as letters, an optional check refuses the long options still
 * left, and Reset points argc and argv at the list for the parser. The list holds views, so the
 * request's argument text and the spelled buffers must outlive it. A change to the list must be
 * followed by Reset before argv is read again.
 */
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
    // The strict length test comes first because it keeps the index of the equals sign inside a.
    return a.Length() > name.Length() && !StrPtr::SCompareN(name, a) && a.Text()[name.Length()] == '=';
}

// Whether a is the taken option, as its way of taking it allows.
bool Takes(const RhLong &option, const StrRef &a) {
    const StrRef name(option.name);
    switch (option.how) {
    case RhLong::Flag: return a == name;
    case RhLong::Value: return a == name || Assigns(a, name);
    case RhLong::Assigned: return Assigns(a, name);
    case RhLong::Filled: return Assigns(a, name) && a.Length() > name.Length() + 1;
    default: return false;
    }
}

}   // namespace

void RhArgs::TakeOut(std::span<const RhLong> longs) {
    // One pass over the arguments for all the options; those kept move
    // down in place.
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); i++) {
        const StrRef a = list[i];
        const auto option = std::find_if(longs.begin(), longs.end(), [&](const RhLong &l) { return Takes(l, a); });
        if (option == longs.end()) {
            // kept never passes i, so this overwrites only slots that have already been read, and
            // a is a copy of the view, not a reference into the list.
            list[kept++] = a;
            continue;
        }
        const int named = StrRef(option->name).Length();
        if (option->how == RhLong::Flag) {
            Keep(option->code, StrRef(""));
        } else if (a.Length() > named) {
            // With the name "--rev" and the argument "--rev=7", named is 5, so the value starts at
            // offset 6 and has length 7 - 5 - 1 = 1.
            Keep(option->code, StrRef(a.Text() + named + 1, a.Length() - named - 1));
        } else if (i + 1 < list.size()) {
            // Its value is the next argument; with none left it is dropped.
            Keep(option->code, list[++i]);
        }
    }
    list.erase(list.begin() + (std::ptrdiff_t)kept, list.end());
    Reset();
}

void RhArgs::Keep(int code, const StrPtr &value) {
    for (auto &t : taken)
        if (t.first == code) {
            t.second.Set(value);
            return;
        }
    taken.emplace_back(code, value);
}

// The pointer refers into the taken vector, so a later TakeOut that adds an option can invalidate
// it.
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
        // spelled is a deque because adding at its end leaves the earlier buffers where they are,
        // and out already holds views of them.
        spelled.emplace_back();
        spelled.back().Extend('-');
        spelled.back().Extend((char)form->code);
        out.emplace_back(spelled.back().Text(), spelled.back().Length());
        // For "--change=12" and the name "--change", skip is 8 + 1 = 9 and the value is the last
        // 11 - 9 = 2 characters. It goes straight to out, so it is not compared with the option
        // names.
        int skip = (int)strlen(form->name) + 1;
        if (withValue) out.emplace_back(a.Text() + skip, a.Length() - skip);
    }
    // argv still points at the old storage, which goes away with out, so Reset has to run before
    // argv is used.
    list.swap(out);
}

bool RhArgs::HasLongOption() const {
    for (const StrRef &a : list)
        if (a.Length() > 2 && a.Text()[0] == '-' && a.Text()[1] == '-') return true;
    return false;
}

void RhArgs::Parse(const char *flags, int countMask, const ErrorId &usage, Error *e) {
    // Starts again from the whole list, whatever an earlier parse consumed.
    Reset();
    opts.Parse(argc, argv, flags, countMask, usage, e);
}

bool RhArgs::Read(std::span<const RhLong> longs, std::span<const int> codes, OtherLong other, const char *flags,
                  int countMask, const ErrorId &usage, Error *e) {
    // Where the command took them out first, this finds none left.
    TakeOut(longs);
    // Both rewrites come before the check below, so that the usage error is raised only for long
    // options neither of them recognised.
    LongToShort(longs);
    if (other == OtherLong::Usage && HasLongOption()) {
        e->Set(usage);
        return false;
    }
    Reset();
    opts.Parse(argc, argv, flags, codes, countMask, usage, e);
    return !e->Test();
}
