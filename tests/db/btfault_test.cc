// The b-tree and the journal under injected faults: failed syncs, writes
// and reads, and torn writes at a power loss.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "db/btformat.h"
#include "db/btree.h"
#include "db/env.h"
#include "db/journalfile.h"
#include "db/journalsync.h"
#include "db/lockset.h"
#include "kit/errortext.h"
#include "tests/db/bt_helper.h"
#include "tests/db/btfault_helper.h"

namespace {

using Rows = std::map<std::string, std::string>;

Rows Scan(BTree &t, Error *e) {
    Rows out;
    BTCursor c(&t);
    c.Position(nullptr);
    StrBuf k, d;
    while (c.Next(k, d, e)) out[std::string(k.View())] = std::string(d.View());
    return out;
}

// Rows of the first state, and the change that makes the second.
Rows FirstRows() {
    Rows r;
    for (int i = 0; i < 300; i++) r["key" + std::to_string(i)] = std::string(40 + i % 60, (char)('a' + i % 26));
    return r;
}
void Change(BTree &t, Rows &m, Error *e) {
    for (int i = 0; i < 300; i += 3) {
        std::string k = "key" + std::to_string(i);
        if (i % 2) {
            t.Delete(StrRef(k), e);
            m.erase(k);
        } else {
            std::string v(100, 'Z');
            t.Put(StrRef(k), StrRef(v), e);
            m[k] = v;
        }
    }
    for (int i = 0; i < 50; i++) {
        std::string k = "new" + std::to_string(i), v(200, 'n');
        t.Put(StrRef(k), StrRef(v), e);
        m[k] = v;
    }
}
void Fill(BTree &t, const Rows &m, Error *e) {
    for (auto &kv : m) t.Put(StrRef(kv.first), StrRef(kv.second), e);
}

int Problems(const std::string &file) {
    BTree t;
    Error e;
    t.Open(file.c_str(), 1, 1024, 16, false, &e);
    t.Lock(BTree::READ, true, &e);
    StrBuf report;
    return t.Verify(report, &e) + (e.Test() ? 100 : 0);
}

}   // namespace

// A sync that fails drops the change: the tree goes on from the state
// before it, the next change commits on top of that, and a crash after
// loses nothing that was reported durable. A failure of the slot's own
// sync may leave the new state visible, never a mix.
TEST(BTreeFaults, FailedSyncDropsTheChange) {
    struct Case {
        const char *name;
        int syncOfCommit;   // 1 the pages' sync, 2 the slot's
        bool newMayShow;
    } cases[] = {{"pages", 1, false}, {"slot", 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string file = dir.Path("db.sync");
        BTFaultFiles files;
        Rows first = FirstRows(), second = first;
        {
            BTree t;
            t.SetFiles(&files);
            Error e;
            t.Open(file.c_str(), 0, 1024, 16, false, &e);
            ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
            Fill(t, first, &e);
            t.Commit(&e);
            ASSERT_FALSE(e.Test());
            files.failSyncAt = files.syncs + c.syncOfCommit;
            Change(t, second, &e);
            ASSERT_FALSE(e.Test());
            t.Commit(&e);
            EXPECT_NE(ErrorText(e).find("fdatasync"), std::string::npos) << ErrorText(e);
            EXPECT_FALSE(t.Changing());
            e.Clear();
            Rows now = Scan(t, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            bool isFirst = now == first, isSecond = now == second;
            EXPECT_TRUE(isFirst || (c.newMayShow && isSecond)) << now.size() << " rows";
            // The next change builds on what is visible.
            Rows third = isSecond ? second : first;
            t.Put(StrRef("after"), StrRef("x"), &e);
            third["after"] = "x";
            t.Commit(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            EXPECT_EQ(Scan(t, &e), third);
            t.Close(&e);
            files.Crash();
            BTree r;
            r.Open(file.c_str(), 1, 1024, 16, false, &e);
            ASSERT_TRUE(r.Lock(BTree::READ, true, &e));
            EXPECT_EQ(Scan(r, &e), third);
        }
        EXPECT_EQ(Problems(file), 0);
    }
}

// A failed page write drops the change with the system's message; a
// failed read is the disk's error, not damage, and the next read works.
TEST(BTreeFaults, FailedWriteAndReadAreReported) {
    TempDir dir;
    std::string file = dir.Path("db.io");
    BTFaultFiles files;
    BTree t;
    t.SetFiles(&files);
    Error e;
    t.Open(file.c_str(), 0, 1024, 4, false, &e);
    ASSERT_TRUE(t.Lock(BTree::WRITE, true, &e));
    Rows first = FirstRows(), second = first;
    Fill(t, first, &e);
    t.Commit(&e);
    Change(t, second, &e);
    ASSERT_FALSE(e.Test());
    files.failWriteAt = files.writes + 1;
    t.Commit(&e);
    EXPECT_NE(ErrorText(e).find("write"), std::string::npos) << ErrorText(e);
    e.Clear();
    EXPECT_EQ(Scan(t, &e), first);

    t.Lock(BTree::READ, true, &e);
    files.failReadAt = files.reads + 1;
    Rows partial = Scan(t, &e);   // the small cache must read pages
    EXPECT_TRUE(e.Test());
    EXPECT_NE(ErrorText(e).find("read"), std::string::npos) << ErrorText(e);
    EXPECT_FALSE(e.CheckId(MsgBt::Damaged)) << ErrorText(e);
    e.Clear();
    EXPECT_EQ(Scan(t, &e), first);
    EXPECT_FALSE(e.Test());
}

// A power loss during a commit with writes torn: the file opens to the
// state before the commit, or to the one after when its slot landed
// whole; a page torn on the disk itself is reported, never served.
TEST(BTreeFaults, TornWritesOpenToALastGoodState) {
    // The ticks of the second commit, from a run without a cut.
    int64_t commitEnd = 0;
    {
        TempDir dir;
        PowerClock clock;
        BTFaultFiles files(&clock);
        BTree t;
        t.SetFiles(&files);
        Error e;
        t.Open(dir.Path("db.count").c_str(), 0, 1024, 16, false, &e);
        t.Lock(BTree::WRITE, true, &e);
        Rows m = FirstRows();
        Fill(t, m, &e);
        t.Commit(&e);
        Change(t, m, &e);
        t.Commit(&e);
        ASSERT_FALSE(e.Test());
        commitEnd = clock.ticks;
    }
    // The commit ends: pages' sync, slot write, slot's sync.
    struct Case {
        const char *name;
        int64_t cut;               // ticks before the end
        size_t keepNum, keepDen;   // share of each unsynced write that lands
        bool second;
    } cases[] = {
        // clang-format off
        {"slot lost", 0, 0, 1, false},
        {"slot torn", 0, 1, 2, false},
        {"slot torn at a sector", 0, 1, 4, false},
        {"slot whole", 0, 1, 1, true},
        {"pages torn before their sync", 2, 1, 2, false},
        {"pages whole before their sync", 2, 1, 1, false},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string file = dir.Path("db.torn");
        Rows first = FirstRows(), second = first;
        {
            PowerClock clock;
            clock.cutAt = commitEnd - c.cut;
            BTFaultFiles files(&clock);
            {
                BTree t;
                t.SetFiles(&files);
                Error e;
                t.Open(file.c_str(), 0, 1024, 16, false, &e);
                t.Lock(BTree::WRITE, true, &e);
                Fill(t, first, &e);
                t.Commit(&e);
                ASSERT_FALSE(e.Test());
                Change(t, second, &e);
                t.Commit(&e);
                EXPECT_TRUE(e.Test());
            }
            ASSERT_GT(files.Unsynced(), 0u);
            files.Crash([&](const std::string &, size_t, size_t len) { return len * c.keepNum / c.keepDen; });
        }
        BTree r;
        Error e;
        r.Open(file.c_str(), 1, 1024, 16, false, &e);
        ASSERT_TRUE(r.Lock(BTree::READ, true, &e)) << ErrorText(e);
        EXPECT_EQ(Scan(r, &e), c.second ? second : first);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        r.Close(&e);
        EXPECT_EQ(Problems(file), 0);
    }

    // A leaf of the committed tree torn on the disk (half new bytes, half
    // old): reads of it fail with the damage, Verify finds it, and no row
    // a scan gives is wrong.
    TempDir dir;
    std::string file = dir.Path("db.disk");
    Rows m = FirstRows();
    uint32_t leaf = 0;
    {
        BTree t;
        Error e;
        t.Open(file.c_str(), 0, 1024, 16, false, &e);
        t.Lock(BTree::WRITE, true, &e);
        Fill(t, m, &e);
        t.Lock(BTree::UNLOCKED, true, &e);
        ASSERT_FALSE(e.Test());
    }
    {
        int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // The newer slot names the root.
        char slot[2][btfmt::MetaBytes];
        ASSERT_EQ(pread(fd, slot[0], btfmt::MetaBytes, 0), (ssize_t)btfmt::MetaBytes);
        ASSERT_EQ(pread(fd, slot[1], btfmt::MetaBytes, 1024), (ssize_t)btfmt::MetaBytes);
        int newer = btfmt::Get64(slot[1] + btfmt::MetaGenAt) > btfmt::Get64(slot[0] + btfmt::MetaGenAt);
        uint32_t root = btfmt::Get32(slot[newer] + btfmt::MetaRootAt);
        std::string page(1024, '\0');
        ASSERT_EQ(pread(fd, page.data(), page.size(), (off_t)root * 1024), 1024);
        leaf = btfmt::Get32(&page[btfmt::NodeChild0At]);
        ASSERT_EQ(pread(fd, page.data(), page.size(), (off_t)leaf * 1024), 1024);
        // The second half as another page's second half.
        std::string other(512, 'q');
        ASSERT_EQ(pwrite(fd, other.data(), other.size(), (off_t)leaf * 1024 + 512), 512);
        close(fd);
    }
    BTree t;
    Error e;
    t.Open(file.c_str(), 1, 1024, 16, false, &e);
    ASSERT_TRUE(t.Lock(BTree::READ, true, &e));
    Rows got = Scan(t, &e);
    EXPECT_TRUE(e.CheckId(MsgBt::Damaged)) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("checksum"), std::string::npos) << ErrorText(e);
    for (auto &kv : got) EXPECT_EQ(m[kv.first], kv.second) << kv.first;
    EXPECT_LT(got.size(), m.size());
    e.Clear();
    StrBuf report;
    EXPECT_GT(t.Verify(report, &e), 0);
    EXPECT_NE(std::string(report.View()).find("page " + std::to_string(leaf)), std::string::npos) << report.Text();
}

// The journal's sync failing fails the commit of a journaled table: the
// environment keeps the failure for later lock sets, and the table never
// holds what the journal may lack. With the journal as the write-ahead
// log the table's lock is gone before the sync, so the table holds the
// change unsynced; after a restart of the system and the start-up mend it
// holds what the journal holds, and that is the first lock set or both.
TEST(JournalFaults, FailedJournalSyncFailsTheCommit) {
    TestTables tt;
    TempDir dir;
    Model before[2], wanted[2];
    {
        JournalFaults faults;
        DbJournalFile j(DbJournalFile::Append);
        j.SetName(StrRef(dir.Path("journal").c_str()));
        Error e;
        j.Open(1, &e);
        DbEnv env(tt.list, dir.dir.c_str());
        env.SetJournal(&j);
        for (int k = 1; k <= 2; k++) {
            if (k == 2) faults.plan.failFsyncAt = faults.plan.fsyncs + 1;
            {
                DbLockSet ls(&env);
                DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), ls.GetDb(1, DbLockSet::WRITE)};
                ASSERT_TRUE(ls.Lock(&e, 2));
                for (const CrashOp &o : CrashSet(9, k, 5, 5)) {
                    ApplyToTables(t, o, &e);
                    ApplyOp(wanted, o);
                }
                ASSERT_FALSE(e.Test());
            }
            if (k == 1) {
                ASSERT_FALSE(env.StoredError().Test()) << ErrorText(env.StoredError());
                before[0] = wanted[0];
                before[1] = wanted[1];
            }
        }
        EXPECT_NE(ErrorText(env.StoredError()).find("could not be made durable"), std::string::npos)
            << ErrorText(env.StoredError());
        DbLockSet later(&env);
        later.GetDb(1, DbLockSet::READ);
        EXPECT_FALSE(later.Lock(&e));
        EXPECT_TRUE(e.Test());
        env.SetJournal(nullptr);
    }
    BTFaultFiles restarted;
    restarted.Restart();
    Error me;
    MendFromJournal(tt, dir.dir, &me, &restarted);
    ASSERT_FALSE(me.Test()) << ErrorText(me);
    DbEnv env(tt.list, dir.dir.c_str());
    env.SetFiles(&restarted);
    Model got[2];
    ReadTables(env, got);
    TempDir fresh;
    DbEnv jenv(tt.list, fresh.dir.c_str());
    {
        DbJournalFile in(DbJournalFile::Text);
        in.SetName(StrRef(dir.Path("journal").c_str()));
        Error e;
        in.Open(0, &e);
        jenv.Replay(&in, 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    Model journal[2];
    ReadTables(jenv, journal);
    EXPECT_TRUE(got[0] == journal[0] && got[1] == journal[1]);
    bool first = journal[0] == before[0] && journal[1] == before[1];
    bool both = journal[0] == wanted[0] && journal[1] == wanted[1];
    EXPECT_TRUE(first || both) << journal[0].size() << "+" << journal[1].size() << " rows in the journal";
}

// A journal write the disk refused leaves its reason with the journal:
// each later sync tells it beside "could not be made durable", so the log
// and the client learn that the disk is full.
TEST(JournalFaults, LaterSyncsTellTheFailedWritesReason) {
    TempDir dir;
    JournalFaults faults;
    DbJournalFile j(DbJournalFile::Append);
    j.SetName(StrRef(dir.Path("journal").c_str()));
    Error e;
    j.Open(1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    faults.plan.failWriteAt = faults.plan.writes + 1;
    j.WriteBuffer(StrRef("@ex@ 1 1\n"), &e);
    ASSERT_TRUE(e.Test());
    for (int round = 0; round < 2; round++) {
        Error se;
        j.Sync(&se);
        std::string text = ErrorText(se);
        EXPECT_NE(text.find("could not be made durable"), std::string::npos) << text;
        EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    }
}

// Writers with their own journal objects on one file share fsyncs: a
// writer whose blocks another's fsync covered syncs nothing itself.
TEST(JournalFaults, WritersShareOneFsync) {
    TempDir dir;
    JournalFaults faults;
    std::string path = dir.Path("journal");
    DbJournalFile a(DbJournalFile::Append), b(DbJournalFile::Append);
    Error e;
    for (DbJournalFile *j : {&a, &b}) {
        j->SetName(StrRef(path.c_str()));
        j->Open(1, &e);
    }
    ASSERT_FALSE(e.Test());
    TestTables tt;
    PlainRow r;
    r.key.Set("k");
    a.WriteRecord(StrRef("db.plain"), tt.plain, JNL_PV, &r, &e);
    a.Flush(&e);
    b.WriteRecord(StrRef("db.plain"), tt.plain, JNL_PV, &r, &e);
    b.Flush(&e);
    int before = faults.plan.fsyncs;
    b.Sync(&e);   // covers a's block, written first
    a.Sync(&e);
    b.Sync(&e);   // nothing new
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // One fsync where the system tells a file's birth time, else one each.
    struct statx sx;
    bool born = statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
    EXPECT_EQ(faults.plan.fsyncs - before, born ? 1 : 2);
    faults.plan.Crash();
    StrBuf text;
    FileSys *f = FileSys::Create(FST_TEXT).release();
    f->Set(StrRef(path.c_str()));
    f->ReadFile(&text, &e);
    delete f;
    EXPECT_EQ(std::count(text.Text(), text.End(), '\n'), 4) << text.Text();
}

// Writers that wrote while another's fsync ran wait for it, then the first
// of them fsyncs for both. When the running fsync fails, no later one can
// be trusted (the system may have dropped any writer's blocks and report
// success all the same): the file is stopped for every writer, so the
// waiting ones fail with the cause and no fsync runs for them.
TEST(JournalFaults, WritersWaitingOnAnFsyncShareTheNext) {
    TestTables tt;
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the running fsync fails" : "the running fsync succeeds");
        TempDir dir;
        std::string path = dir.Path("journal");
        std::unique_ptr<DbJournalSync, void (*)(DbJournalSync *)> group(DbJournalSync::Attach(StrRef(path.c_str())),
                                                                        DbJournalSync::Detach);
        ASSERT_NE(group, nullptr);
        struct statx sx;
        if (statx(AT_FDCWD, dir.dir.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
            GTEST_SKIP() << "no birth times here: every writer syncs alone";
        JournalFaults faults;
        FaultPlan &plan = faults.plan;
        DbJournalFile j[3] = {DbJournalFile(DbJournalFile::Append), DbJournalFile(DbJournalFile::Append),
                              DbJournalFile(DbJournalFile::Append)};
        Error e[3];
        PlainRow r;
        r.key.Set("k");
        for (int i = 0; i < 3; i++) {
            j[i].SetName(StrRef(path.c_str()));
            j[i].Open(1, &e[i]);
        }
        j[0].WriteRecord(StrRef("db.plain"), tt.plain, JNL_PV, &r, &e[0]);
        j[0].Flush(&e[0]);
        if (fails) plan.failFsyncAt = plan.fsyncs + 1;
        DbJournalSync::Stats before = group->GetStats();
        faults.HoldFsync();
        std::thread first([&] { j[0].Sync(&e[0]); });
        faults.WaitFsyncInside();
        for (int i = 1; i < 3; i++) {
            j[i].WriteRecord(StrRef("db.plain"), tt.plain, JNL_PV, &r, &e[i]);
            j[i].Flush(&e[i]);
        }
        std::thread later[2] = {std::thread([&] { j[1].Sync(&e[1]); }), std::thread([&] { j[2].Sync(&e[2]); })};
        // Both have asked before the running fsync ends.
        while (group->GetStats().calls < before.calls + 3) std::this_thread::yield();
        faults.ReleaseFsync();
        first.join();
        for (std::thread &t : later) t.join();
        DbJournalSync::Stats after = group->GetStats();
        EXPECT_EQ(e[0].Test(), fails);
        for (int i = 1; i < 3; i++) {
            if (fails) {
                EXPECT_TRUE(e[i].CheckId(MsgJournal::Stopped)) << ErrorText(e[i]);
                EXPECT_NE(ErrorText(e[i]).find("Input/output error"), std::string::npos) << ErrorText(e[i]);
            } else {
                EXPECT_FALSE(e[i].Test()) << ErrorText(e[i]);
            }
        }
        EXPECT_EQ(plan.fsyncs, fails ? 1 : 2);
        EXPECT_EQ(after.shared - before.shared, fails ? 0u : 1u);
        if (!fails) { EXPECT_EQ(plan.DurableLength(path), j[0].Size(&e[0])); }
        for (DbJournalFile &f : j) {
            Error ce;
            f.Close(&ce);
        }
    }
}

// A journal shortened in place (a compressed rotation empties it, a failed
// rotation cuts its trailer off) is written on by the same writers: a
// block that lands below where an earlier fsync reached still needs an
// fsync of its own.
TEST(JournalFaults, ShortenedJournalStillSyncsNewBlocks) {
    TestTables tt;
    for (bool toEmpty : {true, false}) {
        SCOPED_TRACE(toEmpty ? "emptied" : "cut back");
        TempDir dir;
        JournalFaults faults;
        std::string path = dir.Path("journal");
        DbJournalFile a(DbJournalFile::Append), b(DbJournalFile::Append);
        Error e;
        for (DbJournalFile *j : {&a, &b}) {
            j->SetName(StrRef(path.c_str()));
            j->Open(1, &e);
        }
        PlainRow r;
        r.key.Set("k");
        r.val.Set(StrRef(std::string(3000, 'v').c_str()));
        a.WriteRecord(StrRef("db.plain"), tt.plain, JNL_PV, &r, &e);
        a.Flush(&e);
        off_t cut = toEmpty ? 0 : (off_t)a.Size(&e) / 2;
        a.WriteRecord(StrRef("db.plain"), tt.plain, JNL_PV, &r, &e);
        a.Flush(&e);
        a.Sync(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_EQ(truncate(path.c_str(), cut), 0);
        r.val.Set("short");
        b.WriteRecord(StrRef("db.plain"), tt.plain, JNL_PV, &r, &e);
        b.Flush(&e);
        int before = faults.plan.fsyncs;
        b.Sync(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(faults.plan.fsyncs - before, 1);
        EXPECT_EQ(faults.plan.DurableLength(path), b.Size(&e));
    }
}

// A journal that could not be opened fails the commit of every table of
// the lock set, not only the first: none holds a row the journal lacks.
TEST(JournalFaults, UnopenedJournalFailsEveryCommit) {
    TestTables tt;
    TempDir dir;
    {
        DbJournalFile j(DbJournalFile::Append);
        j.SetName(StrRef(dir.Path("missing/journal").c_str()));
        Error e;
        j.Open(1, &e);
        ASSERT_TRUE(e.Test());
        DbEnv env(tt.list, dir.dir.c_str());
        env.SetJournal(&j);
        {
            DbLockSet ls(&env);
            DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), ls.GetDb(1, DbLockSet::WRITE)};
            Error le;
            ASSERT_TRUE(ls.Lock(&le, 2));
            for (const CrashOp &o : CrashSet(3, 1, 6, 4)) ApplyToTables(t, o, &le);
        }
        EXPECT_TRUE(env.StoredError().Test());
        env.SetJournal(nullptr);
    }
    DbEnv env(tt.list, dir.dir.c_str());
    Model got[2];
    ReadTables(env, got);
    EXPECT_TRUE(got[0].empty()) << got[0].size();
    EXPECT_TRUE(got[1].empty()) << got[1].size();
}
