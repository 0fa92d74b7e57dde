/*
 * Writes the archive decisions of an import as four text variables of slot lists, and on the
 * partner's side reads them back and answers, slot by slot, what to send. Write builds its lists
 * in ascending slot order, and ReadList accepts no other order, because the membership tests are
 * binary searches. Read must have succeeded before the Wants methods are asked; until then the
 * modes are NotRead and nothing is wanted.
 */
#include "dmc/dvcs/dmarchiverequest.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dmc/dvcs/dmunzip.h"
#include "dmc/dvcs/msgdmunzip.h"
#include "schema/vocabactions.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

int Dvcs() { return Tunables::Get(DT_DVCS); }

// A prefix test, so that "include:" is recognised with its list still attached. The callers then
// skip its 8 characters to reach the first number.
bool Keyword(const char *text, const char *word) { return !strncmp(text, word, strlen(word)); }

std::string List(const std::vector<int> &slots) {
    std::string out;
    for (int s : slots) {
        // Appended piece by piece: g++ 12 at -O3 saw a false overflow in
        // the joined form.
        if (!out.empty()) out += ',';
        out += std::to_string(s);
    }
    return out;
}

void SetList(StrDict &out, const char *var, const char *word, const std::vector<int> &slots) {
    out.SetVar(var, StrRef((std::string(word) + List(slots)).c_str()));
}

bool In(const std::vector<int> &list, int slot) { return std::binary_search(list.begin(), list.end(), slot); }

}   // namespace

int ArchiveRequest::Write(const std::vector<ArchiveRequestSlot> &revs, StrDict &out) {
    // Whole RCS files: one slot per file; its other slots are audited.
    std::vector<std::pair<std::string, int>> rcs;
    for (int i = 0; i < (int)revs.size(); i++)
        if (revs[(size_t)i].decision == AD_NEW_RCS || revs[(size_t)i].decision == AD_NEW_RCS_LAZY)
            rcs.emplace_back(std::string(revs[(size_t)i].lbrFile.Text()), i);
    std::stable_sort(rcs.begin(), rcs.end(), [](auto &a, auto &b) { return a.first < b.first; });
    std::vector<int> rcsSlots;
    // After the stable sort by name, the first entry of each name is that file's lowest slot. With
    // slots 0 and 2 in file b and slot 1 in file a, the slots come out as 1, 0, and the sort below
    // makes them 0, 1 for In and for the partner's ReadList; slot 2 is audited.
    for (size_t i = 0; i < rcs.size(); i++)
        if (!i || rcs[i].first != rcs[i - 1].first) rcsSlots.push_back(rcs[i].second);
    std::sort(rcsSlots.begin(), rcsSlots.end());
    if (!rcsSlots.empty()) {
        SetList(out, "archiveFile", "include:", rcsSlots);
        if (Dvcs() > 2)
            DebugPrintf("Please send %d entire RCS files; %s\n", (int)rcsSlots.size(), List(rcsSlots).c_str());
    } else {
        out.SetVar("archiveFile", "nothing");
        if (Dvcs() > 2) DebugPrintf("No RCS archive files will be transferred\n");
    }
    std::vector<int> audit;
    for (int i = 0; i < (int)revs.size(); i++) {
        const int d = revs[(size_t)i].decision;
        if (((d == AD_NEW_RCS || d == AD_NEW_RCS_LAZY) && !In(rcsSlots, i)) || d == AD_ARCH_ONLY ||
            d == AD_ARCH_ONLY_LAZY || d == AD_AUDIT_ONLY) {
            audit.push_back(i);
            if (Dvcs() > 3)
                DebugPrintf("Please audit archive from slot %d - %s\n", i, DmUnzipData::ArchiveDecisionName(d));
        }
    }
    if (!audit.empty()) SetList(out, "output", "include:", audit);

    std::vector<int> nonLazy;
    // Lazy decisions are left out here, since they travel in "force".
    for (int i = 0; i < (int)revs.size(); i++)
        if (revs[(size_t)i].decision == AD_NEW || revs[(size_t)i].decision == AD_ARCH_ONLY) nonLazy.push_back(i);
    if (!nonLazy.empty()) SetList(out, "file", "include:", nonLazy);
    else out.SetVar("file", "nothing");

    // Splits the lazy copies into those whose archive is wanted and the others. Slots that are not
    // lazy enter neither list, so "allLazy" is right as soon as the second list is empty.
    std::vector<int> needed, rest;
    for (int i = 0; i < (int)revs.size(); i++) {
        if (!revs[(size_t)i].lazy) continue;
        const int d = revs[(size_t)i].decision;
        (d == AD_NEW_LAZY || d == AD_ARCH_ONLY_LAZY ? needed : rest).push_back(i);
    }
    if (needed.empty()) {
        out.SetVar("force", "nothing");
    } else if (rest.empty()) {
        out.SetVar("force", "allLazy");
    } else {
        // The shorter list goes; with RCS files always the wanted one.
        const bool include = !rcsSlots.empty() || rest.size() > needed.size();
        // With 2 wanted and 5 others the 2 are included; with 5 wanted and 2 others the 2 are
        // excluded. A tie excludes, unless whole RCS files are asked for.
        if (include) SetList(out, "force", "include:", needed);
        else SetList(out, "force", "exclude:", rest);
        if (Dvcs() > 1)
            DebugPrintf("Since we have %d lazy archives, and expect %d, we will %s %d lazy archives\n",
                        (int)rest.size(), (int)needed.size(),
                        include ? "include:" : "exclude:", (int)(include ? needed.size() : rest.size()));
    }
    // Audited slots are not counted, as they ask for no content.
    return (int)(rcsSlots.size() + nonLazy.size() + needed.size());
}

void ArchiveRequest::ReadList(const char *text, std::vector<int> &out, Error *e) const {
    out.clear();
    // Digits only, ascending, each a slot of the revisions: a partner's
    // list is checked before any slot is used.
    int64_t n = 0;
    bool digits = false;
    for (const char *p = text;; p++) {
        if (*p == ',' || !*p) {
            // A number ends at a comma or at the end of the text. An empty list, a doubled or
            // trailing comma, a repeated slot and a descending one all fail here: "3,7" passes
            // with 8 slots, while "7,3", "3,3", "3," and "3,8" do not.
            if (!digits || n >= slotCount || (!out.empty() && n <= out.back())) {
                e->Set(MsgDmUnzip::BadFormat) << StrRef((std::string("archive request slot list ") + text).c_str());
                return;
            }
            out.push_back((int)n);
            if (!*p) return;
            n = 0;
            digits = false;
            continue;
        }
        // Testing n before the next digit is added keeps it near slotCount, so a very long run of
        // digits is refused long before it could overflow the 64-bit value.
        if (*p < '0' || *p > '9' || n > slotCount) {
            e->Set(MsgDmUnzip::BadFormat) << StrRef((std::string("archive request slot list ") + text).c_str());
            return;
        }
        n = n * 10 + (*p - '0');
        digits = true;
    }
}

void ArchiveRequest::Read(StrDict &in, Error *e) {
    struct Var {
        const char *name, *missing, *all, *trace;
        int *mode;
        std::vector<int> *include, *exclude;
    } const vars[] = {
        {"file", "missing archive request", "allNonLazy", "Archives requested: %s\n", &nonLazyMode, &includeSlots,
         &excludeSlots},
        {"force", "missing lazy archive request", "allLazy", "Lazy archives requested: %s\n", &lazyMode,
         &lazyIncludeSlots, &lazyExcludeSlots},
    };
    // Both variables must be present, and they share one grammar: the word for all, "nothing", or
    // a list to exclude or include. The first error ends the reading.
    for (const Var &v : vars) {
        StrPtr *value = in.GetVar(v.name);
        if (!value) {
            e->Set(MsgDmUnzip::BadFormat) << v.missing;
            return;
        }
        const char *t = value->Text();
        if (Dvcs() > 2) DebugPrintf(v.trace, t);
        if (Keyword(t, v.all)) *v.mode = All;
        else if (Keyword(t, "nothing")) *v.mode = Nothing;
        else if (Keyword(t, "exclude:")) *v.mode = Exclude, ReadList(t + 8, *v.exclude, e);
        else if (Keyword(t, "include:")) *v.mode = Include, ReadList(t + 8, *v.include, e);
        else e->Set(MsgDmUnzip::BadFormat) << *value;
        if (e->Test()) return;
    }
    StrPtr *rcs = in.GetVar("archiveFile");
    // Unlike the two above, this variable may be missing, which counts as "nothing". The same
    // holds for "output" below.
    if (!rcs || Keyword(rcs->Text(), "nothing")) {
        rcsMode = Nothing;
    } else if (Keyword(rcs->Text(), "include:")) {
        rcsMode = Include;
        ReadList(rcs->Text() + 8, rcsSlots, e);
    } else {
        e->Set(MsgDmUnzip::BadFormat) << StrRef((std::string("RCS archive request: ") + rcs->Text()).c_str());
    }
    if (e->Test()) return;
    if (Dvcs() > 2) DebugPrintf("RCS Files requested: %s\n", rcs ? rcs->Text() : "");
    StrPtr *audit = in.GetVar("output");
    if (!audit || Keyword(audit->Text(), "nothing")) return;
    if (Keyword(audit->Text(), "include:")) ReadList(audit->Text() + 8, auditSlots, e);
    else e->Set(MsgDmUnzip::BadFormat) << StrRef((std::string("Audit archive request: ") + audit->Text()).c_str());
    if (Dvcs() > 2) DebugPrintf("Audit requested: %s\n", audit->Text());
}

bool ArchiveRequest::WantsArchive(int slot, const DmrRev &row) const {
    // A deleted revision has no archive to send, whatever the lists say about its slot.
    if (DmActionDeletes(row.REaction)) return false;
    const bool lazy = row.REalazy & 1;
    const int mode = lazy ? lazyMode : nonLazyMode;
    switch (mode) {
    case All: return true;
    case Nothing: return false;
    case Exclude: return !In(lazy ? lazyExcludeSlots : excludeSlots, slot);
    case Include: return In(lazy ? lazyIncludeSlots : includeSlots, slot);
    // Reached when Read was not run or failed before it set this mode; the answer is then to send
    // nothing.
    default:
        DebugPrintf(lazy ? "Fatal state error in handling LAZY archive requests\n"
                         : "Fatal state error in handling archive requests\n");
        return false;
    }
}

bool ArchiveRequest::WantsRcsFile(int slot, const DmrRev &row) const {
    return !DmActionDeletes(row.REaction) && rcsMode == Include && In(rcsSlots, slot);
}

bool ArchiveRequest::WantsAudit(int slot) const { return In(auditSlots, slot); }
