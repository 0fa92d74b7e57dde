// verify through q9d beyond the ordinary revisions: revisions of an
// archive depot (-A), unload files (-U, against md5sum of their text),
// shelved revisions (-S), one read per shared archive (-z), the integrity
// event of every status, the long option names, and -t on a replica, where
// a damaged archive has its transfer from the master scheduled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Moves on by one character after a match, so overlapping matches count too.
size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Upper-case digits, as DmvFmtDigest gives them in the expected lines; the file name and the
// trailing newline are cut off.
std::string Md5Of(const std::string &path) {
    std::string out = ShellOutput("md5sum '" + path + "' | cut -c1-32 | tr a-f A-F");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Fixture of the verify tests: two submitted files, depots for archived and unloaded revisions,
// and a log that takes the integrity events. Expected output is built from the table rows, so the
// tests compare whole lines.
struct VerifyKindsTest : ReportServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("arch", 4);
        Depot("unload", 5);
        // These two settings belong together: one names the log file, the other sends the
        // integrity events to it.
        Config("any", "serverlog.file.1", root.Path("integrity.json").c_str());
        Config("any", "serverlog.events.1", "integrity");
    }
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        RunShell("mkdir -p " + ws.Path("d"));
        ws.Write("d/a.txt", "alpha\n");
        ws.Write("d/b.txt", "beta\n");
        // With text+F each revision is a plain file of its own, so md5sum, truncate and rm can
        // work on the archive directly.
        ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+F", "d/a.txt", "d/b.txt"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "files"}).HasMessage("submitted."));
    }
    // A missing row is recorded as a failure but does not stop the test, which goes on with a
    // default row.
    DmrRev Row(int table, const std::string &file) {
        for (const DmrRev &r : Rows<DmrRev>(table))
            if (S(r.REdfile) == file) return r;
        ADD_FAILURE() << "no row for " << file;
        return DmrRev();
    }
    // Gives the path without a .gz ending, so it fits uncompressed archives; the unload test
    // builds its paths itself.
    std::string Path(const DmrRev &r) { return root.Path(S(r.REafile).substr(2) + ",d/" + S(r.REarev)); }
    // Builds the line verify should print, such as "//depot/d/a.txt#1 - add change 1 (text+F)"
    // followed by the digest and, for a damaged file, a status like BAD!. A row with revision 0,
    // as a shelved one, shows as #none.
    std::string Line(const DmrRev &r, const std::string &digest, const std::string &status = "") {
        return S(r.REdfile) + (r.RErev ? "#" + std::to_string(r.RErev) : std::string("#none")) + " - " +
               S(DmvFmtAction(r.REaction, 99)) + " change " + std::to_string(r.REchange) + " (" +
               S(DmvFileType::Fmt(r.REtype, true)) + ") " + digest + (status.empty() ? "" : " " + status);
    }
};

TEST_F(VerifyKindsTest, ArchiveDepotRevisions) {
    Ok(Untagged("user-archive", {"-D", "arch", "//depot/d/a.txt"}));
    DmrRev bucket = Row(TBL_REVBX, "//arch/depot/d/a.txt");
    const std::string digest = S(DmvFmtDigest(bucket.REdigest));
    // Checks the recorded digest against the file first, so a failure further down is not blamed
    // on verify.
    ASSERT_EQ(digest, Md5Of(Path(bucket)));
    RunResult r = Untagged("user-verify", {"-A", "//arch/..."});
    Ok(r);
    EXPECT_EQ(Lines(r), Line(bucket, digest));
    // The live revision is archived: nothing to read there.
    RunResult live = Untagged("user-verify", {"-q", "//depot/..."});
    // The intact b.txt prints nothing either, because -q leaves out the revisions that pass.
    EXPECT_EQ(Lines(live), "");

    RunShell("truncate -s 2 " + Path(bucket));
    r = Untagged("user-verify", {"--archive", "//arch/..."});
    // For a bad archive the line shows the digest of what is in the file now, not the recorded
    // one, hence Md5Of after the truncation.
    EXPECT_EQ(Lines(r), Line(bucket, Md5Of(Path(bucket)), "BAD!"));
    EXPECT_EQ(r.WorstSeverity(), 3);

    // -u records into the bucket row, never into db.rev.
    DmrRev forgotten = bucket;
    memset(forgotten.REdigest, 0, 16);
    forgotten.REsize = -1;
    PutRow(TBL_REVBX, &forgotten);
    // Kept as text before -u runs; the comparison at the end shows that the write went to the
    // bucket table alone.
    const std::string rev = [&] {
        std::string out;
        WithDm([&](Dm &dm) { out = kit::TableText(dm, TBL_REV); });
        return out;
    }();
    Ok(Untagged("user-verify", {"-A", "-u", "//arch/..."}));
    DmrRev now = Row(TBL_REVBX, "//arch/depot/d/a.txt");
    // -u takes the file as it stands, so the row now describes the truncated archive, with its 2
    // bytes.
    EXPECT_EQ(S(DmvFmtDigest(now.REdigest)), Md5Of(Path(bucket)));
    EXPECT_EQ(now.REsize, 2);
    WithDm([&](Dm &dm) { EXPECT_EQ(kit::TableText(dm, TBL_REV), rev); });
}

TEST_F(VerifyKindsTest, UnloadFiles) {
    ASSERT_TRUE(c.Run("user-tag", {}, {"-l", "rel", "//depot/..."}).Released());
    // The unload runs from a workspace that does not exist, and the name is set back afterwards
    // for the later commands.
    c.SetVar("client", "no-such-ws");
    RunResult u = c.Run("user-unload", {}, {"-l", "rel"});
    c.SetVar("client", "t-ws");
    Ok(u);
    DmrRev ux = Row(TBL_REVUX, "//unload/label/rel.ckp");
    std::string path = root.Path(S(ux.REafile).substr(2)) + ",d/1.0";
    // The low four bits of the archive type tell whether the file was stored compressed, which
    // decides its name and how its text is read.
    if ((ux.REatype & 0xf) == 3) path += ".gz";
    const std::string text = ws.Path("rel.text");
    RunShell(((ux.REatype & 0xf) == 3 ? "zcat '" : "cat '") + path + "' > " + text);
    ASSERT_EQ(S(DmvFmtDigest(ux.REdigest)), Md5Of(text));

    RunResult r = Untagged("user-verify", {"-U", "//unload/..."});
    Ok(r);
    EXPECT_EQ(Lines(r), Line(ux, Md5Of(text)));

    // Missing digest and size: -u records those of the file.
    DmrRev forgotten = ux;
    memset(forgotten.REdigest, 0, 16);
    forgotten.REsize = -1;
    PutRow(TBL_REVUX, &forgotten);
    Ok(Untagged("user-verify", {"-U", "-u", "//unload/..."}));
    DmrRev now = Row(TBL_REVUX, "//unload/label/rel.ckp");
    EXPECT_EQ(S(DmvFmtDigest(now.REdigest)), Md5Of(text));
    // The size must come back as the unload itself had recorded it.
    EXPECT_EQ(now.REsize, ux.REsize);

    // A compressed one: the digest of its text.
    ASSERT_TRUE(c.Run("user-tag", {}, {"-l", "zipped", "//depot/..."}).Released());
    c.SetVar("client", "no-such-ws");
    Ok(c.Run("user-unload", {}, {"-l", "zipped", "-z"}));
    c.SetVar("client", "t-ws");
    DmrRev zx = Row(TBL_REVUX, "//unload/label/zipped.ckp");
    ASSERT_EQ(zx.REatype & 0xf, 3);
    const std::string zpath = root.Path(S(zx.REafile).substr(2)) + ",d/1.0.gz";
    const std::string ztext = ws.Path("zipped.text");
    RunShell("zcat '" + zpath + "' > " + ztext);
    RunResult z = Untagged("user-verify", {"-U", "//unload/label/zipped.ckp"});
    Ok(z);
    // The expected digest comes from the output of zcat, so a verify that hashed the gzip file
    // itself would fail here.
    EXPECT_EQ(Lines(z), Line(zx, Md5Of(ztext)));

    RunShell("rm '" + path + "'");
    r = Untagged("user-verify", {"-U", "//unload/label/rel.ckp"});
    // With no file to read, the line carries the digest recorded in the row, which still equals
    // that of the saved text.
    EXPECT_EQ(Lines(r), Line(ux, Md5Of(text), "MISSING!"));
    r = Untagged("user-verify", {"-U", "//unload/client/..."});
    // Two labels are unloaded but no client, so the pattern matches nothing and the message says
    // so.
    EXPECT_EQ(Lines(r), "//unload/client/... - no such unloaded client(s), label(s), or task stream(s).");
}

TEST_F(VerifyKindsTest, ShelvedRevisions) {
    c.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tshelf\n");
    // The submit in SetUp took change 1, so this one is 2, the number used below.
    ASSERT_TRUE(c.Run("user-change", {}, {"-i"}).HasMessage("Change 2 created."));
    ASSERT_TRUE(c.Run("user-edit", {}, {"-c", "2", "d/b.txt"}).Released());
    RunShell("rm -f " + ws.Path("d/b.txt"));
    ws.Write("d/b.txt", "beta shelved\n");
    RunResult sh = c.Run("user-shelve", {}, {"-c", "2"});
    ASSERT_LT(sh.WorstSeverity(), 2) << sh.Describe();
    std::vector<DmrRev> shelved = Rows<DmrRev>(TBL_REVSH);
    ASSERT_EQ(shelved.size(), 1u);
    const DmrRev &s = shelved[0];
    RunResult r = Untagged("user-verify", {"-S", "//depot/..."});
    Ok(r);
    EXPECT_EQ(Lines(r),
              Line(s, ShellOutput("printf 'beta shelved\\n' | md5sum | cut -c1-32 | tr a-f A-F").substr(0, 32)));
    // The shelf by its change; a file it does not hold has none.
    EXPECT_EQ(Lines(Untagged("user-verify", {"-S", "//depot/...@=2"})), Lines(r));
    EXPECT_EQ(Lines(Untagged("user-verify", {"-S", "//depot/d/a.txt@=2"})), "//depot/d/a.txt@=2 - no such file(s).");
    RunShell("rm " + Path(s));
    r = Untagged("user-verify", {"--shelved", "-q", "//depot/..."});
    EXPECT_NE(Lines(r).find(" MISSING!"), std::string::npos) << r.Describe();
    // No newline in the joined lines means there is just one line, the one for the missing
    // archive.
    EXPECT_EQ(Count(Lines(r), "\n"), 0u) << Lines(r);
}

TEST_F(VerifyKindsTest, OneReadPerSharedArchive) {
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(
            c.Run("user-populate", {}, {"-d", "copy", "//depot/d/a.txt", "//depot/lazy" + std::to_string(i) + "/a.txt"})
                .Released());
    RunResult all = Untagged("user-verify", {"//depot/....txt"});
    // Ten lazy copies plus a.txt and b.txt make 12 revisions, each with its own line.
    EXPECT_EQ(Count(Lines(all) + "\n", "\n"), 12u) << Lines(all);
    RunResult once = Untagged("user-verify", {"-z", "//depot/....txt"});
    // The copies share the archive of a.txt, so two archives remain, and each is reported once.
    EXPECT_EQ(Count(Lines(once) + "\n", "\n"), 2u) << Lines(once);
    EXPECT_EQ(Count(Lines(once), "a.txt#1"), 1u) << Lines(once);
    // With batches of 10 the 12 revisions do not fit into one, so an archive seen in the first
    // batch must still be known in the next.
    RunResult omit = Untagged("user-verify", {"--omit-lazy", "-m", "25", "-b", "10", "//depot/....txt"});
    EXPECT_EQ(Lines(omit), Lines(once));
}

TEST_F(VerifyKindsTest, EveryStatusIsAnIntegrityEvent) {
    // One archive removed and one cut short, so both kinds of status turn up in the same run.
    RunShell("rm " + Path(Row(TBL_REV, "//depot/d/a.txt")));
    RunShell("truncate -s 1 " + Path(Row(TBL_REV, "//depot/d/b.txt")));
    RunResult r = Untagged("user-verify", {"-q", "//depot/..."});
    EXPECT_EQ(r.WorstSeverity(), 3);
    const std::string log = ReadFileBytes(root.Path("integrity.json"));
    EXPECT_EQ(Count(log, "\"f_integrityEvent\": \"1\""), 2u) << log;
    EXPECT_NE(log.find("//depot/d/a.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("MISSING!"), std::string::npos) << log;
    EXPECT_NE(log.find("BAD!"), std::string::npos) << log;
}

// A replica's archives: a missing one is scheduled for transfer from the
// master in rdb.lbr, and reported without failing the command.
TEST_F(VerifyKindsTest, TransferScheduledOnAReplica) {
    kit::ClosedPort master;
    Config("any", "lbr.replication", "readonly");
    Config("any", "db.replication", "readonly");
    Config("any", "Q9TARGET", ("127.0.0.1:" + std::to_string(master.Port())).c_str());
    kit::TestClient replica;
    // Spawned after the settings above, so that this second server starts as a replica on the same
    // root.
    ASSERT_TRUE(Spawn(replica));
    DmrRev a = Row(TBL_REV, "//depot/d/a.txt");
    RunShell("rm " + Path(a));
    // Without the tag variable the answer comes as plain text lines, the form that Line builds.
    replica.UnsetVar("tag");
    RunResult r = replica.Run("user-verify", {}, {"-t", "-q", "//depot/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Lines(r), Line(a, S(DmvFmtDigest(a.REdigest)), "MISSING! (Transfer scheduled)"));
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    StrBuf dir(root.Dir().c_str());
    LbrStatus st(0, &dir);
    LbrStatusEntry en;
    Error e;
    std::vector<std::string> pending;
    while (st.Next(en, &e) != LS_DONE && !e.Test()) pending.push_back(S(en.file) + " " + S(en.rev));
    // Only the removed archive is queued. The intact b.txt must not appear, and neither may a
    // second entry for a.txt.
    EXPECT_EQ(pending, (std::vector<std::string>{"//depot/d/a.txt " + S(a.REarev)}));
}

// The same replica arrangement with lbr.replication set to shared: -t is refused as a whole,
// though no archive is damaged.
TEST_F(VerifyKindsTest, SharedArchivesRefuseTransfers) {
    kit::ClosedPort master;
    Config("any", "lbr.replication", "shared");
    Config("any", "db.replication", "readonly");
    Config("any", "Q9TARGET", ("127.0.0.1:" + std::to_string(master.Port())).c_str());
    kit::TestClient replica;
    ASSERT_TRUE(Spawn(replica));
    RunResult r = replica.Run("user-verify", {}, {"-t", "//depot/..."});
    EXPECT_TRUE(r.HasMessage("This command is not used with a replica server which uses lbr.replication=shared."))
        << r.Describe();
}

// A revision obliterated after verify -u read its batch, while verify reads
// its archive (a FIFO here, so the read waits for the test), stays
// obliterated: the write-back finds the row gone and writes nothing.
TEST_F(VerifyKindsTest, RowObliteratedDuringTheCheckIsNotWrittenBack) {
    for (const char *f : {"//depot/d/a.txt", "//depot/d/b.txt"}) {
        DmrRev r = Row(TBL_REV, f);
        // Without a recorded digest and size -u has something to write for both rows; with them
        // the write-back would not be put to the test.
        memset(r.REdigest, 0, 16);
        r.REsize = -1;
        PutRow(TBL_REV, &r);
    }
    const std::string fifo = Path(Row(TBL_REV, "//depot/d/a.txt"));
    RunShell("rm " + fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A second client with its own server process, because c has to run the obliterate while this
    // one is held in its read.
    kit::TestClient v;
    ASSERT_TRUE(Spawn(v));
    v.UnsetVar("tag");
    RunResult verified;
    std::thread run([&] { verified = v.Run("user-verify", {}, {"-u", "-b", "1", "//depot/d/..."}); });
    // Open returns once verify has opened the archive for reading.
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Runs between verify's open and the first byte of the archive, so the row disappears after it
    // was read and before its digest is known.
    RunResult o = Untagged("user-obliterate", {"-y", "//depot/d/a.txt"});
    EXPECT_TRUE(o.Released()) << o.Describe();
    EXPECT_EQ(write(fd, "alpha\n", 6), 6);
    // Closing the pipe gives verify its end of file. It has to happen before the join, or both
    // sides would wait for each other.
    close(fd);
    run.join();
    ASSERT_TRUE(verified.Released()) << verified.Describe();
    for (const DmrRev &r : Rows<DmrRev>(TBL_REV)) EXPECT_NE(S(r.REdfile), "//depot/d/a.txt") << "written back";
    for (const DmrRev &r : Rows<DmrRev>(TBL_REVHX)) EXPECT_NE(S(r.REdfile), "//depot/d/a.txt") << "head written back";
    // The other row, still as read, takes its digest.
    EXPECT_EQ(S(DmvFmtDigest(Row(TBL_REV, "//depot/d/b.txt").REdigest)), Md5Of(Path(Row(TBL_REV, "//depot/d/b.txt"))));
}

TEST_F(VerifyKindsTest, RowLimitAcrossBatches) {
    // Fourteen copies of two files plus the two originals make 30 revisions, more than the limit
    // of 25.
    for (int i = 0; i < 14; i++)
        ASSERT_TRUE(
            c.Run("user-populate", {}, {"-d", "copy", "//depot/d/...", "//depot/c" + std::to_string(i) + "/..."})
                .Released());
    // At 10 rows a batch the limit falls in the middle of the third, after 10 + 10 + 5, so it has
    // to be counted over all batches and not anew in each.
    RunResult r = Untagged("user-verify", {"-m", "25", "-b", "10", "//depot/..."});
    Ok(r);
    std::string all = Lines(r) + "\n";
    std::vector<std::string> lines;
    // Splits at the newlines; the one added to all above lets the last line be found as well.
    for (size_t p = 0, q; (q = all.find('\n', p)) != std::string::npos; p = q + 1)
        lines.push_back(all.substr(p, q - p));
    EXPECT_EQ(lines.size(), 25u) << all;
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, unique returns the end only when there are no equal neighbours, so a row read
    // again at a batch boundary would show.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << all;
    // In the order of the revisions: the first 25 of the 30.
    RunResult whole = Untagged("user-verify", {"//depot/..."});
    EXPECT_EQ(Lines(whole).substr(0, Lines(r).size()), Lines(r));
}

}   // namespace
