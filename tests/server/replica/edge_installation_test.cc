// Three real q9d on loopback: a commit server and two edge servers of it.
// Names of workspaces and numbers of changes made on an edge are recorded
// on the commit server, so the other edge cannot take them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabserver.h"
#include "tests/server/installation_helper.h"

using kit::RunResult;
using kit::ServerProcess;
using kit::TestClient;

namespace {

using Server = InstallationServer;

struct EdgeInstallation : ::testing::Test {
    Server commit, edge1, edge2;
    ScratchDir ws1{"q9ws1"}, ws2{"q9ws2"};

    // Whether the edges pull the commit server's journal.
    virtual bool Pulling() const { return false; }
    void SetUp() override {
        commit.ServeAs("commit", "commit-server");
        edge1.ServeAs("edge1", "edge-server");
        edge2.ServeAs("edge2", "edge-server");
        for (Server *e : {&edge1, &edge2}) e->CallsAs(commit);
        for (Server *s : {&commit, &edge1, &edge2}) s->g.PutUser("tester");
        commit.Start();
        for (Server *e : {&edge1, &edge2}) {
            e->TicketFor(commit);
            // Journal pulling is not part of most of these tests.
            e->EdgeOf(commit, Pulling());
            e->Start();
        }
    }
    std::string Logs() const { return commit.Log() + edge1.Log() + edge2.Log(); }
    static RunResult ClientForm(TestClient &c, const std::string &name, const ScratchDir &root) {
        c.QueueForm("Client: " + name + "\nRoot: " + root.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        return c.Run("user-client", {}, {"-i"});
    }
};

TEST_F(EdgeInstallation, WorkspaceNamesAreOneInTheInstallation) {
    auto c1 = edge1.Client();
    RunResult r = ClientForm(*c1, "ws1", ws1);
    ASSERT_TRUE(r.HasMessage("Client ws1 saved.")) << r.AllText() << Logs();
    EXPECT_EQ(commit.BoundTo("ws1"), "edge1") << Logs();
    EXPECT_EQ(edge1.BoundTo("ws1"), "edge1");

    auto c2 = edge2.Client();
    r = ClientForm(*c2, "ws1", ws2);
    EXPECT_TRUE(r.HasMessage("A domain named ws1 already exists in this installation.")) << r.AllText() << Logs();
    EXPECT_EQ(edge2.BoundTo("ws1"), "-");
    EXPECT_EQ(commit.BoundTo("ws1"), "edge1");

    // Deleted on its edge, the name is free for the other.
    r = c1->Run("user-client", {}, {"-d", "ws1"});
    EXPECT_TRUE(r.HasMessage("Client ws1 deleted.")) << r.AllText() << Logs();
    EXPECT_EQ(commit.BoundTo("ws1"), "-");
    r = ClientForm(*c2, "ws1", ws2);
    EXPECT_TRUE(r.HasMessage("Client ws1 saved.")) << r.AllText() << Logs();
    EXPECT_EQ(commit.BoundTo("ws1"), "edge2");
    c1->End();
    c2->End();
}

// A change made on an edge takes its number from the commit server and is
// copied there; deleted on the edge, it goes there too.
TEST_F(EdgeInstallation, ChangesOfAnEdgeAreNumberedAndKeptOnTheCommitServer) {
    auto c1 = edge1.Client();
    ASSERT_TRUE(ClientForm(*c1, "ws1", ws1).HasMessage("Client ws1 saved.")) << Logs();
    c1->End();
    auto c2 = edge2.Client();
    ASSERT_TRUE(ClientForm(*c2, "ws2", ws2).HasMessage("Client ws2 saved.")) << Logs();
    c2->End();

    const char *form = "Change: new\nClient: %s\nUser: tester\nStatus: new\nDescription:\n\tedge change\n";
    auto change = [&](Server &edge, const char *ws, const char *expected) {
        auto c = edge.Client(ws);
        char text[200];
        snprintf(text, sizeof text, form, ws);
        c->QueueForm(text);
        RunResult r = c->Run("user-change", {}, {"-i"});
        EXPECT_TRUE(r.HasMessage(expected)) << r.AllText() << Logs();
        c->End();
    };
    change(edge1, "ws1", "Change 1 created.");
    change(edge2, "ws2", "Change 2 created.");
    change(edge1, "ws1", "Change 3 created.");
    for (int n : {1, 2, 3}) EXPECT_TRUE(commit.HasChange(n)) << n << Logs();
    EXPECT_EQ(commit.g.Counter("change"), "3");

    auto c = edge1.Client("ws1");
    RunResult r = c->Run("user-change", {}, {"-d", "3"});
    EXPECT_TRUE(r.HasMessage("Change 3 deleted.")) << r.AllText() << Logs();
    c->End();
    EXPECT_FALSE(commit.HasChange(3)) << Logs();
    EXPECT_FALSE(edge1.HasChange(3));
    EXPECT_TRUE(commit.HasChange(1));
}

// A global lock taken on one edge holds on the other: the commit server
// refuses it there until the first edge unlocks.
TEST_F(EdgeInstallation, GlobalLocksHoldAcrossTheEdges) {
    auto c1 = edge1.Client();
    ASSERT_TRUE(ClientForm(*c1, "ws1", ws1).HasMessage("Client ws1 saved.")) << Logs();
    c1->End();
    auto c2 = edge2.Client();
    ASSERT_TRUE(ClientForm(*c2, "ws2", ws2).HasMessage("Client ws2 saved.")) << Logs();
    c2->End();
    for (auto [edge, ws] : {std::pair{&edge1, "ws1"}, std::pair{&edge2, "ws2"}}) {
        DmrWorking w =
            kit::WorkingRow((std::string("//") + ws + "/a.txt").c_str(), "//depot/a.txt", ws, "tester", 1, ActEdit);
        w.WOsize = -1;
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        edge->WithDm([&](Dm &dm) {
            kit::PutRow(dm, TBL_WORKING, w);
            kit::PutRow(dm, TBL_LOCKS, l);
        });
    }
    auto run = [&](Server &edge, const char *ws, const char *func) {
        auto c = edge.Client(ws);
        RunResult r = c->Run(func, {}, {"-g"});
        c->End();
        return r;
    };
    auto lockedOnCommit = [&] {
        std::vector<std::string> out;
        for (const DmrLocks &l : commit.Rows<DmrLocks>(TBL_LOCKS))
            if (l.LOislocked) out.push_back(std::string(l.LOclient.Text()) + ":" + l.LOdfile.Text());
        return out;
    };
    RunResult r = run(edge1, "ws1", "user-lock");
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - locking")) << r.AllText() << Logs();
    EXPECT_EQ(lockedOnCommit(), (std::vector<std::string>{"ws1://depot/a.txt"})) << Logs();

    r = run(edge2, "ws2", "user-lock");
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - already locked on Commit Server by tester@ws1 at change 0"))
        << r.AllText() << Logs();
    EXPECT_TRUE(r.HasMessage("Failed to lock files globally.")) << r.AllText();
    EXPECT_EQ(lockedOnCommit(), (std::vector<std::string>{"ws1://depot/a.txt"}));

    auto u = edge1.Client("ws1");
    r = u->Run("user-unlock", {}, {"//ws1/a.txt"});
    u->End();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - unlocking")) << r.AllText() << Logs();
    EXPECT_TRUE(lockedOnCommit().empty()) << Logs();

    r = run(edge2, "ws2", "user-lock");
    EXPECT_FALSE(r.HasMessage("Failed to lock files globally.")) << r.AllText() << Logs();
    EXPECT_EQ(lockedOnCommit(), (std::vector<std::string>{"ws2://depot/a.txt"}));
}

// An exclusive (+l) file opened on an edge is reserved on the commit
// server; fstat there shows the reservation, from db.excl alone, as the
// edge workspace's open for edit without a lock.
TEST_F(EdgeInstallation, FstatOnTheCommitServerShowsAnEdgesReservation) {
    auto c1 = edge1.Client();
    ASSERT_TRUE(ClientForm(*c1, "ws1", ws1).HasMessage("Client ws1 saved.")) << Logs();
    c1->End();
    DmrRev rev;
    rev.REdfile.Set("//depot/x.txt");
    rev.RErev = rev.REchange = 1;
    Error pe;
    DmvFileType::Parse(rev.REtype, StrRef("text+l"), &pe);
    ASSERT_FALSE(pe.Test()) << ErrorText(pe);
    rev.REafile.Set(rev.REdfile);
    rev.REarev.Set("1.1");
    DmrHave have = kit::HaveRow("//ws1/x.txt", rev.REdfile, 1, rev.REtype);
    for (Server *s : {&commit, &edge1})
        s->WithDm([&](Dm &dm) {
            kit::PutRow(dm, TBL_REV, rev);
            kit::PutRow(dm, TBL_REVHX, rev);
        });
    edge1.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_HAVE, have); });

    auto e = edge1.Client("ws1");
    RunResult r = e->Run("user-edit", {}, {"//depot/x.txt"});
    e->End();
    std::vector<std::string> held;
    for (const DmrExcl &x : commit.Rows<DmrExcl>(TBL_EXCL))
        held.push_back(std::string(x.EXuser.Text()) + "@" + x.EXclient.Text() + ":" + x.EXdfile.Text());
    ASSERT_EQ(held, (std::vector<std::string>{"tester@ws1://depot/x.txt"})) << r.AllText() << Logs();

    auto f = commit.Client();
    r = f->Run("user-fstat", {{"tag", ""}}, {"//depot/x.txt"});
    f->End();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe() << Logs();
    const kit::TaggedRecord &t = r.records[0];
    EXPECT_EQ(t.Value("otherOpen0"), "tester@ws1") << r.Describe();
    EXPECT_EQ(t.Value("otherAction0"), "edit");
    EXPECT_EQ(t.Value("otherOpen"), "1");
    EXPECT_EQ(t.Get("otherOpen1"), nullptr);
    EXPECT_EQ(t.Get("otherLock0"), nullptr);
    EXPECT_EQ(t.Get("otherLock"), nullptr);
}

// The edges pull the commit server's journal: an exclusive (+l) file is
// open in one workspace of the installation at a time, whichever edge
// asks, and the other edge's fstat shows the holder from db.excl alone.
struct PullingEdges : EdgeInstallation {
    bool Pulling() const override { return true; }
    bool CaughtUp(const Server &edge) { return edge.CaughtUpWith(commit); }
};

TEST_F(PullingEdges, ExclusiveFileOpenOnOneEdgeAtATime) {
    for (auto [edge, ws, root] : {std::tuple{&edge1, "ws1", &ws1}, std::tuple{&edge2, "ws2", &ws2}}) {
        auto c = edge->Client();
        ASSERT_TRUE(ClientForm(*c, ws, *root).HasMessage("saved.")) << Logs();
        c->End();
    }
    DmrRev rev;
    rev.REdfile.Set("//depot/x.txt");
    rev.RErev = rev.REchange = 1;
    Error pe;
    DmvFileType::Parse(rev.REtype, StrRef("text+l"), &pe);
    ASSERT_FALSE(pe.Test()) << ErrorText(pe);
    rev.REafile.Set(rev.REdfile);
    rev.REarev.Set("1.1");
    for (Server *s : {&commit, &edge1, &edge2})
        s->WithDm([&](Dm &dm) {
            kit::PutRow(dm, TBL_REV, rev);
            kit::PutRow(dm, TBL_REVHX, rev);
        });
    for (auto [edge, ws] : {std::pair{&edge1, "ws1"}, std::pair{&edge2, "ws2"}}) {
        DmrHave have = kit::HaveRow((std::string("//") + ws + "/x.txt").c_str(), rev.REdfile, 1, rev.REtype);
        edge->WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_HAVE, have); });
    }
    auto run = [&](Server &edge, const char *ws, const char *func, std::vector<std::string> args = {}) {
        auto c = edge.Client(ws);
        args.push_back("//depot/x.txt");
        RunResult r = c->Run(func, {}, args);
        c->End();
        return r;
    };
    RunResult r = run(edge1, "ws1", "user-edit");
    ASSERT_TRUE(r.HasMessage("opened for edit")) << r.AllText() << Logs();
    r = run(edge2, "ws2", "user-edit");
    EXPECT_TRUE(r.HasMessage("also opened by tester@ws1")) << r.AllText() << Logs();
    EXPECT_FALSE(r.HasMessage("opened for edit")) << r.AllText();

    // On the other edge and on the commit server, the holder from db.excl.
    for (Server *s : {&edge2, &commit}) {
        auto f = s->Client("ws2");
        RunResult st = f->Run("user-fstat", {{"tag", ""}}, {"//depot/x.txt"});
        f->End();
        ASSERT_EQ(st.records.size(), 1u) << s->id << st.Describe() << Logs();
        const kit::TaggedRecord &t = st.records[0];
        EXPECT_EQ(t.Value("otherOpen0"), "tester@ws1") << s->id << st.Describe();
        EXPECT_EQ(t.Value("otherAction0"), "edit") << s->id;
        EXPECT_EQ(t.Value("otherOpen"), "1") << s->id;
        EXPECT_EQ(t.Get("otherLock0"), nullptr) << s->id;
    }

    // The workspace file stays (the edges keep no archives here).
    r = run(edge1, "ws1", "user-revert", {"-k"});
    ASSERT_TRUE(r.HasMessage("was edit, cleared")) << r.AllText() << Logs();
    // Once the release has reached the other edge, its open goes through.
    ASSERT_TRUE(CaughtUp(edge2)) << edge2.g.root.Read("state") << Logs();
    r = run(edge2, "ws2", "user-edit");
    EXPECT_TRUE(r.HasMessage("opened for edit")) << r.AllText() << Logs();
    std::vector<std::string> held;
    for (const DmrExcl &x : commit.Rows<DmrExcl>(TBL_EXCL)) held.push_back(x.EXclient.Text());
    EXPECT_EQ(held, std::vector<std::string>{"ws2"});
    // The edges' own domains stayed theirs while they pulled.
    EXPECT_EQ(edge1.BoundTo("ws1"), "edge1");
    EXPECT_EQ(edge2.BoundTo("ws2"), "edge2");
}

}   // namespace

namespace {

// An edge whose master is a read-only replica of the commit server: the
// replica hands the edge's workspace calls to the commit server, which
// binds the workspace to the edge (not to the replica that called it).
struct EdgeBehindReplica : ::testing::Test {
    Server commit, ro, edge;
    ScratchDir ws{"q9ws"};

    void SetUp() override {
        commit.ServeAs("commit", "commit-server");
        ro.ServeAs("ro", "replica");
        edge.ServeAs("edge1", "edge-server");
        // The commit server's specs of the servers of its installation.
        commit.WithDm([](Dm &dm) {
            for (const char *id : {"ro", "edge1"}) {
                DmrServer s;
                s.SVid.Set(id);
                int64_t mask = 0;
                Error e;
                DmvParseServerServices(mask, StrRef(id[0] == 'r' ? "replica" : "edge-server"), &e);
                s.SVservices = mask;
                kit::PutRow(dm, TBL_SERVER, s);
            }
        });
        ro.CallsAs(commit);
        edge.CallsAs(commit);
        edge.CallsAs(ro);
        for (Server *s : {&commit, &ro, &edge}) s->g.PutUser("tester");
        commit.Start();
        ro.TicketFor(commit);
        Configure(ro, {"Q9TARGET=" + commit.Address(), "db.replication=readonly", "lbr.replication=readonly"});
        ro.Start();
        ASSERT_FALSE(HasFatalFailure()) << ro.Log();
        edge.TicketFor(ro);
        edge.TicketFor(commit);
        Configure(edge, {"Q9TARGET=" + ro.Address()});
        edge.Start();
        ASSERT_FALSE(HasFatalFailure()) << edge.Log();
    }
    static void Configure(Server &s, const std::vector<std::string> &settings) {
        // No journal pulling here: the state says all is applied.
        s.g.root.Write("state", "999999/0\n");
        for (const std::string &set : settings) {
            std::string out;
            ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + s.g.root.Dir() + " -c 'set " + s.id + "#" + set +
                                   "' 2>&1",
                               &out),
                      0)
                << out;
        }
    }
    std::string Logs() const { return commit.Log() + ro.Log() + edge.Log(); }
};

TEST_F(EdgeBehindReplica, WorkspaceCallsReachTheCommitServerAsTheEdges) {
    auto c = edge.Client();
    c->QueueForm("Client: ws1\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //ws1/...\n");
    RunResult r = c->Run("user-client", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("Client ws1 saved.")) << r.AllText() << Logs();
    EXPECT_EQ(commit.BoundTo("ws1"), "edge1") << Logs();
    r = c->Run("user-client", {}, {"-d", "ws1"});
    EXPECT_TRUE(r.HasMessage("Client ws1 deleted.")) << r.AllText() << Logs();
    EXPECT_EQ(commit.BoundTo("ws1"), "-") << Logs();
    c->End();
}

}   // namespace
