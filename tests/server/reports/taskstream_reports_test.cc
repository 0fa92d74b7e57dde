// Reports of a task stream's files through q9d: a workspace of the task
// stream sees the revisions kept apart in db.revtx (files, print, sizes,
// dirs, changes, describe); another workspace does not.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// A1 is 19 bytes and A2 is 22, so a size alone tells which text a revision holds. Between them one
// line is changed and one is added, which gives the diffs two hunks.
const std::string A1 = "one\ntwo\nthree\nfour\n";
const std::string A2 = "one\n2\nthree\nfour\nfive\n";

// Change 1 adds //depot/main/a.txt and sub/c.txt, change 2 branches them
// into the mainline //s/main, change 3 populates the task stream //s/task
// (db.revtx), change 4 edits //depot/main/a.txt, and change 5 edits
// //s/task/a.txt in the task stream, its content that of change 4 (as a
// lazy copy would share it). "t-task" works in the task stream.
struct TaskReportsTest : ReportServer {
    // A root of its own keeps the files of t-task apart from those of t-ws in ws.
    ScratchDir taskWs{"q9task"};
    ScratchDir tmp{"q9diff"};

    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }

    void SetUp() override {
        ReportServer::SetUp();
        // A failed ASSERT leaves only the function it stands in, so SetUp has to ask after each
        // group of calls whether to go on.
        if (HasFatalFailure()) return;
        // The mainline is saved first because the task stream names it as its parent.
        SaveStream("//s/main", "none", "mainline");
        SaveStream("//s/task", "//s/main", "task");
        if (HasFatalFailure()) return;
        RunShell("mkdir -p " + ws.Path("main/sub"));
        ws.Write("main/a.txt", A1);
        ws.Write("main/sub/c.txt", "sea\n");
        // The commands from here on take change numbers 1 to 4 in turn. The expected listings
        // spell those numbers out, so a submit or populate added in between would shift them all.
        Ok(c.Run("user-add", {}, {"main/a.txt", "main/sub/c.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-populate", {}, {"-d", "main", "//depot/main/...", "//s/main/..."}));
        Ok(c.Run("user-populate", {}, {"-d", "task", "-S", "//s/task"}));
        // The edit comes after both populates, so the branched revisions keep the text A1 and only
        // //depot/main/a.txt#2 has A2.
        Ok(c.Run("user-edit", {}, {"main/a.txt"}));
        ws.Write("main/a.txt", A2);
        Ok(c.Run("user-submit", {}, {"-d", "edit on main"}));
        if (HasFatalFailure()) return;

        DmrRev edit;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (r.REdfile == "//depot/main/a.txt" && r.RErev == 2) edit = r;
        // Confirms that the commands above used exactly four changes, which leaves 5 free for the
        // row made by hand.
        ASSERT_EQ(edit.REchange, 4);
        // Only the file, the change and the lazy bit are altered. The revision number stays 2, and
        // the archive columns still lead to the text of //depot/main/a.txt#2, so no new archive is
        // needed.
        edit.REdfile.Set("//s/task/a.txt");
        edit.REchange = 5;
        edit.REalazy |= 1;
        PutRow(TBL_REVTX, &edit);
        Change(5, 5, 0x01, "tester", "edit in the task\n", "//s/task/...");
        // The row just written is read back so that only its client changes. Describe must later
        // show it as tester@t-task.
        DmrChange ch;
        for (const DmrChange &x : Rows<DmrChange>(TBL_CHANGE))
            if (x.CHchange == 5) ch = x;
        ch.CHclient.Set("t-task");
        PutRow(TBL_CHANGE, &ch);
        // Change 5 was written as a bare row, with no command to move the counters, so both are
        // raised to match it.
        for (const char *name : {"change", "maxCommitChange"}) {
            DmrCounter counter;
            counter.COname.Set(name);
            counter.COvalue.Set("5");
            PutRow(TBL_COUNTERS, &counter);
        }

        // From here on c acts as t-task. This waits until the end because the add, edit and
        // submits above work on files in ws. The client name and the directory must always be
        // switched together.
        c.SetWorkspace(taskWs.Dir());
        c.SetVar("client", "t-task");
        c.QueueForm("Client: t-task\nRoot: " + taskWs.Dir() + "\nStream: //s/task\n");
        RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client t-task saved.")) << r.AllText();
    }

    void SaveStream(const std::string &name, const std::string &parent, const std::string &type) {
        // The form is queued before the run, since "-i" takes its input from the client. The
        // ASSERT below ends only this helper, so callers check HasFatalFailure.
        c.QueueForm("Stream: " + name + "\nOwner: tester\nName: x\nParent: " + parent + "\nType: " + type +
                    "\nDescription:\n\tmade\nPaths:\n\tshare ...\n");
        RunResult r = c.Run("user-stream", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Stream " + name + " saved.")) << r.AllText();
    }
    // Runs as the workspace of the mainline's depot instead.
    RunResult AsOther(const char *func, const std::vector<std::string> &args) {
        // Both the client name and the directory are switched, and both are put back before
        // returning, so the next call runs as t-task again.
        c.SetVar("client", "t-ws");
        c.SetWorkspace(ws.Dir());
        RunResult r = Untagged(func, args);
        c.SetVar("client", "t-task");
        c.SetWorkspace(taskWs.Dir());
        return r;
    }
    static std::string Text(const RunResult &r) {
        std::string out;
        for (const std::string &t : r.texts) out += t;
        // File content can arrive as text or as binary messages. The binary part goes last, so the
        // order between the two kinds is not kept.
        return out + r.binary;
    }
    // The text GNU co gives for a revision of //depot/main/a.txt.
    std::string Co(int rev) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (r.REdfile == "//depot/main/a.txt" && r.RErev == rev)
                return ShellOutput("co -q -p" + std::string(r.REarev.Text()) + " " + root.Path("depot/main/a.txt,v"));
        return "<no revision>";
    }
    std::string GnuDiff() {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before diff reads them.
        std::ofstream(tmp.Path("a1")) << A1;
        std::ofstream(tmp.Path("a2")) << A2;
        return Shell("diff '" + tmp.Path("a1") + "' '" + tmp.Path("a2") + "'");
    }
};

TEST_F(TaskReportsTest, FileListingsSeeTheTaskStreamsRevisions) {
    // At @3 the edit of change 5 is out of range and a.txt falls back to #1. "@=5" and "@>3" leave
    // out sub/c.txt, whose only revision is from change 3. The -s total is 22 bytes for a.txt#2
    // plus 4 for "sea\n", so 26.
    struct Case {
        const char *func;
        std::vector<std::string> args;
        std::string lines;
    } cases[] = {
        // clang-format off
        {"user-files", {"//s/task/..."},
         "//s/task/a.txt#2 - edit change 5 (text)\n//s/task/sub/c.txt#1 - branch change 3 (text)"},
        {"user-files", {"-a", "//s/task/a.txt"},
         "//s/task/a.txt#2 - edit change 5 (text)\n//s/task/a.txt#1 - branch change 3 (text)"},
        {"user-files", {"//s/task/a.txt#1"}, "//s/task/a.txt#1 - branch change 3 (text)"},
        {"user-files", {"//s/task/...@3"},
         "//s/task/a.txt#1 - branch change 3 (text)\n//s/task/sub/c.txt#1 - branch change 3 (text)"},
        {"user-files", {"//t-task/a.txt"}, "//s/task/a.txt#2 - edit change 5 (text)"},
        {"user-files", {"//s/task/...@=5"}, "//s/task/a.txt#2 - edit change 5 (text)"},
        {"user-files", {"//s/task/...@>3"}, "//s/task/a.txt#2 - edit change 5 (text)"},
        {"user-sizes", {"//s/task/a.txt"}, "//s/task/a.txt#2 " + std::to_string(A2.size()) + " bytes"},
        {"user-sizes", {"-s", "//s/task/..."},
         "//s/task/... 2 files " + std::to_string(A2.size() + 4) + " bytes"},
        {"user-dirs", {"//s/task/*"}, "//s/task/sub"},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = Untagged(k.func, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Lines(r), k.lines) << k.func << " " << k.args.back();
    }
    // Revision #2 shares the archive text of //depot/main/a.txt#2, and #1 was branched from its #1
    // by way of the mainline, so co on that one archive gives both expected texts.
    EXPECT_EQ(Text(Untagged("user-print", {"-q", "//s/task/a.txt"})), Co(2));
    EXPECT_EQ(Text(Untagged("user-print", {"-q", "//s/task/a.txt#1"})), Co(1));

    // Outside the task stream its revisions are not there.
    RunResult o = AsOther("user-files", {"//s/task/..."});
    EXPECT_TRUE(o.HasMessage("//s/task/... - no such file(s).")) << o.AllText();
    // The wider path does match for this workspace, but only with the mainline's files.
    EXPECT_EQ(Lines(AsOther("user-files", {"//s/..."})),
              "//s/main/a.txt#1 - branch change 2 (text)\n"
              "//s/main/sub/c.txt#1 - branch change 2 (text)");
}

// The change numbers of an untagged listing, in order.
std::string Numbers(const RunResult &r) {
    std::string out;
    for (const kit::ClientMessage &m : r.messages) {
        std::string t = m.Text();
        if (t.rfind("Change ", 0) != 0) continue;
        // The number starts at offset 7, just after "Change ". In "Change 12 on" the next space is
        // at 9, so 9 - 7 = 2 characters are taken.
        out += (out.empty() ? "" : " ") + t.substr(7, t.find(' ', 7) - 7);
    }
    return out;
}

// A free function that takes the fixture, so the same cases run under the default configuration
// and under the lowered threshold and must give the same answers.
void ExpectTaskChanges(TaskReportsTest &t) {
    // Change 4 is never listed, since it touched only //depot/main/a.txt. With -i the history of
    // sub/c.txt is followed back through its branches: 3 in the task stream, 2 in the mainline, 1
    // in the depot.
    struct Case {
        std::vector<std::string> args;
        std::string numbers;
    } cases[] = {
        // clang-format off
        {{"//s/task/..."}, "5 3"},
        {{"//s/..."}, "5 3 2"},
        {{"//t-task/a.txt"}, "5 3"},
        {{"-m", "1", "//s/task/..."}, "5"},
        {{"//s/task/...@<5"}, "3"},
        {{"//s/task/...@5,@5"}, "5"},
        {{"-i", "//s/task/sub/c.txt"}, "3 2 1"},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = t.Untagged("user-changes", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Numbers(r), k.numbers) << k.args.back() << "\n" << r.AllText();
    }
    EXPECT_EQ(Numbers(t.AsOther("user-changes", {"//s/..."})), "2");

    RunResult f = t.Untagged("user-changes", {"--show-files", "//s/task/..."});
    std::string all = ReportServer::Lines(f);
    // The positions must rise, so each file has to stand below its own change, with the newer
    // change first.
    size_t c5 = all.find("Change 5 on"), a2 = all.find("//s/task/a.txt#2 edit"), c3 = all.find("Change 3 on"),
           c1 = all.find("//s/task/sub/c.txt#1 branch");
    // Only the last position needs this check. npos is the largest size_t, so if one of the other
    // three were missing, its own EXPECT_LT would fail.
    ASSERT_NE(c1, std::string::npos) << all;
    EXPECT_LT(c5, a2);
    EXPECT_LT(a2, c3);
    EXPECT_LT(c3, c1);
}

TEST_F(TaskReportsTest, ChangesOfTheTaskStream) { ExpectTaskChanges(*this); }

// A path with at least "dm.changes.thresh2" revisions in db.rev is answered
// by walking the changes, which knows nothing of db.revtx: a task stream's
// workspace never takes that plan.
struct TaskReportsWalkTest : TaskReportsTest {
    void Configure() override {
        // The override replaces the base version, so it has to call it, or the two depots would
        // not be set up.
        TaskReportsTest::Configure();
        // With the threshold at 1 a single db.rev row is enough. "//s/..." matches the mainline's
        // two, so only the client's task stream keeps this query from walking the changes.
        Config("any", "dm.changes.thresh2", "1");
    }
};

TEST_F(TaskReportsWalkTest, ChangesOfTheTaskStreamNeverWalkTheChangeTable) { ExpectTaskChanges(*this); }

TEST_F(TaskReportsTest, DescribeReadsTheTaskStreamsRevisions) {
    RunResult r = Untagged("user-describe", {"5"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string text = Text(r);
    // rfind with position 0 tests only the start of the text.
    EXPECT_EQ(text.rfind("Change 5 by tester@t-task on ", 0), 0u) << text;
    EXPECT_TRUE(r.HasMessage("//s/task/a.txt#2 edit")) << r.AllText();
    const std::string head = "\n==== //s/task/a.txt#2 (text) ====\n\n";
    size_t at = text.find(head);
    // Without the heading the substr below would start from a meaningless offset.
    ASSERT_NE(at, std::string::npos) << text;
    std::string gnu = GnuDiff();
    // If diff printed nothing, a describe without any diff would compare equal.
    ASSERT_FALSE(gnu.empty());
    // Change 5 has one file, so everything after its heading must be the diff, to the last byte.
    EXPECT_EQ(text.substr(at + head.size()), gnu);

    RunResult s = Untagged("user-describe", {"-s", "3"});
    EXPECT_TRUE(s.HasMessage("//s/task/a.txt#1 branch")) << s.AllText();
    EXPECT_TRUE(s.HasMessage("//s/task/sub/c.txt#1 branch")) << s.AllText();
    // The limit of one file keeps a.txt, which sorts before sub/c.txt.
    RunResult m = Untagged("user-describe", {"-s", "-m", "1", "3"});
    EXPECT_TRUE(m.HasMessage("//s/task/a.txt#1 branch")) << m.AllText();
    EXPECT_FALSE(m.HasMessage("//s/task/sub/c.txt#1 branch")) << m.AllText();

    // The whole change comes back as one record, with its files numbered from 0 in the field
    // names.
    RunResult tg = c.Run("user-describe", {{"tag", ""}}, {"-s", "5"});
    ASSERT_EQ(tg.records.size(), 1u) << tg.Describe();
    EXPECT_EQ(tg.records[0].Value("depotFile0"), "//s/task/a.txt");
    EXPECT_EQ(tg.records[0].Value("rev0"), "2");
    EXPECT_EQ(tg.records[0].Value("fileSize0"), std::to_string(A2.size()));

    // Another workspace sees the change, not the task stream's files.
    RunResult o = AsOther("user-describe", {"-s", "5"});
    EXPECT_TRUE(o.Released()) << o.Describe();
    EXPECT_FALSE(o.HasMessage("//s/task/a.txt#2 edit")) << o.AllText();
    // The mainline's own changes read db.rev as before.
    EXPECT_TRUE(Untagged("user-describe", {"-s", "2"}).HasMessage("//s/main/a.txt#1 branch"));
}

// Rows of the task stream written straight into the root: change 6 moves
// a.txt#2 to b.txt, change 7 is another user's restricted edit of
// sub/c.txt, and change 8 shelves a.txt opened at #2 with the text of
// //depot/main/a.txt#1.
struct TaskRowsTest : TaskReportsTest {
    // A revision that is not found gives a default row, so callers must name one that the base
    // SetUp has created.
    DmrRev TaskRev(const char *file, int rev) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVTX))
            if (r.REdfile == file && r.RErev == rev) return r;
        return DmrRev();
    }
    void SetUp() override {
        TaskReportsTest::SetUp();
        if (HasFatalFailure()) return;
        // Starting from a copy of a.txt#2 keeps the archive columns, so b.txt#1 has the same text
        // as its source.
        DmrRev moved = TaskRev("//s/task/a.txt", 2);
        moved.REdfile.Set("//s/task/b.txt");
        moved.RErev = 1;
        moved.REaction = ActMoveAdd;
        moved.REchange = 6;
        PutRow(TBL_REVTX, &moved);
        DmrInteged in;
        in.INtfile.Set("//s/task/b.txt");
        in.INffile.Set("//s/task/a.txt");
        // The source revision is 2 and the target's is 1, which describe prints as "b.txt#1 moved
        // from a.txt#2".
        in.INefrev = 2;
        in.INetrev = 1;
        in.INhow = HowMovedFrom;
        in.INchange = 6;
        PutRow(TBL_INTEGTX, &in);
        Change(6, 6, 0x01, "tester", "move\n", "//s/task/...");

        DmrRev edit = TaskRev("//s/task/sub/c.txt", 1);
        edit.RErev = 2;
        edit.REaction = ActEdit;
        edit.REchange = 7;
        PutRow(TBL_REVTX, &edit);
        // The flags are those of change 6 plus 0x04, which marks this change as restricted. Its
        // user is "other" while the tests run as tester, so ownership cannot be what reveals it.
        Change(7, 7, 0x05, "other", "secret\n", "//s/task/...");

        Change(8, 8, 0x02, "tester", "shelved\n", "");
        // The shelved file's client is the change number, "8", and its revision 2 is the base that
        // the diff is made against.
        DmrWorking w = kit::WorkingRow("//8/a.txt", "//s/task/a.txt", "8", "tester", 2, ActEdit, 8);
        PutRow(TBL_WORKINGX, &w);
        // The shelf takes its text from #1 because its base, #2, already holds A2. With the same
        // text on both sides the diff would be empty.
        DmrRev shelf;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (r.REdfile == "//depot/main/a.txt" && r.RErev == 1) shelf = r;
        shelf.REdfile.Set("//s/task/a.txt");
        // This is the revision the file was opened at, the same 2 as in the working row, not the
        // next one.
        shelf.RErev = 2;
        shelf.REaction = ActEdit;
        shelf.REchange = 8;
        PutRow(TBL_REVSH, &shelf);
        for (const char *name : {"change", "maxCommitChange"}) {
            DmrCounter counter;
            counter.COname.Set(name);
            // The first letter tells the two names apart. "change" goes to 8, the highest number
            // in use, and "maxCommitChange" to 7, because change 8 is only shelved.
            counter.COvalue.Set(name[0] == 'c' ? "8" : "7");
            PutRow(TBL_COUNTERS, &counter);
        }
    }
};

TEST_F(TaskRowsTest, MovesShelvesAndRestrictedChangesOfTheTaskStream) {
    // The move's source is found through db.integtx, in db.revtx.
    RunResult u = Untagged("user-describe", {"6"});
    EXPECT_TRUE(u.HasMessage("//s/task/b.txt#1 moved from //s/task/a.txt#2")) << u.AllText();
    RunResult t = c.Run("user-describe", {{"tag", ""}}, {"6"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("fromFile0"), "//s/task/a.txt");
    EXPECT_EQ(t.records[0].Value("fromRev0"), "2");

    // The shelved edit is compared with its base, the task stream's #2.
    std::string shelf = Text(Untagged("user-describe", {"-S", "8"}));
    const std::string head = "\n==== //s/task/a.txt#2 (text) ====\n\n";
    size_t at = shelf.find(head);
    ASSERT_NE(at, std::string::npos) << shelf;
    std::ofstream(tmp.Path("a1")) << A1;
    std::ofstream(tmp.Path("a2")) << A2;
    // The base A2 comes first and the shelved A1 second, the reverse of GnuDiff, so that helper
    // cannot be used here.
    EXPECT_EQ(shelf.substr(at + head.size()), Shell("diff '" + tmp.Path("a2") + "' '" + tmp.Path("a1") + "'"));

    // Another user's restricted change shows where its task revisions can
    // be seen.
    RunResult r = c.Run("user-describe", {{"tag", ""}}, {"-s", "7"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("desc"), "secret\n");
    EXPECT_EQ(r.records[0].Value("depotFile0"), "//s/task/sub/c.txt");
    // Change 8 is missing because it is not submitted.
    EXPECT_EQ(Numbers(Untagged("user-changes", {"-s", "submitted"})), "7 6 5 4 3 2 1");
    // The only file of change 7 is in db.revtx, which this workspace does not see, so the
    // restricted change drops out. Changes 5 and 6 have only task files too, but they are not
    // restricted and stay listed.
    EXPECT_EQ(Numbers(AsOther("user-changes", {"-s", "submitted"})), "6 5 4 3 2 1");
}

}   // namespace
