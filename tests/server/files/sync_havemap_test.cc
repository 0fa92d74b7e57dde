// A workspace whose view changes: the files synced under the old view stay
// in its have map until the next sync, which removes those the new view no
// longer holds and then drops the have-map lines. Two real workspaces on
// one q9d: "t-ws" submits, "t-two" changes its view and syncs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

using Lines = std::vector<std::string>;

const char *const kAll = "\t//depot/... //t-two/...\n";
const char *const kOnlyA = "\t//depot/a/... //t-two/a/...\n";

struct SyncHaveMapTest : OpenTest {
    ScratchDir ws2{"q9two"};
    ScratchDir expect{"q9expect"};
    TestClient c2;

    void SetUp() override {
        OpenTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Spawn(c2));
        c2.SetWorkspace(ws2.Dir());
        c2.SetVar("client", "t-two");
        Submit({"a/x.txt", "a/y.txt", "b/z.txt", "b/deep/w.txt"});
    }
    std::string Form(const std::string &view) {
        return "Client: t-two\nRoot: " + ws2.Dir() + "\nOptions: rmdir\nView:\n" + view;
    }
    RunResult SaveView(const std::string &view) {
        c2.QueueForm(Form(view));
        return c2.Run("user-client", {}, {"-i"});
    }
    void View(const std::string &view) {
        RunResult r = SaveView(view);
        ASSERT_TRUE(r.HasMessage("Client t-two saved.")) << r.AllText();
    }
    void Submit(const std::vector<std::string> &files) {
        for (const std::string &name : files) {
            ShellOutput("mkdir -p $(dirname " + ws.Path(name) + ")");
            ws.Write(name, "text of " + name + "\n");
        }
        RunResult r = c.Run("user-add", {}, files);
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
        r = c.Run("user-submit", {}, {"-d", "files"});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    }
    RunResult Sync(const std::vector<std::string> &args = {}) {
        RunResult r = c2.Run("user-sync", {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
    Lines Have() {
        Lines out;
        for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE))
            if (S(h.HAcfile).rfind("//t-two/", 0) == 0) out.push_back(S(h.HAdfile));
        return out;
    }
    // The stored view rows of t-two: "<mark><depot side> <client side>".
    Lines ViewRows() {
        Lines out;
        for (const DmrView &v : Rows<DmrView>(TBL_VIEW))
            if (S(v.VIname) == "t-two")
                out.push_back(std::string(1, " -+$@&"[v.VImapflag]) + S(v.VIdfile) + " " + S(v.VIvfile));
        return out;
    }
    bool HasHaveLines() {
        for (const std::string &l : ViewRows())
            if (l[0] == '$') return true;
        return false;
    }
    // The workspace holds exactly these files of the depot, each as the
    // first workspace submitted it.
    void ExpectTree(const Lines &files) {
        ShellOutput("rm -rf " + expect.Dir() + "/*");
        for (const std::string &f : files) {
            ShellOutput("mkdir -p $(dirname " + expect.Path(f) + ")");
            expect.Write(f, ws.Read(f));
        }
        EXPECT_EQ(ShellOutput("diff -r " + expect.Dir() + " " + ws2.Dir() + " 2>&1 && echo same"), "same\n");
    }
};

TEST_F(SyncHaveMapTest, NarrowedViewRemovesTheFilesItNoLongerHolds) {
    View(kAll);
    Sync();
    ExpectTree({"a/x.txt", "a/y.txt", "b/deep/w.txt", "b/z.txt"});

    View(kOnlyA);
    // Everything the workspace has folds into one have-map line after the
    // view; the form shows the view alone, and saving it again keeps the
    // line.
    EXPECT_EQ(ViewRows(), (Lines{" //depot/a/... //t-two/a/...", "$//depot/... //t-two/..."}));
    RunResult out = c2.Run("user-client", {}, {"-o"});
    ASSERT_EQ(out.forms.size(), 1u) << out.Describe();
    EXPECT_NE(out.forms[0].find("View:\n\t//depot/a/... //t-two/a/...\n"), std::string::npos) << out.forms[0];
    EXPECT_EQ(out.forms[0].find("//depot/... //t-two/..."), std::string::npos) << out.forms[0];
    RunResult again = SaveView(kOnlyA);
    EXPECT_TRUE(again.HasMessage("Client t-two not changed.")) << again.AllText();
    EXPECT_TRUE(HasHaveLines());

    RunResult r = Sync();
    EXPECT_TRUE(r.HasMessage("//depot/b/z.txt#1 - deleted as " + ws2.Path("b/z.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b/deep/w.txt#1 - deleted as " + ws2.Path("b/deep/w.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-DeleteFile"), 2) << r.Describe();
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
    EXPECT_EQ(Have(), (Lines{"//depot/a/x.txt", "//depot/a/y.txt"}));
    EXPECT_EQ(ViewRows(), Lines{" //depot/a/... //t-two/a/..."});
    ExpectTree({"a/x.txt", "a/y.txt"});

    r = Sync();
    EXPECT_TRUE(r.HasMessage("File(s) up-to-date.")) << r.AllText();
}

// Lockless reads: the client's rows are read under its entity lock, which
// the form, the sync and the acknowledgements take in turn.
struct PeekingSyncHaveMapTest : SyncHaveMapTest {
    void Configure() override { Config("any", "db.peeking", "2"); }
};

TEST_F(PeekingSyncHaveMapTest, NarrowedViewUnderEntityLocks) {
    View(kAll);
    Sync();
    View(kOnlyA);
    EXPECT_TRUE(HasHaveLines());
    RunResult r = Sync();
    EXPECT_EQ(r.Count("client-DeleteFile"), 2) << r.Describe();
    EXPECT_EQ(Have(), (Lines{"//depot/a/x.txt", "//depot/a/y.txt"}));
    EXPECT_FALSE(HasHaveLines());
    ExpectTree({"a/x.txt", "a/y.txt"});
}

TEST_F(SyncHaveMapTest, WidenedViewAddsTheNewFiles) {
    View(kOnlyA);
    Sync();
    ExpectTree({"a/x.txt", "a/y.txt"});
    View(kAll);
    EXPECT_TRUE(HasHaveLines());
    RunResult r = Sync();
    EXPECT_TRUE(r.HasMessage("//depot/b/z.txt#1 - added as " + ws2.Path("b/z.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-OpenFile"), 2) << r.Describe();
    EXPECT_EQ(r.Count("client-DeleteFile"), 0) << r.Describe();
    EXPECT_EQ(Have().size(), 4u);
    EXPECT_FALSE(HasHaveLines());
    EXPECT_EQ(ShellOutput("diff -r " + ws.Dir() + " " + ws2.Dir() + " 2>&1 && echo same"), "same\n");
}

// An opened file outside the new view stays, and so does the have map,
// through which the file is still reached: once it is reverted the next
// sync removes it and drops the map.
TEST_F(SyncHaveMapTest, OpenedFileKeepsTheHaveMapUntilReverted) {
    View(kAll);
    Sync();
    RunResult ed = c2.Run("user-edit", {}, {"//depot/b/z.txt"});
    ASSERT_LT(ed.WorstSeverity(), 2) << ed.AllText();
    View(kOnlyA);

    RunResult r = Sync();
    EXPECT_TRUE(r.HasMessage("//depot/b/deep/w.txt#1 - deleted as " + ws2.Path("b/deep/w.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-DeleteFile"), 1) << r.Describe();
    EXPECT_TRUE(PathExists(ws2.Path("b/z.txt")));
    EXPECT_EQ(Have(), (Lines{"//depot/a/x.txt", "//depot/a/y.txt", "//depot/b/z.txt"}));
    EXPECT_TRUE(HasHaveLines());

    RunResult rv = c2.Run("user-revert", {}, {ws2.Path("b/z.txt")});
    ASSERT_LT(rv.WorstSeverity(), 2) << rv.AllText();
    EXPECT_TRUE(Working().empty());
    r = Sync();
    EXPECT_TRUE(r.HasMessage("//depot/b/z.txt#1 - deleted as " + ws2.Path("b/z.txt"))) << r.AllText();
    EXPECT_FALSE(HasHaveLines());
    ExpectTree({"a/x.txt", "a/y.txt"});
}

// A sync that does not deliver the whole new view leaves the have map for
// the next one, which still removes every file the view no longer holds.
TEST_F(SyncHaveMapTest, PartialSyncsKeepTheHaveMap) {
    struct Case {
        const char *what;
        Lines args;
        std::function<void()> before;
    };
    const std::vector<Case> cases = {
        {"preview", {"-n"}, nullptr},
        {"one file at most", {"-m", "1"}, nullptr},
        {"a file argument", {"//depot/b/z.txt"}, nullptr},
        {"a revision limit", {"#head"}, nullptr},
        {"no have-list change", {"-p"}, nullptr},
        // The client reports both files to remove as changed here.
        {"files the safe sync keeps",
         {"-s"},
         [&] {
             c2.SetHandler("client-CheckFile", [](TestClient &tc, const WireMsg &m) {
                 return tc.Answer(m, true, {{"status", "exists"}});
             });
         }},
        // The client does not clobber a writable file, and acknowledges
        // no removal.
        {"a file the client fails to remove",
         {},
         [&] {
             chmod(ws2.Path("b/z.txt").c_str(), 0644);
             ws2.Write("b/z.txt", "changed here\n");
         }},
    };
    for (const Case &k : cases) {
        View(kAll);
        Sync();
        ASSERT_EQ(Have().size(), 4u) << k.what;
        View(kOnlyA);
        if (k.before) k.before();
        RunResult p = Sync(k.args);
        EXPECT_TRUE(HasHaveLines()) << k.what << "\n" << p.Describe();
        if (PathExists(ws2.Path("b/z.txt"))) ReadOnly(ws2.Path("b/z.txt"));
        RunResult r = Sync();
        EXPECT_FALSE(HasHaveLines()) << k.what << "\n" << r.AllText();
        EXPECT_EQ(Have(), (Lines{"//depot/a/x.txt", "//depot/a/y.txt"})) << k.what;
        ExpectTree({"a/x.txt", "a/y.txt"});
    }
}

}   // namespace
