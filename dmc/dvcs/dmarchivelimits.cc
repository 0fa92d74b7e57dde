/*
 * Turns a remote's retain lines into a list of patterns and applies it to the import's archive
 * decisions, first to cut what is fetched and later to name what is trimmed. The constructor
 * stores the lines in reverse, so RetainFor can stop at its first hit. ApplyRetain and FilesToTrim
 * both walk the revisions in runs of one file found by RunEnd, so the slots must come grouped by
 * file. ApplyRetain changes decisions in place through the reference that the caller's function
 * returns.
 */
#include "dmc/dvcs/dmarchivelimits.h"

#include "dmc/dvcs/dmunzip.h"
#include "schema/dmvwords.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

int Dvcs() { return Tunables::Get(DT_DVCS); }

const char *FlagMark(int flag) { return flag == 1 ? "-" : flag == 2 ? "+" : flag == 3 ? "&" : ""; }

bool IsNewArchive(int d) { return d == AD_NEW || d == AD_NEW_LAZY; }

}   // namespace

ArchiveLimits::ArchiveLimits(const std::vector<DmrRmtView> &rows) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (it->VRseq < FirstSequence) continue;
        Entry entry;
        entry.pattern.SetCaseMode(StrPtr::CaseFolding());
        entry.pattern.Set(it->VRlfile);
        entry.retain = it->VRretain;
        entry.include = it->VRmapflag == 0;
        if (Dvcs() > 4)
            DebugPrintf("ArchiveLimits: %s%s: %d\n", FlagMark(it->VRmapflag), it->VRlfile.Text(), it->VRretain);
        entries.push_back(entry);
    }
}

int ArchiveLimits::RetainFor(const StrPtr &depotFile) const {
    for (const Entry &entry : entries) {
        if (Dvcs() > 5)
            DebugPrintf("Retain %s ? %s => %d\n", depotFile.Text(), entry.pattern.Text().Text(), entry.retain);
        MapParams params;
        // The two sides are equal in two cases: a plain line whose pattern matches, and a flagged
        // line whose pattern does not.
        if (entry.pattern.Match(depotFile, params) == entry.include) return entry.retain;
    }
    return -1;
}

int ArchiveLimits::RunEnd(int first, int count, const FileAt &file) {
    int last = first;
    while (last + 1 < count && !StrPtr::SCompareF(file(last + 1), file(first), StrPtr::CaseFolding())) last++;
    return last;
}

void ArchiveLimits::ApplyRetain(int count, const FileAt &file, const DecisionAt &decision) const {
    if (Empty()) return;
    for (int first = 0; first < count;) {
        const int last = RunEnd(first, count, file);
        int retain = RetainFor(file(first));
        if (Dvcs() > 2) DebugPrintf("%s retain=%d\n", file(first).Text(), retain);
        if (retain >= 0) {
            if (Dvcs() > 5) DebugPrintf("Retain %d of the revs %d-%d\n", retain, first, last);
            // Walks down from the newest slot and spends one unit of retain per new archive. With
            // retain 2 and slots 0 to 4 being new, new, already, new, new, slots 4 and 3 use up
            // the number, slot 2 is passed over, and slots 1 and 0 become limited.
            for (int slot = last; slot >= first; slot--) {
                int &d = decision(slot);
                if (!IsNewArchive(d)) continue;
                if (retain > 0) {
                    retain--;
                    continue;
                }
                d = AD_LIMITED;
                if (Dvcs() > 2)
                    DebugPrintf("We will not fetch the archive for %s (slot %d)\n", file(slot).Text(), slot);
            }
        }
        first = last + 1;
    }
}

std::vector<std::pair<std::string, int>> ArchiveLimits::FilesToTrim(int count, const FileAt &file,
                                                                    const DecisionAt &decision) const {
    std::vector<std::pair<std::string, int>> out;
    if (Empty()) return out;
    for (int first = 0; first < count;) {
        const int last = RunEnd(first, count, file);
        bool receives = false;
        // One new archive in the run is enough. A file that receives none is left out even when a
        // line limits it.
        for (int slot = first; slot <= last && !receives; slot++) receives = IsNewArchive(decision(slot));
        if (receives) {
            const int retain = RetainFor(file(first));
            if (Dvcs() > 2) DebugPrintf("%s retain=%d\n", file(first).Text(), retain);
            if (retain >= 0) out.emplace_back(file(first).Text(), retain);
        }
        first = last + 1;
    }
    return out;
}
