// Reports of a task stream's files through q9d: a workspace of the task
// stream sees the revisions kept apart in db.revtx (files, print, sizes,
// dirs, changes, describe); another workspace does not.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

const std::string A1 = "one\ntwo\nthree\nfour\n";
const std::string A2 = "one\n2\nthree\nfour\nfive\n";

// Change 1 adds //depot/main/a.txt and sub/c.txt, change 2 branches them
// into the mainline //s/main, change 3 populates the task stream //s/task
// (db.revtx), change 4 edits //depot/main/a.txt, and change 5 edits
// //s/task/a.txt in the task stream, its content that of change 4 (as a
// lazy copy would share it). "t-task" works in the task stream.
struct TaskReportsTest : ReportServer {
    ScratchDir taskWs{"q9task"};
    ScratchDir tmp{"q9diff"};

    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }

    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        SaveStream("//s/main", "none", "mainline");
        SaveStream("//s/task", "//s/main", "task");
        if (HasFatalFailure()) return;
        RunShell("mkdir -p " + ws.Path("main/sub"));
        ws.Write("main/a.txt", A1);
        ws.Write("main/sub/c.txt", "sea\n");
        Ok(c.Run("user-add", {}, {"main/a.txt", "main/sub/c.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-populate", {}, {"-d", "main", "//depot/main/...", "//s/main/..."}));
        Ok(c.Run("user-populate", {}, {"-d", "task", "-S", "//s/task"}));
        Ok(c.Run("user-edit", {}, {"main/a.txt"}));
        ws.Write("main/a.txt", A2);
        Ok(c.Run("user-submit", {}, {"-d", "edit on main"}));
        if (HasFatalFailure()) return;

        DmrRev edit;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (r.REdfile == "//depot/main/a.txt" && r.RErev == 2) edit = r;
        ASSERT_EQ(edit.REchange, 4);
        edit.REdfile.Set("//s/task/a.txt");
        edit.REchange = 5;
        edit.REalazy |= 1;
        PutRow(TBL_REVTX, &edit);
        Change(5, 5, 0x01, "tester", "edit in the task\n", "//s/task/...");
        DmrChange ch;
        for (const DmrChange &x : Rows<DmrChange>(TBL_CHANGE))
            if (x.CHchange == 5) ch = x;
        ch.CHclient.Set("t-task");
        PutRow(TBL_CHANGE, &ch);
        DmrCounter counter;
        counter.COname.Set("change");
        counter.COvalue.Set("5");
        PutRow(TBL_COUNTERS, &counter);

        c.SetWorkspace(taskWs.Dir());
        c.SetVar("client", "t-task");
        c.QueueForm("Client: t-task\nRoot: " + taskWs.Dir() + "\nStream: //s/task\n");
        RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client t-task saved.")) << r.AllText();
    }

    void SaveStream(const std::string &name, const std::string &parent, const std::string &type) {
        c.QueueForm("Stream: " + name + "\nOwner: tester\nName: x\nParent: " + parent + "\nType: " + type +
                    "\nDescription:\n\tmade\nPaths:\n\tshare ...\n");
        RunResult r = c.Run("user-stream", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Stream " + name + " saved.")) << r.AllText();
    }
    // Runs as the workspace of the mainline's depot instead.
    RunResult AsOther(const char *func, const std::vector<std::string> &args) {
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
        std::ofstream(tmp.Path("a1")) << A1;
        std::ofstream(tmp.Path("a2")) << A2;
        return Shell("diff '" + tmp.Path("a1") + "' '" + tmp.Path("a2") + "'");
    }
};

TEST_F(TaskReportsTest, FileListingsSeeTheTaskStreamsRevisions) {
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
    EXPECT_EQ(Text(Untagged("user-print", {"-q", "//s/task/a.txt"})), Co(2));
    EXPECT_EQ(Text(Untagged("user-print", {"-q", "//s/task/a.txt#1"})), Co(1));

    // Outside the task stream its revisions are not there.
    RunResult o = AsOther("user-files", {"//s/task/..."});
    EXPECT_TRUE(o.HasMessage("//s/task/... - no such file(s).")) << o.AllText();
    EXPECT_EQ(Lines(AsOther("user-files", {"//s/..."})),
              "//s/main/a.txt#1 - branch change 2 (text)\n"
              "//s/main/sub/c.txt#1 - branch change 2 (text)");
}

}   // namespace
