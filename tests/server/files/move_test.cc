// move and rename through q9d and the test client's real workspace: each
// status of the move procedure with its rows and its text, the workspace
// file after each move, -k and -n, the batch flush by action, echoed rows
// the server never sent, the submit of a move (checked with GNU co), and
// exclusive (+l) files that keep their exclusivity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/workspace.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "tests/server/edge_helper.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct MoveTest : OpenTest {
    void Submit(const std::vector<std::string> &adds, const std::string &desc) {
        if (!adds.empty()) {
            RunResult a = c.Run("user-add", {}, adds);
            ASSERT_LT(a.WorstSeverity(), 2) << a.AllText();
        }
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    }
    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
        ASSERT_TRUE(r.clientErrors.empty()) << r.Describe();
    }
    RunResult Move(const std::vector<std::string> &args) { return c.Run("user-move", {}, args); }
    std::vector<DmrResolve> Resolves() { return Rows<DmrResolve>(TBL_RESOLVE); }
    std::vector<DmrHave> Haves() { return Rows<DmrHave>(TBL_HAVE); }
    std::string Rcs(const std::string &file) { return root.Path("depot/" + file) + ",v"; }
    // A file in the workspace, its directories made.
    void PutFile(const std::string &rel, const std::string &bytes) { ASSERT_TRUE(c.Ws()->Put(rel, bytes)); }
    // The workspace file holds exactly these bytes (cmp against a copy).
    // The whole database as "q9d -jd" dumps it, but for the lines that
    // change with every dump (the markers and the dump's own counter).
    std::string Dump(const std::string &name) {
        std::string file = root.Path(name + ".dump");
        EXPECT_EQ(RunShell("cd '" + root.Dir() + "' && '" + kit::DefaultServerProgram() + "' -r '" + root.Dir() +
                           "' -jd '" + file + "' >/dev/null 2>&1"),
                  0);
        return ShellOutput("grep -v -e '^@nx@' -e '^@ex@' -e '@lastCheckpointAction@' '" + file + "'");
    }
    bool Holds(const std::string &rel, const std::string &bytes) {
        std::string copy = root.Path("expected.bytes");
        WriteFileBytes(copy, bytes);
        return RunShell("cmp -s '" + copy + "' '" + ws.Path(rel) + "'") == 0;
    }
};

// An edited file moves: the pair of rows with the "moved from" resolve
// row, the workspace file under its new name with its bytes, and after the
// submit the history a client sees and the archive GNU co reads.
TEST_F(MoveTest, EditedFileMovesAndSubmits) {
    PutFile("a/one.txt", "first line\nsecond line\n");
    Submit({"a/one.txt"}, "one");
    RunResult e = c.Run("user-edit", {}, {"a/one.txt"});
    Ok(e);
    c.Ws()->Put("a/one.txt", "first line\nsecond line\nedited\n");
    chmod(ws.Path("a/one.txt").c_str(), 0755);

    RunResult r = Move({"a/one.txt", "b/two.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/b/two.txt#1 - moved from //depot/a/one.txt#1")) << r.AllText();
    const WireMsg *req = r.Find("client-MoveFile");
    ASSERT_NE(req, nullptr) << r.Describe();
    EXPECT_EQ(Val(*req, "path"), ws.Path("a/one.txt"));
    EXPECT_EQ(Val(*req, "path2"), ws.Path("b/two.txt"));
    EXPECT_EQ(Val(*req, "action"), "edit");
    EXPECT_EQ(Val(*req, "confirm"), "dm-MoveFile");
    // The variables in the order they are set.
    std::vector<std::string> names;
    for (const auto &v : req->vars) names.push_back(v.first);
    EXPECT_EQ(names, (std::vector<std::string>{"integRec", "func2", "path2", "path", "type", "type2", "workRec",
                                               "workRec2", "action", "confirm", "func"}));

    // The workspace: the new path holds the bytes and the mode, the old
    // one is gone (its directory stays without "rmdir").
    EXPECT_TRUE(Holds("b/two.txt", "first line\nsecond line\nedited\n"));
    EXPECT_FALSE(PathExists(ws.Path("a/one.txt")));
    EXPECT_TRUE(PathExists(ws.Path("a")));
    struct stat st;
    ASSERT_EQ(stat(ws.Path("b/two.txt").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & 0100);

    const DmrWorking *from = Find(Working(), "//t-ws/a/one.txt");
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->WOaction, ActMoveDelete);
    EXPECT_EQ(S(from->WOmfile), "//depot/b/two.txt");
    const DmrWorking *to = Find(Working(), "//t-ws/b/two.txt");
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->WOaction, ActMoveAdd);
    EXPECT_EQ(S(to->WOmfile), "//depot/a/one.txt");
    EXPECT_EQ(to->WOhrev, 1);
    EXPECT_EQ(to->WOwrev, 1);
    std::vector<DmrResolve> res = Resolves();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(S(res[0].RStfile), "//t-ws/b/two.txt");
    EXPECT_EQ(S(res[0].RSffile), "//depot/a/one.txt");
    EXPECT_EQ(res[0].RShow, 14);
    EXPECT_EQ(res[0].RSstate, 2);
    EXPECT_EQ(res[0].RSefrev, 1);
    EXPECT_EQ(res[0].RSbrev, 1);
    EXPECT_EQ(Locks().size(), 2u);

    Submit({}, "moved");
    RunResult d = c.Run("user-describe", {}, {"-s", "2"});
    EXPECT_TRUE(d.HasMessage("//depot/a/one.txt#2 move/delete")) << d.AllText() << d.Describe();
    EXPECT_TRUE(d.HasMessage("//depot/b/two.txt#1 move/add")) << d.AllText();
    RunResult f = c.Run("user-files", {}, {"//depot/..."});
    EXPECT_TRUE(f.HasMessage("//depot/a/one.txt#2 - move/delete change 2")) << f.AllText();
    EXPECT_TRUE(f.HasMessage("//depot/b/two.txt#1 - move/add change 2")) << f.AllText();
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/b/two.txt"});
    std::string printed;
    for (const std::string &t : p.texts) printed += t;
    EXPECT_EQ(printed, "first line\nsecond line\nedited\n") << p.Describe();
    // The archive revision the new path's revision names.
    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    const DmrRev *moved = nullptr;
    for (const DmrRev &v : revs)
        if (S(v.REdfile) == "//depot/b/two.txt") moved = &v;
    ASSERT_NE(moved, nullptr);
    std::string archive = root.Path(S(moved->REafile).substr(2)) + ",v";
    EXPECT_EQ(ShellOutput("co -q -p" + S(moved->REarev) + " '" + archive + "' 2>/dev/null"),
              "first line\nsecond line\nedited\n");
}

// The moves that are carried out, one after another on one file, each with
// the rows it leaves and the workspace file where it now is.
TEST_F(MoveTest, AddMoveOnUndoAndForce) {
    // An add moves on: no pair, no resolve row, have revision 0.
    PutFile("n.txt", "new file\n");
    Ok(c.Run("user-add", {}, {"n.txt"}));
    RunResult r = Move({"n.txt", "m/n2.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/m/n2.txt#1 - moved from //depot/n.txt#1")) << r.AllText();
    ASSERT_NE(r.Find("client-MoveFile"), nullptr) << r.Describe();
    EXPECT_EQ(Val(*r.Find("client-MoveFile"), "action"), "add");
    EXPECT_EQ(r.Find("client-MoveFile")->Get("integRec"), nullptr);
    EXPECT_TRUE(Holds("m/n2.txt", "new file\n"));
    EXPECT_FALSE(PathExists(ws.Path("n.txt")));
    EXPECT_EQ(Find(Working(), "//t-ws/n.txt"), nullptr);
    const DmrWorking *added = Find(Working(), "//t-ws/m/n2.txt");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->WOaction, ActAdd);
    EXPECT_EQ(added->WOhrev, 0);
    EXPECT_TRUE(S(added->WOmfile).empty());
    EXPECT_TRUE(Resolves().empty());

    // The move/add half moves on; its move/delete half follows it.
    PutFile("a.txt", "content of a\n");
    PutFile("t.txt", "the target\n");
    Submit({"a.txt", "t.txt"}, "a");
    Ok(c.Run("user-edit", {}, {"a.txt"}));
    Ok(Move({"a.txt", "b.txt"}));
    r = Move({"b.txt", "c.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/c.txt#1 - moved from //depot/b.txt#1")) << r.AllText();
    const WireMsg *req = r.Find("client-MoveFile");
    ASSERT_NE(req, nullptr) << r.Describe();
    EXPECT_EQ(Val(*req, "action"), "move");
    EXPECT_EQ(Val(*req, "clientFile"), "//t-ws/c.txt");
    EXPECT_EQ(Val(*req, "depotFile"), "//depot/c.txt");
    EXPECT_TRUE(Holds("c.txt", "content of a\n"));
    EXPECT_FALSE(PathExists(ws.Path("b.txt")));
    EXPECT_EQ(S(Find(Working(), "//t-ws/a.txt")->WOmfile), "//depot/c.txt");
    EXPECT_EQ(Find(Working(), "//t-ws/b.txt"), nullptr);
    const DmrWorking *moved = Find(Working(), "//t-ws/c.txt");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->WOaction, ActMoveAdd);
    EXPECT_EQ(S(moved->WOmfile), "//depot/a.txt");
    std::vector<DmrResolve> res = Resolves();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(S(res[0].RStfile), "//t-ws/c.txt");

    // Moving back undoes the move: an edit again, the resolve row gone,
    // no have row while the revisions agree.
    r = Move({"c.txt", "a.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - moved from //depot/c.txt#1")) << r.AllText();
    req = r.Find("client-MoveFile");
    ASSERT_NE(req, nullptr) << r.Describe();
    EXPECT_EQ(Val(*req, "action"), "undo");
    EXPECT_EQ(req->Get("haveRec"), nullptr);
    EXPECT_TRUE(Holds("a.txt", "content of a\n"));
    EXPECT_FALSE(PathExists(ws.Path("c.txt")));
    std::vector<DmrWorking> rows = Working();
    const DmrWorking *back = Find(rows, "//t-ws/a.txt");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->WOaction, ActEdit);
    EXPECT_TRUE(S(back->WOmfile).empty());
    EXPECT_EQ(Find(rows, "//t-ws/c.txt"), nullptr);
    EXPECT_TRUE(Resolves().empty());

    // -f onto a synced file that exists: the target is opened for edit at
    // its have revision with an "ignored" resolve row; the source is no
    // longer opened, nor on the client.
    r = Move({"a.txt", "t.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/t.txt - is synced; use -f to force move")) << r.AllText();
    r = Move({"-f", "a.txt", "t.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/t.txt#1 - moved from //depot/a.txt#1")) << r.AllText();
    req = r.Find("client-MoveFile");
    ASSERT_NE(req, nullptr) << r.Describe();
    EXPECT_EQ(Val(*req, "action"), "sync");
    EXPECT_NE(req->Get("force"), nullptr);
    EXPECT_NE(req->Get("haveRec"), nullptr);
    EXPECT_TRUE(Holds("t.txt", "content of a\n"));
    EXPECT_FALSE(PathExists(ws.Path("a.txt")));
    rows = Working();
    EXPECT_EQ(Find(rows, "//t-ws/a.txt"), nullptr);
    const DmrWorking *target = Find(rows, "//t-ws/t.txt");
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->WOaction, ActEdit);
    EXPECT_EQ(target->WOhrev, 1);
    res = Resolves();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(S(res[0].RStfile), "//t-ws/t.txt");
    EXPECT_EQ(S(res[0].RSffile), "//depot/t.txt");
    EXPECT_EQ(res[0].RShow, 6);
    EXPECT_EQ(res[0].RSstate, 1);
    EXPECT_EQ(S(res[0].RSbfile), "//depot/a.txt");
    bool sourceHave = false;
    for (const DmrHave &h : Haves()) sourceHave |= S(h.HAcfile) == "//t-ws/a.txt";
    EXPECT_FALSE(sourceHave);
}

// Moving back onto a move/delete half whose have revision differs from the
// move/add's: the have row of the old path gets the move/add's revision.
TEST_F(MoveTest, UndoWritesTheHaveRowOnlyWhenRevisionsDiffer) {
    PutRev("u.txt", 1, ActAdd);
    PutRev("u.txt", 2, ActEdit);
    DmrWorking del = Opened("t-ws", "u.txt", ActMoveDelete, 1);
    del.WOmfile.Set("//depot/v.txt");
    DmrWorking add = Opened("t-ws", "v.txt", ActMoveAdd, 2);
    add.WOmfile.Set("//depot/u.txt");
    PutOpened(del);
    PutOpened(add);
    PutHave("t-ws", "u.txt", 1);
    PutFile("v.txt", "moved bytes\n");

    RunResult r = Move({"v.txt", "u.txt"});
    Ok(r);
    const WireMsg *req = r.Find("client-MoveFile");
    ASSERT_NE(req, nullptr) << r.Describe();
    EXPECT_EQ(Val(*req, "action"), "undo");
    EXPECT_NE(req->Get("haveRec"), nullptr);
    const DmrWorking *back = Find(Working(), "//t-ws/u.txt");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->WOaction, ActEdit);
    EXPECT_EQ(back->WOhrev, 2);
    EXPECT_EQ(back->WOwrev, 2);
    int haveRev = -1;
    for (const DmrHave &h : Haves())
        if (S(h.HAcfile) == "//t-ws/u.txt") haveRev = h.HArev;
    EXPECT_EQ(haveRev, 2);
    EXPECT_TRUE(Holds("u.txt", "moved bytes\n"));
}

// The refusals, each from rows written straight into the root, with the
// exact text; nothing is asked of the client and no row changes.
TEST_F(MoveTest, RefusalsAndTheirTexts) {
    struct Case {
        const char *name;
        std::function<void(MoveTest &)> setUp;
        std::vector<std::string> args;
        const char *text;
    };
    auto edited = [](MoveTest &t, const char *file) {
        t.PutRev(file, 1, ActAdd);
        t.PutHave("t-ws", file, 1);
        t.PutOpened(t.Opened("t-ws", file, ActEdit, 1));
    };
    const Case cases[] = {
        {"opened for delete",
         [](MoveTest &t) {
             t.PutRev("d5.txt", 1, ActAdd);
             t.PutOpened(t.Opened("t-ws", "d5.txt", ActDelete, 1));
         },
         {"d5.txt", "d5b.txt"},
         "//depot/d5.txt - can't move (already opened for delete)"},
        {"existing target",
         [&](MoveTest &t) {
             edited(t, "e6.txt");
             t.PutRev("e6b.txt", 1, ActAdd);
         },
         {"e6.txt", "e6b.txt"},
         "//depot/e6b.txt - can't move to an existing file"},
        {"target opened",
         [&](MoveTest &t) {
             edited(t, "o7.txt");
             t.PutOpened(t.Opened("t-ws", "o7b.txt", ActAdd, 0));
         },
         {"o7.txt", "o7b.txt"},
         "//depot/o7b.txt - can't move (already opened for add)"},
        {"another user",
         [](MoveTest &t) {
             DmrWorking w = t.Opened("t-ws", "u9.txt", ActEdit, 1);
             w.WOuser.Set("other");
             t.PutOpened(w);
         },
         {"u9.txt", "u9b.txt"},
         "//depot/u9.txt - is already opened by user other"},
        {"rename onto a synced file",
         [](MoveTest &t) {
             for (const char *f : {"r10.txt", "r10b.txt"}) {
                 t.PutRev(f, 1, ActAdd);
                 t.PutHave("t-ws", f, 1);
             }
         },
         {"-r", "r10.txt", "r10b.txt"},
         "//depot/r10b.txt - is synced; can't use -r with existing target"},
        {"forced move of an unresolved file",
         [&](MoveTest &t) {
             edited(t, "f11.txt");
             t.PutRev("f11b.txt", 1, ActAdd);
             t.PutHave("t-ws", "f11b.txt", 1);
             DmrResolve r;
             r.RStfile.Set("//t-ws/f11.txt");
             r.RSffile.Set("//depot/elsewhere.txt");
             r.RSsfrev = 0;
             r.RSefrev = 1;
             r.RSstrev = r.RSetrev = 0;
             r.RShow = HowMergeFrom;
             r.RSstate = 1;
             r.RSbfile.Set("//depot/elsewhere.txt");
             r.RSbrev = 0;
             t.Put(TBL_RESOLVE, r);
         },
         {"-f", "f11.txt", "f11b.txt"},
         "//depot/f11.txt - is unresolved, can't force move"},
        {"synced target",
         [&](MoveTest &t) {
             edited(t, "s12.txt");
             t.PutRev("s12b.txt", 1, ActAdd);
             t.PutHave("t-ws", "s12b.txt", 1);
         },
         {"s12.txt", "s12b.txt"},
         "//depot/s12b.txt - is synced; use -f to force move"},
        {"rename of an opened file",
         [&](MoveTest &t) { edited(t, "r5.txt"); },
         {"-r", "r5.txt", "r5b.txt"},
         "//depot/r5.txt - can't move (already opened for edit)"},
        {"half a move",
         [](MoveTest &t) {
             DmrWorking w = t.Opened("t-ws", "h.txt", ActMoveAdd, 1);
             w.WOmfile.Set("//depot/gone.txt");
             t.PutOpened(w);
         },
         {"h.txt", "hb.txt"},
         "Mismatched move on client!"},
        {"a target that is no file name",
         [](MoveTest &t) { t.PutOpened(t.Opened("t-ws", "d8/./x.txt", ActAdd, 0)); },
         {"d8/...", "e8/..."},
         "Branch mapping produced illegal filename."},
        {"nothing opened",
         [](MoveTest &) {},
         {"none.txt", "noneb.txt"},
         "none.txt - file(s) not opened on this client."},
        {"nothing to rename", [](MoveTest &) {}, {"-r", "none.txt", "noneb.txt"}, "none.txt - file(s) not on client."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        k.setUp(*this);
        std::vector<DmrWorking> before = Working();
        RunResult r = Move(k.args);
        EXPECT_TRUE(r.HasMessage(k.text)) << r.Describe();
        EXPECT_EQ(r.Count("client-MoveFile"), 0) << r.Describe();
        EXPECT_EQ(Working().size(), before.size());
    }
}

// A target whose head revision is a delete is no obstacle: the target row
// takes that head revision as its working revision.
TEST_F(MoveTest, DeletedTargetTakesItsHeadRevision) {
    PutFile("src.txt", "source bytes\n");
    Submit({"src.txt"}, "src");
    PutRev("dh.txt", 1, ActAdd);
    PutRev("dh.txt", 2, ActDelete);
    Ok(c.Run("user-edit", {}, {"src.txt"}));
    RunResult r = Move({"src.txt", "dh.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/dh.txt#2 - moved from //depot/src.txt#1")) << r.AllText();
    const DmrWorking *to = Find(Working(), "//t-ws/dh.txt");
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->WOwrev, 2);
    EXPECT_EQ(to->WOaction, ActMoveAdd);
}

// A target that exists in the depot refuses its own file only: the files
// after it in depot order are still moved and reported.
TEST_F(MoveTest, ExistingTargetRefusesOnlyItsFile) {
    for (const char *f : {"d/1.txt", "d/2.txt", "d/3.txt", "e/2.txt"}) PutFile(f, std::string(f) + " bytes\n");
    Submit({"d/1.txt", "d/2.txt", "d/3.txt", "e/2.txt"}, "four");
    Ok(c.Run("user-sync", {}, {"e/2.txt#none"}));
    Ok(c.Run("user-edit", {}, {"d/..."}));
    RunResult r = Move({"d/...", "e/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/e/1.txt#1 - moved from //depot/d/1.txt#1")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/e/2.txt - can't move to an existing file")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/e/3.txt#1 - moved from //depot/d/3.txt#1")) << r.AllText();
    EXPECT_EQ(r.Count("client-MoveFile"), 2) << r.Describe();
    EXPECT_TRUE(Holds("e/1.txt", "d/1.txt bytes\n"));
    EXPECT_TRUE(Holds("e/3.txt", "d/3.txt bytes\n"));
    EXPECT_TRUE(Holds("d/2.txt", "d/2.txt bytes\n"));
    EXPECT_FALSE(PathExists(ws.Path("e/2.txt")));
    std::vector<DmrWorking> rows = Working();
    EXPECT_EQ(Find(rows, "//t-ws/d/2.txt")->WOaction, ActEdit);
    EXPECT_EQ(Find(rows, "//t-ws/e/3.txt")->WOaction, ActMoveAdd);
}

// -k changes the tables only: "client-Ack" with the same variables, and the
// file stays where it was. -n asks for nothing and changes no table.
TEST_F(MoveTest, KeepClientAndPreview) {
    PutFile("k.txt", "kept\n");
    PutFile("p.txt", "previewed\n");
    Submit({"k.txt", "p.txt"}, "two");
    Ok(c.Run("user-edit", {}, {"k.txt", "p.txt"}));

    std::string before = Dump("before");
    RunResult n = Move({"-n", "p.txt", "p2.txt"});
    Ok(n);
    EXPECT_TRUE(n.HasMessage("//depot/p2.txt#1 - moved from //depot/p.txt#1")) << n.AllText();
    EXPECT_EQ(n.Count("client-MoveFile"), 0) << n.Describe();
    EXPECT_EQ(n.Count("client-Ack"), 0) << n.Describe();
    EXPECT_EQ(Dump("after"), before);
    EXPECT_TRUE(Holds("p.txt", "previewed\n"));

    RunResult k = Move({"-k", "k.txt", "k2.txt"});
    Ok(k);
    EXPECT_EQ(k.Count("client-MoveFile"), 0) << k.Describe();
    const WireMsg *ack = k.Find("client-Ack");
    ASSERT_NE(ack, nullptr) << k.Describe();
    EXPECT_EQ(Val(*ack, "confirm"), "dm-MoveFile");
    EXPECT_EQ(Val(*ack, "path2"), ws.Path("k2.txt"));
    EXPECT_TRUE(Holds("k.txt", "kept\n"));
    EXPECT_FALSE(PathExists(ws.Path("k2.txt")));
    EXPECT_EQ(Find(Working(), "//t-ws/k2.txt")->WOaction, ActMoveAdd);
}

// Tagged, a file that moves is a record with its fields in order; a
// refused one stays a message.
TEST_F(MoveTest, TaggedOutput) {
    PutFile("g.txt", "g\n");
    PutFile("h.txt", "h\n");
    Submit({"g.txt", "h.txt"}, "two");
    Ok(c.Run("user-edit", {}, {"g.txt"}));
    RunResult r = c.Run("user-move", {{"tag", ""}}, {"-c", "default", "g.txt", "q/g.txt"});
    Ok(r);
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    std::vector<std::string> fields;
    for (const auto &v : r.records[0].vars) fields.push_back(v.first + "=" + v.second);
    EXPECT_EQ(fields, (std::vector<std::string>{"clientFile=//t-ws/q/g.txt", "depotFile=//depot/q/g.txt",
                                                "path=" + ws.Path("q/g.txt"), "action=move/add", "change=default",
                                                "type=text", "fromFile=//depot/g.txt"}));
    EXPECT_TRUE(r.messages.empty()) << r.AllText();

    Ok(c.Run("user-edit", {}, {"h.txt"}));
    r = c.Run("user-move", {{"tag", ""}}, {"h.txt", "q/g.txt"});
    EXPECT_TRUE(r.records.empty()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/q/g.txt - can't move (already opened for move/add)")) << r.AllText();
}

// What the client echoes in "dm-MoveFile" is what the server sent: a row
// naming another workspace, another action or a dropped part is refused
// by the token and nothing is written.
TEST_F(MoveTest, EchoedRowsAreBound) {
    PutFile("a.txt", "a\n");
    Submit({"a.txt"}, "a");
    Ok(c.Run("user-edit", {}, {"a.txt"}));
    DmrWorking other = Opened("x-ws", "a.txt", ActEdit, 1);
    StrBuf forged;
    GetSchemas().working->Pack(&other, forged);
    struct Case {
        const char *name;
        std::function<void(WireVars &)> tamper;
    };
    const Case cases[] = {
        {"another workspace's row",
         [&](WireVars &v) { TestClient::Put(v, "workRec", std::string(forged.Text(), (size_t)forged.Length())); }},
        {"another action", [](WireVars &v) { TestClient::Put(v, "action", "undo"); }},
        {"no resolve row", [](WireVars &v) { TestClient::Remove(v, "integRec"); }},
        {"a target added", [](WireVars &v) { TestClient::Put(v, "clientFile", "//x-ws/elsewhere.txt"); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.SetHandler("client-MoveFile", [&](TestClient &cl, const WireMsg &m) {
            std::string why;
            if (!cl.Ws()->Move(Val(m, "path"), Val(m, "path2"), false, false, &why)) cl.ClientError(why);
            WireVars v = TestClient::Echo(m);
            k.tamper(v);
            return cl.Send(Val(m, "confirm"), v);
        });
        RunResult r = Move({"a.txt", "b.txt"});
        EXPECT_GE(r.WorstSeverity(), 3) << r.Describe();
        std::vector<DmrWorking> rows = Working();
        ASSERT_EQ(rows.size(), 1u) << r.Describe();
        EXPECT_EQ(S(rows[0].WOcfile), "//t-ws/a.txt");
        EXPECT_EQ(rows[0].WOaction, ActEdit);
        EXPECT_TRUE(Resolves().empty());
        // The client moved its file; it goes back for the next case.
        std::string why;
        ASSERT_TRUE(c.Ws()->Move(ws.Path("b.txt"), ws.Path("a.txt"), false, false, &why)) << why;
    }
}

// rename -r of a synced file that is not opened makes a pair; -c default
// puts both halves into the default changelist.
TEST_F(MoveTest, RenameOfASyncedFileAndTheDefaultChange) {
    PutFile("r.txt", "renamed\n");
    Submit({"r.txt"}, "r");
    RunResult r = c.Run("user-rename", {}, {"-r", "-c", "default", "r.txt", "q/r2.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/q/r2.txt#1 - moved from //depot/r.txt#1")) << r.AllText();
    EXPECT_NE(r.Find("client-MoveFile")->Get("updateTrait"), nullptr);
    EXPECT_TRUE(Holds("q/r2.txt", "renamed\n"));
    // Find keeps only the rows of its last call: one half at a time.
    const DmrWorking *from = Find(Working(), "//t-ws/r.txt");
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->WOaction, ActMoveDelete);
    EXPECT_EQ(from->WOchange, 0);
    const DmrWorking *to = Find(Working(), "//t-ws/q/r2.txt");
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->WOaction, ActMoveAdd);
    EXPECT_EQ(to->WOchange, 0);

    // The usage lines and the client levels.
    struct Case {
        std::vector<std::string> args;
        int level;
        const char *text;
    };
    const Case cases[] = {
        {{"-r", "-f", "a", "b"}, 83, "Usage: move -r [-c changelist#] [ -k ] from to"},
        {{"-r", "-t", "binary", "a", "b"}, 83, "Usage: move -r [-c changelist#] [ -k ] from to"},
        {{"a"}, 83, "Usage: move [-c changelist#] [ -f ] [ -k ] [-t type] [ -r ] from to"},
        {{"a", "b"}, 64, "Only 2009.1 or later clients support 'q9 move'."},
        {{"-f", "a", "b"}, 66, "Only 2010.1 or later clients support 'q9 move -f'."},
        {{"-t", "auto", "a", "b"}, 83, "Automatic type detection is not allowed here."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        TestClient other;
        ASSERT_TRUE(Spawn(other));
        other.SetLevel(k.level);
        other.SetVar("client", "t-ws");
        RunResult u = other.Run("user-move", {}, k.args);
        EXPECT_TRUE(u.HasMessage(k.text)) << u.AllText();
    }
    // A client at level 65 can move without -f.
    EXPECT_TRUE(r.Released());
}

// The disabled command.
TEST_F(MoveTest, DisabledByItsTunable) {
    TestClient other;
    Config("any", "run.move.allow", "0");
    ASSERT_TRUE(Spawn(other));
    other.SetVar("client", "t-ws");
    RunResult r = other.Run("user-move", {}, {"a", "b"});
    EXPECT_TRUE(r.HasMessage("Operation 'move' disabled on this server.")) << r.AllText();
}

// A moved exclusive (+l) file stays exclusive: a target another workspace
// has open refuses the move (a plain file is only reported).
TEST_F(MoveTest, ExclusiveTargetOpenedElsewhereRefusesTheMove) {
    PutFile("x.bin", "exclusive\n");
    PutFile("p.txt", "plain\n");
    RunResult a = c.Run("user-add", {}, {"-t", "binary+l", "x.bin"});
    Ok(a);
    Submit({"p.txt"}, "two");
    Ok(c.Run("user-edit", {}, {"x.bin", "p.txt"}));
    for (const char *f : {"new.bin", "new.txt"}) PutOpened(Opened("w2", f, ActAdd, 0));

    RunResult r = Move({"x.bin", "new.bin"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/new.bin - can't move exclusive file already opened")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/new.bin - also opened by tester@w2")) << r.AllText();
    EXPECT_EQ(r.Count("client-MoveFile"), 0) << r.Describe();
    EXPECT_EQ(Find(Working(), "//t-ws/x.bin")->WOaction, ActEdit);

    r = Move({"p.txt", "new.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/new.txt - also opened by tester@w2")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/new.txt")->WOaction, ActMoveAdd);
}

// On a commit server the target of a moved +l file is reserved in db.excl
// before the client is asked, and the reservation goes with a revert; a
// reservation another workspace holds refuses the move.
struct CommitMoveTest : MoveTest {
    void Configure() override { ServeAs("c1", "commit-server"); }
    std::vector<std::string> Reserved() {
        std::vector<std::string> out;
        for (const DmrExcl &x : Rows<DmrExcl>(TBL_EXCL)) out.push_back(S(x.EXdfile) + " " + S(x.EXclient));
        return out;
    }
};

TEST_F(CommitMoveTest, TargetIsReservedAndReleased) {
    PutFile("x.bin", "exclusive\n");
    Ok(c.Run("user-add", {}, {"-t", "binary+l", "x.bin"}));
    Submit({}, "x");
    Ok(c.Run("user-edit", {}, {"x.bin"}));
    EXPECT_EQ(Reserved(), (std::vector<std::string>{"//depot/x.bin t-ws"}));

    RunResult r = Move({"x.bin", "y.bin"});
    Ok(r);
    EXPECT_EQ(Reserved(), (std::vector<std::string>{"//depot/x.bin t-ws", "//depot/y.bin t-ws"}));

    // Held by another workspace: refused, nothing asked of the client.
    DmrExcl held;
    held.EXdfile.Set("//depot/z.bin");
    held.EXclient.Set("w2");
    held.EXuser.Set("other");
    Put(TBL_EXCL, held);
    r = Move({"y.bin", "z.bin"});
    EXPECT_TRUE(r.HasMessage("//depot/z.bin - can't move exclusive file already opened")) << r.AllText();
    EXPECT_EQ(r.Count("client-MoveFile"), 0) << r.Describe();

    r = c.Run("user-revert", {}, {"//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(Working().empty()) << r.AllText();
    EXPECT_EQ(Reserved(), (std::vector<std::string>{"//depot/z.bin w2"}));
}

// A rename in a task stream finds the have revision among the stream's
// own revisions (db.revtx, not db.rev) and keeps its attributes with the
// file.
struct TaskStreamMoveTest : MoveTest {
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }
};

TEST_F(TaskStreamMoveTest, RenameKeepsTheAttributesOfATaskStreamRevision) {
    c.QueueForm("Stream: //s/task\nOwner: tester\nName: task\nParent: none\nType: task\nPaths:\n\tshare ...\n");
    Ok(c.Run("user-stream", {}, {"-i"}));
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nStream: //s/task\n");
    Ok(c.Run("user-client", {}, {"-i"}));
    DmrTraits t;
    t.TTtraitlot = 5;
    t.TTname.Set("note");
    t.TTtype = 1;
    t.TTvalue.Set("x");
    Put(TBL_TRAITS, t);
    DmrRev r;
    r.REdfile.Set("//s/task/x.txt");
    r.RErev = 1;
    r.REaction = ActAdd;
    r.REchange = 1;
    r.REtraitlot = 5;
    r.REafile.Set(r.REdfile);
    r.REarev.Set("1.1");
    Put(TBL_REVTX, r);
    Put(TBL_HAVE, kit::HaveRow("//t-ws/x.txt", "//s/task/x.txt", 1));
    ReadOnly(ws.Write("x.txt", "a\n"));
    ASSERT_TRUE(Rows<DmrRev>(TBL_REV).empty());

    RunResult run = c.Run("user-rename", {}, {"-r", "x.txt", "y.txt"});
    Ok(run);
    EXPECT_TRUE(run.HasMessage("//s/task/y.txt#1 - moved from //s/task/x.txt#1")) << run.AllText();
    const DmrWorking *to = Find(Working(), "//t-ws/y.txt");
    ASSERT_NE(to, nullptr) << run.AllText();
    EXPECT_EQ(to->WOaction, ActMoveAdd);
    EXPECT_EQ(to->WOtraitlot, 5);
}

// On an edge server a rename keeps the revision's attributes with the
// file, so a file carrying propagating ones is refused; ordinary ones move.
// The workspace is written straight into the tables (an edge server makes
// workspaces through its commit server).
struct EdgeMoveTest : OnEdge<MoveTest> {};

TEST_F(EdgeMoveTest, RenameOfPropagatingAttributesIsRefused) {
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
        r.REaction = ActAdd;
        r.REchange = 1;
        r.REtraitlot = set;
        r.REafile.Set(r.REdfile);
        r.REarev.Set("1.1");
        Put(TBL_REV, r);
        PutHave("t-ws", file, 1);
        ReadOnly(ws.Write(file, "a\n"));
    }

    RunResult r = c.Run("user-rename", {}, {"-r", "p.txt", "q/p.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/p.txt - can't move/delete file with propagating attributes from an edge server"))
        << r.AllText();
    // An error line, unlike the other refusals.
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_EQ(r.Count("client-MoveFile"), 0) << r.Describe();
    EXPECT_TRUE(Working().empty()) << r.AllText();
    EXPECT_TRUE(Holds("p.txt", "a\n"));

    r = c.Run("user-rename", {}, {"-r", "o.txt", "q/o.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/q/o.txt#1 - moved from //depot/o.txt#1")) << r.AllText();
    EXPECT_TRUE(Holds("q/o.txt", "a\n"));
    EXPECT_EQ(Working().size(), 2u) << r.AllText();
}

// A checkpoint of a root the moves went through, replayed into an empty
// root, dumps the same tables.
TEST_F(MoveTest, CheckpointReplaysEqual) {
    PutFile("a.txt", "a\n");
    PutFile("b.txt", "b\n");
    Submit({"a.txt", "b.txt"}, "two");
    Ok(c.Run("user-edit", {}, {"a.txt"}));
    Ok(Move({"a.txt", "m/a.txt"}));
    Submit({}, "moved");
    Ok(c.Run("user-edit", {}, {"b.txt"}));
    Ok(Move({"b.txt", "m/b.txt"}));
    c.End();
    auto q9 = [](const std::string &dir, const std::string &args) {
        return RunShell("cd '" + dir + "' && TZ=UTC '" + kit::DefaultServerProgram() + "' -r '" + dir +
                        "' -J journal " + args + " >/dev/null 2>&1");
    };
    ASSERT_EQ(q9(root.Dir(), "-jc"), 0);
    std::string ckp = ShellOutput("cd '" + root.Dir() + "' && ls checkpoint.* | grep -v md5 | head -1");
    while (!ckp.empty() && ckp.back() == '\n') ckp.pop_back();
    ASSERT_FALSE(ckp.empty());
    ScratchDir other("q9moverep");
    ASSERT_EQ(q9(other.Dir(), "-jr '" + root.Path(ckp) + "'"), 0);
    ASSERT_EQ(q9(root.Dir(), "-jd d1"), 0);
    ASSERT_EQ(q9(other.Dir(), "-jd d2"), 0);
    auto body = [](const std::string &file) {
        return ShellOutput("grep -v -e '^@nx@' -e '^@ex@' -e '@lastCheckpointAction@' '" + file + "'");
    };
    std::string mine = body(root.Path("d1"));
    EXPECT_NE(mine.find("@db.working@"), std::string::npos) << mine;
    EXPECT_EQ(mine, body(other.Path("d2")));
}

// The refusals that depend on the depot and on the view: a target or a
// renamed source outside local and stream depots, a renamed source under
// a ChangeView or mapped a second time.
struct MoveDepotsTest : MoveTest {
    void Configure() override {
        Depot("depot", 0);
        Depot("spec", 2);
    }
    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() +
                    "\nView:\n\t//depot/... //t-ws/...\n\t//spec/... //t-ws/spec/...\n"
                    "\t&//depot/cv/... //t-ws/dup/...\n"
                    "ChangeView:\n\t//depot/cv/...@1\n");
        RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_TRUE(r.HasMessage("Client t-ws saved.")) << r.AllText();
    }
    void Synced(const std::string &dfile, const std::string &cfile) {
        DmrRev v;
        v.REdfile.Set(dfile.c_str());
        v.RErev = 1;
        v.REaction = ActAdd;
        v.REchange = 1;
        v.REafile.Set(v.REdfile);
        v.REarev.Set("1.1");
        Put(TBL_REV, v);
        DmrHave h = kit::HaveRow(("//t-ws/" + cfile).c_str(), dfile.c_str(), 1);
        Put(TBL_HAVE, h);
    }
};

TEST_F(MoveDepotsTest, DepotAndViewRefusals) {
    Synced("//depot/a8.txt", "a8.txt");
    PutOpened(Opened("t-ws", "a8.txt", ActEdit, 1));
    Synced("//spec/y13", "spec/y13");
    Synced("//depot/cv/f14.txt", "cv/f14.txt");
    Synced("//depot/cv/g15.txt", "dup/g15.txt");
    struct Case {
        std::vector<std::string> args;
        const char *text;
    };
    const Case cases[] = {
        {{"a8.txt", "spec/a8"}, "//spec/a8 - can't move to a spec or remote depot"},
        {{"-r", "spec/y13", "y13.txt"}, "//spec/y13 - can't move from a spec or remote depot"},
        {{"-r", "cv/f14.txt", "cv/f14b.txt"},
         "//t-ws/cv/f14.txt - can't edit file that is restricted by client's ChangeView mapping"},
        {{"-r", "dup/g15.txt", "dup/g15b.txt"},
         "//t-ws/dup/g15.txt - can't edit file that is additionally mapped in client's View"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        RunResult r = Move(k.args);
        EXPECT_TRUE(r.HasMessage(k.text)) << r.AllText();
        EXPECT_EQ(r.Count("client-MoveFile"), 0) << r.Describe();
    }
    EXPECT_EQ(Working().size(), 1u);
}

}   // namespace
