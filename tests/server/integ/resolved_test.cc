// "resolved" through q9d: the settled resolves of the workspace as lines,
// as tagged records from api level 55, and the warning of an argument
// without any.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/open_helper.h"

using kit::RunResult;

namespace {

// Fixture for tests that write resolve rows straight into the table and then read back what the
// command lists, so a test picks the exact revisions and state bits without running an integrate
// or a resolve.
struct ResolvedTest : OpenTest {
    // The target is a name relative to the t-ws workspace, the source a full path. The start
    // revision is exclusive: 1 and 3 are listed as #2,#3, and 1 and 2 as #2 alone.
    void PutResolve(const std::string &target, const std::string &source, int sfrev, int efrev, DmIntegHow how,
                    int state, const std::string &base = "", int baseRev = 0) {
        DmrResolve r;
        r.RStfile.Set(("//t-ws/" + target).c_str());
        r.RSffile.Set(source.c_str());
        r.RSsfrev = sfrev;
        r.RSefrev = efrev;
        // The target range is the same for every row; tagged output shows 0 as "#none" and 1 as
        // "#1".
        r.RSstrev = 0;
        r.RSetrev = 1;
        r.RShow = how;
        r.RSstate = state;
        // Without a base the source path stands in for it. A shelved source such as
        // //77/depot/b.txt therefore needs its depot base passed explicitly.
        r.RSbfile.Set((base.empty() ? source : base).c_str());
        r.RSbrev = baseRev;
        Put(TBL_RESOLVE, r);
    }
    // Keeps the order of the messages, so comparing the whole vector also catches extra, missing
    // or reordered lines.
    std::vector<std::string> Lines(const RunResult &r) {
        std::vector<std::string> out;
        for (const auto &m : r.messages) out.push_back(m.Text());
        return out;
    }
};

TEST_F(ResolvedTest, ListsTheSettledKinds) {
    PutOpened(Opened("t-ws", "a.txt", ActInteg, 1));
    PutOpened(Opened("t-ws", "c.txt", ActInteg, 1));
    PutOpened(Opened("t-ws", "d.txt", ActInteg, 1));
    PutOpened(Opened("t-ws", "q.txt", ActInteg, 1));
    PutResolve("a.txt", "//depot/b.txt", 1, 3, HowMovedFromUndid, 0x2, "//depot/b.txt", 1);   // moved from/undid
    PutResolve("c.txt", "//depot/b.txt", 1, 2, HowMergeFrom, 0x2 | 0x100, "//depot/b.txt", 1);
    // State 0x1 lacks the 0x2 bit that the listed rows carry, so d.txt must not show up below.
    PutResolve("d.txt", "//depot/b.txt", 1, 2, HowMergeFrom, 0x1);
    PutResolve("q.txt", "//77/depot/b.txt", 0, 1, HowCopyFrom, 0x2, "//depot/b.txt", 1);

    RunResult r = c.Run("user-resolved", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Four rows give four lines: a.txt yields two from its one combined row, d.txt none.
    EXPECT_EQ(Lines(r), (std::vector<std::string>{
                            ws.Path("a.txt") + " - moved from //depot/b.txt#2,#3",
                            ws.Path("a.txt") + " - undid //depot/b.txt#2,#3",
                            ws.Path("c.txt") + " - merge from //depot/b.txt#2",
                            ws.Path("q.txt") + " - copy from //depot/b.txt@=77",
                        }))
        << r.AllText();

    // With the base: a merge shows it, a copy keeps the short form.
    r = c.Run("user-resolved", {}, {"-o", "c.txt", "q.txt"});
    EXPECT_EQ(Lines(r), (std::vector<std::string>{
                            ws.Path("c.txt") + " - merge from //depot/b.txt#2 base //depot/b.txt#1",
                            ws.Path("q.txt") + " - copy from //depot/b.txt@=77",
                        }))
        << r.AllText();

    // An argument without settled resolves is reported, the next listed.
    r = c.Run("user-resolved", {}, {"d.txt", "c.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The warning repeats the argument as typed, not the workspace path that listed files get.
    EXPECT_TRUE(r.HasMessage("d.txt - no file(s) resolved.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage(ws.Path("c.txt") + " - merge from //depot/b.txt#2")) << r.AllText();
}

TEST_F(ResolvedTest, TaggedFromApiLevel55) {
    // Opened in the reverse of the expected output, so a listing that followed the order of these
    // puts would fail.
    PutOpened(Opened("t-ws", "q.txt", ActInteg, 1));
    PutOpened(Opened("t-ws", "c.txt", ActInteg, 1));
    // The extra 0x8 bit makes this one row report twice, as content and as filetype.
    PutResolve("c.txt", "//depot/b.txt", 1, 2, HowMergeFrom, 0x2 | 0x8, "//depot/b.txt", 1);
    PutResolve("q.txt", "//77/depot/b.txt", 0, 1, HowCopyFrom, 0x2, "//depot/b.txt", 1);

    kit::TestClient tc;
    tc.ProtocolVars().emplace_back("api", "55");
    ASSERT_TRUE(Spawn(tc));
    tc.SetWorkspace(ws.Dir());
    tc.SetVar("client", "t-ws");
    RunResult r = tc.Run("user-resolved", {{"tag", ""}}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Must be an ASSERT: the next line indexes three records, and fewer would read past the end.
    ASSERT_EQ(r.records.size(), 3u) << r.Describe();
    // These references point into r.records, so they must not be used once r is assigned again
    // below.
    const auto &content = r.records[0], &type = r.records[1], &shelf = r.records[2];
    EXPECT_EQ(content.Value("path"), ws.Path("c.txt"));
    EXPECT_EQ(content.Value("toFile"), "//t-ws/c.txt");
    EXPECT_EQ(content.Value("fromFile"), "//depot/b.txt");
    // Tagged output gives the stored exclusive start, 1, where the text form prints #2.
    EXPECT_EQ(content.Value("startFromRev"), "#1");
    EXPECT_EQ(content.Value("endFromRev"), "#2");
    EXPECT_EQ(content.Value("startToRev"), "#none");
    EXPECT_EQ(content.Value("endToRev"), "#1");
    EXPECT_EQ(content.Value("how"), "merge from");
    EXPECT_EQ(content.Value("resolveType"), "content");
    // The tag is absent for a depot source, not present and empty.
    EXPECT_EQ(content.Get("shelvedChange"), nullptr);
    EXPECT_EQ(type.Value("resolveType"), "filetype");
    // The stored //77/depot/b.txt is split into the depot path and the change number.
    EXPECT_EQ(shelf.Value("fromFile"), "//depot/b.txt");
    EXPECT_EQ(shelf.Value("shelvedChange"), "77");
    EXPECT_EQ(shelf.Value("how"), "copy from");

    // The api level is the connection's.
    kit::TestClient old;
    old.ProtocolVars().emplace_back("api", "54");
    ASSERT_TRUE(Spawn(old));
    old.SetWorkspace(ws.Dir());
    old.SetVar("client", "t-ws");
    r = old.Run("user-resolved", {{"tag", ""}}, {});
    // The tag variable is sent here too, yet level 54 gets plain messages for the same rows.
    EXPECT_TRUE(r.records.empty()) << r.Describe();
    EXPECT_EQ(Lines(r), (std::vector<std::string>{
                            ws.Path("c.txt") + " - merge from //depot/b.txt#2",
                            ws.Path("c.txt") + " - resolved filetype from //depot/b.txt#2",
                            ws.Path("q.txt") + " - copy from //depot/b.txt@=77",
                        }))
        << r.AllText();
}

TEST_F(ResolvedTest, UsageAndEmptyWorkspace) {
    // No rows are put in this test, so the second run finds nothing to list.
    RunResult r = c.Run("user-resolved", {}, {"-x"});
    EXPECT_TRUE(r.HasMessage("Usage: resolved [ -o ] [files...]")) << r.AllText();
    r = c.Run("user-resolved", {}, {});
    EXPECT_TRUE(r.HasMessage("No file(s) resolved.")) << r.AllText();
}

}   // namespace
