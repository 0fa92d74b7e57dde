// sync -r: opened files whose client path the view now maps to another
// depot path are reopened there, with their old resolves kept or dropped
// and moved pairs relinked; and files opened for move/add follow the
// revisions of their source. Two real workspaces on one q9d: "t-ws"
// submits, "t-two" syncs and reopens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete, MoveDelete = ActMoveDelete, MoveAdd = ActMoveAdd;

struct SyncReopenTest : OpenTest {
    ScratchDir ws2{"q9two"};
    TestClient c2;

    void SetUp() override {
        OpenTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Spawn(c2));
        View("\t//depot/a/... //t-two/...\n");
    }
    void View(const std::string &lines) {
        c2.SetWorkspace(ws2.Dir());
        c2.SetVar("client", "t-two");
        c2.QueueForm("Client: t-two\nRoot: " + ws2.Dir() + "\nView:\n" + lines);
        RunResult r = c2.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client t-two saved.")) << r.AllText();
    }
    // Each file submitted from t-ws with its content; a file already in
    // the depot gets a new revision.
    void Submit(const std::vector<std::pair<std::string, std::string>> &files) {
        for (const auto &[name, content] : files) {
            bool known = HaveOf("//t-ws/" + name);
            mkdir(ws.Path(name.substr(0, name.find('/'))).c_str(), 0755);
            if (known) chmod(ws.Path(name).c_str(), 0644);
            if (!known) ws.Write(name, content);
            RunResult r = c.Run(known ? "user-edit" : "user-add", {}, {name});
            ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
            if (known) ws.Write(name, content);
        }
        RunResult r = c.Run("user-submit", {}, {"-d", "change"});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    }
    bool HaveOf(const std::string &cfile) {
        for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE))
            if (S(h.HAcfile) == cfile) return true;
        return false;
    }
    const DmrHave *Have(const std::string &cfile) {
        haves = Rows<DmrHave>(TBL_HAVE);
        for (const DmrHave &h : haves)
            if (S(h.HAcfile) == cfile) return &h;
        return nullptr;
    }
    std::vector<DmrResolve> Resolves(const std::string &cfile) {
        std::vector<DmrResolve> out;
        for (const DmrResolve &r : Rows<DmrResolve>(TBL_RESOLVE))
            if (S(r.RStfile) == cfile) out.push_back(r);
        return out;
    }
    DmrResolve Resolve(const std::string &cfile, const std::string &from, int sfrev, int efrev, DmIntegHow how,
                       int state) {
        DmrResolve r;
        r.RStfile.Set(cfile.c_str());
        r.RSffile.Set(from.c_str());
        r.RSsfrev = sfrev;
        r.RSefrev = efrev;
        r.RShow = how;
        r.RSstate = state;
        r.RSbfile.Set(from.c_str());
        return r;
    }
    // A half of a move opened in t-two.
    DmrWorking Moved(const std::string &cfile, const std::string &dfile, DmAction action, const std::string &other,
                     int rev) {
        DmrWorking w = kit::WorkingRow(("//t-two/" + cfile).c_str(), dfile.c_str(), "t-two", "tester", rev, action);
        w.WOsize = -1;
        Error e;
        DmvFileType::Parse(w.WOtype, StrRef("text"), &e);
        w.WOctype = w.WOtype;
        w.WOmfile.Set(other.c_str());
        PutOpened(w);
        return w;
    }
    std::vector<DmrHave> haves;
};

// An edited file whose client path now maps another depot file is
// reopened there; without -r it is only reported.
TEST_F(SyncReopenTest, RemappedEditIsReopenedAndItsOldResolvesSorted) {
    Submit({{"a/e.txt", "old path\n"}, {"b/e.txt", "new path\n"}});
    RunResult r = c2.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    chmod(ws2.Path("e.txt").c_str(), 0644);
    r = c2.Run("user-edit", {}, {"e.txt"});
    ASSERT_TRUE(r.HasMessage("//depot/a/e.txt#1 - opened for edit")) << r.AllText();
    ws2.Write("e.txt", "my edit\n");
    // An integration the file keeps, and a resolved resync it does not.
    Put(TBL_RESOLVE, Resolve("//t-two/e.txt", "//depot/a/e.txt", 0, 5, HowAddFrom, 2));
    Put(TBL_RESOLVE, Resolve("//t-two/e.txt", "//depot/a/e.txt", 1, 1, HowMergeFrom, 2));
    View("\t//depot/b/... //t-two/...\n");

    r = c2.Run("user-sync", {}, {"e.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a/e.txt#1 - is opened for edit and can't be replaced")) << r.AllText();
    ASSERT_NE(Find(Working(), "//t-two/e.txt"), nullptr);
    EXPECT_EQ(S(Find(Working(), "//t-two/e.txt")->WOdfile), "//depot/a/e.txt");

    r = c2.Run("user-sync", {}, {"-r", "e.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/b/e.txt#1 - replacing " + ws2.Path("e.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b/e.txt - must resolve #1 before submitting")) << r.AllText();
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
    EXPECT_EQ(ws2.Read("e.txt"), "my edit\n");
    const DmrWorking *w = Find(Working(), "//t-two/e.txt");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(S(w->WOdfile), "//depot/b/e.txt");
    EXPECT_EQ(w->WOaction, Edit);
    EXPECT_EQ(w->WOwrev, 1);
    std::vector<DmrLocks> locks = Locks();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(S(locks[0].LOdfile), "//depot/b/e.txt");
    const DmrHave *h = Have("//t-two/e.txt");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(S(h->HAdfile), "//depot/b/e.txt");
    std::vector<DmrResolve> res = Resolves("//t-two/e.txt");
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(S(res[0].RSffile), "//depot/a/e.txt");
    EXPECT_EQ(res[0].RShow, 13);
    EXPECT_EQ(S(res[1].RSffile), "//depot/b/e.txt");
    EXPECT_EQ(res[1].RSstate & 0x1555, 1);
}

// A pending resolve against the old path stops the reopen; nothing moves.
TEST_F(SyncReopenTest, PendingIntegrationStopsTheReopen) {
    Submit({{"a/e.txt", "old\n"}, {"b/e.txt", "new\n"}});
    ASSERT_TRUE(c2.Run("user-sync").Released());
    ASSERT_LT(c2.Run("user-edit", {}, {"e.txt"}).WorstSeverity(), 2);
    Put(TBL_RESOLVE, Resolve("//t-two/e.txt", "//depot/a/e.txt", 0, 1, HowMergeFrom, 2 | 0x4));
    View("\t//depot/b/... //t-two/...\n");
    RunResult r = c2.Run("user-sync", {}, {"-r"});
    EXPECT_TRUE(r.HasMessage("//t-two/e.txt - can't replace file with pending integrations.")) << r.AllText();
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_EQ(S(Find(Working(), "//t-two/e.txt")->WOdfile), "//depot/a/e.txt");
    EXPECT_EQ(S(Have("//t-two/e.txt")->HAdfile), "//depot/a/e.txt");
}

// At a new path without a revision an edit becomes an add and the old
// have row goes; a delete cannot follow a file that is not there.
TEST_F(SyncReopenTest, ReopenWhereTheNewPathHasNoRevision) {
    Submit({{"a/n.txt", "n\n"}, {"a/d.txt", "d\n"}});
    ASSERT_TRUE(c2.Run("user-sync").Released());
    ASSERT_LT(c2.Run("user-edit", {}, {"n.txt"}).WorstSeverity(), 2);
    ASSERT_LT(c2.Run("user-delete", {}, {"-k", "d.txt"}).WorstSeverity(), 2);
    View("\t//depot/b/... //t-two/...\n");
    RunResult r = c2.Run("user-sync", {}, {"-r"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/b/n.txt#1 - replacing " + ws2.Path("n.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a/d.txt - can't delete missing file")) << r.AllText();
    const DmrWorking *w = Find(Working(), "//t-two/n.txt");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(S(w->WOdfile), "//depot/b/n.txt");
    EXPECT_EQ(w->WOaction, Add);
    EXPECT_EQ(w->WOwrev, 1);
    EXPECT_EQ(Have("//t-two/n.txt"), nullptr);
    EXPECT_EQ(S(Find(Working(), "//t-two/d.txt")->WOdfile), "//depot/a/d.txt");
}

// "sync -r" of one half of a moved pair reopens both halves as one list,
// each at its own working revision (not #1, not the head), relinks them
// and leaves every other file of the workspace alone.
TEST_F(SyncReopenTest, OneHalfOfAMovedPairBringsTheOther) {
    Submit({{"a/x.txt", "x1\n"}, {"b/x.txt", "bx1\n"}, {"a/z.txt", "z\n"}, {"b/z.txt", "bz\n"}});
    Submit({{"a/x.txt", "x2\n"}, {"b/x.txt", "bx2\n"}});
    Submit({{"b/x.txt", "bx3\n"}});
    ASSERT_TRUE(c2.Run("user-sync").Released());
    ASSERT_LT(c2.Run("user-edit", {}, {"z.txt"}).WorstSeverity(), 2);
    // x.txt moved to y.txt at x's revision 2.
    Moved("x.txt", "//depot/a/x.txt", MoveDelete, "//depot/a/y.txt", 2);
    Moved("y.txt", "//depot/a/y.txt", MoveAdd, "//depot/a/x.txt", 2);
    Put(TBL_RESOLVE, Resolve("//t-two/y.txt", "//depot/a/x.txt", 0, 2, HowMovedFrom, 2));
    ws2.Write("y.txt", "x2\n");
    View("\t//depot/b/... //t-two/...\n");

    RunResult r = c2.Run("user-sync", {}, {"-r", "y.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/b/x.txt#2 - replacing " + ws2.Path("x.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b/y.txt#1 - replacing " + ws2.Path("y.txt"))) << r.AllText();
    EXPECT_FALSE(r.HasMessage("z.txt")) << r.AllText();
    const DmrWorking *x = Find(Working(), "//t-two/x.txt");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(S(x->WOdfile), "//depot/b/x.txt");
    EXPECT_EQ(x->WOwrev, 2);
    EXPECT_EQ(S(x->WOmfile), "//depot/b/y.txt");
    const DmrWorking *y = Find(Working(), "//t-two/y.txt");
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(S(y->WOdfile), "//depot/b/y.txt");
    EXPECT_EQ(S(y->WOmfile), "//depot/b/x.txt");
    EXPECT_EQ(S(Find(Working(), "//t-two/z.txt")->WOdfile), "//depot/a/z.txt");
    EXPECT_EQ(Have("//t-two/x.txt")->HArev, 2);
    EXPECT_EQ(S(Have("//t-two/x.txt")->HAdfile), "//depot/b/x.txt");
    // The "moved from" record now names the new source at its revision.
    std::vector<DmrResolve> res = Resolves("//t-two/y.txt");
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(S(res[0].RSffile), "//depot/b/x.txt");
    EXPECT_EQ(res[0].RSefrev, 2);
    EXPECT_EQ(res[0].RShow, 14);
    EXPECT_EQ(ws2.Read("y.txt"), "x2\n");
}

// Only the added half remapped: it waits for its source, which the view
// still maps to the old path.
TEST_F(SyncReopenTest, AHalfWithoutItsPartnerIsReported) {
    Submit({{"a/x.txt", "x\n"}});
    ASSERT_TRUE(c2.Run("user-sync").Released());
    Moved("x.txt", "//depot/a/x.txt", MoveDelete, "//depot/a/y.txt", 1);
    Moved("y.txt", "//depot/a/y.txt", MoveAdd, "//depot/a/x.txt", 1);
    View("\t//depot/b/... //t-two/...\n\t//depot/a/x.txt //t-two/x.txt\n");
    RunResult r = c2.Run("user-sync", {}, {"-r"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/b/y.txt - needs fromfile //depot/a/x.txt")) << r.AllText();
    EXPECT_EQ(S(Find(Working(), "//t-two/y.txt")->WOdfile), "//depot/a/y.txt");
}

// A file opened for move/add follows its source: a new revision of the
// source is scheduled for resolve and the file keeps its content; a source
// without revisions is reported, also under -q; -p refuses it as opened.
TEST_F(SyncReopenTest, MovedFileFollowsItsSource) {
    Submit({{"a/x.txt", "one\n"}});
    ASSERT_TRUE(c2.Run("user-sync").Released());
    Moved("x.txt", "//depot/a/x.txt", MoveDelete, "//depot/a/nx.txt", 1);
    Moved("nx.txt", "//depot/a/nx.txt", MoveAdd, "//depot/a/x.txt", 1);
    Moved("ghost.txt", "//depot/a/ghost.txt", MoveAdd, "//depot/a/gone.txt", 1);
    ws2.Write("nx.txt", "mine\n");
    Submit({{"a/x.txt", "two\n"}});

    RunResult r = c2.Run("user-sync", {}, {"-p"});
    EXPECT_TRUE(r.HasMessage("//depot/a/nx.txt - can't sync -p a file that's opened")) << r.AllText();
    EXPECT_TRUE(Resolves("//t-two/nx.txt").empty());

    r = c2.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a/nx.txt#2 - is opened and not being changed")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a/x.txt - must resolve #2 before submitting")) << r.AllText();
    EXPECT_TRUE(
        r.HasMessage("//depot/a/ghost.txt - can't sync moved file,  //depot/a/gone.txt is missing from the "
                     "rev table!"))
        << r.AllText();
    EXPECT_EQ(ws2.Read("nx.txt"), "mine\n");
    const DmrWorking *nx = Find(Working(), "//t-two/nx.txt");
    ASSERT_NE(nx, nullptr);
    EXPECT_EQ(nx->WOhrev, 2);
    EXPECT_EQ(S(nx->WOdfile), "//depot/a/nx.txt");
    std::vector<DmrResolve> res = Resolves("//t-two/nx.txt");
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(S(res[0].RSffile), "//depot/a/x.txt");
    EXPECT_EQ(res[0].RSsfrev, 1);
    EXPECT_EQ(res[0].RSefrev, 2);
    EXPECT_EQ(Have("//t-two/nx.txt"), nullptr);

    r = c2.Run("user-sync", {}, {"-q"});
    EXPECT_TRUE(r.HasMessage("//depot/a/ghost.txt - can't sync moved file")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("nx.txt")) << r.AllText();
}

}   // namespace

namespace {

// A reopen whose write fails is reported for that file and changes none of
// its rows; the files after it are still reopened.
TEST_F(SyncReopenTest, FailedReopenDoesNotStopTheNextFile) {
    Submit({{"a/e.txt", "ae\n"}, {"b/e.txt", "be\n"}, {"a/g.txt", "ag\n"}, {"b/g.txt", "bg\n"}});
    View("\t//depot/a/... //t-two/...\n\t//depot/b/e.txt //t-two/f.txt\n");
    ASSERT_TRUE(c2.Run("user-sync").Released());
    for (const char *f : {"e.txt", "f.txt", "g.txt"}) {
        RunResult r = c2.Run("user-edit", {}, {f});
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    }
    // e.txt now maps //depot/b/e.txt, which f.txt has opened.
    View("\t//depot/b/... //t-two/...\n");
    RunResult r = c2.Run("user-sync", {}, {"-r"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//t-two/e.txt - can't open //depot/b/e.txt (already opened as //depot/a/e.txt)"))
        << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b/g.txt#1 - replacing " + ws2.Path("g.txt"))) << r.AllText();
    EXPECT_EQ(S(Find(Working(), "//t-two/e.txt")->WOdfile), "//depot/a/e.txt");
    // The refused file keeps its have row and gets no resolve.
    EXPECT_EQ(S(Have("//t-two/e.txt")->HAdfile), "//depot/a/e.txt");
    EXPECT_TRUE(Resolves("//t-two/e.txt").empty());
    EXPECT_EQ(S(Find(Working(), "//t-two/f.txt")->WOdfile), "//depot/b/f.txt");
    EXPECT_EQ(S(Find(Working(), "//t-two/g.txt")->WOdfile), "//depot/b/g.txt");
}

}   // namespace
