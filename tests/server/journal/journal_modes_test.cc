// The other journal modes of the real q9d: verification (its exit status
// is the failure count), replay of journals out of sequence, record
// filters of dumps, "-c" under all table locks, and the option checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

// A root at journal 7 with a checkpoint.8 of three revisions.
void Checkpointed(const JRoot &r) {
    r.SetCounter("journal", "7");
    r.PutRevs({"//depot/a/one", "//depot/a/two", "//depot/b/three"});
    Ran run = r.Q9("-jc");
    ASSERT_EQ(run.status, 0) << run.out;
}

}   // namespace

TEST(JournalVerify, FailureCountIsTheExitStatus) {
    struct Case {
        const char *name;
        const char *prepare;   // shell, on the copy "c" of checkpoint.8 and its c.md5
        int status;
        const char *says;
    } cases[] = {
        {"intact", "", 0, ""},
        {"one byte changed", "sed -i '0,/one@/s//onE@/' c", 1, "c: digest mismatch! Expected "},
        {"digest over CR LF ends",
         "sed 's/$/\\r/' c | md5sum | cut -c1-32 | tr a-f A-F | sed 's/^/MD5 (c) = /' > c.md5", 0, ""},
        {"digest file with CR LF ends", "sed -i 's/$/\\r/' c.md5", 0, ""},
        {"header on line 2", "rm c.md5 && sed -i '1i @nx@ 25 1 @44@ 1 0 0 0 0 @db.x@ @@ @@ @@ @@ ' c", 1,
         "c: header found on line 2"},
        {"trailer missing", "rm c.md5 && sed -i '/^@nx@ 1 /d' c", 1, "c: header/trailer mismatch (1)"},
        {"trailer moved and digest wrong",
         "sed -i '/^@nx@ 1 /d' c && echo '@nx@ 1 0 @44@ 0 0 0 0 0 @@ @@ @@ @@ @@ ' >> c", 2,
         "c: trailer found on line"},
        {"no notes at all", "rm c.md5 && sed -i '/^@nx@ [01] /d' c", 1, "c: header and trailer are missing"},
    };
    JRoot r;
    Checkpointed(r);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(r.Sh("cp checkpoint.8 c && sed 's/checkpoint.8/c/' checkpoint.8.md5 > c.md5").status, 0);
        if (*c.prepare) { ASSERT_EQ(r.Sh(c.prepare).status, 0); }
        Ran v = r.Q9("-jv c");
        EXPECT_EQ(v.status, c.status) << v.out;
        EXPECT_NE(v.out.find(c.says), std::string::npos) << v.out;
    }
    // Two files: their failures add up; verbose lines with "-v db=1".
    ASSERT_EQ(r.Sh("cp checkpoint.8 c && sed -i '/^@nx@ 1 /d' c && rm -f c.md5").status, 0);
    Ran two = r.Q9("-v db=1 -jv checkpoint.8 c");
    EXPECT_EQ(two.status, 1) << two.out;
    EXPECT_NE(two.out.find("checkpoint.8: digest ("), std::string::npos) << two.out;
    EXPECT_NE(two.out.find("checkpoint.8: Header and trailer present"), std::string::npos) << two.out;
    EXPECT_NE(two.out.find("Unable to open/read c.md5"), std::string::npos) << two.out;
    EXPECT_NE(r.Q9("-jv").out.find("Must specify checkpoint/journal files."), std::string::npos);
}

// A fresh root's first journal gets a trailer at its rotation but never a
// header; it verifies, as does the next one that has both. A compressed
// checkpoint read without -z is said to be compressed, not torn.
TEST(JournalVerify, FirstJournalAndCompressedFiles) {
    JRoot r;
    r.SetCounter("n1", "1");
    ASSERT_EQ(r.Q9("-jj").status, 0);
    ASSERT_TRUE(r.Exists("journal.0"));
    ASSERT_EQ(r.Sh("head -1 journal.0 | grep -c '^@nx@ 2 '").out, "0\n") << r.Read("journal.0");
    r.SetCounter("n2", "2");
    ASSERT_EQ(r.Q9("-jj").status, 0);
    ASSERT_TRUE(r.Exists("journal.1"));
    for (const char *f : {"journal.0", "journal.1"}) {
        SCOPED_TRACE(f);
        Ran v = r.Q9(std::string("-jv ") + f);
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out.find("mismatch"), std::string::npos) << v.out;
    }
    // A first journal cut short of its trailer still fails.
    ASSERT_EQ(r.Sh("sed '/^@nx@ 3 /d' journal.0 > cut").status, 0);
    Ran cut = r.Q9("-jv cut");
    EXPECT_EQ(cut.status, 1) << cut.out;
    EXPECT_NE(cut.out.find("cut: header and trailer are missing"), std::string::npos) << cut.out;

    ASSERT_EQ(r.Q9("-jc -z").status, 0);
    ASSERT_TRUE(r.Exists("checkpoint.3.gz"));
    Ran plain = r.Q9("-jv checkpoint.3.gz");
    EXPECT_EQ(plain.status, 1) << plain.out;
    EXPECT_NE(plain.out.find("checkpoint.3.gz: the file is compressed: verify it with -z"), std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find("torn record"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("digest mismatch"), std::string::npos) << plain.out;
    Ran z = r.Q9("-z -jv checkpoint.3.gz");
    EXPECT_EQ(z.status, 0) << z.out;
}

// Journals 7, 8 and 9 of one root; replayed after checkpoint.7 in the
// order 7, 9, 8: journal 9 is out of sequence and not replayed, the other
// two are, and every file gets its own history row.
TEST(JournalReplay, JournalOutOfSequenceIsNotReplayed) {
    JRoot a;
    a.SetCounter("journal", "6");
    a.PutRevs({"//depot/base"});
    ASSERT_EQ(a.Q9("-jc").status, 0);   // checkpoint.7, journal.6
    const char *files[] = {"//depot/in7", "//depot/in8", "//depot/in9"};
    for (const char *f : files) {
        a.PutRevs({f});
        ASSERT_EQ(a.Q9("-jj").status, 0);
    }
    ASSERT_TRUE(a.Exists("journal.9"));
    JRoot b("q9jnlb");
    Ran rep = b.Q9("-jr " + Quote(a.Path("checkpoint.7")));
    ASSERT_EQ(rep.status, 0) << rep.out;
    Ran run =
        b.Q9("-jr " + Quote(a.Path("journal.7")) + " " + Quote(a.Path("journal.9")) + " " + Quote(a.Path("journal.8")));
    EXPECT_EQ(run.status, 255) << run.out;
    EXPECT_NE(run.out.find("1 out of sequence journals were not replayed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("journal.9 is out of sequence"), std::string::npos) << run.out;
    Ran dump = b.Q9("-jd -", false);
    EXPECT_NE(dump.out.find("@//depot/in7@"), std::string::npos);
    EXPECT_NE(dump.out.find("@//depot/in8@"), std::string::npos);
    EXPECT_EQ(dump.out.find("@//depot/in9@"), std::string::npos);
    EXPECT_EQ(b.Counter("journal"), "9");
    // One replay row per file, the three of one run sharing their start
    // and pid, the out-of-sequence one too.
    std::vector<DmrCkpHist> rows;
    for (const auto &row : b.History()) {
        if (row.CKtype == CKH_REPLAY && !row.CKjfile.EndsWith("checkpoint.7")) rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 3u);
    for (const auto &row : rows) {
        EXPECT_EQ(row.CKstart, rows[0].CKstart);
        EXPECT_EQ(row.CKwho, rows[0].CKwho);
        EXPECT_EQ(row.CKjnum, -1);
        EXPECT_EQ(row.CKfailed, row.CKjfile.EndsWith("journal.9") ? 1 : 0) << row.CKjfile.Text();
    }
    // In sequence, the last one replays too.
    Ran rest = b.Q9("-jr " + Quote(a.Path("journal.9")));
    EXPECT_EQ(rest.status, 0) << rest.out;
    EXPECT_NE(b.Q9("-jd -", false).out.find("@//depot/in9@"), std::string::npos);
}

// A journal cut before its last transaction's end marker: the complete
// transactions replay, the unfinished one is skipped, and the warning
// about it is not counted as a journal out of sequence.
TEST(JournalReplay, UnfinishedTailIsSkippedNotCountedOutOfSequence) {
    JRoot a;
    a.PutRevs({"//depot/base"});
    ASSERT_EQ(a.Q9("-jc").status, 0);
    a.PutRevs({"//depot/whole"});
    a.PutRevs({"//depot/cut"});
    // Everything but the last line: the last transaction's end marker.
    ASSERT_EQ(a.Sh("head -n -1 journal > cut && tail -n 1 journal | grep -q '^@ex@'").status, 0);
    JRoot b("q9jnlb");
    ASSERT_EQ(b.Q9("-jr " + Quote(a.Path("checkpoint.1"))).status, 0);
    Ran run = b.Q9("-jr " + Quote(a.Path("cut")));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("out of sequence"), std::string::npos) << run.out;
    std::string dump = b.Q9("-jd -", false).out;
    EXPECT_NE(dump.find("@//depot/whole@"), std::string::npos);
    EXPECT_EQ(dump.find("@//depot/cut@"), std::string::npos);
}

TEST(JournalReplay, ReplayWithSJournalsTheRecords) {
    JRoot a;
    a.PutRevs({"//depot/x"});
    ASSERT_EQ(a.Q9("-jd d").status, 0);
    JRoot b("q9jnlb");
    ASSERT_EQ(b.Q9("-s -jr " + Quote(a.Path("d"))).status, 0);
    std::string live = b.Read("journal");
    EXPECT_EQ(live.rfind("@nx@ 11 ", 0), 0u) << live.substr(0, 80);
    EXPECT_NE(live.find("@//depot/x@"), std::string::npos);
    JRoot c("q9jnlc");
    ASSERT_EQ(c.Q9("-jr " + Quote(a.Path("d"))).status, 0);
    EXPECT_FALSE(c.Exists("journal"));
    EXPECT_NE(c.Q9("-jr").out.find("Must specify checkpoint/journal files."), std::string::npos);
}

TEST(JournalFilter, DumpKeepsTheRecordsThePatternsSelect) {
    JRoot r;
    r.PutRevs({"//depot/a/one", "//depot/a/two", "//depot/b/three"});
    {
        // A replica spec whose filters take only //depot/b.
        auto dm = r.Open(false);
        Error e;
        DmrServer sv;
        sv.SVid.Set("rep1");
        sv.SVtype = 1;
        dm->PutServer(sv, &e);
        DbArray rows(*GetSchemas().svrView);
        DmrSvrView v;
        v.SFvfile.Set("//depot/b/...");
        rows.Put(&v, &e);
        dm->PutServerView(StrRef("rep1"), 1, rows, &e);
        ASSERT_FALSE(e.Test());
    }
    struct Case {
        const char *filter;
        int status;
        const char *revs;    // depot files of the db.rev rows kept
        const char *haves;   // client files of the db.have rows kept
    } cases[] = {
        // clang-format off
        {"", 0, "//depot/a/one //depot/a/two //depot/b/three", "//ws/depot/a/one //ws/depot/a/two //ws/depot/b/three"},
        {"-P 'if://depot/a/...'", 0, "//depot/a/one //depot/a/two", "//ws/depot/a/one //ws/depot/a/two"},
        {"-P 'xf://depot/a/...'", 0, "", ""},
        // clang-format on
        {"-P 'if://depot/...' -P 'xf://depot/a/one'", 0, "//depot/a/two //depot/b/three",
         "//ws/depot/a/two //ws/depot/b/three"},
        {"-P 'ic://ws/depot/b/...'", 0, "//depot/a/one //depot/a/two //depot/b/three", "//ws/depot/b/three"},
        {"-P 'ID://nothing/...'", 0, "//depot/a/one //depot/a/two //depot/b/three",
         "//ws/depot/a/one //ws/depot/a/two //ws/depot/b/three"},
        // clang-format off
        {"-P rep1", 0, "//depot/b/three", "//ws/depot/b/three"},
        {"-P //depot/...", 255, nullptr, nullptr},
        {"-P ic:", 255, nullptr, nullptr},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        Ran run = r.Q9(std::string(c.filter) + " -jd -");
        EXPECT_EQ(run.status, c.status) << run.out;
        if (!c.revs) {
            EXPECT_NE(run.out.find("-P filter patterns must take the form: [ic:|xc:|if:|xf:]//pattern"),
                      std::string::npos)
                << run.out;
            continue;
        }
        std::string revs, haves;
        for (const auto &line : LinesWith(run.out, "@pv@ ")) {
            size_t at = line.find("@db.rev@ @");
            if (at != std::string::npos)
                revs += (revs.empty() ? "" : " ") + line.substr(at + 10, line.find('@', at + 10) - at - 10);
            at = line.find("@db.have@ @");
            if (at != std::string::npos)
                haves += (haves.empty() ? "" : " ") + line.substr(at + 11, line.find('@', at + 11) - at - 11);
        }
        EXPECT_EQ(revs, c.revs);
        EXPECT_EQ(haves, c.haves);
        // Notes and other tables pass.
        EXPECT_EQ(LinesWith(run.out, "@nx@ 2 ").size(), 1u);
        EXPECT_NE(run.out.find("@db.server@"), std::string::npos);
    }
}

// "-c" holds every table's write lock while its command runs: a write
// started meanwhile lands only after the command has finished.
TEST(JournalLocked, CommandRunsWithEveryTableLocked) {
    JRoot r;
    r.SetCounter("x", "1");
    std::string cmd = "cd " + Quote(r.Dir()) + " && " + Quote(Q9d()) + " -r " + Quote(r.Dir()) +
                      " -c 'touch started; sleep 2; touch done' >out 2>&1 &";
    ASSERT_EQ(RunShell(cmd), 0);
    for (int i = 0; i < 3000 && !r.Exists("started"); i++) usleep(10000);
    ASSERT_TRUE(r.Exists("started"));
    r.SetCounter("x", "2");
    EXPECT_TRUE(r.Exists("done"));
    EXPECT_EQ(r.Counter("x"), "2");
}

TEST(JournalModes, OptionChecks) {
    JRoot r;
    struct Case {
        const char *args;
        const char *says;
    } cases[] = {
        // clang-format off
        {"-s -jc", "Usage: q9d -h for usage."},
        {"-s", "Usage: q9d -h for usage."},
        {"-jx", "Unknown journaling flag.  Try 'c', 'd', 'j' or 'r'."},
        {"-z -Z -jc", "Must not use both 'z' and 'Z' flags"},
        {"-m -jr", "Must specify checkpoint/journal files."},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Ran run = r.Q9(c.args);
        EXPECT_EQ(run.status, 255) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    }
    EXPECT_FALSE(r.Exists("checkpoint.1"));
    // "-jc" with "-x" runs only the journal operation.
    Ran both = r.Q9("-jc -xu");
    EXPECT_EQ(both.status, 0) << both.out;
    EXPECT_TRUE(r.Exists("checkpoint.1"));
    EXPECT_EQ(both.out.find("upgrades done"), std::string::npos) << both.out;
}

// A rotation from the command line has no request handler: no trigger runs.
TEST(JournalModes, CommandLineRotationRunsNoTrigger) {
    JRoot r;
    {
        auto dm = r.Open();
        Error e;
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_TRIGGER, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        DmrTrigger row;
        row.TRname.Set("rot");
        row.TRtrigger = 25;
        row.TRdfile.Set("any");
        row.TRtfile.Set("any");
        row.TRaction.Set(("touch " + r.Path("ran")).c_str());
        t->Put(&row, &e);
        ASSERT_FALSE(e.Test());
    }
    ASSERT_EQ(r.Q9("-jj").status, 0);
    EXPECT_TRUE(r.Exists("journal.0"));
    EXPECT_FALSE(r.Exists("ran"));
}

// "-m" with a missing archive first: the failure is logged, the next
// archive (made by GNU RCS) is dumped, and the exit status is 0.
TEST(JournalModes, MetadataDumpLogsAFailureAndGoesOn) {
    JRoot r;
    ASSERT_EQ(r.Sh("echo hello > f && ci -q -t-desc -minit f 2>&1").status, 0);
    Ran out = r.Q9("-m nosuch f", false);
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(out.out.find("@rev@ @//depot/main/f@ 1 1 0 "), std::string::npos) << out.out;
    Ran both = r.Q9("-m nosuch f");
    EXPECT_NE(both.out.find("nosuch: metadata dump failed"), std::string::npos) << both.out;
}

// A rotation from the command line rotates the structured logs, unless
// the tunable "dm.rotatelogwithjnl" is 0; a dump rotates nothing.
TEST(JournalModes, RotationRotatesTheStructuredLogs) {
    struct Case {
        const char *args;
        bool rotates;
    } cases[] = {
        // clang-format off
        {"-jj", true},
        {"-jc", true},
        {"-v dm.rotatelogwithjnl=0 -jj", false},
        {"-jd d", false},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        JRoot r;
        ASSERT_EQ(r.Q9("-c 'set any#serverlog.file.1=events.csv'").status, 0);
        ASSERT_TRUE(WriteFileBytes(r.Path("events.csv"), "earlier\n"));
        Ran run = r.Q9(c.args);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(r.Exists("events-0.csv"), c.rotates) << r.Sh("ls").out;
        if (c.rotates) { EXPECT_EQ(r.Read("events-0.csv").rfind("earlier\n", 0), 0u); }
    }
}

// Every replay variant restores the same rows, also when the batch is
// smaller than the checkpoint.
TEST(JournalReplay, VariantsRestoreTheSameRows) {
    JRoot a;
    Checkpointed(a);
    std::string want = a.Q9("-jd -", false).out;
    ASSERT_EQ(LinesWith(want, "@pv@ 9 @db.rev@").size(), 3u) << want;
    const char *variants[] = {"-jr", "-jrc", "-jrF", "-b 2 -jr", "-f -jr"};
    for (const char *v : variants) {
        SCOPED_TRACE(v);
        JRoot b("q9jnlb");
        Ran run = b.Q9(std::string(v) + " " + Quote(a.Path("checkpoint.8")));
        ASSERT_EQ(run.status, 0) << run.out;
        std::string got = b.Q9("-jd -", false).out;
        EXPECT_EQ(LinesWith(got, "@pv@ 9 @db.rev@"), LinesWith(want, "@pv@ 9 @db.rev@"));
        EXPECT_EQ(LinesWith(got, "@pv@ 3 @db.have@"), LinesWith(want, "@pv@ 3 @db.have@"));
        EXPECT_EQ(b.Counter("journal"), "8");
    }
}
