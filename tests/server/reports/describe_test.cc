// describe through q9d on changes made by real submits: the untagged
// blocks, differences equal to GNU diff of the two revisions, -s, tagged
// file variables and missing changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dm/forms/dmjob.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// From A1 to A2 the second line changes and a sixth is added, so a plain diff holds one change
// hunk (2c2) and one append hunk (5a6), and both kinds are compared with GNU's output.
const std::string A1 = "one\ntwo\nthree\nfour\nfive\n";
const std::string A2 = "one\n2\nthree\nfour\nfive\nsix\n";
// The explicit lengths are needed because the data holds a zero byte, at which construction from a
// plain C string would stop. They must be kept in step with the literals: 3 bytes plus " bin" is
// 7, and the extra "!" makes 8.
const std::string Bin1("\x01\x00\x02 bin", 7);
const std::string Bin2("\x01\x00\x03 bin!", 8);

// Fixture with two submitted changes: change 1 adds a.c and b.bin, change 2 edits both. The tests
// rely on these numbers and on a.c being listed before b.bin, so another submit added here would
// shift the numbers they expect.
struct DescribeTest : ReportServer {
    ScratchDir tmp{"q9diff"};

    void SetUp() override {
        ReportServer::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be tested here before its client and workspace are used.
        if (HasFatalFailure()) return;
        ws.Write("a.c", A1);
        ws.Write("b.bin", Bin1);
        Ok(c.Run("user-add", {}, {"a.c"}));
        Ok(c.Run("user-add", {}, {"-t", "binary", "b.bin"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"a.c", "b.bin"}));
        ws.Write("a.c", A2);
        ws.Write("b.bin", Bin2);
        // The description has two lines and no final newline. The tests expect each line indented
        // by a tab in the untagged form, and "second\nmore\n" with a newline added in the tagged
        // one.
        Ok(c.Run("user-submit", {}, {"-d", "second\nmore"}));
    }

    // Joins the text pieces of a run in order, so that a search can span several of them. File
    // lines such as "//depot/a.c#2 edit" are checked through HasMessage instead, on the run's
    // messages.
    std::string Text(const RunResult &r) {
        std::string out;
        for (const std::string &t : r.texts) out += t;
        return out;
    }
    // Returns what the system's diff prints for A1 against A2. The flags go into the shell command
    // unquoted, so an empty string gives the default format and "-u" the unified one.
    std::string GnuDiff(const char *flags) {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // completely written before diff reads them.
        std::ofstream(tmp.Path("a1")) << A1;
        std::ofstream(tmp.Path("a2")) << A2;
        return Shell(std::string("diff ") + flags + " '" + tmp.Path("a1") + "' '" + tmp.Path("a2") + "'");
    }
};

TEST_F(DescribeTest, DifferencesEqualGnuDiff) {
    RunResult r = Untagged("user-describe", {"2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string text = Text(r);
    // A reverse search limited to position 0 matches only at the start, so nothing may come before
    // the change's header line.
    EXPECT_EQ(text.rfind("Change 2 by tester@t-ws on ", 0), 0u) << text;
    EXPECT_NE(text.find("\n\n\tsecond\n\tmore\n\nAffected files ...\n\n"), std::string::npos) << text;
    EXPECT_TRUE(r.HasMessage("//depot/a.c#2 edit")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.bin#2 edit")) << r.AllText();
    const std::string head = "\n==== //depot/a.c#2 (text) ====\n\n";
    size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    // The next header is searched with its leading newline, which therefore stays out of the body.
    // For text ending "> six\n\n==== " the body ends with "> six\n", just as GNU's output does.
    // With no further header the body runs to the end of the text.
    size_t next = text.find("\n==== ", at + head.size());
    std::string body =
        text.substr(at + head.size(), next == std::string::npos ? std::string::npos : next - at - head.size());
    std::string gnu = GnuDiff("");
    // Without this check, a diff command that printed nothing would compare equal to an empty
    // body.
    ASSERT_FALSE(gnu.empty());
    EXPECT_EQ(body, gnu);
    // A binary edit shows its header only.
    const std::string bhead = "\n==== //depot/b.bin#2 (binary) ====\n\n";
    size_t b = text.find(bhead);
    ASSERT_NE(b, std::string::npos) << text;
    // Right after the binary header there may be only another header or the end of the text.
    // Anything else would be content shown for a binary file.
    EXPECT_TRUE(text.substr(b + bhead.size()).find("==== ") == 0 || b + bhead.size() == text.size()) << text;

    RunResult u = Untagged("user-describe", {"-du", "2"});
    std::string ut = Text(u);
    size_t uat = ut.find(head);
    ASSERT_NE(uat, std::string::npos) << ut;
    std::string gnuU = GnuDiff("-u");
    // GNU's two file-name lines are left out.
    gnuU = gnuU.substr(gnuU.find('\n', gnuU.find('\n') + 1) + 1);
    // Only as many characters as GNU printed are compared, because the block of b.bin follows in
    // the same text.
    EXPECT_EQ(ut.substr(uat + head.size(), gnuU.size()), gnuU) << ut;
}

TEST_F(DescribeTest, ShortFormAndMissingChanges) {
    // The missing change is named first on purpose: change 1 must still be described after the
    // message about 999.
    RunResult r = Untagged("user-describe", {"-s", "999", "1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("999 - no such changelist.")) << r.AllText();
    std::string text = Text(r);
    EXPECT_NE(text.find("Change 1 by tester@t-ws on "), std::string::npos) << text;
    EXPECT_EQ(text.find("Differences"), std::string::npos) << text;
    EXPECT_TRUE(r.HasMessage("//depot/a.c#1 add")) << r.AllText();

    // The two options exclude each other, since one reads the argument as a former number and the
    // other as an identity. Together they give the usage message.
    RunResult bad = Untagged("user-describe", {"-O", "-I", "1"});
    EXPECT_TRUE(bad.HasMessage("Usage: describe [-d<flags> -a -m max -s -S -f -O -I] changelist# ..."))
        << bad.AllText();
}

TEST_F(DescribeTest, MaxFilesAndAddedContents) {
    // Change 2 has two files, so a limit of 1 keeps a.c and drops b.bin.
    RunResult m = Untagged("user-describe", {"-s", "-m", "1", "2"});
    EXPECT_TRUE(m.HasMessage("//depot/a.c#2 edit")) << m.AllText();
    EXPECT_FALSE(m.HasMessage("//depot/b.bin#2 edit")) << m.AllText();

    // Added files show in the differences only with -a, as their text.
    std::string plain = Text(Untagged("user-describe", {"1"}));
    EXPECT_EQ(plain.find("==== //depot/a.c#1"), std::string::npos) << plain;
    std::string added = Text(Untagged("user-describe", {"-a", "1"}));
    const std::string head = "\n==== //depot/a.c#1 (text) ====\n\n";
    size_t at = added.find(head);
    ASSERT_NE(at, std::string::npos) << added;
    // The file's text follows the header directly, without diff markers. Comparing just A1.size()
    // characters leaves out whatever comes after it.
    EXPECT_EQ(added.substr(at + head.size(), A1.size()), A1);
}

TEST_F(DescribeTest, TaggedFileVariables) {
    RunResult r = c.Run("user-describe", {{"tag", ""}}, {"-s", "2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const kit::TaggedRecord &t = r.records[0];
    EXPECT_EQ(t.Value("change"), "2");
    EXPECT_EQ(t.Value("status"), "submitted");
    EXPECT_EQ(t.Value("desc"), "second\nmore\n");
    EXPECT_EQ(t.Value("depotFile0"), "//depot/a.c");
    EXPECT_EQ(t.Value("rev0"), "2");
    EXPECT_EQ(t.Value("action0"), "edit");
    EXPECT_EQ(t.Value("type0"), "text");
    // The size is that of the submitted content, here 26 bytes: 4 + 2 + 6 + 5 + 5 + 4 for the six
    // lines of A2.
    EXPECT_EQ(t.Value("fileSize0"), std::to_string(A2.size()));
    // The doubled backslashes reach the shell as \n, which its printf turns into line ends. The
    // text repeats A2 by hand, so a change to A2 must be made here too.
    std::string md5 = Shell("printf '" + std::string("one\\n2\\nthree\\nfour\\nfive\\nsix\\n") + "' | md5sum");
    std::string up;
    // md5sum prints 32 lower-case hex digits and then a file name, while the server reports upper
    // case. Hence the cut and the conversion.
    for (char ch : md5.substr(0, 32)) up += (char)toupper((unsigned char)ch);
    EXPECT_EQ(t.Value("digest0"), up);
    EXPECT_EQ(t.Value("depotFile1"), "//depot/b.bin");
    EXPECT_EQ(t.Value("type1"), "binary");
}

// Rows written straight into the root, for the states no command here
// makes yet (moves, shelves, renumbered and damaged changes).
struct DescribeRowsTest : DescribeTest {
    // Finds a stored revision by scanning the whole table, to be used as a template for new rows.
    // With no match it returns a default row and reports no failure, so callers must ask for a
    // revision that SetUp submitted.
    DmrRev Rev(const char *file, int rev) {
        DmrRev r;
        for (const DmrRev &x : Rows<DmrRev>(TBL_REV))
            if (x.REdfile == file && x.RErev == rev) r = x;
        return r;
    }
    void Counter(const char *name, const char *value) {
        DmrCounter row;
        row.COname.Set(name);
        row.COvalue.Set(value);
        PutRow(TBL_COUNTERS, &row);
    }
};

TEST_F(DescribeRowsTest, JobsFixedByTheChange) {
    // The form is queued before the command because "-i" makes user-job read it as input. The job
    // starts as open, so the closed status checked below comes from user-fix.
    c.QueueForm("Job: new\nStatus: open\nUser: tester\nDescription:\n\tcrash on start\n");
    Ok(c.Run("user-job", {}, {"-i"}));
    Ok(c.Run("user-fix", {}, {"-c", "2", "job000001"}));
    std::string text = Text(Untagged("user-describe", {"-s", "2"}));
    size_t jobs = text.find("Jobs fixed ...\n\njob000001 on ");
    ASSERT_NE(jobs, std::string::npos) << text;
    EXPECT_NE(text.find(" by tester *closed*\n\n\tcrash on start\n", jobs), std::string::npos) << text;
    // The jobs block has to come before the list of files.
    EXPECT_LT(jobs, text.find("Affected files ..."));
    RunResult t = c.Run("user-describe", {{"tag", ""}}, {"-s", "2"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("job0"), "job000001");
    EXPECT_EQ(t.records[0].Value("jobstat0"), "closed");
}

// A move/add in change 3 of //depot/c.c from //depot/a.c#2 (its archive
// shared with the source, as a lazy copy would).
TEST_F(DescribeRowsTest, MovedFilesWithTheirSources) {
    Counter("change", "3");
    Change(3, 3, 0x01, "tester", "move\n");
    // Copying the whole row of a.c#2 keeps its archive and content fields. Only the name,
    // revision, action and change are replaced, so c.c#1 has the same content as its source.
    DmrRev moved = Rev("//depot/a.c", 2);
    moved.REdfile.Set("//depot/c.c");
    moved.RErev = 1;
    moved.REaction = ActMoveAdd;
    moved.REchange = 3;
    PutRow(TBL_REV, &moved);
    DmrRevCx x;
    // The same revision is also entered under its change number, with file, revision and action
    // equal to those in the revision row above.
    x.RXchange = 3;
    x.RXdfile.Set("//depot/c.c");
    x.RXrev = 1;
    x.RXaction = ActMoveAdd;
    PutRow(TBL_REVCX, &x);
    DmrInteged in;
    in.INtfile.Set("//depot/c.c");
    in.INffile.Set("//depot/a.c");
    // This record ties the new file to its source. Its end revisions, 2 for the source and 1 for
    // the target, are those in the expected line "//depot/c.c#1 moved from //depot/a.c#2".
    in.INsfrev = 0;
    in.INefrev = 2;
    in.INstrev = 0;
    in.INetrev = 1;
    in.INhow = HowMovedFrom;
    in.INchange = 3;
    PutRow(TBL_INTEGED, &in);

    std::string text = Text(Untagged("user-describe", {"3"}));
    EXPECT_NE(text.find("\nMoved files ...\n"), std::string::npos) << text;
    RunResult u = Untagged("user-describe", {"3"});
    EXPECT_TRUE(u.HasMessage("//depot/c.c#1 moved from //depot/a.c#2")) << u.AllText();
    // The same content: a header and no differences.
    EXPECT_NE(text.find("==== //depot/c.c#1 (text) ====\n\n"), std::string::npos) << text;
    RunResult t = c.Run("user-describe", {{"tag", ""}}, {"3"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("fromFile0"), "//depot/a.c");
    EXPECT_EQ(t.records[0].Value("fromRev0"), "2");
    // With -s no source is read.
    RunResult s = c.Run("user-describe", {{"tag", ""}}, {"-s", "3"});
    ASSERT_EQ(s.records.size(), 1u) << s.Describe();
    EXPECT_EQ(s.records[0].Get("fromFile0"), nullptr);
    EXPECT_EQ(Text(Untagged("user-describe", {"-s", "3"})).find("Moved files"), std::string::npos);
}

// Shelf of change 4: an edit of a.c opened at #2, its content that of #2.
TEST_F(DescribeRowsTest, ShelvedFilesWithMinusS) {
    Counter("change", "4");
    Change(4, 4, 0x02, "tester", "shelved\n");
    // The shelf takes two rows, a working row and a revision row, and both must name change 4 and
    // the same depot file. The revision number stays 2 in the copied row, which is why the output
    // says a.c#2.
    DmrWorking w = kit::WorkingRow("//4/a.c", "//depot/a.c", "4", "tester", 2, ActEdit, 4);
    PutRow(TBL_WORKINGX, &w);
    DmrRev r = Rev("//depot/a.c", 2);
    r.REaction = ActEdit;
    r.REchange = 4;
    PutRow(TBL_REVSH, &r);

    std::string text = Text(Untagged("user-describe", {"-S", "4"}));
    EXPECT_NE(text.find("Shelved files ...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("==== //depot/a.c#2 (text) ====\n"), std::string::npos) << text;
    RunResult u = Untagged("user-describe", {"-S", "4"});
    EXPECT_TRUE(u.HasMessage("//depot/a.c#2 edit")) << u.AllText();
    // Without -S the pending change shows its opened files: none here.
    RunResult plain = Untagged("user-describe", {"4"});
    EXPECT_FALSE(plain.HasMessage("//depot/a.c#2 edit")) << plain.AllText();
    EXPECT_NE(Text(plain).find("Affected files ...\n"), std::string::npos);
    RunResult t = c.Run("user-describe", {{"tag", ""}}, {"-S", "4"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    // Only the presence of this variable is checked, whatever its value.
    EXPECT_NE(t.records[0].Get("shelved"), nullptr);
    EXPECT_EQ(t.records[0].Value("depotFile0"), "//depot/a.c");
    EXPECT_EQ(t.records[0].Value("rev0"), "2");
}

TEST_F(DescribeRowsTest, FormerNumbersRestrictedAndDamagedChanges) {
    Counter("change", "9");
    // Change 7 carries 5 as its former number. With -O the argument 5 must therefore find change
    // 7, while 6, which no change had, is reported as unknown.
    Change(7, 5, 0x01, "tester", "renumbered\n");
    WithDm([&](Dm &dm) {
        DmrChange ch;
        Error e;
        // The row is read, altered and written back so that its other columns survive. A fatal
        // assertion in this lambda leaves only the lambda, and the test body goes on after it.
        ASSERT_GT(dm.GetChange(7, ch, 0, &e), 0);
        ch.CHidentity.Set("ident-7");
        dm.PutChange(ch, nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    Change(8, 8, 0x05, "other", "secret\n");
    // The null description stands for a change whose description row is absent, unlike an empty
    // text.
    Change(9, 9, 0x01, "tester", nullptr);
    RunResult t = c.Run("user-describe", {{"tag", ""}}, {"-O", "-s", "5"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("change"), "7");
    EXPECT_EQ(t.records[0].Value("oldChange"), "5");
    EXPECT_EQ(t.records[0].Value("desc"), "renumbered\n");
    EXPECT_TRUE(Untagged("user-describe", {"-O", "6"}).HasMessage("Change 6 unknown.")) << "no change was made as 6";
    RunResult byIdentity = c.Run("user-describe", {{"tag", ""}}, {"-I", "-s", "ident-7"});
    ASSERT_EQ(byIdentity.records.size(), 1u) << byIdentity.Describe();
    EXPECT_EQ(byIdentity.records[0].Value("change"), "7");

    // Another user's restricted change with nothing visible keeps its text.
    RunResult hidden = c.Run("user-describe", {{"tag", ""}}, {"-s", "8"});
    ASSERT_EQ(hidden.records.size(), 1u) << hidden.Describe();
    EXPECT_EQ(hidden.records[0].Value("desc"), "<description: restricted, no permission to view>\n");
    RunResult forced = c.Run("user-describe", {{"tag", ""}}, {"-s", "-f", "8"});
    ASSERT_EQ(forced.records.size(), 1u) << forced.Describe();
    EXPECT_EQ(forced.records[0].Value("desc"), "secret\n");

    // The damaged change comes first, to show that its error does not end the command before
    // change 1 is described.
    RunResult damaged = Untagged("user-describe", {"9", "1"});
    ASSERT_TRUE(damaged.Released()) << damaged.Describe();
    EXPECT_TRUE(damaged.HasMessage("Change 9 description missing!")) << damaged.AllText();
    EXPECT_NE(Text(damaged).find("Change 1 by "), std::string::npos) << "the next argument is described";
}

TEST_F(DescribeRowsTest, MissingPriorRevisionIsNotedOnceAndNotDiffed) {
    // Obliterated history: a.c#1 is gone.
    DmrRev r1 = Rev("//depot/a.c", 1);
    // Change 2 then has a.c#2 with no revision 1 to compare it with, though the file must still be
    // listed and still get its header.
    DeleteRow(TBL_REV, &r1);
    RunResult r = Untagged("user-describe", {"2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    int notes = 0;
    // Each matching message adds one, so a note given both for the file list and for the
    // differences would count as 2 and fail.
    for (const kit::ClientMessage &m : r.messages)
        notes += m.Text().find(
                     "Unable to show the differences for file //depot/a.c because the revision prior to "
                     "#2 is missing") != std::string::npos;
    EXPECT_EQ(notes, 1) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.c#2 edit")) << r.AllText();
    std::string text = Text(r);
    size_t head = text.find("==== //depot/a.c#2 (text) ====\n\n");
    ASSERT_NE(head, std::string::npos) << text;
    EXPECT_EQ(text.find("@@", head), std::string::npos) << text;
    EXPECT_EQ(text.find("2a", head), std::string::npos) << text;
}

TEST_F(DescribeTest, DiffHeaderNamesBothTypesWhenTheyDiffer) {
    // Revision 3 becomes text+k while revision 2 is text. The header gives the new type first and
    // then the old one; when they agree, as in the other tests, it shows just one.
    Ok(c.Run("user-edit", {}, {"-t", "text+k", "a.c"}));
    ws.Write("a.c", A2 + "seven\n");
    Ok(c.Run("user-submit", {}, {"-d", "type change"}));
    std::string text = Text(Untagged("user-describe", {"3"}));
    EXPECT_NE(text.find("==== //depot/a.c#3 (text+k/text) ====\n"), std::string::npos) << text;
}

// A shelf is read under its change's shared entity lock: describe -S waits
// while the lock file is held; describe of a submitted change does not.
TEST_F(DescribeRowsTest, ShelfWaitsForItsChangeLock) {
    Counter("change", "4");
    Change(4, 4, 0x02, "tester", "shelved\n");
    kit::TestClient other;
    // The waiting command needs a connection of its own, as c has to stay free for the describe
    // that must not wait.
    ASSERT_TRUE(Spawn(other));
    other.SetWorkspace(ws.Dir());
    other.SetVar("client", "t-ws");
    LockHolder holder;
    HoldLock(holder, "change", "4");

    // This runs on the test's own thread while the lock is held, so if describing a submitted
    // change needed that lock, the test would stop here.
    EXPECT_NE(Text(Untagged("user-describe", {"-s", "2"})).find("Change 2 by "), std::string::npos);
    std::atomic<bool> done{false};
    std::string text;
    std::thread shelf([&] {
        other.UnsetVar("tag");
        text = Text(other.Run("user-describe", {}, {"-s", "-S", "4"}));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // A describe that waits for the lock leaves the flag false however slow the machine is. The
    // check is not a fatal one because returning with the thread still joinable would end the
    // whole program.
    EXPECT_FALSE(done);
    // The release must come before the join, since the thread cannot finish while the lock is
    // held. The join in turn makes it right to read text here, which the thread has written.
    holder.Release();
    shelf.join();
    EXPECT_NE(text.find("Change 4 by "), std::string::npos) << text;
}

}   // namespace
