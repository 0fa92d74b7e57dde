// fetch between two real q9d: F (the client's server) fetches from A,
// which listens on a loopback port and is named by F's remote spec
// "origin". Checked with F's tables against A's, synced workspaces
// (diff -r) and the remote spec's LastFetch.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "server/dvcs/msgpush.h"
#include "tests/server/files_helper.h"
#include "tests/server/partner_helper.h"

using kit::RunResult;

namespace {

// Drives two servers side by side: commands through c reach F, commands through A.c reach A, and
// results are read from the tables, archives and workspaces of both. FetchTest starts A before it
// writes the remote spec, because the spec holds A's address. Fixtures derived from it vary one
// thing each, such as F's settings, the state both sides start from, or the partner, which is
// either the real A questioned by a test client or a scripted server questioned by F. Many tests
// begin with History and repeat its counts.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct FetchTest : ReportServer {
    PartnerServer A{"q9fetchA"};
    // A's flags beyond its log.
    std::vector<std::string> aFlags;

    // F gets the value 1, with which it may fetch, while SetUp gives A the value 2, with which it
    // answers fetches. server.allowrewrite is needed by the tests that pass -u or -t.
    // FetchSettingsTest overrides this to have commands refused.
    void Configure() override {
        Config("any", "server.allowfetch", "1");
        Config("any", "server.allowrewrite", "1");
    }
    // aFlags is read when A starts, so a derived fixture has to fill it before this runs, in its
    // constructor. The checks for a fatal failure end the setup at the first server that did not
    // start; without them Remote would run against a broken pair.
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        A.Config("server.allowfetch", "2");
        A.Start("A1", "a-ws", aFlags);
        if (HasFatalFailure()) return;
        Remote("origin", {"//... //..."}, 0);
    }
    // The form takes A's address as it is at the time of the call, so the spec has to be written
    // again after A was restarted. Bit 4 of options chooses nocopyrcs, otherwise the spec says
    // copyrcs. Each entry of limits is a pattern and a number of revisions, as in
    // "//depot/main/... 2".
    void Remote(const std::string &name, const std::vector<std::string> &map, int options,
                const std::vector<std::string> &limits = {}) {
        std::string form = "RemoteID:\t" + name + "\n\nAddress:\t" + A.Address() +
                           "\n\nOwner:\ttester\n\nOptions:\tunlocked nocompress " +
                           ((options & 4) ? "nocopyrcs" : "copyrcs") + "\n\nDepotMap:\n";
        for (const std::string &l : map) form += "\t" + l + "\n";
        if (!limits.empty()) {
            form += "\nArchiveLimits:\n";
            for (const std::string &l : limits) form += "\t" + l + "\n";
        }
        c.QueueForm(form);
        Ok(Untagged("user-remote", {"-i"}));
    }
    DmrRemote Spec(const std::string &name) { return RemoteSpec(*this, name); }
    std::string Logs() { return ShellOutput("cat " + A.root.Path("log") + " " + root.Path("log") + " 2>/dev/null"); }
    // Severity 2 is a warning, so a warning fails here as well. The ASSERTs leave this helper
    // only: the calling test is marked failed but runs on.
    void AOk(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    // On A: a.c with two revisions, a +C binary, a branch of main to rel.
    void History() {
        // The result is three changes with five revisions: change 1 adds main/a.c#1 and
        // main/c.bin#1, change 2 makes main/a.c#2, and change 3 makes rel/a.c#1 and rel/c.bin#1.
        // Tests expect these totals, a LastFetch of 3 and 4 as the next change number, so another
        // submit here would break them.
        RunShell("mkdir -p " + A.ws.Path("main"));
        A.ws.Write("main/a.c", "one\n");
        // The content starts with a NUL byte, so its length of 12 has to be given; as a C string
        // it would be empty.
        A.ws.Write("main/c.bin", std::string("\x00\x01\x02 binary\xff\n", 12));
        AOk(A.c.Run("user-add", {}, {"main/a.c"}));
        AOk(A.c.Run("user-add", {}, {"-t", "binary+C", "main/c.bin"}));
        AOk(A.c.Run("user-submit", {}, {"-d", "first"}));
        AOk(A.c.Run("user-edit", {}, {"main/a.c"}));
        A.ws.Write("main/a.c", "one\ntwo\n");
        AOk(A.c.Run("user-submit", {}, {"-d", "second"}));
        RunResult p = A.c.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(p.HasMessage("(change 3)")) << p.AllText();
    }
    void AEdit(const std::string &file, const std::string &text, const char *desc) {
        AOk(A.c.Run("user-edit", {}, {file}));
        A.ws.Write(file, text);
        AOk(A.c.Run("user-submit", {}, {"-d", desc}));
    }
    RunResult Fetch(const std::vector<std::string> &args) { return Untagged("user-fetch", args); }
    // Gives one line per revision with path, number, action, type and digest, which have to agree
    // on both servers. Change numbers are left out, because the receiving server gives changes
    // numbers of its own. Sorting makes the comparison independent of the order in which rows are
    // read.
    static std::vector<std::string> RevLines(const std::vector<DmrRev> &revs) {
        std::vector<std::string> out;
        for (const DmrRev &v : revs)
            out.push_back(S(v.REdfile) + "#" + std::to_string(v.RErev) + " " + std::to_string(v.REaction) + " " +
                          std::to_string(v.REtype) + " " + S(DmvFmtDigest(v.REdigest)));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(FetchTest, HistoryArrivesSyncedAndLastFetchAdvances) {
    History();
    RunResult r = Fetch({});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("3 change(s) containing a total of 5 file revision(s) were successfully fetched."))
        << r.AllText() << Logs();
    EXPECT_EQ(RevLines(Rows<DmrRev>(TBL_REV)), RevLines(A.Rows<DmrRev>(TBL_REV)));
    // RMfetch is the newest change of A that was brought over, here the populate's change 3.
    EXPECT_EQ(Spec("origin").RMfetch, 3);
    // F had no revisions: what it holds now is what A holds, up to its
    // newest change.
    int newest = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) newest = std::max(newest, (int)ch.CHchange);
    EXPECT_EQ(Spec("origin").RMpush, newest);
    // The fetch synced F's workspace.
    AOk(A.c.Run("user-sync", {}, {"//depot/..."}));
    // A's own workspace has just been synced as well, so diff -r compares two synced trees,
    // missing and extra files included.
    EXPECT_EQ(RunShell("diff -r " + A.ws.Path("main") + " " + ws.Path("main")), 0);
    EXPECT_EQ(RunShell("diff -r " + A.ws.Path("rel") + " " + ws.Path("rel")), 0);
    // The spec says copyrcs and F had no such file, so the whole RCS file comes over and has to be
    // equal byte for byte, not just hold the same revisions.
    EXPECT_EQ(RunShell("cmp " + A.root.Path("depot/main/a.c,v") + " " + root.Path("depot/main/a.c,v")), 0);
    // No bundle is left on either server (F's temporary directory is its root).
    EXPECT_EQ(ShellOutput("ls -A " + A.tmp.Dir()), "");
    EXPECT_EQ(ShellOutput("ls " + root.Dir() + " | grep tmp"), "");

    // With nothing new on A the command still succeeds, and the recorded position stays at 3.
    RunResult again = Fetch({});
    Ok(again);
    EXPECT_TRUE(again.HasMessage("No changes to fetch.")) << again.AllText();
    EXPECT_EQ(Spec("origin").RMfetch, 3);

    // A new change on A: only it comes, LastFetch follows.
    AEdit("main/a.c", "one\ntwo\nthree\n", "fourth");
    RunResult more = Fetch({});
    Ok(more);
    EXPECT_TRUE(more.HasMessage("1 change(s) containing a total of 1 file revision(s) were successfully fetched."))
        << more.AllText();
    EXPECT_EQ(Spec("origin").RMfetch, 4);
    // RMfetch moved to 4, but RMpush stays where the first fetch put it. That first fetch could
    // set it because F was empty then; a later one does not.
    EXPECT_EQ(Spec("origin").RMpush, newest);
    EXPECT_EQ(ws.Read("main/a.c"), "one\ntwo\nthree\n");
}

// Changes submitted on A with an identity arrive with it, indexed here
// under the numbers they were given here (the populate has none).
struct FetchIdentityTest : FetchTest {
    void SetUp() override {
        // The setting has to be in place before the base SetUp starts A, and so before History
        // submits anything.
        A.Config("submit.identity", "uuid");
        FetchTest::SetUp();
    }
};

TEST_F(FetchIdentityTest, ChangeIdentitiesArriveIndexed) {
    History();
    // Descriptions serve as the key because they travel unchanged, while a change may get another
    // number on F. The three descriptions of History differ, so none overwrites another. Only
    // changes with bit 0 of CHstatus set are taken.
    std::map<std::string, std::string> sent;   // description -> identity
    for (const DmrChange &ch : A.Rows<DmrChange>(TBL_CHANGE))
        if (ch.CHstatus & 1) sent[S(ch.CHdesc)] = S(ch.CHidentity);
    // The two submits have one; populate is no submit.
    ASSERT_EQ(sent.size(), 3u);
    // A UUID in text form is 32 digits and 4 hyphens, 36 characters. The populate's description is
    // stored with a newline at its end, hence "rel\n".
    for (const auto &[desc, id] : sent) EXPECT_EQ(id.size(), desc == "rel\n" ? 0u : 36u) << desc;
    Ok(Fetch({}));
    std::map<int, std::string> here;   // change -> identity
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) {
        EXPECT_EQ(S(ch.CHidentity), sent[S(ch.CHdesc)]) << S(ch.CHdesc);
        here[ch.CHchange] = S(ch.CHidentity);
    }
    ASSERT_EQ(here.size(), 3u);
    std::vector<DmrChangeIdx> index = Rows<DmrChangeIdx>(TBL_CHANGEIDX);
    // Three changes give two index rows, as the one without an identity is not indexed. The loop
    // after this looks each row's change number up in here, which holds F's numbers.
    ASSERT_EQ(index.size(), 2u);
    for (const DmrChangeIdx &x : index) EXPECT_EQ(here[x.CDchange], S(x.CDidentity));
}

// A fetch killed while a 64 MB archive is on the way, on either side:
// the next fetch runs without a revert (the killed import's locked files
// are cleared: by the killed server's next start, before it serves
// anyone, or when the import fails with the remote's connection), brings
// the file whole and leaves nothing opened.
TEST_F(FetchTest, KilledFetchLeavesNoOpenedFiles) {
    // The second round runs on what the first one left, so each round uses a file name of its own;
    // otherwise the poll below could take the earlier round's archive for the new one.
    for (bool killFetcher : {true, false}) {
        SCOPED_TRACE(killFetcher ? "fetching server killed" : "remote killed");
        const std::string name = killFetcher ? "f.txt" : "r.txt";
        std::string text;
        // The loop runs until the text has 64 << 20 bytes, 67108864, which takes millions of rows.
        // The cast is needed for that: i * 104729 no longer fits a 32-bit int from i = 20506 on.
        for (int i = 0; text.size() < (size_t)64 << 20; i++)
            text += "row " + std::to_string((int64_t)i * 104729) + " here\n";
        A.ws.Write(name, text);
        AOk(A.c.Run("user-add", {}, {"-t", "text", name}));
        AOk(A.c.Run("user-submit", {}, {"-d", name}));
        // The fetch gets a client and a server process of its own. Killing that process leaves c
        // and its connection usable for the rest of the test.
        kit::TestClient fc;
        ASSERT_TRUE(Spawn(fc));
        fc.SetWorkspace(ws.Dir());
        fc.SetVar("client", "t-ws");
        std::thread fetching([&] { fc.Run("user-fetch", {}, {}); });
        bool seen = false;
        // A file named with ",v.push" in the depot directory is the sign that the archive is
        // arriving. The wait is bounded at 6000 rounds of at least 2 ms, 12 seconds or more, so a
        // fetch that never gets there fails the test instead of hanging it.
        for (int i = 0; i < 6000 && !seen; i++) {
            seen = !ShellOutput("ls " + root.Path("depot") + " 2>/dev/null | grep '" + name + ",v.push'").empty();
            if (!seen) usleep(2000);
        }
        // SIGKILL cannot be caught, so the process gets no chance to tidy up and what it had
        // written stays as it was.
        if (killFetcher) kill(fc.ChildPid(), SIGKILL);
        else A.proc.KillWithWorkers();
        // The join has to come before the ASSERT. A failed ASSERT returns from the test, and
        // destroying a thread that was not joined ends the whole program.
        fetching.join();
        ASSERT_TRUE(seen) << Logs();
        if (killFetcher) {
            // These two checks make sure that the kill did leave opened files and an import record
            // behind; without leftovers the clearing checked next would prove nothing. There is no
            // such check when A is killed, because F's process lives on and clears up itself when
            // its import fails.
            EXPECT_FALSE(Rows<DmrWorking>(TBL_WORKING).empty());
            EXPECT_NE(ShellOutput("ls " + root.Path("server.imports")), "");
            // A start (each connection's here) clears them first.
            kit::TestClient probe;
            ASSERT_TRUE(Spawn(probe));
            RunResult opened = probe.Run("user-opened", {}, {"-a"});
            EXPECT_TRUE(opened.HasMessage("File(s) not opened anywhere.")) << opened.Describe() << Logs();
            probe.End();
            EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
            EXPECT_TRUE(Rows<DmrLocks>(TBL_LOCKS).empty());
        }
        if (!killFetcher) {
            // A serves again and origin is written anew, so that the spec holds A's address as it
            // is after the restart.
            A.Serve();
            Remote("origin", {"//... //..."}, 0);
        }
        RunResult again = Fetch({});
        Ok(again);
        // The second fetch must bring the complete archive, so the partial one from the killed
        // attempt may neither survive nor be taken as already present.
        EXPECT_EQ(RunShell("cmp " + A.root.Path("depot/" + name + ",v") + " " + root.Path("depot/" + name + ",v")), 0)
            << again.AllText() << Logs();
        EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
        EXPECT_TRUE(Rows<DmrLocks>(TBL_LOCKS).empty());
        EXPECT_EQ(ShellOutput("ls " + root.Path("server.imports")), "");
    }
}

TEST_F(FetchTest, PreviewCountsAndChangesNothing) {
    History();
    RunResult n = Fetch({"-n"});
    Ok(n);
    EXPECT_TRUE(n.HasMessage("This was preview mode; no modifications were made.")) << n.AllText() << Logs();
    // The preview reports the same totals as the real fetch of this history. What sets it apart is
    // the state afterwards: no revision rows, LastFetch still 0 and no file below depot.
    EXPECT_TRUE(n.HasMessage("3 change(s) containing a total of 5 file revision(s) were successfully fetched."))
        << n.AllText();
    EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(Spec("origin").RMfetch, 0);
    EXPECT_EQ(ShellOutput("cd " + root.Dir() + " && find depot -type f 2>/dev/null"), "");
}

}   // namespace

namespace {

// F fetched A's history, then both changed main/a.c: A's change 4 meets
// F's own change 4.
struct FetchConflictTest : FetchTest {
    // The first fetch synced main/a.c#2 into F's workspace, so both edits start from the same
    // revision. Each server then has a main/a.c#3 of its own in a change 4, with "local" as the
    // third line on F and "remote" on A. The fetch has to come before either edit, or there would
    // be no common base.
    void Diverge() {
        History();
        Ok(Fetch({}));
        Ok(c.Run("user-edit", {}, {"main/a.c"}));
        ws.Write("main/a.c", "one\ntwo\nlocal\n");
        Ok(c.Run("user-submit", {}, {"-d", "mine"}));
        AEdit("main/a.c", "one\ntwo\nremote\n", "theirs");
    }
    int Revisions(const std::string &file) {
        int n = 0;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV)) n += S(r.REdfile) == file;
        return n;
    }
    // The conflicts found were told as warnings; nothing failed.
    void Warned(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        // The severity must be exactly 2: an error would be higher, and a fetch that met no
        // conflict would stay lower.
        ASSERT_EQ(r.WorstSeverity(), 2) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Conflict: change ")) << r.AllText();
    }
    // Counts messages rather than testing for one, so that a notice given twice is noticed.
    static int Count(const RunResult &r, const std::string &text) {
        int n = 0;
        for (const kit::ClientMessage &m : r.messages) n += m.Text().find(text) != std::string::npos;
        return n;
    }
};

TEST_F(FetchConflictTest, PlainAndVerboseFetchOnlyTell) {
    Diverge();
    RunResult plain = Fetch({});
    ASSERT_TRUE(plain.Released()) << plain.Describe();
    EXPECT_TRUE(
        plain.HasMessage("Cannot fetch changes.\nTo fetch these changes from the remote server, run the "
                         "fetch -t command, which will relocate conflicting changes prior to the fetch."))
        << plain.AllText() << Logs();
    RunResult verbose = Fetch({"-v"});
    ASSERT_TRUE(verbose.Released()) << verbose.Describe();
    EXPECT_TRUE(verbose.HasMessage("Conflict: Change ")) << verbose.AllText();
    EXPECT_TRUE(verbose.HasMessage(" by tester@t-ws mine")) << verbose.AllText();
    // Nothing was imported.
    EXPECT_EQ(Revisions("//depot/main/a.c"), 3);
    EXPECT_EQ(Spec("origin").RMfetch, 3);
    EXPECT_EQ(ws.Read("main/a.c"), "one\ntwo\nlocal\n");
}

TEST_F(FetchConflictTest, TangentRelocatesThenFetches) {
    Diverge();
    // With -n the relocation is announced but not done: F still has its own #3 and no stash row.
    // The real run after it depends on that, since it must find the same conflict again.
    RunResult n = Fetch({"-t", "-n"});
    ASSERT_TRUE(n.Released()) << n.Describe();
    EXPECT_EQ(Count(n, "conflicting change(s) were relocated to '"), 1) << n.AllText();
    EXPECT_EQ(Revisions("//depot/main/a.c"), 3);
    EXPECT_TRUE(Rows<DmrStash>(TBL_STASH).empty());

    RunResult t = Fetch({"-t"});
    Warned(t);
    EXPECT_TRUE(t.HasMessage("1 conflicting change(s) were relocated to '")) << t.AllText() << Logs();
    EXPECT_TRUE(t.HasMessage("1 change(s) containing a total of 1 file revision(s) were successfully fetched."))
        << t.AllText();
    EXPECT_TRUE(t.HasMessage("Run 'q9 resubmit' to resolve and resubmit conflicting change(s).")) << t.AllText();
    EXPECT_FALSE(Rows<DmrStash>(TBL_STASH).empty());
    // The third line is A's, so the local #3 was replaced in the workspace and not merely in the
    // tables.
    EXPECT_EQ(ws.Read("main/a.c"), "one\ntwo\nremote\n");
    EXPECT_EQ(Spec("origin").RMfetch, 4);
}

// One local change on the file: it is unsubmitted under the same revision
// number the fetch then brings, so the workspace must be synced back in
// between, or its have row would name the fetched revision over the local
// content.
TEST_F(FetchConflictTest, UnsubmitLeavesTheWorkspaceOnTheFetchedRevision) {
    Diverge();
    RunResult u = Fetch({"-u"});
    Warned(u);
    EXPECT_TRUE(u.HasMessage("1 change(s) containing a total of 1 file revision(s) were successfully fetched."))
        << u.AllText() << Logs();
    // The content is checked along with the have row because the local and the fetched revision
    // are both #3. The number alone would be right even if the local text were still lying there.
    EXPECT_EQ(ws.Read("main/a.c"), "one\ntwo\nremote\n");
    int have = 0;
    for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE))
        if (S(h.HAdfile) == "//depot/main/a.c") have = h.HArev;
    EXPECT_EQ(have, 3);
    // The local edit waits in its shelf; an edit now starts from A's
    // revision.
    Ok(c.Run("user-edit", {}, {"main/a.c"}));
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 1u);
    // WOhrev is the revision the edit was opened from; 3 is now A's revision, as the local one of
    // that number is gone.
    EXPECT_EQ(open[0].WOhrev, 3);
    Ok(c.Run("user-revert", {}, {"main/a.c"}));
}

TEST_F(FetchConflictTest, UnsubmitFromTheLowestConflict) {
    Diverge();
    // A second local change on the file, after the first: both go.
    Ok(c.Run("user-edit", {}, {"main/a.c"}));
    ws.Write("main/a.c", "one\ntwo\nlocal\nmore\n");
    Ok(c.Run("user-submit", {}, {"-d", "mine too"}));
    RunResult u = Fetch({"-u"});
    Warned(u);
    // The message counts A's change alone; the two local changes taken back are not part of the
    // total.
    EXPECT_TRUE(u.HasMessage("1 change(s) containing a total of 1 file revision(s) were successfully fetched."))
        << u.AllText() << Logs();
    EXPECT_TRUE(u.HasMessage("One or more changes were unsubmitted to allow remote changes to be fetched."))
        << u.AllText();
    // Both local changes are shelved pending changes now.
    int shelved = 0;
    // Descriptions starting with "mine" are those of the two local changes, "mine" and "mine too".
    // No change of History or of A begins that way.
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) shelved += S(ch.CHdesc).find("mine") == 0;
    EXPECT_EQ(shelved, 2);
    // a.c's history is A's again: #1 and #2, then A's #3.
    EXPECT_EQ(Revisions("//depot/main/a.c"), 3);
    EXPECT_EQ(ws.Read("main/a.c"), "one\ntwo\nremote\n");
}

}   // namespace

namespace {

TEST_F(FetchTest, Preconditions) {
    History();
    // Supplies a port that refuses connections, for a remote spec that is well formed but cannot
    // be reached.
    kit::ClosedPort closed;
    c.QueueForm("RemoteID:\tnowhere\n\nAddress:\t127.0.0.1:" + std::to_string(closed.Port()) +
                "\n\nOwner:\ttester\n\nOptions:\tunlocked nocompress copyrcs\n\nDepotMap:\n\t//... //...\n");
    Ok(Untagged("user-remote", {"-i"}));
    const char *usage = "Usage: fetch [ -r remotespec -m depth -v -O flags -k -n -t ] [ -S stream | files | -s shelf ]";
    // A case checks one message, so -r nosuch is listed twice: that command has to give both the
    // notice about the missing remote and the usage text. The other cases are flags that exclude
    // each other and a second file argument.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-u", "-t"}, usage},      {{"-s", "5", "-m", "3"}, usage},
        {{"-s", "5", "-k"}, usage}, {{"-u", "-p", "127.0.0.1:1"}, usage},
        {{"a", "b"}, usage},        {{"-r", "nosuch"}, "Remote 'nosuch' doesn't exist."},
        {{"-r", "nosuch"}, usage},
    };
    for (const Case &k : cases) {
        RunResult r = Fetch(k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 2);
    }
    // An opened file: refused before any connection (the remote's address
    // would refuse one).
    RunShell("mkdir -p " + ws.Path("main"));
    ws.Write("main/new.c", "new\n");
    Ok(c.Run("user-add", {}, {"main/new.c"}));
    // Naming the unreachable remote shows the order of the checks. If F connected first, the reply
    // would be about the connection and not about open files.
    RunResult open = Fetch({"-r", "nowhere"});
    ASSERT_TRUE(open.Released()) << open.Describe();
    EXPECT_TRUE(open.HasMessage("Can't fetch while files are open. Revert or submit the files first, then run fetch."))
        << open.AllText();
    // The file must be reverted here, or the next fetch would be refused for open files before it
    // reached A.
    Ok(c.Run("user-revert", {}, {"main/new.c"}));

    // The partner must answer fetches.
    A.Config("server.allowfetch", "1");
    // F's own settings are as before, so the refusal comes from A, which now has 1 instead of the
    // 2 that lets it answer. Changing the setting takes effect on the running A without a restart.
    RunResult a1 = Fetch({});
    ASSERT_TRUE(a1.Released()) << a1.Describe();
    EXPECT_TRUE(a1.HasMessage("Server has not been configured to provide this service.")) << a1.AllText();
    EXPECT_GE(a1.WorstSeverity(), 2);
    EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(Spec("origin").RMfetch, 0);
}

// This server's own settings: fetch needs "server.allowfetch" 1 or 3, -u
// and -t also "server.allowrewrite".
struct FetchSettingsTest : FetchTest {
    // Kept as a member because Configure reads it during setup. FetchOffTest assigns it in its
    // constructor, which runs after this initializer and before SetUp.
    const char *allowFetch = "1";
    void Configure() override {
        Config("any", "server.allowfetch", allowFetch);
        Config("any", "server.allowrewrite", "0");
    }
    // Expects the refusal and then looks at the revision table, so a command that refused after
    // importing something would fail too. F has not fetched before any of these calls, so the
    // table has to be empty.
    void Check(const std::vector<std::string> &args) {
        RunResult r = Fetch(args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Server has not been configured to provide this service.")) << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 2);
        EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
    }
};
struct FetchOffTest : FetchSettingsTest {
    // With 2 F may answer the fetches of others but not fetch itself; 1 or 3 would allow it.
    FetchOffTest() { allowFetch = "2"; }
};

TEST_F(FetchSettingsTest, RewritesNeedAllowRewrite) {
    History();
    // Fetching as such is allowed here, so the refusals are due to server.allowrewrite being 0.
    Check({"-u"});
    Check({"-t"});
}

TEST_F(FetchOffTest, ThisServerMustBeAllowedToFetch) {
    History();
    Check({});
}

TEST_F(FetchTest, DepthAndMetadataOnly) {
    History();
    AEdit("main/a.c", "one\ntwo\nthree\n", "fourth");
    // A has three revisions of main/a.c and one each of the other files. A depth of 1 therefore
    // cuts main/a.c from three rows to one, the newest, as the synced content shows, and leaves
    // the others as they are.
    Ok(Fetch({"-m", "1"}));
    for (const std::string f : {"//depot/main/a.c", "//depot/main/c.bin", "//depot/rel/a.c"}) {
        int n = 0;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV)) n += S(r.REdfile) == f;
        EXPECT_EQ(n, 1) << f;
    }
    EXPECT_EQ(ws.Read("main/a.c"), "one\ntwo\nthree\n");
}

TEST_F(FetchTest, MetadataOnlyBringsNoArchivesAndNoSync) {
    History();
    RunResult r = Fetch({"-A"});
    Ok(r);
    // The revision rows are the same as after a full fetch, but no archive file stands behind
    // them. That is also why the workspace stays empty: a sync would have no content to send.
    EXPECT_EQ(RevLines(Rows<DmrRev>(TBL_REV)), RevLines(A.Rows<DmrRev>(TBL_REV)));
    EXPECT_EQ(ShellOutput("cd " + root.Dir() + " && find depot -type f 2>/dev/null"), "");
    EXPECT_EQ(ShellOutput("ls -A " + ws.Dir()), "");
}

// Transfer messages on a connection that fetched nothing: an error of
// that message, and the server answers the next command.
TEST_F(FetchTest, TransferMessagesWithoutAFetchAreRefused) {
    for (const char *func : {"push-SendArchives", "push-FetchComplete"}) {
        kit::TestClient other;
        ASSERT_TRUE(other.Connect(A.proc.Port()));
        // The variables have the names a real transfer uses, so the message is refused for having
        // no fetch before it and not for being incomplete.
        RunResult r = other.Run(func, {{"confirm", "x"},
                                       {"handle", "h"},
                                       {"open", "o"},
                                       {"save", "s"},
                                       {"fileCount", "1"},
                                       {"fetch", ""},
                                       {"commit", ""}});
        ASSERT_TRUE(r.Released()) << func << r.Describe();
        EXPECT_TRUE(r.HasMessage(std::string(func) + " arrived outside a transfer this server asked for."))
            << r.AllText();
        // The same connection is used again on purpose: the refusal must end the message, not the
        // session.
        other.SetVar("client", "a-ws");
        RunResult info = other.Run("user-info");
        AOk(info);
    }
}

}   // namespace

namespace {

// The test client plays the fetching server F against the real A.
struct AnsweredFetchTest : FetchTest {
    std::string bundle;
    WireVars zipOpen;
    bool zipCommitted = false;
    std::vector<std::string> slots;
    // Counts the archives closed with a commit. The test for stored revisions puts another handler
    // in place of the one that counts, and keeps a list of its own.
    int closedWithCommit = 0;

    // The order is that of a real partner: connect, send the protocol variables, exchange
    // rmt-ServerID, and then ask. The handlers stand in for F's side of the transfer and store
    // what A sends in the members above. A caller has to check HasFatalFailure afterwards, because
    // a failed ASSERT returns only from here.
    void Partner(kit::TestClient &pc) {
        ASSERT_TRUE(pc.Connect(A.proc.Port()));
        pc.SetVar("user", "tester");
        pc.SetVar("client", "f-ws");
        auto &pv = pc.ProtocolVars();
        // The two values are the same as in Request and as those F sends a scripted partner in
        // RequestCarriesTheRemoteViewAndTheRemoteUser.
        pv.emplace_back("server2", "44");
        pv.emplace_back("nocase", "C0");
        ASSERT_TRUE(pc.SendProtocol());
        ASSERT_TRUE(pc.Send("rmt-ServerID"));
        ASSERT_TRUE(pc.Peer().WaitFor("rpl-ServerID"));
        // Clearing at each open keeps a second bundle on the connection from being appended to the
        // first.
        pc.SetHandler("push-ZipOpen", [&](kit::TestClient &, const WireMsg &m) {
            zipOpen = m.vars;
            bundle.clear();
            return true;
        });
        pc.SetHandler("push-ZipWrite", [&](kit::TestClient &, const WireMsg &m) {
            bundle += Val(m, "data");
            return true;
        });
        pc.SetHandler("push-ZipClose", [&](kit::TestClient &, const WireMsg &m) {
            // commit is a flag by its presence; its value may be empty, so the pointer is tested
            // and not the text.
            zipCommitted = m.Get("commit") != nullptr;
            return true;
        });
        pc.SetHandler("push-ArchiveOpen", [&](kit::TestClient &, const WireMsg &m) {
            slots.push_back(Val(m, "index"));
            return true;
        });
        pc.SetHandler("push-ArchiveWrite", [&](kit::TestClient &, const WireMsg &) { return true; });
        pc.SetHandler("push-ArchiveClose", [&](kit::TestClient &, const WireMsg &m) {
            closedWithCommit += m.Get("commit") != nullptr;
            return true;
        });
    }
    // Holds what a request needs whatever its selection; a test adds its branch, its map as
    // depotFileN and toFileN pairs, and a depth if it wants one.
    static WireVars Request(const WireVars &extra) {
        WireVars vars = {{"do", "1"},      {"includeInteg", "1"}, {"includeArchives", "1"}, {"server2", "44"},
                         {"nocase", "C0"}, {"serverID", "F1"},    {"output", "0"}};
        for (const auto &v : extra) kit::TestClient::Put(vars, v.first, v.second);
        return vars;
    }
    // A missing variable gives "<unset>" and not an empty string, so that a check for
    // fetchResponse being "" does not pass when it was never sent.
    static std::string Get(const WireVars &vars, const std::string &name) {
        for (const auto &v : vars)
            if (v.first == name) return v.second;
        return "<unset>";
    }
};

TEST_F(AnsweredFetchTest, BundleWithDepthAndTheSlotsAskedFor) {
    History();
    AEdit("main/a.c", "one\ntwo\nthree\n", "fourth");
    kit::TestClient pc;
    Partner(pc);
    if (HasFatalFailure()) return;
    // The connection's state matters from here on: A keeps the bundle it answers with, and the
    // slots named in push-SendArchives below refer to that bundle's revisions.
    RunResult r = pc.Run("rmt-Fetch", Request({{"fetchMaxRevs", "2"},
                                               {"branch", "origin"},
                                               {"depotFile0", "//depot/main/..."},
                                               {"toFile0", "//depot/main/..."},
                                               {"depotFile1", "//depot/rel/..."},
                                               {"toFile1", "//depot/rel/..."}}));
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe() << Logs();
    EXPECT_EQ(Get(zipOpen, "fetchResponse"), "");
    EXPECT_EQ(Get(zipOpen, "do"), "1");
    EXPECT_TRUE(zipCommitted);
    const std::string path = A.ws.Path("fetched.zip");
    A.ws.Write("fetched.zip", bundle);
    EXPECT_EQ(RunShell("unzip -tq " + path + " >/dev/null"), 0);
    // Two revisions of a.c (#2 and #3), not #1.
    EXPECT_EQ(ShellOutput("unzip -p " + path + " changedata.jnl | grep -c '@db.rev@ @//depot/main/a.c@'"), "2\n");
    // In a journal row the revision number follows the path, so this pattern matches main/a.c#1
    // alone. grep -c prints 0 when nothing matches, hence "0\n" and not an empty string.
    EXPECT_EQ(ShellOutput("unzip -p " + path + " changedata.jnl | grep -c '@db.rev@ @//depot/main/a.c@ 1 '"), "0\n");

    // open, confirm and save name the functions A calls back for the start, the data and the end
    // of each archive, which are the handlers set in Partner. Of the bundle's five revisions only
    // slots 0 and 2 are asked for.
    RunResult sa = pc.Run("push-SendArchives", {{"handle", "ZipArchive"},
                                                {"open", "push-ArchiveOpen"},
                                                {"confirm", "push-ArchiveWrite"},
                                                {"save", "push-ArchiveClose"},
                                                {"fileCount", "2"},
                                                {"fetch", ""},
                                                {"file", "include:0,2"},
                                                {"force", "nothing"},
                                                {"archiveFile", "nothing"},
                                                {"output", "nothing"}});
    ASSERT_TRUE(sa.Released()) << sa.Describe();
    // Exactly the slots asked for come, in rising order, and both are closed with a commit.
    EXPECT_EQ(slots, (std::vector<std::string>{"0", "2"})) << sa.Describe();
    EXPECT_EQ(closedWithCommit, 2);
    RunResult done = pc.Run("push-FetchComplete", {{"commit", ""}});
    ASSERT_TRUE(done.Released()) << done.Describe();
    // Looked at after push-FetchComplete, the message with which the partner tells A that it is
    // done with the bundle.
    EXPECT_EQ(ShellOutput("ls -A " + A.tmp.Dir()), "");
}

// Stored-revision archives that go while the fetch runs: the revision purged
// since the bundle was written is sent as a purge; the obliterated one
// reports that its metadata is gone, not a librarian fault.
TEST_F(AnsweredFetchTest, StoredRevisionsGoneSinceTheBundle) {
    RunShell("mkdir -p " + A.ws.Path("main"));
    A.ws.Write("main/keep.bin", "keep one\n");
    A.ws.Write("main/zap.bin", "zap one\n");
    // The type +S keeps the content of the newest revision only, so submitting a second keep.bin
    // is enough to purge the archive of the first.
    AOk(A.c.Run("user-add", {}, {"-t", "binary+S", "main/keep.bin", "main/zap.bin"}));
    AOk(A.c.Run("user-submit", {}, {"-d", "first"}));
    // The paths are looked up while the archives exist, because the test needs them after both are
    // gone.
    const std::string keepArchive = ShellOutput("find " + A.root.Dir() + " -path '*keep.bin,d/*' -type f");
    const std::string zapArchive = ShellOutput("find " + A.root.Dir() + " -path '*zap.bin,d/*' -type f");
    ASSERT_FALSE(keepArchive.empty());
    ASSERT_FALSE(zapArchive.empty());
    kit::TestClient pc;
    Partner(pc);
    if (HasFatalFailure()) return;
    std::vector<std::string> closes;
    // Takes the place of Partner's handler for this function and notes how each archive ended:
    // with a commit, as a purge, or with neither.
    pc.SetHandler("push-ArchiveClose", [&](kit::TestClient &, const WireMsg &m) {
        closes.push_back(m.Get("commit") ? "commit" : m.Get("purge") ? "purge" : "none");
        return true;
    });
    RunResult r =
        pc.Run("rmt-Fetch",
               Request({{"branch", "origin"}, {"depotFile0", "//depot/main/..."}, {"toFile0", "//depot/main/..."}}));
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe() << Logs();

    // keep.bin#1 is purged by #2, zap.bin obliterated; a file that is not
    // gzip where each archive was makes the open pass and the read fail.
    AEdit("main/keep.bin", "keep two\n", "second");
    AOk(A.c.Run("user-obliterate", {}, {"-y", "//depot/main/zap.bin"}));
    // path is a copy because pop_back takes off the newline that ends the output of find. The
    // ASSERT shows that the archive is really gone; only then is the unreadable file put in its
    // place.
    for (std::string path : {keepArchive, zapArchive}) {
        path.pop_back();
        ASSERT_NE(RunShell("test -e " + path), 0) << path;
        ASSERT_EQ(RunShell("mkdir -p $(dirname " + path + ") && echo not-gzip > " + path), 0);
    }
    RunResult sa = pc.Run("push-SendArchives", {{"handle", "ZipArchive"},
                                                {"open", "push-ArchiveOpen"},
                                                {"confirm", "push-ArchiveWrite"},
                                                {"save", "push-ArchiveClose"},
                                                {"fileCount", "2"},
                                                {"fetch", ""},
                                                {"file", "include:0,1"},
                                                {"force", "nothing"},
                                                {"archiveFile", "nothing"},
                                                {"output", "nothing"}});
    ASSERT_TRUE(sa.Released()) << sa.Describe();
    EXPECT_EQ(slots, (std::vector<std::string>{"0", "1"})) << sa.Describe();
    // Slot 0 is keep.bin#1, whose row still exists and says it was purged, so A closes it as a
    // purge. Slot 1 is zap.bin#1, which has no row any more, so it closes with neither flag and
    // the message explains why.
    EXPECT_EQ(closes, (std::vector<std::string>{"purge", "none"})) << sa.Describe();
    EXPECT_TRUE(
        sa.HasMessage("Revision //depot/main/zap.bin#1 is missing from the metadata! (Perhaps it was obliterated?)"))
        << sa.AllText();
    EXPECT_FALSE(sa.HasMessage("Librarian checkout")) << sa.AllText();
}

TEST_F(AnsweredFetchTest, MapThatReachesNothingIsRefused) {
    History();
    kit::TestClient pc;
    Partner(pc);
    if (HasFatalFailure()) return;
    RunResult r = pc.Run("rmt-Fetch",
                         Request({{"branch", "far"}, {"depotFile0", "//elsewhere/..."}, {"toFile0", "//depot/..."}}));
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Remote far specifies patterns which are not valid for this server.")) << r.AllText();
    // The refusal comes before any bundle data is sent, so the partner has nothing to throw away.
    EXPECT_TRUE(bundle.empty());
}

}   // namespace

namespace {

TEST_F(FetchTest, ArchiveLimitsKeepTheNewestArchives) {
    RunShell("mkdir -p " + A.ws.Path("main"));
    A.ws.Write("main/l.c", "1\n");
    AOk(A.c.Run("user-add", {}, {"main/l.c"}));
    AOk(A.c.Run("user-submit", {}, {"-d", "l1"}));
    // Makes revisions #2 to #5, whose content is their own number; the "5" read from the workspace
    // later identifies the newest one.
    for (int i = 2; i <= 5; i++) AEdit("main/l.c", std::to_string(i) + "\n", "more");
    // 4 asks for nocopyrcs, so archives come revision by revision. A whole RCS file would bring
    // all five revisions along and pass over the limit.
    Remote("lim", {"//... //..."}, 4, {"//depot/main/... 2"});
    RunResult r = Fetch({"-r", "lim"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("5 change(s) containing a total of 5 file revision(s) were successfully fetched."))
        << r.AllText() << Logs();
    int rows = 0;
    for (const DmrRev &v : Rows<DmrRev>(TBL_REV)) rows += S(v.REdfile) == "//depot/main/l.c";
    EXPECT_EQ(rows, 5);
    EXPECT_EQ(ws.Read("main/l.c"), "5\n");
    // rlog prints one line starting with "revision " for each revision in the archive. Five rows
    // but two such lines mean that the metadata is complete while the three oldest archives were
    // not sent.
    EXPECT_EQ(ShellOutput("rlog " + root.Path("depot/main/l.c,v") + " | grep -c '^revision '"), "2\n");
}

// What an earlier fetch brought goes when a later one passes a limit: the
// file type's kept revisions, and the remote's archive limits. Each archive
// removed is noted as the fetch's, for replicas.
TEST_F(FetchTest, LaterFetchesPurgeWhatEarlierOnesBrought) {
    RunShell("mkdir -p " + A.ws.Path("main"));
    A.ws.Write("main/s.txt", "1\n");
    A.ws.Write("main/l.c", "1\n");
    // s.txt is limited by its own type, +S2, which keeps the content of two revisions. l.c has no
    // such type and is limited by the remote spec.
    AOk(A.c.Run("user-add", {}, {"-t", "text+S2", "main/s.txt"}));
    AOk(A.c.Run("user-add", {}, {"main/l.c"}));
    AOk(A.c.Run("user-submit", {}, {"-d", "one"}));
    AEdit("main/s.txt", "2\n", "two");
    AEdit("main/l.c", "2\n", "two");
    // The limit names l.c alone, so that what happens to s.txt can be put down to its type.
    Remote("lim", {"//... //..."}, 0, {"//depot/main/l.c 2"});
    // The first fetch brings #1 and #2 of both files, which is just within each limit, so nothing
    // is purged yet.
    Ok(Fetch({"-r", "lim"}));
    for (int i = 3; i <= 4; i++) {
        AEdit("main/s.txt", std::to_string(i) + "\n", "more");
        AEdit("main/l.c", std::to_string(i) + "\n", "more");
    }
    // Now #3 and #4 arrive and push #1 and #2 of each file over its limit. Two archives of each
    // go, which gives the two notes per file and four in total expected below.
    RunResult r = Fetch({"-r", "lim"});
    Ok(r);
    EXPECT_EQ(ws.Read("main/s.txt"), "4\n");
    EXPECT_EQ(ws.Read("main/l.c"), "4\n");
    // The -a makes grep treat the journal as text even if it holds binary bytes; it might
    // otherwise report a match without printing the lines.
    const std::string notes = ShellOutput("grep -a '^@dl@' " + root.Path("journal"));
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = notes.find(what); at != std::string::npos; at = notes.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("@dl@ @//depot/main/s.txt@"), 2u) << notes;
    EXPECT_EQ(count("@dl@ @//depot/main/l.c@"), 2u) << notes;
    EXPECT_EQ(count("@fetch@"), 4u) << notes;
    // The kept-revisions purge marks the rows whose archives it removed.
    int purged = 0;
    // A purged row names its archive by REarev, and exactly one note must carry the same value,
    // which ties each note to a row instead of merely matching the totals.
    for (const DmrRev &v : Rows<DmrRev>(TBL_REV)) {
        if (S(v.REdfile) != "//depot/main/s.txt" || v.REaction != ActPurge) continue;
        purged++;
        EXPECT_EQ(count("@dl@ @//depot/main/s.txt@ @" + S(v.REarev) + "@"), 1u) << v.RErev << "\n" << notes;
    }
    EXPECT_EQ(purged, 2);
    EXPECT_EQ(ShellOutput("rlog " + root.Path("depot/main/l.c,v") + " | grep -c '^revision '"), "2\n");
}

}   // namespace

namespace {

// F against a scripted partner: what the fetch request tells it.
struct FetchScriptedTest : FetchTest {
    // Unlike Remote, which points at A, this takes a port of the caller's, so F connects to a
    // scripted server. map has to hold complete lines, each with its leading tab and closing
    // newline.
    void Named(const std::string &name, int port, const std::string &remoteUser, const std::string &map) {
        c.QueueForm("RemoteID:\t" + name + "\n\nAddress:\t127.0.0.1:" + std::to_string(port) +
                    "\n\nOwner:\ttester\n\nRemoteUser:\t" + remoteUser +
                    "\n\nOptions:\tunlocked nocompress copyrcs\n\nDepotMap:\n" + map);
        Ok(Untagged("user-remote", {"-i"}));
    }
};

TEST_F(FetchScriptedTest, RequestCarriesTheRemoteViewAndTheRemoteUser) {
    kit::ScriptedServer s;
    const int port = s.Listen();
    // F sends the map turned round: depotFileN is the partner's side, //r/..., and toFileN is F's
    // own. The minus of the excluded line goes with depotFile1. The file argument is translated in
    // the same way, from //depot/a/f.c#head to //r/a/f.c#head.
    Named("three", port, "far-user",
          "\t//depot/a/... //r/a/...\n\t-//depot/a/x/... //r/a/x/...\n\t//depot/b/... //r/b/...\n");
    s.ExpectProtocol({{"client", "83"}})
        .Expect("rmt-ServerID", {{"user", "far-user"}, {"userChanged", ""}})
        .Send("rpl-ServerID")
        .Expect("rmt-Fetch", {{"user", "far-user"},
                              {"userChanged", ""},
                              {"branch", "three"},
                              {"depotFile0", "//r/a/..."},
                              {"toFile0", "//depot/a/..."},
                              {"depotFile1", "-//r/a/x/..."},
                              {"toFile1", "//depot/a/x/..."},
                              {"depotFile2", "//r/b/..."},
                              {"toFile2", "//depot/b/..."},
                              {"file", "//r/a/f.c#head"},
                              {"fetchMaxRevs", "0"},
                              {"includeInteg", "1"},
                              {"includeArchives", "1"},
                              {"do", "1"},
                              {"server2", "44"},
                              {"nocase", "C0"}})
        .Release();
    s.Start();
    // A client of this server at protocol level 0 is described as 83.
    kit::TestClient zero;
    ASSERT_TRUE(Spawn(zero));
    // Without this variable the client counts as protocol level 0, and F must still tell its
    // partner 83, as the script expects.
    kit::TestClient::Remove(zero.ProtocolVars(), "client");
    RunResult r = zero.Run("user-fetch", {}, {"-r", "three", "//depot/a/f.c#head"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(s.Wait()) << s.Why();
    // The script checks variables that must be there; those that must not be are checked here. The
    // absence of depotFile3 shows that the three map lines are all that was sent.
    for (const WireMsg &m : s.Received()) {
        if (m.func == "protocol") { EXPECT_FALSE(m.Get("ipaddr")); }
        if (m.func == "rmt-Fetch") { EXPECT_FALSE(m.Get("depotFile3")); }
    }
    // The partner sent nothing: nothing changed here.
    EXPECT_EQ(Spec("three").RMfetch, 0);
}

}   // namespace

namespace {

// The client goes while the partner sends the bundle: the fetch ends on
// both connections and no bundle stays behind.
TEST_F(FetchScriptedTest, ClientThatGoesEndsTheFetch) {
    // Shared between the test and the partner's script, which waits on it while the command runs,
    // so it has to be atomic.
    std::atomic<bool> closed{false};
    kit::ScriptedServer s;
    const int port = s.Listen();
    Named("far", port, "tester", "\t//... //...\n");
    s.ExpectProtocol()
        .Expect("rmt-ServerID")
        .Send("rpl-ServerID")
        .Expect("rmt-Fetch")
        .Send("push-ZipOpen", {{"fetchResponse", ""}})
        .Send("client-Message", {{"code0", std::to_string(MsgPush::NoChangesToPush.code)}, {"fmt0", "going on"}})
        .Do([&closed](kit::ScriptedServer &, std::string *) {
            // Once the client is gone.
            for (int i = 0; i < 400 && !closed; i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            // The wait ends after at most 400 rounds of 25 ms, 10 seconds, and the script goes on
            // either way. The two writes that follow then reach F when its client has left, and
            // ExpectClose requires F to drop the connection.
            return true;
        })
        .Send("push-ZipWrite", {{"data", "PK"}})
        .Send("push-ZipWrite", {{"data", "more"}})
        .ExpectClose();
    s.Start();
    ExpectCommandEndsWhenTheClientLeaves(*this, "user-fetch", s, closed, [this] { return Logs(); });
}

}   // namespace

namespace {

TEST_F(FetchTest, ShelfArrivesShelved) {
    History();
    Ok(Fetch({}));
    AOk(A.c.Run("user-edit", {}, {"main/a.c"}));
    A.ws.Write("main/a.c", "one\ntwo\nshelved\n");
    // The form comes with a placeholder of 24 characters as its description, which is replaced in
    // place. If the placeholder is missing, the form goes back unchanged.
    A.c.editor = [](const std::string &form) {
        std::string f = form;
        size_t at = f.find("<enter description here>");
        if (at != std::string::npos) f.replace(at, 24, "on the shelf");
        return std::optional<std::string>(f);
    };
    RunResult sh = A.c.Run("user-shelve", {}, {});
    ASSERT_TRUE(sh.HasMessage("files shelved.")) << sh.AllText();
    int shelf = 0;
    // Shelving has just created the change, so the highest number on A is the shelf's.
    for (const DmrChange &ch : A.Rows<DmrChange>(TBL_CHANGE)) shelf = std::max(shelf, (int)ch.CHchange);
    RunResult r = Fetch({"-s", std::to_string(shelf)});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The sync after it has nothing to do (a warning).
    EXPECT_LE(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_TRUE(r.HasMessage("1 change(s) containing a total of 1 file revision(s) were successfully fetched."))
        << r.AllText();
    bool found = false;
    // The test is for a beginning and not for equality, since a stored description ends with a
    // newline.
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) found |= S(ch.CHdesc).find("on the shelf") == 0;
    EXPECT_TRUE(found) << r.AllText() << Logs();
    // Shelved here, not submitted: the workspace keeps A's submitted a.c.
    EXPECT_EQ(ws.Read("main/a.c"), "one\ntwo\n");
}

}   // namespace

namespace {

TEST_F(FetchTest, NoCopyRcsBringsRevisionsAndVerboseReportsUsage) {
    History();
    // 4 chooses nocopyrcs. F's RCS file is then built on F from single revisions, so the test asks
    // rlog whether it can be read and does not compare its bytes with A's.
    Remote("lean", {"//... //..."}, 4);
    RunResult r = Fetch({"-v", "-r", "lean"});
    Ok(r);
    // Revision by revision into F's own archive file.
    EXPECT_EQ(RunShell("rlog " + root.Path("depot/main/a.c,v") + " >/dev/null"), 0);
    EXPECT_EQ(RevLines(Rows<DmrRev>(TBL_REV)), RevLines(A.Rows<DmrRev>(TBL_REV)));
    AOk(A.c.Run("user-sync", {}, {"//depot/..."}));
    EXPECT_EQ(RunShell("diff -r " + A.ws.Path("main") + " " + ws.Path("main")), 0);
    // A's report of the answer, passed on.
    EXPECT_TRUE(r.HasMessage("Resource usage: qry/zip/db/arch/fin/tot=")) << r.AllText();
    // LastFetch belongs to the remote spec that was used: lean moves to 3 while origin, which
    // names the same server, stays at 0.
    EXPECT_EQ(Spec("lean").RMfetch, 3);
    EXPECT_EQ(Spec("origin").RMfetch, 0);
}

}   // namespace

namespace {

TEST_F(FetchScriptedTest, ShelvesNeedAPartnerAbove40) {
    // The two levels lie on either side of the boundary: 40 is the highest that is refused and 41
    // the lowest that is served.
    for (const char *level : {"40", "41"}) {
        kit::ScriptedServer s({{"xfiles", "7"}, {"server", "3"}, {"server2", level}});
        const int port = s.Listen();
        s.ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID");
        // At 40 F learns the level from the protocol exchange and releases the connection without
        // sending rmt-Fetch. At 41 the request goes out and names the shelf.
        if (std::string(level) == "40") s.Expect("release");
        else s.Expect("rmt-Fetch", {{"shelved", "7"}, {"includeArchives", "1"}}).Release();
        s.Start();
        RunResult r = Fetch({"-p", "127.0.0.1:" + std::to_string(port), "-s", "7"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(s.Wait()) << level << ": " << s.Why();
        // Compares both ways, so the message must appear at 40 and must be absent at 41.
        EXPECT_EQ(r.HasMessage("Partner server is at an older version and does not support copying shelves."),
                  std::string(level) == "40")
            << r.AllText();
        for (const WireMsg &m : s.Received())
            if (m.func == "rmt-Fetch") { EXPECT_FALSE(m.Get("file")) << "a shelf is the whole selection"; }
    }
}

}   // namespace

namespace {

// A tells in its log how it sends each archive: a nocopyrcs remote gets
// revisions only, a copyrcs one the whole ",v" of a file F does not have.
struct FetchLoggedTest : FetchTest {
    // Set in the constructor because FetchTest::SetUp passes aFlags to A when it starts; later
    // would be too late.
    FetchLoggedTest() { aFlags = {"-v", "dvcs=4"}; }
    // Counts from an offset into the log, so a test can leave out what A logged for earlier
    // commands.
    int ALogCount(size_t from, const std::string &what) {
        const std::string log = A.root.Read("log");
        int n = 0;
        for (size_t at = log.find(what, from); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    }
};

TEST_F(FetchLoggedTest, NoCopyRcsReceivesNoWholeRcsFile) {
    History();
    RunShell("mkdir -p " + A.ws.Path("other"));
    A.ws.Write("other/x.c", "x\n");
    AOk(A.c.Run("user-add", {}, {"other/x.c"}));
    AOk(A.c.Run("user-submit", {}, {"-d", "other"}));
    AEdit("other/x.c", "x\ny\n", "other again");
    Remote("lean", {"//... //..."}, 4);
    size_t mark = A.root.Read("log").size();
    // The fetch names main alone, so that other/x.c stays unknown to F. The second half needs
    // that, because a whole RCS file is sent just for a file the receiver does not have.
    Ok(Fetch({"-r", "lean", "//depot/main/..."}));
    EXPECT_EQ(ALogCount(mark, "as an entire RCS archive"), 0) << A.root.Read("log").substr(mark);
    EXPECT_EQ(ALogCount(mark, "Sending //depot/main/a.c#2 as an individual revision"), 1)
        << A.root.Read("log").substr(mark);
    EXPECT_EQ(RunShell("rlog " + root.Path("depot/main/a.c,v") + " >/dev/null"), 0);

    // The same F through a copyrcs remote: the whole ",v" comes, equal.
    mark = A.root.Read("log").size();
    Ok(Fetch({"//depot/other/..."}));
    // x.c has two revisions, but the file is sent once, on account of #1, and brings #2 with it.
    EXPECT_EQ(ALogCount(mark, "Sending //depot/other/x.c#1 as an entire RCS archive"), 1)
        << A.root.Read("log").substr(mark);
    EXPECT_EQ(RunShell("cmp " + A.root.Path("depot/other/x.c,v") + " " + root.Path("depot/other/x.c,v")), 0);
}

// The partner hears of the caller's group limits only when they are set
// (an unlimited value is none).
TEST_F(FetchScriptedTest, PartnerLimitsOnlyWhenNotZero) {
    // The order of the cases matters: the group made by the second one stays on the server, so the
    // case without a group has to run first.
    struct Case {
        const char *group;   // null: no group
        std::vector<std::pair<std::string, std::string>> sent;
        std::vector<std::string> absent;
    } cases[] = {
        {nullptr, {}, {"maxResults", "maxScanRows", "maxLockTime"}},
        {"Group: g\nMaxResults: 5000\nMaxScanRows: unlimited\nMaxLockTime: 30000\nUsers:\n\ttester\n",
         {{"maxResults", "5000"}, {"maxLockTime", "30000"}},
         {"maxScanRows"}},
    };
    for (const Case &k : cases) {
        if (k.group) {
            c.QueueForm(k.group);
            Ok(Untagged("user-group", {"-i"}));
        }
        kit::ScriptedServer s;
        const int port = s.Listen();
        Named("far", port, "tester", "\t//... //...\n");
        s.ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("rmt-Fetch").Release();
        s.Start();
        RunResult r = Fetch({"-r", "far"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(s.Wait()) << s.Why();
        // The checks sit inside a loop over the messages received, and without this flag a request
        // that never came would pass them all.
        bool seen = false;
        for (const WireMsg &m : s.Received()) {
            if (m.func != "rmt-Fetch") continue;
            seen = true;
            for (const auto &v : k.sent) {
                // The pointer is tested before it is read, so a missing limit fails the
                // expectation and does not crash the test.
                const std::string *got = m.Get(v.first);
                EXPECT_TRUE(got && *got == v.second) << v.first;
            }
            for (const std::string &v : k.absent) EXPECT_FALSE(m.Get(v)) << v;
        }
        EXPECT_TRUE(seen);
    }
}

}   // namespace
