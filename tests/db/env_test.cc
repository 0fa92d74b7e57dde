#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "db/env.h"
#include "db/journal.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "tests/db/bt_helper.h"
#include "tests/db/btfault_helper.h"
#include "tests/db/journalconn_helper.h"
#include "tests/kit/errortext.h"

// A writer killed with SIGKILL at random points: the next open finds the
// tables whole, every released change in them, and the journal holding
// every change they hold (a few rounds here; many in the slow suite).
TEST(Env, KillNineDuringHeavyWork) { KillNineRounds(4, 1234); }

// A clean root costs the start-up mend the tables' headers alone: no page
// and no journal is read (the journal given here would not parse).
TEST(Env, MendOfACleanRootReadsOnlyHeaders) {
    TestTables tt;
    TempDir dir;
    Error e;
    {
        DbJournalStrBuf j;
        DbEnv env(tt.list, dir.dir.c_str());
        env.SetJournal(&j);
        DbLockSet ls(&env);
        DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), ls.GetDb(1, DbLockSet::WRITE)};
        ASSERT_TRUE(ls.Lock(&e, 2));
        for (const CrashOp &o : CrashSet(5, 1)) ApplyToTables(t, o, &e);
        ls.UnlockAll();
        env.SetJournal(nullptr);
    }
    ASSERT_FALSE(e.Test());
    BTFaultFiles files;
    DbEnv env(tt.list, dir.dir.c_str());
    env.SetFiles(&files);
    StrBuf junk("@pv@ 9 @db.nosuch@ x\n");
    DbJournalStrPtr in(junk);
    EXPECT_EQ(env.MendUnfinished(&in, nullptr, &e), 0);
    EXPECT_FALSE(e.Test());
    EXPECT_LE(files.reads.load(), 2 * 2) << "two header slots per table";
    EXPECT_EQ(files.writes.load(), 0);
}

namespace {
// A writer process that puts key=val into the plain table, under its write
// lock, through the live journal "journal", and dies holding the lock: after
// its journal ended the lock set (ended) or before. True when it got there.
// The same with the writer's own change of the plain table.
bool KilledWriter(const TestTables &tt, TempDir &dir, bool ended,
                  const std::function<void(DbTable *, Error *)> &change) {
    pid_t c = fork();
    if (c == 0) {
        Error e;
        JournalConn live(tt, dir.dir);
        DbLockSet ls(&live.env);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        if (!ls.Lock(&e, 2)) _exit(2);
        change(t, &e);
        if (ended) live.env.FlushJournal(&e);
        _exit(e.Test() ? 3 : 0);
    }
    int st = 0;
    return waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
bool KilledWriter(const TestTables &tt, TempDir &dir, bool ended, const char *key = "k", const char *val = "v") {
    return KilledWriter(tt, dir, ended, [&](DbTable *t, Error *e) {
        PlainRow r;
        r.key.Set(key);
        r.val.Set(val);
        t->Put(&r, e);
    });
}
}   // namespace

// A writer dies after the journal ended its lock set, before its table
// committed. A mend whose journal does not read commits nothing and leaves
// the table wanting it; with the journal readable the row is there.
TEST(Env, MendCutShortLeavesTheTableUnfinished) {
    TestTables tt;
    TempDir dir;
    ASSERT_TRUE(KilledWriter(tt, dir, true));
    auto unfinished = [&] {
        DbEnv env(tt.list, dir.dir.c_str());
        Error e;
        return env.GetTable(1, &e)->Tree().Unfinished();
    };
    ASSERT_TRUE(unfinished());
    {
        DbEnv env(tt.list, dir.dir.c_str());
        // A whole transaction, then a record that does not read.
        StrBuf bad("@pv@ 1 @db.plain@ @k@ @v@ \n@ex@ 1 1 \n@pv@ x @db.plain@\n@ex@ 1 1 \n");
        DbJournalStrPtr in(bad);
        Error e;
        EXPECT_EQ(env.MendUnfinished(&in, nullptr, &e), 0);
        EXPECT_TRUE(e.Test());
        EXPECT_TRUE(ReadPlain(env, 1).empty());
    }
    EXPECT_TRUE(unfinished());
    Error e;
    EXPECT_EQ(MendFromJournal(tt, dir.dir, &e), 1);
    ASSERT_FALSE(e.Test());
    EXPECT_FALSE(unfinished());
    DbEnv env(tt.list, dir.dir.c_str());
    EXPECT_EQ(ReadPlain(env, 1), (std::map<std::string, std::string>{{"k", "v"}}));
}

// A writer killed while the root's other processes run on: after the
// journal ended its lock set and before its table committed, the journal
// (and every replica that reads it) holds a change the table lacks. The
// next process to lock the table, to write or to read, first gives it the
// live journal's whole transactions, as a start would: a writer building on
// the old state would lose the change for good (its commit ends the marker
// a start would have mended by). Killed before the end, the change is in
// neither. The mend journals nothing, and leaves a start nothing to do.
TEST(Env, NextLockerMendsATableADeadWriterLeft) {
    struct Case {
        const char *what;
        bool ended;   // the killed writer's journal ended its lock set
        DbLockMode next;
    };
    const Case cases[] = {
        {"ended, then a writer", true, DbLockMode::Write},
        {"ended, then a reader", true, DbLockMode::Read},
        {"not ended, then a writer", false, DbLockMode::Write},
        {"not ended, then a reader", false, DbLockMode::Read},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestTables tt;
        TempDir dir;
        const std::string name = dir.Path("journal");
        ASSERT_TRUE(KilledWriter(tt, dir, c.ended));
        std::map<std::string, std::string> want;
        if (c.ended) want["k"] = "v";
        {
            Error e;
            JournalConn live(tt, dir.dir);
            {
                DbLockSet ls(&live.env);
                DbTable *t = ls.GetDb(1, c.next);
                ASSERT_TRUE(ls.Lock(&e, 2)) << ErrorText(e);
                if (c.next == DbLockMode::Write) {
                    PlainRow r;
                    r.key.Set("k2");
                    r.val.Set("w");
                    t->Put(&r, &e);
                    want["k2"] = "w";
                } else {
                    PlainRow r;
                    r.key.Set("k");
                    EXPECT_EQ(t->Get(&r, &e), c.ended ? 1 : 0) << "the reader sees the journal's state";
                }
                ls.UnlockAll();
            }
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        {
            DbEnv env(tt.list, dir.dir.c_str());
            EXPECT_EQ(ReadPlain(env, 1), want);
        }
        // The journal holds the killed writer's row once (the mend wrote
        // none of its own), or not at all.
        std::string text;
        {
            FILE *f = fopen(name.c_str(), "r");
            ASSERT_NE(f, nullptr);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            fclose(f);
        }
        size_t rows = 0;
        for (size_t at = text.find("@db.plain@ @k@ "); at != std::string::npos;
             at = text.find("@db.plain@ @k@ ", at + 1))
            rows++;
        EXPECT_EQ(rows, c.ended ? 1u : 0u) << text;
        Error e;
        EXPECT_EQ(MendFromJournal(tt, dir.dir, &e), 0) << "nothing left for a start";
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        DbEnv env(tt.list, dir.dir.c_str());
        EXPECT_EQ(ReadPlain(env, 1), want);
    }
}

// A replica's puller applies its master's transactions to its tables and
// to its own journal (which the replica's own replicas pull), then writes
// its position. Killed after its journal ended a transaction and before
// the tables committed, it leaves a mend to the next locker, and from its
// old position it applies the transaction again: the replica's journal
// holds it twice. A transaction holds whole rows, so nothing takes it
// twice: the replica, and a replica of it replaying that journal in
// order, come to the master's rows, a deleted row staying deleted and a
// counter at its last value.
TEST(Env, TransactionTwiceInAReplicaJournalReplaysToTheMastersRows) {
    TestTables tt;
    TempDir master, replica, downstream;
    auto readText = [](const std::string &path) {
        std::string text;
        FILE *f = fopen(path.c_str(), "r");
        char buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        if (f) fclose(f);
        return text;
    };
    using Rows = std::map<std::string, std::string>;
    auto change = [&](DbEnv &env, const Rows &puts, const char *del, Error *e) {
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        if (!ls.Lock(e, 2)) return;
        PlainRow r;
        if (del) {
            r.key.Set(del);
            t->Delete(&r, e);
        }
        for (const auto &[k, v] : puts) {
            r.key.Set(k.c_str());
            r.val.Set(v.c_str());
            t->Put(&r, e);
        }
        ls.UnlockAll();
    };
    auto replay = [&](DbEnv &env, const std::string &text, Error *e) {
        StrBuf in(text.c_str());
        DbJournalStrPtr j(in);
        int64_t applied = 0, scanned = 0;
        env.Replay(&j, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 5000, &applied, &scanned, nullptr, nullptr, e);
        if (e->GetSeverity() == E_WARN) e->Clear();
    };
    const Rows first = {{"k0", "old"}, {"change", "1"}}, second = {{"k1", "v1"}, {"change", "2"}};
    std::string t0, t1;
    {
        Error e;
        JournalConn m(tt, master.dir);
        change(m.env, first, nullptr, &e);
        m.env.FlushJournal(&e);
        t0 = readText(master.Path("journal"));
        change(m.env, second, "k0", &e);
        m.env.FlushJournal(&e);
        t1 = readText(master.Path("journal")).substr(t0.size());
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    const Rows want = {{"k1", "v1"}, {"change", "2"}};
    {
        Error e;
        JournalConn r(tt, replica.dir);
        replay(r.env, t0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // The puller dies inside the second: its journal has it, the table not.
    ASSERT_TRUE(KilledWriter(tt, replica, true, [&](DbTable *t, Error *e) {
        PlainRow row;
        row.key.Set("k0");
        t->Delete(&row, e);
        for (const auto &[k, v] : second) {
            row.key.Set(k.c_str());
            row.val.Set(v.c_str());
            t->Put(&row, e);
        }
    }));
    {
        // A reader's lock mends the table: it is ahead of the puller's
        // position for a while.
        JournalConn r(tt, replica.dir);
        EXPECT_EQ(ReadPlain(r.env, 1), want);
    }
    {
        // The puller's next run, from the position it had: the transaction
        // goes in again, and the two agree.
        Error e;
        JournalConn r(tt, replica.dir);
        replay(r.env, t1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    {
        DbEnv env(tt.list, replica.dir.c_str());
        EXPECT_EQ(ReadPlain(env, 1), want);
    }
    const std::string journal = readText(replica.Path("journal"));
    size_t twice = 0;
    for (size_t at = journal.find("@k1@ "); at != std::string::npos; at = journal.find("@k1@ ", at + 1)) twice++;
    EXPECT_EQ(twice, 2u) << journal;
    // A replica of this replica, and a restore from this journal alone.
    Error e;
    DbEnv env(tt.list, downstream.dir.c_str());
    replay(env, journal, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(ReadPlain(env, 1), want);
}

// A lock set of a process that holds another table mid-change (its marker
// newest on disk, the file locked by this process) locks a table a killed
// writer left: the mend takes the dead writer's table alone, so it waits
// for no lock of its own process, and the open change stays this
// process's to commit.
TEST(Env, MendOnLockWaitsForNoLockItsProcessHolds) {
    TestTables tt;
    TempDir dir;
    ASSERT_TRUE(KilledWriter(tt, dir, true));
    Error e;
    {
        JournalConn live(tt, dir.dir);
        DbEnv &env = live.env;
        DbLockSet outer(&env);
        DbTable *m = outer.GetDb(0, DbLockSet::WRITE);
        ASSERT_TRUE(outer.Lock(&e, 2)) << ErrorText(e);
        MixedRow mr;
        mr.name.Set("n");
        mr.num = 7;
        mr.val.Set("open");
        m->Put(&mr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        {
            DbLockSet inner(&env);
            DbTable *p = inner.GetDb(1, DbLockSet::READ);
            ASSERT_TRUE(inner.Lock(&e, 2)) << ErrorText(e);
            PlainRow r;
            r.key.Set("k");
            EXPECT_EQ(p->Get(&r, &e), 1) << "the dead writer's row, mended";
            EXPECT_STREQ(r.val.Text(), "v");
        }
        outer.UnlockAll();
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_FALSE(env.StoredError().Test()) << ErrorText(env.StoredError());
    }
    DbEnv env(tt.list, dir.dir.c_str());
    Model got[2];
    ReadTables(env, got);
    EXPECT_EQ(got[0], (Model{{"n#7", "open"}})) << "the open change committed once, by its own set";
    EXPECT_EQ(got[1], (Model{{"k", "v"}}));
    EXPECT_EQ(MendFromJournal(tt, dir.dir, &e), 0) << "nothing left for a start";
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// The system's files, but that the unlockAt'th unlock of the plain table's
// file runs atUnlock once it is done: another process comes in there.
namespace {
class UnlockHookFiles : public BTFiles {
public:
    int unlockAt = 0;
    std::function<void()> atUnlock;
    BTFile *Open(const char *path, bool create, bool &readOnly) override {
        BTFile *real = Posix()->Open(path, create, readOnly);
        if (!real) return nullptr;
        const std::string p(path);
        return new File(this, real, p.size() >= 5 && p.compare(p.size() - 5, 5, "plain") == 0);
    }
    int SyncDir(const char *dir) override { return Posix()->SyncDir(dir); }
    uint64_t Boot() override { return Posix()->Boot(); }

private:
    class File : public BTFile {
    public:
        File(UnlockHookFiles *o, BTFile *r, bool h) : owner(o), real(r), hooked(h) {}
        ssize_t Read(char *buf, size_t n, uint64_t offset) override { return real->Read(buf, n, offset); }
        ssize_t Write(const char *buf, size_t n, uint64_t offset) override { return real->Write(buf, n, offset); }
        int Sync() override { return real->Sync(); }
        int Truncate(uint64_t size) override { return real->Truncate(size); }
        bool Stat(Info &out) override { return real->Stat(out); }
        int Lock(int op) override {
            int r = real->Lock(op);
            if (hooked && (op & LOCK_UN) && --owner->unlockAt == 0 && owner->atUnlock) owner->atUnlock();
            return r;
        }

    private:
        UnlockHookFiles *owner;
        std::unique_ptr<BTFile> real;
        bool hooked;
    };
};
}   // namespace

// A second writer killed on the table between the mend a lock set made and
// the set's taking the table again: the set mends again before it returns,
// so its commit does not end the marker over the second writer's change.
TEST(Env, LockMendsAgainAfterADeathDuringItsMend) {
    TestTables tt;
    TempDir dir;
    ASSERT_TRUE(KilledWriter(tt, dir, true));
    UnlockHookFiles files;
    // The set's giving the table back, then the mend's end.
    files.unlockAt = 2;
    bool second = false;
    files.atUnlock = [&] { second = KilledWriter(tt, dir, true, "k3", "x"); };
    Error e;
    {
        JournalConn live(tt, dir.dir);
        live.env.SetFiles(&files);
        {
            DbLockSet ls(&live.env);
            DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
            ASSERT_TRUE(ls.Lock(&e, 2)) << ErrorText(e);
            ASSERT_TRUE(second) << "the second writer died inside the mend's window";
            EXPECT_FALSE(t->Tree().Unfinished());
            PlainRow r;
            r.key.Set("k2");
            r.val.Set("w");
            t->Put(&r, &e);
            ls.UnlockAll();
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    const Model want{{"k", "v"}, {"k2", "w"}, {"k3", "x"}};
    {
        DbEnv env(tt.list, dir.dir.c_str());
        EXPECT_EQ(ReadPlain(env, 1), want) << "both killed writers' rows, and the set's";
    }
    EXPECT_EQ(MendFromJournal(tt, dir.dir, &e), 0) << "nothing left for a start";
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// A killed writer's table locked while the live journal is stopped by a
// failed fsync (another connection's commit): the journal's text is not
// known to be durable, and the stop's own mend may cut the killed writer's
// away, so the lock fails and the table is left as it was, unfinished;
// a table given text the journal then loses would hold a change no replay
// of the journal and no replica has.
TEST(Env, NoMendOnLockFromAStoppedJournal) {
    TestTables tt;
    TempDir dir;
    ASSERT_TRUE(KilledWriter(tt, dir, true));
    JournalFaults faults;
    {
        JournalConn a(tt, dir.dir);
        DbLockSet ls(&a.env);
        DbTable *m = ls.GetDb(0, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e, 2)) << ErrorText(e);
        MixedRow r;
        r.name.Set("n");
        r.num = 1;
        r.val.Set("x");
        m->Put(&r, &e);
        faults.plan.failFsyncAt = faults.plan.fsyncs + 1;
        ls.UnlockAll();
        ASSERT_TRUE(e.Test() || a.env.StoredError().Test()) << "the commit's fsync failed";
    }
    {
        JournalConn b(tt, dir.dir);
        DbLockSet ls(&b.env);
        ls.GetDb(1, DbLockSet::READ);
        Error e;
        EXPECT_FALSE(ls.Lock(&e, 2)) << "locked a table mended from a stopped journal";
        EXPECT_TRUE(e.CheckId(MsgJournal::Stopped)) << ErrorText(e);
    }
    DbEnv plain(tt.list, dir.dir.c_str());
    Error e;
    EXPECT_TRUE(plain.GetTable(1, &e)->Tree().Unfinished()) << "the marker stays for the stop's mend";
    EXPECT_EQ(ReadPlain(plain, 1), (Model{})) << "the killed writer's row went into the table";
}

// The mend of a killed writer's table waits for the table's other lockers
// as the lock set's caller says: one held by a process that does not mend
// (its environment writes no journal) does not keep a command that is told
// to stop waiting for good.
TEST(Env, MendOnLockAnswersToTheCaller) {
    TestTables tt;
    TempDir dir;
    ASSERT_TRUE(KilledWriter(tt, dir, true));
    TableHolder holder;
    ASSERT_TRUE(holder.Start(tt, dir.dir, 1, DbLockSet::READ));
    {
        JournalConn live(tt, dir.dir);
        ExpectLockWaitStopped(live.env, 1);
    }
    EXPECT_TRUE(holder.Release());
    DbEnv plain(tt.list, dir.dir.c_str());
    Error e;
    EXPECT_TRUE(plain.GetTable(1, &e)->Tree().Unfinished()) << "a mend cut short leaves the marker";
    EXPECT_EQ(MendFromJournal(tt, dir.dir, &e), 1) << "a start mends it";
    EXPECT_EQ(ReadPlain(plain, 1), (Model{{"k", "v"}}));
}

// Table lookup by name, obsolete tables, per-client files.
TEST(Env, TableIndexAndPerClientFiles) {
    TestTables tt;
    DbTableDesc list[4] = {
        tt.list[0], tt.list[1], DbTableDesc{"old", &tt.plainKey, &tt.plain}, {nullptr, nullptr, nullptr}};
    list[2].levelRemoved = 5;
    list[1].flags = DbTableDesc::PerClient;
    TempDir dir;
    DbEnv env(list, dir.dir.c_str());
    Error e;
    EXPECT_EQ(env.TableIndex(StrRef("db.plain"), &e), 1);
    EXPECT_EQ(env.TableIndex(StrRef("mixed"), &e), 0);
    EXPECT_EQ(env.CurrentTableIndex(StrRef("old"), &e), -1);
    EXPECT_TRUE(e.CheckId(MsgDbEnv::ObsoleteTable));
    e.Clear();
    EXPECT_EQ(env.TableIndex(StrRef("db.nosuch"), &e), -1);
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_EQ(std::string(msg.View()), "Table db.nosuch not known.");
    e.Clear();
    // The named extra files keep their names.
    DbTableDesc tiny[2] = {DbTableDesc{"tiny.db", &tt.plainKey, &tt.plain}, {nullptr, nullptr, nullptr}};
    DbEnv tenv(tiny, dir.dir.c_str());
    EXPECT_EQ(std::string(tenv.GetTable(0, &e)->FileName().View()), dir.Path("tiny.db"));
    // The removed table is never created.
    EXPECT_FALSE(env.GetTable(2, &e)->IsOpen());
    // A per-client table without a path has no file and finds nothing.
    {
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::READ);
        ASSERT_TRUE(ls.Lock(&e));
        PlainRow r;
        r.key.Set("k");
        EXPECT_EQ(t->Get(&r, &e), 0);
        EXPECT_FALSE(e.Test());
    }
    // A per-client table lives at the client path, directories made.
    env.SetClientPath(StrRef(dir.Path("clients/ab/c1.db").c_str()));
    DbLockSet ls(&env);
    DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
    ASSERT_TRUE(ls.Lock(&e));
    PlainRow r;
    r.key.Set("k");
    t->Put(&r, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(access(dir.Path("clients/ab/c1.db").c_str(), F_OK), 0);
}

// A writer that dies inside a change leaves the unlock-count line for
// Validate; a damaged table makes VerifyTables count it, and repair mends it.
TEST(Env, ValidateAndVerifyTables) {
    TestTables tt;
    TempDir dir;
    {
        DbEnv env(tt.list, dir.dir.c_str());
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        for (int i = 0; i < 300; i++) {
            PlainRow r;
            r.key.Set(("k" + std::to_string(i)).c_str());
            r.val.Set(std::string(100, 'v').c_str());
            t->Put(&r, &e);
        }
    }
    pid_t c = fork();
    if (c == 0) {
        DbEnv env(tt.list, dir.dir.c_str());
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        Error e;
        ls.Lock(&e);
        PlainRow r;
        r.key.Set("lost");
        t->Put(&r, &e);
        _exit(0);   // no unlock, no commit
    }
    int st;
    waitpid(c, &st, 0);
    DbEnv env(tt.list, dir.dir.c_str());
    StrBuf out;
    Error e;
    env.Validate(nullptr, out, &e);
    EXPECT_EQ(std::string(out.View()),
              "Validating db.mixed\nValidating db.plain\n\t**** UnlockCount=1 **** possible server crash\n");
    StrBuf report;
    env.VerifyTables(&e, false, nullptr, 0, false, &report);
    EXPECT_FALSE(e.Test()) << report.Text();

    // Damage a page of db.plain: one table with problems.
    {
        std::string file = dir.Path("db.plain");
        int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        char junk[64];
        memset(junk, 0x5a, sizeof(junk));
        ASSERT_EQ(pwrite(fd, junk, sizeof(junk), 2 * 8192 + 100), (ssize_t)sizeof(junk));
        close(fd);
    }
    DbEnv env2(tt.list, dir.dir.c_str());
    env2.VerifyTables(&e, false, nullptr, 0, false, &report);
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_EQ(std::string(msg.View()), "Problems were found in 1 table(s).");
    e.Clear();
    env2.VerifyTables(&e, true, nullptr, 0, false, &report);   // repairs, still reports
    e.Clear();
    env2.VerifyTables(&e, false, nullptr, 0, false, &report);
    EXPECT_FALSE(e.Test());
    StrBuf after;
    env2.Validate(nullptr, after, &e);
    EXPECT_EQ(after.View().find("possible server crash"), std::string_view::npos);
}

namespace {

// Lock set k of both tables (small sets of seed), applied to want too.
void CommitSet(DbEnv &env, unsigned seed, int k, Model *want, Error *e) {
    DbLockSet ls(&env);
    DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), ls.GetDb(1, DbLockSet::WRITE)};
    if (!ls.Lock(e, 2)) return;
    for (const CrashOp &o : CrashSet(seed, k, 5, 5)) {
        ApplyToTables(t, o, e);
        ApplyOp(want, o);
    }
}

// The tables as a restarted system opens them, and whether each asks for
// the mend.
void AfterRestart(const TestTables &tt, const TempDir &dir, Model *got, bool *unfinished) {
    BTFaultFiles restarted;
    restarted.Restart();
    DbEnv env(tt.list, dir.dir.c_str());
    env.SetFiles(&restarted);
    ReadTables(env, got);
    for (int t = 0; t < 2; t++) {
        Error e;
        DbTable *tab = env.GetTable(t, &e);
        unfinished[t] = tab && tab->Tree().Unfinished();
    }
}

}   // namespace

// Commits through the live journal leave the table files unsynced; a
// rotation hardens them first, and the first commit a while after the
// last synced state syncs, so that after a system restart they need
// nothing of the journal that went. Unhardened, the restart puts each
// table back at its last synced state and asks for the mend.
TEST(Env, HardenedTablesOutliveTheirJournal) {
    enum { Harden, Aged, Neither };
    for (int how : {Harden, Aged, Neither}) {
        const bool harden = how != Neither;
        SCOPED_TRACE(how == Harden ? "hardened" : how == Aged ? "synced by age" : "not hardened");
        TestTables tt;
        TempDir dir;
        Model want[2];
        Error e;
        {
            BTFaultFiles pages;
            DbJournalFile j(DbJournalFile::Append);
            j.SetName(StrRef(dir.Path("journal").c_str()));
            j.Open(1, &e);
            DbEnv env(tt.list, dir.dir.c_str());
            env.SetFiles(&pages);
            env.SetJournal(&j);
            for (int k = 1; k <= 3; k++) CommitSet(env, 8, k, want, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            if (how == Aged) {
                pages.later = BTree::HardenAge / 2;
                CommitSet(env, 8, 4, want, &e);
                EXPECT_TRUE(env.OpenedTable(0)->Tree().Unsynced()) << "synced before its time";
                pages.later = BTree::HardenAge;
                CommitSet(env, 8, 5, want, &e);
                ASSERT_FALSE(e.Test()) << ErrorText(e);
            }
            if (how == Harden) {
                DbLockSet ls(&env);
                ls.LockAll(DbLockSet::READ, &e);
                EXPECT_TRUE(env.OpenedTable(0)->Tree().Unsynced());
                env.HardenTables(&e);
                EXPECT_FALSE(env.OpenedTable(0)->Tree().Unsynced());
                ASSERT_FALSE(e.Test()) << ErrorText(e);
            }
            env.SetJournal(nullptr);
            j.Close(&e);
            // What the disk lost with the power.
            pages.Crash();
        }
        ASSERT_EQ(unlink(dir.Path("journal").c_str()), 0);
        Model got[2];
        bool unfinished[2];
        AfterRestart(tt, dir, got, unfinished);
        for (int t = 0; t < 2; t++) {
            EXPECT_EQ(got[t] == want[t], harden) << "table " << t;
            EXPECT_EQ(unfinished[t], !harden) << "table " << t;
        }
    }
}

// Tables without the live journal (none, or a journal kind without a
// file) keep synced commits: every lock set that returned survives a power
// loss and a restart of the system without any mend, and each commit
// syncs the table files.
TEST(Env, TablesWithoutTheLiveJournalSyncEachCommit) {
    for (bool withJournal : {false, true}) {
        SCOPED_TRACE(withJournal ? "text journal" : "no journal");
        TestTables tt;
        TempDir dir;
        Model want[2];
        Error e;
        int syncs[2] = {0, 0};
        {
            BTFaultFiles pages;
            DbJournalStrBuf j;
            DbEnv env(tt.list, dir.dir.c_str());
            env.SetFiles(&pages);
            if (withJournal) env.SetJournal(&j);
            for (int k = 1; k <= 4; k++) {
                CommitSet(env, 3, k, want, &e);
                if (k == 2) syncs[0] = pages.syncs;
                if (k == 4) syncs[1] = pages.syncs;
            }
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            env.SetJournal(nullptr);
            pages.Crash();
        }
        EXPECT_GE(syncs[1] - syncs[0], 2 * 2) << "two lock sets of two tables";
        Model got[2];
        bool unfinished[2];
        AfterRestart(tt, dir, got, unfinished);
        for (int t = 0; t < 2; t++) {
            EXPECT_TRUE(got[t] == want[t]) << "table " << t;
            EXPECT_FALSE(unfinished[t]) << "table " << t;
        }
    }
}
