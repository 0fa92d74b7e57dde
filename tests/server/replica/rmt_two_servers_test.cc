// Two real q9d on loopback, one asking the other: a forwarding replica
// fetches an archive it lacks from its master, an edge server takes job
// numbers from its commit server, a server numbers its changes with its
// change server's counter, and a remote depot on one server reads the
// files of another. Archives are real RCS files made with ci; what
// arrives is compared with what co prints from the server that has them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/gate_helper.h"
#include "tests/server/login_helper.h"
#include "tests/server/replica_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::ServerProcess;
using kit::TestClient;

namespace {

void WithDm(const ScratchDir &root, const std::function<void(Dm &)> &f) {
    Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
    f(dm);
}

// Depot "name" (type 0 local, 1 remote with its address and map).
void PutDepot(const ScratchDir &root, const char *name, int type = 0, const std::string &extra = "",
              const std::string &map = "") {
    WithDm(root, [&](Dm &dm) {
        DmrDepot d;
        d.DPname.Set(name);
        d.DPtype = type;
        d.DPextra.Set(extra.c_str());
        d.DPmap.Set(map.empty() ? (std::string(name) + "/...").c_str() : map.c_str());
        Error e;
        dm.PutDepot(d, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
}

// A submitted revision #1 of the file in change 1, its RCS archive made
// with ci when the root is to have one.
void PutRevision(const ScratchDir &root, const std::string &file, const std::string &text, bool archive) {
    WithDm(root, [&](Dm &dm) {
        Error e;
        DmrChange ch;
        ch.CHchange = ch.CHkey = 1;
        ch.CHclient.Set("t-ws");
        ch.CHuser.Set("tester");
        ch.CHstatus = 1;
        ch.CHdate = 1700000001;
        ch.CHroot.Set("//depot/...");
        dm.PutChange(ch, nullptr, &e);
        dm.SetCounterInt(StrRef("change"), 1, 1, 0, &e);
        DmrRev r;
        r.REdfile.Set(file.c_str());
        r.RErev = 1;
        r.REchange = 1;
        r.REdate = 1700000001;
        r.REmodtime = 1690000001;
        r.REsize = (int64_t)text.size();
        r.REafile.Set(file.c_str());
        MakeLbrRev(r.REarev, 1);
        dm.PutRev(r, 0, 0, &e);
        kit::PutRow(dm, TBL_REVHX, r);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    if (!archive) return;
    const std::string rel = file.substr(2);
    ASSERT_EQ(RunShell("mkdir -p '" + root.Path(rel.substr(0, rel.rfind('/'))) + "'"), 0);
    root.Write(rel, text);
    std::string out;
    ASSERT_EQ(RunShell("ci -q -t-x -m'x' '" + root.Path(rel) + "' '" + root.Path(rel) + ",v' 2>&1", &out), 0) << out;
}

std::string CoText(const ScratchDir &root, const std::string &file) {
    return ShellOutput("co -q -p1.1 '" + root.Path(file.substr(2)) + ",v'");
}

std::string Texts(const RunResult &r) {
    std::string all;
    for (const std::string &t : r.texts) all += t;
    return all;
}

// The master has the archives; the replica only the rows.
struct RealMasterFetchTest : ReplicaPair {
    const std::vector<std::pair<std::string, std::string>> files = {{"//depot/a.txt", "alpha\nbeta\n"},
                                                                    {"//depot/dir/b.txt", "one line without an end"}};
    void Configure() override {
        replica.PutUser("tester");
        for (ScratchDir *root : {&master.root, &replica.root}) {
            PutDepot(*root, "depot");
            for (const auto &[file, text] : files) PutRevision(*root, file, text, root == &master.root);
        }
    }
};

TEST_F(RealMasterFetchTest, MissingArchiveComesFromTheMaster) {
    StartServers();
    for (const auto &[file, text] : files) {
        SCOPED_TRACE(file);
        auto c = ToReplica();
        RunResult r = c->Run("user-print", {}, {"-q", file});
        ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
        EXPECT_LT(r.WorstSeverity(), 2) << r.AllText() << Logs();
        EXPECT_EQ(Texts(r), CoText(master.root, file));
        // Checked in here: the replica's archive prints the same.
        EXPECT_EQ(CoText(replica.root, file), CoText(master.root, file));
        c->End();
    }
}

// The servers' identities and services, and the settings of one of them.
void ServeAs(const ScratchDir &root, const char *id, const char *services) {
    root.Write("server.id", std::string(id) + "\n");
    WithDm(root, [&](Dm &dm) {
        DmrServer s;
        s.SVid.Set(id);
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef(services), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        s.SVservices = mask;
        kit::PutRow(dm, TBL_SERVER, s);
    });
}

struct TwoServers : ::testing::Test {
    GateServer a, b;   // a asks b
    ServerProcess aProc, bProc;
    std::string Address(const ServerProcess &p) { return "127.0.0.1:" + std::to_string(p.Port()); }
    void StartB() { ASSERT_TRUE(bProc.Start(b.root.Dir(), {"-L", b.root.Path("log")})) << bProc.Why(); }
    void StartA() { ASSERT_TRUE(aProc.Start(a.root.Dir(), {"-L", a.root.Path("log")})) << aProc.Why(); }
    std::unique_ptr<TestClient> ToA() {
        auto c = std::make_unique<TestClient>();
        EXPECT_TRUE(c->Connect(aProc.Port()));
        c->SetVar("user", "tester");
        return c;
    }
    std::string Logs() const { return "a:\n" + a.Log() + aProc.Output() + "\nb:\n" + b.Log() + bProc.Output(); }
};

// An edge server's new jobs are numbered by its commit server.
TEST_F(TwoServers, EdgeTakesJobNumbersFromItsCommitServer) {
    ServeAs(b.root, "commit", "commit-server");
    ServeAs(a.root, "edge1", "edge-server");
    PutServiceUser(b.root.Dir(), a.root.Dir(), "edge1", "edge-server");
    a.PutUser("tester");
    StartB();
    WriteServiceTicket(a.root.Dir(), "edge1", Address(bProc));
    std::string out;
    ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + a.root.Dir() +
                           " -c 'set edge1#Q9TARGET=" + Address(bProc) + "' 2>&1",
                       &out),
              0)
        << out;
    StartA();
    auto c = ToA();
    for (const char *expected : {"Job job000001 saved.", "Job job000002 saved."}) {
        c->QueueForm("Job: new\nStatus: open\nUser: tester\nDescription:\n\tfrom the edge\n");
        RunResult r = c->Run("user-job", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(expected)) << r.AllText() << Logs();
    }
    c->End();
    EXPECT_EQ(b.Counter("job"), "2") << Logs();
    // The edge keeps the number it was given.
    EXPECT_EQ(a.Counter("job"), "2") << Logs();
}

// A server with a change server ("Q9CHANGE") numbers its new changes with
// the other server's counter.
TEST_F(TwoServers, NewChangesAreNumberedByTheChangeServer) {
    ServeAs(b.root, "changes", "Q9CHANGE");
    ServeAs(a.root, "s1", "standard");
    PutServiceUser(b.root.Dir(), a.root.Dir(), "s1", "standard");
    a.PutUser("tester");
    a.PutClient("t-ws", a.root.Dir(), "tester");
    StartB();
    WriteServiceTicket(a.root.Dir(), "s1", Address(bProc));
    ASSERT_TRUE(aProc.Start(a.root.Dir(), {"-L", a.root.Path("log")}, {"Q9CHANGE=" + Address(bProc)})) << aProc.Why();
    auto c = ToA();
    c->SetVar("client", "t-ws");
    for (const char *expected : {"Change 1 created.", "Change 2 created."}) {
        c->QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tnumbered elsewhere\n");
        RunResult r = c->Run("user-change", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(expected)) << r.AllText() << Logs();
    }
    c->End();
    EXPECT_EQ(b.Counter("change"), "2") << Logs();
}

TEST_F(TwoServers, RemoteDepotListsAndPrintsTheOtherServersFiles) {
    PutDepot(b.root, "depot");
    const std::vector<std::pair<std::string, std::string>> files = {{"//depot/r/a.txt", "remote alpha\n"},
                                                                    {"//depot/r/b.txt", "remote beta\n"}};
    for (const auto &[file, text] : files) PutRevision(b.root, file, text, true);
    ServeAs(a.root, "s1", "standard");
    PutServiceUser(b.root.Dir(), a.root.Dir(), "s1", "standard");
    StartB();
    WriteServiceTicket(a.root.Dir(), "s1", Address(bProc));
    a.PutUser("tester");
    PutDepot(a.root, "depot");
    PutDepot(a.root, "rmt", 1, Address(bProc), "//depot/r/...");
    StartA();
    auto c = ToA();
    RunResult list = c->Run("user-files", {}, {"//rmt/..."});
    ASSERT_TRUE(list.Released()) << list.Describe();
    EXPECT_EQ(list.AllText(), "//rmt/a.txt#1 - add change 1 (text)\n//rmt/b.txt#1 - add change 1 (text)") << Logs();
    for (const auto &[file, text] : files) {
        const std::string here = "//rmt/" + file.substr(strlen("//depot/r/"));
        SCOPED_TRACE(here);
        RunResult r = c->Run("user-print", {}, {"-q", here});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Texts(r), CoText(b.root, file)) << r.AllText() << Logs();
    }
    c->End();
}

// Without its service user's ticket for the other server the table request
// is refused there; the client hears of the service user's login, not of a
// password of its own.
TEST_F(TwoServers, RemoteDepotWithoutTheServiceTicketIsARefusal) {
    PutDepot(b.root, "depot");
    PutRevision(b.root, "//depot/r/a.txt", "remote alpha\n", true);
    ServeAs(a.root, "s1", "standard");
    PutServiceUser(b.root.Dir(), a.root.Dir(), "s1", "standard");
    StartB();
    a.PutUser("tester");
    PutDepot(a.root, "depot");
    PutDepot(a.root, "rmt", 1, Address(bProc), "//depot/r/...");
    StartA();
    auto c = ToA();
    RunResult list = c->Run("user-files", {}, {"//rmt/..."});
    ASSERT_TRUE(list.Released()) << list.Describe();
    EXPECT_EQ(list.WorstSeverity(), 3) << list.Describe();
    EXPECT_TRUE(
        list.HasMessage("Remote server refused request. Please verify that service user is correctly logged in "
                        "to remote server, then retry."))
        << list.AllText() << Logs();
    EXPECT_TRUE(list.HasMessage("Remote depot 'rmt' database access failed.")) << list.AllText();
    EXPECT_FALSE(list.HasMessage("invalid or unset")) << list.AllText();
    EXPECT_TRUE(list.texts.empty()) << list.Describe();
    c->End();
}

// The program name a client announces goes with this server's calls on its
// behalf; a client that names none has none sent for it.
TEST_F(TwoServers, RemoteDepotCallsCarryTheClientsProgramName) {
    kit::ScriptedServer named, unnamed;
    auto script = [](kit::ScriptedServer &s, bool app) {
        s.ExpectProtocol(app ? WireVars{{"client", "83"}, {"app", "q9v/2024.1"}} : WireVars{{"client", "83"}})
            .Do([app](kit::ScriptedServer &ss, std::string *why) {
                if (app || !ss.Last().Get("app")) return true;
                *why = "\"app\" sent for a client that named no program";
                return false;
            })
            .Expect("rmt-DbPipe", {{"table", "rev"}})
            .Release();
    };
    script(named, true);
    script(unnamed, false);
    const int namedPort = named.Listen(), unnamedPort = unnamed.Listen();
    ASSERT_TRUE(namedPort && unnamedPort);
    named.Start();
    unnamed.Start();
    a.PutUser("tester");
    PutDepot(a.root, "depot");
    PutDepot(a.root, "rmt1", 1, "127.0.0.1:" + std::to_string(namedPort), "//depot/...");
    PutDepot(a.root, "rmt2", 1, "127.0.0.1:" + std::to_string(unnamedPort), "//depot/...");
    StartA();
    auto c = ToA();
    c->ProtocolVars().push_back({"app", "q9v/2024.1"});
    RunResult r = c->Run("user-files", {}, {"//rmt1/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    c->End();
    EXPECT_TRUE(named.Wait()) << named.Why() << Logs();
    auto plain = ToA();
    r = plain->Run("user-files", {}, {"//rmt2/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    plain->End();
    EXPECT_TRUE(unnamed.Wait()) << unnamed.Why() << Logs();
}

// A server whose central authorization server is the other: a user known
// only there logs in here, and this server's gate takes that server's
// groups and protections for the user, not its own. The other answers
// this one, a server it knows, once it proved itself.
TEST_F(TwoServers, CentralAuthorizationServerDecidesWhoSeesWhat) {
    AuthServer central;
    ServerProcess centralProc;
    central.PutAuthUser("bob", "Secret12");
    central.PutGroup("dev", {"bob"});
    const std::string service = ServiceUserOf("s1");
    central.PutProtections(
        {{"admin", "super", "//..."}, {"group:dev", "read", "//depot/open/..."}, {service.c_str(), "list", "//..."}});
    ServeAs(a.root, "s1", "standard");
    PutServiceUser(central.root.Dir(), a.root.Dir(), "s1", "standard");
    ASSERT_TRUE(centralProc.Start(central.root.Dir(), {"-L", central.root.Path("log")})) << centralProc.Why();
    WriteServiceTicket(a.root.Dir(), "s1", Address(centralProc));
    PutDepot(a.root, "depot");
    PutRevision(a.root, "//depot/open/a.txt", "a\n", false);
    PutRevision(a.root, "//depot/hidden/h.txt", "h\n", false);
    // Here nobody but "nobody" may do anything.
    a.PutProtections({{"nobody", "super", "//..."}});
    ASSERT_TRUE(aProc.Start(a.root.Dir(), {"-L", a.root.Path("log")}, {"Q9AUTH=" + Address(centralProc)}))
        << aProc.Why();
    auto logs = [&] { return Logs() + "\ncentral:\n" + central.Log() + centralProc.Output(); };

    TestClient login;
    ASSERT_TRUE(login.Connect(aProc.Port()));
    login.SetVar("user", "bob");
    std::vector<std::string> tickets;
    AnswerLogin(login, "bob", "Secret12", nullptr, &tickets);
    RunResult in = login.Run("user-login");
    ASSERT_TRUE(in.HasMessage("User bob logged in.")) << in.Describe() << logs();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_FALSE(a.HasUser("bob"));

    TestClient c;
    ASSERT_TRUE(c.Connect(aProc.Port()));
    c.SetVar("user", "bob");
    const std::string ticket = tickets[0];
    c.cryptoToken = [ticket](const WireMsg &m) {
        const std::string *token = m.Get("token");
        return TicketProof(token ? *token : "", ticket);
    };
    RunResult files = c.Run("user-files", {}, {"//depot/..."});
    ASSERT_TRUE(files.Released()) << files.Describe();
    EXPECT_EQ(files.AllText(), "//depot/open/a.txt#1 - add change 1 (text)") << logs();
    c.End();

    // Without the ticket the gate there asks for it.
    TestClient stranger;
    ASSERT_TRUE(stranger.Connect(aProc.Port()));
    stranger.SetVar("user", "bob");
    stranger.cryptoToken = [](const WireMsg &) { return std::string("00000000000000000000000000000000"); };
    RunResult refused = stranger.Run("user-files", {}, {"//depot/..."});
    EXPECT_EQ(refused.WorstSeverity(), 3) << refused.Describe();
    EXPECT_EQ(refused.texts.size(), 0u);
}

}   // namespace
