// unsubmit and tangent through q9d and the test client, on roots built by
// real submits: the option rules and the rewrite switch, the rewrite with
// the workspace sync, another client's sync after it, preview against the
// table dumps, the journal replayed into a fresh root, and the round trip
// back through unshelve and submit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "tests/server/shelf_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// The table rows of a root's dump ("q9d -jd"), without the tables that
// record the commands rather than the data (access times, counters).
std::multiset<std::string> Dump(const std::string &root, const std::string &file) {
    // The dump goes to the file. What the command prints is kept only for the failure message.
    std::string out;
    EXPECT_EQ(RunShell(kit::DefaultServerProgram() + " -r '" + root + "' -jd '" + file + "' 2>&1", &out), 0) << out;
    const std::set<std::string> apart = {"db.monitor", "db.logger", "db.counters", "db.user",
                                         "db.domain",  "db.depot",  "db.config"};
    std::multiset<std::string> rows;
    std::string row;
    // Files the collected record under its table name. For "@pv@ 3 @db.rev@ ...", t is 6, the name
    // starts at t + 2 = 8, and the next '@' at 14 ends it, giving "db.rev". A record that does not
    // begin with "@pv@" or names no "db." table is dropped. The buffer is cleared either way, so
    // the next record starts empty.
    auto flush = [&]() {
        const size_t t = row.find(" @db.");
        const size_t end = t == std::string::npos ? t : row.find('@', t + 2);
        if (row.rfind("@pv@", 0) == 0 && end != std::string::npos && !apart.count(row.substr(t + 2, end - t - 2)))
            rows.insert(row);
        row.clear();
    };
    std::ifstream in(file);
    std::string line;
    // A record starts "@xx@ "; a line that does not is the rest of a value.
    while (std::getline(in, line)) {
        const bool start = line.size() > 4 && line[0] == '@' && line[3] == '@' && line[4] == ' ';
        if (start) flush();
        // Puts back the newline that getline removed, so a value spanning several lines stays part
        // of one row and two dumps compare exactly.
        row += (row.empty() ? "" : "\n") + line;
    }
    // The loop files a record only when the next one starts, so the last record has to be filed
    // here or it would be lost.
    flush();
    return rows;
}

// Fixture with the rewrite switch on, plus helpers that look at the result from several sides: the
// server's own print, the archive file, the table dump and the server's check. Each successful
// SubmitFile uses up one change number, and the tests rely on that when they name changes 1, 2 and
// 3 in call order.
struct RewriteServer : ShelfRows<OpenTest> {
    void Configure() override { Config("any", "server.allowrewrite", "1"); }

    // A submit of one file with this content, from client cl.
    void SubmitFile(TestClient &cl, ScratchDir &dir, const std::string &file, const std::string &content, bool add) {
        // An existing file is opened for edit before it is overwritten, while a new one has to be
        // on disk before user-add. The chmod makes the file writable whatever mode the client left
        // it in. A failed ASSERT leaves only this helper, so the calling test runs on, already
        // marked as failed.
        if (!add) {
            RunResult r = cl.Run("user-edit", {}, {file});
            ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
            chmod(dir.Path(file).c_str(), 0644);
        }
        dir.Write(file, content);
        if (add) { ASSERT_TRUE(cl.Run("user-add", {}, {file}).Released()); }
        RunResult s = cl.Run("user-submit", {}, {"-d", "work"});
        ASSERT_TRUE(s.Released() && s.WorstSeverity() < 3) << s.Describe();
    }
    // Content may arrive as text pieces or as binary data, so both are joined. With -q the result
    // is the bare file content, which the tests compare directly with what they wrote.
    std::string Print(const std::string &file) {
        RunResult r = c.Run("user-print", {}, {"-q", file});
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all + r.binary;
    }
    // Reads a revision with the RCS tool straight from the archive file, bypassing the server, so
    // it gives an independent value to hold against Print or a workspace. Depot revision #2 is
    // asked for as "1.2".
    std::string Co(const std::string &file, const std::string &rev) {
        return ShellOutput("co -q -p" + rev + " '" + Archive(file) + ",v' 2>/dev/null");
    }
    // The rows are returned in memory, so a set taken before a command can still be compared after
    // the same dump file has been written again.
    std::multiset<std::string> Tables() { return Dump(root.Dir(), root.Path("dump")); }
    // The server's table-pair checks find nothing to mend.
    void ExpectConsistent() {
        std::string out;
        EXPECT_EQ(RunShell("cd '" + root.Dir() + "' && " + kit::DefaultServerProgram() + " -r '" + root.Dir() +
                               "' -q -xx 2>&1",
                           &out),
                  0)
            << out;
    }
    // Keyed by depot path, so a file shelved in two changes would show up once, with the later
    // row.
    std::map<std::string, DmrRev> Shelved() {
        std::map<std::string, DmrRev> out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVSH)) out[S(r.REdfile)] = r;
        return out;
    }
};

// Same base as RewriteServer but without setting server.allowrewrite, so commands meet the switch
// in its unset state.
struct UnsubmitOff : ShelfRows<OpenTest> {};

// Arguments are judged before the switch: -c together with a file or with -r, or no arguments at
// all, gives the usage text even though the service is off. Only the well-formed calls get as far
// as the "not configured" answer.
TEST_F(UnsubmitOff, OptionsThenTheRewriteSwitch) {
    struct Case {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        {{"-c", "1", "//depot/a.txt"}, "Usage: unsubmit [-n -r remote] file[revRange]..."},
        {{"-c", "1", "-r", "rem"}, "Usage: unsubmit [-n -r remote] file[revRange]..."},
        {{}, "Usage: unsubmit [-n -r remote] file[revRange]..."},
        {{"-c", "1"}, "Server has not been configured to provide this service."},
        {{"//depot/a.txt#2"}, "Server has not been configured to provide this service."},
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-unsubmit", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.text)) << r.AllText();
    }
    // With the switch off, tangent answers differently from unsubmit: it is reported as an unknown
    // command for well-formed and malformed arguments alike, with no usage text.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"//depot/a.txt"}, {"-c", "1", "//a", "//b"}, {"-c", "1"}}) {
        RunResult r = c.Run("user-tangent", {}, args);
        EXPECT_TRUE(r.HasMessage("Unknown command.  Try 'q9 help' for info.")) << r.AllText();
    }
}

// The switch is on here, so the refusal below comes from the edge-server role and not from the
// configuration.
struct UnsubmitEdge : FormServer {
    void Configure() override {
        Config("any", "server.allowrewrite", "1");
        ServeAs("e1", "edge-server");
    }
};

TEST_F(UnsubmitEdge, Refused) {
    RunResult r = c.Run("user-unsubmit", {}, {"//depot/a.txt"});
    EXPECT_TRUE(r.HasMessage("Replica does not support this command.")) << r.AllText();
}

using UnsubmitServer = RewriteServer;

// Change 1 adds a.txt and change 2 edits it, so taking #2 away leaves #1 as the head. The second
// client syncs before the unsubmit so that it holds a revision that is about to disappear. The
// replay comparison has to come before the unshelve and submit at the end.
TEST_F(UnsubmitServer, ChangeComesBackAsAShelfAndTheWorkspacesFollow) {
    SubmitFile(c, ws, "a.txt", "one\n", true);
    SubmitFile(c, ws, "a.txt", "two\n", false);
    TestClient other;
    ScratchDir ows{"q9ows"};
    ASSERT_TRUE(Spawn(other));
    MakeClient(other, "t-other", ows);
    ASSERT_TRUE(other.Run("user-sync", {}, {}).Released());
    ASSERT_EQ(ows.Read("a.txt"), "two\n");

    // A preview reports and writes nothing.
    std::multiset<std::string> before = Tables();
    // The preview prints the same message as the real run, so only the comparison of the tables
    // tells the two apart.
    RunResult n = c.Run("user-unsubmit", {}, {"-n", "//depot/a.txt#2"});
    EXPECT_TRUE(n.HasMessage("Change 2 unsubmitted and shelved.")) << n.AllText();
    EXPECT_TRUE(Tables() == before);

    RunResult r = c.Run("user-unsubmit", {}, {"//depot/a.txt#2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Change 2 unsubmitted and shelved.")) << r.AllText();
    DmrChange ch = Change(2);
    EXPECT_EQ(ch.CHstatus, 0x22);
    ExpectConsistent();
    // The workspace is at the head again, as a fresh sync of it is.
    EXPECT_EQ(ws.Read("a.txt"), "one\n");
    EXPECT_EQ(Print("//depot/a.txt"), "one\n");
    // Change 2 touched a single file, so exactly one shelved revision is expected.
    EXPECT_EQ(Rows<DmrRev>(TBL_REVSH).size(), 1u);
    // The other workspace had #2: its next sync brings back #1.
    RunResult os = other.Run("user-sync", {}, {});
    ASSERT_TRUE(os.Released()) << os.Describe();
    EXPECT_EQ(ows.Read("a.txt"), Co("//depot/a.txt", "1.1"));
    // Comparing the whole directories also catches a file left behind in either workspace, which
    // reading a.txt alone would miss.
    EXPECT_EQ(RunShell("diff -r '" + ws.Dir() + "' '" + ows.Dir() + "'"), 0);

    // Replaying the journal into a fresh root gives the same tables.
    ScratchDir fresh{"q9replay"};
    // The fresh root is built from the journal alone. A row that a command changed in the tables
    // without journaling it would make the two dumps differ.
    std::string out;
    ASSERT_EQ(
        RunShell(kit::DefaultServerProgram() + " -r '" + fresh.Dir() + "' -jr '" + root.Path("journal") + "' 2>&1",
                 &out),
        0)
        << out;
    EXPECT_TRUE(Dump(fresh.Dir(), fresh.Path("dump")) == Tables());

    // Unshelved and submitted again, the change's content comes back.
    RunResult u = c.Run("user-unshelve", {}, {"-s", "2"});
    ASSERT_TRUE(u.Released() && u.WorstSeverity() < 3) << u.Describe();
    EXPECT_EQ(ws.Read("a.txt"), "two\n");
    RunResult s = c.Run("user-submit", {}, {"-d", "again"});
    ASSERT_TRUE(s.Released() && s.WorstSeverity() < 3) << s.Describe();
    EXPECT_EQ(kit::Md5Hex(Print("//depot/a.txt")), kit::Md5Hex("two\n"));
}

// A change created as 4 and submitted as 8, editing a.txt#2 into #3 and
// branching b.txt from x.txt: it comes back as pending change 4 with both
// files shelved, the branch as a resolved record of the shelf.
TEST_F(UnsubmitServer, RenumberedChangeWithABranch) {
    SubmitFile(c, ws, "a.txt", "one\n", true);
    SubmitFile(c, ws, "a.txt", "two\n", false);
    SubmitFile(c, ws, "x.txt", "ex\n", true);
    const int n = NewChange();
    ASSERT_EQ(n, 4);
    // The three submits took 1 to 3 and the new change is 4. These three take 5 to 7, so
    // submitting change 4 has to renumber it to 8.
    for (int i = 0; i < 3; i++) NewChange();
    RunResult ed = c.Run("user-edit", {}, {"-c", "4", "a.txt"});
    ASSERT_TRUE(ed.Released() && ed.WorstSeverity() < 3) << ed.Describe();
    chmod(ws.Path("a.txt").c_str(), 0644);
    ws.Write("a.txt", "three\n");
    RunResult in = c.Run("user-integrate", {}, {"-c", "4", "//depot/x.txt", "//depot/b.txt"});
    ASSERT_TRUE(in.Released() && in.WorstSeverity() < 3) << in.Describe();
    RunResult sub = c.Run("user-submit", {}, {"-c", "4"});
    ASSERT_TRUE(sub.Released() && sub.WorstSeverity() < 3) << sub.Describe();
    // The submitted change still carries its first number, the one the unsubmit below is expected
    // to bring back.
    ASSERT_EQ(Change(8).CHkey, 4);
    // Submitted files are read-only in a workspace.
    ReadOnly(ws.Path("a.txt"));
    ReadOnly(ws.Path("b.txt"));

    RunResult r = c.Run("user-unsubmit", {}, {"-c", "8"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Change 8 renamed as 4, unsubmitted and shelved.")) << r.AllText();
    EXPECT_EQ(Change(4).CHstatus, 0x22);
    ExpectConsistent();
    EXPECT_EQ(Change(8).CHchange, 0);
    // Starts at 0, so a missing head row for a.txt fails the check just as a wrong revision would.
    int head = 0;
    for (const DmrRev &h : Rows<DmrRev>(TBL_REVHX))
        if (S(h.REdfile) == "//depot/a.txt") head = h.RErev;
    EXPECT_EQ(head, 2);
    std::map<std::string, DmrRev> shelved = Shelved();
    ASSERT_EQ(shelved.size(), 2u);
    // A shelved row carries the revision the work was based on: #2 for the edit that had become
    // #3, and 0 for the branched file, which had no revision before.
    EXPECT_EQ(shelved["//depot/a.txt"].RErev, 2);
    EXPECT_EQ(shelved["//depot/b.txt"].RErev, 0);
    // Both columns are checked because an integration is recorded from each side. Neither the row
    // leading to b.txt nor the one leading back from it may outlive the submitted revision.
    for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED))
        EXPECT_TRUE(S(i.INtfile) != "//depot/b.txt" && S(i.INffile) != "//depot/b.txt") << S(i.INtfile);
    std::vector<DmrResolve> res = Rows<DmrResolve>(TBL_RESOLVEX);
    ASSERT_EQ(res.size(), 1u);
    // The target is written under the shelf's change number, "//4/depot/b.txt", while the source
    // stays a plain depot path.
    EXPECT_EQ(S(res[0].RStfile), "//4/depot/b.txt");
    EXPECT_EQ(S(res[0].RSffile), "//depot/x.txt");
    EXPECT_EQ(res[0].RSstate, 2);
    // The edited file returns to #2, while the branched file has no earlier revision to return to
    // and is removed.
    EXPECT_EQ(ws.Read("a.txt"), "two\n");
    EXPECT_FALSE(PathExists(ws.Path("b.txt")));

    RunResult u = c.Run("user-unshelve", {}, {"-s", "4"});
    ASSERT_TRUE(u.Released() && u.WorstSeverity() < 3) << u.Describe();
    RunResult again = c.Run("user-submit", {}, {"-d", "again"});
    ASSERT_TRUE(again.Released() && again.WorstSeverity() < 3) << again.Describe();
    EXPECT_EQ(kit::Md5Hex(Print("//depot/a.txt")), kit::Md5Hex("three\n"));
    EXPECT_EQ(kit::Md5Hex(Print("//depot/b.txt")), kit::Md5Hex("ex\n"));
}

// The shelf an unsubmit leaves is submitted straight from the server.
TEST_F(UnsubmitServer, ShelfSubmittedAgainWithE) {
    // Change 2 is unsubmitted while the later change 3 still stands, which works here because
    // change 3 touches only n.txt. The shelves then go back in the opposite order, 3 before 2.
    SubmitFile(c, ws, "a.txt", "one\n", true);
    SubmitFile(c, ws, "a.txt", "two\n", false);
    SubmitFile(c, ws, "n.txt", "new\n", true);
    ASSERT_TRUE(c.Run("user-unsubmit", {}, {"-c", "2"}).Released());
    ASSERT_TRUE(c.Run("user-unsubmit", {}, {"-c", "3"}).HasMessage("Change 3 unsubmitted and shelved."));
    // No unshelve comes first: -e names the shelved change itself.
    RunResult s = c.Run("user-submit", {}, {"-e", "3"});
    ASSERT_TRUE(s.Released() && s.WorstSeverity() < 3) << s.Describe();
    RunResult t = c.Run("user-submit", {}, {"-e", "2"});
    ASSERT_TRUE(t.Released() && t.WorstSeverity() < 3) << t.Describe();
    EXPECT_EQ(Print("//depot/a.txt"), "two\n");
    EXPECT_EQ(Print("//depot/n.txt"), "new\n");
    ExpectConsistent();
}

// Change 2 only adds b.txt, so undoing it leaves the file without a revision and the workspace
// copy goes too.
TEST_F(UnsubmitServer, ByChangeNumber) {
    SubmitFile(c, ws, "a.txt", "one\n", true);
    SubmitFile(c, ws, "b.txt", "bee\n", true);
    RunResult r = c.Run("user-unsubmit", {}, {"-c", "2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Change 2 unsubmitted and shelved.")) << r.AllText();
    EXPECT_FALSE(PathExists(ws.Path("b.txt")));
    // The number still exists, but now as a shelved change, so a second unsubmit is refused.
    RunResult again = c.Run("user-unsubmit", {}, {"-c", "2"});
    EXPECT_TRUE(again.HasMessage("Cannot unsubmit change 2 because it is not a submitted change.")) << again.AllText();

    // The shelf of an unsubmitted change goes only with -f.
    RunResult kept = c.Run("user-shelve", {}, {"-d", "-c", "2"});
    EXPECT_TRUE(
        kept.HasMessage("Shelved changelist was previously submitted. Specify -f to permanently delete "
                        "this shelf."))
        << kept.AllText();
    // The refused delete must leave the shelved row in place. The same command with -f then
    // empties the table.
    EXPECT_EQ(Rows<DmrRev>(TBL_REVSH).size(), 1u);
    RunResult gone = c.Run("user-shelve", {}, {"-d", "-f", "-c", "2"});
    ASSERT_TRUE(gone.Released() && gone.WorstSeverity() < 3) << gone.Describe();
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
}

// Naming change 2 moves revisions #2 and #3, hence "2 conflicting change(s)", while #1 is branched
// so that the tangent copy has its full history. The original path is left with #1 as its head.
TEST_F(UnsubmitServer, TangentMovesTheHistory) {
    SubmitFile(c, ws, "a.txt", "one\n", true);
    SubmitFile(c, ws, "a.txt", "two\n", false);
    SubmitFile(c, ws, "a.txt", "three\n", false);

    std::multiset<std::string> before = Tables();
    RunResult n = c.Run("user-tangent", {}, {"-n", "-c", "2", "//depot/a.txt"});
    ASSERT_TRUE(n.Released()) << n.Describe();
    for (const char *line : {"//depot/a.txt#1 - branched to tangent", "//depot/a.txt#2,#3 - relocated to tangent",
                             "2 conflicting change(s) were relocated to '//tangent/000001/...'."})
        EXPECT_TRUE(n.HasMessage(line)) << line << "\n" << n.AllText();
    EXPECT_TRUE(Tables() == before);

    RunResult r = c.Run("user-tangent", {}, {"-c", "2", "//depot/a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("2 conflicting change(s) were relocated to '//tangent/000001/...'.")) << r.AllText();
    EXPECT_EQ(Print("//depot/a.txt"), "one\n");
    ExpectConsistent();
    // The relocated revisions keep their numbers under the new path. Their expected text is read
    // from the archive of the original path, which still has to hold 1.2 and 1.3 after the move.
    EXPECT_EQ(Print("//tangent/000001/depot/a.txt#3"), Co("//depot/a.txt", "1.3"));
    EXPECT_EQ(Print("//tangent/000001/depot/a.txt#2"), Co("//depot/a.txt", "1.2"));
    EXPECT_EQ(Print("//tangent/000001/depot/a.txt#1"), "one\n");

    ScratchDir fresh{"q9replay"};
    std::string out;
    ASSERT_EQ(
        RunShell(kit::DefaultServerProgram() + " -r '" + fresh.Dir() + "' -jr '" + root.Path("journal") + "' 2>&1",
                 &out),
        0)
        << out;
    EXPECT_TRUE(Dump(fresh.Dir(), fresh.Path("dump")) == Tables());
}

}   // namespace

namespace {

// A tangent or unsubmit holds the database lock exclusively from its plan
// to its writes; a submit commits under it shared, so it waits meanwhile
// instead of changing the files between the two.
TEST_F(UnsubmitServer, SubmitWaitsWhileTheDatabaseLockIsHeld) {
    // The edit is opened and written before the lock is taken, so the submit is the only command
    // left to meet it.
    SubmitFile(c, ws, "a.txt", "one\n", true);
    ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
    chmod(ws.Path("a.txt").c_str(), 0644);
    ws.Write("a.txt", "two\n");

    const std::string lockPath = root.Path("server.locks/meta/db");
    const std::string holder = root.Path("holder");
    // A background shell takes the exclusive lock, creates ".on" once it holds it, and keeps it
    // until ".off" appears. The directory is created first because flock needs a place for its
    // file. The output is redirected so that the background process does not hold on to this
    // command's output.
    ASSERT_EQ(RunShell("mkdir -p '" + root.Path("server.locks/meta") + "' && flock -x '" + lockPath + "' -c 'touch " +
                       holder + ".on; while [ ! -e " + holder + ".off ]; do sleep 0.05; done' >/dev/null 2>&1 &"),
              0);
    while (!PathExists(holder + ".on")) usleep(10000);
    std::atomic<bool> done{false};
    RunResult s;
    std::thread submit([&] {
        // The result is stored before done is set, so whoever sees done as true may read s. Until
        // then it belongs to this thread.
        s = c.Run("user-submit", {}, {"-d", "second"});
        done = true;
    });
    // Polls for up to 3000 rounds of 10 ms, about 30 seconds, until the server process serving
    // this client has the lock file open. A submit that finishes early ends the loop too, and the
    // checks after it then fail.
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting && !done; i++) {
        waiting = kit::HasOpen(c.ChildPid(), lockPath);
        if (!waiting) usleep(10000);
    }
    EXPECT_TRUE(waiting) << root.Read("log");
    EXPECT_FALSE(done) << s.Describe();
    // The first client is busy in the other thread, so a second one asks for the head. It gets its
    // answer while the lock is still held, and the answer is still #1.
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    RunResult head = other.Run("user-files", {}, {"//depot/a.txt"});
    EXPECT_TRUE(head.HasMessage("//depot/a.txt#1 - add change 1 (text)")) << head.Describe();
    // Lets the holder's loop end and release the lock. This has to come before the join, which
    // would otherwise wait on a submit that cannot go on.
    WriteFileBytes(holder + ".off", "");
    submit.join();
    EXPECT_TRUE(s.HasMessage("Change 2 submitted.")) << s.Describe();
}

}   // namespace
