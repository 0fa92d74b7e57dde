// The job and fix rows of the data manager: lookups by mode, job writes
// only on user or status changes, and each fix operation's journal records
// and logger entries, in order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/dmjob.h"
#include "dm/forms/msgdmjob.h"
#include "dm/msgdm.h"
#include "schema/schemas.h"
#include "tests/dm/ident_helper.h"

namespace {

using Lines = std::vector<std::string>;

// A root with jobs j1 and j2 and the logger switched on.
struct JobRows : IdentFixture {
    // The logger counter is set before the jobs are written. The final Flushed is called only to
    // empty the journal and the logger, so each test starts with no records of this setup.
    JobRows() {
        Error e;
        dm->SetCounterInt(StrRef("logger"), 0, 1, 0, &e);
        for (const char *name : {"j1", "j2"}) {
            DmrJob j;
            j.JOjob.Set(name);
            // The 1 forces the write, so it does not depend on a change of user or status.
            DmJobs::PutJob(dm.get(), j, 1, &e);
        }
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        Flushed();
    }

    // The journalled puts and deletes since the last call, each cut to
    // its kind, table and first two fields ("pv fix @j1@ 5").
    Lines Records() {
        Lines out;
        for (const std::string &c : Changes()) {
            size_t at = 0;
            // Each pass moves to the next blank, and the line is cut at the fourth. In "pv fix
            // @j1@ 5 @u@" that is the blank after the 5. A line with fewer blanks ends the loop
            // early and is kept whole.
            for (int words = 0; words < 4 && at != std::string::npos; words++) at = c.find(' ', at + 1);
            out.push_back(c.substr(0, at));
        }
        return out;
    }
    // The logger entries the operation recorded ("job j1", "change 5").
    Lines Flushed() {
        Error e;
        // Drops what the operation itself journalled, so that only the flush is read below. A test
        // that wants both must therefore call Records before Flushed.
        Records();
        dm->FlushLogger(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        Lines out;
        for (const std::string &c : Changes()) {
            // rfind with position 0 returns 0 only if the line begins with this text, so anything
            // else the flush journalled is skipped.
            if (c.rfind("pv logger ", 0)) continue;
            // "pv logger N @key@ @attr@"
            size_t k = c.find('@');
            // The four @ signs enclose the key and the attribute. "pv logger 3 @job@ @j1@" gives
            // "job j1".
            size_t k2 = c.find('@', k + 1);
            size_t a = c.find('@', k2 + 1);
            size_t a2 = c.find('@', a + 1);
            out.push_back(c.substr(k + 1, k2 - k - 1) + " " + c.substr(a + 1, a2 - a - 1));
        }
        // The logger is emptied and the records of that are thrown away, or the next Records or
        // Flushed would return them as well.
        dm->ClearLogger(&e);
        Changes();
        return out;
    }
    // The date is left unset, and the status is "closed" for every row made here.
    DmrFix Fix(const char *job, int change, const char *user = "u", const char *client = "c") {
        DmrFix f;
        f.FXjob.Set(job);
        f.FXchange = change;
        f.FXstatus.Set("closed");
        f.FXuser.Set(user);
        f.FXclient.Set(client);
        return f;
    }
    // A failed ASSERT leaves only this method, not the test that called it. The closing Flushed
    // keeps the setup out of the records that the test compares.
    void Put(const char *job, int change) {
        Error e;
        DmJobs::PutFix(dm.get(), Fix(job, change), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        Flushed();
    }
    std::vector<DmrFix> OfChange(int change) {
        Error e;
        std::vector<DmrFix> out;
        DmJobs::FixesOfChange(dm.get(), change, out, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return out;
    }
};

// The mode decides which error a missing job gives, while the result is 0 each time. JOB_TEST and
// the plain 3 report a missing job without any error.
TEST(JobRowsTest, GetJobByMode) {
    JobRows f;
    struct Case {
        const char *name;
        int mode;
        int found;
        const ErrorId *message;
    } cases[] = {
        // clang-format off
        {"j1", DmJobs::JOB_TEST, 1, nullptr},
        {"nosuch", DmJobs::JOB_TEST, 0, nullptr},
        {"nosuch", DmJobs::JOB_DOESNT_EXIST, 0, &MsgJobForm::NoSuchJob},
        {"nosuch", DmJobs::JOB_UNKNOWN, 0, &MsgDmJob::JobUnknown},
        {"nosuch", 3, 0, nullptr},
        // clang-format on
        // An empty name is only looked up, except for an existence test.
        // clang-format off
        {"", DmJobs::JOB_DOESNT_EXIST, 0, &MsgJobForm::NoSuchJob},
        {"", DmJobs::JOB_TEST, 0, nullptr},
        {"bad@name", DmJobs::JOB_DOESNT_EXIST, 0, nullptr},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error e;
        DmrJob row;
        EXPECT_EQ(DmJobs::GetJob(f.dm.get(), StrRef(c.name), row, c.mode, &e), c.found) << c.name << c.mode;
        // Cases without a message fall into two groups. An empty name or one with an @ must still
        // set some error, and every other name must set none.
        if (c.message) EXPECT_TRUE(e.CheckId(*c.message)) << c.name << ": " << ErrorText(e);
        else if (*c.name == 0 || strchr(c.name, '@')) EXPECT_TRUE(e.Test()) << c.name << " is refused";
        else EXPECT_FALSE(e.Test()) << c.name << ": " << ErrorText(e);
    }
    // A blank is stored and found as an underscore.
    Error e;
    DmrJob j;
    j.JOjob.Set("a_b");
    DmJobs::PutJob(f.dm.get(), j, 1, &e);
    DmrJob row;
    EXPECT_EQ(DmJobs::GetJob(f.dm.get(), StrRef("a b"), row, DmJobs::JOB_DOESNT_EXIST, &e), 1) << ErrorText(e);
    EXPECT_STREQ(row.JOjob.Text(), "a_b");
}

// One row is carried through all the cases, so their order matters. The description and date
// changes are not written until the forced case stores them, after which the status case and then
// the user case differ from the stored row in one field each.
TEST(JobRowsTest, PutJobOnlyOnUserOrStatus) {
    JobRows f;
    DmrJob j;
    j.JOjob.Set("j1");
    struct Case {
        const char *what;
        std::function<void(DmrJob &)> change;
        int force;
        int written;
    } cases[] = {
        // clang-format off
        {"description", [](DmrJob &r) { r.JOdesc.Set("other"); }, 0, 0},
        {"date", [](DmrJob &r) { r.JOdate = 12345; }, 0, 0},
        {"forced", [](DmrJob &r) { r.JOdesc.Set("forced"); }, 1, 1},
        {"status", [](DmrJob &r) { r.JOstatus = 1; }, 0, 1},
        {"user", [](DmrJob &r) { r.JOuser.Set("bob"); }, 0, 1},
        // clang-format on
    };
    for (const Case &c : cases) {
        c.change(j);
        Error e;
        EXPECT_EQ(DmJobs::PutJob(f.dm.get(), j, c.force, &e), c.written) << c.what;
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        // The second field of a job record is the user, which is empty until the last case sets it
        // to bob. Records has to come before Flushed, which would discard these lines.
        EXPECT_EQ(f.Records(), c.written ? Lines{"pv job @j1@ @" + std::string(j.JOuser.Text()) + "@"} : Lines{})
            << c.what;
        EXPECT_EQ(f.Flushed(), c.written ? Lines{"job j1"} : Lines{}) << c.what;
    }
    Error e;
    // The deletion is logged under the same entry as a write, so the logger alone does not tell
    // them apart.
    DmJobs::DelJob(f.dm.get(), j, &e);
    EXPECT_EQ(f.Records(), (Lines{"dv job @j1@ @bob@"}));
    EXPECT_EQ(f.Flushed(), (Lines{"job j1"}));
}

// The description table of old-format jobs is only read (and is gone at
// the current database level): a missing row is a fault.
TEST(JobRowsTest, MissingJobDescription) {
    JobRows f;
    Error e;
    DmrJobDesc d;
    // The job j1 itself exists, so the error is about its description alone.
    EXPECT_EQ(DmJobs::GetJobDesc(f.dm.get(), StrRef("j1"), d, &e), 0);
    EXPECT_TRUE(e.CheckId(MsgDm::DescMissing)) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("j1 description missing!"), std::string::npos) << ErrorText(e);
}

TEST(JobRowsTest, PutAndDeleteFix) {
    JobRows f;
    Error e;
    DmrJob job;
    job.JOjob.Set("j1");
    // This form of PutFix takes a job row and builds the fix from the separate values. Each fix is
    // written to two tables, fix and then fixrev, and logged for the job first and the change
    // second.
    DmJobs::PutFix(f.dm.get(), 5, job, StrRef("alice"), StrRef("ws"), StrRef("closed"), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(f.Records(), (Lines{"pv fix @j1@ 5", "pv fixrev @j1@ 5"}));
    EXPECT_EQ(f.Flushed(), (Lines{"job j1", "change 5"}));
    std::vector<DmrFix> rows = f.OfChange(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].FXuser.Text(), "alice");
    EXPECT_STREQ(rows[0].FXclient.Text(), "ws");
    // The caller passes no date, so PutFix has to fill it in.
    EXPECT_GT(rows[0].FXdate, 0);

    // A job that does not exist gets no fix.
    DmrJob missing;
    missing.JOjob.Set("nosuch");
    // The refusal comes before any write, so neither of the two tables is touched.
    DmJobs::PutFix(f.dm.get(), 5, missing, StrRef("alice"), StrRef("ws"), StrRef("closed"), &e);
    EXPECT_TRUE(e.CheckId(MsgJobForm::NoSuchJob)) << ErrorText(e);
    e.Clear();
    EXPECT_EQ(f.Records(), Lines{});
    EXPECT_EQ(f.Flushed(), Lines{});

    // A missing fix is read, not deleted: nothing is journalled or logged.
    DmJobs::DelFix(f.dm.get(), StrRef("j2"), 5, &e);
    EXPECT_TRUE(e.CheckId(MsgDmJob::NoSuchFix)) << ErrorText(e);
    e.Clear();
    EXPECT_EQ(f.Records(), Lines{});
    EXPECT_EQ(f.Flushed(), Lines{});

    DmJobs::DelFix(f.dm.get(), StrRef("j1"), 5, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(f.Records(), (Lines{"dv fix @j1@ 5", "dv fixrev @j1@ 5"}));
    EXPECT_EQ(f.Flushed(), (Lines{"job j1", "change 5"}));
    EXPECT_TRUE(f.OfChange(5).empty());
}

// Works on all fixes of one change at a time. The expected records show that each fix is finished,
// old rows out and new rows in, before the next one starts.
TEST(JobRowsTest, RenumberAndDeleteOfChange) {
    JobRows f;
    f.Put("j1", 5);
    f.Put("j2", 5);
    f.Put("j1", 6);
    Error e;
    DmJobs::RenumberFixes(f.dm.get(), 5, 9, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Here fixrev is deleted before fix, the reverse of DelFix, and the order is part of what is
    // compared.
    EXPECT_EQ(f.Records(), (Lines{"dv fixrev @j1@ 5", "dv fix @j1@ 5", "pv fix @j1@ 9", "pv fixrev @j1@ 9",
                                  "dv fixrev @j2@ 5", "dv fix @j2@ 5", "pv fix @j2@ 9", "pv fixrev @j2@ 9"}));
    EXPECT_EQ(f.Flushed(), Lines{}) << "renumbering logs nothing";
    EXPECT_EQ(f.OfChange(9).size(), 2u);

    DmJobs::DelFixesOfChange(f.dm.get(), 9, &e);
    // The deletion by change also takes fixrev first and, unlike DelFix, leaves no logger entries.
    EXPECT_EQ(f.Records(), (Lines{"dv fixrev @j1@ 9", "dv fix @j1@ 9", "dv fixrev @j2@ 9", "dv fix @j2@ 9"}));
    EXPECT_EQ(f.Flushed(), Lines{});
    EXPECT_TRUE(f.OfChange(9).empty());
    EXPECT_EQ(f.OfChange(6).size(), 1u) << "other changes keep theirs";
}

// Each case starts from the fixes the one before left. The second turns j1 and j2 into j2 and j3,
// so j1 is deleted, j3 is written and j2 is not touched. The third finds J2 and J3 equal to them
// and writes nothing, and the last removes both.
TEST(JobRowsTest, ReplaceFixesOfChange) {
    JobRows f;
    f.Put("j1", 5);
    f.Put("j2", 5);
    std::vector<DmrFix> old = f.OfChange(5);
    Error e;
    struct Case {
        const char *what;
        std::vector<DmrFix> now;
        Lines records;
        int caseMode;
    } cases[] = {
        {"identical", old, {}, 0},
        {"one replaced",
         {f.Fix("j2", 5), f.Fix("j3", 5)},
         {"dv fix @j1@ 5", "dv fixrev @j1@ 5", "pv fix @j3@ 5", "pv fixrev @j3@ 5"},
         0},
        {"case differs, insensitive", {f.Fix("J2", 5), f.Fix("J3", 5)}, {}, 1},
        {"empty", {}, {"dv fix @j2@ 5", "dv fixrev @j2@ 5", "dv fix @j3@ 5", "dv fixrev @j3@ 5"}, 0},
    };
    for (Case &c : cases) {
        // Each turn sets its own case mode, which decides whether j2 and J2 count as the same job.
        IdentCaseMode mode(c.caseMode);
        // The old list is read again each turn, since the last replacement changed it. A stale
        // list would name fixes that are already gone.
        std::vector<DmrFix> before = f.OfChange(5);
        DmJobs::ReplaceFixesOfChange(f.dm.get(), before, c.now, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(f.Records(), c.records) << c.what;
        EXPECT_EQ(f.Flushed(), Lines{}) << c.what;
    }
    EXPECT_TRUE(f.OfChange(5).empty());
}

}   // namespace
