// A commit whose journal text was written but whose fsync fails, after its
// tables committed and released their locks (the one-flush commit): a
// connection that read the commit before or after the failure never
// answers with it (its wait for durability fails with the cause), every
// later commit of every connection fails with the cause and adds nothing
// to the journal, and the tables still equal a replay of the journal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "db/env.h"
#include "db/journal.h"
#include "db/journalfile.h"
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
        int mode;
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
