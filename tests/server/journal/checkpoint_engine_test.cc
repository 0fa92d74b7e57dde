// Checkpoints, rotations and dumps of the real q9d, checked with outside
// tools: openssl and md5sum for the digest files, gzip for compressed
// files, diff for dump -> replay -> dump, and a checkpoint that the file
// system refuses (written to /dev/full) leaving the root as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

std::string Upper(std::string s) {
    for (auto &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// A root with rows, its journal counter at 7.
void Seed(const JRoot &r) {
    r.SetCounter("journal", "7");
    r.PutRevs({"//depot/a/one", "//depot/a/two", "//depot/b/three"});
}

}   // namespace

TEST(CheckpointEngine, NamesDigestFileAndJournalCounter) {
    struct Case {
        const char *flag;
        const char *ckp, *jnl;
        bool ckpGz, jnlGz;
    } cases[] = {
        // clang-format off
        {"", "checkpoint.8", "journal.7", false, false},
        {"-z", "checkpoint.8.gz", "journal.7.gz", true, true},
        {"-Z", "checkpoint.8.gz", "journal.7", true, false},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        JRoot r;
        Seed(r);
        Ran run = r.Q9(std::string(c.flag) + " -jc");
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(std::string("Checkpointing to ") + c.ckp + "..."), std::string::npos) << run.out;
        ASSERT_TRUE(r.Exists(c.ckp));
        ASSERT_TRUE(r.Exists(c.jnl));
        // The digest file always names the uncompressed checkpoint.
        std::string md5 = r.Read("checkpoint.8.md5");
        std::string text = c.ckpGz ? r.Sh("zcat checkpoint.8.gz").out : r.Read("checkpoint.8");
        std::string sum = r.Sh(c.ckpGz ? "zcat checkpoint.8.gz | md5sum | cut -c1-32"
                                       : "openssl dgst -md5 -r checkpoint.8 | cut -c1-32")
                              .out;
        EXPECT_EQ(md5, "MD5 (checkpoint.8) = " + Upper(sum.substr(0, 32)) + "\n");
        if (c.ckpGz) { EXPECT_EQ(r.Sh("gzip -t checkpoint.8.gz").status, 0); }
        if (c.jnlGz) { EXPECT_EQ(r.Sh("gzip -t journal.7.gz").status, 0); }
        // The checkpoint: header, rows, trailer and the end marker.
        EXPECT_EQ(text.rfind("@nx@ 0 ", 0), 0u) << text.substr(0, 80);
        EXPECT_EQ(LinesWith(text, "@nx@ 1 ").size(), 1u);
        EXPECT_EQ(LinesWith(text, "@pv@ ").size() >= 7, true) << text;
        EXPECT_NE(text.find("@db.counters@ @journal@ @8@"), std::string::npos) << text;
        // The rotated journal ends with its trailer; the new one starts
        // with a header and the counter's row.
        std::string old = c.jnlGz ? r.Sh("zcat journal.7.gz").out : r.Read("journal.7");
        std::vector<std::string> notes = LinesWith(old, "@nx@ ");
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.back().rfind("@nx@ 3 ", 0), 0u) << old;
        std::string live = r.Read("journal");
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << live;
        EXPECT_NE(live.find("@vv@ 1 @db.counters@ @journal@ @8@"), std::string::npos) << live;
        EXPECT_EQ(r.Counter("journal"), "8");
        // The checkpoint verifies and restores.
        std::string z = c.ckpGz ? "-z " : "";
        Ran v = r.Q9(z + "-jv checkpoint.8");
        EXPECT_EQ(v.status, 0) << v.out;
        JRoot b("q9jnlb");
        Ran rep = b.Q9(z + "-jr " + Quote(r.Path(c.ckp)));
        EXPECT_EQ(rep.status, 0) << rep.out;
        EXPECT_EQ(b.Counter("journal"), "8");
    }
}

TEST(CheckpointEngine, HistoryRowsOfACheckpointShareTheirStart) {
    JRoot r;
    Seed(r);
    ASSERT_EQ(r.Q9("-z -jc").status, 0);
    std::vector<DmrCkpHist> rows = r.History();
    ASSERT_EQ(rows.size(), 2u);
    const DmrCkpHist *ckp = nullptr, *jnl = nullptr;
    for (const auto &row : rows) (row.CKtype == CKH_CHECKPOINT ? ckp : jnl) = &row;
    ASSERT_TRUE(ckp && jnl);
    EXPECT_EQ(ckp->CKstart, jnl->CKstart);
    EXPECT_EQ(ckp->CKwho, jnl->CKwho);
    EXPECT_EQ(ckp->CKjnum, 8);
    EXPECT_EQ(jnl->CKjnum, 7);
    EXPECT_STREQ(ckp->CKjfile.Text(), "checkpoint.8.gz");
    EXPECT_STREQ(jnl->CKjfile.Text(), "journal.7.gz");
    // The command line's options, no admin suffix.
    EXPECT_EQ(ckp->CKflags.StartsWith("-r ", 3), true) << ckp->CKflags.Text();
    EXPECT_TRUE(ckp->CKflags.EndsWith(" -J journal -z  -j c")) << ckp->CKflags.Text();
    EXPECT_STREQ(jnl->CKflags.Text(), ckp->CKflags.Text());
    StrBufDict tagged;
    CkpHistFormat(*ckp, tagged);
    EXPECT_STREQ(tagged.GetVar("type")->Text(), "checkpoint");
    EXPECT_STREQ(tagged.GetVar("jtype")->Text(), "text+C");
    EXPECT_EQ(tagged.GetVar("failed"), nullptr);
    std::string md5 = r.Read("checkpoint.8.md5");
    EXPECT_EQ(std::string(tagged.GetVar("jdigest")->Text()), md5.substr(md5.size() - 33, 32));
    EXPECT_EQ(std::to_string(ckp->CKjsize), r.Sh("stat -c %s checkpoint.8.gz | tr -d '\\n'").out);
}

TEST(CheckpointEngine, DumpReplayedIntoAnEmptyRootDumpsTheSame) {
    JRoot a;
    Seed(a);
    ASSERT_EQ(a.Q9("-jc").status, 0);
    ASSERT_EQ(a.Q9("-jd d1").status, 0);
    JRoot b("q9jnlb");
    Ran rep = b.Q9("-jr " + Quote(a.Path("checkpoint.8")));
    ASSERT_EQ(rep.status, 0) << rep.out;
    EXPECT_NE(rep.out.find("will be created if missing..."), std::string::npos) << rep.out;
    ASSERT_EQ(b.Q9("-jd d2").status, 0);
    Ran diff = a.Sh("diff d1 " + Quote(b.Path("d2")) + " | grep '^[<>]'");
    // Only the dump's header and trailer notes differ, with the end
    // marker (the writer's pid) and the last checkpoint action, which
    // says "completed" on one side and "restored" on the other.
    int differing = 0;
    for (const std::string &line : LinesWith(diff.out, "")) {
        if (line.empty()) continue;
        differing++;
        std::string rest = line.substr(2);
        EXPECT_TRUE(rest.rfind("@nx@ 2 ", 0) == 0 || rest.rfind("@nx@ 3 ", 0) == 0 || rest.rfind("@ex@ ", 0) == 0 ||
                    rest.rfind("@pv@ 1 @db.counters@ @lastCheckpointAction@ ", 0) == 0)
            << line;
    }
    EXPECT_LE(differing, 8) << diff.out;
    EXPECT_NE(LinesWith(a.Read("d1"), "@pv@ ").size(), 0u);
    EXPECT_NE(b.Counter("lastCheckpointAction").find(") checkpoint restored"), std::string::npos);
    EXPECT_NE(a.Counter("lastCheckpointAction").find(") checkpoint completed"), std::string::npos);
}

TEST(CheckpointEngine, DumpForms) {
    JRoot r;
    Seed(r);
    struct Case {
        const char *args;
        int status;
        const char *file;       // the dump written, or null
        const char *mustHave;   // in the output (or the file)
        bool notes;             // header and trailer written
        bool onlyRev;
    } cases[] = {
        // clang-format off
        {"-jd db.rev", 255, nullptr, "Cannot specify db name db.rev as a dump file name.", false, false},
        {"-jd", 255, nullptr, "Must specify dump file.", false, false},
        // An unknown table, or an option after the file, dumps nothing.
        {"-jd refused db.nosuch", 255, nullptr, "Table db.nosuch not known.", false, false},
        {"-jd refused -P 'if://depot/a/one'", 255, nullptr, "Usage:", false, false},
        {"-jd refused db.rev db.have", 255, nullptr, "Usage:", false, false},
        {"-jd one db.rev", 0, "one", "@db.rev@", true, true},
        {"-p 20 -jd old", 0, "old", "@db.rev@", false, false},
        {"-K db.rev,db.have -jd lists", 0, "lists", "@db.counters@", true, false},
        {"-k db.rev,db.counters -jd two", 0, "two", "@db.counters@", true, false},
        {"-z -jd zipped", 0, "zipped.gz", "", true, false},
        {"-jds seq", 0, "seq", "@44@ 1 2 0 0 0 @", true, false},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Ran run = r.Q9(c.args);
        EXPECT_EQ(run.status, c.status) << run.out;
        if (!c.file) {
            EXPECT_NE(run.out.find(c.mustHave), std::string::npos) << run.out;
            EXPECT_FALSE(r.Exists("refused"));
            EXPECT_FALSE(r.Exists("refused.md5"));
            continue;
        }
        std::string text = std::string(c.file).find(".gz") != std::string::npos
                               ? r.Sh(std::string("zcat ") + c.file).out
                               : r.Read(c.file);
        EXPECT_NE(text.find(c.mustHave), std::string::npos) << text;
        EXPECT_EQ(LinesWith(text, "@nx@ 2 ").size(), c.notes ? 1u : 0u) << text;
        EXPECT_EQ(LinesWith(text, "@nx@ 3 ").size(), c.notes ? 1u : 0u) << text;
        if (!c.notes) { EXPECT_TRUE(LinesWith(text, "@nx@").empty()) << text; }
        if (c.onlyRev) {
            for (const auto &line : LinesWith(text, "@pv@ ")) EXPECT_NE(line.find("@db.rev@"), std::string::npos);
            EXPECT_NE(run.out.find("Dumping to one..."), std::string::npos);
        }
        EXPECT_TRUE(r.Exists(std::string(c.file).substr(0, std::string(c.file).find(".gz")) + ".md5"));
    }
    // Lists that conflict with a table argument, and the "-k" table names.
    EXPECT_EQ(r.Q9("-k db.rev -jd f db.rev").status, 255);
    EXPECT_NE(r.Q9("-k db.nosuch -jd f").out.find("Table db.nosuch not known."), std::string::npos);
    // History: one dump row per file dump, with the table name in flags;
    // the compressed dump still recorded as text.
    int dumps = 0;
    for (const auto &row : r.History()) {
        if (row.CKtype != CKH_DUMP) continue;
        dumps++;
        StrBufDict tagged;
        CkpHistFormat(row, tagged);
        EXPECT_STREQ(tagged.GetVar("jtype")->Text(), "text");
        if (row.CKjfile == "one") { EXPECT_TRUE(row.CKflags.EndsWith(" (db.rev)")) << row.CKflags.Text(); }
    }
    EXPECT_EQ(dumps, 6);
    EXPECT_EQ(r.Read("lists").find("@db.rev@"), std::string::npos);
    EXPECT_EQ(r.Read("lists").find("@db.have@"), std::string::npos);
}

TEST(CheckpointEngine, DumpToStandardOutputKeepsNoDigestOrHistory) {
    JRoot r;
    Seed(r);
    Ran run = r.Q9("-jd -", false);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("@nx@ 2 ", 0), 0u) << run.out.substr(0, 100);
    EXPECT_NE(run.out.find("@db.rev@ @//depot/a/one@"), std::string::npos);
    EXPECT_FALSE(r.Exists("-.md5"));
    EXPECT_TRUE(r.History().empty());
}

// The checkpoint file goes to /dev/full: no space. Nothing of it is kept:
// the live journal holds no trailer, no journal is rotated; the failure is
// in the history. The counter's move, durable in the live journal before
// the checkpoint, stays also on a journal without an opening (a replica
// may have taken it). The next checkpoint takes the number this one would
// have taken, and it replays.
TEST(CheckpointEngine, FailedCheckpointLeavesTheRootAsItWas) {
    JRoot r;
    Seed(r);
    std::string before = r.Read("journal");
    ASSERT_EQ(r.Sh("ln -s /dev/full site.ckp.8").status, 0);
    Ran bad = r.Q9("-jc site");
    EXPECT_EQ(bad.status, 255) << bad.out;
    EXPECT_NE(bad.out.find("No space left on device"), std::string::npos) << bad.out;
    EXPECT_EQ(r.Counter("journal"), "8");
    std::string after = r.Read("journal");
    ASSERT_GE(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_TRUE(LinesWith(after, "@nx@ 3 ").empty()) << after;
    EXPECT_FALSE(r.Exists("site.jnl.7"));
    EXPECT_FALSE(r.Exists("site.ckp.8.md5"));
    std::vector<DmrCkpHist> rows = r.History();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].CKtype, CKH_CHECKPOINT);
    EXPECT_EQ(rows[0].CKfailed, 1);
    StrBufDict tagged;
    CkpHistFormat(rows[0], tagged);
    ASSERT_NE(tagged.GetVar("errmsg"), nullptr);
    EXPECT_NE(std::string(tagged.GetVar("errmsg")->Text()).find("No space left"), std::string::npos);

    Ran good = r.Q9("-jc site");
    ASSERT_EQ(good.status, 0) << good.out;
    EXPECT_TRUE(r.Exists("site.ckp.8"));
    EXPECT_TRUE(r.Exists("site.jnl.7"));
    EXPECT_EQ(r.Counter("journal"), "8");
    EXPECT_EQ(r.Q9("-jv site.ckp.8").status, 0);
    JRoot b("q9jnlb");
    EXPECT_EQ(b.Q9("-jr " + Quote(r.Path("site.ckp.8"))).status, 0);
    EXPECT_EQ(b.Counter("journal"), "8");
}

TEST(CheckpointEngine, RotationOnlyAndPrefixes) {
    JRoot r;
    Seed(r);
    r.Sh("mkdir sub");
    Ran run = r.Q9("-jj sub/site");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(r.Exists("sub/site.jnl.7"));
    EXPECT_FALSE(r.Exists("sub/site.ckp.8"));
    std::vector<DmrCkpHist> rows = r.History();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].CKtype, CKH_JOURNAL);
    EXPECT_EQ(r.Counter("journal"), "8");
    // Rotating an empty-but-for-header journal again gives the next number.
    ASSERT_EQ(r.Q9("-jj sub/site").status, 0);
    EXPECT_TRUE(r.Exists("sub/site.jnl.8"));
    EXPECT_EQ(r.Q9("-jv sub/site.jnl.8").status, 0);
    // Without an argument the configured prefix names the files.
    ASSERT_EQ(r.Q9("-c 'set any#journalPrefix=sub/conf'").status, 0);
    ASSERT_EQ(r.Q9("-jc").status, 0);
    EXPECT_TRUE(r.Exists("sub/conf.ckp.10"));
    EXPECT_TRUE(r.Exists("sub/conf.jnl.9"));
}

// The rotation fails (its target is a directory, or in none): the live
// journal loses its trailer again, and the checkpoint made before the
// rotation is not kept either. The counter's move stays, as on a journal
// that opens with its number (below).
TEST(CheckpointEngine, FailedRotationLeavesTheRootAsItWas) {
    struct Case {
        const char *prepare;
        const char *args;
        const char *gone;
    } cases[] = {
        // clang-format off
        {"mkdir site.jnl.7", "-jc site", "site.ckp.8"},
        {"mkdir site.jnl.7.gz", "-z -jc site", "site.ckp.8.gz"},
        {"true", "-jj nodir/site", "nodir/site.jnl.7"},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        JRoot r;
        Seed(r);
        std::string before = r.Read("journal");
        ASSERT_EQ(r.Sh(c.prepare).status, 0);
        Ran bad = r.Q9(c.args);
        EXPECT_EQ(bad.status, 255) << bad.out;
        // The journal as it was, then at most the counter's change and its
        // undo; no trailer.
        std::string after = r.Read("journal");
        EXPECT_EQ(after.substr(0, before.size()), before);
        EXPECT_TRUE(LinesWith(after, "@nx@ 3 ").empty()) << after;
        std::vector<std::string> counters = LinesWith(after, "@pv@ 1 @db.counters@ @journal@ ");
        EXPECT_EQ(counters.back(), "@pv@ 1 @db.counters@ @journal@ @8@ ");
        EXPECT_EQ(r.Counter("journal"), "8");
        EXPECT_FALSE(r.Exists(c.gone));
        EXPECT_FALSE(r.Exists("site.ckp.8.md5"));
        bool failedRow = false;
        for (const auto &row : r.History()) failedRow |= row.CKtype == CKH_JOURNAL && row.CKfailed;
        EXPECT_TRUE(failedRow);
        // Once the obstacle is gone the same numbers are taken.
        ASSERT_EQ(r.Sh("rm -rf site.jnl.7 site.jnl.7.gz && mkdir -p nodir").status, 0);
        Ran good = r.Q9(c.args);
        EXPECT_EQ(good.status, 0) << good.out;
        EXPECT_TRUE(r.Exists(c.gone));
        EXPECT_EQ(r.Counter("journal"), "8");
    }
}

// The same failures on a journal that opens with its number (one a
// rotation started): the counter's move, durable in the live journal
// before the failure, may have been replayed by a replica, whose replay
// never lowers the counter, so it stays, and the next rotation turns the
// live journal over as that number, with no counter move of its own.
TEST(CheckpointEngine, AFailedRotationOfAnOpenedJournalKeepsTheCountersMove) {
    struct Case {
        const char *prepare;
        const char *args;
        const char *gone;
    } cases[] = {
        // clang-format off
        {"mkdir site.jnl.7", "-jc site", "site.ckp.8"},
        {"mkdir site.jnl.7.gz", "-z -jc site", "site.ckp.8.gz"},
        {"true", "-jj nodir/site", "nodir/site.jnl.7"},
        {"ln -s /dev/full site.ckp.8", "-jc site", "site.jnl.7"},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        JRoot r;
        r.SetCounter("journal", "6");
        ASSERT_EQ(r.Q9("-jj").status, 0);
        r.PutRevs({"//depot/a/one", "//depot/a/two"});
        const std::string before = r.Read("journal");
        ASSERT_EQ(before.rfind("@nx@ 2 ", 0), 0u);
        ASSERT_EQ(r.Sh(c.prepare).status, 0);
        Ran bad = r.Q9(c.args);
        EXPECT_EQ(bad.status, 255) << bad.out;
        EXPECT_NE(bad.out.find("The journal counter stays at 8"), std::string::npos) << bad.out;
        EXPECT_EQ(bad.out.find("was not rotated: nothing"), std::string::npos) << bad.out;
        EXPECT_EQ(bad.out.find("nothing of either"), std::string::npos) << bad.out;
        EXPECT_EQ(r.Counter("journal"), "8");
        // The journal as it was, then the counter's move alone; no trailer.
        const std::string after = r.Read("journal");
        EXPECT_EQ(after.substr(0, before.size()), before);
        EXPECT_TRUE(LinesWith(after, "@nx@ 3 ").empty()) << after;
        EXPECT_EQ(LinesWith(after, "@pv@ 1 @db.counters@ @journal@ ").back(), "@pv@ 1 @db.counters@ @journal@ @8@ ");
        EXPECT_FALSE(r.Exists(c.gone));
        EXPECT_FALSE(r.Exists("site.ckp.8.md5"));

        ASSERT_EQ(r.Sh("rm -rf site.jnl.7 site.jnl.7.gz site.ckp.8 && mkdir -p nodir").status, 0);
        Ran good = r.Q9(c.args);
        ASSERT_EQ(good.status, 0) << good.out;
        EXPECT_TRUE(r.Exists(c.gone));
        EXPECT_EQ(r.Counter("journal"), "8");
        const std::string rotated =
            std::string(c.args).find("-z") != std::string::npos
                ? r.Sh("zcat site.jnl.7.gz").out
                : r.Read(std::string(c.args).find("nodir") != std::string::npos ? "nodir/site.jnl.7" : "site.jnl.7");
        EXPECT_EQ(rotated.rfind(after, 0), 0u) << rotated;
        EXPECT_EQ(LinesWith(rotated, "@nx@ 3 ").size(), 1u) << rotated;
        EXPECT_EQ(LinesWith(r.Read("journal"), "@vv@ 1 @db.counters@ @journal@ @8@ ").size(), 1u);
    }
}

namespace {

// The text up to and with the trailer: all but the final marker line.
size_t UpToTheEndMarker(const std::string &text) { return text.rfind("\n@ex@ ") + 1; }

}   // namespace

// A root padded so that its checkpoint's trailer ends where the writer's
// buffer (the default 16384 bytes) fills, and one byte off either way.
// Each checkpoint ends trailer, "ex", verifies and replays into a new root.
TEST(CheckpointEngine, ATrailerThatFillsTheBufferIsFollowedByTheEndMarkerAlone) {
    const size_t block = 16384;
    // The length the padding adds to, measured on a root with a short pad.
    size_t base = 0, trailer = 0;
    {
        JRoot a;
        Seed(a);
        a.SetCounter("pad", "x");
        ASSERT_EQ(a.Q9("-jc").status, 0);
        std::string text = a.Read("checkpoint.8");
        ASSERT_EQ(text.find("@mx@"), std::string::npos) << "one block";
        base = UpToTheEndMarker(text);
        trailer = base - (text.rfind("\n@nx@ 1 ") + 1);
        ASSERT_LT(base + 1000, block);
    }
    struct Case {
        const char *what;
        size_t upToEnd;   // the length of the records up to and with the trailer
        size_t blocks;
    } cases[] = {
        // clang-format off
        {"the trailer fills the buffer by one byte", block + 1,           1},
        {"the trailer begins at the buffer's size",  block + trailer,     1},
        {"the trailer ends at the buffer's size",    block,               1},
        {"the last row fills the buffer",            block + trailer + 1, 2},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        JRoot r;
        Seed(r);
        const std::string pad(1 + c.upToEnd - base, 'x');
        r.SetCounter("pad", pad.c_str());
        ASSERT_EQ(r.Q9("-jc").status, 0);
        std::string text = r.Read("checkpoint.8");
        std::vector<std::string> lines = LinesWith(text, "");
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        std::string records;
        for (const std::string &line : lines)
            if (line.rfind("@mx@ ", 0) != 0) records += line + "\n";
        ASSERT_EQ(UpToTheEndMarker(records), c.upToEnd) << "the padding put the trailer elsewhere";
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2].rfind("@nx@ 1 ", 0), 0u) << lines[lines.size() - 2];
        EXPECT_EQ(lines.back().rfind("@ex@ ", 0), 0u) << lines.back();
        EXPECT_EQ(LinesWith(text, "@ex@ ").size(), 1u);
        EXPECT_EQ(LinesWith(text, "@mx@ ").size(), c.blocks - 1);
        Ran v = r.Q9("-jv checkpoint.8");
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out.find("trailer found"), std::string::npos) << v.out;
        JRoot b("q9jnlb");
        Ran rep = b.Q9("-jr " + Quote(r.Path("checkpoint.8")));
        EXPECT_EQ(rep.status, 0) << rep.out;
        EXPECT_EQ(b.Counter("pad"), pad);
        EXPECT_EQ(b.Counter("journal"), "8");
    }
}

// Checkpoints that earlier writers left when the trailer filled a block end
// trailer, "mx", "ex": they still verify and replay. Other lines after the
// trailer still fail.
TEST(CheckpointEngine, StoredCheckpointsWithTheTrailersBlockMarkerStillVerify) {
    JRoot r;
    Seed(r);
    ASSERT_EQ(r.Q9("-jc").status, 0);
    const std::string text = r.Read("checkpoint.8");
    const size_t end = UpToTheEndMarker(text);
    const std::string body = text.substr(0, end), ex = text.substr(end);
    const std::string mx = "@mx@" + ex.substr(4);
    const std::string row = "@pv@ 1 @db.counters@ @late@ @1@ \n";
    struct Case {
        const char *what;
        std::string tail;
        bool verifies;
    } cases[] = {
        {"the trailer's block marker, then the end marker", mx + ex, true},
        {"the end marker alone", ex, true},
        {"an end marker, then a block marker", ex + mx, false},
        {"two block markers", mx + mx, false},
        {"two end markers", ex + ex, false},
        {"a row after the trailer", row + ex, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        r.Sh("rm -f stored.ckp");
        {
            std::ofstream out(r.Path("stored.ckp"), std::ios::binary);
            out << body << c.tail;
        }
        Ran v = r.Q9("-jv stored.ckp");
        EXPECT_EQ(v.status == 0, c.verifies) << v.out;
        EXPECT_EQ(v.out.find("trailer found on line") == std::string::npos, c.verifies) << v.out;
        if (!c.verifies) continue;
        JRoot b("q9jnlb");
        Ran rep = b.Q9("-jr " + Quote(r.Path("stored.ckp")));
        EXPECT_EQ(rep.status, 0) << rep.out;
        EXPECT_EQ(b.Counter("journal"), "8");
    }
}
