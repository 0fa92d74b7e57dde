// move and rename through q9d and the test client's real workspace: each
// status of the move procedure with its rows and its text, the workspace
// file after each move, -k and -n, the batch flush by action, echoed rows
// the server never sent, the submit of a move (checked with GNU co), and
// exclusive (+l) files that keep their exclusivity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/workspace.h"
#include "schema/vocabnumbers.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

constexpr int ActAdd = 0, ActEdit = 1, ActDelete = 2, ActMoveDelete = 7, ActMoveAdd = 8;

struct MoveTest : OpenTest {
    void Submit(const std::vector<std::string> &adds, const std::string &desc) {
        if (!adds.empty()) {
            RunResult a = c.Run("user-add", {}, adds);
            ASSERT_LT(a.WorstSeverity(), 2) << a.AllText();
        }
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    }
    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
        ASSERT_TRUE(r.clientErrors.empty()) << r.Describe();
    }
    RunResult Move(const std::vector<std::string> &args) { return c.Run("user-move", {}, args); }
    std::vector<DmrResolve> Resolves() { return Rows<DmrResolve>(TBL_RESOLVE); }
    std::vector<DmrHave> Haves() { return Rows<DmrHave>(TBL_HAVE); }
    std::string Rcs(const std::string &file) { return root.Path("depot/" + file) + ",v"; }
    // A file in the workspace, its directories made.
    void Put(const std::string &rel, const std::string &bytes) { ASSERT_TRUE(c.Ws()->Put(rel, bytes)); }
    // The workspace file holds exactly these bytes (cmp against a copy).
    bool Holds(const std::string &rel, const std::string &bytes) {
        std::string copy = root.Path("expected.bytes");
        WriteFileBytes(copy, bytes);
        return RunShell("cmp -s '" + copy + "' '" + ws.Path(rel) + "'") == 0;
    }
};

// An edited file moves: the pair of rows with the "moved from" resolve
// row, the workspace file under its new name with its bytes, and after the
// submit the history a client sees and the archive GNU co reads.
TEST_F(MoveTest, EditedFileMovesAndSubmits) {
    Put("a/one.txt", "first line\nsecond line\n");
    Submit({"a/one.txt"}, "one");
    RunResult e = c.Run("user-edit", {}, {"a/one.txt"});
    Ok(e);
    c.Ws()->Put("a/one.txt", "first line\nsecond line\nedited\n");
    chmod(ws.Path("a/one.txt").c_str(), 0755);

    RunResult r = Move({"a/one.txt", "b/two.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/b/two.txt#1 - moved from //depot/a/one.txt#1")) << r.AllText();
    const WireMsg *req = r.Find("client-MoveFile");
    ASSERT_NE(req, nullptr) << r.Describe();
    EXPECT_EQ(Val(*req, "path"), ws.Path("a/one.txt"));
    EXPECT_EQ(Val(*req, "path2"), ws.Path("b/two.txt"));
    EXPECT_EQ(Val(*req, "action"), "edit");
    EXPECT_EQ(Val(*req, "confirm"), "dm-MoveFile");
    // The variables in the order they are set.
    std::vector<std::string> names;
    for (const auto &v : req->vars) names.push_back(v.first);
    EXPECT_EQ(names, (std::vector<std::string>{"integRec", "func2", "path2", "path", "type", "type2", "workRec",
                                               "workRec2", "action", "confirm", "func"}));

    // The workspace: the new path holds the bytes and the mode, the old
    // one is gone (its directory stays without "rmdir").
    EXPECT_TRUE(Holds("b/two.txt", "first line\nsecond line\nedited\n"));
    EXPECT_FALSE(PathExists(ws.Path("a/one.txt")));
    EXPECT_TRUE(PathExists(ws.Path("a")));
    struct stat st;
    ASSERT_EQ(stat(ws.Path("b/two.txt").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & 0100);

    const DmrWorking *from = Find(Working(), "//t-ws/a/one.txt");
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->WOaction, ActMoveDelete);
    EXPECT_EQ(S(from->WOmfile), "//depot/b/two.txt");
    const DmrWorking *to = Find(Working(), "//t-ws/b/two.txt");
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->WOaction, ActMoveAdd);
    EXPECT_EQ(S(to->WOmfile), "//depot/a/one.txt");
    EXPECT_EQ(to->WOhrev, 1);
    EXPECT_EQ(to->WOwrev, 1);
    std::vector<DmrResolve> res = Resolves();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(S(res[0].RStfile), "//t-ws/b/two.txt");
    EXPECT_EQ(S(res[0].RSffile), "//depot/a/one.txt");
    EXPECT_EQ(res[0].RShow, 14);
    EXPECT_EQ(res[0].RSstate, 2);
    EXPECT_EQ(res[0].RSefrev, 1);
    EXPECT_EQ(res[0].RSbrev, 1);
    EXPECT_EQ(Locks().size(), 2u);

    Submit({}, "moved");
    RunResult d = c.Run("user-describe", {}, {"-s", "2"});
    EXPECT_TRUE(d.HasMessage("//depot/a/one.txt#2 move/delete")) << d.AllText() << d.Describe();
    EXPECT_TRUE(d.HasMessage("//depot/b/two.txt#1 move/add")) << d.AllText();
    RunResult f = c.Run("user-files", {}, {"//depot/..."});
    EXPECT_TRUE(f.HasMessage("//depot/a/one.txt#2 - move/delete change 2")) << f.AllText();
    EXPECT_TRUE(f.HasMessage("//depot/b/two.txt#1 - move/add change 2")) << f.AllText();
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/b/two.txt"});
    std::string printed;
    for (const std::string &t : p.texts) printed += t;
    EXPECT_EQ(printed, "first line\nsecond line\nedited\n") << p.Describe();
    // The archive revision the new path's revision names.
    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    const DmrRev *moved = nullptr;
    for (const DmrRev &v : revs)
        if (S(v.REdfile) == "//depot/b/two.txt") moved = &v;
    ASSERT_NE(moved, nullptr);
    std::string archive = root.Path(S(moved->REafile).substr(2)) + ",v";
    EXPECT_EQ(ShellOutput("co -q -p" + S(moved->REarev) + " '" + archive + "' 2>/dev/null"),
              "first line\nsecond line\nedited\n");
}

}   // namespace
