// Submits from a task stream's workspace through q9d: the new revisions
// are kept in the task stream's own table, a change of content promotes
// the file's task-stream history and integration records into the
// ordinary tables, and the task stream's workspace reads its own
// revisions back (files, print, sync).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include "kit/tablerows.h"
#include "tests/server/task_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

using SubmitTaskTest = TaskStreamTest;

// The task stream is populated from its mainline (its two files are
// private lazy copies), then its workspace edits one file and adds
// another: both new revisions go to db.revtx; the edited file's history
// and integration records, and the added file, are promoted; the file
// left alone stays private. A second edit promotes only the new revision.
TEST_F(SubmitTaskTest, ContentChangesPromoteTheFilesHistory) {
    ASSERT_NO_FATAL_FAILURE(Populate());
    RunResult r = t.Run("user-sync", {}, {});
    ASSERT_TRUE(r.HasMessage("//s/task/a.txt#1 - added as " + taskWs.Path("a.txt"))) << r.AllText();
    Edit(t, taskWs, "a.txt", "alpha in task\n");
    taskWs.Write("c.txt", "new in task\n");
    ASSERT_TRUE(t.Run("user-add", {}, {"c.txt"}).Released());
    r = t.Run("user-submit", {}, {"-d", "task work"});
    ASSERT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("edit //s/task/a.txt#2")) << r.AllText();

    using V = std::vector<std::string>;
    EXPECT_EQ(Revs(TBL_REVTX, "//s/task/"),
              (V{"//s/task/a.txt#2+", "//s/task/a.txt#1", "//s/task/b.txt#1", "//s/task/c.txt#1+"}));
    EXPECT_EQ(Revs(TBL_REV, "//s/task/"), (V{"//s/task/a.txt#2+", "//s/task/a.txt#1+", "//s/task/c.txt#1+"}));
    EXPECT_EQ(Revs(TBL_REVHX, "//s/task/"), (V{"//s/task/a.txt#2+", "//s/task/c.txt#1+"}));
    EXPECT_EQ(Integs(TBL_INTEGED), (V{"//s/main/a.txt <- //s/task/a.txt", "//s/task/a.txt <- //s/main/a.txt"}));
    EXPECT_EQ(Integs(TBL_INTEGTX).size(), 4u);
    // The new content is an archive of the task stream's own; the branch
    // still shares the mainline's.
    std::string rcs = root.Path("s/task/a.txt,v");
    EXPECT_NE(ShellOutput("rlog " + rcs).find("revision 1.3\n"), std::string::npos) << ShellOutput("rlog " + rcs);
    EXPECT_EQ(ShellOutput("co -q -p1.3 " + rcs), "alpha in task\n");
    EXPECT_FALSE(PathExists(root.Path("s/task/b.txt,v")));

    // Its workspace reads every one of its revisions; another sees the
    // promoted files only.
    r = t.Run("user-files", {}, {"//s/task/..."});
    for (const char *f : {"//s/task/a.txt#2", "//s/task/b.txt#1", "//s/task/c.txt#1"})
        EXPECT_TRUE(r.HasMessage(f)) << f << "\n" << r.AllText();
    r = c.Run("user-files", {}, {"//s/task/..."});
    EXPECT_TRUE(r.HasMessage("//s/task/a.txt#2")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//s/task/b.txt")) << r.AllText();
    EXPECT_EQ(Print(t, "//s/task/a.txt#1"), "alpha\n");
    EXPECT_EQ(Print(t, "//s/task/b.txt"), "beta\n");
    EXPECT_EQ(Print(t, "//s/task/a.txt"), "alpha in task\n");

    // A second edit: only the new revision is added to db.rev.
    Edit(t, taskWs, "a.txt", "alpha again\n");
    r = t.Run("user-submit", {}, {"-d", "again"});
    ASSERT_TRUE(r.HasMessage("Change 4 submitted.")) << r.AllText();
    EXPECT_EQ(Revs(TBL_REV, "//s/task/a.txt"), (V{"//s/task/a.txt#3+", "//s/task/a.txt#2+", "//s/task/a.txt#1+"}));
    EXPECT_EQ(Revs(TBL_REVTX, "//s/task/a.txt"), (V{"//s/task/a.txt#3+", "//s/task/a.txt#2+", "//s/task/a.txt#1"}));

    // Deleting the file it left alone promotes its branch and the delete;
    // the public head is a deleted one. Reverting an edit of a private
    // file gives its content back.
    Edit(t, taskWs, "c.txt", "scratch\n");
    ASSERT_TRUE(t.Run("user-revert", {}, {"c.txt"}).Released());
    EXPECT_EQ(taskWs.Read("c.txt"), "new in task\n");
    r = t.Run("user-delete", {}, {"b.txt"});
    ASSERT_TRUE(r.HasMessage("//s/task/b.txt#1 - opened for delete")) << r.AllText();
    r = t.Run("user-submit", {}, {"-d", "gone"});
    ASSERT_TRUE(r.HasMessage("Change 5 submitted.")) << r.AllText();
    EXPECT_EQ(Revs(TBL_REV, "//s/task/b.txt"), (V{"//s/task/b.txt#2+", "//s/task/b.txt#1+"}));
    EXPECT_EQ(Revs(TBL_REVDX, "//s/task/"), (V{"//s/task/b.txt#2+"}));
    EXPECT_TRUE(Revs(TBL_REVHX, "//s/task/b.txt").empty());

    // A fresh workspace of the task stream syncs to the same content.
    ScratchDir again{"q9task2"};
    StreamClient("task-ws2", "//s/task", again);
    TestClient t2;
    ASSERT_TRUE(Spawn(t2));
    t2.SetWorkspace(again.Dir());
    t2.SetVar("client", "task-ws2");
    r = t2.Run("user-sync", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(again.Read("a.txt"), "alpha again\n");
    EXPECT_FALSE(PathExists(again.Path("b.txt")));
    EXPECT_EQ(again.Read("c.txt"), "new in task\n");
}

}   // namespace

namespace {

// A stream that writes into a task stream's files through an Import+ path
// is refused before any content moves, and its change stays pending.
TEST_F(SubmitTaskTest, ImportPlusIntoATaskStreamIsRefused) {
    c.QueueForm(
        "Stream: //s/other\nOwner: tester\nName: x\nParent: none\nType: mainline\nDescription:\n\tmade\nPaths:\n"
        "\tshare ...\n\timport+ lib/... //s/task/lib/...\n");
    RunResult r = c.Run("user-stream", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("Stream //s/other saved.")) << r.AllText();
    ScratchDir otherWs{"q9other"};
    StreamClient("other-ws", "//s/other", otherWs);
    // A promoted file of the task stream, in the workspace.
    DmrRev rev;
    rev.REdfile.Set("//s/task/lib/l.txt");
    rev.RErev = 1;
    rev.REchange = 1;
    rev.REalazy = 2;
    rev.REafile.Set(rev.REdfile);
    rev.REarev.Set("1.1");
    Put(TBL_REV, rev);
    Put(TBL_REVHX, rev);
    DmrHave h = kit::HaveRow("//other-ws/lib/l.txt", rev.REdfile, 1);
    Put(TBL_HAVE, h);
    ShellOutput("mkdir -p " + otherWs.Path("lib"));
    ReadOnly(otherWs.Write("lib/l.txt", "l\n"));
    TestClient o;
    ASSERT_TRUE(Spawn(o));
    o.SetWorkspace(otherWs.Dir());
    o.SetVar("client", "other-ws");
    Edit(o, otherWs, "lib/l.txt", "changed\n");
    r = o.Run("user-submit", {}, {"-d", "through import+"});
    EXPECT_TRUE(r.HasMessage("Not permitted to update a task stream and Import+ file at the same time '//s/task'."))
        << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    EXPECT_EQ(Revs(TBL_REV, "//s/task/lib/"), (std::vector<std::string>{"//s/task/lib/l.txt#1+"}));
}

}   // namespace

namespace {

// Files of the task stream integrated as copies: from its parent the copy
// stays private; from another stream it is a change of content the
// parent has not seen, so the file is promoted with its records.
TEST_F(SubmitTaskTest, CopiesFromOutsideTheParentArePromoted) {
    ASSERT_NO_FATAL_FAILURE(Populate());
    Edit(c, mainWs, "a.txt", "alpha two\n");
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "main two"}).HasMessage("Change 3 submitted."));
    // A file of another stream sharing the mainline's content.
    DmrRev other;
    other.REdfile.Set("//s/other/b.txt");
    other.RErev = 1;
    other.REchange = 1;
    other.REalazy = 1;
    other.REafile.Set("//s/main/b.txt");
    other.REarev.Set("1.1");
    Put(TBL_REV, other);
    Put(TBL_REVHX, other);
    ASSERT_TRUE(t.Run("user-sync", {}, {}).Released());
    for (auto [file, from, rev] :
         {std::tuple<const char *, const char *, int>{"a.txt", "//s/main/a.txt", 2}, {"b.txt", "//s/other/b.txt", 1}}) {
        DmrWorking w = kit::WorkingRow(("//task-ws/" + std::string(file)).c_str(),
                                       ("//s/task/" + std::string(file)).c_str(), "task-ws", "tester", 1, ActInteg);
        w.WOsize = -1;
        PutOpened(w);
        DmrResolve r;
        r.RStfile.Set(w.WOcfile);
        r.RSffile.Set(from);
        r.RSbfile.Set(from);
        r.RSsfrev = rev - 1;
        r.RSefrev = rev;
        r.RShow = HowCopyFrom;
        r.RSstate = 2;
        Put(TBL_RESOLVE, r);
    }
    RunResult r = t.Run("user-submit", {}, {"-d", "copies"});
    ASSERT_TRUE(r.HasMessage("Change 4 submitted.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();

    using V = std::vector<std::string>;
    EXPECT_EQ(Revs(TBL_REVTX, "//s/task/"),
              (V{"//s/task/a.txt#2", "//s/task/a.txt#1", "//s/task/b.txt#2+", "//s/task/b.txt#1"}));
    EXPECT_EQ(Revs(TBL_REV, "//s/task/"), (V{"//s/task/b.txt#2+", "//s/task/b.txt#1+"}));
    EXPECT_EQ(Integs(TBL_INTEGED), (V{"//s/main/b.txt <- //s/task/b.txt", "//s/other/b.txt <- //s/task/b.txt",
                                      "//s/task/b.txt <- //s/main/b.txt", "//s/task/b.txt <- //s/other/b.txt"}));
    EXPECT_EQ(Integs(TBL_INTEGTX).size(), 8u);
    EXPECT_EQ(Print(t, "//s/task/a.txt"), "alpha two\n");
    EXPECT_EQ(Print(t, "//s/task/b.txt"), "beta\n");
}

}   // namespace
