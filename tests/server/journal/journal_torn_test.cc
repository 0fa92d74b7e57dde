// What the offline modes of the real q9d make of a journal, a checkpoint or
// a table that a kill or a crash left unfinished: -jv names a torn record,
// -jr refuses a checkpoint without its trailer before it writes a row,
// -xv reports a table it cannot open and one that needs mending, and -xx
// does not call a pair inconsistent that the journal will mend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "tests/server/xmode_fixture.h"

using namespace jnltest;
using xmodetest::Rows;

namespace {

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A writer killed after the journal ended its lock set of db.rev and
// db.have and after db.rev committed, before db.have did.
void KilledBetweenRevAndHave(const JRoot &root) {
    pid_t c = fork();
    if (c == 0) {
        auto dm = root.Open();
        DbLockSet ls(dm->Env());
        DbTable *revs = ls.GetDb(TBL_REV, DbLockSet::WRITE);
        DbTable *have = ls.GetDb(TBL_HAVE, DbLockSet::WRITE);
        Error e;
        if (!ls.Lock(&e, 2)) _exit(2);
        DmrRev r;
        r.REdfile.Set("//depot/k");
        r.RErev = 1;
        r.REchange = 1;
        r.REafile.Set("//depot/k");
        r.REarev.Set("1.1");
        revs->Put(&r, &e);
        DmrHave h = kit::HaveRow("//ws/k", "//depot/k", 1);
        have->Put(&h, &e);
        dm->JournalFlush(&e);
        revs->Flush(&e);
        _exit(e.Test() ? 3 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(c, &st, 0), c);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Overwrites bytes of a file in place.
void Zero(const std::string &path, off_t at, size_t n) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string zeros(n, '\0');
    ASSERT_EQ(pwrite(fd, zeros.data(), n, at), (ssize_t)n);
    close(fd);
}

}   // namespace

TEST(JournalTorn, VerifyNamesATornRecordOrAPartialBlock) {
    JRoot r("q9jvt");
    r.PutRevs({"//depot/a", "//depot/b"});
    std::string whole = r.Read("journal");
    struct Case {
        const char *what;
        std::string text;
        const char *says;
    } cases[] = {
        {"whole", whole, nullptr},
        {"record cut short", whole + "@pv@ 9 @db.rev@ @//depot/c", "journal: torn record at line "},
        {"records no marker ends", whole + "@pv@ 1 @db.counters@ @x@ @1@ \n",
         "journal: partial block: the records from line "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(r.Path("journal"), c.text);
        Ran v = r.Q9("-jv journal");
        if (c.says) {
            EXPECT_TRUE(Has(v.out, c.says)) << v.out;
        } else {
            EXPECT_FALSE(Has(v.out, "torn") || Has(v.out, "partial")) << v.out;
        }
    }
}

TEST(JournalTorn, ReplayRefusesACheckpointCutShort) {
    JRoot r("q9jrc");
    r.PutRevs({"//depot/a", "//depot/b", "//depot/c"});
    ASSERT_EQ(r.Q9("-jc").status, 0);
    std::string ckp = r.Read("checkpoint.1");
    size_t at = ckp.find("@db.rev@ @//depot/b@");
    ASSERT_NE(at, std::string::npos) << ckp;
    // A killed -jc: the rows so far, no trailer, no digest file.
    JRoot to("q9jrt");
    WriteFileBytes(to.Path("cut"), ckp.substr(0, at));
    Ran run = to.Q9("-jr cut");
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_TRUE(Has(run.out, "Checkpoint cut is incomplete: it ends at line")) << run.out;
    EXPECT_TRUE(Rows<DmrRev>(to, TBL_REV).empty());
    // The whole checkpoint restores.
    WriteFileBytes(to.Path("whole"), ckp);
    Ran ok = to.Q9("-jr whole");
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_EQ(Rows<DmrRev>(to, TBL_REV).size(), 3u);
}

TEST(JournalTorn, VerifyTablesReportsUnreadableAndUnmendedTables) {
    JRoot r("q9xvm");
    std::vector<std::string> many;
    for (int i = 0; i < 400; i++) many.push_back("//depot/file-with-a-long-name-" + std::to_string(i));
    r.PutRevs(many);
    r.PutRevs(many, 2);
    Ran clean = r.Q9("-xv");
    ASSERT_EQ(clean.status, 0) << clean.out;
    EXPECT_FALSE(Has(clean.out, "needs mending")) << clean.out;

    // The newest slot of db.have torn away: the older one still names a
    // whole tree, which the journal brings up to date at start.
    std::string have = r.Path("db.have");
    std::string copy = ReadFileBytes(have);
    int pageSize = 0;
    {
        Dm dm(GetTableList(), r.Dir().c_str(), nullptr, nullptr);
        Error e;
        DbTable *t = dm.Env()->GetTable(TBL_HAVE, &e);
        ASSERT_TRUE(t && t->IsOpen()) << ErrorText(e);
        pageSize = t->Tree().PageSize();
    }
    // Which slot is newest: zero each in turn, keep the one that leaves
    // the table unfinished.
    bool found = false;
    for (int slot = 0; slot < 2 && !found; slot++) {
        WriteFileBytes(have, copy);
        ASSERT_NO_FATAL_FAILURE(Zero(have, slot * pageSize, 128));
        Ran v = r.Q9("-xv");
        if (Has(v.out, "db.have: needs mending from the journal")) found = true;
    }
    EXPECT_TRUE(found);

    // Both slots unreadable: reported, and the exit status says so.
    ASSERT_NO_FATAL_FAILURE(Zero(have, 0, 128));
    ASSERT_NO_FATAL_FAILURE(Zero(have, pageSize, 128));
    Ran bad = r.Q9("-xv");
    EXPECT_NE(bad.status, 0) << bad.out;
    EXPECT_TRUE(Has(bad.out, "db.have: problems")) << bad.out;
    EXPECT_TRUE(Has(bad.out, "has no readable meta page.")) << bad.out;
}

TEST(JournalTorn, TableCheckLeavesPairsToBeMendedToTheJournal) {
    JRoot r("q9xxm");
    r.PutRevs({"//depot/a"});
    KilledBetweenRevAndHave(r);
    Ran x = r.Q9("-xx db.have db.rev");
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_TRUE(Has(x.out, "db.have/db.rev not checked: db.have needs mending from the journal")) << x.out;
    EXPECT_FALSE(Has(x.out, "inconsistencies found")) << x.out;
    // Once mended (a checkpoint mends first) the pair checks clean.
    ASSERT_EQ(r.Q9("-jc").status, 0);
    Ran after = r.Q9("-xx db.have db.rev");
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_FALSE(Has(after.out, "needs mending")) << after.out;
    EXPECT_FALSE(Has(after.out, "inconsistencies found")) << after.out;
}

// A byte flipped inside a checkpoint's row: the digest file tells, so -jr
// applies none of its rows and -jv fails it; the file as written restores.
TEST(JournalTorn, ReplayRefusesAFileItsDigestFileDisowns) {
    JRoot r("q9jrd");
    r.PutRevs({"//depot/a", "//depot/b", "//depot/c"});
    ASSERT_EQ(r.Q9("-jc").status, 0);
    std::string ckp = r.Read("checkpoint.1"), md5 = r.Read("checkpoint.1.md5");
    ASSERT_TRUE(Has(md5, "MD5 (")) << md5;
    size_t at = ckp.find("@db.rev@ @//depot/b@");
    ASSERT_NE(at, std::string::npos) << ckp;
    std::string flipped = ckp;
    flipped[at + 18] = 'x';   // //depot/b becomes //depot/x

    JRoot to("q9jrdt");
    WriteFileBytes(to.Path("ckp"), flipped);
    WriteFileBytes(to.Path("ckp.md5"), md5);
    Ran run = to.Q9("-jr ckp");
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_TRUE(Has(run.out, "ckp: digest mismatch! Expected ")) << run.out;
    EXPECT_TRUE(Has(run.out, ": not replayed.")) << run.out;
    EXPECT_TRUE(Rows<DmrRev>(to, TBL_REV).empty());
    Ran v = to.Q9("-jv ckp");
    EXPECT_NE(v.status, 0) << v.out;
    EXPECT_TRUE(Has(v.out, "ckp: digest mismatch!")) << v.out;

    WriteFileBytes(to.Path("ckp"), ckp);
    EXPECT_EQ(to.Q9("-jv ckp").status, 0);
    Ran ok = to.Q9("-jr ckp");
    EXPECT_EQ(ok.status, 0) << ok.out;
    std::vector<DmrRev> rows = Rows<DmrRev>(to, TBL_REV);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::string(rows[1].REdfile.Text()), "//depot/b");
}
