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
    ShelveDepotFile(n, "//s/task/a.txt", ActEdit, 1, "text", "alpha shelved\n");
    ShelveDepotFile(n, "//s/task/c.txt", ActAdd, 0, "text", "new shelved\n");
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

// Shelved copies into the task stream: from its parent the copy stays
// private and shares the parent's archive; from another stream it is
// content the parent has not seen, so the file is promoted with its
// records. The shelved resolves are consumed.
TEST_F(TaskShelfTest, ShelvedCopiesFromOutsideTheParentArePromoted) {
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
    DmrRev mainA;
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV))
        if (S(rev.REdfile) == "//s/main/a.txt" && rev.RErev == 2) mainA = rev;
    ASSERT_EQ(mainA.RErev, 2);
    int n = NewChange("task-ws");
    ShelveCopy(n, "//s/task/a.txt", ActInteg, 1, mainA, HowCopyFrom);
    ShelveCopy(n, "//s/task/b.txt", ActInteg, 1, other, HowCopyFrom);
    MarkShelved(n);

    RunResult r = t.Run("user-submit", {}, {"-e", std::to_string(n)});
    ASSERT_TRUE(r.HasMessage("Change 4 submitted.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();

    using V = std::vector<std::string>;
    EXPECT_EQ(Revs(TBL_REVTX, "//s/task/"),
              (V{"//s/task/a.txt#2", "//s/task/a.txt#1", "//s/task/b.txt#2+", "//s/task/b.txt#1"}));
    EXPECT_EQ(Revs(TBL_REV, "//s/task/"), (V{"//s/task/b.txt#2+", "//s/task/b.txt#1+"}));
    EXPECT_EQ(Integs(TBL_INTEGED), (V{"//s/main/b.txt <- //s/task/b.txt", "//s/other/b.txt <- //s/task/b.txt",
                                      "//s/task/b.txt <- //s/main/b.txt", "//s/task/b.txt <- //s/other/b.txt"}));
    EXPECT_EQ(Integs(TBL_INTEGTX).size(), 8u);
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REVTX)) {
        if (rev.REchange != 4) continue;
        EXPECT_EQ(S(rev.REafile), S(rev.REdfile) == "//s/task/a.txt" ? "//s/main/a.txt" : "//s/main/b.txt");
        EXPECT_EQ(S(rev.REarev), S(rev.REdfile) == "//s/task/a.txt" ? "1.3" : "1.1") << S(rev.REdfile);
    }
    EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVEX).empty());
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
    EXPECT_TRUE(Locks().empty());
    EXPECT_EQ(Print(t, "//s/task/a.txt"), "alpha two\n");
    EXPECT_EQ(Print(t, "//s/task/b.txt"), "beta\n");
    r = c.Run("user-files", {}, {"//s/task/..."});
    EXPECT_TRUE(r.HasMessage("//s/task/b.txt#2")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//s/task/a.txt")) << r.AllText();
}

// A shelved delete of a private file, submitted from another workspace of
// the task stream, promotes the file's branch and the delete (the public
// head is a deleted one); from a workspace of another stream the shelf is
// refused and kept.
TEST_F(TaskShelfTest, ShelvedDeleteFromAnotherWorkspace) {
    ASSERT_NO_FATAL_FAILURE(Populate());
    int n = NewChange("task-ws");
    ShelveDepotFile(n, "//s/task/b.txt", ActDelete, 1, "text", "");
    MarkShelved(n);

    std::string e = std::to_string(n);
    RunResult r = c.Run("user-submit", {}, {"-e", e});
    EXPECT_TRUE(r.HasMessage("//s/task/b.txt - warning: file not mapped in stream //s/main client")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Submit failed -- fix problems above then use 'q9 submit -e " + e + "'.")) << r.AllText();
    EXPECT_EQ(Rows<DmrWorking>(TBL_WORKINGX).size(), 1u);
    EXPECT_EQ(Rows<DmrRev>(TBL_REVSH).size(), 1u);
    EXPECT_TRUE(Locks().empty());

    ScratchDir again{"q9task2"};
    StreamClient("task-ws2", "//s/task", again);
    TestClient t2;
    ASSERT_TRUE(Spawn(t2));
    t2.SetWorkspace(again.Dir());
    t2.SetVar("client", "task-ws2");
    r = t2.Run("user-submit", {}, {"-e", e});
    ASSERT_TRUE(r.HasMessage("Change " + e + " submitted.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("delete //s/task/b.txt#2")) << r.AllText();

    using V = std::vector<std::string>;
    EXPECT_EQ(Revs(TBL_REVTX, "//s/task/b.txt"), (V{"//s/task/b.txt#2+", "//s/task/b.txt#1"}));
    EXPECT_EQ(Revs(TBL_REV, "//s/task/"), (V{"//s/task/b.txt#2+", "//s/task/b.txt#1+"}));
    EXPECT_EQ(Revs(TBL_REVDX, "//s/task/"), (V{"//s/task/b.txt#2+"}));
    EXPECT_TRUE(Revs(TBL_REVHX, "//s/task/").empty());
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
    EXPECT_EQ(S(Change(n).CHclient), "task-ws2");
    r = c.Run("user-files", {}, {"//s/task/..."});
    EXPECT_TRUE(r.HasMessage("//s/task/b.txt#2 - delete change " + e + " (text)")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//s/task/a.txt")) << r.AllText();
    ASSERT_TRUE(t2.Run("user-sync", {}, {}).Released());
    EXPECT_EQ(again.Read("a.txt"), "alpha\n");
    EXPECT_FALSE(PathExists(again.Path("b.txt")));
}

// A shelved move of a private file whose content did not change: the
// moved file shares the archive its moved-from revision shares (the
// mainline's), both halves are promoted, and the shelf's copy goes.
TEST_F(TaskShelfTest, ShelvedMoveOfAPrivateFileSharesItsArchive) {
    ASSERT_NO_FATAL_FAILURE(Populate());
    int n = NewChange("task-ws");
    ShelveDepotFile(n, "//s/task/m.txt", ActMoveAdd, 0, "text", "alpha\n");
    ShelveDepotFile(n, "//s/task/a.txt", ActMoveDelete, 1, "text", "");
    ASSERT_EQ(remove((Archive("//s/task/a.txt") + ",d/1." + std::to_string(n) + ".gz").c_str()), 0);
    for (DmrWorking w : Rows<DmrWorking>(TBL_WORKINGX)) {
        w.WOmfile.Set(S(w.WOdfile) == "//s/task/m.txt" ? "//s/task/a.txt" : "//s/task/m.txt");
        Put(TBL_WORKINGX, w);
    }
    DmrResolve from;
    from.RStfile.Set(("//" + std::to_string(n) + "/s/task/m.txt").c_str());
    from.RSffile.Set("//s/task/a.txt");
    from.RSefrev = 1;
    from.RShow = HowMovedFrom;
    from.RSstate = 2;
    Put(TBL_RESOLVEX, from);
    MarkShelved(n);

    RunResult r = t.Run("user-submit", {}, {"-e", std::to_string(n)});
    ASSERT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText();
    using V = std::vector<std::string>;
    EXPECT_EQ(Revs(TBL_REVTX, "//s/task/"),
              (V{"//s/task/a.txt#2+", "//s/task/a.txt#1", "//s/task/b.txt#1", "//s/task/m.txt#1+"}));
    EXPECT_EQ(Revs(TBL_REV, "//s/task/"), (V{"//s/task/a.txt#2+", "//s/task/a.txt#1+", "//s/task/m.txt#1+"}));
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV)) {
        if (S(rev.REdfile) != "//s/task/m.txt") continue;
        EXPECT_EQ(rev.REaction, 8);
        EXPECT_EQ(S(rev.REafile) + "#" + S(rev.REarev), "//s/main/a.txt#1.1");
        EXPECT_TRUE(rev.REalazy & 1);
    }
    EXPECT_FALSE(PathExists(Archive("//s/task/m.txt") + ",d/1.3.gz"));
    EXPECT_FALSE(PathExists(Archive("//s/task/m.txt") + ",v"));
    EXPECT_EQ(Print(c, "//s/task/m.txt"), "alpha\n");
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
    ASSERT_TRUE(t.Run("user-sync", {}, {}).Released());
    EXPECT_EQ(taskWs.Read("m.txt"), "alpha\n");
    EXPECT_FALSE(PathExists(taskWs.Path("a.txt")));
}

// The mainline's shelf copies promoted task content up: the mainline file
// shares the task stream's archive, and the records of the copy are kept
// in both integration tables.
TEST_F(TaskShelfTest, MainlineShelfCopiesPromotedTaskContentUp) {
    ASSERT_NO_FATAL_FAILURE(Populate());
    ASSERT_TRUE(t.Run("user-sync", {}, {}).Released());
    Edit(t, taskWs, "a.txt", "alpha in task\n");
    ASSERT_TRUE(t.Run("user-submit", {}, {"-d", "task work"}).HasMessage("Change 3 submitted."));
    DmrRev promoted;
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV))
        if (S(rev.REdfile) == "//s/task/a.txt" && rev.RErev == 2) promoted = rev;
    ASSERT_EQ(promoted.RErev, 2);
    size_t integtx = Integs(TBL_INTEGTX).size();
    int n = NewChange("main-ws");
    ShelveCopy(n, "//s/main/a.txt", ActInteg, 1, promoted, HowCopyFrom);
    MarkShelved(n);

    RunResult r = c.Run("user-submit", {}, {"-e", std::to_string(n)});
    ASSERT_TRUE(r.HasMessage("Change 4 submitted.")) << r.AllText();
    using V = std::vector<std::string>;
    EXPECT_EQ(Revs(TBL_REV, "//s/main/"), (V{"//s/main/a.txt#2", "//s/main/a.txt#1", "//s/main/b.txt#1"}));
    EXPECT_TRUE(Revs(TBL_REVTX, "//s/main/").empty());
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV)) {
        if (S(rev.REdfile) != "//s/main/a.txt" || rev.RErev != 2) continue;
        EXPECT_EQ(S(rev.REafile) + "#" + S(rev.REarev), "//s/task/a.txt#1.3");
    }
    std::vector<std::string> integed = Integs(TBL_INTEGED), tx = Integs(TBL_INTEGTX);
    // The branch's records and the copy's.
    EXPECT_EQ(integed, (V{"//s/main/a.txt <- //s/task/a.txt", "//s/main/a.txt <- //s/task/a.txt",
                          "//s/task/a.txt <- //s/main/a.txt", "//s/task/a.txt <- //s/main/a.txt"}));
    EXPECT_EQ(tx.size(), integtx + 2) << ::testing::PrintToString(tx);
    EXPECT_EQ(Print(c, "//s/main/a.txt"), "alpha in task\n");
    EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVEX).empty());
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
}

// Shelved edits of a task stream's file whose type keeps two revisions:
// each submit purges the oldest beyond the two in both revision tables and
// in the task stream's archive.
TEST_F(TaskShelfTest, ShelvedEditsPurgeOldRevisionsInBothTables) {
    mainWs.Write("x.txt", "one\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+S2", "x.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "main"}).HasMessage("Change 1 submitted."));
    RunResult r = c.Run("user-populate", {}, {"-S", "//s/task"});
    ASSERT_TRUE(r.HasMessage("1 files branched (change 2).")) << r.AllText();
    for (int rev = 1; rev <= 3; rev++) {
        int n = NewChange("task-ws");
        ShelveDepotFile(n, "//s/task/x.txt", ActEdit, rev, "text+S2", "v" + std::to_string(rev + 1) + "\n");
        MarkShelved(n);
        r = t.Run("user-submit", {}, {"-e", std::to_string(n)});
        ASSERT_TRUE(r.HasMessage("Change " + std::to_string(n) + " submitted.")) << r.AllText();
    }
    for (int table : {TBL_REVTX, TBL_REV}) {
        std::vector<std::string> got;
        for (const DmrRev &rev : Rows<DmrRev>(table))
            if (S(rev.REdfile) == "//s/task/x.txt")
                got.push_back(std::to_string(rev.RErev) + (rev.REaction == 6 ? " purged" : " " + S(rev.REarev)));
        EXPECT_EQ(got, (std::vector<std::string>{"4 1.5", "3 1.4", "2 purged", "1 purged"})) << table;
    }
    std::string v = Archive("//s/task/x.txt") + ",v";
    std::string log = ShellOutput("rlog '" + v + "' 2>&1");
    EXPECT_NE(log.find("total revisions: 2;"), std::string::npos) << log;
    EXPECT_EQ(ShellOutput("co -q -p1.5 '" + v + "' 2>/dev/null"), "v4\n");
    EXPECT_EQ(ShellOutput("co -q -p1.4 '" + v + "' 2>/dev/null"), "v3\n");
    EXPECT_EQ(Print(c, "//s/task/x.txt"), "v4\n");
    EXPECT_EQ(ShellOutput("co -q -p1.1 '" + Archive("//s/main/x.txt") + ",v' 2>/dev/null"), "one\n");
}

// A shelve made in the task stream's workspace marks its shelved
// revisions as the task stream's, one made in the mainline's does not;
// submit -e of the task shelf writes task-stream revisions.
TEST_F(TaskShelfTest, ShelveMarksTaskStreamRevisions) {
    ASSERT_NO_FATAL_FAILURE(Populate());
    ASSERT_TRUE(t.Run("user-sync", {}, {}).Released());
    ASSERT_TRUE(c.Run("user-sync", {}, {}).Released());
    struct Case {
        TestClient *cl;
        ScratchDir *dir;
        const char *client, *depotFile;
        int bit;
    } cases[] = {{&t, &taskWs, "task-ws", "//s/task/a.txt", 4}, {&c, &mainWs, "main-ws", "//s/main/a.txt", 0}};
    for (const Case &k : cases) {
        int n = NewChange(k.client);
        std::string num = std::to_string(n);
        chmod(k.dir->Path("a.txt").c_str(), 0644);
        ASSERT_TRUE(k.cl->Run("user-edit", {}, {"-c", num, "a.txt"}).HasMessage("opened for edit"));
        k.dir->Write("a.txt", std::string("shelved by ") + k.client + "\n");
        RunResult r = k.cl->Run("user-shelve", {}, {"-c", num});
        ASSERT_TRUE(r.HasMessage("Change " + num + " files shelved.")) << r.AllText();
        int seen = 0;
        for (const DmrRev &rev : Rows<DmrRev>(TBL_REVSH))
            if (rev.REchange == n) {
                seen++;
                EXPECT_EQ(S(rev.REdfile), k.depotFile);
                EXPECT_EQ(rev.REalazy & 4, k.bit) << k.client;
            }
        EXPECT_EQ(seen, 1) << k.client;
    }
    ASSERT_TRUE(t.Run("user-revert", {}, {"a.txt"}).Released());
    RunResult s = t.Run("user-submit", {}, {"-e", "3"});
    ASSERT_TRUE(s.HasMessage("Change 3 renamed change 5 and submitted.")) << s.AllText();
    EXPECT_EQ(Print(c, "//s/task/a.txt"), "shelved by task-ws\n");
    bool inTask = false;
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REVTX))
        inTask = inTask || (S(rev.REdfile) == "//s/task/a.txt" && rev.RErev == 2);
    EXPECT_TRUE(inTask);
}

}   // namespace
