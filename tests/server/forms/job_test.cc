// Jobs through the real q9d: naming new jobs from the counter (also from
// two connections at once), the presets and read-only checks of the form,
// the job list entries and the query language of "jobs -e" and "search".
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/gate_helper.h"
#include "tests/server/open_helper.h"

namespace {

// Saves jobs through the user-job command and checks how they are named, stored, listed and
// searched. Save sends a form and SavedName takes the job's name out of the reply, with an empty
// string meaning that nothing was saved; Lines runs a listing and returns its messages for an
// exact comparison. Where a state can't be reached through a form, such as a set counter, a job
// without a body or a fix, the tests write the rows directly. Many expected names depend on how
// many new jobs a test has made so far, so its steps can't be reordered freely.
struct Jobs : OpenTest {
    // extra is pasted between the User and Description fields, so it has to consist of complete
    // lines. Without cl the job goes through the fixture's own client; a second connection has to
    // be passed in.
    RunResult Save(const std::string &name, const std::string &desc, const std::string &extra = "",
                   kit::TestClient *cl = nullptr) {
        kit::TestClient &t = cl ? *cl : c;
        t.QueueForm("Job: " + name + "\nStatus: open\nUser: alice\n" + extra + "Description:\n\t" + desc + "\n");
        return t.Run("user-job", {}, {"-i"});
    }
    std::string SavedName(const RunResult &r) {
        for (const auto &m : r.messages) {
            std::string t = m.Text();
            // "Job " has 4 characters and " saved." has 7, so a text longer than 11 has a name in
            // between. For "Job job000001 saved." that is 20 - 11 = 9 characters from position 4.
            if (t.rfind("Job ", 0) == 0 && t.size() > 11 && t.substr(t.size() - 7) == " saved.")
                return t.substr(4, t.size() - 11);
        }
        return "";
    }
    // Sets the counter behind the server's back, to reach a high number without saving a million
    // jobs.
    void PutCounter(const char *name, const char *value) {
        DmrCounter k;
        k.COname.Set(name);
        k.COvalue.Set(value);
        Put(TBL_COUNTERS, k);
    }
    std::vector<std::string> Lines(const std::string &func, const std::vector<std::string> &args) {
        RunResult r = c.Run(func, {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> out;
        for (const auto &m : r.messages) out.push_back(m.Text());
        return out;
    }
};

TEST_F(Jobs, NewJobsAreNamedFromTheCounter) {
    EXPECT_EQ(SavedName(Save("new", "first")), "job000001");
    ASSERT_EQ(SavedName(Save("job000002", "by hand")), "job000002");
    // The counter stands behind job000002, which was taken by hand, so the next new job has to
    // skip that name and not overwrite it.
    EXPECT_EQ(SavedName(Save("new", "second")), "job000003");
    EXPECT_EQ(SavedName(Save("new", "third")), "job000004");
    PutCounter("job", "1234566");
    // Six digits are the least, not the most: 1234566 + 1 has seven and is used in full.
    EXPECT_EQ(SavedName(Save("new", "big")), "job1234567");
    struct Case {
        const char *name;
        const char *message;
    } refused[] = {
        // clang-format off
        {"job", "The job name 'job' is reserved."},
        {"-bad", "-bad"},
        {"a@b", "a@b"},
        // clang-format on
    };
    for (const Case &k : refused) {
        RunResult r = Save(k.name, "x");
        // For -bad and a@b only the name is looked for in the message. The check that nothing was
        // saved is the one after it.
        EXPECT_TRUE(r.HasMessage(k.message)) << k.name << ": " << r.AllText();
        EXPECT_EQ(SavedName(r), "") << k.name;
    }
}

TEST_F(Jobs, TwoConnectionsSavingNewJobsNeverCollide) {
    kit::TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetVar("client", "t-ws");
    std::vector<std::string> a, b;
    // Each thread has its own client and its own vector, and Save and SavedName touch nothing else
    // that is shared, so no lock is needed here. The vectors are read only after both joins.
    auto run = [this](kit::TestClient *cl, std::vector<std::string> *names) {
        for (int i = 0; i < 100; i++) names->push_back(SavedName(Save("new", "concurrent", "", cl)));
    };
    std::thread t1(run, &c, &a), t2(run, &other, &b);
    t1.join();
    t2.join();
    std::set<std::string> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    // A failed save yields an empty name. It is taken out so that it can't stand in for a missing
    // one: 200 names are left only if 2 * 100 saves worked and no name was given twice.
    all.erase("");
    EXPECT_EQ(all.size(), 200u);
    // Counts the stored rows too, since a job overwritten by the other connection would leave
    // fewer than 200.
    EXPECT_EQ(Rows<DmrJob>(TBL_JOB).size(), 200u);
}

TEST_F(Jobs, FormPresetsAndReadOnlyFields) {
    RunResult r = c.Run("user-job", {}, {"-o"});
    ASSERT_FALSE(r.forms.empty()) << r.AllText();
    const std::string form = r.forms[0];
    for (const char *want :
         {"Job:\tnew\n", "Status:\topen\n", "User:\ttester\n", "Description:\n\t<enter description here>\n"})
        EXPECT_NE(form.find(want), std::string::npos) << want << "\n" << form;

    // The forms of the last two cases are empty for now. They need the printed form of a stored
    // job, which is saved below and filled in by index, so a new case has to go behind them or the
    // indexes must follow.
    struct Case {
        const char *name;
        std::string form;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"unchanged new form", form, {"-i"}, "'Description' field blank.  You must provide it."},
        {"bad status",
         "Job: new\nStatus: fixed\nUser: a\nDescription:\n\tx\n",
         {"-i"},
         "Value for field 'Status' must be one of open/suspended/closed."},
        {"edited date", "", {"-i"}, "Date is a read-only always field and can't be changed from"},
        {"edited date, forced", "", {"-i", "-f"}, "Job job000001 saved."},
    };
    ASSERT_EQ(SavedName(Save("new", "fix the build")), "job000001");
    RunResult o = c.Run("user-job", {}, {"-o", "job000001"});
    ASSERT_FALSE(o.forms.empty());
    std::string stored = o.forms[0];
    size_t at = stored.find("Date:\t");
    ASSERT_NE(at, std::string::npos) << stored;
    // Swaps the value of the Date line only: the text before it, the new line, and then the rest
    // from the old line's newline on. Any other difference could be refused for another reason.
    std::string edited = stored.substr(0, at) + "Date:\t2001/01/01 00:00:00" + stored.substr(stored.find('\n', at));
    cases[2].form = edited;
    cases[3].form = edited;
    for (const Case &k : cases) {
        c.QueueForm(k.form);
        RunResult x = c.Run("user-job", {}, k.args);
        EXPECT_TRUE(x.HasMessage(k.message)) << k.name << ": " << x.AllText();
    }
    // The same edited form was first refused and then taken with -f. The printed date shows that
    // the forced value was stored and not replaced by the current time.
    RunResult after = c.Run("user-job", {}, {"-o", "job000001"});
    ASSERT_FALSE(after.forms.empty());
    EXPECT_NE(after.forms[0].find("Date:\t2001/01/01 00:00:00"), std::string::npos) << after.forms[0];
}

struct JobsNoDate : Jobs {
    // Stores the job form's definition under the key job in the table itself. With no Date field,
    // list entries hold no time and can be compared word for word.
    void Configure() override {
        // A site job form without a Date field.
        WithDm([](Dm &dm) {
            DbLockSet ls(dm.Env());
            // The table is named to the lock set first, and Lock then takes the locks; the row may
            // be written only after that.
            DbTable *t = ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
            Error e;
            ASSERT_TRUE(ls.Lock(&e));
            DmrBodText r;
            r.BTkey.Set("job");
            r.BTattr = 0;
            r.BTtext.Set(
                "Job;code:101;rq;len:32;;Status;code:102;type:select;rq;len:10;pre:open;val:open/suspended/"
                "closed;;User;code:103;rq;len:32;pre:$user;;Description;code:105;type:text;rq;pre:$blank;;");
            t->Put(&r, &e);
            ASSERT_FALSE(e.Test());
        });
    }
};

TEST_F(JobsNoDate, ListEntriesAndTheShortRow) {
    ASSERT_EQ(SavedName(Save("new", "fix the build")), "job000001");
    const std::string long31 = "abcdefghijklmnopqrstuvwxyz01234";   // 31 bytes
    ASSERT_EQ(SavedName(Save("new", long31 + "56789 tail")), "job000002");
    ASSERT_EQ(SavedName(Save("new", std::string(30, 'x'))), "job000003");
    std::vector<DmrJob> rows = Rows<DmrJob>(TBL_JOB);
    ASSERT_EQ(rows.size(), 3u);
    // The row keeps the first 31 bytes of the description. "fix the build" fits with its newline,
    // long31 is cut right after its 31st byte, and 30 times x plus the newline fills the 31
    // exactly.
    EXPECT_EQ(S(rows[0].JOdesc), "fix the build\n");
    EXPECT_EQ(S(rows[1].JOdesc), long31);
    EXPECT_EQ(S(rows[2].JOdesc), std::string(30, 'x') + "\n");
    // In a list entry the newline of the description shows as a blank, hence the blank before the
    // closing quote. The cut description of job000002 has none. -r turns the order round before -m
    // counts, so -m 2 gives job000003 and job000002.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {{"-m", "1"}, {"job000001 by alice *open* 'fix the build '"}},
        {{"-m", "2", "-r"},
         {"job000003 by alice *open* 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx '", "job000002 by alice *open* '" + long31 + "'"}},
        {{"-s", "open", "-e", "x"}, {"'jobs -s open' no longer supported; use 'jobs -e status=open."}},
    };
    for (const Case &k : cases) EXPECT_EQ(Lines("user-jobs", k.args), k.lines) << k.args[0];
}

TEST_F(Jobs, RebuildAndDelete) {
    // A job row without a body (the old format) whose description is gone
    // is told and skipped; a current job is rewritten as it was.
    DmrJob old;
    old.JOjob.Set("legacy");
    old.JOuser.Set("carol");
    old.JOstatus = 2;
    Put(TBL_JOB, old);
    RunResult before = c.Run("user-job", {}, {"-o", "legacy"});
    EXPECT_TRUE(before.HasMessage("Jobs database must be upgraded with 'q9 jobs -R'!")) << before.AllText();
    ASSERT_EQ(SavedName(Save("current", "kept as it is")), "current");
    EXPECT_EQ(Lines("user-jobs", {"-R"}),
              (std::vector<std::string>{"current ...", "legacy ...", "legacy description missing!"}));
    RunResult after = c.Run("user-job", {}, {"-o", "current"});
    ASSERT_FALSE(after.forms.empty()) << after.AllText();
    EXPECT_NE(after.forms[0].find("\tkept as it is\n"), std::string::npos) << after.forms[0];
    // The rebuild also has to leave the word index usable, so the job is looked up by a word of
    // its description.
    EXPECT_EQ(Lines("user-search", {"kept"}), (std::vector<std::string>{"current"}));

    // A job with fixes stays, even with force.
    for (int change : {3, 4}) {
        DmrFix f;
        f.FXjob.Set("current");
        f.FXchange = change;
        f.FXstatus.Set("closed");
        // A fix is kept in two tables, and both rows are written so that the state is the one a
        // real fix leaves. Two changes give the count of 2 in the messages below.
        Put(TBL_FIX, f);
        Put(TBL_FIXREV, f);
    }
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // clang-format off
        {{"-d", "current"}, "current has 2 fixes associated with it and can't be deleted."},
        {{"-d", "-f", "current"}, "current has 2 fixes associated with it and can't be deleted."},
        {{"-d"}, "Usage: job -d jobName"},
        {{"-i", "-o"}, "Usage: job -i [ -f ]"},
        {{"-o", "--exists", "nosuch"}, "Job 'nosuch' doesn't exist."},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-job", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.args[0] << ": " << r.AllText();
    }
    // Still job000001, as the names legacy and current did not use up the counter.
    ASSERT_EQ(SavedName(Save("new", "to delete")), "job000001");
    RunResult del = c.Run("user-job", {}, {"-d", "job000001"});
    EXPECT_TRUE(del.HasMessage("Job job000001 deleted.")) << del.AllText();
    // legacy and current are left: the rebuild reported legacy but did not remove its row.
    EXPECT_EQ(Rows<DmrJob>(TBL_JOB).size(), 2u);
    for (const DmrBodText &b : Rows<DmrBodText>(TBL_BODTEXT)) EXPECT_NE(S(b.BTkey), "job000001");
}

TEST_F(Jobs, FileArgumentsListTheJobsOfTheirChanges) {
    ASSERT_EQ(SavedName(Save("new", "in a")), "job000001");
    ASSERT_EQ(SavedName(Save("new", "in b")), "job000002");
    ASSERT_EQ(SavedName(Save("new", "unfixed")), "job000003");
    struct Fix {
        const char *job;
        int change;
        const char *file;
    } fixes[] = {
        {"job000001", 5, "//depot/a/x.c"}, {"job000002", 6, "//depot/b/y.c"}, {"job000001", 7, "//depot/a/z.c"}};
    // Ties each job to a file through a change: the fix rows link job and change, the other rows
    // link change and file. job000003 gets no fix and so may not appear for any file argument.
    for (const Fix &f : fixes) {
        DmrFix x;
        x.FXjob.Set(f.job);
        x.FXchange = f.change;
        x.FXstatus.Set("closed");
        Put(TBL_FIX, x);
        Put(TBL_FIXREV, x);
        DmrRevCx r;
        r.RXchange = f.change;
        r.RXdfile.Set(f.file);
        r.RXrev = 1;
        Put(TBL_REVCX, r);
        // Skips the 8 characters of "//depot/", so PutRev gets "a/x.c" for "//depot/a/x.c".
        PutRev(f.file + 8, f.change, ActAdd);
    }
    auto names = [&](const std::vector<std::string> &args) {
        std::vector<std::string> out;
        for (const std::string &line : Lines("user-jobs", args)) out.push_back(line.substr(0, line.find(' ')));
        return out;
    };
    EXPECT_EQ(names({"//depot/a/..."}), (std::vector<std::string>{"job000001"}));
    // With several arguments the results follow the order of the arguments, not of the job names.
    EXPECT_EQ(names({"//depot/b/...", "//depot/a/..."}), (std::vector<std::string>{"job000002", "job000001"}));
    EXPECT_EQ(names({"//depot/c/..."}), (std::vector<std::string>{}));
    // Fixed by two changes of one argument: listed once.
    EXPECT_EQ(names({"//depot/..."}), (std::vector<std::string>{"job000001", "job000002"}));
    EXPECT_EQ(names({"-r", "//depot/..."}), (std::vector<std::string>{"job000002", "job000001"}));
    EXPECT_EQ(names({"-m", "1", "//depot/..."}), (std::vector<std::string>{"job000001"}));
    // The word is found in job000003, but that job has no fix in these files: -e and the file
    // arguments have to match both.
    EXPECT_EQ(names({"-e", "unfixed", "//depot/..."}), (std::vector<std::string>{}));
    EXPECT_EQ(names({"-e", "b", "//depot/..."}), (std::vector<std::string>{"job000002"}));
    EXPECT_EQ(names({}), (std::vector<std::string>{"job000001", "job000002", "job000003"}));
}

TEST_F(Jobs, QueriesOfJobsAndSearch) {
    struct Job {
        const char *desc;
        const char *status;
        const char *date;
    } made[] = {
        // clang-format off
        {"foo and bar", "open", "2016/01/15 09:00:00"},
        {"only foo here", "closed", "2016/01/15 12:00:00"},
        {"bar alone, see item-42", "suspended", "2016/01/16 00:00:00"},
        {"open the crash log", "closed", "2016/01/14 23:59:59"},
        // clang-format on
    };
    // The jobs get the names job000001 to job000004 in the order of the table. -f is needed
    // because the form sets Date, which is refused otherwise.
    for (const Job &j : made) {
        c.QueueForm(std::string("Job: new\nStatus: ") + j.status + "\nUser: alice\nDate: " + j.date +
                    "\nDescription:\n\t" + j.desc + "\n");
        ASSERT_TRUE(c.Run("user-job", {}, {"-i", "-f"}).HasMessage("saved.")) << j.desc;
    }
    // A date without a time stands for the whole day. 2016/01/15 matches 09:00 and 12:00, "<" ends
    // at 23:59:59 the day before, and ">" starts at midnight of the 16th. status=open looks at the
    // field alone, so job000004, closed but with "open" in its description, is left out.
    struct Case {
        std::string expr;
        std::vector<std::string> jobs;
    } cases[] = {
        // clang-format off
        {"foo bar", {"job000001"}},
        {"foo|bar", {"job000001", "job000002", "job000003"}},
        {"foo ^bar", {"job000002"}},
        {"^bar", {"Can't handle ^ (not) operator there."}},
        {"status=open", {"job000001"}},
        {"date=2016/01/15", {"job000001", "job000002"}},
        {"date=2016/01/15:12:00:00", {"job000002"}},
        {"date<2016/01/15", {"job000004"}},
        {"date>2016/01/15", {"job000003"}},
        {"fo*", {"job000001", "job000002"}},
        {"*oo", {"job000001", "job000002"}},
        {"(foo|crash) status=closed", {"job000002", "job000004"}},
        // A hyphenated word is indexed whole and by its parts.
        {"item-42", {"job000003"}},
        {"item", {"job000003"}},
        {"42", {"job000003"}},
        {"item-4*", {"job000003"}},
        // clang-format on
    };
    for (const Case &k : cases) {
        std::vector<std::string> names;
        for (const std::string &line : Lines("user-jobs", {"-e", k.expr}))
            names.push_back(line.find(' ') == 9 ? line.substr(0, 9) : line);
        EXPECT_EQ(names, k.jobs) << k.expr;
    }
    // The search command takes field codes.
    EXPECT_EQ(Lines("user-search", {"105=crash"}), (std::vector<std::string>{"job000004"}));
    EXPECT_EQ(Lines("user-search", {"-m", "1", "foo"}), (std::vector<std::string>{"job000001"}));
    EXPECT_EQ(Lines("user-search", {}),
              (std::vector<std::string>{"Usage: search [ -m max ] words ...\nMissing/wrong number of arguments."}));
}

TEST(JobsRebuild, OnlySuperOrOperatorUsers) {
    GateServer g;
    g.PutUser("sup");
    g.PutUser("adm");
    g.PutUser("op", "", 2);
    // The admin level is not enough for -R, while op gets through with no more than list, because
    // of the user type 2 given above. The server has no jobs, so a permitted rebuild prints
    // nothing.
    g.PutProtections({{"sup", "super", "//..."}, {"adm", "admin", "//..."}, {"op", "list", "//..."}});
    struct Case {
        const char *user;
        std::vector<std::string> lines;
    } cases[] = {
        // clang-format off
        {"adm", {"You don't have permission for this operation."}},
        {"sup", {}},
        {"op", {}},
        // clang-format on
    };
    for (const Case &k : cases) {
        std::unique_ptr<kit::TestClient> cl = g.Client();
        ASSERT_TRUE(cl);
        cl->SetVar("user", k.user);
        kit::RunResult r = cl->Run("user-jobs", {}, {"-R"});
        EXPECT_EQ(Texts(r), k.lines) << k.user;
    }
}

}   // namespace
