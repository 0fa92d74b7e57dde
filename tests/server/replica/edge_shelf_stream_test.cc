// A commit server and an edge server, real q9d on loopback: a shelf
// promoted from the edge carries its stream spec (the shelved template
// and text rows of the change) to the commit server, and a deleted shelf
// takes them away there; a submit on the edge takes the workspace's open
// spec to the commit server's submit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/edge_pair_helper.h"
#include "tests/server/wait_helper.h"

using kit::RunResult;

namespace {

struct EdgePromotedSpec : EdgeSubmitPair {
    std::vector<std::string> EdgeSettings() const override { return {"dm.shelve.promote=1"}; }

    // The shelved stream-spec rows of a server, one line each.
    std::vector<std::string> SpecRows(InstallationServer &s) {
        std::vector<std::string> out;
        for (const DmrTemplateSx &t : s.Rows<DmrTemplateSx>(TBL_TEMPLATESX))
            out.push_back(std::to_string(t.TSshelf) + " " + S(t.TSname) + " " + std::to_string(t.TSseq) + " " +
                          S(t.TSvfile));
        for (const DmrBodTextSx &b : s.Rows<DmrBodTextSx>(TBL_BODTEXTSX))
            out.push_back(std::to_string(b.BSshelf) + " " + S(b.BSkey) + " " + S(b.BStext));
        return out;
    }
};

TEST_F(EdgePromotedSpec, ShelvedStreamSpecGoesToTheCommitServer) {
    ASSERT_NO_FATAL_FAILURE(
        CommitStreams({"Stream: //s/main\nOwner: tester\nName: x\nParent: none\nType: mainline\n"}));
    ASSERT_TRUE(WaitFor([&] { return !EdgeRows<DmrStream>(TBL_STREAM).empty(); })) << Logs();
    ScratchDir sws("q9sws");
    auto c = edge.Client("s-ws");
    c->SetWorkspace(sws.Dir());
    c->QueueForm("Client: s-ws\nRoot: " + sws.Dir() + "\nStream: //s/main\n");
    ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client s-ws saved.")) << Logs();
    RunResult open = c->Run("user-stream", {}, {"edit"});
    ASSERT_TRUE(open.HasMessage("Stream //s/main - opened on this client")) << open.AllText() << Logs();
    c->QueueForm("Change: new\nClient: s-ws\nUser: tester\nStatus: new\nDescription:\n\twith its spec\n");
    RunResult made = c->Run("user-change", {}, {"-i"});
    ASSERT_TRUE(made.HasMessage("created.")) << made.AllText() << Logs();
    const std::string n = commit.g.Counter("change");
    sws.Write("a.txt", "alpha\n");
    ASSERT_LT(c->Run("user-add", {}, {"-c", n, "a.txt"}).WorstSeverity(), 2);
    // The spec's text rows as the edge keeps them for the shelf.
    edge.WithDm([&](Dm &dm) {
        DmrBodTextSx b;
        b.BStype = 's';
        b.BSshelf = std::stoi(n);
        b.BSkey.Set("//s/main");
        b.BSattr = 306;
        b.BStext.Set("shelved description");
        kit::PutRow(dm, TBL_BODTEXTSX, b);
    });
    RunResult shelve = c->Run("user-shelve", {}, {"-c", n});
    ASSERT_TRUE(shelve.HasMessage("files shelved.")) << shelve.AllText() << Logs();
    std::vector<std::string> here = SpecRows(edge);
    ASSERT_EQ(here.size(), 2u) << Logs();
    EXPECT_EQ(SpecRows(commit), here) << Logs();

    // Deleted, the shelf leaves no stream-spec row on the commit server.
    RunResult del = c->Run("user-shelve", {}, {"-d", "-c", n});
    ASSERT_LT(del.WorstSeverity(), 2) << del.AllText() << Logs();
    EXPECT_TRUE(SpecRows(commit).empty()) << Logs();
}

// The files a switch leaves behind are shelved for the workspace and its
// stream: a shelf of this edge alone, not promoted however promotion is
// set.
TEST_F(EdgePromotedSpec, SwitchShelfStaysOnTheEdge) {
    ASSERT_NO_FATAL_FAILURE(
        CommitStreams({"Stream: //s/main\nOwner: tester\nName: x\nParent: none\nType: mainline\n",
                       "Stream: //s/dev\nOwner: tester\nName: y\nParent: //s/main\nType: development\n"}));
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrStream>(TBL_STREAM).size() == 2; })) << Logs();
    ScratchDir sws("q9sws");
    auto c = edge.Client("s-ws");
    c->SetWorkspace(sws.Dir());
    c->QueueForm("Client: s-ws\nRoot: " + sws.Dir() + "\nStream: //s/main\n");
    ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client s-ws saved.")) << Logs();
    sws.Write("a.txt", "alpha\n");
    ASSERT_LT(c->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    RunResult sub = c->Run("user-submit", {}, {"-d", "first"});
    ASSERT_TRUE(sub.HasMessage("submitted.")) << sub.AllText() << Logs();
    ASSERT_TRUE(CaughtUp()) << Logs();
    RunResult edit = c->Run("user-edit", {}, {"a.txt"});
    ASSERT_LT(edit.WorstSeverity(), 2) << edit.AllText() << Logs();
    RunResult sw = c->Run("user-switch", {}, {"//s/dev"});
    ASSERT_TRUE(sw.Released() && sw.WorstSeverity() < 3) << sw.AllText() << Logs();
    std::vector<DmrRev> shelved = EdgeRows<DmrRev>(TBL_REVSH);
    ASSERT_EQ(shelved.size(), 1u) << Logs();
    EXPECT_EQ(S(shelved[0].REdfile), "//s/main/a.txt");
    for (const DmrChange &ch : EdgeRows<DmrChange>(TBL_CHANGE)) {
        if (ch.CHchange != shelved[0].REchange) continue;
        EXPECT_EQ(ch.CHstatus & 0x12, 0x02) << ch.CHchange;
    }
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REVSH).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKING).empty()) << Logs();
}

// A submit on the edge of a workspace whose stream spec is open: the spec
// is shelved with the change and saved by the commit server's submit as
// the stream's version at the change; the edge's workspace no longer has
// it open, and keeps no shelved copy.
using EdgeSpecSubmit = EdgeSubmitPair;

TEST_F(EdgeSpecSubmit, OpenedSpecIsSubmittedByTheCommitServer) {
    ASSERT_NO_FATAL_FAILURE(
        CommitStreams({"Stream: //s/main\nOwner: tester\nName: x\nParent: none\nType: mainline\n"}));
    ASSERT_TRUE(WaitFor([&] { return !EdgeRows<DmrStream>(TBL_STREAM).empty(); })) << Logs();
    ScratchDir sws("q9sws");
    auto c = edge.Client("s-ws");
    c->SetWorkspace(sws.Dir());
    c->QueueForm("Client: s-ws\nRoot: " + sws.Dir() + "\nStream: //s/main\n");
    ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client s-ws saved.")) << Logs();
    RunResult open = c->Run("user-stream", {}, {"edit"});
    ASSERT_TRUE(open.HasMessage("Stream //s/main - opened on this client")) << open.AllText() << Logs();
    ASSERT_FALSE(EdgeRows<DmrTemplateWx>(TBL_TEMPLATEWX).empty());
    sws.Write("a.txt", "alpha\n");
    ASSERT_LT(c->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    RunResult r = c->Run("user-submit", {}, {"-d", "with its spec"});
    const std::string all = r.AllText();
    const size_t done = all.find("Change 1 submitted."), saved = all.find("Stream //s/main saved.");
    ASSERT_NE(done, std::string::npos) << all << Logs();
    EXPECT_TRUE(saved != std::string::npos && done < saved) << all;
    EXPECT_EQ(all.find("shelved"), std::string::npos) << all;
    bool version = false;
    for (const DmrTemplate &t : commit.Rows<DmrTemplate>(TBL_TEMPLATE))
        version |= S(t.TVname) == "//s/main" && t.TVchange == 1;
    EXPECT_TRUE(version) << Logs();
    EXPECT_TRUE(commit.Rows<DmrTemplateSx>(TBL_TEMPLATESX).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrTemplateWx>(TBL_TEMPLATEWX).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrTemplateSx>(TBL_TEMPLATESX).empty()) << Logs();
    RunResult opened = c->Run("user-opened", {}, {});
    EXPECT_EQ(opened.AllText().find("//s/main"), std::string::npos) << opened.AllText();
}

}   // namespace
