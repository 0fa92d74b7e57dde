// resolve in a graph-type workspace through q9d: a file opened for edit
// while git pushes a change to it; the sync leaves a pending resolve, the
// merge the client gets equals git merge-file and diff3 for edits that do
// not overlap, holds both sides for edits that do, and the resolve is
// recorded once. Tampered requests are refused and change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "kit/testclient.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "tests/server/graph_workspace_helper.h"

using namespace kit;

namespace {

const char *kBase = "alpha\none\ntwo\nthree\nfour\nfive\n";

struct GraphResolve : GraphWorkspace {
    ScratchDir files{"q9gresolve"};
    std::string baseBlob;

    // a.txt edited here (yours) and in git (theirs), synced: one pending
    // resolve.
    void Diverge(const std::string &yours, const std::string &theirs) {
        baseBlob = Blob("a.txt");
        RunResult e = Cmd("user-edit", {Local("a.txt")});
        ASSERT_TRUE(e.Released()) << e.Describe();
        WriteFileBytes(Local("a.txt"), yours);
        WriteFileBytes(git.Path("r/a.txt"), theirs);
        git.Out("git commit -q -am theirs");
        ASSERT_TRUE(Push());
        RunResult s = Cmd("user-sync", {});
        ASSERT_TRUE(s.Released()) << s.Describe();
        EXPECT_TRUE(s.HasMessage("//repo/a/a.txt - must resolve " + Blob("a.txt") + " before submitting"))
            << s.AllText();
        EXPECT_EQ(ReadFileBytes(Local("a.txt")), yours);
        ASSERT_EQ(Pending(), 1);
        WriteFileBytes(files.Path("yours"), yours);
        WriteFileBytes(files.Path("base"), kBase);
        WriteFileBytes(files.Path("theirs"), theirs);
    }
    int Pending() {
        int n = 0;
        for (const DmrResolveG &r : Rows<DmrResolveG>(TBL_RESOLVEG)) n += (r.RSstate & 1) != 0;
        return n;
    }
    std::vector<DmrResolveG> Resolves() { return Rows<DmrResolveG>(TBL_RESOLVEG); }
};

TEST_F(GraphResolve, AMergeOfEditsApartEqualsGitsAndDiff3s) {
    Diverge("alpha\nONE\ntwo\nthree\nfour\nfive\n", "alpha\none\ntwo\nthree\nfour\nFIVE\n");
    if (HasFatalFailure()) return;
    RunResult r = Cmd("user-resolve", {"-am"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage(Local("a.txt") + " - merging //repo/a/a.txt" + Blob("a.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-OpenMerge3"), 1) << r.Describe();
    EXPECT_GE(r.Count("client-WriteMerge"), 1);
    const WireMsg *send = r.Find("client-SendFile");
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(Val(*send, "mergeAuto"), "auto");
    EXPECT_EQ(Val(*send, "baseSha"), baseBlob);
    EXPECT_EQ(Val(*send, "headSha"), Blob("a.txt"));
    EXPECT_EQ(Val(*send, "repoName"), "//repo/a");
    const std::string gitMerged = ShellOutput("git merge-file -p '" + files.Path("yours") + "' '" + files.Path("base") +
                                              "' '" + files.Path("theirs") + "'");
    const std::string diff3 = ShellOutput("diff3 -m '" + files.Path("yours") + "' '" + files.Path("base") + "' '" +
                                          files.Path("theirs") + "'");
    EXPECT_EQ(gitMerged, "alpha\nONE\ntwo\nthree\nfour\nFIVE\n");
    EXPECT_EQ(ReadFileBytes(Local("a.txt")), gitMerged);
    EXPECT_EQ(ReadFileBytes(Local("a.txt")), diff3);
    std::vector<DmrResolveG> rows = Resolves();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].RSstate, 2);
    EXPECT_TRUE(r.HasMessage("//ws/a/a.txt - ")) << r.AllText();
    // Resolved rows are not offered again.
    RunResult again = Cmd("user-resolve", {"-am"});
    ASSERT_TRUE(again.Released()) << again.Describe();
    EXPECT_TRUE(again.HasMessage("No file(s) to resolve.")) << again.AllText();
    EXPECT_EQ(again.Count("client-SendFile"), 0);
}

TEST_F(GraphResolve, OverlappingEditsHoldBothSides) {
    Diverge("alpha\nmine\ntwo\nthree\nfour\nfive\n", "alpha\ntheirs\ntwo\nthree\nfour\nfive\n");
    if (HasFatalFailure()) return;
    RunResult r = Cmd("user-resolve", {"-af"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string merged = ReadFileBytes(Local("a.txt"));
    EXPECT_NE(merged.find("mine\n"), std::string::npos) << merged;
    EXPECT_NE(merged.find("theirs\n"), std::string::npos) << merged;
    EXPECT_NE(merged.find("<<<<"), std::string::npos) << merged;
    EXPECT_EQ(Pending(), 0);
}

TEST_F(GraphResolve, SkipsPreviewsAndUsage) {
    Diverge("alpha\nONE\ntwo\nthree\nfour\nfive\n", "alpha\none\ntwo\nthree\nfour\nFIVE\n");
    if (HasFatalFailure()) return;
    RunResult bad = Cmd("user-resolve", {"-ax"});
    EXPECT_TRUE(bad.HasMessage("Usage: resolve [ -af -am -as -at -ay")) << bad.AllText();
    RunResult n = Cmd("user-resolve", {"-n"});
    ASSERT_TRUE(n.Released()) << n.Describe();
    EXPECT_TRUE(n.HasMessage(" - merging //repo/a/a.txt")) << n.AllText();
    EXPECT_EQ(n.Count("client-SendFile"), 0);
    RunResult at = Cmd("user-resolve", {"-at"});
    ASSERT_TRUE(at.Released()) << at.Describe();
    const WireMsg *send = at.Find("client-SendFile");
    ASSERT_NE(send, nullptr) << at.Describe();
    EXPECT_EQ(send->Get("mergeAuto"), nullptr);
    EXPECT_TRUE(at.HasMessage("//ws/a/a.txt - resolve skipped.")) << at.AllText();
    EXPECT_EQ(Pending(), 1);
}

// The merge request echoes the repository and blob ids; a client that
// changes them (to read another repository's blobs) is refused.
TEST_F(GraphResolve, TamperedMergeRequestsAreRefused) {
    Diverge("alpha\nONE\ntwo\nthree\nfour\nfive\n", "alpha\none\ntwo\nthree\nfour\nFIVE\n");
    if (HasFatalFailure()) return;
    for (const char *var : {"repo", "baseSha", "depotRec"}) {
        c.SetHandler("client-SendFile", [var](TestClient &tc, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            const std::string bytes = ReadFileBytes(Val(m, "path"));
            if (!tc.Send(Val(m, "open"), v)) return false;
            if (!tc.Send(Val(m, "write"), {{"handle", Val(m, "handle")}, {"data", bytes}})) return false;
            std::string value = Val(m, var);
            value = std::string(var) == "repo"      ? "//repo/other.git"
                    : std::string(var) == "baseSha" ? Val(m, "headSha")
                                                    : value + "x";
            TestClient::Put(v, var, value);
            return tc.Send(Val(m, "confirm"), v);
        });
        RunResult r = Cmd("user-resolve", {"-am"});
        EXPECT_GE(r.WorstSeverity(), 3) << var << r.AllText();
        EXPECT_EQ(r.Count("client-OpenMerge3"), 0) << var;
        EXPECT_EQ(Pending(), 1) << var;
    }
}

// A resolve's confirmation is taken once: sent again with another how it
// is refused, and the row keeps the how of the merge the client wrote.
TEST_F(GraphResolve, AConfirmationSentAgainIsRefused) {
    Diverge("alpha\nONE\ntwo\nthree\nfour\nfive\n", "alpha\none\ntwo\nthree\nfour\nFIVE\n");
    if (HasFatalFailure()) return;
    c.SetHandler("client-CloseMerge", [](TestClient &tc, const WireMsg &m) {
        if (!TestClient::DefaultHandler("client-CloseMerge")(tc, m)) return false;
        WireVars again = TestClient::Echo(m);
        TestClient::Put(again, "mergeHow", "theirs");
        return tc.Send(Val(m, "mergeConfirm"), again);
    });
    RunResult r = Cmd("user-resolve", {"-am"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//ws/a/a.txt - merge from")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//ws/a/a.txt - the merge asked for is not the one this resolve offered.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//ws/a/a.txt - copy from")) << r.AllText();
    std::vector<DmrResolveG> rows = Resolves();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].RSstate, 2);
    EXPECT_EQ(std::string(DmvFmtIntegHow(rows[0].RShow, 83).Text()), "merge from");
    EXPECT_EQ(ReadFileBytes(Local("a.txt")), "alpha\nONE\ntwo\nthree\nfour\nFIVE\n");
}

TEST_F(GraphResolve, APendingResolveWithoutItsOpenedRowStops) {
    Diverge("alpha\nONE\ntwo\nthree\nfour\nfive\n", "alpha\none\ntwo\nthree\nfour\nFIVE\n");
    if (HasFatalFailure()) return;
    WithDm([](Dm &dm) {
        for (DmrWorkingG &w : TableRows<DmrWorkingG>(dm, TBL_WORKINGG)) kit::DeleteRow(dm, TBL_WORKINGG, w);
    });
    RunResult r = Cmd("user-resolve", {"-am"});
    EXPECT_TRUE(r.HasMessage("//ws/a/a.txt is missing from the working table!")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
}

}   // namespace
