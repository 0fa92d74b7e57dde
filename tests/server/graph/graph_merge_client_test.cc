// merge in a graph-type workspace on a real q9d: the target is the branch
// the workspace is on, which must be synced and have nothing opened; a
// conflict opens the file for the workspace's resolve, and a skipped
// resolve fails the merge with nothing left opened.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/graph_workspace_helper.h"

using namespace kit;

namespace {

// Drives merges whose target comes from the workspace, from a refusal up to a finished commit.
// Branch and OnMain build the two sides in a git work tree, Push brings them to the server, and
// Sync moves the workspace to the new head, without which the merge is refused. Merge then runs on
// the connection c, where a test may replace the client-CloseMerge handler to watch or steer the
// resolve. The outcome is read from the reference, opened and resolve rows, and from a bare
// repository fetched back with git.
struct GraphMergeClient : GraphWorkspace {
    // Gives a branch's commit as the server's table has it, in 40 hex digits. Type 0 keeps out
    // rows of other kinds, such as a workspace's, and an unknown name gives an empty string.
    std::string Ref(const std::string &name) {
        for (const DmrReference &r : Rows<DmrReference>(TBL_REF))
            if (!strcmp(r.RFrepo.Text(), "//repo/a.git") && r.RFtype == 0 && name == r.RFname.Text()) {
                GraphSha id;
                id.Set(r.RFref);
                StrBuf hex;
                id.Fmt(hex);
                return hex.Text();
            }
        return "";
    }
    // Starts from the local main and returns to it, so the branches of a test share a fork point
    // and OnMain can commit right after. The server learns of the branch with the next Push.
    std::string Branch(const std::string &name, const std::string &script) {
        git.Out("git checkout -q -b " + name + " main && " + script + " && git add -A && git commit -q -m '" + name +
                "' && git checkout -q main");
        return git.Out("git rev-parse " + name);
    }
    std::string OnMain(const std::string &script) {
        git.Out(script + " && git add -A && git commit -q -m 'main work'");
        return git.Out("git rev-parse main");
    }
    // On a connection of its own: a connection's delivery keeps the packs
    // it saw first.
    void Sync() {
        // The assertions below leave Sync and not the test, which would then go on with a
        // workspace behind the head.
        TestClient other;
        ASSERT_TRUE(Spawn(other));
        other.SetVar("enableGraph", "yes");
        other.SetWorkspace(ws.Dir());
        other.SetVar("client", "ws");
        RunResult s = other.Run("user-sync", {}, {});
        ASSERT_TRUE(s.Released()) << s.Describe();
        ASSERT_LT(s.WorstSeverity(), 3) << s.Describe();
    }
    RunResult Merge(const std::vector<std::string> &args) { return c.Run("user-merge", {}, args); }
    int Resolves() { return (int)Rows<DmrResolveG>(TBL_RESOLVEG).size(); }
};

TEST_F(GraphMergeClient, RefusedWithOpenedFilesOrBehindTheHead) {
    Branch("dev", "echo d > dev.txt");
    ASSERT_TRUE(Push());
    const std::string start = Ref("refs/heads/main");

    PutOpened("b.txt", ActEdit);
    RunResult r = Merge({"dev"});
    EXPECT_TRUE(r.HasMessage("Merge not allowed: workspace has opened files.")) << r.AllText();
    ClearOpened();

    // main moves on the server while the workspace stays unsynced, so the merge finds the client
    // still at start.
    const std::string head = OnMain("echo later > later.txt");
    ASSERT_TRUE(Push());
    r = Merge({"dev"});
    EXPECT_TRUE(r.HasMessage("Merge failed: In //repo/a.git, the head of refs/heads/main is currently " + head +
                             ", but your client is currently at " + start + ". Sync to the head and try again."))
        << r.AllText();
    EXPECT_EQ(Ref("refs/heads/main"), head);
    r = Merge({});
    EXPECT_TRUE(r.HasMessage("Usage: merge [ --ff-only ] [ --no-ff | --squash ] other-branch")) << r.AllText();
}

TEST_F(GraphMergeClient, MergesAndFastForwardsTheWorkspacesBranch) {
    // The sides change "one" and "five", with three untouched lines between them, so a three-way
    // merge takes both without a conflict.
    const std::string dev = Branch("dev", "sed -i 's/^one$/ONE/' a.txt");
    const std::string head = OnMain("sed -i 's/^five$/FIVE/' a.txt");
    ASSERT_TRUE(Push());
    // OnMain and Push moved the head past the workspace; without this step the merge is refused,
    // as in the test before.
    Sync();
    RunResult r = Merge({"dev"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string text = r.AllText(), lead = "Merge completed as ";
    ASSERT_NE(text.find(lead), std::string::npos) << text;
    // The id is the 40 hex digits after the lead. The assertion above makes sure that find
    // returned a real position to add to.
    const std::string merged = text.substr(text.find(lead) + lead.size(), 40);
    EXPECT_EQ(Ref("refs/heads/main"), merged);
    const std::string bare = work.Path("f.git");
    std::string why, out;
    ASSERT_TRUE(front->Fetch("//repo/a", bare, &why)) << why;
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    EXPECT_EQ(front->GitOut(bare, "git log -1 --format=%P " + merged), head + " " + dev);
    EXPECT_EQ(front->GitOut(bare, "git show " + merged + ":a.txt"), "alpha\nONE\ntwo\nthree\nfour\nFIVE");
    EXPECT_TRUE(Opened().empty());

    // Synced to the merge, a branch ahead of it fast-forwards.
    Sync();
    // The server made the merge commit, so the work tree does not have it yet. Setting the local
    // main to it makes ahead a descendant of the server's head, which a fast-forward needs.
    git.Out("git fetch -q " + bare + " main && git checkout -q -B main FETCH_HEAD");
    const std::string ahead = Branch("ahead", "echo a > ahead.txt");
    ASSERT_TRUE(Push());
    r = Merge({"ahead"});
    EXPECT_TRUE(r.HasMessage("Fast-forward merge of branch refs/heads/main to commit " + ahead + ".")) << r.AllText();
    EXPECT_EQ(Ref("refs/heads/main"), ahead);
}

// The conflict is offered to the workspace's resolve with both sides; a
// client that skips it fails the merge, and nothing stays opened.
TEST_F(GraphMergeClient, ASkippedConflictFailsWithNothingOpened) {
    Branch("dev", "sed -i 's/^two$/theirs/' a.txt");
    const std::string head = OnMain("sed -i 's/^two$/mine/' a.txt");
    ASSERT_TRUE(Push());
    Sync();
    // The handler fills this by reference while Merge runs, so it has to outlive the command.
    MergeStream seen;
    c.SetHandler("client-CloseMerge", [&seen](TestClient &tc, const WireMsg &m) {
        // Taken before the default handler runs, because that handler finishes the merge the
        // handle stands for.
        seen = tc.Merge(Val(m, "handle"));
        return TestClient::DefaultHandler("client-CloseMerge")(tc, m);
    });
    RunResult r = Merge({"dev"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *send = r.Find("client-SendFile");
    ASSERT_NE(send, nullptr) << r.Describe();
    EXPECT_EQ(Val(*send, "mergeAuto"), "none");
    // The versions are named by blob ids. The head is dev's a.txt, and the base is the one in
    // main~1, the commit before main's own change, where dev branched off.
    EXPECT_EQ(Val(*send, "headSha"), git.Out("git rev-parse dev:a.txt"));
    EXPECT_EQ(Val(*send, "baseSha"), git.Out("git rev-parse main~1:a.txt"));
    EXPECT_EQ(r.Count("client-OpenMerge3"), 1) << r.Describe();
    EXPECT_TRUE(seen.conflict);
    EXPECT_NE(seen.forced.find("==== THEIRS\ntheirs\n==== YOURS\nmine\n<<<<"), std::string::npos) << seen.forced;
    EXPECT_TRUE(r.HasMessage("Merge failed, some file(s) were skipped in interactive resolve.")) << r.AllText();
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(Resolves(), 0);
    EXPECT_EQ(Ref("refs/heads/main"), head);
}

// The resolved content the client sends back becomes the file's blob,
// and the change form's answer finishes the merge: a commit with both
// parents, not a plain submit.
TEST_F(GraphMergeClient, AResolvedConflictFinishesTheMerge) {
    // dev.txt is new on one side and needs no resolve, so the finished commit has to hold the
    // resolved file and the cleanly merged one.
    const std::string dev = Branch("dev", "sed -i 's/^two$/theirs/' a.txt && echo d > dev.txt");
    const std::string head = OnMain("sed -i 's/^two$/mine/' a.txt");
    ASSERT_TRUE(Push());
    // Indexing comes before the merge, so rows that carry the merge's commit id can come from the
    // merge alone.
    RunResult index = c.Run("user-repo", {}, {"--create-index", "//repo/a"});
    ASSERT_LT(index.WorstSeverity(), 2) << index.Describe();
    Sync();
    // The client takes the merge with both sides between its markers.
    c.SetHandler("client-CloseMerge", [](TestClient &tc, const WireMsg &m) {
        // The message is const, so the change goes into a copy; its other variables are passed on
        // as they came.
        WireMsg forced = m;
        for (auto &v : forced.vars)
            if (v.first == "mergeAuto") v.second = "force";
        return TestClient::DefaultHandler("client-CloseMerge")(tc, forced);
    });
    RunResult r = Merge({"dev"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-EditData"), 1) << r.Describe();
    const std::string resolved = ReadFileBytes(Local("a.txt"));
    ASSERT_NE(resolved.find("==== THEIRS\ntheirs\n==== YOURS\nmine\n<<<<"), std::string::npos) << resolved;
    const std::string text = r.AllText(), lead = "Merge completed as ";
    ASSERT_NE(text.find(lead), std::string::npos) << text;
    const std::string merged = text.substr(text.find(lead) + lead.size(), 40);
    EXPECT_EQ(Ref("refs/heads/main"), merged);

    const std::string bare = work.Path("f.git");
    std::string why, out;
    ASSERT_TRUE(front->Fetch("//repo/a", bare, &why)) << why;
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    EXPECT_EQ(front->GitOut(bare, "git log -1 --format=%P " + merged), head + " " + dev);
    // GitOut drops the last newline, so one is put back before the blob is compared with the file
    // on the client's disk. The text between the markers is committed just as the client sent it.
    EXPECT_EQ(front->GitOut(bare, "git show " + merged + ":a.txt") + "\n", resolved);
    EXPECT_EQ(front->GitOut(bare, "git show " + merged + ":dev.txt"), "d");
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(Resolves(), 0);
    EXPECT_TRUE(Rows<DmrChange>(TBL_CHANGE).empty());
    const std::string blob = front->GitOut(bare, "git rev-parse " + merged + ":a.txt");
    int indexed = 0;
    for (const DmrGraphIndex &g : Rows<DmrGraphIndex>(TBL_GRAPHINDEX)) {
        GraphSha cid, bid;
        cid.Set(g.GIcommitsha);
        bid.Set(g.GIblobsha);
        StrBuf ch, bh;
        cid.Fmt(ch);
        bid.Fmt(bh);
        if (merged != ch.Text()) continue;
        ++indexed;
        EXPECT_STREQ(g.GIname.Text(), "/a.txt");
        EXPECT_EQ(blob, bh.Text());
    }
    // One row, for a.txt. dev.txt came over from dev as it was and gets none under the merge's id.
    EXPECT_EQ(indexed, 1);
    // The resolved content is an archive file of the merge.
    const std::string journal = ReadFileBytes(root.Path("journal"));
    EXPECT_NE(journal.find("@pk@ @repo@ @//repo/a.git@ 1 @graph-merge@ @//repo/a.git/objects/" + blob.substr(0, 2) +
                           "/" + blob.substr(2) + "@"),
              std::string::npos);
}

// Two sources that change one file are one conflict for the workspace's
// resolve; a preview of a conflicting merge fails and leaves nothing.
TEST_F(GraphMergeClient, OctopusConflictsAndPreviewsGoNowhere) {
    // The two sources touch different lines of a.txt, and main touches a third. Sharing the file
    // is enough to need a resolve, and a single SendFile stands for both sources.
    Branch("one", "sed -i 's/^one$/1/' a.txt");
    Branch("two", "sed -i 's/^four$/4/' a.txt");
    Branch("dev", "sed -i 's/^two$/theirs/' a.txt");
    const std::string head = OnMain("sed -i 's/^two$/mine/' a.txt");
    ASSERT_TRUE(Push());
    Sync();
    RunResult r = Merge({"one", "two"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-SendFile"), 1) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Merge failed, some file(s) were skipped in interactive resolve.")) << r.AllText();
    r = Merge({"-n", "dev"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The preview reports the conflict without sending the client a file to resolve.
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Merge failed, conflict detected.")) << r.AllText();
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(Resolves(), 0);
    EXPECT_EQ(Ref("refs/heads/main"), head);
}

// Added on both sides with different lines: no base to resolve against,
// so no interactive resolve either.
TEST_F(GraphMergeClient, ABothAddedConflictFailsWithoutResolve) {
    Branch("dev", "echo left > new.txt");
    const std::string head = OnMain("echo right > new.txt");
    ASSERT_TRUE(Push());
    Sync();
    RunResult r = Merge({"dev"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Merge failed, conflict detected for '//repo/a/new.txt'.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(Ref("refs/heads/main"), head);
}

}   // namespace
