// A real q9d as an edge server in front of a scripted commit server: what
// the edge sends there when its commands remove opened files.
#include <gtest/gtest.h>

#include <string>

#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "schema/vocabserver.h"
#include "tests/server/open_helper.h"

namespace {

using kit::ScriptedServer;

struct EdgeTest : OpenTest {
    static WireVars Level44() { return {{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}}; }
    ScriptedServer commit{Level44()};
    int commitPort = 0;

    void Configure() override {
        commitPort = commit.Listen();
        ASSERT_GT(commitPort, 0);
        root.Write("server.id", "e1\n");
        DmrServer s;
        s.SVid.Set("e1");
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef("edge-server"), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        s.SVservices = mask;
        PutRow(TBL_SERVER, &s);
        Config("e1", "Q9TARGET", ("127.0.0.1:" + std::to_string(commitPort)).c_str());
        // The fixture's client form registers "t-ws" there first.
        commit.ExpectProtocol()
            .Expect("rmt-DomainAdd", {{"type", "client"}, {"confirm", "dmr-Sequence"}, {"domainRec", "*"}})
            .Do([](ScriptedServer &peer, std::string *why) {
                if (!peer.Last().Get("replace")) return true;
                *why = "a new client sent as a replacement";
                return false;
            })
            .Release()
            .Expect("release2");
        commit.Start();
    }
    void SetUp() override {
        OpenTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(commit.Wait()) << commit.Why();
    }
    // Later commands of a new connection go to this commit server.
    void Retarget(int port, TestClient &other, ScratchDir &dir, const char *client) {
        Config("e1", "Q9TARGET", ("127.0.0.1:" + std::to_string(port)).c_str());
        ASSERT_TRUE(Spawn(other));
        other.SetWorkspace(dir.Dir());
        other.SetVar("client", client);
    }
    std::vector<DmrDomain> Clients() { return Rows<DmrDomain>(TBL_DOMAIN); }
    bool HasClient(const char *name) {
        for (const DmrDomain &d : Clients())
            if (S(d.DOname) == name) return true;
        return false;
    }
};

// A name the commit server says is taken writes nothing here.
TEST_F(EdgeTest, ClientNameTakenInTheInstallationWritesNothing) {
    ScriptedServer taken(Level44());
    const int port = taken.Listen();
    taken.ExpectProtocol()
        .Expect("rmt-DomainAdd", {{"type", "client"}})
        .Send("dmr-Sequence", {{"token1", "exists"}})
        .Release()
        .Expect("release2");
    taken.Start();
    TestClient other;
    ScratchDir dir("q9ws2");
    Retarget(port, other, dir, "t-other");
    other.QueueForm("Client: t-other\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //t-other/...\n");
    RunResult r = other.Run("user-client", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("A domain named t-other already exists in this installation.")) << r.AllText();
    EXPECT_TRUE(taken.Wait()) << taken.Why();
    EXPECT_FALSE(HasClient("t-other"));
    EXPECT_TRUE(HasClient("t-ws"));
}

// A client is not deleted while the commit server does not answer.
TEST_F(EdgeTest, ClientDeleteNeedsTheCommitServer) {
    TestClient other;
    Retarget(kit::FreePort(), other, ws, "t-ws");
    RunResult r = other.Run("user-client", {}, {"-d", "t-ws"});
    EXPECT_TRUE(r.HasMessage("Remote server refused request.")) << r.AllText();
    EXPECT_TRUE(HasClient("t-ws"));
}

// Reverting a +l edit and a plain edit sends one release naming only the
// +l file; the opened rows are gone.
TEST_F(EdgeTest, RevertReleasesOnlyTheExclusiveEditOnce) {
    PutRev("a.txt", 1, 0, "text+l");
    PutRev("b.txt", 1, 0, "text");
    PutHave("t-ws", "a.txt", 1, "text+l");
    PutHave("t-ws", "b.txt", 1);
    DmrWorking a = Opened("t-ws", "a.txt", 1, 1);
    Error e;
    DmvFileType::Parse(a.WOtype, StrRef("text+l"), &e);
    ASSERT_TRUE(a.WOtype & 0x40);
    PutOpened(a);
    PutOpened(Opened("t-ws", "b.txt", 1, 1));

    ScriptedServer release(Level44());
    const int port = release.Listen();
    TestClient rc;
    Retarget(port, rc, ws, "t-ws");
    release.ExpectProtocol()
        .Expect("rmt-ExclUnLock", {{"depotFile0", "//depot/a.txt"}, {"clientName", "t-ws"}, {"userName", "tester"}})
        .Do([](ScriptedServer &s, std::string *why) {
            if (!s.Last().Get("depotFile1")) return true;
            *why = "a second file was released";
            return false;
        })
        .Release()
        .Expect("release2");
    release.Start();

    RunResult r = rc.Run("user-revert", {}, {"-k", "//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - was edit, cleared")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.txt#1 - was edit, cleared")) << r.AllText();
    EXPECT_TRUE(release.Wait()) << release.Why();
    EXPECT_TRUE(Working().empty());
    // Exactly one connection: nothing else came.
    int releases = 0;
    for (const WireMsg &m : release.Received()) releases += m.func == "rmt-ExclUnLock";
    EXPECT_EQ(releases, 1);
}

}  // namespace
