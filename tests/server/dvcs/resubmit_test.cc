// resubmit between two real q9d: F (the client's server) fetches from A
// with -u or -t, which turns F's conflicting local changes into
// unsubmitted shelves or tangents; resubmit replays them onto the new
// head. Merged content is checked against diff3 -m.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

const char *const Base = "1\n2\n3\n4\n5\n6\n7\n8\n";

struct ResubmitTest : ReportServer {
    ScratchDir aroot{"q9resubA"};
    ScratchDir aws{"q9resubAws"};
    ScratchDir atmp{"q9resubAtmp"};
    ScratchDir oracle{"q9resubO"};
    kit::ServerProcess aproc;
    kit::TestClient a;

    void Configure() override {
        Config("any", "server.allowfetch", "1");
        Config("any", "server.allowrewrite", "1");
    }
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        aroot.Write("server.id", "A1\n");
        {
            Dm dm(GetTableList(), aroot.Dir().c_str(), nullptr, nullptr);
            Error e;
            dm.SetConfig(StrRef("any"), StrRef("server.allowfetch"), StrRef("2"), nullptr, 0, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            dm.JournalFlush(&e);
        }
        ASSERT_TRUE(aproc.Start(aroot.Dir(), {"-L", aroot.Path("log")}, {"TEMP=" + atmp.Dir()})) << aproc.Why();
        ASSERT_TRUE(a.Connect(aproc.Port()));
        a.SetWorkspace(aws.Dir());
        a.SetVar("client", "a-ws");
        a.QueueForm("Client: a-ws\nRoot: " + aws.Dir() + "\nView:\n\t//depot/... //a-ws/...\n");
        ASSERT_TRUE(a.Run("user-client", {}, {"-i"}).Released());
        c.QueueForm("RemoteID:\torigin\n\nAddress:\t127.0.0.1:" + std::to_string(aproc.Port()) +
                    "\n\nOwner:\ttester\n\nOptions:\tunlocked nocompress copyrcs\n\nDepotMap:\n\t//... //...\n");
        Ok(Untagged("user-remote", {"-i"}));
    }
    void AOk(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    void Edit(kit::TestClient &cl, ScratchDir &dir, const std::string &file, const std::string &text,
              const char *desc) {
        RunResult o = cl.Run("user-edit", {}, {file});
        ASSERT_TRUE(o.Released()) << o.Describe();
        dir.Write(file, text);
        RunResult s = cl.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(s.Released() && s.WorstSeverity() < 2) << s.Describe();
    }
    // A's history fetched to F, then both sides change: F's three local
    // changes (a.c below A's edit, b.c that A leaves alone, d.c that A
    // deletes) are unsubmitted by fetch -u.
    void Diverge(const std::string &mineA = std::string(Base) + "mine\n") {
        RunShell("mkdir -p " + aws.Path("main"));
        for (const char *f : {"main/a.c", "main/b.c", "main/d.c"}) aws.Write(f, Base);
        AOk(a.Run("user-add", {}, {"main/a.c", "main/b.c", "main/d.c"}));
        AOk(a.Run("user-submit", {}, {"-d", "first"}));
        Ok(Untagged("user-fetch", {}));
        Edit(c, ws, "main/a.c", mineA, "mine a");
        Edit(c, ws, "main/b.c", std::string(Base) + "b too\n", "mine b");
        Edit(c, ws, "main/d.c", std::string(Base) + "d kept\n", "mine d");
        Edit(a, aws, "main/a.c", std::string("theirs\n") + Base, "theirs a");
        AOk(a.Run("user-delete", {}, {"main/d.c"}));
        AOk(a.Run("user-submit", {}, {"-d", "theirs d"}));
        RunResult u = Untagged("user-fetch", {"-u"});
        ASSERT_TRUE(u.Released()) << u.Describe();
        ASSERT_TRUE(u.HasMessage("One or more changes were unsubmitted")) << u.AllText();
    }
    // One local change of a.c against A's edit of its first line, moved
    // into a tangent by fetch -t.
    void Relocate(const std::string &mine) {
        RunShell("mkdir -p " + aws.Path("main"));
        aws.Write("main/a.c", Base);
        AOk(a.Run("user-add", {}, {"main/a.c"}));
        AOk(a.Run("user-submit", {}, {"-d", "first"}));
        Ok(Untagged("user-fetch", {}));
        Edit(c, ws, "main/a.c", mine, "mine a");
        Edit(a, aws, "main/a.c", std::string("theirs\n") + Base, "theirs a");
        RunResult t = Untagged("user-fetch", {"-t"});
        ASSERT_TRUE(t.HasMessage("conflicting change(s) were relocated to '")) << t.AllText();
    }
    std::vector<DmrChange> Unsubmitted() {
        std::vector<DmrChange> out;
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if ((ch.CHstatus & 0x22) == 0x22) out.push_back(ch);
        return out;
    }
    std::string Diff3(const std::string &yours, const std::string &base, const std::string &theirs) {
        oracle.Write("y", yours);
        oracle.Write("b", base);
        oracle.Write("t", theirs);
        return ShellOutput("diff3 -m " + oracle.Path("y") + " " + oracle.Path("b") + " " + oracle.Path("t"));
    }
    RunResult Resubmit(const std::vector<std::string> &args) { return Untagged("user-resubmit", args); }
    // The change numbers offered, one per "Current change:".
    static std::vector<int> Offered(const RunResult &r) {
        std::vector<int> out;
        for (size_t i = 0; i + 1 < r.messages.size(); i++)
            if (r.messages[i].Text() == "Current change:") out.push_back(atoi(r.messages[i + 1].Text().c_str() + 7));
        return out;
    }
    std::vector<DmrChange> Submitted(const std::string &desc) {
        std::vector<DmrChange> out;
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if ((ch.CHstatus & 1) && S(ch.CHdesc).rfind(desc, 0) == 0) out.push_back(ch);
        return out;
    }
    std::string Head(const std::string &file) {
        int rev = 0, action = 0;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == file && r.RErev > rev) {
                rev = r.RErev;
                action = r.REaction;
            }
        return std::to_string(rev) + "/" + std::to_string(action);
    }
};

// -l lists the three oldest first; -m submits them onto the new head and
// deletes their shelves; the merged file is diff3's result and the edit
// of the file deleted upstream comes back as an add.
TEST_F(ResubmitTest, MergeSubmitsEveryUnsubmittedChangeOntoTheNewHead) {
    Diverge();
    if (HasFatalFailure()) return;
    std::vector<DmrChange> waiting = Unsubmitted();
    ASSERT_EQ(waiting.size(), 3u);
    std::sort(waiting.begin(), waiting.end(),
              [](const DmrChange &x, const DmrChange &y) { return x.CHchange < y.CHchange; });

    RunResult l = Resubmit({"-l"});
    ASSERT_TRUE(l.Released()) << l.Describe();
    std::string expected = "Unsubmitted changes:";
    const char *descs[] = {"mine a", "mine b", "mine d"};
    for (size_t i = 0; i < 3; i++) {
        std::string date = ShellOutput("TZ=UTC date -d @" + std::to_string(waiting[i].CHdate) + " '+%Y/%m/%d %T'");
        while (!date.empty() && date.back() == '\n') date.pop_back();
        expected +=
            "\nChange " + std::to_string(waiting[i].CHchange) + " on " + date + " by tester@t-ws '" + descs[i] + " '";
    }
    EXPECT_EQ(Lines(l), expected);

    RunResult m = Resubmit({"-m"});
    ASSERT_TRUE(m.Released()) << m.Describe();
    EXPECT_LT(m.WorstSeverity(), 3) << m.AllText() << ShellOutput("cat " + root.Path("log"));
    EXPECT_TRUE(Unsubmitted().empty());
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) EXPECT_EQ(ch.CHstatus & 0x2, 0) << ch.CHchange;
    std::vector<DmrWorking> shelved = Rows<DmrWorking>(TBL_WORKINGX);
    EXPECT_TRUE(shelved.empty());
    EXPECT_EQ(ws.Read("main/a.c"), Diff3(std::string(Base) + "mine\n", Base, std::string("theirs\n") + Base));
    EXPECT_EQ(ws.Read("main/b.c"), std::string(Base) + "b too\n");
    EXPECT_EQ(ws.Read("main/d.c"), std::string(Base) + "d kept\n");
    // d.c: deleted upstream (#2), added again by the resubmit (#3).
    EXPECT_EQ(Head("//depot/main/d.c"), "3/0");
    Ok(c.Run("user-sync", {}, {"-f"}));
    EXPECT_EQ(ws.Read("main/a.c"), Diff3(std::string(Base) + "mine\n", Base, std::string("theirs\n") + Base));
    RunResult again = Resubmit({"-l"});
    ASSERT_TRUE(again.Released()) << again.Describe();
    EXPECT_TRUE(again.messages.empty()) << again.AllText();
}

// A conflict stops -m with the halt advice; resolving and resuming with
// -R submits the change and goes on with the rest.
TEST_F(ResubmitTest, ConflictHaltsAndResumeSubmitsAfterResolve) {
    Diverge("theirs or mine\n" + std::string(Base));
    if (HasFatalFailure()) return;
    RunResult m = Resubmit({"-m"});
    ASSERT_TRUE(m.Released()) << m.Describe();
    EXPECT_TRUE(
        m.HasMessage("After resolving merge conflicts, run resubmit with the '-R' flag to resume the "
                     "resubmit process."))
        << m.AllText();
    EXPECT_TRUE(m.HasMessage("Merges still pending -- use 'resolve' to merge files.")) << m.AllText();
    EXPECT_EQ(Unsubmitted().size(), 3u);

    // Without -R open files refuse a new run.
    RunResult refused = Resubmit({"-m"});
    EXPECT_TRUE(refused.HasMessage("Can't resubmit while files are open.")) << refused.AllText();

    Ok(c.Run("user-resolve", {}, {"-ay", "//..."}));
    RunResult r = Resubmit({"-m", "-R"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_TRUE(Unsubmitted().empty()) << r.AllText();
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
    EXPECT_EQ(ws.Read("main/a.c"), "theirs or mine\n" + std::string(Base));
    EXPECT_EQ(ws.Read("main/b.c"), std::string(Base) + "b too\n");
}

TEST_F(ResubmitTest, RefusalsAndResumeCases) {
    const std::string usage = "Usage: resubmit [ [ -l | -e | -m ] | [ -i [ [ -r remote ] file[revRange]... ] [ -R ]";
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{}}, {{"-l", "-m"}}, {{"-e", "-i"}}, {{"-l", "-R"}}, {{"-m", "a.c"}}, {{"-i", "-c", "3", "a.c"}}};
    for (const Case &k : cases) {
        RunResult r = Resubmit(k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(usage)) << ::testing::PrintToString(k.args) << r.AllText();
        EXPECT_EQ(r.WorstSeverity(), 3);
    }
    // Nothing to resume and nothing open: silent success; -l says nothing.
    for (const char *mode : {"-m", "-e"}) {
        RunResult r = Resubmit({mode, "-R"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.messages.empty()) << r.AllText();
    }
    RunResult l = Resubmit({"-l"});
    ASSERT_TRUE(l.Released()) << l.Describe();
    EXPECT_TRUE(l.messages.empty()) << l.AllText();

    // Open files with nothing to resume: the open-files refusal.
    ws.Write("x.c", "x\n");
    Ok(c.Run("user-add", {}, {"x.c"}));
    RunResult open = Resubmit({"-m", "-R"});
    EXPECT_TRUE(open.HasMessage("Can't resubmit while files are open.")) << open.AllText();
    Ok(c.Run("user-revert", {}, {"x.c"}));

    // An edge server refuses.
    ServeAs("edge1", "edge-server");
    kit::TestClient edge;
    ASSERT_TRUE(Spawn(edge));
    edge.SetVar("client", "t-ws");
    RunResult rep = edge.Run("user-resubmit", {}, {"-l"});
    ASSERT_TRUE(rep.Released()) << rep.Describe();
    EXPECT_TRUE(rep.HasMessage("Replica does not support this command.")) << rep.AllText();
}

// Two unsubmitted changes; files opened in both: resume names the first
// file of the second change.
TEST_F(ResubmitTest, ResumeRefusesFilesOpenInTwoChanges) {
    Diverge();
    if (HasFatalFailure()) return;
    std::vector<DmrChange> waiting = Unsubmitted();
    std::sort(waiting.begin(), waiting.end(),
              [](const DmrChange &x, const DmrChange &y) { return x.CHchange < y.CHchange; });
    // -e brings the first change back without resolving it.
    RunResult e = Resubmit({"-e"});
    ASSERT_TRUE(e.Released()) << e.Describe();
    EXPECT_TRUE(e.HasMessage("Merges still pending -- use 'resolve' to merge files.")) << e.AllText();
    std::vector<DmrWorking> opened = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].WOchange, waiting[0].CHchange);
    ws.Write("z.c", "z\n");
    Ok(c.Run("user-add", {}, {"z.c"}));
    Ok(c.Run("user-reopen", {}, {"-c", std::to_string(waiting[1].CHchange), "z.c"}));
    RunResult r = Resubmit({"-m", "-R"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Can't resume resubmit, //depot/z.c#none is open in change " +
                             std::to_string(waiting[1].CHchange) + ", not " + std::to_string(waiting[0].CHchange) +
                             "."))
        << r.AllText();
}

// A scripted interactive run: help, a wrong answer, a view, a skip, the
// beginning again, a squash into the next change's submit, the change
// form, and quit.
TEST_F(ResubmitTest, InteractiveLoopAnswersEachAction) {
    Diverge();
    if (HasFatalFailure()) return;
    std::vector<std::string> prompts;
    std::vector<std::string> script = {"?", "xx", "v", "s", "b", "a", "m", "c", "l", "R", "d"};
    size_t next = 0;
    c.typed = [&](const std::string &prompt) -> std::optional<std::string> {
        prompts.push_back(prompt);
        if (next >= script.size()) return std::nullopt;
        return script[next++];
    };
    std::string formSeen;
    c.editor = [&](const std::string &form) -> std::optional<std::string> {
        formSeen = form;
        std::string edited = form;
        const size_t at = edited.find("\tmine d");
        if (at != std::string::npos) edited.replace(at, 8, "\treworded d");
        return edited;
    };
    RunResult r = Resubmit({"-i"});
    c.typed = nullptr;
    c.editor = nullptr;
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText();
    ASSERT_EQ(next, script.size()) << r.AllText();
    for (const std::string &p : prompts)
        EXPECT_EQ(p, "Specify next action ( l/m/e/c/r/R/s/d/b/v/V/a/q ) or ? for help: ");
    EXPECT_EQ(Offered(r), (std::vector<int>{3, 3, 3, 3, 4, 3, 4, 5, 5, 5, 5})) << r.AllText();
    EXPECT_TRUE(
        r.HasMessage("    The following actions are available:\n"
                     "\tc\t\tModify the change description for this change\n"
                     "\tm\t\tMerge this change, then submit if no conflicts\n"
                     "\te\t\tMerge this change, then exit for further editing\n"
                     "\tr\t\tInteractively resolve this change, then\n"
                     "\t                submit if no conflicts\n"
                     "\ta\t\tAdd (squash) this change into the next unsubmitted\n"
                     "\t                change\n"
                     "\ts\t\tSkip this change and move on to the next\n"
                     "\td\t\tDelete this change without submitting it\n"
                     "\tb\t\tBegin again from the earliest remaining change\n"
                     "\tl\t\tList the changes remaining to be processed\n"
                     "\tv\t\tView the current change in short form\n"
                     "\tV\t\tView the current change with full diffs\n"
                     "\tR\t\tDisplay the status of resolved and unresolved merges\n"
                     "\tq\t\tQuit the resubmit operation\n"
                     "\t?\t\tDisplay this help."))
        << r.AllText();
    EXPECT_TRUE(r.HasMessage("Action 'xx' is not a valid choice.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/main/a.c#1 edit")) << r.AllText();
    EXPECT_NE(formSeen.find("\tmine d"), std::string::npos) << formSeen;
    EXPECT_TRUE(r.HasMessage("by tester@t-ws 'reworded d '")) << r.AllText();

    // "l" lists from the current change on.
    EXPECT_TRUE(r.HasMessage("Unsubmitted changes:")) << r.AllText();

    // Change 3 went into change 4's submit: one new change with both files;
    // change 3 and both shelves are gone; "d" deleted change 5.
    std::vector<DmrChange> done = Submitted("mine b");
    ASSERT_EQ(done.size(), 1u) << r.AllText();
    // The squashed edit of a.c is merged with A's, not dropped.
    EXPECT_EQ(ws.Read("main/a.c"), Diff3(std::string(Base) + "mine\n", Base, std::string("theirs\n") + Base));
    int files = 0;
    for (const DmrRev &v : Rows<DmrRev>(TBL_REV)) files += v.REchange == done[0].CHchange;
    EXPECT_EQ(files, 2);
    EXPECT_TRUE(Unsubmitted().empty());
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) {
        EXPECT_NE(ch.CHchange, 3);
        EXPECT_NE(ch.CHchange, 5);
    }
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
}

// "s" on the last change ends the loop and releases the command.
TEST_F(ResubmitTest, SkippingTheLastChangeEndsTheLoop) {
    Diverge();
    if (HasFatalFailure()) return;
    kit::TestClient v;
    ASSERT_TRUE(v.SpawnServer(root.Dir(), {"-L", root.Path("vlog"), "-v", "dvcs=1"}, {"TEMP=" + root.Dir()},
                              root.Path("vstderr")));
    v.SetWorkspace(ws.Dir());
    v.SetVar("client", "t-ws");
    for (int i = 0; i < 3; i++) v.QueueAnswer("s");
    RunResult r = v.Run("user-resubmit", {}, {"-i"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(Offered(r), (std::vector<int>{3, 4, 5}));
    v.End();
    v.WaitChild();
    const std::string log = ShellOutput("cat " + root.Path("vlog") + " " + root.Path("vstderr") + " 2>/dev/null");
    EXPECT_NE(log.find("Resubmit: No more shelves to work on."), std::string::npos) << log;
    EXPECT_EQ(Unsubmitted().size(), 3u);
}

// Two resubmits of one workspace at once: each change is submitted once.
TEST_F(ResubmitTest, TwoResubmitsOfOneWorkspaceSubmitEachChangeOnce) {
    Diverge();
    if (HasFatalFailure()) return;
    kit::TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetWorkspace(ws.Dir());
    other.SetVar("client", "t-ws");
    RunResult first, second;
    std::thread t([&] { second = other.Run("user-resubmit", {}, {"-m"}); });
    first = Resubmit({"-m"});
    t.join();
    ASSERT_TRUE(first.Released()) << first.Describe();
    ASSERT_TRUE(second.Released()) << second.Describe();
    for (const char *desc : {"mine a", "mine b", "mine d"}) {
        // The original submit and the one resubmit.
        EXPECT_EQ(Submitted(desc).size(), 1u) << desc << first.AllText() << second.AllText();
    }
    EXPECT_TRUE(Unsubmitted().empty());
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
}

// fetch -t relocates the local change into a tangent; resubmit
// integrates it into a new change, submits it and drops the stash row.
TEST_F(ResubmitTest, TangentIsIntegratedSubmittedAndItsStashDropped) {
    Relocate(std::string(Base) + "mine\n");
    if (HasFatalFailure()) return;
    std::vector<DmrStash> stashes = Rows<DmrStash>(TBL_STASH);
    ASSERT_EQ(stashes.size(), 1u);
    RunResult l = Untagged("user-stash", {"-l"});
    ASSERT_EQ(l.records.size(), 1u) << l.Describe();
    EXPECT_EQ(l.records[0].Value("type"), "tangent");

    RunResult m = Resubmit({"-m"});
    ASSERT_TRUE(m.Released()) << m.Describe();
    EXPECT_LT(m.WorstSeverity(), 3) << m.AllText() << ShellOutput("cat " + root.Path("log"));
    EXPECT_TRUE(Rows<DmrStash>(TBL_STASH).empty());
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
    EXPECT_EQ(Submitted("mine a").size(), 2u) << "the relocated change and its resubmit";
    EXPECT_EQ(ws.Read("main/a.c"), Diff3(std::string(Base) + "mine\n", Base, std::string("theirs\n") + Base));
}

// A tangent that conflicts: "m" stops with the pending change open; a
// resumed run submits that change without integrating the tangent again.
TEST_F(ResubmitTest, ConflictingTangentIsResumedNotIntegratedAgain) {
    Relocate("mine\n" + std::string(Base));
    if (HasFatalFailure()) return;
    c.QueueAnswer("m");
    RunResult m = Resubmit({"-i"});
    ASSERT_TRUE(m.Released()) << m.Describe();
    EXPECT_TRUE(m.HasMessage("Merges still pending -- use 'resolve' to merge files.")) << m.AllText();
    std::vector<DmrWorking> opened = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 1u);
    const int pending = opened[0].WOchange;
    // The tangent's side is "theirs" of the integration.
    Ok(c.Run("user-resolve", {}, {"-at", "//..."}));
    RunResult r = Resubmit({"-m", "-R"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_TRUE(Rows<DmrStash>(TBL_STASH).empty());
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
    // One pending change was made for the tangent, and it was submitted.
    int made = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) made += ch.CHchange >= pending;
    EXPECT_EQ(made, 1);
    EXPECT_EQ(ws.Read("main/a.c"), "mine\n" + std::string(Base));
}

// -i with -c first unsubmits the change, then offers it.
TEST_F(ResubmitTest, InteractiveUnsubmitsTheNamedChangeFirst) {
    ws.Write("x.c", "x\n");
    Ok(c.Run("user-add", {}, {"x.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "first"}));
    ws.Write("y.c", "y\n");
    Ok(c.Run("user-add", {}, {"y.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "redo"}));
    c.QueueAnswer("q");
    RunResult r = Resubmit({"-i", "-c", "2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_EQ(Offered(r), std::vector<int>{2}) << r.AllText();
    std::vector<DmrChange> waiting = Unsubmitted();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(S(waiting[0].CHdesc), "redo\n");
}

}   // namespace
