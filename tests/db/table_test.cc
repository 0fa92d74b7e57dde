/*
 * Checks table reads, writes, scans, locks, journalling and page sharing by running them on
 * scratch files and comparing the outcome with a std::map or with literal text. Most tests build a
 * DbEnv over a table list in a temporary directory, name tables and modes to a DbLockSet, lock the
 * set, and then work on the DbTable pointers it gave out. One test makes DbTable objects directly
 * and locks each by itself. The models carry their own comparison functors, written apart from the
 * table's key order, so a scan must match them in sequence as well as in content. Journal checks
 * read the text back through JournalLines.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include "db/env.h"
#include "db/journal.h"
#include "db/keepalive.h"
#include "db/lockset.h"
#include "db/table.h"
#include "tests/db/bt_helper.h"
#include "tests/db/record_kinds_helper.h"

namespace {

// The order of the mixed table under a case mode: name (folded per mode),
// then num descending.
struct ModelKey {
    std::string name;
    int num;
};

// The cast to unsigned char matters: tolower on a negative char is undefined.
std::string Fold(const std::string &s) {
    std::string f = s;
    for (auto &c : f) c = (char)tolower((unsigned char)c);
    return f;
}

// Mode 0 compares bytes, mode 1 only the folded names, mode 2 the folded names with bytes as the
// tie-break. With equal nums, "ABC" and "abc" are two keys in modes 0 and 2 but one in mode 1;
// "Zz" sorts before "a" in mode 0 and after it in the other two.
struct ModelLess {
    int mode;
    bool operator()(const ModelKey &a, const ModelKey &b) const {
        int c = 0;
        if (mode == 0) c = a.name.compare(b.name);
        else {
            c = Fold(a.name).compare(Fold(b.name));
            if (!c && mode == 2) c = a.name.compare(b.name);
        }
        if (c) return c < 0;
        // Reversed on purpose, as num descends: for one name, 3 comes before -3.
        return a.num > b.num;
    }
};

// The setting is shared by the whole process, so it has to be put back even when an ASSERT leaves
// the test early. The old mode is read in the initializer, before the body changes it.
struct CaseModeGuard {
    explicit CaseModeGuard(int m) : old(StrPtr::CaseFolding()) { StrPtr::SetCaseFolding(m); }
    ~CaseModeGuard() { StrPtr::SetCaseFolding(old); }
    int old;
};

}   // namespace

class TableModel : public ::testing::TestWithParam<int> {};

// Random puts, deletes, lookups and scans of the mixed table agree with an
// ordered map under each case mode, across close and reopen. Under mode 1
// names equal ignoring case are one row.
TEST_P(TableModel, AgreesWithOrderedMap) {
    int mode = GetParam();
    // Declared first, so it is destroyed last and the mode holds for as long as the tables are in
    // use.
    CaseModeGuard cm(mode);
    TestTables tt;
    TempDir dir;
    // A fixed seed per mode makes a failure repeat exactly.
    std::mt19937 rng(100 + mode);
    // The model outlives the rounds while the environment does not, so from the second round on,
    // rows written earlier have to come back from the files.
    std::map<ModelKey, std::pair<std::string, std::string>, ModelLess> model(ModelLess{mode});
    const char *names[] = {"abc", "ABC", "Abc", "abd", "a", "b/c", "B/C", "zz", "Zz", "m"};
    for (int round = 0; round < 4; round++) {
        DbEnv env(tt.list, dir.dir.c_str());
        // Declared after env, so the set is destroyed before the environment it points to, on an
        // early return too.
        std::unique_ptr<DbLockSet> ls;   // a few dozen changes per lock set
        for (int op = 0; op < 600; op++) {
            Error e;
            // A new set at op 0, 25, 50 and so on gives 24 sets in a round. The old one is dropped
            // before the next is made, so two write sets never exist together.
            if (op % 25 == 0) {
                ls.reset();
                ls = std::make_unique<DbLockSet>(&env);
                ls->GetDb(0, DbLockSet::WRITE);
                ASSERT_TRUE(ls->Lock(&e));
            }
            DbTable *t = env.GetTable(0, &e);
            MixedRow r;
            // Ten base names, a number from 0 to 49 added to about one in four, and nums from -3
            // to 3 keep the key space small, so that puts often replace rows and deletes often
            // find one.
            std::string name = names[rng() % 10];
            if (rng() % 4 == 0) name += std::to_string(rng() % 50);
            r.name.Set(name.c_str());
            r.num = (int)(rng() % 7) - 3;
            ModelKey mk{name, r.num};
            // 0 to 3 put, 4 and 5 delete, 6 and 7 look up: half, a quarter and a quarter of the
            // operations.
            int what = (int)(rng() % 8);
            if (what < 4) {
                std::string val = "v" + std::to_string(op) + std::string(rng() % 300, 'x');
                r.val.Set(val.c_str());
                t->Put(&r, &e);
                // Under mode 1 a put of "ABC" replaces "abc". Assigning through operator[] alone
                // would keep the old key's spelling, so the entry is erased first and key and
                // value both carry the new one.
                model.erase(mk);
                model[mk] = {name, val};
            } else if (what < 6) {
                // Both sides count removed rows, so deleting a missing row must give 0 and no
                // error.
                EXPECT_EQ(t->Delete(&r, &e), (int)model.erase(mk));
            } else {
                MixedRow g;
                g.name.Set(name.c_str());
                g.num = r.num;
                auto it = model.find(mk);
                ASSERT_EQ(t->Get(&g, &e), it != model.end() ? 1 : 0) << name << " " << r.num;
                if (it != model.end()) {
                    EXPECT_EQ(std::string(g.name.View()), it->second.first);   // stored case
                    EXPECT_EQ(std::string(g.val.View()), it->second.second);
                }
            }
            ASSERT_FALSE(e.Test()) << op;
        }
        // The write locks go before the read set below asks for the same table.
        ls.reset();
        // A full scan, then one from a partial key.
        DbLockSet rs(&env);
        DbTable *t = rs.GetDb(0, DbLockSet::READ);
        Error e;
        ASSERT_TRUE(rs.Lock(&e));
        DbCursor c(t);
        c.Position(nullptr);
        MixedRow r;
        auto it = model.begin();
        while (c.Next(&r, &e)) {
            ASSERT_NE(it, model.end());
            EXPECT_EQ(std::string(r.name.View()), it->second.first);
            EXPECT_EQ(r.num, it->first.num);
            EXPECT_EQ(std::string(r.val.View()), it->second.second);
            ++it;
        }
        // The loop catches rows the model lacks; this catches rows the table lacks.
        EXPECT_EQ(it, model.end());
        MixedRow from;
        from.name.Set("b");
        // The name is set again after this call, and num is then raised above any value in use,
        // which puts the start ahead of every row named "b" or later.
        tt.mixed.SetLowest(&from);
        from.name.Set("b");
        from.num = 0x7fffffff;   // descending: the highest sorts first
        DbCursor c2(t);
        c2.Position(&from);
        // No row is named just "b", so both sides must land on the next name. In mode 0 "B/C"
        // sorts before "b" and is passed over; in modes 1 and 2 it comes after and can be the
        // answer.
        auto mit = model.lower_bound(ModelKey{"b", 0x7fffffff});
        if (c2.Next(&r, &e)) {
            ASSERT_NE(mit, model.end());
            EXPECT_EQ(std::string(r.name.View()), mit->second.first);
        } else {
            EXPECT_EQ(mit, model.end());
        }
        StrBuf report;
        EXPECT_EQ(t->VerifyFile(report, &e), 0) << report.Text();
        ASSERT_FALSE(e.Test());
    }
}

INSTANTIATE_TEST_SUITE_P(CaseModes, TableModel, ::testing::Values(0, 1, 2));

// Each operation names the lock it lacks; a preset error stops a put.
TEST(Table, LockRequiredMessages) {
    TestTables tt;
    TempDir dir;
    DbEnv env(tt.list, dir.dir.c_str());
    Error e;
    // Taken from the environment and not from a lock set, so having the pointer implies no lock.
    DbTable *t = env.GetTable(1, &e);
    PlainRow r;
    r.key.Set("k");
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        // clang-format off
        {"get", "dbget db.plain: no read lock!"},
        {"put", "dbput db.plain: no write lock!"},
        {"del", "dbdel db.plain: no write lock!"},
        {"scan", "dbscan db.plain: no read lock!"},
        // clang-format on
    };
    for (auto &c : cases) {
        Error ce;
        std::string w = c.what;
        DbLockSet ls(&env);
        // Put and delete run under a read lock, which shows that it isn't enough for them; get and
        // scan run with nothing locked.
        if (w != "get" && w != "scan") {
            ls.GetDb(1, DbLockSet::READ);
            ASSERT_TRUE(ls.Lock(&ce));
        }
        if (w == "get") t->Get(&r, &ce);
        if (w == "put") t->Put(&r, &ce);
        if (w == "del") t->Delete(&r, &ce);
        if (w == "scan") {
            DbCursor cur(t);
            cur.Position(nullptr);
            cur.Next(&r, &ce);
        }
        StrBuf msg;
        ce.Fmt(msg, Error::EF_PLAIN);
        EXPECT_EQ(std::string(msg.View()), c.text) << w;
    }
    DbLockSet ls(&env);
    ls.GetDb(1, DbLockSet::WRITE);
    ASSERT_TRUE(ls.Lock(&e));
    // The write lock is held by now, so only the error already in pre can stop this put. The error
    // is replaced by PresetError, and the lookup that follows proves that no row went in.
    Error pre;
    pre.Set(E_FAILED, "earlier failure");
    t->Put(&r, &pre);
    EXPECT_TRUE(pre.CheckId(MsgDbTable::PresetError));
    PlainRow g;
    g.key.Set("k");
    EXPECT_EQ(t->Get(&g, &e), 0);
    // An over-long key changes nothing.
    PlainRow big;
    big.key.Set(std::string(BTree::MaxKey + 10, 'k').c_str());
    t->Put(&big, &e);
    EXPECT_TRUE(e.CheckId(MsgBt::KeyTooBig));
    e.Clear();
    // Zero covers both refused puts, the one with the preset error and the one with the long key.
    EXPECT_EQ(t->RowCount(), 0u);
}

namespace {
// Splits the journal text at newlines. Text ending in a newline adds no empty last line, and empty
// text gives no lines.
std::vector<std::string> JournalLines(DbJournalStrBuf &j) {
    StrBuf text;
    Error e;
    j.GetText(text, &e);
    std::vector<std::string> out;
    std::string all(text.View());
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        // Without a final newline nl is npos; the huge length is then cut to the end of the text,
        // and the next step ends the loop.
        out.push_back(all.substr(at, nl - at));
        at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
}
}   // namespace

// Puts and deletes are journalled in the order applied; a delete of a
// missing row only while that setting is on; a verify record changes
// nothing; an unjournaled table writes nothing.
TEST(Table, JournalsChangesInOrder) {
    TestTables tt;
    // A copy, so that setting a flag leaves the shared list as it was. The entry of nulls ends the
    // list.
    DbTableDesc list[3] = {tt.list[0], tt.list[1], {nullptr, nullptr, nullptr}};
    list[0].flags = DbTableDesc::NotJournaled;
    TempDir dir;
    DbEnv env(list, dir.dir.c_str());
    DbJournalStrBufNoMX j;
    env.SetJournal(&j);
    {
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::WRITE);
        DbTable *m = ls.GetDb(0, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        auto row = [](const char *k, const char *v) {
            PlainRow r;
            r.key.Set(k);
            r.val.Set(v);
            return r;
        };
        PlainRow a = row("a", "1"), b = row("b", "2"), z = row("z", ""), y = row("y", "");
        t->Put(&a, &e);
        t->Put(&b, &e);
        EXPECT_EQ(t->Delete(&a, &e), 1);
        EXPECT_EQ(t->Delete(&z, &e), 0);
        // The setting is on until here, so deleting the missing z is journalled and deleting the
        // missing y is not.
        t->SetJournalMissingDeletes(false);
        EXPECT_EQ(t->Delete(&y, &e), 0);
        t->Verify(&b, &e);
        MixedRow mr;
        mr.name.Set("n");
        m->Put(&mr, &e);
        ASSERT_FALSE(e.Test());
    }
    auto lines = JournalLines(j);
    // Five records from seven operations: y's delete and the put into the unjournaled mixed table
    // leave none. z's record has an empty value, written as @@.
    std::vector<std::string> want = {"@pv@ 1 @db.plain@ @a@ @1@ ", "@pv@ 1 @db.plain@ @b@ @2@ ",
                                     "@dv@ 1 @db.plain@ @a@ @1@ ", "@dv@ 1 @db.plain@ @z@ @@ ",
                                     "@vv@ 1 @db.plain@ @b@ @2@ "};
    EXPECT_EQ(lines, want);
}

// With peeking off a peek is a read lock; at level 2 it takes no lock. A
// keep-alive hears each table's hold time when the set lets go.
TEST(Lock, PeekLevelsAndHoldTimes) {
    TestTables tt;
    TempDir dir;
    struct Case {
        int peeking;
        int fileLock;
    } cases[] = {{0, BTree::READ}, {1, BTree::READ}, {2, 0}, {3, 0}};
    // Each level gets its own environment. Looking up a missing key must give 0 without an error
    // even at levels 2 and 3, where the file is not locked.
    for (auto &c : cases) {
        DbEnv env(tt.list, dir.dir.c_str());
        env.SetPeeking(c.peeking);
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(1, DbLockSet::PEEK);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        EXPECT_EQ(t->Tree().Locked(), c.fileLock) << c.peeking;
        PlainRow r;
        r.key.Set("none");
        EXPECT_EQ(t->Get(&r, &e), 0);
        EXPECT_FALSE(e.Test());
    }
    struct Hears : DbKeepAlive {
        int reports = 0;
        void ReportLocks(int, DbLockMode mode, int64_t, int64_t hold) override {
            // Adds 1 for a write lock with a hold time of zero or more; any other report adds
            // nothing.
            reports += mode == DbLockMode::Write && hold >= 0;
        }
    } ka;
    DbEnv env(tt.list, dir.dir.c_str());
    {
        DbLockSet ls(&env, &ka);
        ls.GetDb(0, DbLockSet::WRITE);
        ls.GetDb(1, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
    }
    // Read after the block has ended, since destroying the set is what sends the reports: two
    // write-locked tables, two reports.
    EXPECT_EQ(ka.reports, 2);
}

// Copying a journal stops at the record limit.
TEST(Table, CopyJournalLimit) {
    TestTables tt;
    TempDir dir;
    DbEnv env(tt.list, dir.dir.c_str());
    DbJournalStrBufNoMX src;
    Error e;
    for (int i = 0; i < 3; i++) {
        PlainRow r;
        r.key.Set(std::to_string(i).c_str());
        src.WriteRecord(StrRef("db.plain"), tt.plain, JNL_PV, &r, &e);
    }
    StrBuf text;
    src.GetText(text, &e);
    DbJournalStrPtr in(text);
    DbJournalStrBufNoMX out;
    env.CopyJournal(&in, &out, 2, &e);
    ASSERT_FALSE(e.Test());
    auto lines = JournalLines(out);
    // Keys 0, 1 and 2 went in, so a limit of 2 keeps 0 and 1, and the last line is key 1 with an
    // empty value.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "@pv@ 1 @db.plain@ @1@ @@ ");
}

namespace {

// A status-table-like layout keyed by seven columns (two descending).
struct WideRow {
    StrBuf a;
    int b = 0;
    StrBuf c;
    int d = 0;
    int64_t e = 0;
    StrBuf f;
    int g = 0;
    StrBuf val;
};
using WideKey = std::tuple<std::string, int, std::string, int, int64_t, std::string, int>;
// The key order: b and e descending.
struct WideLess {
    // Negating b and e turns an ascending tuple comparison into a descending one for these two: b
    // = 1 becomes -1 and sorts before b = 0. b is widened first, because negating the lowest int
    // would overflow.
    bool operator()(const WideKey &x, const WideKey &y) const {
        auto flip = [](const WideKey &k) {
            return std::make_tuple(std::get<0>(k), -(int64_t)std::get<1>(k), std::get<2>(k), std::get<3>(k),
                                   -std::get<4>(k), std::get<5>(k), std::get<6>(k));
        };
        return flip(x) < flip(y);
    }
};

// The third value is the direction, -1 for descending. WideLess has to agree with it.
const DbColumnDecl wideCols[] = {{"WRa", testkind::Text(), 1},   {"WRb", testkind::Int(), -1},
                                 {"WRc", testkind::Text(), 1},   {"WRd", testkind::Int(), 1},
                                 {"WRe", testkind::Int64(), -1}, {"WRf", testkind::Text(), 1},
                                 {"WRg", testkind::Int(), 1},    {"WRval", testkind::Text(), 1}};

}   // namespace

// A table outside the list: seven key columns order rows like the model
// through puts, replacements, deletes and a reopen; the descriptor flags
// decide the recorded opener, the journal, and the shared page cache.
TEST(Table, StandaloneWithDescriptorFlagsAndSevenKeyColumns) {
    DbSchema wide(8, wideCols, 2, 35);
    DbRecordDb key6(wide, (int)sizeof(WideRow), "WRa,WRb,WRc,WRd,WRe,WRf");
    DbRecordDb key(wide, (int)sizeof(WideRow), "WRa,WRb,WRc,WRd,WRe,WRf,WRg");
    EXPECT_EQ(key6.Count(), 6);
    ASSERT_EQ(key.Count(), 7);
    EXPECT_EQ(key.Field(4).dir, -1);
    TempDir dir;
    std::string file = dir.Path("pdb.lbr");
    std::map<WideKey, std::string, WideLess> model;
    std::mt19937 rng(7);
    // Sets the seven key columns only; val stays as it was, so a delete passes just the key.
    auto fill = [&](WideRow &r, const WideKey &k) {
        r.a.Set(std::get<0>(k).c_str());
        r.b = std::get<1>(k);
        r.c.Set(std::get<2>(k).c_str());
        r.d = std::get<3>(k);
        r.e = std::get<4>(k);
        r.f.Set(std::get<5>(k).c_str());
        r.g = std::get<6>(k);
    };
    // Reads the whole table in cursor order; the caller must already hold a read lock. The error
    // is checked after the loop, because a failed Next would otherwise look like the end.
    auto scan = [&](DbTable &t) {
        std::vector<std::pair<WideKey, std::string>> got;
        DbCursor c(&t);
        c.Position(nullptr);
        WideRow r;
        Error e;
        while (c.Next(&r, &e)) got.push_back({{r.a.Text(), r.b, r.c.Text(), r.d, r.e, r.f.Text(), r.g}, r.val.Text()});
        EXPECT_FALSE(e.Test());
        return got;
    };
    {
        DbTable t(file.c_str(), &key, &wide, DbTableDesc::NotJournaled | DbTableDesc::PidMinusOne);
        Error e;
        t.Open(0, &e);
        ASSERT_TRUE(t.Lock(DbTable::WRITE, true, &e));
        // The columns allow 2*3*1*2*3*2*4 = 288 different keys, so 600 operations must hit many of
        // them again. The e values 0, 1 << 40 and 2 << 40 differ only above the low 32 bits, so a
        // narrowed comparison would confuse them.
        for (int i = 0; i < 600; i++) {
            // Few distinct values per column, so rows differ late in the key.
            WideKey k{std::string(1, (char)('a' + rng() % 2)),
                      (int)(rng() % 3) - 1,
                      "x",
                      (int)(rng() % 2),
                      (int64_t)(rng() % 3) << 40,
                      rng() % 2 ? "f" : "",
                      (int)(rng() % 4)};
            WideRow r;
            fill(r, k);
            if (rng() % 4 == 0) {
                EXPECT_EQ(t.Delete(&r, &e), (int)model.erase(k));
            } else {
                r.val.Set(std::to_string(i).c_str());
                t.Put(&r, &e);
                model[k] = std::to_string(i);
            }
            ASSERT_FALSE(e.Test());
        }
        t.Lock(DbTable::NONE, true, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(t.Tree().OpenerPid(), -1);
    }
    // The first table was destroyed with its block, so this one has to find the rows in the file.
    DbTable t(file.c_str(), &key, &wide, DbTableDesc::NotJournaled | DbTableDesc::PidMinusOne);
    Error e;
    t.Open(1, &e);
    ASSERT_TRUE(t.Lock(DbTable::READ, true, &e));
    // Comparing vectors checks the order of the rows too.
    std::vector<std::pair<WideKey, std::string>> want(model.begin(), model.end());
    EXPECT_EQ(scan(t), want);
    t.Lock(DbTable::NONE, true, &e);

    // Flags 0 with a journal: journalled, and the opener's pid recorded.
    DbJournalStrBufNoMX j;
    {
        DbTable tiny(dir.Path("tiny.db").c_str(), &key, &wide, 0);
        tiny.SetJournal(&j);
        // No Open call comes first here; Lock has to manage without one.
        ASSERT_TRUE(tiny.Lock(DbTable::WRITE, true, &e));
        WideRow r;
        fill(r, WideKey{"k", 1, "", 0, 0, "", 0});
        tiny.Put(&r, &e);
        tiny.Lock(DbTable::NONE, true, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(tiny.Tree().OpenerPid(), (int32_t)getpid());
    }
    EXPECT_EQ(JournalLines(j).size(), 1u);

    // Shared pages: two tables over one file share the caller's cache.
    Error ce;
    // Declared before m1 and m2, which get a plain pointer to it, so it outlives them.
    auto cache = BTSharedCache::Make(16, 8192, &ce);
    ASSERT_TRUE(cache);
    DbTable m1(file.c_str(), &key, &wide, DbTableDesc::NotJournaled | DbTableDesc::PidMinusOne, 16);
    DbTable m2(file.c_str(), &key, &wide, DbTableDesc::NotJournaled | DbTableDesc::PidMinusOne, 16);
    m1.UseSharedCache(cache.get());
    m2.UseSharedCache(cache.get());
    for (DbTable *m : {&m1, &m2}) {
        ASSERT_TRUE(m->Lock(DbTable::READ, true, &e));
        EXPECT_EQ(scan(*m), want);
        m->Lock(DbTable::NONE, true, &e);
    }
    // Shows only that some page came out of the cache, not which table asked for it.
    EXPECT_GT(cache->GetStats().hits, 0u);
}
