// revert through q9d and the test client's real workspace: the outcome of
// each kind of opened file, the workspace file given back the have
// revision (checked with GNU co), the two-phase check of -a, moves, the
// variants, and acknowledgements that echo rows the server never sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "kit/proxyrole.h"
#include "kit/workspace.h"
#include "schema/vocabactions.h"
#include "tests/server/open_helper.h"
#include "tests/server/revert_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

bool Writable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0200);
}

struct RevertTest : OpenTest {
    void SetUp() override {
        OpenTest::SetUp();
        if (HasFatalFailure()) return;
        c.SetHandler("client-CheckFile", RevertCheck);
    }

    void Submit(const std::vector<std::string> &adds, const std::string &desc) {
        if (!adds.empty()) {
            RunResult a = c.Run("user-add", {}, adds);
            ASSERT_LT(a.WorstSeverity(), 2) << a.AllText();
        }
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    }
    void Edit(const std::string &name) {
        RunResult r = c.Run("user-edit", {}, {name});
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    }
    // Three revisions of a.txt, the last one "three\n".
    void ThreeRevisions() {
        ws.Write("a.txt", "one\n");
        Submit({"a.txt"}, "one");
        for (const char *text : {"two\n", "three\n"}) {
            Edit("a.txt");
            ws.Write("a.txt", text);
            Submit({}, text);
        }
    }
    std::string Rcs(const std::string &file) { return root.Path("depot/" + file) + ",v"; }
    // The workspace file equals the archive revision (GNU co and cmp).
    bool SameAsArchive(const std::string &file, int rev) {
        std::string out = ws.Path(file + ".co");
        RunShell("co -q -p1." + std::to_string(rev) + " " + Rcs(file) + " > " + out + " 2>/dev/null");
        return RunShell("cmp -s " + out + " " + ws.Path(file)) == 0;
    }
    // The archive revision's MD5 as openssl gives it, upper-cased.
    std::string Md5Of(const std::string &file, int rev) {
        return ShellOutput("co -q -p1." + std::to_string(rev) + " " + Rcs(file) +
                           " 2>/dev/null | openssl dgst -md5 -r | cut -c1-32 | tr a-f A-F");
    }
    bool IsOpened(const std::string &cfile) { return Find(Working(), cfile) != nullptr; }
};

TEST_F(RevertTest, EditedFileGetsItsHaveRevisionBack) {
    ThreeRevisions();
    Edit("a.txt");
    ws.Write("a.txt", "changed in the workspace\n");

    RunResult r = c.Run("user-revert", {}, {"a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#3 - was edit, reverted")) << r.AllText();
    // The client compared its file with the have revision's digest.
    const WireMsg *check = r.Find("client-CheckFile");
    ASSERT_NE(check, nullptr) << r.Describe();
    EXPECT_EQ(Val(*check, "digest") + "\n", Md5Of("a.txt", 3));
    EXPECT_EQ(Val(*check, "confirm"), "server-ReleaseFile");
    EXPECT_EQ(r.Count("client-OpenFile"), 1) << r.Describe();
    const WireMsg *ack = r.Find("client-Ack");
    ASSERT_NE(ack, nullptr) << r.Describe();
    EXPECT_EQ(Val(*ack, "confirm"), "dm-ReleaseFile");

    EXPECT_TRUE(SameAsArchive("a.txt", 3));
    EXPECT_EQ(ws.Read("a.txt"), "three\n");
    EXPECT_FALSE(Writable(ws.Path("a.txt")));
    EXPECT_TRUE(Working().empty());
    EXPECT_TRUE(Locks().empty());
}

// One row of each kind reverted in one command: what the client is told,
// what becomes of the workspace file and of the opened row.
TEST_F(RevertTest, OutcomeOfEachKindOfOpenedFile) {
    struct Case {
        const char *file;
        DmAction action;
        int haveRev, isVirtual;
        const char *user;
        const char *message;
        bool fileStays, rowStays;
    };
    const Case cases[] = {
        // clang-format off
        {"n.txt", ActAdd, 0, 0, "tester", "//depot/n.txt#none - was add, abandoned", true, false},
        {"e.txt", ActEdit, 0, 0, "tester", "//depot/e.txt#none - was edit, deleted", false, false},
        {"d.txt", ActDelete, 0, 0, "tester", "//depot/d.txt#none - was delete, cleared", true, false},
        {"o.txt", ActEdit, 0, 0, "other", "//depot/o.txt#none - belongs to user other, not reverted", true, true},
        {"v.txt", ActDelete, 0, 1, "tester", "//depot/v.txt#none - was delete, cleared", true, false},
        {"g.txt", ActEdit, 4, 0, "tester", "//depot/g.txt#4 - was edit, abandoned", true, false},
        // clang-format on
    };
    for (const Case &k : cases) {
        DmrWorking w = Opened("t-ws", k.file, k.action, k.haveRev);
        w.WOuser.Set(k.user);
        w.WOvirtual = k.isVirtual;
        PutOpened(w);
        ws.Write(k.file, "workspace bytes\n");
    }
    RunResult r = c.Run("user-revert", {}, {"//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        EXPECT_EQ(PathExists(ws.Path(k.file)), k.fileStays);
        EXPECT_EQ(IsOpened(std::string("//t-ws/") + k.file), k.rowStays);
    }
    EXPECT_EQ(r.Count("client-DeleteFile"), 1) << r.Describe();

    // -w deletes an added file from the workspace.
    PutOpened(Opened("t-ws", "w.txt", ActAdd, 0));
    ws.Write("w.txt", "new\n");
    r = c.Run("user-revert", {}, {"-w", "w.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/w.txt#none - was add, deleted")) << r.AllText();
    EXPECT_FALSE(PathExists(ws.Path("w.txt")));
    EXPECT_FALSE(IsOpened("//t-ws/w.txt"));
}

// Revert pairs an opened row with this client's own locks row: another
// client's row of the same file neither stands in for a missing one nor
// decides whether the file was locked here.
TEST_F(RevertTest, OwnLocksRowDecides) {
    struct Case {
        const char *file;
        bool ownRow;
        int ownLocked;
        const char *expect;
    };
    const Case cases[] = {
        // clang-format off
        {"x.txt", false, 0, "Working and locked tables out of sync!"},
        {"y.txt", true, 0, "//depot/y.txt#none - was add, abandoned"},
        {"z.txt", true, 1, "//depot/z.txt#none - was add, unlocked and abandoned"},
        // clang-format on
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        DmrWorking w = Opened("t-ws", k.file, ActAdd, 0);
        Put(TBL_WORKING, w);
        // A locked row of a client that sorts first.
        DmrLocks other;
        DmrLocks::SetFromWorking(other, w);
        other.LOclient.Set("a-ws");
        other.LOuser.Set("tester");
        other.LOislocked = 1;
        Put(TBL_LOCKS, other);
        if (k.ownRow) {
            DmrLocks own;
            DmrLocks::SetFromWorking(own, w);
            own.LOislocked = k.ownLocked;
            Put(TBL_LOCKS, own);
        }
        RunResult r = c.Run("user-revert", {}, {k.file});
        EXPECT_TRUE(r.HasMessage(k.expect)) << r.AllText();
        EXPECT_EQ(IsOpened(std::string("//t-ws/") + k.file), !k.ownRow);
        // The other client's row is never touched.
        bool otherKept = false;
        for (const DmrLocks &l : Locks())
            if (S(l.LOclient) == "a-ws" && S(l.LOdfile) == std::string("//depot/") + k.file) otherKept = true;
        EXPECT_TRUE(otherKept);
    }
    // The failed argument's rows were not acted on at all.
    RunResult r = c.Run("user-revert", {}, {"x.txt"});
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_TRUE(IsOpened("//t-ws/x.txt"));
}

TEST_F(RevertTest, UnchangedOnlyChecksEachFile) {
    ws.Write("same.txt", "kept as it was\n");
    ws.Write("diff.txt", "about to change\n");
    Submit({"same.txt", "diff.txt"}, "one");
    Edit("same.txt");
    Edit("diff.txt");
    ws.Write("diff.txt", "changed\n");

    RunResult r = c.Run("user-revert", {}, {"-a"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.Count("client-CheckFile"), 2) << r.Describe();
    for (int i = 0; i < 2; i++) {
        const WireMsg *check = r.Find("client-CheckFile", i);
        EXPECT_TRUE(check->Get("do")) << r.Describe();
        std::string file = Val(*check, "path");
        file = file.substr(file.rfind('/') + 1);
        EXPECT_EQ(Val(*check, "digest") + "\n", Md5Of(file, 1)) << file;
    }
    // The unchanged file: its permissions go back, then the acknowledgement.
    std::vector<std::string> funcs = r.Funcs();
    std::vector<std::string> tail;
    for (const std::string &f : funcs)
        if (f == "client-ChmodFile" || f == "client-Ack" || f == "client-OpenFile") tail.push_back(f);
    EXPECT_EQ(tail, (std::vector<std::string>{"client-ChmodFile", "client-Ack"})) << r.Describe();
    std::vector<std::string> sent;
    for (const WireMsg &m : r.sent) sent.push_back(m.func);
    EXPECT_EQ(sent,
              (std::vector<std::string>{"user-revert", "server-ReleaseFile", "server-ReleaseFile", "dm-ReleaseFile"}));
    EXPECT_TRUE(r.HasMessage("//depot/same.txt#1 - was edit, reverted")) << r.AllText();
    // The changed file stays opened, silently.
    EXPECT_FALSE(r.HasMessage("diff.txt")) << r.AllText();
    EXPECT_FALSE(IsOpened("//t-ws/same.txt"));
    EXPECT_TRUE(IsOpened("//t-ws/diff.txt"));
    EXPECT_FALSE(Writable(ws.Path("same.txt")));
    EXPECT_EQ(ws.Read("diff.txt"), "changed\n");

    // An added file whose workspace file is gone is released without a
    // delivery.
    ws.Write("gone.txt", "new\n");
    RunResult a = c.Run("user-add", {}, {"gone.txt"});
    ASSERT_LT(a.WorstSeverity(), 2) << a.AllText();
    unlink(ws.Path("gone.txt").c_str());
    r = c.Run("user-revert", {}, {"-a", "gone.txt"});
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
    EXPECT_FALSE(IsOpened("//t-ws/gone.txt")) << r.AllText();
    EXPECT_FALSE(PathExists(ws.Path("gone.txt")));
}

// What the client echoes to "server-ReleaseFile" and "dm-ReleaseFile" is
// what the server sent; a changed row or flag is refused and nothing is
// released.
TEST_F(RevertTest, EchoedRowsAndFlagsAreBound) {
    ThreeRevisions();
    Edit("a.txt");
    PutOpened(Opened("t-ws", "b.txt", ActEdit, 0));
    StrBuf forged;
    GetSchemas().working->Pack(&*Find(Working(), "//t-ws/b.txt"), forged);
    std::string other(forged.Text(), (size_t)forged.Length());
    struct Case {
        const char *name;
        const char *callback;   // the request whose answer is tampered with
        std::vector<std::string> args;
        std::function<void(WireVars &)> tamper;
    };
    const Case cases[] = {
        {"other row in the check",
         "client-CheckFile",
         {"a.txt"},
         [&](WireVars &v) { TestClient::Put(v, "workRec", other); }},
        {"preview dropped",
         "client-CheckFile",
         {"-n", "a.txt"},
         [](WireVars &v) { TestClient::Remove(v, "leaveUnchanged"); }},
        {"keep added", "client-CheckFile", {"a.txt"}, [](WireVars &v) { TestClient::Put(v, "save", ""); }},
        {"other row in the acknowledgement",
         "client-Ack",
         {"a.txt"},
         [&](WireVars &v) { TestClient::Put(v, "workRec", other); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ws.Write("a.txt", "local\n");
        chmod(ws.Path("a.txt").c_str(), 0644);
        std::function<void(WireVars &)> tamper = k.tamper;
        std::string callback = k.callback;
        c.SetHandler(callback, [tamper, callback](TestClient &tc, const WireMsg &m) {
            if (callback == "client-CheckFile" && Val(m, "confirm") != "server-ReleaseFile")
                return TestClient::DefaultHandler(callback)(tc, m);
            WireVars v = TestClient::Echo(m);
            if (callback == "client-CheckFile") TestClient::Put(v, "status", "diff");
            tamper(v);
            return tc.Send(Val(m, "confirm"), v);
        });
        RunResult r = c.Run("user-revert", {}, k.args);
        EXPECT_TRUE(r.HasMessage("Illegal command usage")) << r.AllText();
        EXPECT_TRUE(IsOpened("//t-ws/a.txt")) << r.AllText();
        EXPECT_TRUE(IsOpened("//t-ws/b.txt")) << r.AllText();
        c.SetHandler("client-CheckFile", RevertCheck);
        c.SetHandler("client-Ack", TestClient::DefaultHandler("client-Ack"));
    }
}

// A move is reverted from its move/add half: the move/delete half comes
// back with the revision the pair had, the added half goes.
TEST_F(RevertTest, MoveRevertedFromItsAddedHalf) {
    ws.Write("a.txt", "first\n");
    Submit({"a.txt"}, "one");
    Edit("a.txt");
    ws.Write("a.txt", "second\n");
    Submit({}, "two");
    struct Case {
        const char *name;
        int deleteHave, addHave;   // the halves' have revisions
        int haveAfter;             // a.txt's have row afterwards
    };
    const Case cases[] = {
        {"halves at one revision", 2, 2, 2},
        {"added half at the first revision", 2, 1, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // As a move leaves the workspace: the file under its new name.
        unlink(ws.Path("a.txt").c_str());
        ws.Write("b.txt", "second, moved\n");
        DmrWorking from = Opened("t-ws", "a.txt", ActMoveDelete, k.deleteHave);
        DmrWorking to = Opened("t-ws", "b.txt", ActMoveAdd, k.addHave);
        from.WOmfile.Set("//depot/b.txt");
        to.WOmfile.Set("//depot/a.txt");
        PutOpened(from);
        PutOpened(to);

        // The move/delete half alone is not reverted.
        RunResult r = c.Run("user-revert", {}, {"a.txt"});
        EXPECT_TRUE(r.HasMessage("//depot/a.txt#" + std::to_string(k.deleteHave) + " - has been moved, not reverted"))
            << r.AllText();
        EXPECT_TRUE(IsOpened("//t-ws/a.txt"));

        r = c.Run("user-revert", {}, {"b.txt"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::string all = r.AllText();
        size_t first = all.find("//depot/a.txt#" + std::to_string(k.addHave) + " - was move/delete, reverted");
        size_t second = all.find("//depot/b.txt#none - was move/add, deleted");
        ASSERT_NE(first, std::string::npos) << all;
        ASSERT_NE(second, std::string::npos) << all;
        EXPECT_LT(first, second);
        EXPECT_FALSE(PathExists(ws.Path("b.txt")));
        EXPECT_TRUE(SameAsArchive("a.txt", k.addHave));
        EXPECT_TRUE(Working().empty()) << r.AllText();
        std::vector<DmrHave> have = Rows<DmrHave>(TBL_HAVE);
        ASSERT_EQ(have.size(), 1u);
        EXPECT_EQ(S(have[0].HAcfile), "//t-ws/a.txt");
        EXPECT_EQ(have[0].HArev, k.haveAfter);
    }
}

TEST_F(RevertTest, Variants) {
    ThreeRevisions();

    // -k: the workspace stays as it is, the rows go at once.
    Edit("a.txt");
    ws.Write("a.txt", "kept\n");
    RunResult r = c.Run("user-revert", {}, {"-k", "a.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#3 - was edit, cleared")) << r.AllText();
    EXPECT_EQ(r.Count("client-CheckFile") + r.Count("client-Ack") + r.Count("client-OpenFile"), 0) << r.Describe();
    EXPECT_EQ(ws.Read("a.txt"), "kept\n");
    EXPECT_FALSE(IsOpened("//t-ws/a.txt"));

    // -n: the check says "leaveUnchanged"; nothing changes.
    Edit("a.txt");
    ws.Write("a.txt", "previewed\n");
    r = c.Run("user-revert", {}, {"-n", "a.txt"});
    const WireMsg *check = r.Find("client-CheckFile");
    ASSERT_NE(check, nullptr) << r.Describe();
    EXPECT_TRUE(check->Get("leaveUnchanged"));
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#3 - was edit, reverted")) << r.AllText();
    EXPECT_EQ(ws.Read("a.txt"), "previewed\n");
    EXPECT_TRUE(IsOpened("//t-ws/a.txt"));

    // -k -a: the check's answer releases the unchanged file at once.
    ws.Write("a.txt", "three\n");
    r = c.Run("user-revert", {}, {"-k", "-a", "a.txt"});
    check = r.Find("client-CheckFile");
    ASSERT_NE(check, nullptr) << r.Describe();
    EXPECT_TRUE(check->Get("save") && check->Get("do"));
    EXPECT_EQ(r.Count("client-Ack") + r.Count("client-OpenFile") + r.Count("client-ChmodFile"), 0) << r.Describe();
    EXPECT_FALSE(IsOpened("//t-ws/a.txt")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#3 - was edit, cleared")) << r.AllText();
    EXPECT_TRUE(Writable(ws.Path("a.txt")));
    Edit("a.txt");

    // -c: only the changelist named.
    DmrChange seven;
    seven.CHchange = seven.CHkey = 7;
    seven.CHclient.Set("t-ws");
    seven.CHuser.Set("tester");
    seven.CHdesc.Set("pending\n");
    Put(TBL_CHANGE, seven);
    r = c.Run("user-revert", {}, {"-c", "7", "a.txt"});
    EXPECT_TRUE(r.HasMessage("a.txt - file(s) not opened in that changelist.")) << r.AllText();
    EXPECT_TRUE(IsOpened("//t-ws/a.txt"));
    r = c.Run("user-revert", {}, {"-c", "default", "a.txt"});
    EXPECT_TRUE(r.HasMessage("was edit, reverted")) << r.AllText();
    EXPECT_FALSE(IsOpened("//t-ws/a.txt"));
    EXPECT_TRUE(SameAsArchive("a.txt", 3));

    struct Refusal {
        std::vector<std::string> args;
        const char *message;
    };
    const Refusal refusals[] = {
        // clang-format off
        {{}, "Missing/wrong number of arguments."},
        {{"--remote=origin", "a.txt"}, "flag is only available on a server created by"},
        {{"a.txt#2"}, "A revision specification (# or @) cannot be used here."},
        {{"a.txt"}, "a.txt - file(s) not opened on this client."},
        {{"-c", "x", "a.txt"}, "Invalid changelist number 'x'."},
        {{"-c", "9", "a.txt"}, "Change 9 unknown."},
        // clang-format on
    };
    for (const Refusal &k : refusals) {
        r = c.Run("user-revert", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
    }
    r = c.Run("user-revert");
    EXPECT_TRUE(r.HasMessage("Usage: revert")) << r.AllText();
}

TEST_F(RevertTest, PurgedHaveRevisionStaysOpened) {
    PutRev("p.txt", 1, ActPurge);
    PutHave("t-ws", "p.txt", 1);
    PutOpened(Opened("t-ws", "p.txt", ActEdit, 1));
    ws.Write("p.txt", "what is left\n");
    RunResult r = c.Run("user-revert", {}, {"p.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/p.txt has been purged and cannot be reverted.")) << r.AllText();
    EXPECT_TRUE(IsOpened("//t-ws/p.txt"));
    EXPECT_EQ(ws.Read("p.txt"), "what is left\n");
    // With the workspace kept it is released.
    r = c.Run("user-revert", {}, {"-k", "p.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/p.txt#1 - was edit, cleared")) << r.AllText();
    EXPECT_FALSE(IsOpened("//t-ws/p.txt"));
}

// -C: another client's opened files, any user's, named in client syntax;
// no workspace is touched.
TEST_F(RevertTest, OtherClientsFiles) {
    ScratchDir ws2{"q9ws2"};
    TestClient c2;
    ASSERT_TRUE(Spawn(c2));
    MakeClient(c2, "t-two", ws2);
    ws.Write("a.txt", "one\n");
    Submit({"a.txt"}, "one");
    ASSERT_TRUE(c2.Run("user-sync").Released());
    RunResult e2 = c2.Run("user-edit", {}, {"a.txt"});
    ASSERT_LT(e2.WorstSeverity(), 2) << e2.AllText();
    DmrWorking w = Opened("t-two", "n.txt", ActAdd, 0);
    w.WOuser.Set("someone");
    PutOpened(w);
    ws2.Write("a.txt", "edited on two\n");

    RunResult r = c.Run("user-revert", {}, {"-C", "t-two", "//t-two/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - was edit, cleared")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/n.txt#none - was add, abandoned")) << r.AllText();
    EXPECT_EQ(r.Count("client-CheckFile") + r.Count("client-OpenFile") + r.Count("client-DeleteFile"), 0);
    EXPECT_FALSE(IsOpened("//t-two/a.txt"));
    EXPECT_FALSE(IsOpened("//t-two/n.txt"));
    EXPECT_EQ(ws2.Read("a.txt"), "edited on two\n");

    r = c.Run("user-revert", {}, {"-C", "no-such", "//no-such/..."});
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
}

TEST_F(RevertTest, TaggedOutput) {
    ThreeRevisions();
    Edit("a.txt");
    PutOpened(Opened("t-ws", "n.txt", ActAdd, 0));
    ws.Write("a.txt", "changed\n");
    RunResult r = c.Run("user-revert", {{"tag", ""}}, {"//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    struct Want {
        const char *depotFile, *haveRev, *oldAction, *action;
    };
    const Want want[] = {{"//depot/a.txt", "3", "edit", "reverted"}, {"//depot/n.txt", "none", "add", "abandoned"}};
    for (const Want &k : want) {
        bool seen = false;
        for (const auto &rec : r.records) {
            if (rec.Value("depotFile") != k.depotFile) continue;
            seen = true;
            EXPECT_EQ(rec.Value("haveRev"), k.haveRev);
            EXPECT_EQ(rec.Value("oldAction"), k.oldAction);
            EXPECT_EQ(rec.Value("action"), k.action);
            EXPECT_FALSE(rec.Get("unlocked"));
        }
        EXPECT_TRUE(seen) << k.depotFile;
    }
    EXPECT_TRUE(SameAsArchive("a.txt", 3));
    EXPECT_TRUE(Working().empty());
}

}   // namespace

// A client of protocol level 0 cannot check its files: the have revision
// is sent at once and acknowledged; -a is refused.
TEST_F(RevertTest, OldClientGetsTheFileWithoutACheck) {
    ThreeRevisions();
    Edit("a.txt");
    ws.Write("a.txt", "changed\n");
    TestClient old;
    old.SetLevel(0);
    ASSERT_TRUE(Spawn(old));
    old.SetWorkspace(ws.Dir());
    old.SetVar("client", "t-ws");

    RunResult r = old.Run("user-revert", {}, {"-a", "a.txt"});
    EXPECT_TRUE(r.HasMessage("Client doesn't have necessary support for diff -s.")) << r.Describe();
    EXPECT_TRUE(IsOpened("//t-ws/a.txt"));

    r = old.Run("user-revert", {}, {"a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-CheckFile"), 0) << r.Describe();
    EXPECT_EQ(r.Count("client-OpenFile"), 1) << r.Describe();
    std::vector<std::string> sent;
    for (const WireMsg &m : r.sent) sent.push_back(m.func);
    EXPECT_EQ(sent, (std::vector<std::string>{"user-revert", "dm-ReleaseFile"}));
    EXPECT_TRUE(SameAsArchive("a.txt", 3));
    EXPECT_FALSE(IsOpened("//t-ws/a.txt"));
}

// Behind a caching proxy the have revision comes from the proxy's cache,
// or the proxy faults it, in the two-phase form and in the one-phase form
// of an old client. Exactly one release acknowledgement reaches the
// server either way.
TEST_F(RevertTest, ThroughACachingProxy) {
    ThreeRevisions();
    for (int level : {83, 0}) {
        SCOPED_TRACE("client level " + std::to_string(level));
        TestClient pc;
        kit::ProxyRole proxy(pc);
        pc.SetLevel(level);
        pc.SetHandler("client-CheckFile", RevertCheck);
        ASSERT_TRUE(Spawn(pc));
        pc.SetWorkspace(ws.Dir());
        pc.SetVar("client", "t-ws");
        for (int round = 0; round < 2; round++) {
            Edit("a.txt");
            ws.Write("a.txt", "changed in the workspace\n");
            RunResult r = pc.Run("user-revert", {}, {"a.txt"});
            ASSERT_TRUE(r.Released()) << r.Describe();
            EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
            EXPECT_EQ(r.Count("px-DeliverFile"), 1) << r.Describe();
            int releases = 0;
            for (const WireMsg &m : r.sent) releases += m.func == "dm-ReleaseFile";
            EXPECT_EQ(releases, 1) << r.Describe();
            EXPECT_TRUE(SameAsArchive("a.txt", 3));
            EXPECT_FALSE(IsOpened("//t-ws/a.txt"));
        }
        // Faulted once, then served from the cache.
        EXPECT_EQ(proxy.faulted, 1);
        EXPECT_EQ(proxy.served, 1);
    }
}

// Another client's files need the admin right.
struct RevertRightsTest : RevertTest {
    void Configure() override {
        WithDm([](Dm &dm) {
            DbArray rows(*GetSchemas().protect);
            for (auto [user, perm] : {std::pair{"tester", 31}, std::pair{"boss", 191}}) {
                DmrProtect p;
                p.PRuser.Set(user);
                p.PRhost.Set("*");
                p.PRperm = perm;
                p.PRdfile.Set("//...");
                rows.New(&p);
            }
            Error e;
            dm.PutProtectTable(rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

TEST_F(RevertRightsTest, OtherClientNeedsAdmin) {
    ScratchDir ws2{"q9ws2"};
    TestClient c2;
    ASSERT_TRUE(Spawn(c2));
    MakeClient(c2, "t-two", ws2);
    PutOpened(Opened("t-two", "n.txt", ActAdd, 0));

    RunResult r = c.Run("user-revert", {}, {"-C", "t-two", "//t-two/..."});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    EXPECT_TRUE(IsOpened("//t-two/n.txt"));

    r = c.Run("user-revert", {{"user", "boss"}}, {"-C", "t-two", "//t-two/..."});
    EXPECT_TRUE(r.HasMessage("//depot/n.txt#none - was add, abandoned")) << r.AllText();
    EXPECT_FALSE(IsOpened("//t-two/n.txt"));
}

// A file opened from a shelf: its resolve rows and the workspace's
// shelf-side references go with it, whether the opened row is removed at
// once or by the acknowledgement's flush; another workspace's stay.
TEST_F(RevertTest, ShelfReferencesGoWithTheFile) {
    ThreeRevisions();
    Edit("a.txt");
    ws.Write("a.txt", "changed\n");
    PutOpened(Opened("t-ws", "n.txt", ActAdd, 0));
    auto resolve = [](const std::string &target, const std::string &source) {
        DmrResolve r;
        r.RStfile.Set(target.c_str());
        r.RSffile.Set(source.c_str());
        r.RSefrev = 1;
        r.RSstrev = r.RSetrev = 1;
        r.RSstate = 1;
        r.RSbfile.Set("//depot/base");
        return r;
    };
    for (const char *file : {"a.txt", "n.txt"}) {
        Put(TBL_RESOLVE, resolve(std::string("//t-ws/") + file, std::string("//13/depot/") + file));
        Put(TBL_RESOLVEX, resolve(std::string("//13/depot/") + file, std::string("//t-ws/") + file));
        Put(TBL_RESOLVEX, resolve(std::string("//13/depot/") + file, std::string("//other/") + file));
    }
    RunResult r = c.Run("user-revert", {}, {"//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#3 - was edit, reverted")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/n.txt#none - was add, abandoned")) << r.AllText();
    EXPECT_TRUE(Working().empty());
    EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVE).empty());
    std::vector<std::string> left;
    for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVEX)) left.push_back(S(x.RSffile));
    EXPECT_EQ(left, (std::vector<std::string>{"//other/a.txt", "//other/n.txt"}));
}

// A file acknowledgement's token does not pass for the graph one.
TEST_F(RevertTest, FileTokenIsNoGraphToken) {
    ThreeRevisions();
    Edit("a.txt");
    ws.Write("a.txt", "changed\n");
    c.SetHandler("client-Ack",
                 [](TestClient &tc, const WireMsg &m) { return tc.Send("dm-ReleaseFileGraph", TestClient::Echo(m)); });
    RunResult r = c.Run("user-revert", {}, {"a.txt"});
    EXPECT_TRUE(r.HasMessage("Illegal command usage")) << r.AllText();
    EXPECT_TRUE(IsOpened("//t-ws/a.txt"));
}

// An argument whose rows are out of sync ends the command, but the files
// of the arguments before it that the client acknowledged are released.
TEST_F(RevertTest, FailureStillWritesWhatWasAcknowledged) {
    ThreeRevisions();
    Edit("a.txt");
    ws.Write("a.txt", "changed\n");
    Put(TBL_WORKING, Opened("t-ws", "x.txt", ActAdd, 0));
    PutOpened(Opened("t-ws", "z.txt", ActAdd, 0));
    RunResult r = c.Run("user-revert", {}, {"a.txt", "x.txt", "z.txt"});
    EXPECT_TRUE(r.HasMessage("Working and locked tables out of sync!")) << r.AllText();
    EXPECT_GE(r.WorstSeverity(), 3);
    EXPECT_FALSE(IsOpened("//t-ws/a.txt")) << r.AllText();
    EXPECT_TRUE(SameAsArchive("a.txt", 3));
    EXPECT_TRUE(IsOpened("//t-ws/x.txt"));
    // Later arguments are not processed.
    EXPECT_TRUE(IsOpened("//t-ws/z.txt"));
}

// Tagged, a reverted move gives a record per half from the check's answer.
TEST_F(RevertTest, TaggedMoveGivesARecordPerHalf) {
    ws.Write("a.txt", "first\n");
    Submit({"a.txt"}, "one");
    unlink(ws.Path("a.txt").c_str());
    ws.Write("b.txt", "first\n");
    DmrWorking from = Opened("t-ws", "a.txt", ActMoveDelete, 1);
    DmrWorking to = Opened("t-ws", "b.txt", ActMoveAdd, 1);
    from.WOmfile.Set("//depot/b.txt");
    to.WOmfile.Set("//depot/a.txt");
    PutOpened(from);
    PutOpened(to);
    RunResult r = c.Run("user-revert", {{"tag", ""}}, {"b.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> got;
    for (const auto &rec : r.records)
        got.push_back(rec.Value("depotFile") + " " + rec.Value("oldAction") + " " + rec.Value("action") + " " +
                      rec.Value("clientFile"));
    EXPECT_EQ(got, (std::vector<std::string>{"//depot/a.txt move/delete reverted " + ws.Path("a.txt"),
                                             "//depot/b.txt move/add deleted " + ws.Path("b.txt")}))
        << r.Describe();
    EXPECT_TRUE(SameAsArchive("a.txt", 1));
    EXPECT_FALSE(PathExists(ws.Path("b.txt")));
    EXPECT_TRUE(Working().empty());
}

// A client that goes away after acknowledging one file: that file is
// released, the one it never acknowledged stays opened.
TEST_F(RevertTest, GoneClientKeepsWhatItAcknowledged) {
    ws.Write("a.txt", "one\n");
    ws.Write("b.txt", "two\n");
    Submit({"a.txt", "b.txt"}, "one");
    Edit("a.txt");
    Edit("b.txt");
    ws.Write("a.txt", "changed\n");
    ws.Write("b.txt", "changed\n");
    int acks = 0;
    c.SetHandler("client-Ack", [&acks](TestClient &tc, const WireMsg &m) {
        // The first acknowledgement goes out, then the client stops.
        if (acks++ == 0) tc.Answer(m, true);
        return false;
    });
    c.Run("user-revert", {}, {"a.txt", "b.txt"});
    // The client stops sending and reads what is left before it closes: a
    // close with unread data would reset the connection, and the server
    // could lose the acknowledgement still waiting in its buffer.
    c.Peer().ShutdownWrite();
    c.Peer().WaitClosed();
    c.Hangup();
    EXPECT_GE(c.WaitChild(), 0);
    EXPECT_FALSE(IsOpened("//t-ws/a.txt"));
    EXPECT_TRUE(IsOpened("//t-ws/b.txt"));
}
