#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "tests/db/bt_helper.h"

namespace {

// The order of the mixed table under a case mode: name (folded per mode),
// then num descending.
struct ModelKey {
    std::string name;
    int num;
};

std::string Fold(const std::string &s) {
    std::string f = s;
    for (auto &c : f) c = (char)tolower((unsigned char)c);
    return f;
}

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
        return a.num > b.num;
    }
};

struct CaseModeGuard {
    explicit CaseModeGuard(int m) : old(StrPtr::CaseFolding()) { StrPtr::SetCaseFolding(m); }
    ~CaseModeGuard() { StrPtr::SetCaseFolding(old); }
    int old;
};

}  // namespace

class TableModel : public ::testing::TestWithParam<int> {};

// Random puts, deletes, lookups and scans of the mixed table agree with an
// ordered map under each case mode, across close and reopen. Under mode 1
// names equal ignoring case are one row.
TEST_P(TableModel, AgreesWithOrderedMap) {
    int mode = GetParam();
    CaseModeGuard cm(mode);
    TestTables tt;
    TempDir dir;
    std::mt19937 rng(100 + mode);
    std::map<ModelKey, std::pair<std::string, std::string>, ModelLess> model(ModelLess{mode});
    const char *names[] = {"abc", "ABC", "Abc", "abd", "a", "b/c", "B/C", "zz", "Zz", "m"};
    for (int round = 0; round < 4; round++) {
        DbEnv env(tt.list, dir.dir.c_str());
        std::unique_ptr<DbLockSet> ls;   // a few dozen changes per lock set
        for (int op = 0; op < 600; op++) {
            Error e;
            if (op % 25 == 0) {
                ls.reset();
                ls = std::make_unique<DbLockSet>(&env);
                ls->GetDb(0, DbLockSet::WRITE);
                ASSERT_TRUE(ls->Lock(&e));
            }
            DbTable *t = env.GetTable(0, &e);
            MixedRow r;
            std::string name = names[rng() % 10];
            if (rng() % 4 == 0) name += std::to_string(rng() % 50);
            r.name.Set(name.c_str());
            r.num = (int)(rng() % 7) - 3;
            ModelKey mk{name, r.num};
            int what = (int)(rng() % 8);
            if (what < 4) {
                std::string val = "v" + std::to_string(op) + std::string(rng() % 300, 'x');
                r.val.Set(val.c_str());
                t->Put(&r, &e);
                model.erase(mk);
                model[mk] = {name, val};
            } else if (what < 6) {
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
        EXPECT_EQ(it, model.end());
        MixedRow from;
        from.name.Set("b");
        tt.mixed.SetLowest(&from);
        from.name.Set("b");
        from.num = 0x7fffffff;   // descending: the highest sorts first
        DbCursor c2(t);
        c2.Position(&from);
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
    DbTable *t = env.GetTable(1, &e);
    PlainRow r;
    r.key.Set("k");
    struct Case { const char *what; std::string text; } cases[] = {
        {"get", "dbget db.plain: no read lock!"},
        {"put", "dbput db.plain: no write lock!"},
        {"del", "dbdel db.plain: no write lock!"},
        {"scan", "dbscan db.plain: no read lock!"},
    };
    for (auto &c : cases) {
        Error ce;
        std::string w = c.what;
        DbLockSet ls(&env);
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
    EXPECT_EQ(t->RowCount(), 0u);
}
