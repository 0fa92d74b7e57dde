// integrate on an edge server: a target whose head carries propagating
// attributes is refused (they would not reach the commit server), one with
// ordinary attributes opens. The workspace and revisions are written
// straight into the tables (an edge server makes workspaces through its
// commit server).
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/scriptedserver.h"
#include "kit/wirepeer.h"
#include "schema/vocabactions.h"
#include "tests/server/edge_helper.h"
#include "tests/server/open_helper.h"

namespace {

struct EdgeIntegrateTest : OnEdge<OpenTest> {};

TEST_F(EdgeIntegrateTest, ATargetWithPropagatingAttributesIsRefused) {
    auto trait = [&](int set, const char *name, int type) {
        DmrTraits t;
        t.TTtraitlot = set;
        t.TTname.Set(name);
        t.TTtype = type;
        t.TTvalue.Set("v");
        Put(TBL_TRAITS, t);
    };
    trait(5, "color", 2);   // propagating
    trait(6, "note", 1);    // ordinary
    for (auto [file, set] : {std::pair<const char *, int>{"p.txt", 5}, {"o.txt", 6}}) {
        PutRev(std::string("main/") + file, 1, ActAdd);
        DmrRev r;
        r.REdfile.Set(StrBuf() << "//depot/rel/" << file);
        r.RErev = 1;
        r.REaction = ActAdd;
        r.REchange = 1;
        r.REtraitlot = set;
        r.REafile.Set(r.REdfile);
        r.REarev.Set("1.1");
        Put(TBL_REV, r);
        PutHave("t-ws", std::string("rel/") + file, 1);
        ShellOutput("mkdir -p " + ws.Path("rel"));
        ReadOnly(ws.Write(std::string("rel/") + file, "a\n"));
    }
    for (const char *file : {"p.txt", "o.txt"}) {
        const std::string from = std::string("//depot/main/") + file, to = std::string("//depot/rel/") + file;
        RunResult r = c.Run("user-integrate", {}, {"-f", "-n", from, to});
        ASSERT_TRUE(r.Released()) << r.Describe();
        const bool refused =
            r.HasMessage(to + " - can't integrate file with propagating attributes from an edge server");
        EXPECT_EQ(refused, std::string(file) == "p.txt") << r.AllText();
        if (!refused) { EXPECT_TRUE(r.HasMessage(to + "#1 - integrate from " + from + "#1")) << r.AllText(); }
    }
    EXPECT_TRUE(Working().empty());
}

// The same edge in front of a scripted commit server, for exclusive (+l)
// targets: their reservations are taken there before the walk.
struct EdgeExclusiveIntegrateTest : EdgeIntegrateTest {
    using ScriptedServer = kit::ScriptedServer;
    std::unique_ptr<kit::ScriptedConnections> commit;   // one script per connection, in order

    void Configure() override {
        EdgeIntegrateTest::Configure();
        commit = std::make_unique<kit::ScriptedConnections>();
        ASSERT_GT(commit->port, 0);
        TargetCommitServer(*this, commit->port);
        // Each acknowledged file is written at once.
        Config("e1", "dm.flushtry", "1");
    }
    void TearDown() override { commit.reset(); }
    ScriptedServer &Next() { return commit->Next(); }
    void StartScripts() { commit->Start(); }
    std::string CheckScripts() { return commit->Check(); }
    static std::vector<std::string> Named(const WireMsg &m) {
        std::vector<std::string> out;
        for (int i = 0; const std::string *v = m.Get("depotFile" + std::to_string(i)); i++) out.push_back(*v);
        return out;
    }
};

// A client that hangs up mid-walk: what it acknowledged is opened, and the
// reservations of the files it never got go back to the commit server.
TEST_F(EdgeExclusiveIntegrateTest, AHangUpMidWalkGivesBackTheReservationsOfFilesNotOpened) {
    const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt"};
    for (const std::string &f : files) {
        PutRev("main/" + f, 1, ActAdd, "text+l");
        PutRev("rel/" + f, 1, ActAdd, "text+l");
        // rel's archive: the walk delivers the target first (the
        // workspace does not have it).
        ShellOutput("mkdir -p '" + root.Path("depot/rel") + "' && cd '" + root.Path("depot/rel") + "' && echo a > " +
                    f + " && ci -q -t-x -r1.1 " + f + " 2>&1");
    }
    std::vector<std::string> reserved, released;
    Next()
        .ExpectProtocol()
        .Expect("rmt-ExclLock", {{"clientName", "t-ws"}, {"userName", "tester"}})
        .Do([&](ScriptedServer &peer, std::string *) {
            // The commit server's journal brings the reservations here
            // before it answers.
            reserved = Named(peer.Last());
            for (const std::string &f : reserved) {
                DmrExcl x;
                x.EXdfile.Set(f.c_str());
                x.EXclient.Set("t-ws");
                x.EXuser.Set("tester");
                Put(TBL_EXCL, x);
            }
            return true;
        })
        .Release()
        .Expect("release2");
    Next()
        .ExpectProtocol()
        .Expect("rmt-ExclUnLock", {{"clientName", "t-ws"}, {"userName", "tester"}})
        .Do([&](ScriptedServer &peer, std::string *) {
            released = Named(peer.Last());
            return true;
        })
        .Release()
        .Expect("release2");
    StartScripts();

    // The first file's acknowledgement goes back; the client goes at the
    // second file's.
    int acks = 0;
    c.SetHandler("client-Ack", [&acks](kit::TestClient &cl, const WireMsg &m) {
        if (++acks > 1) return false;
        return kit::TestClient::DefaultHandler("client-Ack")(cl, m);
    });
    RunResult r = c.Run("user-integrate", {}, {"-f", "//depot/main/...", "//depot/rel/..."});
    EXPECT_FALSE(r.Released()) << r.Describe();
    c.Hangup();
    for (int i = 0; i < 100 && c.WaitChild(100) < 0; i++) {}
    EXPECT_EQ(CheckScripts(), "") << ShellOutput("tail -n 40 " + root.Path("log") + " " + root.Path("stderr"));
    EXPECT_EQ(reserved, (std::vector<std::string>{"//depot/rel/a.txt", "//depot/rel/b.txt", "//depot/rel/c.txt"}));
    EXPECT_EQ(released, (std::vector<std::string>{"//depot/rel/b.txt", "//depot/rel/c.txt"})) << r.Describe();
    std::vector<DmrWorking> w = Working();
    ASSERT_EQ(w.size(), 1u) << r.Describe();
    EXPECT_EQ(S(w[0].WOdfile), "//depot/rel/a.txt");
}

}   // namespace
