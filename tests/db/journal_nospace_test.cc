// A commit whose journal text runs out of space, at every write of it:
// the writer's environment stops with the system's reason, the change is
// dropped rather than committed (another environment on the same files
// never sees it), the tables equal a replay of the journal, and the same
// change commits from a new environment once there is space again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "kit/errortext.h"
#include "tests/db/bt_helper.h"
#include "tests/db/btfault_helper.h"
#include "tests/db/journalconn_helper.h"

namespace {

constexpr unsigned Seed = 31;

using Conn = JournalConn;

std::string Commit(DbEnv &env, int k, Model *wanted, bool early = false) {
    return CommitSet(env, Seed, k, wanted, early);
}

}   // namespace

TEST(JournalNoSpace, CommitThatCannotBeJournalledIsSeenByNoOne) {
    TestTables tt;
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "the first table released early" : "one transaction");
        // The writes one commit makes of the journal: its blocks and its end.
        int writes = 0;
        Model firstTable[2];
        {
            TempDir dir;
            JournalFaults faults;
            Conn a(tt, dir.dir);
            ASSERT_EQ(Commit(a.env, 1, nullptr), "");
            int before = faults.plan.writes;
            ASSERT_EQ(Commit(a.env, 2, nullptr, early), "");
            writes = faults.plan.writes - before;
        }
        ASSERT_GT(writes, 2) << "the commit should span several blocks";
        for (int point = 1; point <= writes; point++) {
            SCOPED_TRACE("no space at write " + std::to_string(point) + " of " + std::to_string(writes));
            TempDir dir;
            JournalFaults faults;
            Model before[2], wanted[2];
            Conn other(tt, dir.dir);
            {
                Conn a(tt, dir.dir);
                ASSERT_EQ(Commit(a.env, 1, before), "");
                wanted[0] = before[0];
                wanted[1] = before[1];
                faults.plan.failWriteAt = faults.plan.writes + point;
                Model applied[2] = {before[0], before[1]};
                std::string told = Commit(a.env, 2, applied, early);
                EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;
                // The environment takes no commit after it, and says why.
                EXPECT_NE(ErrorText(a.env.StoredError()).find("No space left on device"), std::string::npos);
                std::string later = Commit(a.env, 3, nullptr);
                EXPECT_NE(later.find("No space left on device"), std::string::npos) << later;
                // Nothing of the failed transaction is seen; with the early
                // release the first table's transaction may have ended
                // whole before the failure.
                firstTable[0] = applied[0];
                firstTable[1] = before[1];
                Model seen[2];
                ReadTables(other.env, seen);
                EXPECT_TRUE(SameModels(seen, before) || (early && SameModels(seen, firstTable)))
                    << "another connection sees the failed commit";
            }
            // Closing the stopped environment writes nothing more of it.
            Model seen[2], journal[2];
            ReadTables(other.env, seen);
            EXPECT_TRUE(SameModels(seen, before) || (early && SameModels(seen, firstTable)));
            ReplayedJournal(tt, dir.dir, journal);
            EXPECT_TRUE(SameModels(journal, seen)) << "the tables differ from the journal";

            // Space again: the same change from a new connection.
            {
                Conn retry(tt, dir.dir);
                ASSERT_EQ(Commit(retry.env, 2, wanted, early), "");
            }
            Model after[2], replayed[2];
            ReadTables(other.env, after);
            EXPECT_TRUE(SameModels(after, wanted));
            ReplayedJournal(tt, dir.dir, replayed);
            EXPECT_TRUE(SameModels(replayed, wanted));
            // The start-up mend finds nothing to mend.
            Error me;
            EXPECT_EQ(MendFromJournal(tt, dir.dir, &me), 0) << ErrorText(me);
        }
    }
}
