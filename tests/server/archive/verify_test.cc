// verify through q9d: statuses of damaged archives (made with truncate, rm
// and chmod on the real root), digests recorded by -u equal to md5sum and
// stat, batches, usage rules, and that neither a damaged archive nor a row
// changed meanwhile is ever written back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dmc/archive/dmverify.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// Copies by explicit length, so the result does not depend on the StrPtr being null-terminated.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Every test starts from change 1 with five revisions: four text files, kept as RCS files such as
// "a.txt,v", and one binary+F file, kept as a file of its own per revision, "e.bin,d/1.1". Tests
// damage these paths directly on disk, and the batch test relies on the total of five.
struct VerifyTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the commands below would run against a server that did not come up.
        if (HasFatalFailure()) return;
        RunShell("mkdir -p " + ws.Path("d"));
        for (const char *n : {"a", "b", "c", "d"}) ws.Write(std::string("d/") + n + ".txt", std::string(n) + " text\n");
        ws.Write("d/e.bin", std::string(300, 'x'));
        ASSERT_TRUE(c.Run("user-add", {}, {"d/a.txt", "d/b.txt", "d/c.txt", "d/d.txt"}).Released());
        ASSERT_TRUE(c.Run("user-add", {}, {"-t", "binary+F", "d/e.bin"}).Released());
        RunResult s = c.Run("user-submit", {}, {"-d", "files"});
        ASSERT_TRUE(s.HasMessage("submitted.")) << s.Describe();
    }
    // Reads the table afresh on each call and returns the first row found for the file, whatever
    // its revision. That is exact while a file has one revision; a test that adds a second must
    // get its digest another way.
    DmrRev Rev(const std::string &file) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == file) return r;
        ADD_FAILURE() << "no row for " << file;
        return DmrRev();
    }
    // Digest and size forgotten, as rows written before digests were kept.
    void Forget(const std::string &file) {
        // Changes a copy and puts it back, so all other fields of the stored row stay as the
        // submit left them.
        DmrRev r = Rev(file);
        memset(r.REdigest, 0, sizeof r.REdigest);
        r.REsize = -1;
        PutRow(TBL_REV, &r);
    }
    // Hashes with md5sum, so the expected digest does not come from the code under test. The
    // letters are turned to upper case because the server prints digests that way. The input file
    // sits in the workspace but is not added to the depot.
    std::string Md5(const std::string &content) {
        std::string f = ws.Path("md5.in");
        ws.Write("md5.in", content);
        std::string out = ShellOutput("md5sum " + f + " | cut -c1-32 | tr a-f A-F");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(VerifyTest, DamagedArchivesGetTheirStatusAndTheCommandFails) {
    std::string bin = root.Path("depot/d/e.bin,d/1.1");
    RunShell("truncate -s 100 " + bin);   // digest and size differ: "BAD!" wins
    // The RCS file disappears while its row stays, which is what separates " MISSING!" from "
    // BAD!".
    RunShell("rm " + root.Path("depot/d/a.txt,v"));
    struct Case {
        std::string file, status;
    } cases[] = {
        {"//depot/d/a.txt#1", " MISSING!"},
        {"//depot/d/b.txt#1", ""},
        {"//depot/d/c.txt#1", ""},
        {"//depot/d/e.bin#1", " BAD!"},
    };
    // The null entry stands for a run without an option. All three runs meet the same damage, so
    // the later ones would no longer find e.bin bad if an earlier one had recorded the truncated
    // content.
    for (const char *opt : std::vector<const char *>{"-s", "-v", nullptr}) {
        std::vector<std::string> args;
        if (opt) args.push_back(opt);
        args.push_back("//depot/...");
        RunResult r = Untagged("user-verify", args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
        // The newlines around the output let the search match whole lines. For an undamaged file
        // the wanted text ends right after the digest, so a line carrying an unexpected status
        // does not match.
        std::string lines = "\n" + Lines(r) + "\n";
        // Dropping the last two characters turns "//depot/d/a.txt#1" into the file name Rev looks
        // for; this fits single-digit revisions.
        for (const Case &k : cases) {
            // A bad revision shows the digest of what its archive holds.
            std::string digest = k.status == " BAD!"
                                     ? ShellOutput("md5sum " + bin + " | cut -c1-32 | tr a-f A-F")
                                     : S(DmvFmtDigest(Rev(k.file.substr(0, k.file.size() - 2)).REdigest));
            while (!digest.empty() && digest.back() == '\n') digest.pop_back();
            std::string type = k.file.find(".bin") != std::string::npos ? "binary+F" : "text";
            std::string want = "\n" + k.file + " - add change 1 (" + type + ") " + digest + k.status + "\n";
            EXPECT_NE(lines.find(want), std::string::npos) << (opt ? opt : "") << " " << want << lines;
        }
    }
}

TEST_F(VerifyTest, UnreadableArchiveIsBadOpenFailed) {
    // Root reads files whatever their mode, so chmod 000 would leave the archive readable and the
    // expected status could not occur.
    if (geteuid() == 0) GTEST_SKIP() << "running as root: an unreadable archive cannot be made";
    std::string f = root.Path("depot/d/b.txt,v");
    RunShell("chmod 000 " + f);
    RunResult r = Untagged("user-verify", {"//depot/d/b.txt"});
    // Restored before any expectation is checked, so the file does not stay unreadable. Rev below
    // reads the table, not the archive.
    RunShell("chmod 644 " + f);
    EXPECT_TRUE(r.HasMessage("//depot/d/b.txt#1 - add change 1 (text) " +
                             S(DmvFmtDigest(Rev("//depot/d/b.txt").REdigest)) + " BAD! (open failed)"))
        << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 3);
}

TEST_F(VerifyTest, QuietReportsOnlyBadRevisions) {
    RunResult clean = Untagged("user-verify", {"-q", "//depot/..."});
    Ok(clean);
    EXPECT_EQ(Lines(clean), "");
    RunShell("rm " + root.Path("depot/d/c.txt,v"));
    RunResult bad = Untagged("user-verify", {"-q", "//depot/..."});
    // Compares the whole output, so the line for c.txt must stand alone, without the four good
    // revisions.
    EXPECT_EQ(Lines(bad), "//depot/d/c.txt#1 - add change 1 (text) " +
                              S(DmvFmtDigest(Rev("//depot/d/c.txt").REdigest)) + " MISSING!");
}

TEST_F(VerifyTest, UpdateRecordsMissingDigestsAndSizesOfTheContent) {
    Forget("//depot/d/a.txt");
    Forget("//depot/d/e.bin");
    RunResult r = Untagged("user-verify", {"-u", "//depot/..."});
    Ok(r);
    // RCS's own co prints revision 1.1, giving the expected content and size independently of the
    // server's archive reader.
    std::string text = ShellOutput("co -q -p -r1.1 " + root.Path("depot/d/a.txt,v"));
    std::string bin = root.Path("depot/d/e.bin,d/1.1");
    struct Case {
        std::string file, content;
        int64_t size;
    } cases[] = {
        {"//depot/d/a.txt", text, (int64_t)text.size()},
        {"//depot/d/e.bin", std::string(300, 'x'), std::stoll(ShellOutput("stat -c %s " + bin))},
    };
    for (const Case &k : cases) {
        DmrRev row = Rev(k.file);
        EXPECT_EQ(S(DmvFmtDigest(row.REdigest)), Md5(k.content)) << k.file;
        EXPECT_EQ(row.REsize, k.size) << k.file;
        EXPECT_TRUE(r.HasMessage(k.file + "#1 - add change 1")) << r.Describe();
    }
    // Only the two rows lacked digests; now none does.
    EXPECT_FALSE(r.HasMessage("//depot/d/b.txt")) << r.Describe();
    // With digests and sizes recorded by the first run, the same command finds nothing to do and
    // says so instead of listing revisions.
    RunResult again = Untagged("user-verify", {"-u", "//depot/..."});
    EXPECT_TRUE(again.HasMessage("//depot/... - file(s) already have digests.")) << again.Describe();
}

TEST_F(VerifyTest, CorruptArchiveIsNeverRecordedAndStaysBad) {
    std::string bin = root.Path("depot/d/e.bin,d/1.1");
    // Overwrites the byte at offset 7, an "x", with "y". Without conv=notrunc dd would cut the
    // file to 8 bytes, and the size would give the damage away as well as the digest.
    RunShell("printf y | dd of=" + bin + " bs=1 seek=7 conv=notrunc 2>/dev/null");   // same size
    DmrRev before = Rev("//depot/d/e.bin");
    for (const char *opt : {"-v", "-s"}) {
        RunResult r = Untagged("user-verify", {opt, "//depot/d/e.bin"});
        EXPECT_TRUE(r.HasMessage("BAD!")) << opt << r.Describe();
        EXPECT_FALSE(r.HasMessage("filesize")) << opt << r.Describe();
        DmrRev after = Rev("//depot/d/e.bin");
        // Compares the raw 16 bytes of the stored digest, so a rewrite with the corrupt content's
        // digest would show here.
        EXPECT_EQ(memcmp(before.REdigest, after.REdigest, 16), 0) << opt;
        EXPECT_EQ(before.REsize, after.REsize) << opt;
    }
}

TEST_F(VerifyTest, BatchesCoverEveryRevisionOnceWithinTheLimit) {
    // With five revisions, "-b 1" needs a new batch after each row, where a wrong resume point
    // would repeat or skip one. "-m 3 -b 2" ends in the middle of the second batch.
    struct Case {
        std::vector<std::string> args;
        size_t lines;
    } cases[] = {
        {{"-b", "1", "//depot/..."}, 5},
        {{"-b", "2", "//depot/..."}, 5},
        {{"-m", "3", "-b", "2", "//depot/..."}, 3},
        {{"-m", "4", "//depot/..."}, 4},
        {{"-z", "-b", "1", "//depot/..."}, 5},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-verify", k.args);
        Ok(r);
        std::string all = Lines(r) + "\n";
        std::vector<std::string> seen;
        // The newline appended above closes the last line, so the loop collects it too. Empty
        // output would count as one empty line, which matches none of the expected counts.
        for (size_t p = 0, q; (q = all.find('\n', p)) != std::string::npos; p = q + 1)
            seen.push_back(all.substr(p, q - p));
        EXPECT_EQ(seen.size(), k.lines) << all;
        std::vector<std::string> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        // After sorting, equal lines are neighbours, and unique returns the end if there are none.
        // Together with the count this shows that no revision was reported twice.
        EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << all;
    }
}

TEST_F(VerifyTest, UsageRules) {
    struct Case {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        {{"-u", "-v", "//depot/..."}, "Usage: verify"},
        {{"-t", "-u", "//depot/..."}, "Usage: verify"},
        {{"-S", "-z", "//depot/..."}, "Usage: verify"},
        {{"-U", "-A", "//depot/..."}, "Usage: verify"},
        {{"-b", "0", "//depot/..."}, "Usage: verify"},
        {{"-b", "-3", "//depot/..."}, "Usage: verify"},
        {{"-t", "//depot/..."}, "Verify -t only allowed on replica servers."},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-verify", k.args);
        // The trace prints the first two arguments, so a case added to the table needs at least
        // two.
        EXPECT_TRUE(r.HasMessage(k.text)) << k.args[0] << " " << k.args[1] << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3);
    }
}

// A row another command changed after the batch was read keeps its new
// state: the write-back compares before it writes.
TEST_F(VerifyTest, WriteBackLeavesARowChangedSinceItWasRead) {
    Forget("//depot/d/a.txt");
    DmrRev read = Rev("//depot/d/a.txt");
    DmrRev updated = read;
    // Size 8 differs from both the forgotten -1 and the true 7 bytes of "a text\n", so finding it
    // later proves that this row was written.
    updated.REsize = 8;
    updated.REdigest[0] = 1;
    DmrRev purged = read;
    purged.REaction = ActPurge;
    // Plays the other command: the table now holds a row that differs from "read" in its action.
    PutRow(TBL_REV, &purged);
    WithDm([&](Dm &dm) {
        Error e;
        EXPECT_FALSE(DmVerifyData::WriteBack(&dm, read, updated, 0, &e));
        // Losing to another change is a normal outcome, told by the return value and not by an
        // error.
        EXPECT_FALSE(e.Test());
    });
    DmrRev now = Rev("//depot/d/a.txt");
    EXPECT_EQ(now.REaction, 6);
    EXPECT_EQ(now.REsize, -1);
    // With the row as it was read back in place, the same call succeeds, so the refusal above came
    // from the changed row and not from the arguments.
    PutRow(TBL_REV, &read);
    WithDm([&](Dm &dm) {
        Error e;
        EXPECT_TRUE(DmVerifyData::WriteBack(&dm, read, updated, 0, &e));
    });
    EXPECT_EQ(Rev("//depot/d/a.txt").REsize, 8);
}

// A deleted revision is reported without reading an archive and without a
// status.
TEST_F(VerifyTest, DeletedRevisionHasNoStatus) {
    ASSERT_TRUE(c.Run("user-delete", {}, {"d/d.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "gone"}).HasMessage("submitted."));
    // Removed after the submit, so revision 1 has lost its archive while revision 2, the delete,
    // has none to look for.
    RunShell("rm " + root.Path("depot/d/d.txt,v"));
    RunResult r = Untagged("user-verify", {"//depot/d/d.txt"});
    // Revisions come newest first. The digest is computed from the content because the file now
    // has two rows and Rev might return the deleted one.
    EXPECT_EQ(Lines(r), "//depot/d/d.txt#2 - delete change 2 (text)\n//depot/d/d.txt#1 - add change 1 (text) " +
                            Md5("d text\n") + " MISSING!");
}

}   // namespace
