// submit -e of a shelved change of a task stream's workspace through q9d:
// the shelf's content becomes task-stream revisions, the changed files are
// promoted as for a plain submit from the task stream, and the shelf is
// cleared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/shelf_helper.h"
#include "tests/server/task_helper.h"

using kit::RunResult;

namespace {

using TaskShelfTest = ShelfRows<TaskStreamTest>;

// The task stream's workspace shelves an edit of a.txt and an add of
// c.txt and submits the shelf: both revisions go to db.revtx, the edited
// file's history and the added file to db.rev as well, each archive holds
// what was shelved, b.txt stays private, and only the task stream's
// workspace reads the private file.
TEST_F(TaskShelfTest, ShelfOfATaskWorkspacePromotesChangedFiles) {
    ASSERT_NO_FATAL_FAILURE(Populate());
    ASSERT_TRUE(t.Run("user-sync", {}, {}).Released());
    int n = NewChange("task-ws");
    ASSERT_EQ(n, 3);
    ShelveDepotFile(n, "//s/task/a.txt", 1, 1, "text", "alpha shelved\n");
    ShelveDepotFile(n, "//s/task/c.txt", 0, 0, "text", "new shelved\n");
    MarkShelved(n);

    RunResult r = t.Run("user-submit", {}, {"-e", "3"});
    ASSERT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("edit //s/task/a.txt#2")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("add //s/task/c.txt#1")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();

    using V = std::vector<std::string>;
    EXPECT_EQ(Revs(TBL_REVTX, "//s/task/"),
              (V{"//s/task/a.txt#2+", "//s/task/a.txt#1", "//s/task/b.txt#1", "//s/task/c.txt#1+"}));
    EXPECT_EQ(Revs(TBL_REV, "//s/task/"), (V{"//s/task/a.txt#2+", "//s/task/a.txt#1+", "//s/task/c.txt#1+"}));
    EXPECT_EQ(Revs(TBL_REVHX, "//s/task/"), (V{"//s/task/a.txt#2+", "//s/task/c.txt#1+"}));
    EXPECT_EQ(Integs(TBL_INTEGED), (V{"//s/main/a.txt <- //s/task/a.txt", "//s/task/a.txt <- //s/main/a.txt"}));
    EXPECT_EQ(Integs(TBL_INTEGTX).size(), 4u);

    // Each archive holds what was shelved, at the shelf's revision; the
    // shelf's compressed copies are gone.
    for (const auto &[file, text] : {std::pair<std::string, std::string>{"//s/task/a.txt", "alpha shelved\n"},
                                     {"//s/task/c.txt", "new shelved\n"}}) {
        std::string v = Archive(file) + ",v";
        EXPECT_EQ(ShellOutput("co -q -p1.3 '" + v + "' 2>/dev/null"), text) << ShellOutput("rlog '" + v + "' 2>&1");
        EXPECT_FALSE(PathExists(Archive(file) + ",d/1.3.gz")) << file;
    }
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REVTX)) {
        if (rev.REchange != 3) continue;
        EXPECT_EQ(S(rev.REarev), "1.3") << S(rev.REdfile);
    }
    EXPECT_FALSE(PathExists(Archive("//s/task/b.txt") + ",v"));

    // The shelf and its locks are gone; the change is submitted.
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
    EXPECT_TRUE(Locks().empty());
    EXPECT_TRUE(Working().empty());
    EXPECT_EQ(Change(3).CHstatus & 3, 1);
    EXPECT_EQ(S(Change(3).CHclient), "task-ws");

    // The task stream's workspace reads all its revisions; the mainline's
    // sees the promoted files only.
    r = t.Run("user-files", {}, {"//s/task/..."});
    for (const char *f : {"//s/task/a.txt#2", "//s/task/b.txt#1", "//s/task/c.txt#1"})
        EXPECT_TRUE(r.HasMessage(f)) << f << "\n" << r.AllText();
    r = c.Run("user-files", {}, {"//s/task/..."});
    EXPECT_TRUE(r.HasMessage("//s/task/a.txt#2")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//s/task/c.txt#1")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//s/task/b.txt")) << r.AllText();
    EXPECT_EQ(Print(c, "//s/task/a.txt"), "alpha shelved\n");
    EXPECT_EQ(Print(c, "//s/task/c.txt"), "new shelved\n");
    EXPECT_EQ(Print(t, "//s/task/b.txt"), "beta\n");

    // The workspace syncs to the submitted content.
    ASSERT_TRUE(t.Run("user-sync", {}, {}).Released());
    EXPECT_EQ(taskWs.Read("a.txt"), "alpha shelved\n");
    EXPECT_EQ(taskWs.Read("c.txt"), "new shelved\n");
}

}   // namespace
