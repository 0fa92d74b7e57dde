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

namespace {

constexpr unsigned Seed = 31;

// One environment with its own live journal object on root's journal, as
// each connection of a server has.
struct Conn {
    Conn(const TestTables &tt, const std::string &root) : env(tt.list, root.c_str()) {
        j.SetName(StrRef((root + "/journal").c_str()));
        j.Open(1, &opened);
        env.SetJournal(&j);
    }
    ~Conn() { env.SetJournal(nullptr); }
    DbJournalFile j{DbJournalFile::Append};
    Error opened;
    DbEnv env;
};

// Applies lock set k of the crash sets in one write lock set, stopping at
// the first failure as a command does; what the lock set reported, or the
// environment's kept failure. early: the first table's rows go first and
// its lock is released before the second table's (an early release ends
// a transaction of its own).
std::string Commit(DbEnv &env, int k, Model *wanted, bool early = false) {
    Error e;
    {
        DbLockSet ls(&env);
        DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), ls.GetDb(1, DbLockSet::WRITE)};
        if (!ls.Lock(&e, 2)) return ErrorText(e);
        std::vector<CrashOp> ops = CrashSet(Seed, k, 60, 40);
        if (early)
            std::stable_sort(ops.begin(), ops.end(),
                             [](const CrashOp &a, const CrashOp &b) { return a.table < b.table; });
        for (size_t i = 0; i < ops.size() && !e.Test(); i++) {
            if (early && i && ops[i].table != ops[i - 1].table) ls.Release(0);
            ApplyToTables(t, ops[i], &e);
            if (!e.Test() && wanted) ApplyOp(wanted, ops[i]);
        }
    }
    if (e.Test()) return ErrorText(e);
    return env.StoredError().Test() ? ErrorText(env.StoredError()) : "";
}

// The rows a replay of root's journal into an empty root gives.
void Replayed(const TestTables &tt, const std::string &root, Model *out) {
    TempDir fresh;
    DbEnv env(tt.list, fresh.dir.c_str());
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(StrRef((root + "/journal").c_str()));
    Error e;
    in.Open(0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    env.Replay(&in, 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
    // Transactions that never ended are dropped with a warning.
    if (e.GetSeverity() == E_WARN) e.Clear();
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ReadTables(env, out);
}

bool Same(const Model *a, const Model *b) { return a[0] == b[0] && a[1] == b[1]; }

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
                EXPECT_TRUE(Same(seen, before) || (early && Same(seen, firstTable)))
                    << "another connection sees the failed commit";
            }
            // Closing the stopped environment writes nothing more of it.
            Model seen[2], journal[2];
            ReadTables(other.env, seen);
            EXPECT_TRUE(Same(seen, before) || (early && Same(seen, firstTable)));
            Replayed(tt, dir.dir, journal);
            EXPECT_TRUE(Same(journal, seen)) << "the tables differ from the journal";

            // Space again: the same change from a new connection.
            {
                Conn retry(tt, dir.dir);
                ASSERT_EQ(Commit(retry.env, 2, wanted, early), "");
            }
            Model after[2], replayed[2];
            ReadTables(other.env, after);
            EXPECT_TRUE(Same(after, wanted));
            Replayed(tt, dir.dir, replayed);
            EXPECT_TRUE(Same(replayed, wanted));
            // The start-up mend finds nothing to mend.
            Error me;
            EXPECT_EQ(MendFromJournal(tt, dir.dir, &me), 0) << ErrorText(me);
        }
    }
}
