// submit through q9d and the test client: the message sequence of a first
// submit, the archives it leaves (read with GNU rlog, co and zcat), the
// rows it writes, renumbering, and the failures that keep a change pending.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// Copies by pointer and length, not up to a terminator, so a value holding a zero byte is compared
// whole.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// The zero bytes in the middle and at the end would be lost by a transfer, archive or comparison
// that treats content as a C string. It must stay an array: as a pointer, sizeof below would give
// the pointer's size.
const char BinaryBytes[] = "\x01\x02\x00\xff\xfe binary\x00\x00 content";
// The length comes from the array, less the terminator the literal adds. Building the string from
// the pointer alone would stop at the first zero byte and keep two characters.
const std::string Binary(BinaryBytes, sizeof BinaryBytes - 1);

// Every test here starts with a running server, a scratch workspace apart from the server's root,
// and the client t-ws already saved. The helpers use ASSERT macros, which return from the helper
// alone; a test goes on after a helper fails, so look at the first failure reported.
struct SubmitTest : FormServer {
    ScratchDir ws{"q9ws"};

    // The base set-up has to run first, because the commands below need its server. A fatal
    // failure in it returns only from that function, so it is asked for explicitly before going
    // on.
    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        // The form is queued before the command, which takes it as the input that -i asks for. The
        // view maps the whole depot onto the workspace, so a.txt in ws is //t-ws/a.txt to the
        // client and //depot/a.txt in the depot; the tests rely on that pairing.
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_TRUE(r.HasMessage("Client t-ws saved.")) << r.AllText();
    }

    // Opens files given relative to the workspace. A command can be released and still have
    // reported an error, so the severity of its messages is checked as well: 2 or more fails the
    // helper.
    void Add(const std::vector<std::string> &files) {
        RunResult r = c.Run("user-add", {}, files);
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    }

    // The archive of a depot file under the server root.
    std::string Archive(const std::string &depotFile) { return root.Path(depotFile.substr(2)); }

    // Scans the change table anew at each call, so it sees what the last command left there. When
    // no row has the number it returns a default row, whose CHchange is 0; the renumbering test
    // uses that to show that the old number is gone.
    DmrChange Change(int number) {
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == number) return ch;
        return DmrChange();
    }
};

// One text and one binary file are submitted together, because the two are archived differently:
// the text file as an RCS file ending in ",v", the binary one as a gzip file per revision in a
// directory ending in ",d".
TEST_F(SubmitTest, FirstSubmitSequenceArchivesAndRows) {
    ws.Write("a.txt", "line one\nline two\n");
    ws.Write("b.bin", Binary);
    Add({"a.txt", "b.bin"});

    RunResult r = c.Run("user-submit", {}, {"-d", "one"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    std::string all = r.AllText();
    size_t at = all.find("Submitting change 1.");
    size_t a = all.find("add //depot/a.txt#1");
    size_t b = all.find("add //depot/b.bin#1");
    size_t done = all.find("Change 1 submitted.");
    // These checks must come before the comparisons below. A text that is not found has position
    // npos, the largest size_t, so EXPECT_LT(at, a) would hold for a missing file line.
    ASSERT_NE(at, std::string::npos) << all;
    ASSERT_NE(a, std::string::npos) << all;
    ASSERT_NE(b, std::string::npos) << all;
    ASSERT_NE(done, std::string::npos) << all;
    // The heading must come before the first file's line and the last file's line before the
    // closing message. The order of the two file lines between themselves is not compared.
    EXPECT_LT(at, a);
    EXPECT_LT(b, done);
    EXPECT_EQ(r.Count("client-SendFile"), 2) << r.Describe();
    // The commit is a round trip of its own: after the transfers the server sends client-Ack with
    // the names of the functions to call back, and the client answers with "confirm" or "decline".
    // Later tests replace the handler of this message to step in between transfer and commit.
    const WireMsg *ack = r.Find("client-Ack");
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(Val(*ack, "confirm"), "dm-CommitSubmit");
    EXPECT_EQ(Val(*ack, "decline"), "dm-AbortCommand");
    EXPECT_EQ(Val(*ack, "changeNo"), "1");

    // What the client sent back: open, chunks and the confirmation per
    // file, then the commit.
    std::vector<std::string> sent;
    for (const WireMsg &m : r.sent) sent.push_back(m.func);
    // Eight messages: the command, three for each of the two files, and the commit. Both files are
    // small enough for a single lbr-WriteFile; a larger one could add entries here. The first file
    // is confirmed before the second is opened.
    std::vector<std::string> expect = {"user-submit", "dm-LbrOpen",    "lbr-WriteFile", "dm-SubmitFile",
                                       "dm-LbrOpen",  "lbr-WriteFile", "dm-SubmitFile", "dm-CommitSubmit"};
    EXPECT_EQ(sent, expect);

    // Archive() drops the two leading slashes and puts the rest under the server's root, so
    // //depot/a.txt becomes depot/a.txt there; the suffix depends on how the file is stored.
    std::string rcs = Archive("//depot/a.txt") + ",v";
    ASSERT_TRUE(PathExists(rcs)) << rcs;
    std::string log = ShellOutput("rlog " + rcs + " 2>&1");
    EXPECT_NE(log.find("revision 1.1"), std::string::npos) << log;
    // The content is read back with RCS's own co and not through the server, so a mistake shared
    // by the server's writer and reader would still show.
    EXPECT_EQ(ShellOutput("co -q -p1.1 " + rcs + " 2>/dev/null"), "line one\nline two\n");
    std::string gz = Archive("//depot/b.bin") + ",d/1.1.gz";
    ASSERT_TRUE(PathExists(gz)) << gz;
    // The whole string is compared, zero bytes included, which shows that the binary file went
    // through transfer and compression unaltered.
    EXPECT_EQ(ShellOutput("zcat " + gz), Binary);

    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), 2u);
    for (const DmrRev &rev : revs) {
        EXPECT_EQ(rev.RErev, 1);
        EXPECT_EQ(rev.REchange, 1);
        EXPECT_EQ(rev.REaction, 0);
    }
    // The first row is a.txt, as the table is read in the order of its keys. Its two lines have
    // nine bytes each, newline included, hence 18.
    EXPECT_EQ(revs[0].REsize, 18);
    // The commit moves the files out of the opened state: their working and lock rows are gone,
    // and a have row for each shows the workspace now holds what it submitted.
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
    EXPECT_TRUE(Rows<DmrLocks>(TBL_LOCKS).empty());
    EXPECT_EQ(Rows<DmrHave>(TBL_HAVE).size(), 2u);
    DmrChange ch = Change(1);
    // The lowest bit tells a submitted change from a pending one: 1 here, 0 in the tests of failed
    // submits. It is masked because the field is a set of bits, and the others are not this test's
    // concern.
    EXPECT_EQ(ch.CHstatus & 1, 1);
    // The root is the path the files of the change have in common; both lie directly in //depot.
    EXPECT_EQ(S(ch.CHroot), "//depot/*");
    // The description given with -d is stored with a newline at its end, so "one" becomes "one\n".
    EXPECT_EQ(S(ch.CHdesc), "one\n");
}

TEST_F(SubmitTest, EditAndResubmitAddsADelta) {
    ws.Write("a.txt", "first\n");
    Add({"a.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
    // Gives the owner the right to write, so that ws.Write can replace the content below. Other
    // tests do the same before they change a file that was submitted.
    chmod(ws.Path("a.txt").c_str(), 0644);
    RunResult r = c.Run("user-edit", {}, {"a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ws.Write("a.txt", "second\n");
    r = c.Run("user-submit", {}, {"-d", "two"});
    ASSERT_TRUE(r.HasMessage("edit //depot/a.txt#2")) << r.AllText();
    ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText();
    std::string rcs = Archive("//depot/a.txt") + ",v";
    // Both revisions are checked out. RCS keeps the newest text whole and older ones as
    // differences from it, so reading 1.1 shows that adding 1.2 left a working delta behind.
    EXPECT_EQ(ShellOutput("co -q -p1.2 " + rcs + " 2>/dev/null"), "second\n");
    EXPECT_EQ(ShellOutput("co -q -p1.1 " + rcs + " 2>/dev/null"), "first\n");
}

TEST_F(SubmitTest, EmptyDefaultChange) {
    RunResult r = c.Run("user-submit", {}, {"-d", "nothing"});
    EXPECT_TRUE(r.HasMessage("No files to submit from the default changelist.")) << r.AllText();
    // The empty submit makes no change row and uses up no number. The second half depends on it:
    // the next submit gets number 1, which the message at the end names.
    EXPECT_TRUE(Rows<DmrChange>(TBL_CHANGE).empty());

    // A change left pending is pointed at.
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    // This client opens the archive for the file and then calls the "decline" function in place of
    // sending content. The change was already numbered when the transfer began, so it stays behind
    // as pending change 1, holding the file.
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        if (!cl.Send(Val(m, "open"), TestClient::Echo(m))) return false;
        return cl.Send(Val(m, "decline"), TestClient::Echo(m));
    });
    c.Run("user-submit", {}, {"-d", "left pending"});
    // a.txt went into change 1 with the failed submit, so the default change is empty once more.
    // This time there is a pending change to name, and the answer gains the line with its number.
    r = c.Run("user-submit", {}, {"-d", "nothing"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("No files to submit from the default changelist.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Use 'q9 submit -c 1' to submit file(s) in pending change 1.")) << r.AllText();
}

// -i takes the change form from the client's input: no editor is asked
// for, the files the form leaves out stay in the default change, and a
// bad form fails at once instead of going back to an editor.
TEST_F(SubmitTest, InputFormComesFromTheClient) {
    ws.Write("a.txt", "a\n");
    ws.Write("b.txt", "b\n");
    Add({"a.txt", "b.txt"});
    // The placeholder left in the description counts as no description at all. The files line is
    // valid, so the description is the one thing wrong with this form.
    c.QueueForm("Change: new\nDescription:\n\t<enter description here>\nFiles:\n\t//depot/b.txt\n");
    RunResult r = c.Run("user-submit", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Change description missing.  You must enter one.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Error in change specification.")) << r.AllText();
    EXPECT_EQ(r.Count("client-EditData"), 0) << r.Describe();
    EXPECT_EQ(r.Count("client-ErrorPause"), 0) << r.Describe();
    // The refused form left no change behind, so the next attempt still gets number 1, and both
    // files are still open in the default change.
    EXPECT_TRUE(Rows<DmrChange>(TBL_CHANGE).empty());

    // The form lists a.txt and leaves out b.txt: a.txt is submitted, and b.txt keeps its working
    // row with change number 0, the default change.
    c.QueueForm("Change: new\nDescription:\n\tfrom a form\nFiles:\n\t//depot/a.txt\n");
    r = c.Run("user-submit", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    // The form is fetched once with client-InputData, and client-EditData, which would start an
    // editor, does not occur.
    EXPECT_EQ(r.Count("client-InputData"), 1) << r.Describe();
    EXPECT_EQ(r.Count("client-EditData"), 0) << r.Describe();
    EXPECT_EQ(S(Change(1).CHdesc), "from a form\n");
    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(S(revs[0].REdfile), "//depot/a.txt");
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(S(open[0].WOdfile), "//depot/b.txt");
    EXPECT_EQ(open[0].WOchange, 0);
}

TEST_F(SubmitTest, UsageErrors) {
    // Each case pairs arguments with the usage line they must give; that line depends on which of
    // -c, -e and -d is present. The second --noretransfer case has a permitted value but lacks the
    // -c it needs. Give a new case at least two arguments, as the failure text below prints the
    // first two.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        // clang-format off
        {{"-c", "1", "-e", "2"}, "Usage: submit [ -i -s -r -f option --noretransfer option ]"},
        {{"-e", "2", "-r"}, "Usage: submit -e shelvedChange#"},
        {{"--noretransfer", "2", "-c", "1"}, "Usage: submit [ -r -f option --noretransfer 0 | 1 ] -c changelist#"},
        {{"--noretransfer", "1"}, "Usage: submit [ -r -f option --noretransfer 0 | 1 ] -c changelist#"},
        {{"-d", "x", "-i"}, "Usage: submit [ -r -f option ] -d description [ file ]"},
        {{"-c", "1", "a.txt"}, "Usage: submit [ -r -f option --noretransfer 0 | 1 ] -c changelist#"},
        {{"-Ax", "-d", "x"}, "Usage: submit [ -i -s -r -f option --noretransfer option ]"},
        // clang-format on
    };
    for (const Case &k : cases) {
        // Nothing is opened and no change exists in this test, so the usage text must come from
        // the arguments alone.
        RunResult r = c.Run("user-submit", {}, k.args);
        EXPECT_NE(r.AllText().find(k.message), std::string::npos)
            << k.args[0] << " " << k.args[1] << ": " << r.AllText();
    }
}

TEST_F(SubmitTest, WrongDigestKeepsTheChangePending) {
    ws.Write("a.txt", "content\n");
    Add({"a.txt"});
    // The client claims another digest than the bytes it sends.
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        // The handler goes through the transfer by hand: open with the echoed variables, one
        // chunk, then the confirmation. "content\n" is eight bytes, so the claimed size is true
        // and the digest is the one thing that does not match.
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "fileSize", "8");
        if (!cl.Send(Val(m, "open"), v)) return false;
        if (!cl.Send(Val(m, "write"), {{"handle", Val(m, "handle")}, {"data", "content\n"}})) return false;
        return cl.Answer(m, true, {{"digest", "00000000000000000000000000000000"}, {"fileSize", "8"}});
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "bad"});
    std::string all = r.AllText();
    // The server computes a digest of the bytes it received and reports both, the client's first.
    // The test stops at "vs" and does not pin the server's own value.
    EXPECT_NE(all.find("corrupted during transfer 00000000000000000000000000000000 vs"), std::string::npos) << all;
    EXPECT_NE(all.find("Some file(s) could not be transferred from client."), std::string::npos) << all;
    EXPECT_NE(all.find("Submit aborted -- fix problems then use 'q9 submit -c 1'."), std::string::npos) << all;
    // The failed submit leaves the change pending with the file moved into it, and the file still
    // locked. Staying locked is the behaviour without submit.unlocklocked; the SubmitUnlockTest
    // cases show the other.
    EXPECT_EQ(Change(1).CHstatus & 1, 0);
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].WOchange, 1);
    EXPECT_EQ(open[0].WOislocked & 1, 1);
    // No revision row and no archive file exist: the refused content reached neither the tables
    // nor the place where archives are read from.
    EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
    EXPECT_FALSE(PathExists(Archive("//depot/a.txt") + ",v"));

    // A retry with -c and an honest client submits the change.
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    // The file is open in change 1 since the failed attempt, so no new add is needed, and the lock
    // this client still holds does not stand in the way of its own retry.
    r = c.Run("user-submit", {}, {"-c", "1"});
    EXPECT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
}

// Unlike the wrong digest above, no content arrives and no digest is claimed; the decline by
// itself must be enough to keep the change from being committed.
TEST_F(SubmitTest, ForsakenFileAbortsTheCommit) {
    ws.Write("a.txt", "content\n");
    Add({"a.txt"});
    // The client opens the archive, then cannot read its file.
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        if (!cl.Send(Val(m, "open"), TestClient::Echo(m))) return false;
        return cl.Send(Val(m, "decline"), TestClient::Echo(m));
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "forsake"});
    std::string all = r.AllText();
    EXPECT_NE(all.find("Some file(s) could not be transferred from client."), std::string::npos) << all;
    EXPECT_NE(all.find("Submit aborted"), std::string::npos) << all;
    EXPECT_EQ(Change(1).CHstatus & 1, 0);
}

TEST_F(SubmitTest, RenumberedWhenAnotherChangeWasMade) {
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    // Change 1 is made and left pending by a failed transfer.
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        if (!cl.Send(Val(m, "open"), TestClient::Echo(m))) return false;
        return cl.Send(Val(m, "decline"), TestClient::Echo(m));
    });
    // The file was opened before this failed submit, so it now belongs to change 1, and the next
    // submit of the default change takes b.txt alone and gets number 2.
    c.Run("user-submit", {}, {"-d", "first"});
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    ws.Write("b.txt", "b\n");
    Add({"b.txt"});
    RunResult r = c.Run("user-submit", {}, {"-d", "second"});
    ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText();
    // Number 1 is no longer the newest when this change is submitted, so it takes the next free
    // number, 3, and submitted changes stay in the order in which they were committed.
    r = c.Run("user-submit", {}, {"-c", "1"});
    EXPECT_TRUE(r.HasMessage("Change 1 renamed change 3 and submitted.")) << r.AllText();
    EXPECT_EQ(Change(3).CHstatus & 1, 1);
    EXPECT_EQ(S(Change(3).CHdesc), "first\n");
    EXPECT_EQ(Change(1).CHchange, 0);   // gone
    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), 2u);
    // The rows come in the order of their depot files, not of their changes: a.txt is first
    // although b.txt was submitted before it, and it carries the new number.
    EXPECT_EQ(revs[0].REchange, 3);   // //depot/a.txt
}

TEST_F(SubmitTest, ForgedCommitTokenIsRefused) {
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    // The client confirms with a file list checksum of its own.
    c.SetHandler("client-Ack", [](TestClient &cl, const WireMsg &m) {
        // The handler answers as an ordinary client would except for one variable. Everything else
        // is echoed, so the refusal can come only from the file list checksum.
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "checkSum", "00000000000000000000000000000000");
        return cl.Send(Val(m, "confirm"), v);
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "x"});
    EXPECT_NE(r.AllText().find("Illegal command usage."), std::string::npos) << r.AllText();
    EXPECT_EQ(Change(1).CHstatus & 1, 0);

    // Nor may it add a flag of its own to the commit.
    c.SetHandler("client-Ack", [](TestClient &cl, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        // The "reopen" flag is added to the commit alone; other confirmations pass through as they
        // came. The checksum is genuine this time, which shows that the flags of the commit are
        // bound too, and not just its list of files.
        if (Val(m, "confirm") == "dm-CommitSubmit") TestClient::Put(v, "reopen", "");
        return cl.Send(Val(m, "confirm"), v);
    });
    // The refused commit left change 1 pending with its file, so the second forgery is tried on
    // the same change by number.
    r = c.Run("user-submit", {}, {"-c", "1"});
    EXPECT_NE(r.AllText().find("Illegal command usage."), std::string::npos) << r.AllText();
    EXPECT_EQ(Change(1).CHstatus & 1, 0);
}

TEST_F(SubmitTest, AddOverAnExistingFileNameCollides) {
    // add refuses such names at once; what another workspace submits
    // after the open is caught by the submit: a file below an existing
    // file, and a file over an existing directory.
    ws.Write("a", "a\n");
    // Both names are opened as plain files while the depot is empty, so the add has nothing to
    // refuse. The conflict arises when the second workspace submits a/b and dir/x.
    ws.Write("dir", "dir\n");
    Add({"a", "dir"});
    // The second client needs a root of its own, since "a" and "dir" are files in the first
    // workspace and directories in this one. Its own TestClient keeps its client name and handlers
    // apart from those of c.
    ScratchDir ws2{"q9ws2"};
    TestClient c2;
    ASSERT_TRUE(Spawn(c2));
    c2.SetWorkspace(ws2.Dir());
    c2.SetVar("client", "t-two");
    c2.QueueForm("Client: t-two\nRoot: " + ws2.Dir() + "\nView:\n\t//depot/... //t-two/...\n");
    ASSERT_TRUE(c2.Run("user-client", {}, {"-i"}).HasMessage("Client t-two saved."));
    mkdir(ws2.Path("a").c_str(), 0755);
    mkdir(ws2.Path("dir").c_str(), 0755);
    ws2.Write("a/b", "b\n");
    ws2.Write("dir/x", "x\n");
    ASSERT_LT(c2.Run("user-add", {}, {"//t-two/a/b", "//t-two/dir/x"}).WorstSeverity(), 2);
    ASSERT_TRUE(c2.Run("user-submit", {}, {"-d", "first"}).HasMessage("Change 1 submitted."));

    // The second workspace took number 1, so this attempt becomes change 2 and stays pending under
    // it. Both files collide here, but only the first one's message is checked; the other is
    // checked after the first is reverted.
    RunResult r = c.Run("user-submit", {}, {"-d", "second"});
    EXPECT_NE(r.AllText().find("Cannot add file '//depot/a', filename collides with an existing directory path in the "
                               "depot."),
              std::string::npos)
        << r.AllText();
    // The failed submit left the files in change 2.
    ASSERT_TRUE(c.Run("user-revert", {}, {"a"}).Released());
    r = c.Run("user-submit", {}, {"-c", "2"});
    EXPECT_NE(r.AllText().find("Cannot add file '//depot/dir', filename collides with an existing directory path"),
              std::string::npos)
        << r.AllText();
    ASSERT_TRUE(c.Run("user-revert", {}, {"dir"}).Released());

    // A file below a file submitted after the open.
    ws.Write("f", "f\n");
    // The opposite direction: f/g is opened while there is no file f in the depot, and f is then
    // submitted first. The message differs too, as it can name the file in the way, where the
    // directory case has only a path.
    Add({"f"});
    mkdir(ws2.Path("f").c_str(), 0755);
    ws2.Write("f/g", "g\n");
    ASSERT_LT(c2.Run("user-add", {}, {"//t-two/f/g"}).WorstSeverity(), 2);
    // No number is given in the expected text, since it is not what this step is about; HasMessage
    // accepts a part of a message.
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "f"}).HasMessage("submitted."));
    r = c2.Run("user-submit", {}, {"-d", "f/g"});
    EXPECT_NE(r.AllText().find("Cannot add file '//depot/f/g', filename collides with an existing file '//depot/f'."),
              std::string::npos)
        << r.AllText();
}

}   // namespace

namespace {

TEST_F(SubmitTest, RevertUnchangedAndReopen) {
    ws.Write("a.txt", "same\n");
    ws.Write("b.txt", "b\n");
    Add({"a.txt", "b.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
    chmod(ws.Path("a.txt").c_str(), 0644);
    ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
    // The file was opened for edit but not altered. With it set aside nothing is left in the
    // change, so the command ends with "No files to submit." and no revision is made.
    RunResult r = c.Run("user-submit", {}, {"-f", "revertunchanged", "-d", "nothing new"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - unchanged, reverted")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("No files to submit.")) << r.AllText();
    // The server sends the digest of the head revision along with its request, so the client can
    // compare before it sends anything.
    const WireMsg *send = r.Find("client-SendFile");
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(Val(*send, "serverDigest"), "847676261680BFF61C72961C8198ABC0") << "md5 of \"same\\n\"";
    // Reverting closes the file: no working row is left, neither in the default change nor in the
    // one the attempt had made.
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());

    // With -r the submitted file stays open in the default change at the
    // new revision.
    chmod(ws.Path("b.txt").c_str(), 0644);
    ASSERT_TRUE(c.Run("user-edit", {}, {"b.txt"}).Released());
    ws.Write("b.txt", "b2\n");
    r = c.Run("user-submit", {}, {"-r", "-d", "reopen"});
    // The number is 3, not 2: the attempt with revertunchanged had already taken a number,
    // although it submitted nothing.
    ASSERT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText();
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(S(open[0].WOdfile), "//depot/b.txt");
    EXPECT_EQ(open[0].WOchange, 0);
    // The reopened file is an edit of the revision just made: b.txt was at #1, the submit made #2,
    // and the working row now has #2 as the revision held.
    EXPECT_EQ(open[0].WOhrev, 2);
    EXPECT_EQ(open[0].WOaction, 1);
}

// Several unchanged files among changed ones: each unchanged file is set
// aside and told, the changed ones are submitted.
TEST_F(SubmitTest, UnchangedFilesAmongChangedOnes) {
    // The changed file, b.txt, stands between unchanged ones in name order, so setting files aside
    // must work before it, after it, and for two in a row.
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt"};
    for (const std::string &n : names) ws.Write(n, n + "\n");
    Add(names);
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
    struct Case {
        const char *option, *told;
        bool reverted;
    } cases[] = {{"leaveunchanged", "unchanged, moved to default changelist", false},
                 {"revertunchanged", "unchanged, reverted", true}};
    // Each round submits one change, whichever option it uses, so the numbers run 2 and 3 after
    // the initial change 1.
    int next = 2;
    for (const Case &k : cases) {
        for (const std::string &n : names) chmod(ws.Path(n).c_str(), 0644);
        ASSERT_TRUE(c.Run("user-edit", {}, names).Released());
        // The option's name goes into the text, so b.txt differs from its head in both rounds.
        ws.Write("b.txt", std::string("b ") + k.option + "\n");
        RunResult r = c.Run("user-submit", {}, {"-f", k.option, "-d", k.option});
        ASSERT_TRUE(r.HasMessage("Change " + std::to_string(next) + " submitted.")) << r.AllText();
        next++;
        // These three never get a second revision, so they are reported as #1 in both rounds.
        for (const char *n : {"a.txt", "c.txt", "d.txt"})
            EXPECT_TRUE(r.HasMessage(std::string("//depot/") + n + "#1 - " + k.told)) << k.option << r.AllText();
        EXPECT_FALSE(r.HasMessage(std::string("//depot/b.txt#1 - ") + k.told)) << r.AllText();
        std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
        std::vector<DmrLocks> locks = Rows<DmrLocks>(TBL_LOCKS);
        // The two options differ in what remains. Reverted files leave no working and no lock
        // rows; files left open go back to the default change and are examined below.
        if (k.reverted) {
            EXPECT_TRUE(open.empty()) << k.option;
            EXPECT_TRUE(locks.empty()) << k.option;
            continue;
        }
        // Three of the four files remain, as b.txt was submitted. Both sizes are asserted first
        // because the loop below uses one index for the two tables.
        ASSERT_EQ(open.size(), 3u);
        ASSERT_EQ(locks.size(), 3u);
        for (size_t i = 0; i < open.size(); i++) {
            EXPECT_EQ(open[i].WOchange, 0) << S(open[i].WOdfile);
            // The submit had locked these files before it found them unchanged. The lock must be
            // taken off in the working row and in the lock row alike, or the two tables would
            // disagree about a file that is open in the default change.
            EXPECT_EQ(open[i].WOislocked & 1, 0) << S(open[i].WOdfile);
            EXPECT_EQ(locks[i].LOislocked & 1, 0) << S(locks[i].LOdfile);
        }
        // Back to nothing opened for the next case.
        ASSERT_TRUE(c.Run("user-revert", {}, {"a.txt", "c.txt", "d.txt"}).Released());
        ASSERT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
    }
}

// The same kind of failed submit as above, on a server with submit.unlocklocked set. The setting
// belongs in Configure, where the fixture supplies it for the server it starts.
struct SubmitUnlockTest : SubmitTest {
    void Configure() override { Config("any", "submit.unlocklocked", "1"); }
    // A submit of the default change whose every file the client declines.
    void FailSubmit() {
        // The handler is left in place when the helper returns, so a later submit in the same test
        // would be declined as well, unless the default handler is put back.
        c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
            if (!cl.Send(Val(m, "open"), TestClient::Echo(m))) return false;
            return cl.Send(Val(m, "decline"), TestClient::Echo(m));
        });
        RunResult r = c.Run("user-submit", {}, {"-d", "x"});
        EXPECT_NE(r.AllText().find("Submit aborted"), std::string::npos) << r.AllText();
    }
};

TEST_F(SubmitUnlockTest, FailedSubmitUnlocksItsFiles) {
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    FailSubmit();
    // The file stays in pending change 1, as without the setting; its lock is what the failure
    // takes away.
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].WOislocked & 1, 0);
    EXPECT_EQ(open[0].WOchange, 1);
}

// Every file of the failed submit is unlocked, not only the first.
TEST_F(SubmitUnlockTest, FailedSubmitUnlocksEveryFile) {
    for (const char *n : {"a.txt", "b.txt", "c.txt"}) ws.Write(n, std::string(n) + "\n");
    Add({"a.txt", "b.txt", "c.txt"});
    FailSubmit();
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 3u);
    for (const DmrWorking &w : open) {
        EXPECT_EQ(w.WOislocked & 1, 0) << S(w.WOdfile);
        EXPECT_EQ(w.WOchange, 1) << S(w.WOdfile);
    }
    // The lock table keeps a row for each opened file, locked or not, so three rows must remain
    // and each must have its lock bit cleared.
    std::vector<DmrLocks> locks = Rows<DmrLocks>(TBL_LOCKS);
    ASSERT_EQ(locks.size(), 3u);
    for (const DmrLocks &l : locks) EXPECT_EQ(l.LOislocked & 1, 0) << S(l.LOdfile);
}

}   // namespace

namespace {

// Change triggers as shell scripts that record their variables.
struct SubmitTriggerTest : SubmitTest {
    std::string Marker(const char *name) { return root.Path(name); }
    // Writes one trigger row straight into the server's table, so no triggers form is parsed. seq
    // gives the line's place in the table, and two rows may carry the same name, as the exclusion
    // test needs.
    void Trigger(int seq, const std::string &name, const std::string &type, const std::string &command,
                 const std::string &path = "//depot/...") {
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *t = ls.GetDb(TBL_TRIGGER, DbLockSet::WRITE);
            Error e;
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            DmrTrigger row;
            row.TRseq = seq;
            row.TRname.Set(name.c_str());
            row.TRdfile.Set(path.c_str());
            // A leading dash makes the line an exclusion and is not part of the stored path:
            // "-//depot/a.txt" is stored as //depot/a.txt with the flag at 1, and "//depot/..." as
            // it stands with 0.
            row.TRmapflag = path[0] == '-' ? 1 : 0;
            if (row.TRmapflag) row.TRdfile.Set(path.c_str() + 1);
            // Turns the type's name into the number the table holds. Any name but the first three
            // falls to the last number, which the tests use for change-failed; another type needs
            // a branch of its own here.
            row.TRtrigger = type == "change-submit"    ? 0
                            : type == "change-content" ? 1
                            : type == "change-commit"  ? 2
                                                       : 20;
            row.TRaction.Set(command.c_str());
            t->Put(&row, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    // The script goes under the server's root and gets execute rights, because the trigger
    // commands call it by its path.
    std::string Script(const char *name, const std::string &body) {
        std::string path = root.Path(name);
        WriteFileBytes(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    // A file that does not exist reads as an empty string. That is the state after a test unlinks
    // its marker, until some trigger writes to it again.
    std::string Read(const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(SubmitTriggerTest, TriggersSeeTheChangeAndFailuresKeepItPending) {
    // The script appends, so the lines of several triggers gather in one file in the order they
    // ran, and a single comparison checks both content and order. It prints four fields, which is
    // why the commands fill unused places with x.
    std::string rec = Script("rec.sh", "echo \"$1 $2 $3 $4\" >> " + Marker("trig.out") + "\n");
    Trigger(0, "s", "change-submit", rec + " submit %changelist% x x");
    Trigger(1, "c", "change-content", rec + " content %changelist% x x");
    Trigger(2, "m", "change-commit", rec + " commit %changelist% %oldchangelist% %changeroot%");
    // Change 2 is made while change 1 is pending, so 1 is renumbered.
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        if (!cl.Send(Val(m, "open"), TestClient::Echo(m))) return false;
        return cl.Send(Val(m, "decline"), TestClient::Echo(m));
    });
    c.Run("user-submit", {}, {"-d", "first"});
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    ws.Write("b.txt", "b\n");
    Add({"b.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "second"}).HasMessage("Change 2 submitted."));
    // The failed first submit and the successful second one may both have written lines; they are
    // removed so that the file holds just the run that follows.
    unlink(Marker("trig.out").c_str());
    RunResult r = c.Run("user-submit", {}, {"-c", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 renamed change 3 and submitted.")) << r.AllText();
    // The submit and content triggers run before the change is renumbered and see 1. The commit
    // trigger runs afterwards: its new number is 3, and the old one is still available to it as 1.
    EXPECT_EQ(Read(Marker("trig.out")), "submit 1 x x\ncontent 1 x x\ncommit 3 1 //depot/*\n");

    // A failing content trigger: its text, the validation failure, and
    // the change stays pending; "change-failed" runs.
    std::string fail = Script("fail.sh", "echo content says no\nexit 1\n");
    // It has a higher sequence number than the recording trigger of the same type, so it comes
    // after it. Its output becomes the text of the validation failure, and its exit status of 1 is
    // what refuses the change.
    Trigger(3, "f", "change-content", fail);
    Trigger(4, "x", "change-failed", rec + " failed %changelist% %oldchangelist% x");
    chmod(ws.Path("a.txt").c_str(), 0644);
    ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
    ws.Write("a.txt", "a2\n");
    unlink(Marker("trig.out").c_str());
    // The earlier submits used numbers up to 3, so the refused change is 4. It failed before any
    // renumbering, which is why the change-failed trigger records 4 as both the new and the old
    // number.
    r = c.Run("user-submit", {}, {"-d", "refused"});
    std::string all = r.AllText();
    EXPECT_NE(all.find("'f' validation failed: content says no"), std::string::npos) << all;
    EXPECT_NE(all.find("Submit validation failed -- fix problems then use 'q9 submit -c 4'."), std::string::npos)
        << all;
    EXPECT_EQ(Change(4).CHstatus & 1, 0);
    EXPECT_NE(Read(Marker("trig.out")).find("failed 4 4 x"), std::string::npos) << Read(Marker("trig.out"));

    // A failing commit trigger is told; the change is submitted.
    std::string nope = Script("nope.sh", "echo too late\nexit 1\n");
    // Only TRseq is filled in, since it is what identifies the row to delete. The refusing content
    // trigger has to go, or the retry of change 4 would fail again before it reached the commit
    // trigger.
    DmrTrigger third;
    third.TRseq = 3;
    DeleteRow(TBL_TRIGGER, &third);
    Trigger(5, "late", "change-commit", nope);
    r = c.Run("user-submit", {}, {"-c", "4"});
    EXPECT_TRUE(r.HasMessage("Change 4 submitted.")) << r.AllText();
    // A commit trigger runs when the change is already submitted, so its failure can be reported
    // but cannot turn the submit back.
    EXPECT_NE(r.AllText().find("'late' validation failed: too late"), std::string::npos) << r.AllText();
    EXPECT_EQ(Change(4).CHstatus & 1, 1);
}

// The change triggers run through the command's trigger runner: the
// command variables expand, lines of other paths stay quiet, and the
// triggers.io answers and depot-file scripts work as for other triggers.
TEST_F(SubmitTriggerTest, RunnerVariablesPathsAnswersAndDepotScripts) {
    // Prints all its arguments, however many a trigger passes, so a trigger that should have
    // stayed quiet would add a line with its own word.
    std::string rec = Script("rec.sh", "echo \"$*\" >> " + Marker("trig.out") + "\n");
    Trigger(0, "vars", "change-submit", rec + " %command% %user% %client% %changelist%");
    // Covers a path on which no file is submitted, so it must not run although its type matches.
    Trigger(1, "other", "change-submit", rec + " other", "//depot/elsewhere/...");
    Trigger(2, "excluded", "change-content", rec + " excluded");
    // The second line with this name takes a.txt out again after the first has taken in the whole
    // depot. With a.txt as the only file of the change, the trigger has nothing left to run for.
    Trigger(3, "excluded", "change-content", rec + " excluded", "-//depot/a.txt");
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    RunResult r = c.Run("user-submit", {}, {"-d", "one"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    // Compares the whole file, so it shows at once that the variables were expanded and that the
    // "other" and "excluded" triggers wrote nothing.
    EXPECT_EQ(Read(Marker("trig.out")), "user-submit tester t-ws 1\n");

    // A change-submit script kept in the depot runs from its copy.
    ws.Write("check.sh", "#!/bin/sh\necho depot script $1 >> " + Marker("trig.out") + "\n");
    // The script has to be in the depot before the trigger that names it is added, since a
    // change-submit trigger would otherwise need the file during the very submit that creates it.
    Add({"check.sh"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "script"}).HasMessage("Change 2 submitted."));
    unlink(Marker("trig.out").c_str());
    // The depot path between percent signs stands for a copy of the file made for the run. It is
    // handed to /bin/sh as an argument, so the copy need not be executable.
    Trigger(4, "fromdepot", "change-submit", "/bin/sh %//depot/check.sh% %changelist%");
    chmod(ws.Path("a.txt").c_str(), 0644);
    ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
    ws.Write("a.txt", "a2\n");
    r = c.Run("user-submit", {}, {"-d", "three"});
    ASSERT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText();
    // The text is searched for and not compared whole, because the "vars" trigger also writes a
    // line on this submit.
    EXPECT_NE(Read(Marker("trig.out")).find("depot script 3"), std::string::npos) << Read(Marker("trig.out"));

    // From the change form's callback the command is still the submit.
    unlink(Marker("trig.out").c_str());
    chmod(ws.Path("a.txt").c_str(), 0644);
    ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
    ws.Write("a.txt", "a3\n");
    // Plays the user's editor: it gets the form and returns it changed. 24 is the length of the
    // placeholder, so exactly that text gives way to the description, and the rest of the form
    // goes back untouched.
    c.editor = [](const std::string &form) -> std::optional<std::string> {
        std::string edited = form;
        size_t at = edited.find("<enter description here>");
        if (at != std::string::npos) edited.replace(at, 24, "by form");
        return edited;
    };
    r = c.Run("user-submit");
    ASSERT_TRUE(r.HasMessage("Change 4 submitted.")) << r.AllText();
    // With a form, the server carries on from the client's callback and not from the first
    // request. %command% must still name the command the user ran.
    EXPECT_NE(Read(Marker("trig.out")).find("user-submit tester t-ws 4\n"), std::string::npos)
        << Read(Marker("trig.out"));
}

struct SubmitTriggerIoTest : SubmitTriggerTest {
    void Configure() override { Config("any", "triggers.io", "1"); }
};

TEST_F(SubmitTriggerIoTest, AnswerDecides) {
    std::string vars = Marker("vars.txt");
    // The script exits with 0, which would be a pass by exit status, but answers action:fail on
    // its output. The answer has to win, and its message replaces the plain output in the error.
    // What it gets on standard input is saved for the checks below.
    std::string no = Script("no.sh", "cat > " + vars + "\necho action:fail\necho message:not today\nexit 0\n");
    Trigger(0, "answer", "change-submit", no);
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    RunResult r = c.Run("user-submit", {}, {"-d", "one"});
    EXPECT_NE(r.AllText().find("'answer' validation failed: not today"), std::string::npos) << r.AllText();
    EXPECT_EQ(Change(1).CHstatus & 1, 0);
    std::string text = Read(vars);
    EXPECT_NE(text.find("changelist:1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("client:t-ws\n"), std::string::npos) << text;
    EXPECT_NE(text.find("command:user-submit\n"), std::string::npos) << text;
    // The variables must name the user's command and not one of the server's dm- callbacks, which
    // is where a submit does much of its work.
    EXPECT_EQ(text.find("command:dm-"), std::string::npos) << text;
}

}   // namespace

namespace {

TEST_F(SubmitTest, FileLockedByAnotherClientFailsTheSubmit) {
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
    chmod(ws.Path("a.txt").c_str(), 0644);
    ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
    // Another workspace holds the file locked.
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        // A lock held by another workspace takes just a row in this table: the submit is expected
        // to look here, so the other client and its working row need not exist.
        DmrLocks l;
        l.LOdfile.Set("//depot/a.txt");
        l.LOclient.Set("other-ws");
        l.LOuser.Set("someone");
        l.LOaction = ActEdit;
        l.LOislocked = 1;
        t->Put(&l, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "two"});
    std::string all = r.AllText();
    EXPECT_NE(all.find("//depot/a.txt - already locked by someone@other-ws"), std::string::npos) << all;
    EXPECT_NE(all.find("Submit failed -- fix problems above then use 'q9 submit -c 2'."), std::string::npos) << all;
    // The lock is looked for before the transfer, so a submit that cannot succeed costs the client
    // no upload.
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    EXPECT_EQ(Change(2).CHstatus & 1, 0);
    // The failed attempt must not leave this client's own rows locked either.
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) EXPECT_EQ(w.WOislocked & 1, 0);
}

TEST_F(SubmitTest, TaggedOutput) {
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    // The presence of the variable switches tagged output on; its value is empty. It is removed
    // right after the command so that it cannot affect another one.
    c.SetVar("tag", "");
    RunResult r = c.Run("user-submit", {}, {"-d", "one"});
    c.UnsetVar("tag");
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> seen;
    for (const kit::TaggedRecord &t : r.records)
        for (const char *v : {"change", "locked", "depotFile", "submittedChange"})
            if (t.Get(v)) seen.push_back(std::string(v) + "=" + t.Value(v));
    // The loop keeps just these four fields, in the order in which they arrive, so further fields
    // in the records would not break the test, but a change of order would.
    std::vector<std::string> expect = {"change=1", "locked=1", "depotFile=//depot/a.txt", "submittedChange=1"};
    EXPECT_EQ(seen, expect) << r.Describe();
}

}   // namespace

// --- After the commit: keyword refresh, digests, purges ---------------------

namespace {

// Takes the digest with md5sum, independently of the server's own code. The bytes go through a
// file, so content with zero bytes or quotes needs no shell escaping. The output starts with the
// 32 hex digits, which are put into upper case to match the form the server sends.
std::string Md5Hex(const std::string &bytes, const ScratchDir &dir) {
    std::string p = dir.Write("md5.in", bytes);
    std::string out = ShellOutput("md5sum " + p);
    std::string hex = out.substr(0, 32);
    for (char &ch : hex) ch = (char)toupper((unsigned char)ch);
    return hex;
}

struct SubmitAfterCommitTest : SubmitTest {
    // Gathers the content however it arrives, as text messages or as binary data; -q leaves out
    // the heading line, so the result can be compared byte by byte with a file.
    std::string Print(const std::string &file) {
        RunResult r = c.Run("user-print", {}, {"-q", file});
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all + r.binary;
    }
    // Returns a default row when the revision does not exist, so a check of a field then fails on
    // the value and not on a missing row.
    DmrRev Rev(const std::string &file, int rev) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == file && r.RErev == rev) return r;
        return DmrRev();
    }
    std::string Hex(const unsigned char *d) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        // Each of the 16 bytes gives two digits, the high half first: 0x4B becomes "4B".
        for (int i = 0; i < 16; i++) out += {digits[d[i] >> 4], digits[d[i] & 15]};
        return out;
    }
    // The file is opened at its current content and changed afterwards, as a user would do it.
    // Here too an ASSERT ends just this helper.
    void Edit(const std::string &file, const std::string &text) {
        chmod(ws.Path(file).c_str(), 0644);
        ASSERT_TRUE(c.Run("user-edit", {}, {file}).Released());
        ws.Write(file, text);
    }
    // A submit declined at its commit: the change stays pending with its
    // archives uploaded.
    RunResult SubmitDeclined() {
        // Only the commit's confirmation is declined. Other client-Ack messages, such as those of
        // the transfers, are confirmed as usual, so the content is uploaded in full before the
        // submit stops.
        c.SetHandler("client-Ack", [](TestClient &cl, const WireMsg &m) {
            if (Val(m, "confirm") != "dm-CommitSubmit") return cl.Answer(m, true);
            return cl.Send(Val(m, "decline"), TestClient::Echo(m));
        });
        RunResult r = c.Run("user-submit", {}, {"-d", "one"});
        // The default handler is put back here so that the caller's next submit can commit;
        // handlers stay on the client from one command to the next.
        c.SetHandler("client-Ack", TestClient::DefaultHandler("client-Ack"));
        return r;
    }
};

TEST_F(SubmitAfterCommitTest, KeywordFilesAreRefreshedAndDigestedFromTheArchive) {
    const std::string text = "$Change$ $Revision$\n$Id$\n";
    ws.Write("k.txt", text);
    ws.Write("o.txt", text);
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+k", "k.txt"}).Released());
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+ko", "o.txt"}).Released());
    // Change 1 is left pending and becomes change 3.
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        if (!cl.Send(Val(m, "open"), TestClient::Echo(m))) return false;
        return cl.Send(Val(m, "decline"), TestClient::Echo(m));
    });
    // Keyword text contains the change number, so a change that is renumbered is the hard case:
    // whatever was worked out while it was still 1 would be wrong after it became 3.
    c.Run("user-submit", {}, {"-d", "first"});
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    ws.Write("b.txt", "b\n");
    Add({"b.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "second"}).HasMessage("Change 2 submitted."));

    RunResult r = c.Run("user-submit", {}, {"-c", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 renamed change 3 and submitted.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/k.txt#1 - refreshing")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/o.txt#1 - refreshing")) << r.AllText();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();

    std::string k = ws.Read("k.txt"), o = ws.Read("o.txt");
    // The workspace copy must equal what the depot prints, keywords expanded; the file as it was
    // submitted held them unexpanded.
    EXPECT_EQ(k, Print("//depot/k.txt"));
    EXPECT_EQ(o, Print("//depot/o.txt"));
    EXPECT_NE(k.find("$Change: 3 $ $Revision: #1 $"), std::string::npos) << k;
    // +ko expands only the old keywords.
    EXPECT_NE(o.find("$Change$ $Revision$\n$Id: //depot/o.txt#1 $"), std::string::npos) << o;
    struct stat st;
    ASSERT_EQ(stat(ws.Path("k.txt").c_str(), &st), 0);
    // After an ordinary submit the refreshed copy is writable by nobody; the reopened file in the
    // next test differs on this point.
    EXPECT_EQ(st.st_mode & 0222, 0u);

    // Digest and size are those of what the depot prints.
    for (const char *f : {"//depot/k.txt", "//depot/o.txt"}) {
        DmrRev rev = Rev(f, 1);
        std::string printed = Print(f);
        // The digest and size stored describe the expanded text. The size sent by the client
        // cannot serve here, as "$Change$" grows to "$Change: 3 $" on expansion.
        EXPECT_EQ(Hex(rev.REdigest), Md5Hex(printed, root)) << f;
        EXPECT_EQ(rev.REsize, (int64_t)printed.size()) << f;
    }
    // The refresh writes the file once more; it must not leave the workspace without a have row.
    int haves = 0;
    for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE))
        if (S(h.HAdfile) == "//depot/k.txt" && h.HArev == 1) haves++;
    EXPECT_EQ(haves, 1);
}

TEST_F(SubmitAfterCommitTest, ReopenedKeywordFileIsRefreshedWritableAndStaysOpen) {
    ws.Write("k.txt", "$Change$\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+k", "k.txt"}).Released());
    RunResult r = c.Run("user-submit", {}, {"-r", "-d", "one"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    EXPECT_EQ(ws.Read("k.txt"), "$Change: 1 $\n");
    struct stat st;
    ASSERT_EQ(stat(ws.Path("k.txt").c_str(), &st), 0);
    // With -r the file is still open after the submit, so its refreshed copy must keep the owner's
    // write right for the user to go on editing.
    EXPECT_NE(st.st_mode & 0200, 0u);
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].WOchange, 0);
    EXPECT_EQ(open[0].WOhrev, 1);
}

TEST_F(SubmitAfterCommitTest, FailedRefreshIsAWarningAndTheChangeStands) {
    struct Case {
        const char *name;
        std::function<void(TestClient &)> setUp;
    } cases[] = {
        {"confirmation withheld",
         [](TestClient &cl) {
             // This client writes the refreshed file but does not answer the confirmation that
             // follows. Returning true without sending keeps the connection going; other
             // confirmations, the commit's among them, take the default handler.
             cl.SetHandler("client-Ack", [](TestClient &t, const WireMsg &m) {
                 if (Val(m, "handle") == "refresh") return true;
                 return TestClient::DefaultHandler("client-Ack")(t, m);
             });
         }},
        {"file not written",
         [](TestClient &cl) {
             // Here the write itself fails: the handle is marked as failed, and the handler still
             // returns true. Files opened under other handles are written as usual.
             cl.SetHandler("client-OpenFile", [](TestClient &t, const WireMsg &m) {
                 if (Val(m, "handle") != "refresh") return TestClient::DefaultHandler("client-OpenFile")(t, m);
                 t.FailHandle(Val(m, "handle"), "cannot write");
                 return true;
             });
         }},
    };
    int n = 0;
    for (const Case &k : cases) {
        std::string name = "k" + std::to_string(n) + ".txt";
        ws.Write(name, "$Change$\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+k", name}).Released());
        k.setUp(c);
        RunResult r = c.Run("user-submit", {}, {"-d", k.name});
        // Both handlers are put back, whichever of the two the case replaced, so the cases do not
        // affect each other.
        c.SetHandler("client-Ack", TestClient::DefaultHandler("client-Ack"));
        c.SetHandler("client-OpenFile", TestClient::DefaultHandler("client-OpenFile"));
        // The file's name uses the count before this step and the change number the count after
        // it: k0.txt is submitted in change 1, k1.txt in change 2.
        int change = ++n;
        std::string depot = "//depot/" + name + "#1";
        EXPECT_TRUE(r.HasMessage("Change " + std::to_string(change) + " submitted.")) << k.name << r.AllText();
        // The failure comes after the commit, so it is told as a warning about the workspace copy,
        // and the change keeps its submitted state.
        EXPECT_TRUE(r.HasMessage(depot + " - submitted, but its workspace copy could not be refreshed."))
            << k.name << r.AllText();
        EXPECT_FALSE(r.HasMessage("Submit aborted")) << k.name << r.AllText();
        EXPECT_EQ(Change(change).CHstatus & 1, 1) << k.name;
        RunResult d = c.Run("user-describe", {}, {"-s", std::to_string(change)});
        EXPECT_TRUE(d.HasMessage(depot)) << k.name << d.AllText();
    }
}

TEST_F(SubmitAfterCommitTest, ContentTriggerRefusalMakesUploadsWritableAgain) {
    std::string path = root.Path("no.sh");
    WriteFileBytes(path, "#!/bin/sh\necho no\nexit 1\n");
    chmod(path.c_str(), 0755);
    // This fixture does not have the Trigger helper, so the row is written here. The type number 1
    // is the one that helper uses for change-content, which runs once the files have been
    // transferred.
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_TRIGGER, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DmrTrigger row;
        row.TRname.Set("no");
        row.TRdfile.Set("//depot/...");
        row.TRtrigger = 1;
        row.TRaction.Set(path.c_str());
        t->Put(&row, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    RunResult r = c.Run("user-submit", {}, {"-d", "one"});
    EXPECT_TRUE(r.HasMessage("'no' validation failed: no")) << r.AllText();
    // A transferred file is no longer writable, so when the change is refused the server has to
    // ask the client to give the right back. The check of the file's mode below shows that this
    // took effect.
    EXPECT_GE(r.Count("client-ChmodFile"), 1) << r.Describe();
    struct stat st;
    ASSERT_EQ(stat(ws.Path("a.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);
    EXPECT_EQ(Change(1).CHstatus & 1, 0);
    // The pending revision the trigger could read is gone again.
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVPX).empty());
}

TEST_F(SubmitAfterCommitTest, RevisionsBeyondTheStoredCountArePurged) {
    ws.Write("s.txt", "one\n");
    // The type text+S2 keeps the content of the two newest revisions. The third submit is the
    // first to go beyond that.
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+S2", "s.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "1"}).HasMessage("Change 1 submitted."));
    Edit("s.txt", "two\n");
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "2"}).HasMessage("Change 2 submitted."));
    std::string rcs = Archive("//depot/s.txt") + ",v";
    // Revision 1.1 must still be there after two submits, so its absence later can be put down to
    // the third. The newline in the searched text keeps 1.1 from matching a longer number such as
    // 1.10.
    EXPECT_NE(ShellOutput("rlog " + rcs).find("revision 1.1\n"), std::string::npos);
    Edit("s.txt", "three\n");
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "3"}).HasMessage("Change 3 submitted."));

    // The purged revision keeps its row, with another action in it; the history still lists #1
    // although its content is gone.
    EXPECT_EQ(Rev("//depot/s.txt", 1).REaction, 6);
    EXPECT_EQ(Rev("//depot/s.txt", 2).REaction, 1);
    EXPECT_EQ(Rev("//depot/s.txt", 3).REaction, 1);
    std::string log = ShellOutput("rlog " + rcs);
    EXPECT_EQ(log.find("revision 1.1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("revision 1.2\n"), std::string::npos) << log;
    // Removing the oldest revision must leave the ones next to it readable, so both survivors are
    // checked out from the RCS file itself.
    EXPECT_EQ(ShellOutput("co -q -p1.2 " + rcs + " 2>/dev/null"), "two\n");
    EXPECT_EQ(ShellOutput("co -q -p1.3 " + rcs + " 2>/dev/null"), "three\n");
    EXPECT_EQ(Print("//depot/s.txt#2"), "two\n");

    RunResult p = c.Run("user-print", {}, {"//depot/s.txt#1"});
    EXPECT_TRUE(p.HasMessage("//depot/s.txt#1 - purge change 1")) << p.AllText();
    // Printing a purged revision gives its heading and no content, in either of the two ways
    // content can arrive.
    EXPECT_TRUE(p.texts.empty() && p.binary.empty()) << p.Describe();
    // The deletion was journalled for replicas.
    std::string journal = ReadFileBytes(root.Path("journal"));
    EXPECT_NE(journal.find("@dl@ @//depot/s.txt@ @1.1@"), std::string::npos) << journal;
}

}   // namespace

namespace {

TEST_F(SubmitAfterCommitTest, PurgeKeepsContentALazyCopyShares) {
    ws.Write("s.txt", "one\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+S2", "s.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "1"}).HasMessage("Change 1 submitted."));
    // A lazy copy of revision 1 elsewhere, as the archive map records it.
    DmrRev first = Rev("//depot/s.txt", 1);
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
        DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
        DbTable *am = ls.GetDb(TBL_ARCHMAP, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        // The copy of the row keeps the archive file and archive revision of s.txt#1 and changes
        // its own name, so both rows lead to the same stored text.
        DmrRev copy = first;
        copy.REdfile.Set("//depot/copy/s.txt");
        copy.REaction = ActBranch;
        copy.REalazy = 1;
        rev->Put(&copy, &e);
        hx->Put(&copy, &e);
        DmrArchMap line;
        // The archive map line leads from the archive to the depot file that borrows from it. The
        // purge works from the archive's side, and this line tells it that revision 1.1 has
        // another reader.
        line.AMafile.Set("//depot/s.txt");
        line.AMdfile.Set("//depot/copy/s.txt");
        am->Put(&line, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    Edit("s.txt", "two\n");
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "2"}).HasMessage("Change 2 submitted."));
    Edit("s.txt", "three\n");
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "3"}).HasMessage("Change 3 submitted."));
    // The original's #1 is marked as purged just as in the test before, but the stored text must
    // remain, because the lazy copy has no other place to read its content from.
    EXPECT_EQ(Rev("//depot/s.txt", 1).REaction, 6);
    std::string rcs = Archive("//depot/s.txt") + ",v";
    EXPECT_EQ(ShellOutput("co -q -p1.1 " + rcs + " 2>/dev/null"), "one\n");
    EXPECT_EQ(Print("//depot/copy/s.txt"), "one\n");
}

}   // namespace

namespace {

struct SubmitForcedNoRetransferTest : SubmitAfterCommitTest {
    void Configure() override { Config("any", "submit.forcenoretransfer", "2"); }
};

TEST_F(SubmitForcedNoRetransferTest, DigestsAreStillComputed) {
    ws.Write("k.txt", "$Change$\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+k", "k.txt"}).Released());
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        if (!cl.Send(Val(m, "open"), TestClient::Echo(m))) return false;
        return cl.Send(Val(m, "decline"), TestClient::Echo(m));
    });
    // The declined transfer leaves a pending change whose file has no content in the archive, so
    // the retry has to send it even with retransfers switched off.
    c.Run("user-submit", {}, {"-d", "first"});
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    // -c with the tunable at 2 runs without retransfers; the mode is bound
    // into the commit's token like the other flags.
    RunResult r = c.Run("user-submit", {}, {"-c", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    const WireMsg *ack = r.Find("client-Ack");
    ASSERT_NE(ack, nullptr);
    // The mode travels in the commit's acknowledgement, which shows that the setting took effect
    // although --noretransfer was not given on the command line.
    EXPECT_EQ(Val(*ack, "noRetransfer"), "2");
    DmrRev rev = Rev("//depot/k.txt", 1);
    std::string printed = Print("//depot/k.txt");
    EXPECT_EQ(Hex(rev.REdigest), Md5Hex(printed, root));
    EXPECT_EQ(rev.REsize, (int64_t)printed.size());
}

}   // namespace

namespace {

// Forced: a file whose archive revision exists is not sent at all; the
// revision is the archive's content with the archive's digest.
TEST_F(SubmitForcedNoRetransferTest, HeldArchiveIsTakenAsItIs) {
    ws.Write("a.txt", "archived\n");
    Add({"a.txt"});
    SubmitDeclined();
    chmod(ws.Path("a.txt").c_str(), 0644);
    // The workspace now differs from what the declined submit uploaded. In the forced mode the
    // archive wins: the revision gets "archived", and this later text is not part of it.
    ws.Write("a.txt", "later\n");
    RunResult r = c.Run("user-submit", {}, {"-c", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    const WireMsg *send = r.Find("client-SendFile");
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(Val(*send, "skipDigestCheck"), Md5Hex("archived\n", root));
    EXPECT_EQ(r.Count("lbr-WriteFile"), 0);
    // Count() above looks at what the client received, so the messages it sent are gone through as
    // well: no content went to the server.
    for (const WireMsg &m : r.sent) EXPECT_NE(m.func, "lbr-WriteFile");
    EXPECT_EQ(Print("//depot/a.txt"), "archived\n");
    EXPECT_EQ(Hex(Rev("//depot/a.txt", 1).REdigest), Md5Hex("archived\n", root));
    // Nine bytes is the length of "archived\n"; the text in the workspace has six.
    EXPECT_EQ(Rev("//depot/a.txt", 1).REsize, 9);
}

// Not forced: a file whose archive revision already holds its content is
// confirmed without being sent, and the revision's size is the archive's,
// not the one the client claims.
TEST_F(SubmitAfterCommitTest, AHeldArchiveIsMeasuredNotTheClaimedSize) {
    ws.Write("a.txt", "archived\n");
    Add({"a.txt"});
    SubmitDeclined();
    int same = 0;
    c.SetHandler("client-SendFile", [&](TestClient &cl, const WireMsg &m) {
        // The server puts pendingDigest into its request only when its archive holds content for
        // the file. Without the offer the handler behaves as usual, so "same" is answered only
        // where it was invited.
        if (!m.Get("pendingDigest")) return TestClient::DefaultHandler("client-SendFile")(cl, m);
        same++;
        return cl.Answer(m, true, {{"digest", Val(m, "pendingDigest")}, {"fileSize", "999999"}, {"status", "same"}});
    });
    RunResult r = c.Run("user-submit", {}, {"--noretransfer", "1", "-c", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    // Makes sure the offer was made. If the file had been sent in the ordinary way, the size check
    // below would hold without testing anything.
    ASSERT_EQ(same, 1) << r.Describe();
    EXPECT_EQ(Print("//depot/a.txt"), "archived\n");
    EXPECT_EQ(Rev("//depot/a.txt", 1).REsize, 9);
}

TEST_F(SubmitAfterCommitTest, TaggedRefreshRecords) {
    ws.Write("k.txt", "$Change$\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+k", "k.txt"}).Released());
    c.SetVar("tag", "");
    RunResult r = c.Run("user-submit", {}, {"-d", "one"});
    c.UnsetVar("tag");
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> seen;
    for (const kit::TaggedRecord &t : r.records)
        for (const char *v : {"submittedChange", "refreshFile", "refreshRev"})
            if (t.Get(v)) seen.push_back(std::string(v) + "=" + t.Value(v));
    // The refresh records must come after submittedChange, since the keywords can be expanded only
    // when the final number is known.
    std::vector<std::string> expect = {"submittedChange=1", "refreshFile=//depot/k.txt", "refreshRev=1"};
    EXPECT_EQ(seen, expect) << r.Describe();
    EXPECT_EQ(ws.Read("k.txt"), "$Change: 1 $\n");
}

}   // namespace

namespace {

TEST_F(SubmitAfterCommitTest, FixesFollowARenumberedChangeAndCloseTheirJobs) {
    c.QueueForm("Job: job000001\nStatus: open\nUser: tester\nDescription:\n\tthe job\n");
    ASSERT_TRUE(c.Run("user-job", {}, {"-i"}).HasMessage("Job job000001 saved."));
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        if (!cl.Send(Val(m, "open"), TestClient::Echo(m))) return false;
        return cl.Send(Val(m, "decline"), TestClient::Echo(m));
    });
    c.Run("user-submit", {}, {"-d", "first"});
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    // The job is tied to change 1 while the change is pending, so the submit has both to move the
    // fix to the new number and to close the job.
    ASSERT_TRUE(c.Run("user-fix", {}, {"-c", "1", "job000001"}).Released());
    ws.Write("b.txt", "b\n");
    Add({"b.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "second"}).HasMessage("Change 2 submitted."));

    RunResult r = c.Run("user-submit", {}, {"-c", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 renamed change 3 and submitted.")) << r.AllText();
    std::vector<DmrFix> fixes = Rows<DmrFix>(TBL_FIX);
    // One row in each of the two fix tables: the fix was moved to change 3, and no copy stayed
    // under number 1.
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].FXchange, 3);
    ASSERT_EQ(Rows<DmrFix>(TBL_FIXREV).size(), 1u);
    RunResult j = c.Run("user-job", {}, {"-o", "job000001"});
    ASSERT_FALSE(j.forms.empty()) << j.AllText();
    EXPECT_NE(j.forms[0].find("Status:\tclosed"), std::string::npos) << j.forms[0];
}

}   // namespace

namespace {

// A declined commit leaves the uploaded archives; with no-retransfer the
// retry sends nothing for a file whose content the archive holds, and
// sends a file whose content changed since.
TEST_F(SubmitAfterCommitTest, NoRetransferSendsOnlyChangedContent) {
    ws.Write("a.txt", "kept\n");
    ws.Write("b.txt", "first\n");
    Add({"a.txt", "b.txt"});
    RunResult r = SubmitDeclined();
    // Both files were uploaded by the declined submit. This sets the starting point: the archive
    // holds "kept" for a.txt and "first" for b.txt.
    EXPECT_EQ(r.Count("client-SendFile"), 2) << r.Describe();
    ASSERT_EQ(Change(1).CHstatus & 1, 0) << r.AllText();
    chmod(ws.Path("b.txt").c_str(), 0644);
    ws.Write("b.txt", "second\n");

    r = c.Run("user-submit", {}, {"-c", "1", "--noretransfer", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    std::vector<std::string> offered;
    // Collects what the server offered for each file: the path together with the digest of the
    // content its archive already holds.
    for (const WireMsg &m : r.received)
        if (m.func == "client-SendFile") offered.push_back(Val(m, "path") + " " + Val(m, "pendingDigest"));
    ASSERT_EQ(offered.size(), 2u) << r.Describe();
    EXPECT_EQ(offered[0], ws.Path("a.txt") + " " + Md5Hex("kept\n", root));
    // The archive's b.txt is not the workspace's: offered as it was
    // opened, the client sees another digest and sends the file.
    EXPECT_EQ(offered[1], ws.Path("b.txt") + " " + Md5Hex("first\n", root));
    int writes = 0, opens = 0;
    for (const WireMsg &m : r.sent) {
        if (m.func == "lbr-WriteFile") {
            writes++;
            EXPECT_EQ(Val(m, "data"), "second\n");
        }
        if (m.func == "dm-LbrOpen") opens++;
    }
    // One write and one open for two files: b.txt was sent again, and for a.txt the confirmation
    // alone was enough, without opening the archive.
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(Print("//depot/a.txt"), "kept\n");
    EXPECT_EQ(Print("//depot/b.txt"), "second\n");
    EXPECT_EQ(Hex(Rev("//depot/a.txt", 1).REdigest), Md5Hex("kept\n", root));
    EXPECT_EQ(Hex(Rev("//depot/b.txt", 1).REdigest), Md5Hex("second\n", root));
}

// A client may answer "same" only for content the server said its archive
// holds, and only with that content's digest.
TEST_F(SubmitAfterCommitTest, SameIsTakenOnlyForHeldContent) {
    ws.Write("a.txt", "kept\n");
    Add({"a.txt"});
    SubmitDeclined();
    // Claims "same" with a digest of other bytes, and without the offer.
    struct Case {
        std::vector<std::string> args;
        // In the first case the offer is made but the digest is not the archive's. In the second
        // the digest is right, but --noretransfer 0 means no offer was made. Each leaves out one
        // of the two conditions, so both must be enforced.
        std::string claimed;
    } cases[] = {{{"-c", "1", "--noretransfer", "1"}, Md5Hex("other\n", root)},
                 {{"-c", "1", "--noretransfer", "0"}, Md5Hex("kept\n", root)}};
    for (const Case &k : cases) {
        c.SetHandler("client-SendFile", [&](TestClient &cl, const WireMsg &m) {
            return cl.Answer(m, true, {{"digest", k.claimed}, {"fileSize", "6"}, {"status", "same"}});
        });
        RunResult r = c.Run("user-submit", {}, k.args);
        EXPECT_FALSE(r.HasMessage("Change 1 submitted.")) << r.AllText();
        // A refused claim aborts like any failed transfer: the change stays pending and no
        // revision row appears, so the next round starts from the same state.
        EXPECT_NE(r.AllText().find("Submit aborted"), std::string::npos) << r.AllText();
        EXPECT_EQ(Change(1).CHstatus & 1, 0);
        EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
    }
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    // After two refused attempts an honest client still gets the change through, and prints the
    // content first uploaded, so the refusals harmed neither the change nor its archive.
    EXPECT_TRUE(c.Run("user-submit", {}, {"-c", "1", "--noretransfer", "1"}).HasMessage("Change 1 submitted."));
    EXPECT_EQ(Print("//depot/a.txt"), "kept\n");
}

// The answer to a lazy copy's check is bound to the revision the server
// asked about: a client cannot use it to pass off a file it was asked to
// send, nor with another callback's token.
TEST_F(SubmitTest, ForgedLazyCheckIsRefused) {
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        // The variables of the request to send a file are passed to a different callback,
        // dm-LazyCheck. They are genuine, but were issued for another function, and that has to be
        // enough for a refusal.
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "status", "same");
        if (!cl.Send("dm-LazyCheck", v)) return false;
        // Then no content, only a "same" confirmation.
        return cl.Answer(m, true,
                         {{"digest", "4B9DD4E1ADB4E5D8E2C1A3E1C2E5D0A3"}, {"fileSize", "2"}, {"status", "same"}});
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "lazy", "-t"});
    std::string all = r.AllText();
    EXPECT_NE(all.find("Illegal command usage."), std::string::npos) << all;
    EXPECT_FALSE(r.HasMessage("Change 1 submitted.")) << all;
    EXPECT_EQ(Change(1).CHstatus & 1, 0);
    EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 1u);
    // The refused check must leave the opened file's row as it was, without a mark from the
    // callback.
    EXPECT_EQ(open[0].WOtampered, 0);
}

TEST_F(SubmitTest, FileNoLongerWritableFailsTheSubmit) {
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
    chmod(ws.Path("a.txt").c_str(), 0644);
    ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
    // The write right is taken away after the file was opened.
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_PROTECT, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        // Later protection lines override earlier ones, so the exclusion of a.txt has to follow
        // the line for the whole depot.
        const char *paths[] = {"//...", "-//depot/a.txt"};
        int perms[] = {255, 16};
        for (int i = 0; i < 2; i++) {
            DmrProtect p;
            p.PRseq = i;
            p.PRuser.Set("tester");
            p.PRhost.Set("*");
            p.PRperm = perms[i];
            p.PRmapflag = paths[i][0] == '-';
            // The flag doubles as an offset: it is 1 for a path with a leading dash, which skips
            // the dash, and 0 otherwise.
            p.PRdfile.Set(paths[i] + p.PRmapflag);
            t->Put(&p, &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    ws.Write("a.txt", "b\n");
    RunResult r = c.Run("user-submit", {}, {"-d", "two"});
    std::string all = r.AllText();
    EXPECT_NE(all.find("//depot/a.txt - no permission to lock file"), std::string::npos) << all;
    EXPECT_NE(all.find("Submit failed -- fix problems above then use 'q9 submit -c 2'."), std::string::npos) << all;
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    EXPECT_EQ(Change(2).CHstatus & 1, 0);
}

// A file opened behind its head: the submit names what it must resolve and
// writes that resolve; the next attempt is refused while the merge is
// pending, and nothing is locked or sent either time.
TEST_F(SubmitTest, StaleFileGetsItsResolveAndPendingMergesRefuse) {
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
    // The first round submits "b" as revision 2; the second opens the file again, changes it to
    // "c" and leaves it open for the part below.
    for (int i = 0; i < 2; i++) {
        chmod(ws.Path("a.txt").c_str(), 0644);
        ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
        ws.Write("a.txt", i ? "c\n" : "b\n");
        if (!i) { ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "two"}).HasMessage("Change 2 submitted.")); }
    }
    // Opened at #1 as if in a workspace that did not sync.
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        // The client path is enough to find the row. Get() fills in the rest, so only the two
        // revision numbers change when it is put back; writing a fresh row would lose the other
        // fields.
        DmrWorking w;
        w.WOcfile.Set("//t-ws/a.txt");
        ASSERT_TRUE(t->Get(&w, &e)) << ErrorText(e);
        w.WOhrev = w.WOwrev = 1;
        t->Put(&w, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "three"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - must resolve before submitting")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - must resolve #2")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Submit failed -- fix problems above then use 'q9 submit -c 3'.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Out of date files must be resolved or reverted.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    std::vector<DmrResolve> res = Rows<DmrResolve>(TBL_RESOLVE);
    // The resolve covers what lies between the revision the file was opened at and the head: from
    // 1, which the workspace has, up to 2.
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(S(res[0].RStfile), "//t-ws/a.txt");
    EXPECT_EQ(S(res[0].RSffile), "//depot/a.txt");
    EXPECT_EQ(res[0].RSsfrev, 1);
    EXPECT_EQ(res[0].RSefrev, 2);
    EXPECT_NE(res[0].RSstate & 0x1555, 0);
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 1u);
    // The working row now stands at the head revision with the resolve on record. This is why the
    // second attempt complains of a pending merge and not of an outdated file.
    EXPECT_EQ(open[0].WOwrev, 2);
    EXPECT_EQ(open[0].WOislocked & 1, 0);

    r = c.Run("user-submit", {}, {"-c", "3"});
    EXPECT_TRUE(r.HasMessage("//t-ws/a.txt - must resolve //depot/a.txt#2")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("must resolve before submitting")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Merges still pending -- use 'resolve' to merge files.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    EXPECT_EQ(Change(3).CHstatus & 1, 0);
    EXPECT_EQ(Rows<DmrWorking>(TBL_WORKING)[0].WOislocked & 1, 0);
}

// A file whose client path an additional ("&") view line now maps cannot
// be submitted: it is named and the submit fails before anything is
// locked or sent.
TEST_F(SubmitTest, AdditionallyMappedFileFailsTheSubmit) {
    mkdir(ws.Path("a").c_str(), 0755);
    ws.Write("a/x.txt", "x\n");
    Add({"a/x.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
    chmod(ws.Path("a/x.txt").c_str(), 0644);
    ASSERT_TRUE(c.Run("user-edit", {}, {"a/x.txt"}).Released());
    // The added line maps //depot/b/x.txt to //t-ws/a/x.txt as well, the very client path under
    // which //depot/a/x.txt is open. The first line still maps the opened file, so it has not left
    // the view.
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() +
                "\nView:\n\t//depot/... //t-ws/...\n\t&//depot/b/... //t-ws/a/...\n");
    RunResult r = c.Run("user-client", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("Client t-ws saved.")) << r.AllText();
    r = c.Run("user-submit", {}, {"-d", "two"});
    EXPECT_TRUE(
        r.HasMessage("//depot/a/x.txt - warning: cannot submit file that is additionally mapped in client's View"))
        << r.AllText();
    EXPECT_TRUE(r.HasMessage("File(s) couldn't be locked.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    EXPECT_EQ(Change(2).CHstatus & 1, 0);
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) EXPECT_EQ(w.WOislocked & 1, 0);
}

// A file of the change the client's view no longer maps is named and fails
// the submit; nothing is committed, so it is not left in a submitted change.
TEST_F(SubmitTest, FileOutsideTheViewFailsTheSubmit) {
    ws.Write("a.txt", "a\n");
    ws.Write("b.txt", "b\n");
    Add({"a.txt", "b.txt"});
    // The files go into a numbered change while both are still in the view; the view is narrowed
    // to a.txt afterwards, so b.txt is the one left outside.
    c.QueueForm(
        "Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tboth\nFiles:\n"
        "\t//depot/a.txt\n\t//depot/b.txt\n");
    RunResult r = c.Run("user-change", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("Change 1 created with 2 open file(s).")) << r.AllText();
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/a.txt //t-ws/a.txt\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client t-ws saved."));
    r = c.Run("user-submit", {}, {"-c", "1"});
    EXPECT_TRUE(r.HasMessage("//depot/b.txt - file(s) not in client view.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Submit failed -- fix problems above then use 'q9 submit -c 1'.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    EXPECT_EQ(Change(1).CHstatus & 1, 0);
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 2u);
    // a.txt could have been submitted alone, but a change goes in whole or not at all: both files
    // stay in change 1.
    for (const DmrWorking &w : open) EXPECT_EQ(w.WOchange, 1) << S(w.WOdfile);
}

// Between the transfer and the commit the file's lock is lost: the commit
// names the file and aborts, and the change stays pending.
TEST_F(SubmitTest, LockLostBeforeTheCommitAborts) {
    struct Case {
        const char *line;
        std::function<void(DbTable *work, DbTable *locks, Error *e)> change;
    } cases[] = {
        {"//depot/a.txt became unlocked!",
         [](DbTable *work, DbTable *locks, Error *e) {
             // Takes the lock off in both tables. The lock row is built from the working row, so
             // it has the same key, and Put replaces the old row instead of adding a second.
             DmrWorking w;
             w.WOcfile.Set("//t-ws/a.txt");
             if (!work->Get(&w, e)) return;
             w.WOislocked = 0;
             work->Put(&w, e);
             DmrLocks l;
             DmrLocks::SetFromWorking(l, w);
             locks->Put(&l, e);
         }},
        {"//depot/a.txt was just locked by someone on other-ws!",
         [](DbTable *work, DbTable *locks, Error *e) {
             // First gives up this client's own lock and then adds another workspace's lock on the
             // same file, so the commit can say who holds it and not merely that the lock is gone.
             DmrWorking w;
             w.WOcfile.Set("//t-ws/a.txt");
             if (!work->Get(&w, e)) return;
             w.WOislocked = 0;
             work->Put(&w, e);
             DmrLocks mine;
             DmrLocks::SetFromWorking(mine, w);
             locks->Put(&mine, e);
             DmrLocks l;
             l.LOdfile.Set("//depot/a.txt");
             l.LOclient.Set("other-ws");
             l.LOuser.Set("someone");
             l.LOaction = ActEdit;
             l.LOislocked = 1;
             locks->Put(&l, e);
         }},
    };
    int change = 1;
    ws.Write("a.txt", "a\n");
    Add({"a.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        chmod(ws.Path("a.txt").c_str(), 0644);
        // Clears what the previous round left open in its pending change, so that the edit below
        // opens the file in the default change again. The case with another client's lock comes
        // last, since nothing here removes that row.
        ASSERT_TRUE(c.Run("user-revert", {}, {"//..."}).Released());
        ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
        ws.Write("a.txt", k.line);
        c.SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
            if (Val(m, "confirm") == "dm-CommitSubmit")
                WithDm([&](Dm &dm) {
                    // The lock set lives inside this function and ends with it, before the
                    // confirmation is sent; the commit needs the same tables and would otherwise
                    // have to wait for the test.
                    DbLockSet ls(dm.Env());
                    DbTable *work = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
                    DbTable *locks = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
                    Error e;
                    ASSERT_TRUE(ls.Lock(&e));
                    k.change(work, locks, &e);
                    ASSERT_FALSE(e.Test()) << ErrorText(e);
                });
            return cl.Send(Val(m, "confirm"), TestClient::Echo(m));
        });
        RunResult r = c.Run("user-submit", {}, {"-d", "two"});
        // Each round fails and leaves its number used, so the expected numbers are 2 and then 3.
        change++;
        EXPECT_TRUE(r.HasMessage(k.line)) << r.AllText();
        std::string abort = "Submit aborted -- fix problems then use 'q9 submit -c " + std::to_string(change) + "'.";
        EXPECT_TRUE(r.HasMessage(abort)) << r.AllText();
        EXPECT_FALSE(r.HasMessage("submitted.")) << r.AllText();
        EXPECT_EQ(Change(change).CHstatus & 1, 0);
        c.SetHandler("client-Ack", TestClient::DefaultHandler("client-Ack"));
    }
}

// A branched file the plan can fill on the server: from a shareable
// source the new revision shares the source's archive (no content moves,
// no archive is written); a +S target gets a copy of its own.
TEST_F(SubmitAfterCommitTest, BranchedFilesTakeTheirSourceContent) {
    ws.Write("src.txt", "source text\n");
    Add({"src.txt"});
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "source"}).HasMessage("Change 1 submitted."));
    DmrRev src = Rev("//depot/src.txt", 1);
    struct {
        const char *file;
        int type;
        bool shared;
    } cases[] = {
        {"lazy.txt", 0, true},
        {"copy.txt", 0x80, false},
    };
    // Opened for branch with a resolved "branch from" record, as an
    // integration leaves them.
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *work = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
        DbTable *locks = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
        DbTable *res = ls.GetDb(TBL_RESOLVE, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        for (auto &k : cases) {
            // Files meant to be branched are set up as rows alone: nothing is written to the
            // workspace, so a request for content could not be met from there.
            DmrWorking w = kit::WorkingRow(StrBuf() << "//t-ws/" << k.file, StrBuf() << "//depot/" << k.file, "t-ws",
                                           "tester", 0, ActBranch);
            w.WOtype = k.type;
            work->Put(&w, &e);
            DmrLocks l;
            DmrLocks::SetFromWorking(l, w);
            locks->Put(&l, &e);
            DmrResolve r;
            r.RStfile.Set(w.WOcfile);
            r.RSffile.Set("//depot/src.txt");
            // The range runs from 0 to 1, which takes in the whole first revision of the source.
            // The state marks the record as already resolved, so the submit is not stopped by it.
            r.RSsfrev = 0;
            r.RSefrev = 1;
            r.RShow = HowBranchFrom;
            r.RSstate = 2;
            r.RSbfile.Set("//depot/src.txt");
            res->Put(&r, &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "branch"});
    ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("branch //depot/lazy.txt#1")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    for (auto &k : cases) {
        SCOPED_TRACE(k.file);
        std::string dfile = std::string("//depot/") + k.file;
        DmrRev n = Rev(dfile, 1);
        EXPECT_EQ(n.REaction, 3);
        EXPECT_EQ(Print(dfile), "source text\n");
        EXPECT_EQ(Hex(n.REdigest), Hex(src.REdigest));
        EXPECT_EQ(n.REsize, src.REsize);
        if (k.shared) {
            // The shared revision points at the source's archive file and revision and carries the
            // lazy mark. It takes the source's modification time too.
            EXPECT_EQ(S(n.REafile), "//depot/src.txt");
            EXPECT_EQ(S(n.REarev), "1.1");
            EXPECT_EQ(n.REalazy & 1, 1);
            EXPECT_EQ(n.REmodtime, src.REmodtime);
            EXPECT_FALSE(PathExists(Archive(dfile) + ",v"));
        } else {
            EXPECT_EQ(S(n.REafile), dfile);
            // The archive revision follows the change number and not the file's own revision: this
            // is #1 of copy.txt, made by change 2, hence 1.2.
            EXPECT_EQ(S(n.REarev), "1.2");
            EXPECT_EQ(n.REalazy & 1, 0);
        }
    }
    // The source's archive still holds its one revision.
    std::string log = ShellOutput("rlog " + Archive("//depot/src.txt") + ",v");
    EXPECT_NE(log.find("total revisions: 1"), std::string::npos) << log;
    EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVE).empty());
    // The archive map names where the source's archive is read as a lazy
    // copy, and only there.
    WithDm([&](Dm &dm) {
        Error e;
        // The test owns the map that GetArchMap returns, hence the unique_ptr. The left side of
        // the map holds archives and the right side the depot files that read them lazily.
        std::unique_ptr<ViewMap> lazy(dm.GetArchMap(0, &e));
        ASSERT_TRUE(lazy && !e.Test()) << ErrorText(e);
        StrBuf to;
        EXPECT_TRUE(lazy->Translate(LHS, StrRef("//depot/src.txt"), to));
        EXPECT_EQ(S(to), "//depot/lazy.txt");
        EXPECT_FALSE(lazy->Translate(RHS, StrRef("//depot/copy.txt"), to));
    });
}

}   // namespace

namespace {

// "submit.identity" of each kind: the identity the submitted change gets,
// its index row, and describe and changes showing it.
struct IdentityCase {
    const char *kind;       // the setting's value, null: unset
    const char *serverId;   // the server.id file, null: none
};

// Configure runs with the test's parameter, so each case gets a server of its own, with its kind
// of identity and its server.id file in place.
struct SubmitIdentityTest : SubmitTest, ::testing::WithParamInterface<IdentityCase> {
    void Configure() override {
        if (GetParam().kind) Config("any", "submit.identity", GetParam().kind);
        if (GetParam().serverId) root.Write("server.id", std::string(GetParam().serverId) + "\n");
    }
    static std::string Hex(const unsigned char *d) {
        char out[33];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator falls on the 33rd character of the buffer.
        for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02X", d[i]);
        return out;
    }
    // The checksum kind's text for one added revision, digested by md5sum.
    std::string ChecksumOf(const DmrRev &r) {
        // The date in the text is local time, so the test and the server must run in the same time
        // zone for the checksums to agree.
        time_t when = r.REdate;
        struct tm tmv;
        localtime_r(&when, &tmv);
        char date[64];
        snprintf(date, sizeof date, "%04d/%02d/%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        // The parts are joined without separators apart from the "#" before the revision, so their
        // order and exact formatting are all part of the checksum. A change of the server's date
        // format or letter case would show up here.
        const std::string text = S(r.REdfile) + "#" + std::to_string(r.RErev) + date + Hex(r.REdigest) + "add" +
                                 S(r.REafile) + S(r.REarev) + "1";
        ws.Write("identity.in", text);
        // md5sum reads standard input, and the first 32 characters are the digest. cut ends its
        // output with a newline, which has to come off before the comparison.
        std::string sum = ShellOutput("md5sum < " + ws.Path("identity.in") + " | cut -c1-32");
        for (char &ch : sum) ch = (char)toupper((unsigned char)ch);
        while (!sum.empty() && sum.back() == '\n') sum.pop_back();
        return sum;
    }
};

TEST_P(SubmitIdentityTest, SubmittedChangeGetsItsIdentity) {
    const IdentityCase &k = GetParam();
    ws.Write("a.txt", "one\n");
    Add({"a.txt"});
    RunResult r = c.Run("user-submit", {}, {"-d", "one"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // A server without an id cannot build the serverid kind of identity. This combination is
    // expected to fail the submit instead of giving the change an empty identity.
    const bool noServerId = k.kind && std::string(k.kind) == "serverid" && !k.serverId;
    if (noServerId) {
        EXPECT_TRUE(
            r.HasMessage("The change could not be submitted, because this server has no serverid, but the "
                         "submit.identity=serverid configuration requires that a serverid be used."))
            << r.AllText();
        EXPECT_EQ(Change(1).CHstatus & 1, 0) << "the change stays pending";
        EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
        EXPECT_TRUE(Rows<DmrChangeIdx>(TBL_CHANGEIDX).empty());
        return;
    }
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    const std::string id = S(Change(1).CHidentity);
    std::vector<DmrChangeIdx> index = Rows<DmrChangeIdx>(TBL_CHANGEIDX);
    // With the setting absent the submit works as usual, the identity stays empty and no index row
    // is written.
    if (!k.kind) {
        EXPECT_EQ(id, "");
        EXPECT_TRUE(index.empty());
        return;
    }
    const std::string kind = k.kind;
    if (kind == "uuid") {
        ASSERT_EQ(id.size(), 36u) << id;
        for (size_t i = 0; i < id.size(); i++) {
            // The usual text form of a UUID has groups of 8, 4, 4, 4 and 12 lower-case hex digits,
            // which puts the dashes at 8, 13, 18 and 23 and makes 36 characters.
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            EXPECT_TRUE(dash ? id[i] == '-' : (isdigit((unsigned char)id[i]) || (id[i] >= 'a' && id[i] <= 'f'))) << id;
        }
    } else if (kind == "checksum") {
        std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
        ASSERT_EQ(revs.size(), 1u);
        EXPECT_EQ(id, ChecksumOf(revs[0]));
    } else {
        // For the serverid kind the identity is the server's id, a comma and the change number:
        // "S1,1" for the first change.
        EXPECT_EQ(id, std::string(k.serverId) + ",1");
    }
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(S(index[0].CDidentity), id);
    EXPECT_EQ(index[0].CDchange, 1);

    // Shown by describe and changes, and found by describe -I.
    RunResult d = c.Run("user-describe", {{"tag", ""}}, {"-s", "1"});
    ASSERT_EQ(d.records.size(), 1u) << d.Describe();
    EXPECT_EQ(d.records[0].Value("changeIdentity"), id);
    RunResult l = c.Run("user-changes", {{"tag", ""}}, {});
    ASSERT_EQ(l.records.size(), 1u) << l.Describe();
    EXPECT_EQ(l.records[0].Value("changeIdentity"), id);
    // Goes the other way, from the identity to the change, which is what the index row is for.
    RunResult byId = c.Run("user-describe", {{"tag", ""}}, {"-s", "-I", id});
    ASSERT_EQ(byId.records.size(), 1u) << byId.Describe();
    EXPECT_EQ(byId.records[0].Value("change"), "1");

    // A second change gets an identity of its own.
    ASSERT_TRUE(c.Run("user-edit", {}, {"a.txt"}).Released());
    chmod(ws.Path("a.txt").c_str(), 0644);
    ws.Write("a.txt", "two\n");
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "two"}).HasMessage("Change 2 submitted."));
    // The kinds reach a different value in their own ways; with serverid, for instance, the second
    // change is "S1,2". An index row is added for it beside the first.
    EXPECT_NE(S(Change(2).CHidentity), id);
    EXPECT_EQ(Rows<DmrChangeIdx>(TBL_CHANGEIDX).size(), 2u);
}

// The last two cases share a kind and differ in the server id: one has it and succeeds, the other
// lacks it and must be refused.
INSTANTIATE_TEST_SUITE_P(Kinds, SubmitIdentityTest,
                         ::testing::Values(IdentityCase{nullptr, nullptr}, IdentityCase{"uuid", nullptr},
                                           IdentityCase{"checksum", nullptr}, IdentityCase{"serverid", "S1"},
                                           IdentityCase{"serverid", nullptr}));

}   // namespace
