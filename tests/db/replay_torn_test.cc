// Replay of journals and checkpoints that end early (a writer killed in the
// middle of a block, a record or a checkpoint) or hold damage: what is
// applied and what is reported, the same in every replay mode.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "db/replay.h"
#include "tests/db/bt_helper.h"

namespace {

struct OneTable {
    explicit OneTable(TestTables &tt) {
        list[0] = DbTableDesc{"other", &tt.plainKey, &tt.plain};
        list[1] = DbTableDesc{nullptr, nullptr, nullptr};
    }
    DbTableDesc list[2];
};

// One "pv" record line of db.other, as a writer without markers makes it.
std::string Put(TestTables &tt, const std::string &key) {
    DbJournalStrBufNoMX j;
    Error e;
    PlainRow row;
    row.key.Set(key.c_str());
    row.val.Set("v");
    j.WriteRecord(StrRef("db.other"), tt.plain, JNL_PV, &row, &e);
    StrBuf text;
    j.GetText(text, &e);
    return std::string(text.View());
}

std::string Mx(int pid) { return "@mx@ " + std::to_string(pid) + " 1700000000 \n"; }
std::string Ex(int pid) { return "@ex@ " + std::to_string(pid) + " 1700000000 \n"; }
std::string Note(int type) { return "@nx@ " + std::to_string(type) + " 1700000000 @44@ 0 0 0 0 0 @@ @@ @@ @@ @@ \n"; }

// The text up to (not including) the first occurrence of mark, plus keep
// more bytes of it.
std::string CutAt(const std::string &text, const std::string &mark, size_t keep = 0) {
    size_t at = text.find(mark);
    EXPECT_NE(at, std::string::npos) << mark;
    return text.substr(0, at + keep);
}

struct Mode {
    const char *name;
    int flags;
    int batch;
};
const Mode Modes[] = {
    // clang-format off
    {"batch 1", 0, 1},
    {"batch 2", 0, 2},
    {"batch 100", 0, 100},
    {"transactions, batch 1", DbEnv::RF_TRANSACTIONS, 1},
    {"transactions, batch 100", DbEnv::RF_TRANSACTIONS, 100},
    {"up-front locks, batch 1", DbEnv::RF_UPFRONT, 1},
    {"up-front locks, transactions", DbEnv::RF_UPFRONT | DbEnv::RF_TRANSACTIONS, 2},
    // clang-format on
};

struct Outcome {
    std::map<std::string, std::string> rows;
    Error e;
};

Outcome ReplayText(TestTables &tt, const std::string &text, const Mode &m) {
    OneTable ot(tt);
    TempDir dir;
    DbEnv env(ot.list, dir.dir.c_str());
    StrBuf t;
    t.Set(text.data(), (int)text.size());
    DbJournalStrPtr in(t);
    in.SetName(StrRef("jnl"));
    Outcome o;
    env.Replay(&in, m.flags, m.batch, nullptr, nullptr, nullptr, nullptr, &o.e);
    o.rows = ReadPlain(env, 0);
    return o;
}

std::string Keys(const std::map<std::string, std::string> &rows) {
    std::string s;
    for (auto &[k, v] : rows) s += (s.empty() ? "" : ",") + k;
    return s;
}

}   // namespace

// Each fixture is cut or damaged in one place; its outcome is the rows the
// tables hold after replay and the message reported (none, the warning
// for unfinished transactions with its count of skipped records, or an
// error), in every mode.
TEST(ReplayTorn, EveryCutInEveryMode) {
    TestTables tt;
    auto P = [&](const char *k) { return Put(tt, k); };
    // A: two blocks, its first block's marker after its records; B: one
    // block; C: two blocks.
    const std::string A = P("a1") + P("a2") + Mx(11) + P("a3") + Ex(11);
    const std::string B = P("b1") + P("b2") + Ex(22);
    const std::string C = P("c1") + P("c2") + P("c3") + Mx(33) + P("c4") + Ex(33);
    const std::string whole = A + B + C;
    // D is open while E runs; F follows a server start.
    const std::string D1 = P("d1") + Mx(44), D2 = P("d2") + Ex(44);
    const std::string E = P("e1") + Ex(55);
    const std::string F = P("f1") + Ex(77);
    const std::string ckp = Note(0) + P("k1") + P("k2") + Mx(99) + P("k3") + Note(1) + Ex(99);
    std::string cutRecord = CutAt(whole, P("c4"), 9);

    struct Case {
        const char *name;
        std::string text;
        const char *rows;
        const ErrorId *id;   // null: no message
        int64_t skipped;     // of the unfinished-transactions warning
    } cases[] = {
        {"whole journal", whole, "a1,a2,a3,b1,b2,c1,c2,c3,c4", nullptr, 0},
        {"cut at a transaction's end", A + B, "a1,a2,a3,b1,b2", nullptr, 0},
        {"cut at a block boundary inside a transaction", CutAt(whole, P("c4")), "a1,a2,a3,b1,b2",
         &MsgReplay::Unfinished, 3},
        // clang-format off
        {"cut inside a record", cutRecord, "a1,a2,a3,b1,b2", &MsgReplay::Unfinished, 4},
        {"cut inside a string of a record", CutAt(whole, P("b2"), 8), "a1,a2,a3", &MsgReplay::Unfinished, 2},
        {"cut inside the end marker", CutAt(whole, Ex(33), 9), "a1,a2,a3,b1,b2", &MsgReplay::Unfinished, 4},
        // clang-format on
        // Before the first marker a journal reads as text without markers.
        // clang-format off
        {"cut before the first marker", CutAt(whole, Mx(11)), "a1,a2", nullptr, 0},
        {"another process's transaction left open", A + D1 + E, "a1,a2,a3,e1", &MsgReplay::Unfinished, 1},
        {"interleaved transactions both ended", A + D1 + E + D2, "a1,a2,a3,d1,d2,e1", nullptr, 0},
        // clang-format on
        {"transaction cut off by a server start", A + D1 + Note(7) + Ex(66) + F, "a1,a2,a3,f1", &MsgReplay::Unfinished,
         1},
        // clang-format off
        {"whole checkpoint", ckp, "k1,k2,k3", nullptr, 0},
        {"checkpoint without its final marker", CutAt(ckp, Ex(99)), "k1,k2,k3", nullptr, 0},
        {"checkpoint cut before its trailer", CutAt(ckp, Note(1)), nullptr, &MsgReplay::CheckpointCut, 0},
        {"checkpoint cut inside a row", CutAt(ckp, P("k2"), 12), nullptr, &MsgReplay::CheckpointCut, 0},
        // clang-format on
        {"text without markers cut inside its last record", P("m1") + P("m2") + P("m3").substr(0, 10), "m1,m2",
         &MsgReplay::Unfinished, 1},
        {"damage inside the journal", A + P("b1") + "@pv@ 1 @db.other@ @b2@ @v@ x\n" + Ex(22) + C, "a1,a2,a3",
         &MsgJournal::NoEol, 0},
    };
    for (auto &c : cases) {
        for (auto &m : Modes) {
            Outcome o = ReplayText(tt, c.text, m);
            std::string where = std::string(c.name) + " / " + m.name;
            if (c.rows) { EXPECT_EQ(Keys(o.rows), c.rows) << where; }
            if (!c.id) {
                EXPECT_EQ(o.e.GetSeverity(), E_EMPTY) << where;
                continue;
            }
            ASSERT_TRUE(o.e.CheckId(*c.id)) << where;
            if (c.id == &MsgReplay::Unfinished) {
                EXPECT_TRUE(o.e.IsWarning()) << where;
                StrBuf text;
                o.e.Fmt(text);
                EXPECT_NE(std::string(text.View()).find(": " + std::to_string(c.skipped) + " record(s)"),
                          std::string::npos)
                    << where << ": " << text.View();
            } else {
                EXPECT_TRUE(o.e.Test()) << where;
            }
        }
    }
}

// In transaction mode a batch ends only where every transaction has ended,
// even inside a transaction's first block, whose marker follows its
// records: the writes between two flushes are whole transactions.
TEST(ReplayTorn, TransactionsApplyWhole) {
    TestTables tt;
    OneTable ot(tt);
    TempDir dir;
    DbEnv env(ot.list, dir.dir.c_str());
    struct Log : DbJnlHook {
        std::string text;
        int Put(int, int, int phase, void *row, Error *) override {
            if (phase == 1) text += std::string(((PlainRow *)row)->key.View()) + " ";
            return 0;
        }
        int Del(int, int, int, void *, Error *) override { return 0; }
        void Flush() override { text += "| "; }
    } log;
    env.SetJnlHook(0, &log);
    std::string text =
        Put(tt, "a1") + Put(tt, "a2") + Put(tt, "a3") + Mx(11) + Put(tt, "a4") + Ex(11) + Put(tt, "b1") + Ex(22);
    StrBuf t;
    t.Set(text.data(), (int)text.size());
    DbJournalStrPtr in(t);
    Error e;
    env.Replay(&in, DbEnv::RF_TRANSACTIONS, 2, nullptr, nullptr, nullptr, nullptr, &e);
    ASSERT_EQ(e.GetSeverity(), E_EMPTY);
    EXPECT_EQ(log.text, "a1 a2 a3 a4 | b1 | ");
}

// Equal keys of interleaved transactions: the record written last wins,
// although the transaction holding the earlier one ends later.
TEST(ReplayTorn, EqualKeysKeepJournalOrderAcrossTransactions) {
    TestTables tt;
    OneTable ot(tt);
    TempDir dir;
    DbEnv env(ot.list, dir.dir.c_str());
    auto put = [&](const char *v) {
        DbJournalStrBufNoMX j;
        Error e;
        PlainRow row;
        row.key.Set("k");
        row.val.Set(v);
        j.WriteRecord(StrRef("db.other"), tt.plain, JNL_PV, &row, &e);
        StrBuf s;
        j.GetText(s, &e);
        return std::string(s.View());
    };
    std::string text = put("first") + Mx(11) + put("second") + Ex(22) + Ex(11);
    StrBuf t;
    t.Set(text.data(), (int)text.size());
    DbJournalStrPtr in(t);
    Error e;
    env.Replay(&in, 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
    ASSERT_EQ(e.GetSeverity(), E_EMPTY);
    EXPECT_EQ(ReadPlain(env, 0)["k"], "second");
}

// Hooks hear of a record (phase 0) only once its transaction has ended:
// those of an unfinished one are never announced.
TEST(ReplayTorn, HooksHearOnlyOfEndedTransactions) {
    TestTables tt;
    OneTable ot(tt);
    TempDir dir;
    DbEnv env(ot.list, dir.dir.c_str());
    struct Log : DbJnlHook {
        std::string text;
        int Put(int, int, int phase, void *row, Error *) override {
            text += std::to_string(phase) + ":" + std::string(((PlainRow *)row)->key.View()) + " ";
            return 0;
        }
        int Del(int, int, int, void *, Error *) override { return 0; }
    } log;
    env.SetJnlHook(0, &log);
    std::string text = Put(tt, "a1") + Mx(11) + Put(tt, "d1") + Mx(44) + Put(tt, "a2") + Ex(11) + Put(tt, "d2");
    StrBuf t;
    t.Set(text.data(), (int)text.size());
    DbJournalStrPtr in(t);
    Error e;
    env.Replay(&in, 0, 100, nullptr, nullptr, nullptr, nullptr, &e);
    EXPECT_TRUE(e.CheckId(MsgReplay::Unfinished));
    EXPECT_EQ(log.text, "0:a1 0:a2 1:a1 2:a1 1:a2 2:a2 ");
}
