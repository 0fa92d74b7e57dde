// The entity hooks of a transaction-bounded replay: the clients and labels
// whose rows a batch rewrites are locked exclusively while the batch's
// tables are written, and free again afterwards. A second lock set (another
// worker) probes the locks from a hook of a table of the same phase.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/replayhooks.h"
#include "support/tunables.h"
#include "tests/server/journal_fixture.h"

namespace {

const StrRef kClientEntity("clientEntity");
const StrRef kLabelEntity("labelEntity");

// Records, as each db.domain row is written, how another worker finds the
// entity locks.
struct Probe : DbJnlHook {
    ServerLocks *other;
    std::vector<std::pair<StrRef, const char *>> names;
    std::map<std::string, DbLockMode> seen;
    int Put(int, int, int phase, void *, Error *) override {
        if (phase != 1) return 0;
        for (const auto &n : names) {
            Error e;
            seen[std::string(n.first.Text()) + "/" + n.second] = other->LockState(n.first, StrRef(n.second), &e);
            EXPECT_FALSE(e.Test());
        }
        return 0;
    }
    int Del(int, int, int, void *, Error *) override { return 0; }
};

}   // namespace

TEST(ReplayEntityHooks, BatchHoldsItsClientsAndLabelsExclusively) {
    ScratchDir root("q9enthook");
    ServerSettings settings;
    Error e;
    settings.Set(StrRef("server.locks.dir"), StrRef(root.Path("server.locks").c_str()), &e);
    ASSERT_FALSE(e.Test());

    const DbTableDesc *list = GetTableList();
    DbJournalStrBufNoMX j;
    {
        DmrHave h;
        h.HAcfile.Set("//ws1/a");
        h.HAdfile.Set("//depot/a");
        j.WriteRecord(StrRef("db.have"), *list[TBL_HAVE].layout, JNL_PV, &h, &e);
        DmrWorking w = kit::WorkingRow("//ws2/b", "//depot/b", "ws2", "");
        j.WriteRecord(StrRef("db.working"), *list[TBL_WORKING].layout, JNL_PV, &w, &e);
        DmrResolve r;
        r.RStfile.Set("//ws3/c");
        r.RSffile.Set("//depot/c");
        j.WriteRecord(StrRef("db.resolve"), *list[TBL_RESOLVE].layout, JNL_DV, &r, &e);
        DmrLabel l;
        l.LAname.Set("rel1");
        l.LAfile.Set("//depot/a");
        j.WriteRecord(StrRef("db.label"), *list[TBL_LABEL].layout, JNL_PV, &l, &e);
        // A revision: its phase comes first and ends with every hook's
        // flush, before the phase of the entity tables.
        DmrRev rev;
        rev.REdfile.Set("//depot/a");
        rev.RErev = 1;
        j.WriteRecord(StrRef("db.rev"), *list[TBL_REV].layout, JNL_PV, &rev, &e);
        DmrDomain d;
        d.DOname.Set("probe");
        j.WriteRecord(StrRef("db.domain"), *list[TBL_DOMAIN].layout, JNL_PV, &d, &e);
    }
    StrBuf text;
    j.GetText(text, &e);
    ASSERT_FALSE(e.Test());

    ServerLocks mine(settings), other(settings);
    DbEnv env(list, root.Dir().c_str());
    EntityNames names;
    LabelEntityHook labels(&names, &mine);
    HaveEntityHook haves(&names, &mine);
    WorkingEntityHook workings(&names, &mine);
    ResolveEntityHook resolves(&names, &mine);
    Probe probe;
    probe.other = &other;
    probe.names = {{kClientEntity, "ws1"},
                   {kClientEntity, "ws2"},
                   {kClientEntity, "ws3"},
                   {kLabelEntity, "rel1"},
                   {kClientEntity, "nobody"}};
    env.SetJnlHook(TBL_LABEL, &labels);
    env.SetJnlHook(TBL_HAVE, &haves);
    env.SetJnlHook(TBL_WORKING, &workings);
    env.SetJnlHook(TBL_RESOLVE, &resolves);
    env.SetJnlHook(TBL_DOMAIN, &probe);
    DbJournalStrPtr in(text);
    int64_t applied = 0, scanned = 0;
    env.Replay(&in, DbEnv::RF_TRANSACTIONS, 5000, &applied, &scanned, nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());

    std::map<std::string, DbLockMode> want = {{"clientEntity/ws1", DbLockMode::Write},
                                              {"clientEntity/ws2", DbLockMode::Write},
                                              {"clientEntity/ws3", DbLockMode::Write},
                                              {"labelEntity/rel1", DbLockMode::Write},
                                              {"clientEntity/nobody", DbLockMode::None}};
    EXPECT_EQ(probe.seen, want);
    // The phase over, every entity lock is free again.
    for (const auto &n : probe.names) {
        Error le;
        EXPECT_EQ(other.LockState(n.first, StrRef(n.second), &le), DbLockMode::None) << n.second;
    }
    EXPECT_EQ(mine.HeldCount(), 0);
}

TEST(ReplayEntityHooks, OfflineTransactionReplayTakesEntityLocksOnlyWhenPeeking) {
    // q9d -jrc under a peeking server (the default) locks the clients it
    // rewrites: their lock files appear, and are free when it ends. The
    // batch writes db.rev in a phase before db.have's. Without peeking no
    // entity lock is taken.
    for (int peeking : {0, 2}) {
        SCOPED_TRACE(peeking);
        jnltest::JRoot a;
        a.PutRevs({"//depot/a/one"});
        jnltest::JRoot b("q9jnlb");
        std::string flags = peeking ? "" : "-v db.peeking=0 ";
        jnltest::Ran rep = b.Q9(flags + "-jrc " + jnltest::Quote(a.Path("journal")));
        ASSERT_EQ(rep.status, 0) << rep.out;
        jnltest::Ran ls = b.Sh("find server.locks -type f 2>/dev/null | grep -c clientEntity/.*ws");
        EXPECT_EQ(ls.out, peeking ? "1\n" : "0\n");
        if (peeking) {
            // Nobody holds it any more.
            EXPECT_EQ(b.Sh("flock -n -x \"$(find server.locks -type f | grep clientEntity/.*ws)\" true").status, 0);
        }
        std::unique_ptr<Dm> dm = b.Open(false);
        Error re;
        DbLockSet ls2(dm->Env());
        DbTable *have = ls2.GetDb(TBL_HAVE, DbLockSet::READ);
        ASSERT_TRUE(ls2.Lock(&re));
        DmrHave h;
        h.HAcfile.Set("//ws/depot/a/one");
        EXPECT_EQ(have->Get(&h, &re), 1);
    }
}
