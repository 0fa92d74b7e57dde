// Opens refused or warned about for where a file lives: depots that are
// neither local nor stream, ChangeView and additional view lines, heads
// that moved or were purged, and stream workspaces (files of another
// stream, files the stream dropped).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamgen.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete, Purge = ActPurge, MoveDelete = ActMoveDelete;

struct OpenDepotsTest : OpenTest {
    void Configure() override {
        Depot("depot", 0);
        Depot("rmt", 1, "elsewhere:1666");
        Depot("spec", 2);
        Depot("s", 3, "1");
    }
    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() +
                    "\nView:\n\t//depot/... //t-ws/...\n\t//rmt/... //t-ws/rmt/...\n"
                    "\t//spec/... //t-ws/spec/...\n\t//s/... //t-ws/s/...\n"
                    "\t&//depot/cv/... //t-ws/dup/...\n"
                    "ChangeView:\n\t//depot/cv/...@1\n");
        RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_TRUE(r.HasMessage("Client t-ws saved.")) << r.AllText();
    }
    // A revision of any depot's file ("//..." names it in full).
    void PutFile(const std::string &dfile, const std::string &cfile, int rev, DmAction action, bool have = true) {
        DmrRev r;
        r.REdfile.Set(dfile.c_str());
        r.RErev = rev;
        r.REaction = action;
        r.REchange = rev;
        r.REafile.Set(r.REdfile);
        r.REarev.Set(("1." + std::to_string(rev)).c_str());
        Put(TBL_REV, r);
        if (!have) return;
        DmrHave h = kit::HaveRow(("//t-ws/" + cfile).c_str(), dfile.c_str(), 1);
        Put(TBL_HAVE, h);
        ReadOnly(ws.Write(cfile, "x\n"));
    }
};

// Every refusal and warning of a file's place, one file per case.
TEST_F(OpenDepotsTest, RefusalsAndWarningsByPlace) {
    // A remote depot's file has no revisions here.
    DmrHave remote = kit::HaveRow("//t-ws/rmt/r.txt", "//rmt/r.txt", 2);
    Put(TBL_HAVE, remote);
    ReadOnly(ws.Write("rmt/r.txt", "r\n"));
    PutFile("//spec/client/w.p4s", "spec/client/w.p4s", 1, Add);
    PutFile("//depot/cv/f.txt", "cv/f.txt", 1, Add);
    PutFile("//depot/cv/g.txt", "dup/g.txt", 1, Add);
    PutFile("//depot/moved.txt", "moved.txt", 1, Add);
    PutFile("//depot/moved.txt", "moved.txt", 2, MoveDelete, false);
    PutFile("//depot/purged.txt", "purged.txt", 1, Add);
    PutFile("//depot/purged.txt", "purged.txt", 2, Purge, false);
    PutFile("//depot/gone.txt", "gone.txt", 1, Add);
    PutFile("//depot/gone.txt", "gone.txt", 2, Delete, false);
    PutFile("//s/main/m.txt", "s/main/m.txt", 1, Add);
    ws.Write("rmt/new.txt", "n\n");
    ws.Write("spec/new.p4s", "n\n");
    ws.Write("cv/new.txt", "n\n");

    struct Case {
        const char *func, *file, *text;
        bool opened;
    } cases[] = {
        // clang-format off
        {"user-edit", "rmt/r.txt", "//rmt/r.txt - can only edit file in a local depot", false},
        {"user-add", "rmt/new.txt", "//rmt/new.txt - can only add file in a local depot", false},
        {"user-edit", "spec/client/w.p4s", "//spec/client/w.p4s - can only edit file in a local depot", false},
        {"user-add", "spec/new.p4s", "//spec/new.p4s - can only add file in a local depot", false},
        // clang-format on
        {"user-edit", "cv/f.txt", "//t-ws/cv/f.txt - can't edit file that is restricted by client's ChangeView mapping",
         false},
        {"user-add", "cv/new.txt",
         "//t-ws/cv/new.txt - can't add file that is restricted by client's ChangeView mapping", false},
        {"user-edit", "dup/g.txt", "//t-ws/dup/g.txt - can't edit file that is additionally mapped in client's View",
         false},
        // clang-format off
        {"user-edit", "moved.txt", "//depot/moved.txt - warning: edit of moved file", true},
        {"user-delete", "purged.txt", "//depot/purged.txt - warning: delete of purged file", true},
        {"user-edit", "gone.txt", "//depot/gone.txt - warning: edit of deleted file", true},
        {"user-edit", "s/main/m.txt", "//s/main/m.txt - warning: cannot submit from non-stream client", true},
        // clang-format on
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        RunResult r = c.Run(k.func, {}, {k.file});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.text)) << r.AllText();
        EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
        EXPECT_EQ(Find(Working(), "//t-ws/" + std::string(k.file)) != nullptr, k.opened) << r.AllText();
        if (!k.opened) {
            EXPECT_EQ(r.Count("client-ChmodFile") + r.Count("client-Ack") + r.Count("client-CheckFile"), 0);
        }
    }
}

// A re-add over a head that moved away starts a new file: no "add from"
// record, and the user is told how to recover the move.
TEST_F(OpenDepotsTest, ReAddOverMovedHeadIsANewFile) {
    PutFile("//depot/away.txt", "away.txt", 1, Add);
    PutFile("//depot/away.txt", "away.txt", 2, MoveDelete, false);
    RunResult r = c.Run("user-add", {}, {"away.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/away.txt#2 - opened for add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("opened for add as new file; use 'move' to recover moved files.")) << r.AllText();
    EXPECT_NE(Find(Working(), "//t-ws/away.txt"), nullptr);
    EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVE).empty());
}

// A workspace bound to the mainline //s/main, which imports the library of
// the other mainline //s/other and no longer maps drop/.
struct OpenStreamTest : OpenTest {
    void Configure() override {
        Depot("s", 3, "1");
        WithDm([&](Dm &dm) {
            // A view time ahead of the client's, so the view is made anew.
            const int later = (int)DateTime::Now() + 100000;
            struct Line {
                int type;
                const char *view, *depot;
            };
            auto stream = [&](const char *name, std::vector<Line> lines) {
                DmrDomain row;
                row.DOname.Set(name);
                row.DOtype = 's';
                Error e;
                dm.PutDomain(row, 1, &e);
                DmrStream st;
                st.STstream.Set(name);
                st.STparent.Set("none");
                st.STtype = ST_MAINLINE;
                st.STpreview = later;
                dm.PutStream(st, true, &e);
                DbArray rows(*GetSchemas().template_);
                for (const Line &l : lines) {
                    DmrTemplate t;
                    t.TVpath = l.type;
                    t.TVvfile.Set(l.view);
                    t.TVdfile.Set(l.depot);
                    rows.New(&t);
                }
                dm.PutStreamTemplate(StrRef(name), 1, st.STparent, st.STtype, rows, &e);
                ASSERT_FALSE(e.Test()) << ErrorText(e);
            };
            stream("//s/other", {{SPT_SHARE, "...", ""}});
            stream(
                "//s/main",
                {{SPT_SHARE, "...", ""}, {SPT_IMPORT, "lib/...", "//s/other/lib/..."}, {SPT_EXCLUDE, "drop/...", ""}});
            DmrDomain cl = kit::WorkspaceRow("sc", {.owner = "tester", .root = ws.Dir(), .stream = "//s/main"});
            Error e;
            dm.PutDomain(cl, 1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        for (auto [dfile, cfile] : {std::pair<const char *, const char *>{"//s/main/a.txt", "a.txt"},
                                    {"//s/other/lib/l.txt", "lib/l.txt"},
                                    {"//s/main/drop/d.txt", "drop/d.txt"}}) {
            DmrRev r;
            r.REdfile.Set(dfile);
            r.RErev = 1;
            r.REchange = 1;
            r.REafile.Set(dfile);
            r.REarev.Set("1.1");
            Put(TBL_REV, r);
            DmrHave h = kit::HaveRow(StrBuf() << "//sc/" << cfile, dfile, 1);
            Put(TBL_HAVE, h);
            ReadOnly(ws.Write(cfile, "s\n"));
        }
    }
    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "sc");
    }
};

TEST_F(OpenStreamTest, StreamFilesOpenWarnOrAskForASync) {
    RunResult r = c.Run("user-edit", {}, {"a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//s/main/a.txt#1 - opened for edit")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("warning")) << r.AllText();

    // An imported file opens, but cannot be submitted from this stream.
    r = c.Run("user-edit", {}, {"lib/l.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//s/other/lib/l.txt#1 - opened for edit")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//s/other/lib/l.txt - warning: cannot submit from stream //s/main client"))
        << r.AllText();
    // Below api level 68 the warning is not given.
    r = c.Run("user-edit", {{"api", "67"}}, {"lib/l.txt"});
    EXPECT_TRUE(r.HasMessage("//s/other/lib/l.txt#1 - currently opened for edit")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("cannot submit")) << r.AllText();

    // A file the stream dropped is still in the workspace: sync first.
    r = c.Run("user-edit", {}, {"drop/d.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(
        r.HasMessage("//sc/drop/d.txt - can't open //s/main/drop/d.txt (not mapped in client), must sync first."))
        << r.AllText();
    EXPECT_FALSE(r.HasMessage("no such file")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//sc/drop/d.txt"), nullptr);
    EXPECT_NE(Find(Working(), "//sc/a.txt"), nullptr);
    EXPECT_NE(Find(Working(), "//sc/lib/l.txt"), nullptr);
}

// A workspace bound to its stream at a change: the stream's own files
// still open without a warning.
TEST_F(OpenStreamTest, StreamAtAChange) {
    WithDm([&](Dm &dm) {
        DmrDomain cl;
        Error e;
        ASSERT_TRUE(dm.GetDomain('c', StrRef("sc"), cl, 0, &e)) << ErrorText(e);
        cl.DOstream.Set("//s/main@1");
        dm.PutDomain(cl, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult r = c.Run("user-edit", {}, {"a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//s/main/a.txt#1 - opened for edit")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("warning")) << r.AllText();

    // Such a workspace cannot submit.
    r = c.Run("user-submit", {}, {"-d", "at a change"});
    EXPECT_TRUE(r.HasMessage("Can't submit from a noncurrent stream client '//s/main@1'.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
}

// A submit from the stream refuses the file it reaches only through a
// plain import, with the stream named, and keeps the change pending; the
// stream's own file is not refused.
TEST_F(OpenStreamTest, SubmitRefusesAnImportedFile) {
    ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt", "lib/l.txt"}).Released());
    RunResult r = c.Run("user-submit", {}, {"-d", "both"});
    EXPECT_TRUE(r.HasMessage("//s/other/lib/l.txt - warning: cannot submit from stream //s/main client"))
        << r.AllText();
    EXPECT_FALSE(r.HasMessage("//s/main/a.txt - warning")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Submit failed -- fix problems above then use 'q9 submit -c 1'.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    for (const DmrWorking &w : Working()) {
        EXPECT_EQ(w.WOchange, 1) << S(w.WOdfile);
        EXPECT_EQ(w.WOislocked & 1, 0) << S(w.WOdfile);
    }
}

// A submit from the stream records its change in the stream.
TEST_F(OpenStreamTest, SubmitRecordsTheChangeInTheStream) {
    ws.Write("n.txt", "new\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"n.txt"}).Released());
    RunResult r = c.Run("user-submit", {}, {"-d", "new file"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    WithDm([&](Dm &dm) {
        DmrStream st;
        Error e;
        ASSERT_TRUE(dm.GetStream(StrRef("//s/main"), st, 0, &e)) << ErrorText(e);
        EXPECT_EQ(st.STchange, 1);
    });
}

// An "ownersubmit" stream takes submits only from its owner or from the
// members of a group of the owner's name.
TEST_F(OpenStreamTest, OwnerSubmitStream) {
    auto options = [&](int bits, const char *owner) {
        WithDm([&](Dm &dm) {
            DmrDomain st;
            Error e;
            ASSERT_TRUE(dm.GetDomain('s', StrRef("//s/main"), st, 0, &e)) << ErrorText(e);
            st.DOoptions = bits;
            st.DOowner.Set(owner);
            dm.PutDomain(st, 1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    };
    ASSERT_TRUE(c.Run("user-edit", {}, {"lib/l.txt"}).Released());
    const std::string refusal = "Currently only user 'boss' can submit to stream '//s/main'.";
    options(0x1, "boss");
    RunResult r = c.Run("user-submit", {}, {"-d", "owned"});
    EXPECT_TRUE(r.HasMessage(refusal)) << r.AllText();
    // Past the owner check the plan refuses the imported file instead.
    c.QueueForm("Group: boss\nUsers:\n\ttester\n");
    ASSERT_TRUE(c.Run("user-group", {}, {"-i"}).Released());
    r = c.Run("user-submit", {}, {"-c", "1"});
    EXPECT_FALSE(r.HasMessage(refusal)) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//s/other/lib/l.txt - warning: cannot submit from stream //s/main client"))
        << r.AllText();
}

}   // namespace

namespace {

// A server in unicode mode: files take the client's character set, or
// the one -Q names.
struct OpenUnicodeTest : OpenTest {
    void Configure() override {
        WithDm([&](Dm &dm) {
            Error e;
            dm.SetCounterInt(StrRef("unicode"), 1, 1, 0, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    void SetUp() override {
        c.SetVar("unicode", "");
        c.SetVar("charset", "1");
        OpenTest::SetUp();
    }
    int Charset(const std::string &cfile) {
        const DmrWorking *w = Find(Working(), cfile);
        return w ? (int)((w->WOstatus >> 24) & 0x7f) : -1;
    }
};

TEST_F(OpenUnicodeTest, CharsetOfOpenedFiles) {
    // Revisions stored as utf8 (1).
    for (const char *f : {"keep.txt", "q.txt"}) {
        DmrRev r;
        r.REdfile.Set(StrBuf() << "//depot/" << f);
        r.RErev = 1;
        Error e;
        DmvFileType::Parse(r.REtype, StrRef("unicode"), &e);
        r.REalazy = 1 << 24;
        r.REafile.Set(r.REdfile);
        r.REarev.Set("1.1");
        Put(TBL_REV, r);
        PutHave("t-ws", f, 1, "unicode");
        ReadOnly(ws.Write(f, "u\n"));
    }
    RunResult r = c.Run("user-edit", {}, {"keep.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Charset("//t-ws/keep.txt"), 1) << r.AllText();
    r = c.Run("user-edit", {}, {"-Q", "iso8859-1", "q.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Charset("//t-ws/q.txt"), 2) << r.AllText();

    // An unknown name keeps the client's set.
    ws.Write("n.txt", "n\n");
    std::vector<std::string> sets;
    c.SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
        sets.push_back(Val(m, "charset"));
        return TestClient::DefaultHandler("client-CheckFile")(cl, m);
    });
    r = c.Run("user-add", {}, {"-Q", "klingon", "n.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(sets, std::vector<std::string>{"1"});
}

// A wildcard add from a working directory that makes no valid pattern is
// skipped; the other arguments still run.
TEST_F(OpenTest, WildcardAddFromAnInvalidDirectory) {
    ShellOutput("mkdir -p '" + ws.Path("a......b") + "'");
    ws.Write("a......b/f.txt", "f\n");
    ws.Write("plain.txt", "p\n");
    c.SetVar("cwd", ws.Path("a......b"));
    RunResult r = c.Run("user-add", {}, {"...", ws.Path("plain.txt")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/plain.txt#1 - opened for add")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/a......b/f.txt"), nullptr) << r.AllText();
    EXPECT_EQ(r.Count("client-ReconcileAdd"), 0) << r.Describe();
    EXPECT_GE(r.WorstSeverity(), 2) << r.AllText();
}

}   // namespace
