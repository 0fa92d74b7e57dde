#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "support/strdict.h"
#include "tests/db/bt_helper.h"

namespace {

// Three tables of the plain layout whose names pick replay phases.
struct PhaseTables {
    explicit PhaseTables(TestTables &tt) {
        list[0] = DbTableDesc{"integed", &tt.plainKey, &tt.plain};
        list[1] = DbTableDesc{"rev", &tt.plainKey, &tt.plain};
        list[2] = DbTableDesc{"other", &tt.plainKey, &tt.plain};
        list[3] = DbTableDesc{nullptr, nullptr, nullptr};
    }
    DbTableDesc list[4];
};

// Records every call as a short text.
struct Recorder : DbJnlHook {
    std::vector<std::string> *log;
    int pending = 0;
    std::string ignore;
    explicit Recorder(std::vector<std::string> *l) : log(l) {}
    static std::string Key(void *row) { return std::string(((PlainRow *)row)->key.View()); }
    int Put(int t, int, int phase, void *row, Error *) override {
        log->push_back("P" + std::to_string(phase) + ":" + std::to_string(t) + ":" + Key(row));
        return 0;
    }
    int Del(int t, int phase, int, void *row, Error *) override {
        log->push_back("D" + std::to_string(phase) + ":" + std::to_string(t) + ":" + Key(row));
        return 0;
    }
    int LockTables(DbLockSet *) override {
        log->push_back("L");
        return 0;
    }
    int PendingCount(DbLockSet *) override { return pending; }
    bool Ignore(int, int, void *row, Error *) override { return Key(row) == ignore; }
    void Flush() override { log->push_back("F"); }
};

struct Rec {
    int op;
    const char *table;
    const char *key;
    const char *val;
};

StrBuf Journal(TestTables &tt, std::initializer_list<Rec> recs) {
    DbJournalStrBufNoMX j;
    Error e;
    for (auto &r : recs) {
        PlainRow row;
        row.key.Set(r.key);
        row.val.Set(r.val);
        j.WriteRecord(StrRef(r.table), tt.plain, r.op, &row, &e);
    }
    StrBuf text;
    j.GetText(text, &e);
    return text;
}

int Count(const std::vector<std::string> &log, const std::string &what) {
    int n = 0;
    for (auto &l : log) n += l == what;
    return n;
}

}   // namespace

// Of equal keys in a batch only the last record is applied: a put then a
// delete applies the delete, two puts the second; Ignore suppresses a
// write and its hook calls.
TEST(Replay, LastOfEqualKeysAndIgnore) {
    TestTables tt;
    PhaseTables pt(tt);
    TempDir dir;
    DbEnv env(pt.list, dir.dir.c_str());
    std::vector<std::string> log;
    Recorder h(&log);
    h.ignore = "skip";
    env.SetJnlHook(2, &h);
    StrBuf text = Journal(tt, {{JNL_PV, "db.other", "gone", "1"},
                               // clang-format off
                               {JNL_PV, "db.other", "twice", "1"},
                               {JNL_DV, "db.other", "gone", ""},
                               {JNL_PV, "db.other", "twice", "2"},
                               // clang-format on
                               {JNL_PV, "db.other", "skip", "x"}});
    DbJournalStrPtr in(text);
    Error e;
    int64_t applied = 0, scanned = 0;
    env.Replay(&in, 0, 100, &applied, &scanned, nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    auto rows = ReadPlain(env, 2);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows["twice"], "2");
    EXPECT_EQ(scanned, 5);
    EXPECT_EQ(applied, 2);
    // Phase 0 for every record as read; phases 1 and 2 only for the last.
    EXPECT_EQ(Count(log, "P0:2:gone"), 1);
    EXPECT_EQ(Count(log, "D0:2:gone"), 1);
    EXPECT_EQ(Count(log, "D1:2:gone"), 1);
    EXPECT_EQ(Count(log, "D2:2:gone"), 1);
    EXPECT_EQ(Count(log, "P1:2:gone"), 0);
    EXPECT_EQ(Count(log, "P1:2:twice"), 1);
    EXPECT_EQ(Count(log, "P1:2:skip"), 0);
    EXPECT_EQ(Count(log, "P2:2:skip"), 0);
}

// Deletes of rows that are not there (journalled for missing rows) are
// accepted, in one batch and across batches, and the records after them
// still apply.
TEST(Replay, DeletesOfMissingRowsAreAccepted) {
    TestTables tt;
    PhaseTables pt(tt);
    for (int batch : {1, 100}) {
        TempDir dir;
        DbEnv env(pt.list, dir.dir.c_str());
        StrBuf text = Journal(tt, {{JNL_DV, "db.other", "never", ""},
                                   // clang-format off
                                   {JNL_PV, "db.other", "kept", "1"},
                                   {JNL_PV, "db.other", "once", "1"},
                                   {JNL_DV, "db.other", "once", ""},
                                   {JNL_DV, "db.other", "once", ""},
                                   {JNL_DV, "db.rev", "alsonever", ""},
                                   // clang-format on
                                   {JNL_PV, "db.other", "after", "2"}});
        DbJournalStrPtr in(text);
        Error e;
        int64_t scanned = 0;
        env.Replay(&in, 0, batch, nullptr, &scanned, nullptr, nullptr, &e);
        EXPECT_FALSE(e.Test()) << batch;
        EXPECT_EQ(scanned, 7) << batch;
        auto rows = ReadPlain(env, 2);
        EXPECT_EQ(rows, (std::map<std::string, std::string>{{"after", "2"}, {"kept", "1"}})) << batch;
        EXPECT_TRUE(ReadPlain(env, 1).empty()) << batch;
    }
}

// A batch splits into phases (integed, then rev, then the rest) unless
// integed holds a delete or a hook has pending work; every hook flushes
// after each phase.
TEST(Replay, Phases) {
    struct Case {
        const char *name;
        int integedOp;
        int pending;
        int phases;
    } cases[] = {
        // clang-format off
        {"puts only", JNL_PV, 0, 3},
        {"a delete in integed", JNL_DV, 0, 1},
        {"pending work", JNL_PV, 1, 1},
        // clang-format on
    };
    for (auto &c : cases) {
        TestTables tt;
        PhaseTables pt(tt);
        TempDir dir;
        DbEnv env(pt.list, dir.dir.c_str());
        std::vector<std::string> log;
        Recorder h0(&log), h1(&log), h2(&log);
        h1.pending = c.pending;
        env.SetJnlHook(0, &h0);
        env.SetJnlHook(1, &h1);
        env.SetJnlHook(2, &h2);
        StrBuf text = Journal(
            tt, {{JNL_PV, "db.other", "o", "1"}, {JNL_PV, "db.rev", "r", "1"}, {c.integedOp, "db.integed", "i", "1"}});
        DbJournalStrPtr in(text);
        Error e;
        env.Replay(&in, 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
        ASSERT_FALSE(e.Test()) << c.name;
        // Each phase: LockTables of its tables, the writes, then one Flush
        // per hook.
        EXPECT_EQ(Count(log, "F"), 3 * c.phases) << c.name;
        std::string order;
        for (auto &l : log)
            if (l[0] == 'L' || l[1] == '1') order += l == "L" ? "L" : l.substr(3, 1);
        if (c.phases == 3) EXPECT_EQ(order, "L0L1L2") << c.name;
        else EXPECT_EQ(order, "LLL012") << c.name;
    }
}

// A capture takes the rows in place of the table.
TEST(Replay, CaptureTakesRows) {
    TestTables tt;
    PhaseTables pt(tt);
    TempDir dir;
    DbEnv env(pt.list, dir.dir.c_str());
    DbLockSet ls(&env);
    ls.SetCapture(2, new DbArray(tt.plain));
    StrBuf text = Journal(tt, {{JNL_PV, "db.other", "a", "1"}, {JNL_PV, "db.other", "b", "2"}});
    DbJournalStrPtr in(text);
    Error e;
    env.Replay(&in, 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_NE(ls.Capture(2), nullptr);
    EXPECT_EQ(ls.Capture(2)->Count(), 2);
    EXPECT_TRUE(ReadPlain(env, 2).empty());
    ls.FreeCapture(2);
    EXPECT_EQ(ls.Capture(2), nullptr);
}

// A verify record that disagrees with the table marks the input out of
// sequence with a warning; the records after it are still applied.
TEST(Replay, VerifyMismatchWarns) {
    TestTables tt;
    PhaseTables pt(tt);
    TempDir dir;
    DbEnv env(pt.list, dir.dir.c_str());
    StrBuf text = Journal(tt, {{JNL_PV, "db.other", "journal", "7"},
                               {JNL_VV, "db.other", "journal", "7"},
                               {JNL_VV, "db.other", "journal", "8"},
                               {JNL_PV, "db.other", "after", "1"}});
    DbJournalStrPtr in(text);
    Error e;
    env.Replay(&in, 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
    EXPECT_EQ(e.GetSeverity(), E_WARN);
    EXPECT_TRUE(e.CheckId(MsgDbEnv::OutOfSequence));
    EXPECT_EQ(ReadPlain(env, 2).count("after"), 1u);
}

// Records the table filters reject make no hook call and change nothing.
TEST(Replay, FiltersDropRecords) {
    TestTables tt;
    PhaseTables pt(tt);
    TempDir dir;
    DbEnv env(pt.list, dir.dir.c_str());
    std::vector<std::string> log;
    Recorder h0(&log), h2(&log);
    env.SetJnlHook(0, &h0);
    env.SetJnlHook(2, &h2);
    StrBuf text =
        Journal(tt, {{JNL_PV, "db.integed", "i", "1"}, {JNL_PV, "db.other", "o", "1"}, {JNL_PV, "db.rev", "r", "1"}});
    StrBufDict exclude;
    exclude.SetVar("db.integed", "1");
    DbJournalStrPtr in(text);
    Error e;
    int64_t scanned = 0;
    env.Replay(&in, 0, 100, nullptr, &scanned, nullptr, &exclude, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(scanned, 3);
    EXPECT_TRUE(ReadPlain(env, 0).empty());
    EXPECT_EQ(ReadPlain(env, 1).size(), 1u);
    EXPECT_EQ(Count(log, "P0:0:i"), 0);
    EXPECT_EQ(Count(log, "P0:2:o"), 1);
}

// Markers reach the transaction hook, notes the note hook (before and after
// locking), a checkpoint header's time is kept, and a failing check
// between transactions stops the replay there.
TEST(Replay, MarkersNotesAndTransactionCheck) {
    TestTables tt;
    PhaseTables pt(tt);
    TempDir dir;
    DbEnv env(pt.list, dir.dir.c_str());
    DbJournalStrBuf j;   // with markers
    Error e;
    DbJournalNote head;
    head.type = 0;
    head.time = 1700000000;
    j.WriteNote(head, &e);
    PlainRow r;
    r.key.Set("first");
    j.WriteRecord(StrRef("db.other"), tt.plain, JNL_PV, &r, &e);
    j.Flush(&e);   // ends the first transaction
    r.key.Set("second");
    j.WriteRecord(StrRef("db.other"), tt.plain, JNL_PV, &r, &e);
    j.Flush(&e);
    StrBuf text;
    j.GetText(text, &e);
    ASSERT_FALSE(e.Test());

    struct Tx : DbJnlTxHook {
        int markers = 0;
        void Marker(int64_t, int64_t, Error *) override { markers++; }
    } tx;
    struct Notes : DbNoteHook {
        std::vector<int> calls;
        void Process(DbJournalNote &n, int, int getLock, DbLockSet *, Error *) override {
            calls.push_back(n.type * 10 + getLock);
        }
    } notes;
    struct Stop {
        static bool AfterOne(void *ctx, Error *) { return ++*(int *)ctx < 1; }
    };
    int txs = 0;
    env.SetTxHook(&tx);
    env.SetNoteHook(&notes);
    env.SetTxCheck(&Stop::AfterOne, &txs);
    DbJournalStrPtr in(text);
    env.Replay(&in, DbEnv::RF_TRANSACTIONS, 1, nullptr, nullptr, nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(tx.markers, 1);
    EXPECT_EQ(env.CheckpointTime(), 1700000000);
    EXPECT_EQ(notes.calls, (std::vector<int>{1, 0}));
    auto rows = ReadPlain(env, 2);
    EXPECT_EQ(rows.count("first"), 1u);
    EXPECT_EQ(rows.count("second"), 0u);
}

// Archive records reach the archive hook as deletions, whatever command
// wrote them; a failure of the hook ends the replay unless failures are
// tolerated, when it is logged and the replay goes on.
TEST(Replay, ArchiveHookFailures) {
    TestTables tt;
    PhaseTables pt(tt);
    struct Lbr : DbLbrHook {
        int puts = 0, dels = 0;
        void Put(DbJournalArchiveNote &, Error *) override { puts++; }
        void Del(DbJournalArchiveNote &, Error *e) override {
            dels++;
            e->Set(E_FAILED, "archive gone");
        }
    };
    for (int force = 0; force < 2; force++) {
        TempDir dir;
        DbEnv env(pt.list, dir.dir.c_str());
        Lbr lbr;
        env.SetLbrHook(&lbr);
        DbJournalStrBufNoMX j;
        Error e;
        DbJournalArchiveNote a;
        a.name.Set("//depot/a,v");
        a.rev.Set("1.1");
        a.source.Set("archive");
        j.WriteArchiveNote(a, &e);
        a.source.Set("propagate-shelf");
        a.file.Set("delete");
        j.WriteArchiveNote(a, &e);
        PlainRow r;
        r.key.Set("after");
        j.WriteRecord(StrRef("db.other"), tt.plain, JNL_PV, &r, &e);
        StrBuf text;
        j.GetText(text, &e);
        DbJournalStrPtr in(text);
        env.Replay(&in, force ? DbEnv::RF_FORCE : 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
        EXPECT_EQ(lbr.puts, 0);
        EXPECT_EQ(lbr.dels, force ? 2 : 1);
        EXPECT_EQ(e.Test(), !force);
        EXPECT_EQ(ReadPlain(env, 2).count("after"), force ? 1u : 0u);
    }
}
