// The caller context: limits from groups and requests, the scan-limit
// poll value, the service-user allowlist, proofs bound to an address, and
// the client workspace checks and paths.
#include <gtest/gtest.h>

#include "dm/dmcaller.h"
#include "dm/msgcaller.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "support/tunables.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/ident_helper.h"

namespace {

// gtest builds a new fixture for each test, so caller and database start afresh. Within one test e
// is shared by the helpers, so it has to be cleared after an expected failure before it can show
// the next result.
struct CallerFixture : ::testing::Test, IdentFixture {
    DmCaller caller;
    Error e;
    void Setup(const char *user, const char *func = "user-files") {
        DmCallerSettings cs;
        caller.Setup(dm.get(), 1, cs, StrRef(user), StrRef("10.1.2.3"), StrRef("ws"), StrRef("app"), StrRef(func),
                     nullptr, 0, 0, 0, &e);
    }
    // A null host is passed on as a null pointer, which is not the same as an empty name. The
    // working directory is fixed at /home/ws/sub; ClientPaths depends on it when it resolves the
    // relative path "g".
    void Load(int mode, const char *client, const char *host = nullptr, const char *serverId = "") {
        StrRef h(host ? host : "");
        caller.LoadClient(dm.get(), mode, StrRef(client), StrRef("/home/ws/sub"), host ? &h : nullptr, StrRef("UNIX"),
                          StrRef(serverId), nullptr, 0, 0, StrRef(""), &e);
    }
    // Writes the workspace row straight to the table, so the checks in LoadClient meet exactly the
    // owner, host, server and options given here.
    void Client(const char *name, const char *owner, int options, const char *host = "", const char *serverId = "") {
        DmrDomain d = kit::WorkspaceRow(
            name, {.owner = owner, .root = "/home/ws", .host = host, .serverId = serverId, .options = options});
        DmPutRow(*dm, TBL_DOMAIN, &d);
    }
};

// In the cases below, -1 in a group means unlimited and 0 means the group sets nothing.
DmrGroup Limited(const char *user, const char *group, int maxResults, int maxScanRows = 0, int timeout = 0) {
    DmrGroup g = IdentGroup(user, group, 1);
    g.GRmaxr = maxResults;
    g.GRmaxs = maxScanRows;
    g.GRtimeout = timeout;
    return g;
}

}   // namespace

// Groups are combined in the user's favour: the largest limit wins, and one unlimited group lifts
// the limit altogether. The client's own request is then applied as the tunable allows.
TEST_F(CallerFixture, LimitsFromGroupsAndRequests) {
    struct Case {
        const char *what;
        std::vector<DmrGroup> groups;
        // Under 0 the request replaces the group limit in either direction: 5000 becomes 100000 or
        // 10. Under 1 it can lower a limit but not raise it, and does nothing if the groups set
        // none. Under 2 it is ignored.
        int commandLimits;   // the tunable
        int request;         // the client's maxResults
        // In the result 0 means no limit, so a group's -1 ends up as 0. The default timeout of
        // 43200 applies to a user without groups; a group that leaves its timeout at 0 gives 0.
        int maxResults;      // result
        int timeout;
    } cases[] = {
        // clang-format off
        {"larger group wins", {Limited("u", "a", 1000), Limited("u", "b", 5000)}, 0, 0, 5000, 0},
        {"unlimited wins", {Limited("u", "a", 1000), Limited("u", "b", -1)}, 0, 0, 0, 0},
        {"no group", {}, 0, 0, 0, 43200},
        {"unlimited timeout", {Limited("u", "a", 0, 0, -1), Limited("u", "b", 0, 0, 600)}, 0, 0, 0, 0},
        {"request raises under 0", {Limited("u", "a", 5000)}, 0, 100000, 100000, 0},
        {"request lowers under 0", {Limited("u", "a", 5000)}, 0, 10, 10, 0},
        {"request cannot raise under 1", {Limited("u", "a", 5000)}, 1, 100000, 5000, 0},
        {"request lowers under 1", {Limited("u", "a", 5000)}, 1, 10, 10, 0},
        {"no group limit to lower under 1", {Limited("u", "a", 0)}, 1, 10, 0, 0},
        {"requests ignored under 2", {Limited("u", "a", 5000)}, 2, 10, 5000, 0},
        // clang-format on
    };
    for (const auto &c : cases) {
        IdentTunable t(TN_SERVER_COMMANDLIMITS, c.commandLimits);
        DmCaller fresh;
        // The group rows are put in the caller by hand, so the arithmetic is tested without Setup
        // or any table.
        fresh.groups = std::make_unique<DbArray>(*GetSchemas().group);
        for (const auto &g : c.groups) fresh.groups->New(&g);
        fresh.ApplyGroupLimits(c.request, 0, 0, 0);
        EXPECT_EQ(fresh.maxResults, c.maxResults) << c.what;
        EXPECT_EQ(fresh.timeout, c.timeout) << c.what;
    }
}

TEST_F(CallerFixture, ScanLimitAndItsPollValue) {
    caller.maxScanRows = 111;
    caller.CheckLimit(DbKeepAlive::Scanned, 1000000, &e);
    EXPECT_FALSE(e.Test()) << "111 asks for polls, it is no limit";
    caller.maxScanRows = 100;
    // The limit itself is still allowed: 100 rows pass under a limit of 100, and 101 is the first
    // count to fail.
    caller.CheckLimit(DbKeepAlive::Scanned, 100, &e);
    EXPECT_FALSE(e.Test());
    caller.CheckLimit(DbKeepAlive::Scanned, 101, &e);
    ASSERT_TRUE(e.CheckId(MsgCaller::MaxScanRows)) << ErrorText(e);
    EXPECT_EQ(caller.killReason, DmCaller::KILL_SCAN);
    EXPECT_STREQ(caller.KillReasonName(), "MaxScanRows");
    // The scan error must go first, or the check for MaxLockTime would look at an error that
    // already holds another message.
    e.Clear();
    // The limit is in milliseconds and the message gives seconds, so 1500 appears as 1.5. The test
    // looks for the fixed first 30 characters and for the number, not for the whole sentence.
    caller.maxLockTime = 1500;
    caller.CheckLimit(DbKeepAlive::LockTime, 2000, &e);
    ASSERT_TRUE(e.CheckId(MsgCaller::MaxLockTime));
    StrBuf text;
    e.Fmt(text, Error::EF_PLAIN);
    EXPECT_EQ(std::string(text.Text()).substr(0, 30), "Operation took too long (over ") << text.Text();
    EXPECT_NE(std::string(text.Text()).find("1.5"), std::string::npos) << text.Text();
}

TEST_F(CallerFixture, ServiceUsersRunTheirCommandsOnly) {
    struct Case {
        const char *func;
        bool allowed;
    } cases[] = {{"user-logtail", true}, {"rmt-Journal", true}, {"user-login", true},
                 {"user-sync", false},   {"user-info", false},  {"user-loginx", false}};
    for (const auto &c : cases) {
        DmCaller svc;
        // UStype 1 marks a service user. The check needs nothing else, so no Setup is run.
        svc.user.UStype = 1;
        Error err;
        svc.CheckServiceUserCommand(StrRef(c.func), &err);
        // The name has to match in full: "user-login" is allowed, but "user-loginx", which merely
        // begins with it, is refused.
        EXPECT_EQ(!err.Test(), c.allowed) << c.func;
        if (!c.allowed) { EXPECT_TRUE(err.CheckId(MsgCaller::ServiceUserCommand)); }
    }
}

TEST_F(CallerFixture, SetupMakesAChallengeOnlyForPasswords) {
    Setup("plain");
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The new user has no password, so there is nothing to prove and no challenge is made.
    EXPECT_TRUE(caller.challenge.IsEmpty());
    EXPECT_STREQ(caller.protectHost.Text(), "10.1.2.3");
    // Auto-created by the command.
    DmrUser row;
    EXPECT_TRUE(dm->GetUser(StrRef("plain"), row, &e));

    // The stored row now gets a password. A second caller is needed because Setup looks at the
    // user row when it runs; the first one has already gone through without a challenge.
    row.USpassword.Set("0123456789ABCDEF0123456789ABCDEF");
    ASSERT_TRUE(dm->PutUser(row, 1, 1, &e)) << ErrorText(e);
    DmCaller second;
    DmCallerSettings cs;
    second.Setup(dm.get(), 1, cs, StrRef("plain"), StrRef("10.1.2.3"), StrRef("ws"), StrRef("app"),
                 StrRef("user-files"), nullptr, 0, 0, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(second.challenge.Text()[0], '1');
    // rfind with position 0 matches at the start alone, so this tests for a prefix: the challenge
    // begins with the caller's address and a dot.
    EXPECT_EQ(std::string(second.challenge.Text()).rfind("10.1.2.3.", 0), 0u) << second.challenge.Text();
    EXPECT_EQ(second.passwordProof.Length(), 32);
    // Binding to an address changes every proof.
    StrBuf before(second.passwordProof);
    // Binding rewrites passwordProof in place, so the earlier value is kept in before for the
    // comparison. The length stays 32.
    second.BindProofsToAddress(StrRef("10.9.9.9:1666"));
    EXPECT_NE(std::string(before.Text()), second.passwordProof.Text());
    EXPECT_EQ(second.passwordProof.Length(), 32);

    Error bad;
    DmCaller third;
    // A user name with "..." inside is refused. The error goes to its own object, so the checks on
    // e above are not affected.
    third.Setup(dm.get(), 1, cs, StrRef("a...b"), StrRef("10.1.2.3"), StrRef("ws"), StrRef("app"), StrRef("user-files"),
                nullptr, 0, 0, 0, &bad);
    EXPECT_TRUE(bad.CheckId(MsgCaller::BadUserOrClient)) << ErrorText(bad);
}

// Three workspaces, each with one restriction: an owner lock, a host and a server. CLIENT_FULL
// applies them all, CLIENT_PLAIN skips them.
TEST_F(CallerFixture, WorkspaceChecks) {
    Client("locked-ws", "owner", DmCaller::CLIENT_LOCKED);
    Client("host-ws", "bob", 0, "buildhost");
    Client("bound-ws", "bob", 0, "", "edge1");
    struct Case {
        const char *client;
        const char *user;
        // nullptr means the host is not known, and then the host check is passed over. A known
        // host is compared without regard to case, so "BuildHost" fits "buildhost".
        const char *host;
        // Unlike a missing host, an empty server id does not get by: a workspace bound to edge1 is
        // refused, with a shorter message because there is no other server to name. Case is
        // ignored here too.
        const char *serverId;
        const char *text;   // nullptr: loads
    } cases[] = {
        // clang-format off
        {"locked-ws", "owner", nullptr, "", nullptr},
        {"locked-ws", "bob", nullptr, "", "Locked client 'locked-ws' can only be used by owner 'owner'."},
        {"host-ws", "bob", "BuildHost", "", nullptr},
        {"host-ws", "bob", "laptop", "", "Client 'host-ws' can only be used from host 'buildhost'."},
        {"host-ws", "bob", nullptr, "", nullptr},
        {"bound-ws", "bob", nullptr, "EDGE1", nullptr},
        // clang-format on
        {"bound-ws", "bob", nullptr, "edge2",
         "Client 'bound-ws' is restricted to use on server 'edge1', not on server 'edge2'."},
        {"bound-ws", "bob", nullptr, "", "Client 'bound-ws' is restricted to use on server 'edge1'."},
    };
    for (const auto &c : cases) {
        DmCaller fresh;
        fresh.user.USuser.Set(c.user);
        Error err;
        StrRef h(c.host ? c.host : "");
        fresh.LoadClient(dm.get(), DmCaller::CLIENT_FULL, StrRef(c.client), StrRef("/home/ws"), c.host ? &h : nullptr,
                         StrRef("UNIX"), StrRef(c.serverId), nullptr, 0, 0, StrRef(""), &err);
        if (!c.text) {
            EXPECT_FALSE(err.Test()) << c.client << " " << c.user << ": " << ErrorText(err);
            EXPECT_TRUE(fresh.HasClient());
        } else {
            EXPECT_EQ(ErrorText(err), c.text) << c.client << " " << c.user;
        }
    }
    // Without the workspace checks a locked client still loads; a missing
    // one simply has no row.
    caller.user.USuser.Set("bob");
    Load(DmCaller::CLIENT_PLAIN, "locked-ws");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(caller.HasClient());
    // The caller held locked-ws from the load before. A missing row has to clear it, or later
    // commands would go on working in the wrong client.
    Load(DmCaller::CLIENT_PLAIN, "no-such-ws");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(caller.HasClient());
    Load(DmCaller::CLIENT_FULL, "no-such-ws");
    EXPECT_TRUE(e.Test());
}

TEST_F(CallerFixture, ClientPaths) {
    Client("ws", "bob", 0);
    Load(DmCaller::CLIENT_PLAIN, "ws");
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const StrPtr *local = caller.ClientToLocal(StrRef("//ws/dir/f"), &e);
    ASSERT_TRUE(local) << ErrorText(e);
    EXPECT_STREQ(local->Text(), "/home/ws/dir/f");
    // The client root alone maps to the local root, without a trailing slash.
    local = caller.ClientToLocal(StrRef("//ws"), &e);
    ASSERT_TRUE(local);
    EXPECT_STREQ(local->Text(), "/home/ws");
    // "//wsx" starts with the same letters as "//ws", so a plain prefix comparison would accept
    // it. The match must end at a slash or at the end of the path.
    EXPECT_FALSE(caller.ClientToLocal(StrRef("//wsx/f"), &e));
    EXPECT_EQ(ErrorText(e), "Path '//wsx/f' is not under client '//ws'.");
    e.Clear();
    StrBuf out;
    EXPECT_TRUE(caller.LocalToClientPath(StrRef("g"), out, &e));
    EXPECT_STREQ(out.Text(), "//ws/sub/g");
    EXPECT_FALSE(caller.LocalToClientPath(StrRef("/etc/passwd"), out, &e));
    EXPECT_EQ(ErrorText(e), "Path '/etc/passwd' is not under client's root '/home/ws'.");
}

// Whatever a stored row names, the local path lies below the root, in the
// client's own path syntax too.
TEST_F(CallerFixture, ClientPathsStayBelowTheRoot) {
    struct Case {
        // Dots are resolved before the result is compared with the root. "//ws/a/../../wsx/f"
        // becomes /home/wsx/f, outside although its text begins with /home/ws. A path that climbs
        // back to the root itself, "//ws/a/..", is refused too. Under root "/" there is nothing
        // above, so "//ws/../x" gives /x. On NT a backslash also separates, so "a\..\..\x" climbs
        // out.
        const char *os, *root, *clientPath, *local;   // local null: refused
    } cases[] = {
        // clang-format off
        {"UNIX", "/home/ws", "//ws/a/./b", "/home/ws/a/b"},
        {"UNIX", "/home/ws", "//ws/a/../b", "/home/ws/b"},
        {"UNIX", "/home/ws", "//ws/..", nullptr},
        {"UNIX", "/home/ws", "//ws/a/..", nullptr},
        {"UNIX", "/home/ws", "//ws/../../../../x", nullptr},
        {"UNIX", "/home/ws", "//ws/a/../../wsx/f", nullptr},
        {"UNIX", "/", "//ws/../x", "/x"},
        {"NT", "C:\\ws", "//ws/a/b", "C:\\ws\\a\\b"},
        {"NT", "C:\\ws", "//ws/a\\..\\..\\x", nullptr},
        {"NT", "C:\\ws", "//ws/..\\x", nullptr},
        // clang-format on
    };
    for (const auto &c : cases) {
        // The row for ws is written anew for each case, with that case's root, and then loaded
        // into a fresh caller.
        DmrDomain d = kit::WorkspaceRow("ws", {.owner = "bob", .root = c.root});
        DmPutRow(*dm, TBL_DOMAIN, &d);
        DmCaller fresh;
        fresh.user.USuser.Set("bob");
        Error err;
        fresh.LoadClient(dm.get(), DmCaller::CLIENT_PLAIN, StrRef("ws"), StrRef(c.root), nullptr, StrRef(c.os),
                         StrRef(""), nullptr, 0, 0, StrRef(""), &err);
        ASSERT_FALSE(err.Test()) << ErrorText(err);
        const StrPtr *local = fresh.ClientToLocal(StrRef(c.clientPath), &err);
        if (c.local) {
            ASSERT_TRUE(local) << c.clientPath << ": " << ErrorText(err);
            EXPECT_STREQ(local->Text(), c.local) << c.clientPath;
        } else {
            EXPECT_FALSE(local) << c.clientPath << " gave " << (local ? local->Text() : "");
            // The start of the message varies with the path, so the test matches the end, which
            // names the root.
            EXPECT_NE(ErrorText(err).find("is not under client's root '" + std::string(c.root) + "'."),
                      std::string::npos)
                << c.clientPath << ": " << ErrorText(err);
        }
    }
}
