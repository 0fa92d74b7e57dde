// The counter and configuration hooks of a replica's replay, installed as
// pull installs them: counters that number things never go backwards, a
// batch that rewrites "journal" holds the server's journal lock while it
// writes, and deleted settings of this server put their tunables back.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <string>

#include "db/env.h"
#include "db/journal.h"
#include "dm/dm.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/replayhooks.h"
#include "support/tunables.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

// Seeds a database, replays a hand-built journal with one hook per table, and compares the rows,
// locks and tunables left behind. The records go through Add into a journal buffer, whose text
// Replay feeds to the environment. Hooks are installed by raw pointer before the replay and taken
// out again before they go out of scope. The lock check needs a second hook, SharedLockProbe,
// which runs inside the same batch and asks from another process whether the lock file is free.
DmrCounter Counter(const char *name, const char *value) {
    DmrCounter c;
    c.COname.Set(name);
    c.COvalue.Set(value);
    return c;
}

// Whether another process could take a shared lock of the file at once,
// asked from a hook of a table written in the same phase.
struct SharedLockProbe : DbJnlHook {
    std::string file;
    int tries = 0, free = 0;
    int Put(int, int, int phase, void *, Error *) override {
        // Put is called for more than one phase; counting phase 1 alone gives one try for each row
        // written.
        if (phase != 1) return 0;
        tries++;
        // With -n flock fails at once instead of waiting, so an exclusive lock held by the test
        // gives a nonzero status and adds nothing to free. It has to be a child process that opens
        // the file itself, because flock locks belong to the open file and not to the path.
        free += system(("flock -s -n " + file + " true").c_str()) == 0;
        return 0;
    }
    int Del(int, int, int, void *, Error *) override { return 0; }
};

void Replay(Dm &dm, StrBuf text) {
    DbJournalStrPtr in(text);
    int64_t applied = 0, scanned = 0;
    Error e;
    dm.Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 5000, &applied, &scanned, nullptr, nullptr, &e);
    EXPECT_FALSE(e.Test());
}

// The ASSERT returns from this helper alone, not from the calling test, and it compiles here only
// because the function returns void.
template <class Row>
void Add(DbJournalStrBufNoMX &j, int table, int op, const Row &row) {
    const DbTableDesc &d = GetTableList()[table];
    Error e;
    j.WriteRecord(StrRef((std::string("db.") + d.name).c_str()), *d.layout, op, &row, &e);
    ASSERT_FALSE(e.Test());
}

}   // namespace

TEST(ReplayCounterHooks, ProtectedCountersAndTheJournalLock) {
    JRoot r;
    ServerSettings settings;
    Error e;
    // Set before ServerLocks is built from these settings below, so the locks land in this test's
    // own root.
    settings.Set(StrRef("server.locks.dir"), StrRef(r.Path("server.locks").c_str()), &e);
    ASSERT_FALSE(e.Test());
    auto dm = r.Open(false);
    // The seeded values lie on both sides of the journal's: "change" would drop from 120 to 100,
    // while "maxCommitChange" would rise from 120 to 130.
    for (const DmrCounter &c : {Counter("change", "120"), Counter("journal", "7"), Counter("minClient", "50"),
                                Counter("custom", "10"), Counter("maxCommitChange", "120")})
        kit::PutRow(*dm, TBL_COUNTERS, c);

    DbJournalStrBufNoMX j;
    // Two "journal" records: the lock is taken once all the same.
    Add(j, TBL_COUNTERS, JNL_PV, Counter("journal", "3"));
    Add(j, TBL_COUNTERS, JNL_PV, Counter("change", "100"));
    Add(j, TBL_COUNTERS, JNL_PV, Counter("minClient", "40"));
    Add(j, TBL_COUNTERS, JNL_PV, Counter("custom", "5"));
    Add(j, TBL_COUNTERS, JNL_PV, Counter("maxCommitChange", "130"));
    Add(j, TBL_COUNTERS, JNL_PV, Counter("journal", "4"));
    // This row exists to trigger the probe, which is hooked to the domain table; without it tries
    // would stay 0 and the lock would go unchecked.
    DmrDomain d;
    d.DOname.Set("probe");
    Add(j, TBL_DOMAIN, JNL_PV, d);
    StrBuf text;
    j.GetText(text, &e);

    ServerLocks locks(settings);
    SharedLockProbe probe;
    {
        // Built just to learn the path of the lock file, and gone before the replay starts.
        ServerLockFile f(StrRef(r.Path("server.locks").c_str()), StrRef("meta"), StrRef("journal"), 1, &e);
        ASSERT_FALSE(e.Test());
        probe.file = f.Path().Text();
    }
    {
        ProtectedCounterHook counters(&locks);
        dm->Env()->SetJnlHook(TBL_COUNTERS, &counters);
        dm->Env()->SetJnlHook(TBL_DOMAIN, &probe);
        Replay(*dm, text);
        dm->Env()->SetJnlHook(TBL_COUNTERS, nullptr);
        dm->Env()->SetJnlHook(TBL_DOMAIN, nullptr);
        EXPECT_EQ(probe.tries, 1);
        EXPECT_EQ(probe.free, 0) << "a shared lock of meta/journal was free while the batch wrote";
        // Still 1 after two "journal" records, and still held although the replay has returned:
        // the hook keeps the lock until it is destroyed at the end of this block.
        EXPECT_EQ(locks.HeldCount(), 1);
    }
    // locks is still alive here, so a free file shows that the end of the hook released the lock.
    EXPECT_EQ(system(("flock -s -n " + probe.file + " true").c_str()), 0) << "held past the hook";

    std::map<std::string, std::string> got;
    for (const DmrCounter &c : kit::TableRows<DmrCounter>(*dm, TBL_COUNTERS)) got[c.COname.Text()] = c.COvalue.Text();
    const std::map<std::string, std::string> want = {
        {"change", "120"},            // protected: never back
        {"journal", "7"},             // protected
        {"minClient", "40"},          // a server setting: as the journal says
        {"custom", "5"},              // not protected
        {"maxCommitChange", "130"},   // forward is taken
    };
    // Comparing whole maps also catches a counter that is missing or was added.
    EXPECT_EQ(got, want);
}

// The hook is built for server "r1", so a deleted row for "any" or "r1" must reset the tunable,
// while one for "other" must leave it at 7. The row itself goes in all three cases.
TEST(ReplayCounterHooks, DeletedSettingPutsTheTunableBack) {
    struct Case {
        const char *server;
        bool reset;
    } cases[] = {{"any", true}, {"r1", true}, {"other", false}};
    for (const Case &k : cases) {
        JRoot r;
        auto dm = r.Open(false);
        DmrConfig row;
        row.CFsname.Set(k.server);
        row.CFname.Set("rpl.awaitjnl.interval");
        row.CFvalue.Set("7");
        kit::PutRow(*dm, TBL_CONFIG, row);
        ASSERT_TRUE(Tunables::SetValue(TN_RPL_AWAITJNL_INTERVAL, StrRef("7")));
        DbJournalStrBufNoMX j;
        Add(j, TBL_CONFIG, JNL_DV, row);
        StrBuf text;
        Error e;
        j.GetText(text, &e);
        ConfigHook config(StrRef("r1"));
        dm->Env()->SetJnlHook(TBL_CONFIG, &config);
        Replay(*dm, text);
        dm->Env()->SetJnlHook(TBL_CONFIG, nullptr);
        EXPECT_EQ(Tunables::IsSet(TN_RPL_AWAITJNL_INTERVAL), !k.reset) << k.server;
        EXPECT_EQ(Tunables::Get(TN_RPL_AWAITJNL_INTERVAL), k.reset ? Tunables::Default(TN_RPL_AWAITJNL_INTERVAL) : 7)
            << k.server;
        EXPECT_TRUE(kit::TableRows<DmrConfig>(*dm, TBL_CONFIG).empty()) << k.server;
        // Tunables are shared by the whole process, and the "other" case ends with the value still
        // set; without this it would leak into later tests.
        Tunables::Unset(StrRef("rpl.awaitjnl.interval"));
    }
}
