// A commit whose journal text was written but whose fsync fails, after its
// tables committed and released their locks (the one-flush commit): a
// connection that read the commit before or after the failure never
// answers with it (its wait for durability fails with the cause), every
// later commit of every connection fails with the cause and adds nothing
// to the journal, and the tables still equal a replay of the journal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "db/env.h"
#include "db/journal.h"
#include "db/journalfile.h"
#include "db/journaltail.h"
#include "db/lockset.h"
#include "kit/errortext.h"
#include "tests/db/bt_helper.h"
#include "tests/db/btfault_helper.h"
#include "tests/db/journalconn_helper.h"

namespace {

constexpr unsigned Seed = 47;
const char *const Cause = "Input/output error";

bool Has(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

// What a connection would answer now: "" when it may tell what it read,
// else why not.
std::string Answer(DbEnv &env) {
    Error e;
    env.AwaitDurable(&e);
    return ErrorText(e);
}

}   // namespace

TEST(JournalFsync, FailedFsyncAtEachPointOfACommitStopsEveryConnection) {
    TestTables tt;
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "the first table released early" : "one transaction");
        // The journal fsyncs one commit makes: one, or one per release.
        int fsyncs = 0;
        {
            TempDir dir;
            JournalFaults faults;
            JournalConn a(tt, dir.dir);
            ASSERT_EQ(CommitSet(a.env, Seed, 1, nullptr), "");
            int before = faults.plan.fsyncs;
            ASSERT_EQ(CommitSet(a.env, Seed, 2, nullptr, early), "");
            fsyncs = faults.plan.fsyncs - before;
        }
        ASSERT_EQ(fsyncs, early ? 2 : 1);
        for (int point = 1; point <= fsyncs; point++) {
            SCOPED_TRACE("fsync " + std::to_string(point) + " of " + std::to_string(fsyncs) + " fails");
            TempDir dir;
            JournalFaults faults;
            JournalConn reader(tt, dir.dir), a(tt, dir.dir);
            Model before[2];
            ASSERT_EQ(CommitSet(a.env, Seed, 1, before), "");
            {
                Model seen[2];
                ReadTables(reader.env, seen);
                ASSERT_TRUE(SameModels(seen, before));
                ASSERT_EQ(Answer(reader.env), "");
            }
            faults.plan.failFsyncAt = faults.plan.fsyncs + point;
            // A reader between the tables' release and the journal's fsync
            // (with the early release the second table is still held then).
            Model between[2];
            bool readBetween = false;
            if (!early)
                faults.afterWrite = [&] {
                    ReadTables(reader.env, between);
                    readBetween = true;
                };
            std::string told = CommitSet(a.env, Seed, 2, nullptr, early);
            EXPECT_TRUE(Has(told, Cause)) << "the submitter must be told: " << told;
            if (!early) {
                ASSERT_TRUE(readBetween);
                EXPECT_FALSE(SameModels(between, before)) << "the reader came too late to see the commit";
                std::string answer = Answer(reader.env);
                EXPECT_TRUE(Has(answer, Cause)) << "the reader answers with a commit that failed: " << answer;
            }
            // Readers after the failure: the tables still hold the commit
            // (its journal text is written), and no one answers with it.
            JournalConn late(tt, dir.dir);
            Model seen[2];
            ReadTables(late.env, seen);
            if (!SameModels(seen, before)) { EXPECT_TRUE(Has(Answer(late.env), Cause)); }
            // Every later commit fails with the cause, in every connection,
            // and the journal takes none of their text.
            Error se;
            int64_t size = a.j.Size(&se);
            for (JournalConn *c : {&a, &reader, &late}) {
                std::string later = CommitSet(c->env, Seed, 3, nullptr);
                EXPECT_TRUE(Has(later, Cause)) << later;
            }
            JournalConn fresh(tt, dir.dir);
            std::string later = CommitSet(fresh.env, Seed, 3, nullptr);
            EXPECT_TRUE(Has(later, "takes no more commits")) << later;
            EXPECT_TRUE(Has(later, Cause)) << later;
            EXPECT_EQ(fresh.j.Size(&se), size);
            JournalConn view(tt, dir.dir);
            Model now[2], journal[2];
            ReadTables(view.env, now);
            EXPECT_TRUE(SameModels(now, seen));
            ReplayedJournal(tt, dir.dir, journal);
            EXPECT_TRUE(SameModels(journal, now)) << "the tables differ from the journal";
        }
    }
}

// A reader of a commit whose fsync is still running waits for that fsync
// (it shares it: no fsync of its own), then answers, or fails with the
// cause when the fsync fails; a lockless reader (peek) as well.
TEST(JournalFsync, AReaderAnswersOnlyOnceWhatItReadIsDurable) {
    TestTables tt;
    struct Case {
        const char *name;
        bool fails;
        DbLockSet::Mode mode;
    } cases[] = {{"read lock, the fsync succeeds", false, DbLockSet::READ},
                 {"read lock, the fsync fails", true, DbLockSet::READ},
                 {"peek, the fsync succeeds", false, DbLockSet::PEEK},
                 {"peek, the fsync fails", true, DbLockSet::PEEK}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool fails = c.fails;
        TempDir dir;
        JournalFaults faults;
        JournalConn reader(tt, dir.dir), a(tt, dir.dir);
        reader.env.SetPeeking(2);
        Model wanted[2];
        ASSERT_EQ(CommitSet(a.env, Seed, 1, wanted), "");
        if (fails) faults.plan.failFsyncAt = faults.plan.fsyncs + 1;
        int before = faults.plan.fsyncs;
        faults.HoldFsync();
        std::string told;
        std::thread writer([&] { told = CommitSet(a.env, Seed, 2, wanted); });
        faults.WaitFsyncInside();
        Model seen[2];
        ReadTables(reader.env, seen, c.mode);
        EXPECT_TRUE(SameModels(seen, wanted)) << "the commit should be visible before its fsync ends";
        std::atomic<bool> answered{false};
        std::string answer;
        std::thread replying([&] {
            answer = Answer(reader.env);
            answered = true;
        });
        // It does not answer while the fsync runs.
        for (int i = 0; i < 50 && !answered; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(answered) << "answered before the commit was durable";
        faults.ReleaseFsync();
        writer.join();
        replying.join();
        EXPECT_EQ(Has(told, Cause), fails) << told;
        EXPECT_EQ(Has(answer, Cause), fails) << answer;
        if (!fails) { EXPECT_EQ(answer, ""); }
        EXPECT_EQ(faults.plan.fsyncs - before, 1) << "the reader should share the writer's fsync";
        // After a good fsync the answer is at once, with no more fsyncs.
        if (!fails) {
            ReadTables(reader.env, seen, c.mode);
            EXPECT_EQ(Answer(reader.env), "");
            EXPECT_EQ(faults.plan.fsyncs - before, 1);
        }
    }
}

namespace {

std::string JournalName(const TempDir &dir) { return dir.dir + "/journal"; }

int64_t FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// The mend a server runs after the stop, in an environment of its own
// (no journal), over the system's page files unless files is given.
bool Mend(const TestTables &tt, const TempDir &dir, std::string &told, BTFiles *files = nullptr) {
    DbEnv mender(tt.list, dir.dir.c_str());
    if (files) mender.SetFiles(files);
    Error report, e;
    bool lifted = mender.MendStopped(StrRef(JournalName(dir).c_str()), &report, &e);
    told = ErrorText(e.Test() ? e : report);
    return lifted && !e.Test();
}

// After a mend: a new connection commits on top of what was durable
// (before), and tables and a replay of the journal agree with it.
void ExpectCommitsTaken(const TestTables &tt, const TempDir &dir, const Model *before) {
    JournalConn fresh(tt, dir.dir);
    Model want[2] = {before[0], before[1]};
    ASSERT_EQ(CommitSet(fresh.env, Seed, 3, want), "");
    Model journal[2], now[2];
    ReplayedJournal(tt, dir.dir, journal);
    ReadTables(fresh.env, now);
    EXPECT_TRUE(SameModels(now, want));
    EXPECT_TRUE(SameModels(journal, want));
}

// Commit 1 made durable (its rows in before, when given), then between,
// then commit 2 written and its fsync failing: the journal is stopped.
void StopAtTheSecondCommit(JournalConn &a, JournalFaults &faults, Model *before,
                           const std::function<void()> &between = nullptr) {
    ASSERT_EQ(CommitSet(a.env, Seed, 1, before), "");
    if (between) { ASSERT_NO_FATAL_FAILURE(between()); }
    faults.plan.failFsyncAt = faults.plan.fsyncs + 1;
    EXPECT_TRUE(Has(CommitSet(a.env, Seed, 2, nullptr), Cause));
}

// A root whose journal was stopped by commit 2's failed fsync (commit 1
// durable, its rows in before), with the connection that made them gone.
struct StoppedRoot {
    TestTables tt;
    TempDir dir;
    JournalFaults faults;
    Model before[2];
    void Stop() {
        JournalConn a(tt, dir.dir);
        StopAtTheSecondCommit(a, faults, before);
    }
};

}   // namespace

// The mend after the stop, at each journal fsync of one commit: the
// journal is cut back to what was durable and the tables to what it
// holds, so the failed commit is gone for everyone (also for a connection
// whose pages of the table are still cached); a connection that read it
// before the mend still never answers with it; commits are taken again,
// and the failed one can be made again.
TEST(JournalFsync, TheMendTakesTheFailedCommitOutAndCommitsAreTakenAgain) {
    TestTables tt;
    for (bool early : {false, true}) {
        for (int point = 1; point <= (early ? 2 : 1); point++) {
            SCOPED_TRACE(std::string(early ? "early release" : "one transaction") + ", fsync " + std::to_string(point) +
                         " fails");
            TempDir dir;
            JournalFaults faults;
            JournalConn a(tt, dir.dir), reader(tt, dir.dir), cached(tt, dir.dir);
            Model before[2];
            ASSERT_EQ(CommitSet(a.env, Seed, 1, before), "");
            {
                // The failed commit is the tables' only unsynced one: the
                // mend's commit then comes after the same synced state as
                // the failed one did.
                DbLockSet ls(&a.env);
                ls.GetDb(0, DbLockSet::READ);
                ls.GetDb(1, DbLockSet::READ);
                Error he;
                ASSERT_TRUE(ls.Lock(&he, 2));
                a.env.HardenTables(&he);
                ASSERT_FALSE(he.Test()) << ErrorText(he);
            }
            faults.plan.failFsyncAt = faults.plan.fsyncs + point;
            Model between[2];
            bool readBetween = false;
            if (!early)
                faults.afterWrite = [&] {
                    ReadTables(reader.env, between);
                    ReadTables(cached.env, between);
                    readBetween = true;
                };
            EXPECT_TRUE(Has(CommitSet(a.env, Seed, 2, nullptr, early), Cause));
            std::string told;
            ASSERT_TRUE(Mend(tt, dir, told)) << told;
            EXPECT_TRUE(Has(told, "commits are taken again")) << told;
            EXPECT_TRUE(Has(told, Cause)) << told;

            Model journal[2], now[2];
            ReplayedJournal(tt, dir.dir, journal);
            {
                JournalConn view(tt, dir.dir);
                ReadTables(view.env, now);
            }
            EXPECT_TRUE(SameModels(now, journal)) << "the tables differ from the journal after the mend";
            // The first fsync failing loses the whole commit (with the early
            // release the second table never committed).
            if (point == 1) { EXPECT_TRUE(SameModels(now, before)) << "the failed commit stayed"; }
            if (!early) {
                ASSERT_TRUE(readBetween);
                EXPECT_FALSE(SameModels(between, before));
                Model seen[2];
                ReadTables(cached.env, seen);
                EXPECT_TRUE(SameModels(seen, now)) << "a connection still reads the commit the mend took out";
                // Both read the failed commit before the mend: neither may
                // answer, whatever it read since.
                for (JournalConn *c : {&reader, &cached}) {
                    std::string answer = Answer(c->env);
                    EXPECT_TRUE(Has(answer, Cause)) << "a reader of the failed commit answers: " << answer;
                }
            }

            // Commits again: the failed one made anew, then one more, each
            // in the journal and the tables alike.
            Error se;
            int64_t size = a.j.Size(&se);
            JournalConn fresh(tt, dir.dir);
            Model want[2] = {before[0], before[1]};
            ASSERT_EQ(CommitSet(fresh.env, Seed, 2, want, early), "");
            ASSERT_EQ(CommitSet(fresh.env, Seed, 3, want), "");
            EXPECT_GT(fresh.j.Size(&se), size);
            Model replayed[2], after[2];
            ReplayedJournal(tt, dir.dir, replayed);
            {
                JournalConn view(tt, dir.dir);
                ReadTables(view.env, after);
            }
            EXPECT_TRUE(SameModels(after, want));
            EXPECT_TRUE(SameModels(replayed, want)) << "the journal differs from the tables";
        }
    }
}

// A mend that fails leaves the journal stopped with the cause, and a later
// mend takes up from where it failed: the journal's sync failing again
// (nothing is cut then), or a table's sync failing as it falls back.
TEST(JournalFsync, AMendThatFailsLeavesTheJournalStoppedUntilOneSucceeds) {
    TestTables tt;
    for (bool tableFails : {false, true}) {
        SCOPED_TRACE(tableFails ? "a table's sync fails" : "the journal's sync fails again");
        TempDir dir;
        JournalFaults faults;
        JournalConn a(tt, dir.dir);
        Model before[2];
        ASSERT_NO_FATAL_FAILURE(StopAtTheSecondCommit(a, faults, before));
        Error se;
        int64_t stoppedSize = a.j.Size(&se);

        BTFaultFiles pages;
        if (tableFails) pages.failSyncAt = 1;
        else faults.plan.failFsyncAt = faults.plan.fsyncs + 1;
        std::string told;
        EXPECT_FALSE(Mend(tt, dir, told, &pages));
        EXPECT_TRUE(Has(told, "stays stopped")) << told;
        EXPECT_TRUE(Has(told, Cause)) << told;
        if (!tableFails) { EXPECT_EQ(a.j.Size(&se), stoppedSize) << "the journal was cut while its disk fails"; }
        {
            JournalConn fresh(tt, dir.dir);
            std::string later = CommitSet(fresh.env, Seed, 3, nullptr);
            EXPECT_TRUE(Has(later, "takes no more commits")) << later;
        }

        ASSERT_TRUE(Mend(tt, dir, told)) << told;
        ExpectCommitsTaken(tt, dir, before);
    }
}

// A journal none of whose fsyncs completed (the first one failed) has no
// known durable end: the mend cuts nothing and the journal stays stopped.
TEST(JournalFsync, WithoutACompletedFsyncTheMendCutsNothing) {
    TestTables tt;
    TempDir dir;
    JournalFaults faults;
    JournalConn a(tt, dir.dir);
    faults.plan.failFsyncAt = faults.plan.fsyncs + 1;
    EXPECT_TRUE(Has(CommitSet(a.env, Seed, 1, nullptr), Cause));
    Error se;
    int64_t size = a.j.Size(&se);
    ASSERT_GT(size, 0);
    std::string told;
    EXPECT_FALSE(Mend(tt, dir, told));
    EXPECT_TRUE(Has(told, "is not known")) << told;
    EXPECT_TRUE(Has(told, "stays stopped")) << told;
    EXPECT_EQ(a.j.Size(&se), size);
    JournalConn fresh(tt, dir.dir);
    EXPECT_TRUE(Has(CommitSet(fresh.env, Seed, 2, nullptr), "takes no more commits"));
}

// A journal cut in place after a completed fsync (a compressed rotation
// empties the live file) and written again: a failed fsync then leaves no
// durable end that counts the text written since, so the mend keeps none
// of it (it cannot tell what is durable and leaves the journal stopped).
TEST(JournalFsync, AfterAnInPlaceCutTheFailedTextIsNeverTakenAsDurable) {
    TestTables tt;
    TempDir dir;
    JournalFaults faults;
    JournalConn a(tt, dir.dir);
    ASSERT_NO_FATAL_FAILURE(
        StopAtTheSecondCommit(a, faults, nullptr, [&] { ASSERT_EQ(truncate(JournalName(dir).c_str(), 0), 0); }));
    Error se;
    int64_t size = a.j.Size(&se);
    ASSERT_GT(size, 0);
    std::string told;
    EXPECT_FALSE(Mend(tt, dir, told)) << "the mend kept text whose fsync failed: " << told;
    EXPECT_TRUE(Has(told, "is not known")) << told;
    EXPECT_EQ(a.j.Size(&se), size);
}

// The live journal cut in place after a completed fsync by a cutter other
// than the mend, then grown again by a commit as long as the text cut, so
// that it ends where the durable end was before the cut; that commit's
// fsync fails. The cutters: a failed rotation taking its trailer (written
// and synced) back out, the torn-tail cut before a server appends, and a
// write that fails part-way while another writer's fsync syncs its torn
// bytes. The mend must take the commit out: nothing of it was ever durable.
TEST(JournalFsync, ACutOutsideTheMendLowersTheDurableEnd) {
    TestTables tt;
    int64_t one = 0, two = 0;   // the journal's size after commits 1 and 2
    {
        TempDir dir;
        JournalConn c(tt, dir.dir);
        Error se;
        ASSERT_EQ(CommitSet(c.env, Seed, 1, nullptr), "");
        one = c.j.Size(&se);
        ASSERT_EQ(CommitSet(c.env, Seed, 2, nullptr), "");
        two = c.j.Size(&se);
    }
    const int64_t len = two - one;
    ASSERT_GT(len, 20);
    enum Cutter { Rotation, TornTail, TornWrite };
    struct Case {
        const char *name;
        std::string text;   // len bytes the cutter takes out
        Cutter cutter;
    } cases[] = {
        {"a failed rotation's trailer", "@nx@ 3 " + std::string((size_t)len - 8, '0') + "\n", Rotation},
        {"a torn tail", "@pv@ 1 @db.torn@ @" + std::string((size_t)len - 18, 'x'), TornTail},
        // The write is twice as long; its first half lands.
        {"a write torn under another's fsync", "@pv@ 1 @db.torn@ @" + std::string((size_t)len * 2 - 18, 'x'),
         TornWrite},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ((int64_t)c.text.size(), c.cutter == TornWrite ? 2 * len : len);
        TempDir dir;
        JournalFaults faults;
        JournalConn a(tt, dir.dir);
        Model before[2];
        const std::string name = JournalName(dir);
        ASSERT_NO_FATAL_FAILURE(StopAtTheSecondCommit(a, faults, before, [&] {
            // The cutter's own journal object, as the rotation's is.
            DbJournalFile cutter(DbJournalFile::Append);
            cutter.SetName(StrRef(name.c_str()));
            Error ce;
            cutter.Open(1, &ce);
            if (c.cutter == TornWrite) {
                // Another writer's fsync begins while the torn half is in
                // the file, and completes after the cut.
                DbJournalFile other(DbJournalFile::Append);
                other.SetName(StrRef(name.c_str()));
                Error oe;
                other.Open(1, &oe);
                std::thread syncer;
                faults.plan.whileTorn = [&] {
                    EXPECT_EQ(FileSize(name), one + len);
                    faults.HoldFsync();
                    syncer = std::thread([&] { other.SyncAll(&oe); });
                    faults.WaitFsyncInside();
                };
                faults.plan.tearWriteAt = faults.plan.writes + 1;
                cutter.WriteBuffer(StrRef(c.text.c_str()), &ce);
                faults.plan.whileTorn = nullptr;
                faults.ReleaseFsync();
                if (syncer.joinable()) syncer.join();
                EXPECT_FALSE(oe.Test()) << ErrorText(oe);
                EXPECT_TRUE(Has(ErrorText(ce), "write")) << ErrorText(ce);
                ASSERT_EQ(FileSize(name), one);
                other.Close(&oe);
                return;
            }
            cutter.WriteBuffer(StrRef(c.text.c_str()), &ce);
            cutter.Sync(&ce);
            ASSERT_FALSE(ce.Test()) << ErrorText(ce);
            ASSERT_EQ(FileSize(name), one + len);
            if (c.cutter == Rotation) {
                EXPECT_TRUE(DbJournalCutBack(StrRef(name.c_str()), one, one + len, &ce));
            } else {
                Error report;
                EXPECT_EQ(DbJournalCutTornTail(StrRef(name.c_str()), &report, &ce), len);
            }
            ASSERT_FALSE(ce.Test()) << ErrorText(ce);
            ASSERT_EQ(FileSize(name), one);
            cutter.Close(&ce);
        }));
        ASSERT_EQ(FileSize(name), two) << "the failed commit must end where the cut text ended";
        std::string told;
        ASSERT_TRUE(Mend(tt, dir, told)) << told;
        EXPECT_EQ(FileSize(name), one) << "the mend kept text whose fsync failed";
        Model journal[2], now[2];
        ReplayedJournal(tt, dir.dir, journal);
        {
            JournalConn view(tt, dir.dir);
            ReadTables(view.env, now);
        }
        EXPECT_TRUE(SameModels(now, before)) << "the failed commit stayed in the tables";
        EXPECT_TRUE(SameModels(journal, now)) << "the tables differ from the journal";
        ExpectCommitsTaken(tt, dir, before);
    }
}

// Every connection of the root gone while its journal is stopped: the stop
// stays for the next one (which must not commit on top of the commit whose
// sync failed) until a mend; then commits are taken again.
TEST(JournalFsync, TheStopOutlivesEveryConnectionUntilAMend) {
    StoppedRoot root;
    ASSERT_NO_FATAL_FAILURE(root.Stop());
    {
        JournalConn later(root.tt, root.dir.dir);
        std::string told = CommitSet(later.env, Seed, 3, nullptr);
        EXPECT_TRUE(Has(told, "takes no more commits")) << told;
    }
    std::string told;
    ASSERT_TRUE(Mend(root.tt, root.dir, told)) << told;
    ExpectCommitsTaken(root.tt, root.dir, root.before);
}

// Two menders that found the stop at once (two one-shot servers starting
// together, or one beside a daemon) both wait for the table locks: the
// one that gets them second finds the journal mended and leaves it alone
// (no second cut, no second report), and commits are taken.
TEST(JournalFsync, TwoMendersThatFoundTheStopTogetherMendOnce) {
    StoppedRoot root;
    ASSERT_NO_FATAL_FAILURE(root.Stop());
    // A writer at work holds a table, so both menders look and then wait.
    JournalConn writer(root.tt, root.dir.dir);
    auto held = std::make_unique<DbLockSet>(&writer.env);
    held->GetDb(1, DbLockSet::WRITE);
    Error he;
    ASSERT_TRUE(held->Lock(&he, 2)) << ErrorText(he);
    bool lifted[2] = {false, false};
    std::string told[2];
    std::thread menders[2];
    for (int i = 0; i < 2; i++) menders[i] = std::thread([&, i] { lifted[i] = Mend(root.tt, root.dir, told[i]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
    for (std::thread &m : menders) m.join();
    EXPECT_NE(lifted[0], lifted[1]) << told[0] << "\n" << told[1];
    for (int i = 0; i < 2; i++) {
        if (lifted[i]) {
            EXPECT_TRUE(Has(told[i], "commits are taken again")) << told[i];
        } else {
            EXPECT_EQ(told[i], "") << "the second mender did more than look";
        }
    }
    ExpectCommitsTaken(root.tt, root.dir, root.before);
}
