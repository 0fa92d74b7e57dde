// A real q9d as an edge server in front of a scripted commit server: what
// the edge sends there when its commands remove opened files.
#include <gtest/gtest.h>

#include <string>

#include "kit/scriptedserver.h"
#include "schema/vocabserver.h"
#include "tests/server/open_helper.h"

namespace {

using kit::ScriptedServer;

struct EdgeTest : OpenTest {
    ScriptedServer commit{{{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}}};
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
    }
};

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

    commit.ExpectProtocol()
        .Expect("rmt-ExclUnLock", {{"depotFile0", "//depot/a.txt"}, {"clientName", "t-ws"}, {"userName", "tester"}})
        .Do([](ScriptedServer &s, std::string *why) {
            if (!s.Last().Get("depotFile1")) return true;
            *why = "a second file was released";
            return false;
        })
        .Release()
        .Expect("release2");
    commit.Start();

    RunResult r = c.Run("user-revert", {}, {"-k", "//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - was edit, cleared")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.txt#1 - was edit, cleared")) << r.AllText();
    EXPECT_TRUE(commit.Wait()) << commit.Why();
    EXPECT_TRUE(Working().empty());
    // Exactly one connection: nothing else came.
    int releases = 0;
    for (const WireMsg &m : commit.Received()) releases += m.func == "rmt-ExclUnLock";
    EXPECT_EQ(releases, 1);
}

}  // namespace
