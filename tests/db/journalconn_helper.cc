/*
 * Commits one crash-test lock set to two tables and a caller's model alike, and rebuilds tables
 * from a root's journal in a fresh directory for comparison.
 */
#include "tests/db/journalconn_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "db/lockset.h"
#include "kit/errortext.h"

std::string CommitSet(DbEnv &env, unsigned seed, int k, Model *wanted, bool early) {
    Error e;
    {
        // This block ends the set before the environment's kept failure is read below, so one
        // stored as the set goes is still returned.
        DbLockSet ls(&env);
        DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), ls.GetDb(1, DbLockSet::WRITE)};
        if (!ls.Lock(&e, 2)) return ErrorText(e);
        std::vector<CrashOp> ops = CrashSet(seed, k, 60, 40);
        // Stable, so changes within one table keep their order.
        if (early)
            std::stable_sort(ops.begin(), ops.end(),
                             [](const CrashOp &a, const CrashOp &b) { return a.table < b.table; });
        for (size_t i = 0; i < ops.size() && !e.Test(); i++) {
            // With tables 0, 0, 1 the release comes at i = 2, after table 0's last row.
            if (early && i && ops[i].table != ops[i - 1].table) ls.Release(0);
            ApplyToTables(t, ops[i], &e);
            if (!e.Test() && wanted) ApplyOp(wanted, ops[i]);
        }
    }
    if (e.Test()) return ErrorText(e);
    return env.StoredError().Test() ? ErrorText(env.StoredError()) : "";
}

void ReplayedJournal(const TestTables &tt, const std::string &root, Model *out) {
    TempDir fresh;
    DbEnv env(tt.list, fresh.dir.c_str());
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(StrRef((root + "/journal").c_str()));
    Error e;
    in.Open(0, &e);
    // A failure returns from this function only, leaving out unfilled.
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    env.Replay(&in, 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
    // Transactions that never ended are dropped with a warning.
    if (e.GetSeverity() == E_WARN) e.Clear();
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ReadTables(env, out);
}
