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
    int returned = 0;   // lock sets whose end returned without a failure
    int64_t ticks = 0;
};

// Lock sets 1..sets on both tables through page files and a journal that
// share the clock, until the sets end or a failure (the power cut) stops
// them. The journal is the real journal file over the FileSys doubles.
Run RunSets(const TestTables &tt, const std::string &root, unsigned seed, int sets, PowerClock &clock,
            BTFaultFiles &pages) {
    Run run;
    Error e;
    DbJournalFile j(DbJournalFile::Append);
    j.SetName(StrRef((root + "/journal").c_str()));
    j.Open(1, &e);
    {
        DbEnv env(tt.list, root.c_str());
        env.SetFiles(&pages);
        env.SetJournal(&j);
        for (int k = 1; k <= sets && !e.Test(); k++) {
            {
                DbLockSet ls(&env);
                DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), ls.GetDb(1, DbLockSet::WRITE)};
                if (!ls.Lock(&e, 2)) break;
                for (const CrashOp &o : CrashSet(seed, k, MinOps, MoreOps)) {
                    ApplyToTables(t, o, &e);
                    if (e.Test()) break;
                }
            }
            if (e.Test() || env.StoredError().Test()) break;
            run.returned = k;
        }
        env.SetJournal(nullptr);
    }
    Error ce;
    j.Close(&ce);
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

int64_t PowerLossTicks(unsigned seed, int sets) {
    TestTables tt;
    TempDir dir;
    PowerClock clock;
    BTFaultFiles pages(&clock);
    JournalFaults journal(&clock);
    Run run = RunSets(tt, dir.dir, seed, sets, clock, pages);
    EXPECT_EQ(run.returned, sets);
    return run.ticks;
}

void PowerLossAt(unsigned seed, int sets, int64_t cutAt, AfterCut disk) {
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
        run = RunSets(tt, dir.dir, seed, sets, clock, pages);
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
        pages.Crash(keep);
        if (disk != AfterCut::Killed) journal.plan.Crash();
    }

    // The states after each lock set.
    std::vector<std::array<Model, 2>> states((size_t)sets + 1);
    for (int k = 1; k <= sets; k++) {
        states[(size_t)k] = states[(size_t)k - 1];
        for (const CrashOp &o : CrashSet(seed, k, MinOps, MoreOps)) ApplyOp(states[(size_t)k].data(), o);
    }
    auto at = [&](int k, int t) -> const Model & { return states[(size_t)k][(size_t)t]; };

    // What the journal holds: a whole number of lock sets, every one whose
    // end returned, and at most the one the cut fell in.
    TempDir fresh;
    DbEnv renv(tt.list, fresh.dir.c_str());
    ASSERT_TRUE(Replay(renv, dir.Path("journal")));
    Model journal[2];
    ReadTables(renv, journal);
    int inJournal = -1;
    for (int k = run.returned; k <= std::min(run.returned + 1, sets) && inJournal < 0; k++)
        if (journal[0] == at(k, 0) && journal[1] == at(k, 1)) inJournal = k;
    ASSERT_GE(inJournal, 0) << "journal " << Describe(journal) << ", " << run.returned << " sets returned";

    // The tables as reopened: sound files, each at a whole lock set, no
    // earlier than the last that returned and no later than the journal.
    DbEnv env(tt.list, dir.dir.c_str());
    Model got[2];
    ReadTables(env, got);
    for (int t = 0; t < 2; t++) {
        SCOPED_TRACE("table " + std::to_string(t));
        Error e;
        StrBuf report;
        {
            DbLockSet ls(&env);
            DbTable *tab = ls.GetDb(t, DbLockSet::READ);
            ASSERT_TRUE(ls.Lock(&e, 2));
            EXPECT_EQ(tab->VerifyFile(report, &e), 0) << report.Text();
        }
        bool found = false;
        for (int k = run.returned; k <= inJournal && !found; k++) found = got[t] == at(k, t);
        EXPECT_TRUE(found) << "table rows " << got[t].size() << ", " << run.returned << " sets returned, " << inJournal
                           << " in the journal";
    }

    // The start-up mend brings every table a lock set left behind to the
    // journal's state; a table at it is left alone.
    Error me;
    int mended = MendFromJournal(tt, dir.dir, &me);
    ASSERT_FALSE(me.Test()) << ErrorText(me);
    Model after[2];
    ReadTables(env, after);
    EXPECT_EQ(after[0], at(inJournal, 0)) << mended << " mended";
    EXPECT_EQ(after[1], at(inJournal, 1)) << mended << " mended";

    // Replay over the mended tables changes nothing.
    ASSERT_TRUE(Replay(env, dir.Path("journal")));
    Model again[2];
    ReadTables(env, again);
    EXPECT_EQ(again[0], after[0]);
    EXPECT_EQ(again[1], after[1]);
}
