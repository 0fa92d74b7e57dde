// q9d's "-x" modes that set up a server: its id, its services type, a
// new server's initialisation, and the refusal of unknown modes.
#include <gtest/gtest.h>

#include <string>

#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/xmode_fixture.h"

using namespace xmodetest;

// Runs q9d's set-up modes on scratch roots and checks the exit status, the message and what is
// left in server.id, the tables and the journal. Most tests make several runs on one root, and a
// later run depends on what an earlier one stored: an ID once set blocks a second one, and an
// initialised server refuses to be initialised again. Refused runs are also checked for having
// changed nothing.
TEST(XmodeServerId, SetOnceThenShown) {
    // The steps build on each other and can't be reordered. The first four must leave no
    // server.id, or "-xD ed1" would be refused. An empty "says" leaves the wording open, so those
    // two steps check only the status and the missing file.
    struct Step {
        const char *args;
        int status;
        const char *says;
        const char *file;   // "server.id" afterwards, null when missing
    } steps[] = {
        // clang-format off
        {"-xD", 255, "Server does not yet have a server ID.", nullptr},
        {"-xD a b", 255, "Usage: q9d -xD [ serverID ]", nullptr},
        {"-xD 'a#b'", 255, "", nullptr},
        {"-xD 12345", 255, "", nullptr},
        {"-xD ed1", 0, "Server ID: ed1", "ed1"},
        {"-xD ed2", 255, "Server already has a server ID: ed1", "ed1"},
        {"-xD", 0, "Server ID: ed1", "ed1"},
        // clang-format on
    };
    JRoot r("q9xd");
    for (const Step &s : steps) {
        SCOPED_TRACE(s.args);
        Ran x = r.Q9(s.args);
        EXPECT_EQ(x.status, s.status) << x.out;
        EXPECT_TRUE(Has(x.out, s.says)) << x.out;
        if (s.file) {
            EXPECT_EQ(r.Read("server.id"), s.file);
        } else {
            EXPECT_FALSE(r.Exists("server.id"));
        }
    }
}

TEST(XmodeServerId, ServicesTypeShownAndSet) {
    JRoot r("q9xs");
    EXPECT_TRUE(Has(r.Q9("-xS").out, "Server does not yet have a server ID."));
    ASSERT_EQ(r.Q9("-xD ed1").status, 0);
    // Having an ID is not enough: "-xS" also needs the db.server row of that name, which is stored
    // next.
    EXPECT_TRUE(Has(r.Q9("-xS").out, "Server 'ed1' doesn't exist."));
    DmrServer s;
    s.SVid.Set("ed1");
    // Starts at 0 so that the later checks can tell a refused call, which leaves 0, from one that
    // stored a type.
    s.SVservices = 0;
    Put(r, TBL_SERVER, std::vector<DmrServer>{s});
    Ran two = r.Q9("-xS standard edge");
    EXPECT_EQ(two.status, 255) << two.out;
    EXPECT_TRUE(Has(two.out, "Usage: q9d -xS [ servicesType ]")) << two.out;
    EXPECT_EQ(Rows<DmrServer>(r, TBL_SERVER)[0].SVservices, 0);
    Ran set = r.Q9("-xS standard");
    EXPECT_EQ(set.status, 0) << set.out;
    EXPECT_TRUE(Has(set.out, "ServerID ed1 : ServicesType standard")) << set.out;
    EXPECT_NE(Rows<DmrServer>(r, TBL_SERVER)[0].SVservices, 0);
}

TEST(XmodeNewServer, InitialisesOnce) {
    JRoot r("q9xn");
    Ran first = r.Q9("-xn -u bob");
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_TRUE(Has(first.out, "Server initialized and ready to use.")) << first.out;
    EXPECT_EQ(r.Counter("upgrade"), "28");
    EXPECT_EQ(r.Counter("unicode"), "1");
    EXPECT_TRUE(r.Exists("backups"));
    auto protect = Rows<DmrProtect>(r, TBL_PROTECT);
    // Two rows for bob that differ in their host, checked by position below.
    ASSERT_EQ(protect.size(), 2u);
    for (const DmrProtect &p : protect) {
        EXPECT_EQ(p.PRuser, "bob");
        EXPECT_EQ(p.PRperm, 255);
        EXPECT_EQ(p.PRdfile, "//...");
    }
    EXPECT_EQ(protect[0].PRhost, "unknown");
    EXPECT_EQ(protect[1].PRhost, "127.0.0.1");
    ASSERT_EQ(Rows<DmrUser>(r, TBL_USER).size(), 1u);
    // Both flags start false, so a missing row fails the test just as a wrong value does.
    bool noAuto = false, prefix = false;
    for (const DmrConfig &c : Rows<DmrConfig>(r, TBL_CONFIG)) {
        if (c.CFname == "dm.user.noautocreate") noAuto = c.CFvalue == "1";
        if (c.CFname == "journalPrefix") prefix = c.CFvalue == "backups/back";
    }
    EXPECT_TRUE(noAuto);
    EXPECT_TRUE(prefix);
    // Although the counter stands at 28, a server made this way has no "repo" depot.
    for (const DmrDepot &d : Rows<DmrDepot>(r, TBL_DEPOT)) EXPECT_NE(d.DPname, "repo");

    Ran second = r.Q9("-xn");
    EXPECT_EQ(second.status, 255) << second.out;
    EXPECT_TRUE(Has(second.out, "Server Already Initialized.")) << second.out;
    // With -q the refusal is silent, and the status is 1 instead of 255.
    Ran quiet = r.Q9("-q -xn");
    EXPECT_EQ(quiet.status, 1) << quiet.out;
    EXPECT_FALSE(Has(quiet.out, "Initialized")) << quiet.out;
    EXPECT_EQ(Rows<DmrProtect>(r, TBL_PROTECT).size(), 2u);
}

TEST(XmodeNewServer, WithoutUnicodeAndEscapedUser) {
    JRoot r("q9xn");
    Ran nn = r.Q9("-xnn");
    ASSERT_EQ(nn.status, 0) << nn.out;
    EXPECT_NE(r.Counter("unicode"), "1");
    // Without -u no protection rows are written.
    EXPECT_EQ(Rows<DmrProtect>(r, TBL_PROTECT).size(), 0u);
    // A fresh root, since the first one is already initialised.
    JRoot e("q9xn");
    // The added "e" makes the user name be read as escaped: %2D is the code of "-", so "j%2Ddoe"
    // is stored as "j-doe".
    Ran ne = e.Q9("-xne -u 'j%2Ddoe'");
    ASSERT_EQ(ne.status, 0) << ne.out;
    auto users = Rows<DmrUser>(e, TBL_USER);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].USuser, "j-doe");
}

TEST(XmodeModes, UnknownModesAndMissingWords) {
    // A letter that is no mode gets the list of operations. "-xU" and "-xf" fail with the other
    // message, whether the name is missing or, as with 99999, unknown.
    struct Case {
        const char *args;
        const char *says;
    } cases[] = {
        // clang-format off
        {"-xq", "Unknown -x operation.  Try 'f', 'i', 'u', 'v', or 'x'."},
        {"-xU", "Unknown journaling flag."},
        {"-xf", "Unknown journaling flag."},
        {"-xf 99999", "Unknown journaling flag."},
        // clang-format on
    };
    JRoot r("q9xm");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Ran x = r.Q9(c.args);
        EXPECT_EQ(x.status, 255) << x.out;
        EXPECT_TRUE(Has(x.out, c.says)) << x.out;
    }
    // Only a named repair is noted in the journal, named or not known.
    EXPECT_EQ(Count(r.Read("journal"), "@nx@ 10 "), 1) << r.Read("journal");
    // The name is journaled even though the repair was refused.
    EXPECT_TRUE(Has(r.Read("journal"), "@99999@"));
}

TEST(XmodeModes, VerifyAndRepairTables) {
    JRoot r("q9xv");
    r.PutRevs({"//depot/a"});
    // One root serves all four modes, so the repairs run on tables that have just been verified.
    for (const char *mode : {"-xv", "-xvU", "-xr", "-xrU"}) {
        SCOPED_TRACE(mode);
        Ran x = r.Q9(mode);
        EXPECT_EQ(x.status, 0) << x.out;
    }
    // The row must outlive both repair runs, since a status of 0 alone would not show a lost one.
    EXPECT_EQ(Rows<DmrRev>(r, TBL_REV).size(), 1u);
}
