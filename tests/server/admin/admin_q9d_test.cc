// The admin command through the real q9d: its usage and refusals, forms
// archived into the spec depot, password resets, the LDAP switch's
// refusal, and stop and restart of a running server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/serverproc.h"
#include "tests/server/open_helper.h"
#include "tests/server/wait_helper.h"

namespace {

using Lines = std::vector<std::string>;

// Sends admin commands to a server over a client connection and checks both the answer and the
// rows left in the tables. Admin returns the message texts in order, so a test compares the whole
// answer and an extra line fails it. User and Put write rows directly, which sets up states such
// as an LDAP user without going through a command, and Rows reads the tables back.
struct AdminQ9d : OpenTest {
    // Uses the fixture's own client unless another is given. The release is expected for errors as
    // well as for success, since a refused command must still end properly.
    Lines Admin(const std::vector<std::string> &args, kit::TestClient *cl = nullptr) {
        RunResult r = (cl ? *cl : c).Run("user-admin", {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        Lines out;
        for (const auto &m : r.messages) out.push_back(m.Text());
        return out;
    }
    // The password is written as given, so a caller passes it in its stored form; an empty one
    // makes a user with no password.
    void User(const char *name, const char *password, int auth = 0) {
        DmrUser u;
        u.USuser.Set(name);
        u.USpassword.Set(password);
        u.USauth = auth;
        Put(TBL_USER, u);
    }
    // Revisions in the spec depot are read from TBL_REVSX, a table of their own.
    std::vector<DmrRev> SpecRevs() { return Rows<DmrRev>(TBL_REVSX); }
};

const char *const AdminUsage =
    "Usage: admin { checkpoint | journal | resetpassword | restart | stop | updatespecdepot | setldapusers }";

TEST_F(AdminQ9d, UsageAndRefusals) {
    // The cases share one server and rely on what it lacks: no user with a stored password, no
    // spec depot and no LDAP. A row added to the fixture for one of these would change the
    // expected lines.
    struct Case {
        std::vector<std::string> args;
        Lines lines;
    } cases[] = {
        // clang-format off
        {{}, {std::string(AdminUsage) + "\nMissing/wrong number of arguments."}},
        {{"bogus"}, {AdminUsage}},
        {{"-x", "stop"}, {AdminUsage}},
        {{"stop", "now"}, {AdminUsage}},
        {{"restart", "now"}, {AdminUsage}},
        {{"updatespecdepot"}, {"Usage: admin updatespecdepot [ -a | -s type ]"}},
        {{"updatespecdepot", "-q"}, {"Usage: admin updatespecdepot [ -a | -s type ]\nInvalid option: -q."}},
        {{"resetpassword"}, {"Usage: admin resetpassword -a | -u user"}},
        {{"resetpassword", "-a", "-u", "bob"}, {"Usage: admin resetpassword -a | -u user"}},
        {{"resetpassword", "-a", "bob"}, {"Usage: admin resetpassword -a | -u user\nUnexpected arguments."}},
        {{"resetpassword", "-u", "nosuch"}, {"nosuch - no such user, or user does not have a stored password."}},
        {{"resetpassword", "-a"}, {"No users with passwords found."}},
        {{"setldapusers", "-n"}, {"LDAP authentication must be enabled to perform this operation."}},
        {{"checkpoint", "a", "b"}, {"Usage: admin checkpoint [ -z | -Z ] [ prefix ]\nUnexpected arguments."}},
        {{"dump", "now"}, {AdminUsage}},
        // clang-format on
        // A warning ends the command with the release.
        // clang-format off
        {{"updatespecdepot", "-s", "nosuch"}, {"No form specifications of type nosuch were found."}},
        {{"updatespecdepot", "--spec=client"}, {"Can't create forms - no 'spec' depot found."}},
        {{"updatespecdepot", "-a"}, {"Can't create forms - no 'spec' depot found."}},
        // clang-format on
    };
    for (const Case &k : cases) {
        // The check for empty arguments must come first, as args[0] and back() are undefined on an
        // empty vector.
        std::string what = k.args.empty() ? "(none)" : k.args[0] + " " + k.args.back();
        EXPECT_EQ(Admin(k.args), k.lines) << what;
    }
}

TEST_F(AdminQ9d, OnlySuperUsersAdminister) {
    // One row for any user on any host gives the client admin access, one step short of super, so
    // each refusal below shows that admin alone is not enough.
    DmrProtect p;
    p.PRuser.Set("*");
    p.PRhost.Set("*");
    p.PRperm = 0x3f;   // admin, not super
    p.PRdfile.Set("//...");
    Put(TBL_PROTECT, p);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"stop"}, {"updatespecdepot", "-a"}, {"resetpassword", "-a"}, {"setldapusers"}})
        EXPECT_EQ(Admin(args), (Lines{"You don't have permission for this operation."})) << args[0];

    // An operator may stop the server, and nothing else of these.
    DmrUser op;
    // The fixture's client runs as tester, so this row changes the type of the user already
    // sending the commands.
    op.USuser.Set("tester");
    op.UStype = 2;
    Put(TBL_USER, op);
    EXPECT_EQ(Admin({"resetpassword", "-a"}), (Lines{"You don't have permission for this operation."}));
    // The stop comes last because it ends the server. It answers with no message, only the
    // release.
    EXPECT_EQ(Admin({"stop"}), Lines{});
}

TEST_F(AdminQ9d, ResetPasswords) {
    const char *stored = "0123456789ABCDEF0123456789ABCDEF";
    // Only alice and dave can be reset: bob has no stored password, and carol has one but her auth
    // value of 1 marks her as an LDAP user.
    User("alice", stored);
    User("bob", "");
    User("carol", stored, 1);
    User("dave", stored);
    EXPECT_EQ(Admin({"resetpassword", "-u", "bob"}),
              (Lines{"bob - no such user, or user does not have a stored password."}));
    EXPECT_EQ(Admin({"resetpassword", "--user=alice"}), (Lines{"alice - must reset password"}));
    // Resetting everyone names alice again although she was reset just before, so an earlier reset
    // does not take a user off the list.
    EXPECT_EQ(Admin({"resetpassword", "-a"}), (Lines{"alice - must reset password", "dave - must reset password"}));
    // Reads the rows back to see that the reset is only a mark in USpassexpire. The users passed
    // over must still have 0 there.
    for (const DmrUser &u : Rows<DmrUser>(TBL_USER)) {
        bool reset = S(u.USuser) == "alice" || S(u.USuser) == "dave";
        EXPECT_EQ(u.USpassexpire != 0, reset) << S(u.USuser);
        if (reset) { EXPECT_EQ(S(u.USpassword), stored) << "the password itself stays"; }
    }
}

TEST_F(AdminQ9d, UpdateSpecDepotArchivesFormsWithoutRevisions) {
    // Forms saved before the spec depot existed have no revision.
    c.QueueForm("Label: rel1\nOwner: tester\nView:\n\t//depot/...\n");
    ASSERT_TRUE(c.Run("user-label", {}, {"-i"}).HasMessage("Label rel1 saved."));
    // The job is saved under the name "new" and the server numbers it, which is why the archived
    // file is expected as job000001.
    c.QueueForm("Job: new\nStatus: open\nUser: tester\nDescription:\n\tone\n");
    ASSERT_TRUE(c.Run("user-job", {}, {"-i"}).Released());
    c.QueueForm("Depot: spec\nType: spec\nSuffix: .q9s\nMap: spec/...\n");
    ASSERT_TRUE(c.Run("user-depot", {}, {"-i"}).HasMessage("Depot spec saved."));
    std::vector<std::string> before;
    for (const DmrRev &r : SpecRevs()) before.push_back(S(r.REdfile));

    // Archiving one type first leaves the label with a revision, so the -a run that follows has to
    // skip it and take up only the forms still without one.
    EXPECT_EQ(Admin({"updatespecdepot", "-s", "label"}), (Lines{"//spec/label/rel1.q9s - created"}));
    Lines all = Admin({"updatespecdepot", "-a"});
    for (const char *line :
         {"//spec/client/t-ws.q9s - created", "//spec/job/job000001.q9s - created", "//spec/user/tester.q9s - created"})
        EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line << " in\n"
                                                                      << ::testing::PrintToString(all);
    for (const std::string &line : all)
        EXPECT_EQ(line.find("label/rel1"), std::string::npos) << "archived already: " << line;
    std::vector<std::string> paths;
    // Checks the revision rows themselves, so that a "created" message without a revision behind
    // it would fail.
    for (const DmrRev &r : SpecRevs()) paths.push_back(S(r.REdfile));
    for (const char *p : {"//spec/label/rel1.q9s", "//spec/client/t-ws.q9s", "//spec/job/job000001.q9s"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
    // Nothing is left to archive.
    Lines again = Admin({"updatespecdepot", "-a"});
    // Other messages are allowed in the second run, only no further "created" line.
    for (const std::string &line : again) EXPECT_EQ(line.find(" - created"), std::string::npos) << line;
}

// "admin restart" runs the next pass in the same process (the start-up
// commands start again); "admin stop" ends the server.
TEST(AdminServer, RestartThenStop) {
    ScratchDir root("admin");
    {
        // The startup command has to be in the configuration before the server starts. The block
        // closes this database object first, so the test no longer holds it when the server opens
        // the same root.
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("any"), StrRef("startup.1"), StrRef("pull -i 1"), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    kit::ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log", "-In", "adm1"})) << srv.Why();
    const std::string pulled = "background 'pull -i 1'";
    // The log line of the startup command serves as a counter of passes: one after the start, two
    // after the restart.
    ASSERT_TRUE(WaitFor([&] { return CountOf(root.Read("log"), pulled) == 1; })) << root.Read("log");
    // Connects anew for each word, as a restart or stop ends the service behind an old connection.
    // An empty string means a released command with no messages; a failed connection or a missing
    // release gives a text that shows up in the failed comparison.
    auto admin = [&](const char *word) {
        kit::TestClient c;
        if (!c.Connect(srv.Port())) return std::string("(no connection)");
        kit::RunResult r = c.Run("user-admin", {}, {word});
        c.End();
        return r.Released() ? r.AllText() : "(not released: " + r.Describe() + ")";
    };
    int pid = srv.Pid();
    EXPECT_EQ(admin("restart"), "");
    ASSERT_TRUE(WaitFor([&] { return CountOf(root.Read("log"), pulled) == 2; })) << root.Read("log");
    EXPECT_NE(root.Read("log").find("Varnholt Server restarting"), std::string::npos) << root.Read("log");
    // The startup line can appear in the log before the port is open again, so the test waits for
    // the listener before it sends the stop.
    ASSERT_TRUE(WaitFor([&] { return kit::ListensOn(srv.Pid(), srv.Port()); }));
    // The same process ID after the second pass shows that the restart did not replace the
    // process.
    EXPECT_EQ(srv.Pid(), pid);
    EXPECT_TRUE(srv.Running());

    EXPECT_EQ(admin("stop"), "");
    int st = srv.Stop(0, 10000);
    // The server must exit by itself with status 0; death by a signal would fail here.
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}   // namespace
