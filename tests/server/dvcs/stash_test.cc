// stash through q9d: the tangent stashes that "tangent -s" leaves, listed
// and restored one at a time into new pending changes; the command's
// other uses answer as an unknown command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/shelf_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// The tests run q9d commands through a test client, then check the replies and the table rows the
// server leaves behind. Relocate builds the history they need: three submits of one file, then a
// tangent that moves two of them and leaves a stash row for each. The listing is read back as
// records, while the restore is judged by its message and by the working, change, description and
// stash rows. The last test skips that history and writes its own stash row.
struct StashTest : ShelfRows<OpenTest> {
    void Configure() override { Config("any", "server.allowrewrite", "1"); }
    void Submit(const std::string &content, bool add, const std::string &description) {
        if (!add) {
            ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
            // Mode 0644 gives the owner write permission before the new content is written,
            // whatever mode the edit left. An edit is opened before the write, while an add comes
            // after it, when the file exists on disk.
            chmod(ws.Path("a.txt").c_str(), 0644);
        }
        ws.Write("a.txt", content);
        if (add) { ASSERT_TRUE(c.Run("user-add", {}, {"a.txt"}).Released()); }
        RunResult s = c.Run("user-submit", {}, {"-d", description});
        ASSERT_TRUE(s.Released() && s.WorstSeverity() < 3) << s.Describe();
    }
    // Changes 2 and 3 relocated into the tangent depot, each with a stash.
    void Relocate() {
        // Numbering matters here: these submits become changes 1, 2 and 3, so "-c 2" moves changes
        // 2 and 3, and the next new change is 4.
        Submit("one\n", true, "first");
        Submit("two\n", false, "second");
        Submit("three\n", false, "third");
        RunResult t = c.Run("user-tangent", {}, {"-s", "-c", "2", "//depot/a.txt"});
        ASSERT_TRUE(t.HasMessage("2 conflicting change(s) were relocated to '//tangent/000001/...'.")) << t.AllText();
    }
    // Sets the tag variable so that the listing can be read as records. The restores call c.Run
    // without it and check message text.
    RunResult Stash(const std::vector<std::string> &args) { return c.Run("user-stash", {{"tag", ""}}, args); }
};

TEST_F(StashTest, OtherUsesAnswerAsAnUnknownCommand) {
    const std::string unknown = "Unknown command.  Try 'q9 help' for info.";
    RunResult none = Stash({});
    EXPECT_TRUE(none.HasMessage(unknown)) << none.AllText();
    // An extra argument after -l gives two messages, the argument error and the unknown command
    // answer, and both are checked.
    RunResult arg = Stash({"-l", "x"});
    EXPECT_TRUE(arg.HasMessage("Unexpected arguments.")) << arg.AllText();
    EXPECT_TRUE(arg.HasMessage(unknown)) << arg.AllText();
}

TEST_F(StashTest, TangentStashesAreListedAndRestoredInKeyOrder) {
    Relocate();
    // A failed ASSERT in a helper returns only from that helper, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
    RunResult l = Stash({"-l"});
    ASSERT_TRUE(l.Released()) << l.Describe();
    ASSERT_EQ(l.records.size(), 2u) << l.Describe();
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(l.records[i].Value("client"), "t-ws");
        EXPECT_EQ(l.records[i].Value("id"), "//tangent/000001/...");
        EXPECT_EQ(l.records[i].Value("type"), "tangent");
        // Sequence numbers start at 0 and follow change order: i = 0 is change 2, and i = 1 is
        // change 3.
        EXPECT_EQ(l.records[i].Value("seq"), std::to_string(i));
        EXPECT_EQ(l.records[i].Value("change"), std::to_string(i + 2));
    }

    // The first: change 2's content again, pending in a new change with
    // its description; the other row stays.
    RunResult u = c.Run("user-stash", {}, {"-u"});
    ASSERT_TRUE(u.Released()) << u.Describe();
    EXPECT_TRUE(u.HasMessage("Use 'q9 submit -c 4' to submit file(s) in pending change 4.")) << u.AllText();
    std::vector<DmrWorking> opened = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(S(opened[0].WOdfile), "//depot/a.txt");
    EXPECT_EQ(opened[0].WOchange, 4);
    EXPECT_EQ(Change(4).CHstatus & 1, 0);
    // Descriptions live in their own table, keyed by change number. If no row has key 4, the
    // string stays empty and the comparison fails. The stored text ends in a newline that the
    // submit argument did not have.
    std::string description;
    for (const DmrDesc &d : Rows<DmrDesc>(TBL_DESC))
        if (d.DEkey == 4) description = S(d.DEdesc);
    EXPECT_EQ(description, "second\n");
    std::vector<DmrStash> left = Rows<DmrStash>(TBL_STASH);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].SSchange, 3);
}

TEST_F(StashTest, RestoreWithoutATangentStashDoesNothing) {
    DmrStash s;
    s.SSclient.Set("t-ws");
    s.SSid.Set("//stream/main");
    // The row belongs to this client but has type 0 and a stream as its id, so it is the kind of
    // stash, not its owner, that keeps -u from taking it.
    s.SStype = 0;
    s.SSchange = 7;
    PutRow(TBL_STASH, &s);
    RunResult u = c.Run("user-stash", {}, {"-u"});
    ASSERT_TRUE(u.Released()) << u.Describe();
    EXPECT_EQ(u.WorstSeverity(), 0) << u.AllText();
    EXPECT_EQ(Rows<DmrStash>(TBL_STASH).size(), 1u);
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
}

}   // namespace
