// add, edit and delete through q9d and the test client, which keeps a real
// workspace directory: what is sent, what the client answers, and which
// opened-file and lock rows the server writes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/dbrecord.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/reconcileside.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

TEST_F(OpenTest, AddChecksEachFileAndWritesRowsAtTheFlush) {
    ws.Write("a.txt", "hello\n");
    ws.Write("b.bin", std::string("\0\1\2\3binary", 10));
    int acks = 0;
    size_t rowsDuringAcks = 99;
    c.SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
        EXPECT_EQ(Val(m, "confirm"), "dm-OpenFile");
        EXPECT_EQ(Val(m, "fileSize"), "10485760");
        EXPECT_FALSE(Val(m, "workRec").empty());
        if (++acks == 2) rowsDuringAcks = Working().size();
        return TestClient::DefaultHandler("client-CheckFile")(cl, m);
    });
    RunResult r = c.Run("user-add", {}, {"a.txt", "b.bin"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-CheckFile"), 2) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - opened for add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.bin#1 - opened for add")) << r.AllText();
    // Nothing is written before the end-of-command flush.
    EXPECT_EQ(rowsDuringAcks, 0u);

    std::vector<DmrWorking> w = Working();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(S(w[0].WOcfile), "//t-ws/a.txt");
    EXPECT_EQ(S(w[0].WOdfile), "//depot/a.txt");
    EXPECT_EQ(w[0].WOaction, 0);
    EXPECT_EQ(w[0].WOwrev, 1);
    EXPECT_EQ(S(DmvFileType::Fmt(w[0].WOtype)), "text");
    EXPECT_EQ(S(DmvFileType::Fmt(w[1].WOtype)), "binary");
    EXPECT_EQ(S(w[1].WOuser), "tester");
    std::vector<DmrLocks> l = Locks();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(S(l[0].LOclient), "t-ws");

    // Adding again: already opened for add, nothing new is sent.
    r = c.Run("user-add", {}, {"a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - currently opened for add")) << r.AllText();
    EXPECT_EQ(r.Count("client-CheckFile"), 0);
}

// The decision tables of the open procedure, one file per case in one
// workspace: what is reported and what the opened row becomes.
TEST_F(OpenTest, DecisionTable) {
    static constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete, Branch = ActBranch, Integ = ActInteg;
    static constexpr std::nullopt_t None = std::nullopt;   // no opened row
    struct Case {
        const char *file;
        int haveRev;   // 0: no have row
        int headRev;   // 0: no revision
        DmAction headAction;
        std::optional<DmAction> openedAction;
        const char *func;
        std::vector<std::string> flags;
        std::vector<std::string> texts;
        std::optional<DmAction> action;   // the opened row's action afterwards
        int virt;
    } cases[] = {
        {"edit-live", 1, 1, Edit, None, "user-edit", {}, {"//depot/edit-live#1 - opened for edit"}, Edit, 0},
        {"edit-deleted",
         1,
         2,
         Delete,
         None,
         "user-edit",
         {},
         {"//depot/edit-deleted#1 - opened for edit", "//depot/edit-deleted - warning: edit of deleted file"},
         Edit,
         0},
        {"edit-stale",
         1,
         3,
         Edit,
         None,
         "user-edit",
         {},
         {"//depot/edit-stale#1 - opened for edit", "//depot/edit-stale - must sync/resolve #2,#3 before submitting"},
         Edit,
         0},
        {"add-added",
         0,
         1,
         Edit,
         Add,
         "user-add",
         {},
         {"//depot/add-added#1 - currently opened for add", "//depot/add-added - warning: add of existing file"},
         Add,
         0},
        // clang-format off
        {"add-existing", 1, 1, Edit, None, "user-add", {}, {"//depot/add-existing - can't add existing file"}, None, 0},
        {"edit-integ", 1, 1, Edit, Integ, "user-edit", {}, {"//depot/edit-integ#1 - reopened for edit"}, Edit, 0},
        {"add-branch", 1, 1, Edit, Branch, "user-add", {}, {"//depot/add-branch#1 - reopened for add"}, Add, 0},
        {"edit-deleting", 1, 1, Edit, Delete, "user-edit", {},
         // clang-format on
         {"//depot/edit-deleting - can't edit (already opened for delete)"},
         Delete,
         0},
        {"edit-change",
         1,
         1,
         Edit,
         Edit,
         "user-edit",
         {"-c", "default"},
         {"//depot/edit-change#1 - currently opened for edit"},
         Edit,
         0},
        {"edit-other-change",
         1,
         1,
         Edit,
         Edit,
         "user-edit",
         {"-c", "7"},
         {"//depot/edit-other-change - can't change from default change - use 'reopen'"},
         Edit,
         0},
        {"edit-type",
         1,
         1,
         Edit,
         Edit,
         "user-edit",
         {"-t", "binary"},
         {"//depot/edit-type - can't change from text - use 'reopen'"},
         Edit,
         0},
        {"delete-have", 1, 1, Edit, None, "user-delete", {}, {"//depot/delete-have#1 - opened for delete"}, Delete, 0},
        {"delete-virtual",
         0,
         4,
         Edit,
         None,
         "user-delete",
         {"-v"},
         {"//depot/delete-virtual#4 - opened for delete"},
         Delete,
         1},
        {"delete-none", 0, 4, Edit, None, "user-delete", {}, {"delete-none - no such file(s)."}, None, 0},
    };
    // A pending change of this workspace for the -c case.
    DmrChange ch;
    ch.CHchange = ch.CHkey = 7;
    ch.CHclient.Set("t-ws");
    ch.CHuser.Set("tester");
    Put(TBL_CHANGE, ch);
    for (const Case &k : cases) {
        if (k.headRev) {
            for (int rev = 1; rev < k.headRev; rev++) PutRev(k.file, rev, rev == 1 ? Add : Edit);
            PutRev(k.file, k.headRev, k.headRev == 1 ? Add : k.headAction);
        }
        if (k.haveRev) PutHave("t-ws", k.file, k.haveRev);
        if (k.openedAction) PutOpened(Opened("t-ws", k.file, *k.openedAction, k.haveRev ? k.haveRev : 1));
        ReadOnly(ws.Write(k.file, "content\n"));
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        std::vector<std::string> args = k.flags;
        args.push_back(k.file);
        RunResult r = c.Run(k.func, {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        for (const std::string &t : k.texts) EXPECT_TRUE(r.HasMessage(t)) << t << "\n" << r.AllText();
        const DmrWorking *w = Find(Working(), "//t-ws/" + std::string(k.file));
        if (!k.action) {
            EXPECT_EQ(w, nullptr);
            continue;
        }
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->WOaction, *k.action);
        EXPECT_EQ(w->WOvirtual, k.virt);
    }
}

TEST_F(OpenTest, EditMakesTheFileWritableAndDeleteRemovesIt) {
    PutRev("e.txt", 1, ActAdd);
    PutHave("t-ws", "e.txt", 1);
    PutRev("d.txt", 1, ActAdd);
    PutHave("t-ws", "d.txt", 1);
    ReadOnly(ws.Write("e.txt", "e\n"));
    ReadOnly(ws.Write("d.txt", "d\n"));
    RunResult r = c.Run("user-edit", {}, {"e.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *chmod = r.Find("client-ChmodFile");
    ASSERT_NE(chmod, nullptr) << r.Describe();
    EXPECT_EQ(Val(*chmod, "perms"), "rw");
    EXPECT_EQ(r.Count("client-Ack"), 1);

    r = c.Run("user-delete", {}, {"d.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-DeleteFile"), 1) << r.Describe();
    EXPECT_FALSE(std::ifstream(ws.Path("d.txt")).good());

    // -k leaves the workspace file alone but still opens it.
    PutRev("k.txt", 1, ActAdd);
    PutHave("t-ws", "k.txt", 1);
    ReadOnly(ws.Write("k.txt", "k\n"));
    r = c.Run("user-delete", {}, {"-k", "k.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-DeleteFile"), 0);
    EXPECT_TRUE(std::ifstream(ws.Path("k.txt")).good());
    EXPECT_NE(Find(Working(), "//t-ws/k.txt"), nullptr);
}

TEST_F(OpenTest, PreviewWritesNothing) {
    ws.Write("p.txt", "p\n");
    RunResult r = c.Run("user-add", {}, {"-n", "p.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/p.txt#1 - opened for add")) << r.AllText();
    EXPECT_TRUE(Working().empty());
}

TEST_F(OpenTest, UsageRefusals) {
    RunResult r = c.Run("user-add", {}, {"-k", "x"});
    EXPECT_TRUE(r.HasMessage("Usage: add/delete [-c changelist#] [ -d -f -I -n -v ] [-t type] files..."))
        << r.AllText();
    r = c.Run("user-edit", {}, {"-Z", "x"});
    EXPECT_TRUE(r.HasMessage("Usage: add/edit/delete")) << r.AllText();
}

// A client can only confirm the row it was sent: an echoed row changed on
// the way, or the row of another file under this file's token, is refused
// and nothing is written.
TEST_F(OpenTest, ForgedRowsAreRefused) {
    struct Case {
        const char *what;
        std::function<void(DmrWorking &)> forge;
    } cases[] = {
        {"another client", [](DmrWorking &w) { w.WOclient.Set("other"); }},
        {"another user", [](DmrWorking &w) { w.WOuser.Set("boss"); }},
        {"another workspace path", [](DmrWorking &w) { w.WOcfile.Set("//other/f.txt"); }},
        {"another depot file", [](DmrWorking &w) { w.WOdfile.Set("//secret/f.txt"); }},
    };
    ws.Write("f.txt", "f\n");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c.SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            DmrWorking w;
            Error e;
            const DbRecord &layout = *GetSchemas().working;
            EXPECT_TRUE(layout.Unpack(&w, StrRef(Val(m, "workRec").c_str(), (int)Val(m, "workRec").size()), 0,
                                      layout.Count(), &e));
            k.forge(w);
            StrBuf packed;
            layout.Pack(&w, packed);
            TestClient::Put(v, "workRec", S(packed));
            TestClient::Put(v, "type", "text");
            return cl.Send("dm-OpenFile", v);
        });
        RunResult r = c.Run("user-add", {}, {"f.txt"});
        EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
        EXPECT_TRUE(Working().empty());
        EXPECT_TRUE(Locks().empty());
    }

    // Two files, each answered with the other's row under its own token.
    ws.Write("g.txt", "g\n");
    std::vector<WireMsg> asked;
    c.SetHandler("client-CheckFile", [&](TestClient &, const WireMsg &m) {
        asked.push_back(m);
        return true;
    });
    c.SetHandler("client-FstatInfo", [](TestClient &, const WireMsg &) { return true; });
    RunResult r = c.Run("user-add", {}, {"f.txt", "g.txt"});
    ASSERT_EQ(asked.size(), 2u) << r.Describe();
    TestClient other;
    WireVars v = TestClient::Echo(asked[0]);
    TestClient::Put(v, "workRec", Val(asked[1], "workRec"));
    TestClient::Put(v, "type", "text");
    ASSERT_TRUE(c.Send("dm-OpenFile", v));
    RunResult after = c.Collect();
    EXPECT_TRUE(after.HasMessage("Illegal command usage.")) << after.AllText();
    EXPECT_TRUE(Working().empty());
}

// An exclusive (+l) file opened in another workspace.
struct OpenExclusiveTest : OpenTest {
    void Exclusive() {
        PutRev("x.bin", 1, ActAdd, "binary+l");
        PutHave("t-ws", "x.bin", 1, "binary+l");
        DmrWorking w = Opened("other", "x.bin", ActEdit, 1);
        Error e;
        DmvFileType::Parse(w.WOtype, StrRef("binary+l"), &e);
        PutOpened(w);
        ReadOnly(ws.Write("x.bin", "x"));
    }
};

TEST_F(OpenExclusiveTest, OpenedElsewhereIsRefusedAndTheBypassNeedsItsTunable) {
    Exclusive();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"x.bin"}, std::vector<std::string>{"--bypass-exclusive-lock", "x.bin"}}) {
        RunResult r = c.Run("user-edit", {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("//depot/x.bin - can't edit exclusive file already opened")) << r.AllText();
        EXPECT_TRUE(r.HasMessage("//depot/x.bin - also opened by tester@other")) << r.AllText();
        EXPECT_EQ(r.Count("client-ChmodFile"), 0);
        EXPECT_EQ(Find(Working(), "//t-ws/x.bin"), nullptr);
    }
}

struct OpenBypassTest : OpenExclusiveTest {
    void Configure() override { Config("any", "filetype.bypasslock", "1"); }
};

TEST_F(OpenBypassTest, TheBypassOpensAndHidesTheOtherOpen) {
    Exclusive();
    RunResult r = c.Run("user-edit", {}, {"--bypass-exclusive-lock", "x.bin"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/x.bin#1 - opened for edit")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("also opened by")) << r.AllText();
    EXPECT_NE(Find(Working(), "//t-ws/x.bin"), nullptr);
    // Without the flag the tunable alone bypasses nothing.
    PutRev("y.bin", 1, ActAdd, "binary+l");
    PutHave("t-ws", "y.bin", 1, "binary+l");
    DmrWorking w = Opened("other", "y.bin", ActEdit, 1);
    Error e;
    DmvFileType::Parse(w.WOtype, StrRef("binary+l"), &e);
    PutOpened(w);
    r = c.Run("user-edit", {}, {"y.bin"});
    EXPECT_TRUE(r.HasMessage("//depot/y.bin - can't edit exclusive file already opened")) << r.AllText();
}

// A client that claims the bypass on a row it was sent without it is
// refused: the grant is part of the token.
TEST_F(OpenExclusiveTest, ClaimedBypassIsRefused) {
    PutRev("z.bin", 1, ActAdd, "binary+l");
    PutHave("t-ws", "z.bin", 1, "binary+l");
    ReadOnly(ws.Write("z.bin", "z"));
    c.SetHandler("client-Ack", [](TestClient &cl, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "bypassExclusiveLock", "");
        return cl.Send("dm-OpenFile", v);
    });
    RunResult r = c.Run("user-edit", {}, {"z.bin"});
    EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/z.bin"), nullptr);
}

// The type a client is handed with its row (an edit's, known from the
// depot) is the server's: an echo that drops +l or names another type is
// refused, so no workspace holds an exclusive file as a shared one.
TEST_F(OpenExclusiveTest, ChangedTypeInTheEchoIsRefused) {
    PutRev("z.bin", 1, ActAdd, "binary+l");
    PutHave("t-ws", "z.bin", 1, "binary+l");
    ReadOnly(ws.Write("z.bin", "z"));
    for (const char *forged : {"binary", "text", "binary+lw", "ubinary"}) {
        SCOPED_TRACE(forged);
        c.SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            TestClient::Put(v, "type", forged);
            return cl.Send("dm-OpenFile", v);
        });
        RunResult r = c.Run("user-edit", {}, {"z.bin"});
        EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
        EXPECT_EQ(Find(Working(), "//t-ws/z.bin"), nullptr);
        EXPECT_TRUE(Locks().empty());
    }
    // Echoed as sent, the file is opened exclusive and another workspace
    // is kept out.
    c.SetHandler("client-Ack",
                 [](TestClient &cl, const WireMsg &m) { return cl.Send("dm-OpenFile", TestClient::Echo(m)); });
    RunResult r = c.Run("user-edit", {}, {"z.bin"});
    EXPECT_TRUE(r.HasMessage("//depot/z.bin#1 - opened for edit")) << r.AllText();
    const DmrWorking *w = Find(Working(), "//t-ws/z.bin");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(S(DmvFileType::Fmt(w->WOtype)), "binary+l");
    ScratchDir otherWs{"q9ws"};
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    ASSERT_NO_FATAL_FAILURE(MakeClient(other, "other", otherWs));
    PutHave("other", "z.bin", 1, "binary+l");
    RunResult o = other.Run("user-edit", {}, {"z.bin"});
    EXPECT_TRUE(o.HasMessage("//depot/z.bin - can't edit exclusive file already opened")) << o.AllText();
    EXPECT_EQ(Find(Working(), "//other/z.bin"), nullptr);
}

// A re-add over a deleted head the workspace still has at an older
// revision is written at once, with its "add from" resolve record.
TEST_F(OpenTest, ReAddOverDeletedHeadWritesTheResolveAtOnce) {
    PutRev("r.txt", 1, ActAdd);
    PutRev("r.txt", 2, ActDelete);
    PutHave("t-ws", "r.txt", 1);
    ReadOnly(ws.Write("r.txt", "r\n"));
    RunResult r = c.Run("user-add", {}, {"r.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/r.txt#2 - opened for add")) << r.AllText();
    EXPECT_EQ(r.Count("client-CheckFile") + r.Count("client-Ack"), 0) << r.Describe();
    const DmrWorking *w = Find(Working(), "//t-ws/r.txt");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->WOhrev, 1);
    std::vector<DmrResolve> res = Rows<DmrResolve>(TBL_RESOLVE);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].RShow, 13);
    EXPECT_EQ(res[0].RSstate, 2);
    EXPECT_EQ(res[0].RSefrev, 1);
    EXPECT_EQ(res[0].RSetrev, 2);
    EXPECT_EQ(S(res[0].RSffile), "//depot/r.txt");
}

// A have row whose revision is gone stops the argument with the advice for
// add and the short fault for edit.
TEST_F(OpenTest, HaveRowWithoutRevision) {
    PutHave("t-ws", "gone.txt", 3);
    ReadOnly(ws.Write("gone.txt", "g\n"));
    RunResult r = c.Run("user-add", {}, {"gone.txt"});
    EXPECT_TRUE(r.HasMessage("File //depot/gone.txt isn't in revisions table. The file may have been obliterated"))
        << r.AllText();
    r = c.Run("user-edit", {}, {"gone.txt"});
    EXPECT_TRUE(r.HasMessage("File //depot/gone.txt isn't in revisions table!")) << r.AllText();
    EXPECT_TRUE(Working().empty());
}

struct OpenFlushEachTest : OpenTest {
    void Configure() override { Config("any", "dm.flushtry", "1"); }
};

// With "dm.flushtry" 1 every confirmation is written before the command
// ends: the client waits at the second file until the first row is there.
// It watches the journal, not the table: a reader holding db.working at
// the moment of the flush would make the server put the row off (a busy
// table is not waited for below "dm.flushforce" rows).
TEST_F(OpenFlushEachTest, EveryConfirmationIsWrittenAtOnce) {
    ws.Write("one.txt", "1\n");
    ws.Write("two.txt", "2\n");
    int asked = 0;
    bool seen = false;
    size_t rowsThen = 0;
    c.SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
        if (++asked == 2) {
            for (int i = 0; i < 1000 && !seen; i++) {
                seen = root.Read("journal").find("@db.working@") != std::string::npos;
                if (!seen) usleep(10000);
            }
            if (seen) rowsThen = Working().size();
        }
        return TestClient::DefaultHandler("client-CheckFile")(cl, m);
    });
    RunResult r = c.Run("user-add", {}, {"one.txt", "two.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(seen);
    EXPECT_EQ(rowsThen, 1u);
    EXPECT_EQ(Working().size(), 2u);
}

// One connection running many commands keeps working: batches and
// procedures take no new handle names per command.
TEST_F(OpenTest, LongConnectionKeepsWorking) {
    for (int i = 0; i < 25; i++) {
        std::string f = "long" + std::to_string(i) + ".txt";
        ws.Write(f, "x\n");
        RunResult r = c.Run("user-add", {}, {f});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_TRUE(r.HasMessage("//depot/" + f + "#1 - opened for add")) << i << r.AllText();
        r = c.Run("user-edit", {}, {f});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_FALSE(r.HasMessage("too many handles")) << r.AllText();
    }
    EXPECT_EQ(Working().size(), 25u);
}

// One connection running every kind of workspace command in turn, 54 of
// them: the batches and procedures of each leave nothing behind that the
// next ones would run out of.
TEST_F(OpenTest, LongConnectionOfMixedCommands) {
    for (int i = 0; i < 6; i++) {
        std::string f = "mix" + std::to_string(i) + ".txt";
        ws.Write(f, "v" + std::to_string(i) + "\n");
        const std::vector<std::pair<const char *, std::vector<std::string>>> steps = {
            // clang-format off
            {"user-add", {f}},     {"user-submit", {"-d", "mix"}}, {"user-sync", {"-f", f}},
            {"user-edit", {f}},    {"user-revert", {f}},            {"user-delete", {f}},
            {"user-revert", {f}},  {"user-opened", {}},             {"user-have", {}},
            // clang-format on
        };
        for (const auto &[func, args] : steps) {
            SCOPED_TRACE(std::to_string(i) + " " + func);
            RunResult r = c.Run(func, {}, args);
            ASSERT_TRUE(r.Released()) << r.Describe();
            ASSERT_FALSE(r.HasMessage("too many handles")) << r.AllText();
            ASSERT_LT(r.WorstSeverity(), 3) << r.AllText();
        }
    }
    EXPECT_TRUE(Working().empty());
    EXPECT_EQ(Rows<DmrHave>(TBL_HAVE).size(), 6u);
}

// The client's directory walk, recorded.
bool ReconcileAdd(TestClient &cl, const WireMsg &m, std::vector<WireMsg> *seen) {
    seen->push_back(m);
    return kit::ClientReconcileAdd(cl, m);
}

TEST_F(OpenTest, WildcardAddAsksTheClientForItsFiles) {
    mkdir(ws.Path("d").c_str(), 0755);
    mkdir(ws.Path("d/sub").c_str(), 0755);
    ws.Write("d/one.txt", "1\n");
    ws.Write("d/sub/two.txt", "2\n");
    ws.Write("d/skip.o", "o\n");
    ws.Write("top.txt", "t\n");
    std::vector<WireMsg> walks;
    c.SetHandler("client-ReconcileAdd", [&](TestClient &cl, const WireMsg &m) { return ReconcileAdd(cl, m, &walks); });
    RunResult r = c.Run("user-add", {}, {"d/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(walks.size(), 1u) << r.Describe();
    EXPECT_EQ(Val(walks[0], "dir"), ws.Path("d"));
    EXPECT_EQ(Val(walks[0], "confirm"), "server-OpenAdds");
    EXPECT_EQ(Val(walks[0], "handle"), "add");
    EXPECT_NE(walks[0].Get("traverse"), nullptr);
    EXPECT_EQ(Val(walks[0], "mapTable0"), ws.Path("d/..."));
    EXPECT_TRUE(r.HasMessage("//depot/d/one.txt#1 - opened for add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/d/sub/two.txt#1 - opened for add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/d/skip.o#1 - opened for add")) << r.AllText();
    EXPECT_EQ(Working().size(), 3u);

    // With -n nothing is written, and the walk is told so.
    walks.clear();
    ws.Write("d/three.txt", "3\n");
    r = c.Run("user-add", {}, {"-n", "d/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(walks.size(), 1u) << r.Describe();
    EXPECT_NE(walks[0].Get("nodm"), nullptr);
    EXPECT_TRUE(r.HasMessage("//depot/d/three.txt#1 - opened for add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/d/one.txt#1 - currently opened for add")) << r.AllText();
    EXPECT_EQ(Working().size(), 3u);

    // Files sent back outside the argument's view are refused one by one.
    c.SetHandler("client-ReconcileAdd", [&](TestClient &cl, const WireMsg &m) {
        return cl.Send(Val(m, "confirm"),
                       {{"func2", Val(m, "func2")}, {"file0", "/etc/passwd"}, {"file1", ws.Path("d/three.txt")}});
    });
    r = c.Run("user-add", {}, {"d/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/d/three.txt#1 - opened for add")) << r.AllText();
    EXPECT_EQ(Working().size(), 4u);
    EXPECT_EQ(Find(Working(), "//t-ws/etc/passwd"), nullptr);

    // A forged token adds nothing.
    c.SetHandler("client-ReconcileAdd", [&](TestClient &cl, const WireMsg &m) {
        return cl.Send(Val(m, "confirm"), {{"func2", std::string(32, 'A')}, {"file0", ws.Path("top.txt")}});
    });
    r = c.Run("user-add", {}, {"..."});
    EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/top.txt"), nullptr);
}

// The typemap gives new files their type; a +l type there makes a file
// another workspace is adding exclusive.
TEST_F(OpenTest, TypemapTypesAddsAndMakesThemExclusive) {
    c.QueueForm("TypeMap:\n\tbinary+l //depot/....lk\n\t+x //depot/....sh\n");
    RunResult r = c.Run("user-typemap", {}, {"-i"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ws.Write("art.lk", "l");
    ws.Write("run.sh", "#!/bin/sh\n");
    std::vector<WireMsg> checks;
    c.SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
        checks.push_back(m);
        return TestClient::DefaultHandler("client-CheckFile")(cl, m);
    });
    r = c.Run("user-add", {}, {"art.lk", "run.sh"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(checks.size(), 2u) << r.Describe();
    EXPECT_EQ(Val(checks[0], "type"), "binary+l");
    EXPECT_EQ(Val(checks[1], "type2"), "+x");
    const DmrWorking *lk = Find(Working(), "//t-ws/art.lk");
    ASSERT_NE(lk, nullptr);
    EXPECT_EQ(S(DmvFileType::Fmt(lk->WOtype)), "binary+l");
    const DmrWorking *sh = Find(Working(), "//t-ws/run.sh");
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(S(DmvFileType::Fmt(sh->WOtype, true)), "text+x");

    TestClient other;
    ASSERT_TRUE(Spawn(other));
    ScratchDir ws2{"q9ws2"};
    MakeClient(other, "ws2", ws2);
    ws2.Write("art.lk", "l2");
    r = other.Run("user-add", {}, {"art.lk"});
    EXPECT_TRUE(r.HasMessage("//depot/art.lk - can't add exclusive file already opened")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//ws2/art.lk"), nullptr);
}

// The typemap's modifiers for a file the client checks ("type2") come
// back as sent: dropped or changed, the add is refused and nothing is
// opened, so a client cannot add a +l file as a shared one.
TEST_F(OpenTest, TypemapModifiersOfACheckedAddComeBackAsSent) {
    c.QueueForm("TypeMap:\n\t+l //depot/....pl\n");
    ASSERT_TRUE(c.Run("user-typemap", {}, {"-i"}).Released());
    ws.Write("b.pl", "b\n");
    const struct {
        const char *type2;    // nullptr: not sent
        const char *opened;   // nullptr: refused
    } cases[] = {{"+l", "text+l"}, {nullptr, nullptr}, {"+x", nullptr}, {"", nullptr}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.type2 ? k.type2 : "(none)");
        c.SetHandler("client-CheckFile", [&](TestClient &t, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            TestClient::Put(v, "type", "text");
            if (k.type2) TestClient::Put(v, "type2", k.type2);
            else TestClient::Remove(v, "type2");
            return t.Send(Val(m, "confirm"), v);
        });
        RunResult r = c.Run("user-add", {}, {"b.pl"});
        const DmrWorking *w = Find(Working(), "//t-ws/b.pl");
        if (k.opened) {
            ASSERT_NE(w, nullptr) << r.Describe();
            EXPECT_EQ(S(DmvFileType::Fmt(w->WOtype, true)), k.opened);
            ASSERT_TRUE(c.Run("user-revert", {}, {"-k", ws.Path("b.pl")}).Released());
        } else {
            EXPECT_EQ(w, nullptr) << S(DmvFileType::Fmt(w->WOtype, true));
            EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
        }
        EXPECT_TRUE(Working().empty());
    }
}

// Tagged output: a file of known type is reported as a record at once; a
// file the client must check is reported by the confirmation, with
// "nodm" under -n writing nothing.
TEST_F(OpenTest, TaggedOutput) {
    PutRev("t.txt", 1, ActAdd);
    PutHave("t-ws", "t.txt", 1);
    ReadOnly(ws.Write("t.txt", "t\n"));
    ws.Write("n.txt", "n\n");
    RunResult r = c.Run("user-edit", {{"tag", ""}}, {"t.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("depotFile"), "//depot/t.txt");
    EXPECT_EQ(r.records[0].Value("clientFile"), ws.Path("t.txt"));
    EXPECT_EQ(r.records[0].Value("workRev"), "1");
    EXPECT_EQ(r.records[0].Value("action"), "edit");
    EXPECT_TRUE(r.messages.empty()) << r.AllText();

    r = c.Run("user-add", {{"tag", ""}}, {"-n", "n.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *check = r.Find("client-CheckFile");
    ASSERT_NE(check, nullptr) << r.Describe();
    EXPECT_NE(check->Get("nodm"), nullptr);
    EXPECT_NE(check->Get("tag"), nullptr);
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("depotFile"), "//depot/n.txt");
    EXPECT_EQ(r.records[0].Value("type"), "text");
    EXPECT_EQ(Find(Working(), "//t-ws/n.txt"), nullptr);
}

// Waits (a bounded number of polls) until the journal holds n opened-file
// rows, then reads the table once: polling the table itself could hold it
// at the moment of a flush, which then keeps its rows for the next one.
size_t WaitForRows(OpenTest &t, size_t n) {
    for (int i = 0; i < 1000; i++) {
        std::string j = t.root.Read("journal");
        size_t got = 0;
        for (size_t at = j.find("@db.working@"); at != std::string::npos; at = j.find("@db.working@", at + 1)) got++;
        if (got >= n) break;
        usleep(10000);
    }
    return t.Working().size();
}

struct OpenBatchTest : OpenTest {
    void Configure() override { Config("any", "dm.flushtry", "100"); }
};

// 250 confirmations with "dm.flushtry" 100: written at 100, at 200 and at
// the end, never in between.
TEST_F(OpenBatchTest, FlushesAtEveryHundredAndAtTheEnd) {
    std::vector<std::string> files;
    for (int i = 0; i < 250; i++) {
        char name[32];
        snprintf(name, sizeof name, "f%03d.txt", i);
        files.push_back(name);
        ws.Write(name, "x\n");
    }
    int asked = 0;
    size_t at150 = 0, at250 = 0;
    c.SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
        ++asked;
        if (asked == 150) at150 = WaitForRows(*this, 100);
        if (asked == 250) at250 = WaitForRows(*this, 200);
        return TestClient::DefaultHandler("client-CheckFile")(cl, m);
    });
    RunResult r = c.Run("user-add", {}, files);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(at150, 100u);
    EXPECT_EQ(at250, 200u);
    EXPECT_EQ(Working().size(), 250u);
}

// A flush that finds the table busy keeps its rows: with db.working held by
// another process until the 150th file, nothing is written meanwhile and
// the flush at 200 writes all 200.
TEST_F(OpenBatchTest, BusyTableKeepsTheRowsForTheNextFlush) {
    std::vector<std::string> files;
    for (int i = 0; i < 250; i++) {
        char name[32];
        snprintf(name, sizeof name, "h%03d.txt", i);
        files.push_back(name);
        ws.Write(name, "x\n");
    }
    std::unique_ptr<Dm> other;
    std::unique_ptr<DbLockSet> held;
    int asked = 0;
    size_t at150 = 99, at250 = 0;
    c.SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
        ++asked;
        if (asked == 1) {
            other = std::make_unique<Dm>(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
            held = std::make_unique<DbLockSet>(other->Env());
            held->GetDb(TBL_WORKING, DbLockSet::READ);
            Error e;
            EXPECT_TRUE(held->Lock(&e)) << ErrorText(e);
        }
        if (asked == 150) {
            at150 = Working().size();
            held.reset();
        }
        if (asked == 250) at250 = WaitForRows(*this, 200);
        return TestClient::DefaultHandler("client-CheckFile")(cl, m);
    });
    RunResult r = c.Run("user-add", {}, files);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(at150, 0u);
    EXPECT_EQ(at250, 200u);
    EXPECT_EQ(Working().size(), 250u);
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
}

// A client that confirms only 30 of 40 files has those 30 opened; the
// others are not.
TEST_F(OpenBatchTest, OnlyConfirmedFilesAreWritten) {
    std::vector<std::string> files;
    for (int i = 0; i < 40; i++) {
        std::string name = "g" + std::to_string(i) + ".txt";
        files.push_back(name);
        ws.Write(name, "x\n");
    }
    int asked = 0;
    c.SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
        if (++asked > 30) return true;   // no answer for these
        return TestClient::DefaultHandler("client-CheckFile")(cl, m);
    });
    RunResult r = c.Run("user-add", {}, files);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Working().size(), 30u);
}

// add -d of the added half of a move reopens it for add and its other half
// for delete; the move's resolve record becomes a branch record.
TEST_F(OpenTest, AddDowngradesAMove) {
    PutRev("old.txt", 1, ActAdd);
    PutHave("t-ws", "old.txt", 1);
    DmrWorking from = Opened("t-ws", "old.txt", ActMoveDelete, 1);
    from.WOmfile.Set("//depot/new.txt");
    PutOpened(from);
    DmrWorking to = Opened("t-ws", "new.txt", ActMoveAdd, 1);
    to.WOmfile.Set("//depot/old.txt");
    PutOpened(to);
    DmrResolve moved;
    moved.RStfile.Set("//t-ws/new.txt");
    moved.RSffile.Set("//depot/old.txt");
    moved.RSefrev = 1;
    moved.RShow = HowMovedFrom;
    Put(TBL_RESOLVE, moved);
    ws.Write("new.txt", "n\n");

    RunResult r = c.Run("user-add", {}, {"-d", "new.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/new.txt#1 - reopened for add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/old.txt#1 - reopened for delete")) << r.AllText();
    const DmrWorking *n = Find(Working(), "//t-ws/new.txt");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->WOaction, 0);
    EXPECT_EQ(n->WOhrev, 0);
    EXPECT_EQ(S(n->WOmfile), "");
    const DmrWorking *o = Find(Working(), "//t-ws/old.txt");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->WOaction, 2);
    EXPECT_EQ(S(o->WOmfile), "");
    std::vector<DmrResolve> res = Rows<DmrResolve>(TBL_RESOLVE);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].RShow, 2);
}

// edit -L: only the listed files, looked up once over the whole client.
TEST_F(OpenTest, EditByList) {
    for (const char *f : {"l1.txt", "l2.txt", "l3.txt"}) {
        PutRev(f, 1, ActAdd);
        PutHave("t-ws", f, 1);
        ReadOnly(ws.Write(f, "l\n"));
    }
    RunResult r = c.Run("user-edit", {}, {"-L", "l1.txt", "l3.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/l1.txt#1 - opened for edit")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/l3.txt#1 - opened for edit")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("l2.txt")) << r.AllText();
    EXPECT_EQ(Working().size(), 2u);
}

TEST_F(OpenTest, NamesChangesAndOpen) {
    // "@" in a name: refused without -f, stored encoded with it.
    ws.Write("a@b.txt", "a\n");
    RunResult r = c.Run("user-add", {}, {"a@b.txt"});
    EXPECT_TRUE(r.HasMessage("contains wildcards")) << r.AllText();
    r = c.Run("user-add", {}, {"-f", "a@b.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/a%40b.txt#1 - opened for add")) << r.AllText();
    EXPECT_NE(Find(Working(), "//t-ws/a%40b.txt"), nullptr);

    // A change of another workspace is refused before any file is opened.
    DmrChange ch;
    ch.CHchange = 5;
    ch.CHkey = 5;
    ch.CHclient.Set("ws2");
    ch.CHuser.Set("pat");
    ch.CHstatus = 0;
    Put(TBL_CHANGE, ch);
    ws.Write("c.txt", "c\n");
    r = c.Run("user-add", {}, {"-c", "5", "c.txt"});
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/c.txt"), nullptr);

    // "open" is edit.
    PutRev("o.txt", 1, ActAdd);
    PutHave("t-ws", "o.txt", 1);
    ReadOnly(ws.Write("o.txt", "o\n"));
    r = c.Run("user-open", {}, {"o.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/o.txt#1 - opened for edit")) << r.AllText();
}

// An opened file takes over its revision's propagating attributes; a set
// of ordinary attributes only stays with the revision.
TEST_F(OpenTest, EditTakesOverPropagatingAttributes) {
    auto trait = [&](int set, const char *name, int type, const char *value) {
        DmrTraits t;
        t.TTtraitlot = set;
        t.TTname.Set(name);
        t.TTtype = type;
        t.TTvalue.Set(value);
        Put(TBL_TRAITS, t);
    };
    trait(5, "refs", 0, "1");
    trait(5, "color", 2, "red");
    trait(6, "refs", 0, "1");
    trait(6, "note", 1, "x");
    for (auto [file, set] : {std::pair<const char *, int>{"p.txt", 5}, {"o.txt", 6}}) {
        DmrRev r;
        r.REdfile.Set(StrBuf() << "//depot/" << file);
        r.RErev = 1;
        r.REtraitlot = set;
        r.REafile.Set(r.REdfile);
        r.REarev.Set("1.1");
        Put(TBL_REV, r);
        PutHave("t-ws", file, 1);
        ReadOnly(ws.Write(file, "a\n"));
    }
    RunResult r = c.Run("user-edit", {}, {"p.txt", "o.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const DmrWorking *p = Find(Working(), "//t-ws/p.txt");
    ASSERT_NE(p, nullptr) << r.AllText();
    EXPECT_EQ(p->WOtraitlot, 5);
    const DmrWorking *o = Find(Working(), "//t-ws/o.txt");
    ASSERT_NE(o, nullptr) << r.AllText();
    EXPECT_EQ(o->WOtraitlot, 0);
}

}   // namespace
