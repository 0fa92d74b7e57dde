// "opened -x" on a real commit server and its edge: an exclusive open made on
// the edge is reserved on the commit server, which names the edge as its
// holder, while the edge, whose workspace holds the open, lists it as its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/tablerows.h"
#include "tests/server/edge_pair_helper.h"

using kit::RunResult;

namespace {

struct OpenedEdgeTest : EdgeSubmitPair {
    static std::vector<std::string> Lines(kit::TestClient &c, const std::vector<std::string> &args) {
        RunResult r = c.Run("user-opened", {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> got;
        for (const auto &m : r.messages) got.push_back(m.Text());
        return got;
    }
};

TEST_F(OpenedEdgeTest, ExclusiveOpenOfTheEdgeOnBothServers) {
    auto c = Client();
    ws.Write("x.bin", "locked\n");
    ws.Write("y.bin", "plain\n");
    ASSERT_LT(c->Run("user-add", {}, {"-t", "binary+l", "x.bin"}).WorstSeverity(), 2) << Logs();
    ASSERT_LT(c->Run("user-add", {}, {"-t", "binary", "y.bin"}).WorstSeverity(), 2) << Logs();
    ASSERT_TRUE(c->Run("user-submit", {}, {"-d", "x"}).HasMessage("Change 1 submitted.")) << Logs();
    RunResult r = c->Run("user-edit", {}, {"x.bin", "y.bin"});
    ASSERT_TRUE(r.HasMessage("//depot/x.bin#1 - opened for edit")) << r.AllText() << Logs();
    ASSERT_TRUE(CaughtUp()) << Logs();
    ASSERT_EQ(commit.BoundTo("ws"), "edge1");

    auto cc = commit.Client();
    EXPECT_EQ(Lines(*cc, {"-x"}), (std::vector<std::string>{"//depot/x.bin - tester@ws edge1"})) << Logs();
    EXPECT_EQ(Lines(*c, {"-x"}), (std::vector<std::string>{"//depot/x.bin - tester@ws *exclusive*"})) << Logs();
    // The plain binary is opened on the edge but reserved nowhere.
    EXPECT_EQ(Lines(*c, {"-x", "//depot/y.bin"}),
              (std::vector<std::string>{"//depot/y.bin - file(s) not opened on this client."}));

    r = cc->Run("user-opened", {{"tag", ""}}, {"-x"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("server"), "edge1");
    EXPECT_EQ(r.records[0].Get("isOrphaned"), nullptr);
    r = c->Run("user-opened", {{"tag", ""}}, {"-x"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Get("server"), nullptr);
    EXPECT_EQ(r.records[0].Get("isOrphaned"), nullptr);
}

// A reservation of the edge's workspace whose open is gone from the edge (a
// crash between the reservation and the open) is orphaned there: listed so
// and released by "unlock -x" on the edge, on the commit server too.
TEST_F(OpenedEdgeTest, OrphanedReservationOfTheEdgeIsListedAndReleasedThere) {
    auto c = Client();
    ws.Write("x.bin", "locked\n");
    ws.Write("z.bin", "kept\n");
    ASSERT_LT(c->Run("user-add", {}, {"-t", "binary+l", "x.bin", "z.bin"}).WorstSeverity(), 2) << Logs();
    ASSERT_TRUE(c->Run("user-submit", {}, {"-d", "x"}).HasMessage("Change 1 submitted.")) << Logs();
    RunResult r = c->Run("user-edit", {}, {"x.bin", "z.bin"});
    ASSERT_TRUE(r.HasMessage("//depot/x.bin#1 - opened for edit")) << r.AllText() << Logs();
    ASSERT_TRUE(CaughtUp()) << Logs();
    edge.WithDm([&](Dm &dm) {
        DmrWorking w;
        w.WOcfile.Set("//ws/x.bin");
        ASSERT_TRUE(kit::DeleteRow(dm, TBL_WORKING, w));
        DmrLocks l;
        l.LOdfile.Set("//depot/x.bin");
        l.LOclient.Set("ws");
        ASSERT_TRUE(kit::DeleteRow(dm, TBL_LOCKS, l));
    });

    EXPECT_EQ(Lines(*c, {"-x"}), (std::vector<std::string>{"//depot/x.bin - tester@ws *orphaned*",
                                                           "//depot/z.bin - tester@ws *exclusive*"}));
    r = c->Run("user-opened", {{"tag", ""}}, {"-x", "//depot/x.bin"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_NE(r.records[0].Get("isOrphaned"), nullptr);

    // Only the orphaned one goes, here and on the commit server.
    r = c->Run("user-unlock", {}, {"-x"});
    EXPECT_TRUE(r.HasMessage("//depot/x.bin - unlocking")) << r.AllText() << Logs();
    EXPECT_FALSE(r.HasMessage("//depot/z.bin - unlocking")) << r.AllText();
    ASSERT_TRUE(CaughtUp()) << Logs();
    auto cc = commit.Client();
    EXPECT_EQ(Lines(*cc, {"-x"}), (std::vector<std::string>{"//depot/z.bin - tester@ws edge1"})) << Logs();
    EXPECT_EQ(Lines(*c, {"-x"}), (std::vector<std::string>{"//depot/z.bin - tester@ws *exclusive*"})) << Logs();
}

}   // namespace
