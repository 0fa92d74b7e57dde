// Integration engine 2 against the ground truth of generated histories:
// edits, branches, merges of revision ranges, ignores, cherry-picks and
// pending integrations over two to five files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dmc/integ_history_helper.h"

namespace {

// The first disagreement between the engine and the ground truth over
// every ordered pair of files of one history, or "".
std::string Disagreement(IntegHistoryFixture &f, const IntegHistoryGen &g) {
    for (int t = 0; t < g.Files(); t++)
        for (int s = 0; s < g.Files(); s++) {
            if (s == t) continue;
            IntegHistoryFixture::Candidate c;
            c.target = g.Name(t);
            c.source = g.Name(s);
            c.efrev = g.Head(s);
            c.debitFile = g.ClientName(t);
            const std::vector<int> owed = g.Owed(t, s);
            const auto r = f.Engine2(c, 1, 1);
            const DmrResolve &row = r.row.out.resolve;
            std::string what;
            // Integrations flow from a file into its branches. Between other
            // files content can meet by two routes, which no record tells
            // the engine: there only what is owed is checked.
            const bool downstream = g.Ancestor(s, t);
            if (owed.empty() && r.returned && downstream) {
                what = "nothing is owed, yet (" + std::to_string(row.RSsfrev) + "," + std::to_string(row.RSefrev) +
                       "] came";
            } else if (!owed.empty() && !r.returned) {
                what = "#" + std::to_string(owed[0]) + " is owed, yet no row came";
            } else if (!owed.empty()) {
                for (int k : owed)
                    if (k <= row.RSsfrev || k > row.RSefrev) {
                        what = "owed #" + std::to_string(k) + " lies outside (" + std::to_string(row.RSsfrev) + "," +
                               std::to_string(row.RSefrev) + "]";
                        break;
                    }
                if (what.empty() && downstream && g.Files() == 2 && row.RSsfrev != owed[0] - 1)
                    what = "the range starts at " + std::to_string(row.RSsfrev) + ", not just below owed #" +
                           std::to_string(owed[0]);
            }
            if (!what.empty()) return g.Name(t) + " <- " + g.Name(s) + ": " + what;
        }
    return "";
}

TEST(IntegEngine2, AgreesWithTheGroundTruthOfGeneratedHistories) {
    IntegHistoryFixture f;
    // Every third history has no intermediate files. Copies, deletes with
    // re-adds and merges back toward older files stay out: engine 2 credits
    // by records alone, so it takes a copy back as holding the edits the
    // copy threw away, knows no lineage, and credits a merge of a merge
    // with all the merged revision took rather than what it added.
    CheckGeneratedHistories(f, "//depot/h", 300, 14, 0, [&](const IntegHistoryGen &g) { return Disagreement(f, g); });
}

}   // namespace
