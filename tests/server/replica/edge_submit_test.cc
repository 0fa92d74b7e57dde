// Two real q9d on loopback: a commit server and an edge server that pulls
// its journal. A change submitted on the edge is shelved there and
// submitted by the commit server; the edge's workspace, pending change and
// shelf follow the commit server's answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/edge_pair_helper.h"
#include "tests/server/wait_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

using EdgeSubmit = EdgeSubmitPair;

TEST_F(EdgeSubmit, SubmitOfAnAddGoesThroughTheCommitServer) {
    RunResult r = AddAndSubmit({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
    EXPECT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText() << Logs();
    // The commit server locked the files for the edge, then submitted.
    const std::string log = commit.g.Log();
    const size_t locked = log.find("'rmt-GlobalLock'"), submitted = log.find("'rmt-SubmitShelf -e 1'");
    EXPECT_NE(locked, std::string::npos) << log;
    EXPECT_NE(submitted, std::string::npos) << log;
    EXPECT_LT(locked, submitted) << log;
    // It holds the revisions, whose archives hold the workspace's files.
    std::vector<DmrRev> revs = commit.Rows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), 2u) << Logs();
    for (const DmrRev &rev : revs) {
        EXPECT_EQ(rev.RErev, 1);
        EXPECT_EQ(rev.REchange, 1);
        const std::string file = S(rev.REdfile).substr(std::string("//depot/").size());
        std::string out;
        ASSERT_EQ(
            RunShell("co -q -p" + S(rev.REarev) + " " + commit.g.root.Path(S(rev.REafile).substr(2)) + " 2>&1", &out),
            0)
            << out;
        EXPECT_EQ(out, ws.Read(file)) << file;
    }
    for (const DmrChange &ch : commit.Rows<DmrChange>(TBL_CHANGE)) EXPECT_EQ(ch.CHstatus & 1, 1) << ch.CHchange;
    // The global locks went with the submit, and the shelf's rows.
    EXPECT_TRUE(commit.Rows<DmrLocks>(TBL_LOCKS).empty()) << Logs();
    EXPECT_TRUE(commit.Rows<DmrWorking>(TBL_WORKING).empty()) << Logs();
    EXPECT_TRUE(commit.Rows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    // Nothing of the shelf, the pending change or the opened files stays
    // on the edge; the submit answered once the pull had brought the
    // submitted change and its revisions here.
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrRev>(TBL_REVSH).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKING).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrChange>(TBL_CHANGEX).empty()) << Logs();
    bool change = false;
    for (const DmrChange &ch : EdgeRows<DmrChange>(TBL_CHANGE)) change |= ch.CHchange == 1 && (ch.CHstatus & 1);
    EXPECT_TRUE(change) << Logs();
    EXPECT_EQ(EdgeRows<DmrRev>(TBL_REV).size(), 2u) << Logs();
    // So the files just submitted are opened again at once.
    RunResult edit = Client()->Run("user-edit", {}, {"a.txt", "b.txt"});
    EXPECT_TRUE(edit.HasMessage("//depot/a.txt#1 - opened for edit")) << edit.AllText() << Logs();
    EXPECT_TRUE(edit.HasMessage("//depot/b.txt#1 - opened for edit")) << edit.AllText() << Logs();
    EXPECT_EQ(EdgeRows<DmrWorking>(TBL_WORKING).size(), 2u) << Logs();
}

// The change form of a submit on the edge comes back through the callback
// that first lets the output so far reach the client.
TEST_F(EdgeSubmit, FormSubmitGoesOnThroughTheFlushingCallback) {
    auto c = Client();
    ws.Write("a.txt", "alpha\n");
    ASSERT_LT(c->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    c->editor = [](const std::string &form) -> std::optional<std::string> {
        std::string edited = form;
        size_t at = edited.find("<enter description here>");
        if (at != std::string::npos) edited.replace(at, 24, "by form");
        return edited;
    };
    RunResult r = c->Run("user-submit");
    EXPECT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText() << Logs();
    bool flushed = false;
    for (const WireMsg &m : r.sent) flushed |= m.func == "dm-SubmitChangeFlush";
    EXPECT_TRUE(flushed) << r.Describe();
    ASSERT_EQ(commit.Rows<DmrRev>(TBL_REV).size(), 1u) << Logs();
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKING).empty()) << Logs();

    // -i: the form comes from the client's input, through the same callback.
    ws.Write("b.txt", "beta\n");
    ASSERT_LT(c->Run("user-add", {}, {"b.txt"}).WorstSeverity(), 2);
    c->QueueForm("Change: new\nDescription:\n\tpiped\nFiles:\n\t//depot/b.txt\n");
    r = c->Run("user-submit", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText() << Logs();
    EXPECT_EQ(r.Count("client-InputData"), 1) << r.Describe();
    EXPECT_EQ(r.Count("client-EditData"), 0) << r.Describe();
    flushed = false;
    for (const WireMsg &m : r.sent) flushed |= m.func == "dm-SubmitChangeFlush";
    EXPECT_TRUE(flushed) << r.Describe();
    EXPECT_EQ(commit.Rows<DmrRev>(TBL_REV).size(), 2u) << Logs();
}

// After the submit the edge's copy of the shelf goes with its archives,
// except those the commit server's revisions read: a text file's shelved
// copy is purged (a journal note says so), a binary file's is the new
// revision's archive and stays.
TEST_F(EdgeSubmit, ShelvedArchivesNoRevisionReadsAreDeleted) {
    auto c = Client();
    const std::string binary("\0\1binary\377", 9);
    ws.Write("a.txt", "alpha\n");
    ws.Write("b.bin", binary);
    ASSERT_LT(c->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    ASSERT_LT(c->Run("user-add", {}, {"-t", "binary", "b.bin"}).WorstSeverity(), 2);
    RunResult r = c->Run("user-submit", {}, {"-d", "x"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText() << Logs();
    EXPECT_FALSE(PathExists(edge.g.root.Path("depot/a.txt,d/1.1.gz")));
    EXPECT_TRUE(PathExists(edge.g.root.Path("depot/b.bin,d/1.1.gz")));
    EXPECT_NE(edge.g.root.Read("journal").find("@dl@ @//depot/a.txt@ @1.1@"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REV).size() == 2; })) << Logs();
    // The binary revision reads the file kept here.
    RunResult p = c->Run("user-print", {}, {"-q", "//depot/b.bin"});
    std::string got = p.binary;
    for (const std::string &t : p.texts) got += t;
    EXPECT_EQ(got, binary) << p.AllText() << Logs();
}

// The lock step names each file with the revision it gets, once; tagged
// output gives the change's counts, then one record per file.
TEST_F(EdgeSubmit, FilesAreListedOncePlainOrTagged) {
    RunResult plain = AddAndSubmit({{"a.txt", "alpha\n"}});
    ASSERT_TRUE(plain.HasMessage("Change 1 submitted.")) << plain.AllText() << Logs();
    const std::string all = plain.AllText();
    const size_t line = all.find("add //depot/a.txt#1");
    EXPECT_NE(line, std::string::npos) << all;
    EXPECT_EQ(all.find("add //depot/a.txt#1", line + 1), std::string::npos) << all;
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REV).size() == 1; })) << Logs();

    auto c = Client();
    ASSERT_LT(c->Run("user-edit", {}, {"a.txt"}).WorstSeverity(), 2);
    ws.Write("a.txt", "alpha two\n");
    ws.Write("b.txt", "beta\n");
    ASSERT_LT(c->Run("user-add", {}, {"b.txt"}).WorstSeverity(), 2);
    RunResult tagged = c->Run("user-submit", {{"tag", ""}}, {"-d", "tagged"});
    ASSERT_EQ(tagged.WorstSeverity(), 0) << tagged.AllText() << Logs();
    std::vector<std::string> files;
    bool counted = false;
    for (const kit::TaggedRecord &t : tagged.records) {
        if (!t.Value("locked").empty()) {
            counted = true;
            EXPECT_EQ(t.Value("change"), "2");
            EXPECT_EQ(t.Value("openFiles"), "2");
            EXPECT_EQ(t.Value("fixes"), "0");
            EXPECT_EQ(t.Value("locked"), "2");
        }
        if (!t.Value("depotFile").empty() && !t.Value("action").empty())
            files.push_back(t.Value("action") + " " + t.Value("depotFile") + "#" + t.Value("rev"));
    }
    EXPECT_TRUE(counted) << tagged.Describe();
    EXPECT_EQ(files, (std::vector<std::string>{"edit //depot/a.txt#2", "add //depot/b.txt#1"})) << tagged.Describe();
}

// The edge's pull held back while the commit server submits: the commit
// server commits, and the edge answers its client only once its pull has
// brought that change here, so that what the client does next sees it.
TEST_F(EdgeSubmit, SubmitAnswersOnceThePullHasBroughtTheChange) {
    const std::string started = commit.g.root.Path("started"), go = commit.g.root.Path("go");
    const std::string script = commit.g.root.Path("hold.sh");
    commit.g.root.Write("hold.sh", "#!/bin/sh\ntouch " + started + "\ni=0\nwhile [ ! -f " + go +
                                       " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\nexit 0\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    commit.WithDm([&](Dm &dm) {
        DmrTrigger t;
        t.TRname.Set("hold");
        t.TRdfile.Set("//depot/...");
        t.TRtrigger = 1;   // change-content
        t.TRaction.Set(StrRef(script));
        kit::PutRow(dm, TBL_TRIGGER, t);
    });
    RunResult r;
    std::atomic<bool> answered{false};
    std::thread submit([&] {
        r = AddAndSubmit({{"a.txt", "alpha\n"}});
        answered = true;
    });
    // While the commit server is inside the submit, the edge's replay of
    // revisions is held: its lock set waits for db.revcx.
    bool held = WaitFor([&] { return access(started.c_str(), F_OK) == 0; }, 30000);
    std::unique_ptr<Dm> edgeDm;
    std::unique_ptr<DbLockSet> hold;
    if (held) {
        edgeDm = std::make_unique<Dm>(GetTableList(), edge.g.root.Dir().c_str(), nullptr, nullptr);
        hold = std::make_unique<DbLockSet>(edgeDm->Env());
        hold->GetDb(TBL_REVCX, DbLockSet::WRITE);
        Error e;
        held = hold->Lock(&e) != 0;
    }
    commit.g.root.Write("go", "");
    // Committed there, and not answered here while the pull is held.
    const bool committed = WaitFor([&] {
        for (const DmrChange &ch : commit.Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == 1 && (ch.CHstatus & 1)) return true;
        return false;
    });
    const bool early = answered;
    hold.reset();
    edgeDm.reset();
    submit.join();
    ASSERT_TRUE(held) << Logs();
    EXPECT_TRUE(committed) << Logs();
    EXPECT_FALSE(early) << r.AllText() << Logs();
    EXPECT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText() << Logs();
    // Here at the answer: no pending change, shelf or opened file; the
    // submitted revision, and the have list holding it.
    EXPECT_TRUE(EdgeRows<DmrChange>(TBL_CHANGEX).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKING).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    std::vector<DmrRev> revs = EdgeRows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), 1u) << Logs();
    EXPECT_EQ(revs[0].REchange, 1);
    std::vector<DmrHave> have = EdgeRows<DmrHave>(TBL_HAVE);
    ASSERT_EQ(have.size(), 1u);
    EXPECT_EQ(have[0].HArev, 1);
}

// What stays opened after the submit: with -r the submitted file is
// opened again at its new revision, with "leaveunchanged" a file the
// change did not alter moves to the default change at its head; both in
// the default change, the have list at those revisions.
TEST_F(EdgeSubmit, ReopenAndLeaveUnchangedKeepFilesOpened) {
    RunResult first = AddAndSubmit({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
    ASSERT_TRUE(first.HasMessage("Change 1 submitted.")) << first.AllText() << Logs();
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REV).size() == 2; })) << Logs();
    struct Case {
        std::vector<std::string> options, edit;
        const char *submitted, *line;
        int aRev;       // a.txt's revision opened afterwards, 0: not opened
        bool bOpened;   // b.txt opened at its new revision
    } cases[] = {
        {{"-f", "leaveunchanged"},
         {"a.txt", "b.txt"},
         "Change 2 submitted.",
         "//depot/a.txt#1 - unchanged, moved to default changelist",
         1,
         false},
        {{"-r"}, {"b.txt"}, "Change 3 submitted.", nullptr, 0, true},
    };
    int bRev = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.options[0]);
        auto c = Client();
        ASSERT_LT(c->Run("user-edit", {}, k.edit).WorstSeverity(), 2);
        ws.Write("b.txt", "beta " + std::to_string(bRev) + "\n");
        std::vector<std::string> args = k.options;
        args.insert(args.end(), {"-d", "again"});
        RunResult r = c->Run("user-submit", {}, args);
        EXPECT_TRUE(r.HasMessage(k.submitted)) << r.AllText() << Logs();
        if (k.line) { EXPECT_TRUE(r.HasMessage(k.line)) << r.AllText(); }
        bRev++;
        int aOpened = 0, bOpened = 0;
        for (const DmrWorking &w : EdgeRows<DmrWorking>(TBL_WORKING)) {
            EXPECT_EQ(w.WOchange, 0) << S(w.WOdfile);
            EXPECT_EQ(w.WOaction, 1) << S(w.WOdfile);
            (S(w.WOdfile) == "//depot/a.txt" ? aOpened : bOpened) = w.WOhrev;
        }
        EXPECT_EQ(aOpened, k.aRev);
        EXPECT_EQ(bOpened, k.bOpened ? bRev : 0);
        for (const DmrHave &h : EdgeRows<DmrHave>(TBL_HAVE))
            EXPECT_EQ(h.HArev, S(h.HAdfile) == "//depot/a.txt" ? 1 : bRev) << S(h.HAdfile);
        // Whatever stays opened is reverted before the next case.
        if (k.aRev || k.bOpened) { ASSERT_LT(c->Run("user-revert", {}, {"-k", "//..."}).WorstSeverity(), 2); }
        ASSERT_TRUE(WaitFor([&] { return (int)EdgeRows<DmrRev>(TBL_REV).size() == 1 + bRev; })) << Logs();
    }
}

// "revertunchanged": the unchanged file is reverted, and read-only again
// in the workspace as a file not opened is.
TEST_F(EdgeSubmit, RevertedUnchangedFileIsReadOnlyAgain) {
    RunResult first = AddAndSubmit({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
    ASSERT_TRUE(first.HasMessage("Change 1 submitted.")) << first.AllText() << Logs();
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REV).size() == 2; })) << Logs();
    auto c = Client();
    ASSERT_LT(c->Run("user-edit", {}, {"a.txt", "b.txt"}).WorstSeverity(), 2);
    struct stat st;
    ASSERT_EQ(stat(ws.Path("a.txt").c_str(), &st), 0);
    ASSERT_NE(st.st_mode & 0200, 0u);
    ws.Write("b.txt", "beta two\n");
    RunResult r = c->Run("user-submit", {}, {"-f", "revertunchanged", "-d", "again"});
    ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText() << Logs();
    // The lock step names every file of the change with the revision it
    // would get, before the shelve finds which are unchanged, as a submit
    // on any server announces each file before its content is compared.
    const std::string all = r.AllText();
    const size_t listed = all.find("edit //depot/a.txt#2"),
                 reverted = all.find("//depot/a.txt#1 - unchanged, reverted");
    EXPECT_NE(listed, std::string::npos) << all;
    EXPECT_NE(reverted, std::string::npos) << all;
    EXPECT_LT(listed, reverted) << all;
    ASSERT_EQ(stat(ws.Path("a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(ws.Read("a.txt"), "alpha\n");
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKING).empty()) << Logs();
}

// "revertunchanged" with a reopen: the changed file is opened again at
// its new revision and stays writable, the unchanged one is reverted and
// read-only. -r beside -f is ignored, as everywhere: the options given
// replace the client's, and only "+reopen" reopens.
TEST_F(EdgeSubmit, RevertUnchangedWithReopenKeepsTheChangedFileOpened) {
    RunResult first = AddAndSubmit({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
    ASSERT_TRUE(first.HasMessage("Change 1 submitted.")) << first.AllText() << Logs();
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REV).size() == 2; })) << Logs();
    struct Case {
        std::vector<std::string> options;
        bool reopened;
    } cases[] = {
        {{"-f", "revertunchanged+reopen"}, true},
        {{"-r", "-f", "revertunchanged"}, false},
    };
    int bRev = 1, change = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.options[1]);
        auto c = Client();
        ASSERT_LT(c->Run("user-edit", {}, {"a.txt", "b.txt"}).WorstSeverity(), 2);
        ws.Write("b.txt", "beta " + std::to_string(bRev) + "\n");
        std::vector<std::string> args = k.options;
        args.insert(args.end(), {"-d", "again"});
        RunResult r = c->Run("user-submit", {}, args);
        bRev++, change++;
        ASSERT_TRUE(r.HasMessage("Change " + std::to_string(change) + " submitted.")) << r.AllText() << Logs();
        EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - unchanged, reverted")) << r.AllText();
        // What the pull brings of the commit server's submit changes
        // nothing of it.
        ASSERT_TRUE(WaitFor([&] { return (int)EdgeRows<DmrRev>(TBL_REV).size() == 1 + bRev; })) << Logs();
        std::vector<DmrWorking> opened = EdgeRows<DmrWorking>(TBL_WORKING);
        ASSERT_EQ(opened.size(), k.reopened ? 1u : 0u) << Logs();
        struct stat st;
        ASSERT_EQ(stat(ws.Path("b.txt").c_str(), &st), 0);
        if (k.reopened) {
            EXPECT_EQ(S(opened[0].WOdfile), "//depot/b.txt");
            EXPECT_EQ(opened[0].WOchange, 0);
            EXPECT_EQ(opened[0].WOaction, 1);
            EXPECT_EQ(opened[0].WOhrev, bRev);
            EXPECT_NE(st.st_mode & 0200, 0u) << std::oct << st.st_mode;
        } else {
            EXPECT_EQ(st.st_mode & 0222, 0u) << std::oct << st.st_mode;
        }
        EXPECT_EQ(ws.Read("b.txt"), "beta " + std::to_string(bRev - 1) + "\n");
        ASSERT_EQ(stat(ws.Path("a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0222, 0u) << std::oct << st.st_mode;
        for (const DmrHave &h : EdgeRows<DmrHave>(TBL_HAVE))
            EXPECT_EQ(h.HArev, S(h.HAdfile) == "//depot/a.txt" ? 1 : bRev) << S(h.HAdfile);
        if (k.reopened) { ASSERT_LT(c->Run("user-revert", {}, {"-k", "//..."}).WorstSeverity(), 2); }
    }
}

// A task stream's workspace on the edge: the commit server's submit keeps
// the new revision in the task stream's own table, and the edge's
// workspace follows as for any other change.
TEST_F(EdgeSubmit, TaskStreamChangeIsSubmittedOnTheCommitServer) {
    ASSERT_NO_FATAL_FAILURE(
        CommitStreams({"Stream: //s/main\nOwner: tester\nName: x\nParent: none\nType: mainline\n",
                       "Stream: //s/task\nOwner: tester\nName: x\nParent: //s/main\nType: task\n"}));
    ScratchDir mainWs("q9main");
    auto mc = commit.Client("main-ws");
    mc->SetWorkspace(mainWs.Dir());
    mc->QueueForm("Client: main-ws\nRoot: " + mainWs.Dir() + "\nStream: //s/main\n");
    ASSERT_TRUE(mc->Run("user-client", {}, {"-i"}).HasMessage("Client main-ws saved.")) << Logs();
    mainWs.Write("a.txt", "alpha\n");
    ASSERT_LT(mc->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    ASSERT_TRUE(mc->Run("user-submit", {}, {"-d", "main"}).HasMessage("Change 1 submitted.")) << Logs();
    RunResult pop = mc->Run("user-populate", {}, {"-S", "//s/task"});
    ASSERT_TRUE(pop.HasMessage("1 files branched (change 2).")) << pop.AllText() << Logs();
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REVTX).size() == 1; })) << Logs();

    ScratchDir taskWs("q9task");
    auto t = edge.Client("task-ws");
    t->SetWorkspace(taskWs.Dir());
    t->QueueForm("Client: task-ws\nRoot: " + taskWs.Dir() + "\nStream: //s/task\n");
    ASSERT_TRUE(t->Run("user-client", {}, {"-i"}).HasMessage("Client task-ws saved.")) << Logs();
    RunResult sync = t->Run("user-sync", {}, {});
    ASSERT_LT(sync.WorstSeverity(), 2) << sync.AllText() << Logs();
    ASSERT_EQ(taskWs.Read("a.txt"), "alpha\n") << sync.AllText();
    ASSERT_LT(t->Run("user-edit", {}, {"a.txt"}).WorstSeverity(), 2);
    taskWs.Write("a.txt", "alpha in task\n");
    RunResult r = t->Run("user-submit", {}, {"-d", "task work"});
    ASSERT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText() << Logs();
    EXPECT_TRUE(r.HasMessage("edit //s/task/a.txt#2")) << r.AllText();
    // The commit server: the task stream's table holds the new revision,
    // whose archive holds the workspace's file.
    std::vector<std::string> revs;
    for (const DmrRev &rev : commit.Rows<DmrRev>(TBL_REVTX)) {
        revs.push_back(S(rev.REdfile) + "#" + std::to_string(rev.RErev));
        if (rev.RErev != 2) continue;
        std::string out;
        ASSERT_EQ(
            RunShell("co -q -p" + S(rev.REarev) + " " + commit.g.root.Path(S(rev.REafile).substr(2)) + " 2>&1", &out),
            0)
            << out;
        EXPECT_EQ(out, "alpha in task\n");
    }
    EXPECT_EQ(revs, (std::vector<std::string>{"//s/task/a.txt#2", "//s/task/a.txt#1"})) << Logs();
    // The edge: nothing opened, the have list at the new revision, and the
    // revision back by the pull.
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKING).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrChange>(TBL_CHANGEX).empty()) << Logs();
    for (const DmrHave &h : EdgeRows<DmrHave>(TBL_HAVE))
        if (S(h.HAdfile) == "//s/task/a.txt") { EXPECT_EQ(h.HArev, 2); }
    EXPECT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REVTX).size() == 2; })) << Logs();
    RunResult files = t->Run("user-files", {}, {"//s/task/..."});
    EXPECT_TRUE(files.HasMessage("//s/task/a.txt#2")) << files.AllText();
}

// A change-submit trigger that fails on the commit server: the edge puts
// the change back as it was, and the commit server's copy stays pending.
TEST_F(EdgeSubmit, FailedSubmitOnTheCommitServerRestoresTheChange) {
    RefusingCommitServer();
    if (HasFatalFailure()) return;
    RunResult r = AddAndSubmit({{"a.txt", "alpha\n"}});
    EXPECT_TRUE(r.HasMessage("Submit aborted -- fix problems then use 'q9 submit -c 1'.")) << r.AllText() << Logs();
    EXPECT_FALSE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    EXPECT_NE(r.AllText().find("refused by the commit server"), std::string::npos) << r.AllText();
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REV).empty());
    bool pendingThere = false;
    for (const DmrChange &ch : commit.Rows<DmrChange>(TBL_CHANGE))
        if (ch.CHchange == 1) pendingThere = !(ch.CHstatus & 1);
    EXPECT_TRUE(pendingThere) << Logs();
    EXPECT_TRUE(commit.Rows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    // The edge: the change pending and no longer being submitted nor
    // shelved, its file still opened in it.
    bool pendingHere = false;
    for (const DmrChange &ch : EdgeRows<DmrChange>(TBL_CHANGE))
        if (ch.CHchange == 1) pendingHere = (ch.CHstatus & (1 | 2 | 8)) == 0;
    EXPECT_TRUE(pendingHere) << Logs();
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    std::vector<DmrWorking> opened = EdgeRows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].WOchange, 1);
    // The commit server answered that it failed: the shelf's archive goes
    // with its rows, journalled.
    EXPECT_FALSE(PathExists(edge.g.root.Path("depot/a.txt,d/1.1.gz")));
    EXPECT_NE(edge.g.root.Read("journal").find("@dl@ @//depot/a.txt@ @1.1@"), std::string::npos);
}

// An "edge-content" trigger that refuses: the commit server is never
// asked, and the change is put back without its shelf or the shelf's
// archives; once the trigger lets it pass, the change goes through.
TEST_F(EdgeSubmit, RefusedEdgeContentPutsTheChangeBackWithoutItsArchives) {
    const std::string script = edge.g.root.Path("content.sh");
    edge.g.root.Write("content.sh", "#!/bin/sh\necho refused on the edge\nexit 1\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    edge.WithDm([&](Dm &dm) {
        DmrTrigger t;
        t.TRname.Set("content");
        t.TRdfile.Set("//depot/...");
        t.TRtrigger = 19;   // edge-content
        t.TRaction.Set(StrRef(script));
        kit::PutRow(dm, TBL_TRIGGER, t);
    });
    const std::string binary("\0\1binary\377", 9);
    auto c = Client();
    ws.Write("a.txt", "alpha\n");
    ws.Write("b.bin", binary);
    ASSERT_LT(c->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    ASSERT_LT(c->Run("user-add", {}, {"-t", "binary", "b.bin"}).WorstSeverity(), 2);
    RunResult r = c->Run("user-submit", {}, {"-d", "x"});
    EXPECT_NE(r.AllText().find("refused on the edge"), std::string::npos) << r.AllText() << Logs();
    EXPECT_FALSE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    EXPECT_EQ(commit.g.Log().find("'rmt-SubmitShelf"), std::string::npos);
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrRev>(TBL_REVSH).empty()) << Logs();
    for (const char *f : {"depot/a.txt,d/1.1.gz", "depot/b.bin,d/1.1.gz"})
        EXPECT_FALSE(PathExists(edge.g.root.Path(f))) << f;
    std::vector<DmrWorking> opened = EdgeRows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 2u);
    for (const DmrWorking &w : opened) EXPECT_EQ(w.WOchange, 1) << S(w.WOdfile);
    edge.g.root.Write("content.sh", "#!/bin/sh\nexit 0\n");
    RunResult again = c->Run("user-submit", {}, {"-c", "1"});
    ASSERT_TRUE(again.HasMessage("Change 1 submitted.")) << again.AllText() << Logs();
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REV).size() == 2; })) << Logs();
    RunResult p = c->Run("user-print", {}, {"-q", "//depot/b.bin"});
    std::string got = p.binary;
    for (const std::string &t : p.texts) got += t;
    EXPECT_EQ(got, binary) << p.AllText() << Logs();
}

// With "submit.unlocklocked" a failed submit releases the files it locked:
// on the edge, and their global locks on the commit server with them.
struct EdgeUnlockingSubmit : EdgeSubmitPair {
    std::vector<std::string> EdgeSettings() const override { return {"submit.unlocklocked=1"}; }
};

TEST_F(EdgeUnlockingSubmit, FailedSubmitReleasesTheGlobalLocks) {
    RefusingCommitServer();
    if (HasFatalFailure()) return;
    RunResult r = AddAndSubmit({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
    ASSERT_TRUE(r.HasMessage("Submit aborted -- fix problems then use 'q9 submit -c 1'.")) << r.AllText() << Logs();
    std::vector<DmrWorking> opened = EdgeRows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 2u);
    for (const DmrWorking &w : opened) EXPECT_EQ(w.WOislocked, 0) << S(w.WOdfile);
    EXPECT_TRUE(commit.Rows<DmrLocks>(TBL_LOCKS).empty()) << Logs();
    EXPECT_TRUE(commit.Rows<DmrWorking>(TBL_WORKING).empty()) << Logs();
    // Nothing holds the files: the next submit goes through.
    commit.g.root.Write("no.sh", "#!/bin/sh\nexit 0\n");
    auto c = Client();
    RunResult again = c->Run("user-submit", {}, {"-c", "1"});
    EXPECT_TRUE(again.HasMessage("Change 1 submitted.")) << again.AllText() << Logs();
}

// A file locked by a workspace of the commit server: the commit server
// refuses the global lock, and the edge clears the global mark it set.
TEST_F(EdgeSubmit, FileLockedOnTheCommitServerIsNotSubmitted) {
    ScratchDir cws("q9cws");
    auto cc = commit.Client("cws");
    cc->SetWorkspace(cws.Dir());
    cc->QueueForm("Client: cws\nRoot: " + cws.Dir() + "\nView:\n\t//depot/... //cws/...\n");
    ASSERT_TRUE(cc->Run("user-client", {}, {"-i"}).HasMessage("Client cws saved.")) << Logs();
    cws.Write("a.txt", "alpha\n");
    ASSERT_LT(cc->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    RunResult first = cc->Run("user-submit", {}, {"-d", "on the commit server"});
    ASSERT_TRUE(first.HasMessage("Change 1 submitted.")) << first.AllText() << Logs();
    ASSERT_LT(cc->Run("user-edit", {}, {"a.txt"}).WorstSeverity(), 2);
    RunResult lock = cc->Run("user-lock", {}, {"a.txt"});
    ASSERT_LT(lock.WorstSeverity(), 2) << lock.AllText();
    ASSERT_TRUE(WaitFor([&] { return EdgeRows<DmrRev>(TBL_REV).size() == 1; })) << Logs();

    auto c = Client();
    // The have list only: the content is the workspace's own.
    ws.Write("a.txt", "alpha\n");
    RunResult sync = c->Run("user-sync", {}, {"-k"});
    ASSERT_LT(sync.WorstSeverity(), 2) << sync.AllText() << Logs();
    ASSERT_LT(c->Run("user-edit", {}, {"a.txt"}).WorstSeverity(), 2);
    ws.Write("a.txt", "alpha from the edge\n");
    RunResult r = c->Run("user-submit", {}, {"-d", "edge"});
    const std::string all = r.AllText();
    const size_t why =
        all.find("File(s) couldn't be locked because they are locked by a workspace on the Commit Server.");
    const size_t failed = all.find("File(s) couldn't be locked.");
    EXPECT_NE(why, std::string::npos) << all << Logs();
    EXPECT_NE(failed, std::string::npos) << all;
    EXPECT_LT(why, failed) << all;
    EXPECT_EQ(all.find("'rmt-SubmitShelf"), std::string::npos);
    std::vector<DmrWorking> opened = EdgeRows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].WOislocked, 1) << Logs();
    EXPECT_EQ(commit.Rows<DmrRev>(TBL_REV).size(), 1u);
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKINGX).empty());
}

// With "rpl.submit.nocopy" and content triggers on the edge the commit
// server copies no archive: it checks that the shelf's archives are where
// it reads them, and an archive that is not there fails the submit.
struct EdgeNoCopySubmit : EdgeSubmitPair {
    std::vector<std::string> EdgeSettings() const override { return {"rpl.submit.nocopy=1"}; }
};

TEST_F(EdgeNoCopySubmit, ArchivesNotSharedFailTheSubmit) {
    edge.WithDm([&](Dm &dm) {
        DmrTrigger t;
        t.TRname.Set("content");
        t.TRdfile.Set("//depot/...");
        t.TRtrigger = 19;   // edge-content
        t.TRaction.Set("/bin/true");
        kit::PutRow(dm, TBL_TRIGGER, t);
    });
    RunResult r = AddAndSubmit({{"a.txt", "alpha\n"}});
    EXPECT_TRUE(r.HasMessage("Transfer of librarian file '//depot/a.txt' failed.")) << r.AllText() << Logs();
    EXPECT_TRUE(r.HasMessage("Submit aborted -- fix problems then use 'q9 submit -c 1'.")) << r.AllText();
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(commit.g.Log().find("'rmt-FileFetch'"), std::string::npos);
    std::vector<DmrWorking> opened = EdgeRows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].WOchange, 1);
    // The archives count as the commit server's too: they stay.
    EXPECT_TRUE(PathExists(edge.g.root.Path("depot/a.txt,d/1.1.gz")));
}

struct EdgeParallelSubmit : EdgeSubmitPair {
    std::vector<std::string> EdgeSettings() const override { return {"net.parallel.max=4"}; }
};

// A parallel submit needs the edge's address for the commit server's
// transfer threads.
TEST_F(EdgeParallelSubmit, WithoutExternalAddressIsRefused) {
    auto c = Client();
    ws.Write("a.txt", "alpha\n");
    ASSERT_LT(c->Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    RunResult r = c->Run("user-submit", {}, {"--parallel", "threads=2", "-d", "x"});
    EXPECT_TRUE(r.HasMessage(
        "Parallel submit requires 'ExternalAddress' field in edge server spec to be set --  cannot submit."))
        << r.AllText() << Logs();
    EXPECT_EQ(commit.g.Log().find("'rmt-GlobalLock'"), std::string::npos);
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REV).empty());
}

}   // namespace
