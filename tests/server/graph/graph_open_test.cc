// add, edit and delete in a graph-type workspace through q9d, on a
// repository pushed by real git: what the client is asked to do, the rows
// written to db.workingg (repository, blob id and type included), the
// decision for a file already opened in each way, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/schemas.h"
#include "tests/server/graph_workspace_helper.h"

using namespace kit;

namespace {

using GraphOpen = GraphWorkspace;

std::string Hex(const unsigned char *id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 20; i++) out += {digits[id[i] >> 4], digits[id[i] & 15]};
    return out;
}

TEST_F(GraphOpen, EditAddAndDeleteWriteTheirRowsAndActOnTheWorkspace) {
    RunResult edit = Cmd("user-edit", {Local("a.txt")});
    ASSERT_TRUE(edit.Released()) << edit.Describe();
    EXPECT_TRUE(edit.HasMessage("//repo/a/a.txt - opened for edit")) << edit.AllText();
    const WireMsg *chmod = edit.Find("client-ChmodFile");
    ASSERT_NE(chmod, nullptr) << edit.Describe();
    EXPECT_EQ(Val(*chmod, "perms"), "rw");
    EXPECT_EQ(Val(*chmod, "path"), Local("a.txt"));
    EXPECT_EQ(edit.Count("client-CheckFile"), 0);

    WriteFileBytes(Local("new.txt"), "fresh\n");
    WriteFileBytes(Local("new.bin"), std::string("a\0b", 3));
    RunResult add = Cmd("user-add", {Local("new.txt"), Local("new.bin")});
    ASSERT_TRUE(add.Released()) << add.Describe();
    EXPECT_EQ(add.Count("client-CheckFile"), 2) << add.Describe();
    EXPECT_TRUE(add.HasMessage("//repo/a/new.txt - opened for add")) << add.AllText();

    RunResult del = Cmd("user-delete", {Local("b.txt")});
    ASSERT_TRUE(del.Released()) << del.Describe();
    EXPECT_TRUE(del.HasMessage("//repo/a/b.txt - opened for delete")) << del.AllText();
    EXPECT_FALSE(PathExists(Local("b.txt")));

    std::vector<DmrWorkingG> rows = Opened();
    struct Want {
        const char *file;
        int action, type;
        std::string blob;
    } wants[] = {
        {"//repo/a/a.txt", 1, 0, Blob("a.txt")},
        {"//repo/a/b.txt", 2, 0, Blob("b.txt")},
        {"//repo/a/new.bin", 0, 0x10003, std::string(40, '0')},
        {"//repo/a/new.txt", 0, 0, std::string(40, '0')},
    };
    ASSERT_EQ(rows.size(), 4u);
    for (const Want &w : wants) {
        const DmrWorkingG *r = Find(rows, w.file);
        ASSERT_NE(r, nullptr) << w.file;
        EXPECT_EQ(r->WOaction, w.action) << w.file;
        EXPECT_EQ(r->WOtype, w.type) << w.file;
        EXPECT_EQ(Hex(r->WObsha), w.blob) << w.file;
        EXPECT_STREQ(r->WOrepo.Text(), "//repo/a.git") << w.file;
        EXPECT_STREQ(r->WOuser.Text(), "tester") << w.file;
        EXPECT_STREQ(r->WOcfile.Text(), ("//ws/a/" + std::string(w.file + 9)).c_str());
    }
    EXPECT_EQ(Rows<DmrLocks>(TBL_LOCKSG).size(), 4u);
    // The rows are the listing's.
    RunResult fstat = Cmd("user-fstat", {"//repo/a/new.bin", "//repo/a/a.txt"}, true);
    ASSERT_TRUE(fstat.Released()) << fstat.Describe();
    ASSERT_EQ(fstat.records.size(), 2u) << fstat.Describe();
    EXPECT_EQ(fstat.records[0].Value("action"), "add");
    EXPECT_EQ(fstat.records[1].Value("action"), "edit");
}

TEST_F(GraphOpen, PreviewWritesNothingAndAsksNothingOfTheWorkspace) {
    WriteFileBytes(Local("new.txt"), "fresh\n");
    for (const char *func : {"user-edit", "user-delete"}) {
        RunResult r = Cmd(func, {"-n", Local("a.txt")});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("//repo/a/a.txt - opened for")) << r.AllText();
        EXPECT_EQ(r.Count("client-ChmodFile") + r.Count("client-DeleteFile"), 0) << func;
    }
    RunResult add = Cmd("user-add", {"-n", Local("new.txt")});
    ASSERT_TRUE(add.Released()) << add.Describe();
    EXPECT_EQ(add.Count("client-CheckFile"), 1);
    EXPECT_TRUE(PathExists(Local("a.txt")));
    EXPECT_TRUE(Opened().empty());
}

TEST_F(GraphOpen, TypesTheRepositoryRefusesAndTheirRefusals) {
    WriteFileBytes(Local("u.txt"), "text\n");
    for (const char *type : {"utf16", "text+k"}) {
        RunResult r = Cmd("user-add", {"-t", type, Local("u.txt")});
        EXPECT_TRUE(r.HasMessage("File type " + std::string(type) + " is not currently supported.")) << r.AllText();
        EXPECT_EQ(r.Count("client-CheckFile"), 0);
    }
    // The client's own answer is checked too, and a tampered row refused.
    c.SetHandler("client-CheckFile", [](TestClient &tc, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "type", "utf16");
        return tc.Send(Val(m, "confirm"), v);
    });
    RunResult r = Cmd("user-add", {Local("u.txt")});
    EXPECT_TRUE(r.HasMessage("File type utf16 is not currently supported.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//repo/a/u.txt - can't add file!")) << r.AllText();
    c.SetHandler("client-CheckFile", [](TestClient &tc, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        std::string rec = Val(m, "workRec");
        const size_t at = rec.find("//repo/a/u.txt");
        if (at != std::string::npos) rec.replace(at, 14, "//repo/a/v.txt");
        TestClient::Put(v, "workRec", rec);
        TestClient::Put(v, "type", "text");
        return tc.Send(Val(m, "confirm"), v);
    });
    RunResult t = Cmd("user-add", {Local("u.txt")});
    EXPECT_GE(t.WorstSeverity(), 3) << t.AllText();
    EXPECT_TRUE(Opened().empty());
}

TEST_F(GraphOpen, AddsOfExistingFilesAndOfPathsNoRepositoryHolds) {
    RunResult r = Cmd("user-add", {Local("a.txt")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//repo/a/a.txt - can't add existing file")) << r.AllText();
    EXPECT_EQ(r.Count("client-CheckFile"), 0);
    // A workspace path outside every repository of the view.
    c.QueueForm("Client: wide\nRoot: " + ws.Dir() +
                "\nType: graph\nView:\n\t//repo/a/... //wide/a/...\n\t//repo/b/... //wide/b/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("saved."));
    c.SetVar("client", "wide");
    RunResult none = Cmd("user-add", {"//wide/b/x.txt"});
    EXPECT_TRUE(
        none.HasMessage("q9 add of '//repo/b/x.txt' failed - verify that this is the correct path and the "
                        "repository for this file exists."))
        << none.AllText();
    EXPECT_TRUE(Opened("wide").empty());
}

TEST_F(GraphOpen, SubmodulePathsAndMirroredRepositoriesAreRefused) {
    RunResult sub = pusher.Run("user-graph", {}, {"submodule", "-n", "//repo/a", "-p", "d", "-t", "//repo/sub"});
    ASSERT_LT(sub.WorstSeverity(), 3) << sub.Describe();
    WriteFileBytes(Local("d/x.txt"), "x\n");
    for (const auto &[func, file] : std::vector<std::pair<const char *, std::string>>{
             {"user-edit", "d/e.txt"}, {"user-delete", "d/e.txt"}, {"user-add", "d/x.txt"}}) {
        RunResult r = Cmd(func, {Local(file)});
        EXPECT_TRUE(r.HasMessage("In repo //repo/a, file //repo/a/" + file +
                                 " is part of a submodule and therefore must be modified in the submodule, not in "
                                 "this repo."))
            << func << r.AllText();
    }
    EXPECT_TRUE(Opened().empty());
}

// Table B: a file the workspace has, already opened, opened again. 0 is
// a reopen for the new action (written; edit chmods, delete deletes), 37
// "already", 38 and 39 the branch or integrate forms: only reported.
TEST_F(GraphOpen, AlreadyOpenedFilesCellByCell) {
    enum { Keep = -1 };
    struct Cell {
        DmAction opened;
        int after[3];   // the row's action after add, edit, delete (Keep: not rewritten)
    } cells[] = {
        {ActAdd, {Keep, 1, 2}},       {ActEdit, {0, Keep, 2}},       {ActDelete, {0, 1, Keep}},
        {ActBranch, {Keep, Keep, 2}}, {ActInteg, {0, Keep, 2}},      {ActImport, {Keep, Keep, 2}},
        {ActPurge, {0, 1, 2}},        {ActMoveDelete, {0, 1, Keep}}, {ActMoveAdd, {Keep, 1, 2}},
        {ActArchive, {0, 1, 2}},
    };
    const char *funcs[] = {"user-add", "user-edit", "user-delete"};
    for (const Cell &cell : cells) {
        for (int a = 0; a < 3; a++) {
            ClearOpened();
            WriteFileBytes(Local("a.txt"), "alpha\none\ntwo\nthree\nfour\nfive\n");
            PutOpened("a.txt", cell.opened);
            RunResult r = Cmd(funcs[a], {Local("a.txt")});
            const std::string what = std::to_string(cell.opened) + " then " + funcs[a];
            ASSERT_TRUE(r.Released()) << what << r.Describe();
            EXPECT_TRUE(r.HasMessage("//repo/a/a.txt - opened for")) << what << r.AllText();
            std::vector<DmrWorkingG> rows = Opened();
            ASSERT_EQ(rows.size(), 1u) << what;
            const int want = cell.after[a] == Keep ? cell.opened : cell.after[a];
            EXPECT_EQ(rows[0].WOaction, want) << what;
            EXPECT_EQ(r.Count("client-ChmodFile"), cell.after[a] == 1) << what;
            EXPECT_EQ(PathExists(Local("a.txt")), cell.after[a] != 2) << what;
        }
    }
}

// Another user's open on this workspace, or a row of another client, is
// only reported.
TEST_F(GraphOpen, OpensOfOthersAreOnlyReported) {
    struct Case {
        const char *user, *client;
    } cases[] = {{"other", "ws"}, {"tester", "ws9"}};
    for (const Case &k : cases) {
        ClearOpened();
        PutOpened("a.txt", ActEdit, k.user);
        if (std::string(k.client) != "ws") {
            // A row under this workspace that names another client.
            ClearOpened();
            DmrWorkingG w =
                kit::WorkingRow<DmrWorkingG>("//ws/a/a.txt", "//repo/a/a.txt", k.client, k.user, 0, ActEdit);
            w.WOrepo.Set("//repo/a.git");
            PutRow(TBL_WORKINGG, &w);
        }
        RunResult r = Cmd("user-edit", {Local("a.txt")});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.Count("client-ChmodFile"), 0) << k.user << k.client;
        std::vector<DmrWorkingG> rows = Opened("");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_STREQ(rows[0].WOuser.Text(), k.user);
        EXPECT_STREQ(rows[0].WOclient.Text(), k.client);
    }
}

}   // namespace
