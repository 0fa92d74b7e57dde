#include "tests/db/powerloss_helper.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "tests/db/bt_helper.h"
#include "tests/db/btfault_helper.h"
#include "tests/kit/errortext.h"

namespace {

constexpr int MinOps = 4, MoreOps = 10;

struct Run {
    int returned[2] = {0, 0};   // per table: lock sets whose end returned without a failure
    int64_t ticks = 0;
};

// Applies the changes of lock set k to the tables of `only` (both when -1).
void ApplySet(DbTable *const t[2], unsigned seed, int k, int only, Error *e) {
    for (const CrashOp &o : CrashSet(seed, k, MinOps, MoreOps)) {
        if (only >= 0 && o.table != only) continue;
        ApplyToTables(t, o, e);
        if (e->Test()) return;
    }
}

// Lock sets 1..sets through page files and a journal that share the
// clock, until the sets end or a failure (the power cut) stops them. The
// journal is the real journal file over the FileSys doubles.
Run RunSets(const TestTables &tt, const std::string &root, unsigned seed, int sets, Writers writers, PowerClock &clock,
            BTFaultFiles &pages, JournalFaults &faults) {
    Run run;
    bool two = writers == Writers::TwoSharingSyncs;
    Error e;
    std::string path = root + "/journal";
    DbJournalFile j(DbJournalFile::Append), j2(DbJournalFile::Append);
    j.SetName(StrRef(path.c_str()));
    j.Open(1, &e);
    if (two) {
        j2.SetName(StrRef(path.c_str()));
        j2.Open(1, &e);
    }
    {
        DbEnv env(tt.list, root.c_str()), env2(tt.list, root.c_str());
        for (DbEnv *v : {&env, &env2}) v->SetFiles(&pages);
        env.SetJournal(&j);
        env2.SetJournal(&j2);
        for (int k = 1; k <= sets && !e.Test(); k++) {
            // The second writer's lock set k on the other table.
            auto second = [&] {
                Error e2;
                {
                    DbLockSet ls(&env2);
                    DbTable *t[2] = {nullptr, ls.GetDb(1, DbLockSet::WRITE)};
                    if (!ls.Lock(&e2, 2)) return;
                    ApplySet(t, seed, k, 1, &e2);
                }
                if (!e2.Test() && !env2.StoredError().Test()) run.returned[1] = k;
            };
            {
                DbLockSet ls(&env);
                DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), two ? nullptr : ls.GetDb(1, DbLockSet::WRITE)};
                if (!ls.Lock(&e, 2)) break;
                ApplySet(t, seed, k, two ? 0 : -1, &e);
                // The write of the set's last block lets the second writer
                // commit before this one syncs.
                if (two) faults.afterWrite = second;
            }
            faults.afterWrite = nullptr;
            if (e.Test() || env.StoredError().Test()) break;
            run.returned[0] = k;
            if (!two) run.returned[1] = k;
        }
        env.SetJournal(nullptr);
        env2.SetJournal(nullptr);
    }
    Error ce;
    j.Close(&ce);
    j2.Close(&ce);
    run.ticks = clock.ticks;
    return run;
}

// The journal replayed into env; false when the replay failed.
bool Replay(DbEnv &env, const std::string &journal) {
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(StrRef(journal.c_str()));
    Error e;
    in.Open(0, &e);
    if (e.Test()) return false;
    env.Replay(&in, 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
    return !e.Test();
}

std::string Describe(const Model *m) {
    return std::to_string(m[0].size()) + "+" + std::to_string(m[1].size()) + " rows";
}

}   // namespace

PowerLossRun PowerLossTicks(unsigned seed, int sets, Writers writers) {
    TestTables tt;
    TempDir dir;
    PowerClock clock;
    BTFaultFiles pages(&clock);
    JournalFaults journal(&clock);
    Run run = RunSets(tt, dir.dir, seed, sets, writers, clock, pages, journal);
    EXPECT_EQ(run.returned[0], sets);
    EXPECT_EQ(run.returned[1], sets);
    return {run.ticks, journal.plan.fsyncs, pages.syncs};
}

void PowerLossAt(unsigned seed, int sets, int64_t cutAt, AfterCut disk, Writers writers) {
    static const char *const kinds[] = {"", ", torn and kept writes", ", writer killed"};
    SCOPED_TRACE("cut at tick " + std::to_string(cutAt) + kinds[(int)disk]);
    TestTables tt;
    TempDir dir;
    Run run;
    {
        PowerClock clock;
        clock.cutAt = cutAt;
        BTFaultFiles pages(&clock);
        JournalFaults journal(&clock);
        run = RunSets(tt, dir.dir, seed, sets, writers, clock, pages, journal);
        ASSERT_TRUE(clock.off) << "the run ended before the cut";
        // What the disk keeps: nothing unsynced, or (torn) each unsynced
        // page write dropped, kept, or cut at a sector or a byte.
        std::mt19937 rng(seed ^ (unsigned)cutAt);
        BTFaultFiles::Keep keep;
        if (disk == AfterCut::Killed) {
            keep = [](const std::string &, size_t, size_t len) { return len; };
        } else if (disk == AfterCut::TornOrKept) {
            keep = [&rng](const std::string &, size_t, size_t len) -> size_t {
                switch (rng() % 4) {
                case 0: return 0;
                case 1: return len;
                case 2: return len > 512 ? 512 * (1 + rng() % ((len - 1) / 512)) : len / 2;
                default: return len ? rng() % len : 0;
                }
            };
        }
        pages.Crash(keep, disk != AfterCut::Killed);
        if (disk != AfterCut::Killed) journal.plan.Crash();
    }

    // The states after each lock set.
    std::vector<std::array<Model, 2>> states((size_t)sets + 1);
    for (int k = 1; k <= sets; k++) {
        states[(size_t)k] = states[(size_t)k - 1];
        for (const CrashOp &o : CrashSet(seed, k, MinOps, MoreOps)) ApplyOp(states[(size_t)k].data(), o);
    }
    auto at = [&](int k, int t) -> const Model & { return states[(size_t)k][(size_t)t]; };

    // What the journal holds: a whole number of each writer's lock sets,
    // every one whose end returned, and at most the one the cut fell in.
    TempDir fresh;
    DbEnv renv(tt.list, fresh.dir.c_str());
    ASSERT_TRUE(Replay(renv, dir.Path("journal")));
    Model journal[2];
    ReadTables(renv, journal);
    int inJournal[2] = {-1, -1};
    for (int t = 0; t < 2; t++) {
        // One writer's lock set holds both tables: they are found at one set.
        int other = writers == Writers::One ? 1 - t : t;
        for (int k = run.returned[t]; k <= std::min(run.returned[t] + 1, sets) && inJournal[t] < 0; k++)
            if (journal[t] == at(k, t) && journal[other] == at(k, other)) inJournal[t] = k;
        ASSERT_GE(inJournal[t], 0) << "table " << t << ": journal " << Describe(journal) << ", " << run.returned[t]
                                   << " sets returned";
    }

    // The tables as reopened after the system came back (or, the writer
    // killed, in the same boot): sound files, each at a whole lock set no
    // later than the journal, and no earlier than the last that returned
    // unless it asks for the mend.
    BTFaultFiles restarted;
    if (disk != AfterCut::Killed) restarted.Restart();
    DbEnv env(tt.list, dir.dir.c_str());
    env.SetFiles(&restarted);
    Model got[2];
    ReadTables(env, got);
    for (int t = 0; t < 2; t++) {
        SCOPED_TRACE("table " + std::to_string(t));
        Error e;
        StrBuf report;
        bool unfinished = false;
        {
            DbLockSet ls(&env);
            DbTable *tab = ls.GetDb(t, DbLockSet::READ);
            ASSERT_TRUE(ls.Lock(&e, 2));
            EXPECT_EQ(tab->VerifyFile(report, &e), 0) << report.Text();
            unfinished = tab->Tree().Unfinished();
        }
        int found = -1;
        for (int k = inJournal[t]; k >= 0 && found < 0; k--)
            if (got[t] == at(k, t)) found = k;
        EXPECT_GE(found, 0) << "table rows " << got[t].size() << ", " << run.returned[t] << " sets returned, "
                            << inJournal[t] << " in the journal";
        if (found >= 0 && found < run.returned[t]) {
            EXPECT_TRUE(unfinished) << "table at set " << found << " of " << run.returned[t] << " returned";
        }
    }

    // The start-up mend brings every table a lock set left behind to the
    // journal's state; a table at it is left alone.
    Error me;
    int mended = MendFromJournal(tt, dir.dir, &me, &restarted);
    ASSERT_FALSE(me.Test()) << ErrorText(me);
    Model after[2];
    ReadTables(env, after);
    EXPECT_EQ(after[0], at(inJournal[0], 0)) << mended << " mended";
    EXPECT_EQ(after[1], at(inJournal[1], 1)) << mended << " mended";

    // Replay over the mended tables changes nothing.
    ASSERT_TRUE(Replay(env, dir.Path("journal")));
    Model again[2];
    ReadTables(env, again);
    EXPECT_EQ(again[0], after[0]);
    EXPECT_EQ(again[1], after[1]);
}
