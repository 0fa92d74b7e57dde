// reconcile in a graph-type workspace through q9d: the client compares
// each had file with its git blob id; changed files are opened for edit
// and missing ones for delete in one run; -n writes nothing; clean and
// status are refused, so is an old client and a tampered row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/testclient.h"
#include "tests/server/graph_workspace_helper.h"

using namespace kit;

namespace {

// Scribble leaves one had file changed and one missing, and the tests run commands over the wire
// against that state. Results are judged from two sides: the messages and callbacks in RunResult,
// and the rows Opened reads back afterwards. Scribble must come before the reconcile it is meant
// to affect, since the comparison uses the files on disk.
struct GraphReconcile : GraphWorkspace {
    void Scribble() {
        WriteFileBytes(Local("b.txt"), "beta, changed\n");
        // A failed ASSERT returns from Scribble only; the calling test carries on.
        ASSERT_EQ(unlink(Local("d/e.txt").c_str()), 0);
    }
};

TEST_F(GraphReconcile, ChangedFilesOpenForEditAndMissingOnesForDelete) {
    Scribble();
    RunResult n = Cmd("user-reconcile", {"-n"});
    ASSERT_TRUE(n.Released()) << n.Describe();
    EXPECT_TRUE(n.HasMessage("//repo/a/b.txt - opened for edit")) << n.AllText();
    EXPECT_TRUE(n.HasMessage("//repo/a/d/e.txt - opened for delete")) << n.AllText();
    // The preview must leave no rows, or the real run below would have nothing left to offer.
    EXPECT_TRUE(Opened().empty());

    RunResult r = Cmd("user-reconcile", {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Unchanged files are checked too: the message examined below carries a.txt's blob id, yet
    // a.txt must not appear in the output.
    EXPECT_EQ(r.Count("client-CheckFile"), 4) << r.Describe();
    const WireMsg *check = r.Find("client-CheckFile");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(Val(*check, "digest"), Blob("a.txt"));
    EXPECT_EQ(Val(*check, "digestType"), "GitText");
    EXPECT_FALSE(r.HasMessage("a.txt")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("bin.dat")) << r.AllText();
    std::vector<DmrWorkingG> rows = Opened();
    ASSERT_EQ(rows.size(), 2u);
    const DmrWorkingG *b = Find(rows, "//repo/a/b.txt");
    const DmrWorkingG *d = Find(rows, "//repo/a/d/e.txt");
    ASSERT_TRUE(b && d);
    // Action 1 goes with the edit message above, action 2 with the delete.
    EXPECT_EQ(b->WOaction, 1);
    EXPECT_EQ(d->WOaction, 2);
    EXPECT_STREQ(b->WOrepo.Text(), "//repo/a.git");
    // What is opened is not offered again.
    RunResult again = Cmd("user-reconcile", {Local("b.txt")});
    EXPECT_TRUE(again.HasMessage(" - file(s) up-to-date.")) << again.AllText();
    // b.txt still differs on disk, but its open row keeps it from being sent to the client at all.
    EXPECT_EQ(again.Count("client-CheckFile"), 0);
}

TEST_F(GraphReconcile, OnlyTheAskedForKinds) {
    Scribble();
    // With -d alone the changed b.txt stays unopened, so one row remains.
    RunResult r = Cmd("user-reconcile", {"-d"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<DmrWorkingG> rows = Opened();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].WOdfile.Text(), "//repo/a/d/e.txt");
}

TEST_F(GraphReconcile, RefusalsOfCommandClientAndRow) {
    for (const char *func : {"user-clean", "user-status"}) {
        RunResult r = Cmd(func, {});
        // Skips the five characters of "user-", so "user-clean" gives "clean".
        const std::string cmd = func + 5;
        EXPECT_TRUE(r.HasMessage("'q9 " + cmd + "' is not supported when using a graph type client.")) << r.AllText();
    }
    RunResult c1 = Cmd("user-reconcile", {"-c", "1"});
    EXPECT_TRUE(c1.HasMessage("Usage: reconcile")) << c1.AllText();

    Scribble();
    // Stands in for the client's normal answer: it echoes the server's variables but alters the
    // path in workRec, so //repo/a/b.txt comes back as //repo/z/b.txt. Both strings are nine
    // characters, which keeps the record's length unchanged.
    c.SetHandler("client-CheckFile", [](TestClient &tc, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        std::string rec = Val(m, "workRec");
        const size_t at = rec.find("//repo/a/");
        if (at != std::string::npos) rec.replace(at, 9, "//repo/z/");
        TestClient::Put(v, "workRec", rec);
        TestClient::Put(v, "status", "exists");
        return tc.Send(Val(m, "confirm"), v);
    });
    RunResult t = Cmd("user-reconcile", {});
    EXPECT_GE(t.WorstSeverity(), 3) << t.AllText();
    EXPECT_TRUE(Opened("").empty());

    c.SetLevel(81);
    // The new level reaches the server only when the protocol message is sent again.
    ASSERT_TRUE(c.SendProtocol());
    RunResult old = Cmd("user-reconcile", {});
    EXPECT_TRUE(old.HasMessage("Client doesn't have necessary support for")) << old.AllText();
}

}   // namespace
