// Integration engine 3 against the ground truth of generated histories:
// edits, branches, merges in both directions, ignores, cherry-picks and
// pending integrations over two to five files, and without a split also
// deletes with re-adds. Without a split the row starts just below the
// first owed revision; split (-Rs), the rows are exactly the runs of owed
// revisions.
//
// Kept out, as the truth cannot say them yet:
// - Copies. A copy is itself a change: it removes what it discards. The
//   engine owes that removal to a target still holding the discarded
//   changes, and credits the target with what a copy into it discarded;
//   the truth knows no removals. And the copy point is the earliest
//   source revision equal to a target revision, so after a later copy from
//   the target the row still starts at that earliest one, below revisions
//   that are not owed.
// - Deletes in the split check. The records alone do not tell the engine
//   where a source was deleted (only its birth revision does, and with it
//   the range keeps to the current lineage), so an ignore in a re-added
//   source of what the old lineage held is not a run of its own; the truth
//   models neither the birth revision nor lineages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dmc/integ_history_helper.h"

namespace {

// The first disagreement over every ordered pair of files, or "".
std::string Disagreement(IntegHistoryFixture &f, const IntegHistoryGen &g, int integFlags) {
    // Pending rows are found under the target's client name.
    ViewMap view;
    view.Insert("//depot/...", "//ws/...");
    for (int t = 0; t < g.Files(); t++)
        for (int s = 0; s < g.Files(); s++) {
            if (s == t) continue;
            IntegHistoryFixture::Candidate c;
            c.target = g.Name(t);
            c.source = g.Name(s);
            c.efrev = g.Head(s);
            c.debitFile = g.ClientName(t);
            IntegHistoryFixture::Engine3Run run;
            run.integFlags = integFlags;
            run.view = &view;
            const std::vector<int> owed = g.Owed(t, s);
            const auto r = f.Engine3(c, run, 0);
            const bool downstream = g.Ancestor(s, t);
            std::string what;
            std::vector<int> covered;
            for (const DmpIntegDebit &row : r.rows)
                if (row.out.resolve.RSstate != 256)
                    for (int k = row.out.resolve.RSsfrev + 1; k <= row.out.resolve.RSefrev; k++) covered.push_back(k);
            for (int k : owed) {
                bool in = false;
                for (int c2 : covered) in = in || c2 == k;
                if (!in) {
                    what = "owed #" + std::to_string(k) + " is not offered";
                    break;
                }
            }
            if (what.empty() && downstream && owed.empty() && !covered.empty())
                what = "nothing is owed, yet #" + std::to_string(covered[0]) + " is offered";
            // One row starts just below the first owed revision.
            if (what.empty() && downstream && !(integFlags & 1) && !owed.empty() && !r.rows.empty() &&
                r.rows[0].out.resolve.RSsfrev != owed[0] - 1)
                what = "the row starts at " + std::to_string(r.rows[0].out.resolve.RSsfrev) +
                       ", not just below owed #" + std::to_string(owed[0]);
            // Split into runs, the rows cover exactly what is owed.
            if (what.empty() && downstream && (integFlags & 1) && covered != owed)
                what = "the runs offered are not the owed revisions";
            if (!what.empty()) return g.Name(t) + " <- " + g.Name(s) + ": " + what;
        }
    return "";
}

TEST(IntegEngine3, AgreesWithTheGroundTruthOfGeneratedHistories) {
    IntegHistoryFixture f;
    CheckGeneratedHistories(f, "//depot/g", 500, 14, IntegHistoryGen::BothWays | IntegHistoryGen::Deletes,
                            [&](const IntegHistoryGen &g) { return Disagreement(f, g, 0); });
}

TEST(IntegEngine3, SplitRangesAreTheRunsOfOwedRevisions) {
    IntegHistoryFixture f;
    CheckGeneratedHistories(f, "//depot/r", 500, 14, IntegHistoryGen::BothWays,
                            [&](const IntegHistoryGen &g) { return Disagreement(f, g, 1); });
}

}   // namespace
