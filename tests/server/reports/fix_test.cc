// The fix commands through the real q9d: "fix" with its triggers, the job
// status rules and the archive of the jobs it touched, and "fixes" with
// every way of choosing the rows it lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/server/gate_helper.h"
#include "tests/server/open_helper.h"

namespace {

using Lines = std::vector<std::string>;

// Runs the fix and fixes commands over a live connection against three open jobs and three changes
// that SetUp adds before each test. The jobs go in as forms through the server, which names them
// job000001 to job000003, while changes, triggers and ready-made fixes are put straight into the
// tables. Run and Status go through commands and hand back text, whereas Fix and Trigger bypass
// the commands to prepare a state. The tests compare message lines, table rows and the logs that
// trigger scripts leave. Commands within one test build on each other's rows, so their order
// matters.
struct Fixes : OpenTest {
    void SetUp() override {
        OpenTest::SetUp();
        // A fatal assertion in the base SetUp leaves just that function, so without this check the
        // code below would go on with no working server.
        if (HasFatalFailure()) return;
        for (const char *desc : {"first", "second", "third"}) {
            // The queued form is what the next command reads for its -i, so each QueueForm has to
            // come right before its Run.
            c.QueueForm(std::string("Job: new\nStatus: open\nUser: alice\nDescription:\n\t") + desc + "\n");
            ASSERT_TRUE(c.Run("user-job", {}, {"-i"}).Released());
        }
        // Change 5 pending, 6 and 7 submitted.
        for (int n : {5, 6, 7}) {
            DmrChange ch;
            ch.CHchange = ch.CHkey = n;
            ch.CHclient.Set("t-ws");
            ch.CHuser.Set("tester");
            // 0 is pending and 1 submitted; this decides whether a fix with a status also changes
            // the job.
            ch.CHstatus = n == 5 ? 0 : 1;
            ch.CHdesc.Set("change");
            Put(TBL_CHANGE, ch);
        }
    }
    // Returns the text of each message in the order received, errors included. A failed release is
    // recorded with EXPECT because gtest's ASSERT macros need a function that returns void; the
    // messages gathered so far are still returned.
    Lines Run(const std::string &func, const std::vector<std::string> &args) {
        RunResult r = c.Run(func, {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        Lines out;
        for (const auto &m : r.messages) out.push_back(m.Text());
        return out;
    }
    // The Status of a job as its list entry shows it.
    std::string Status(const std::string &job) {
        for (const std::string &line : Run("user-jobs", {})) {
            // rfind with position 0 tests for a prefix: it gives 0 on a match and npos, which is
            // true, otherwise. The added blank keeps a job name from matching a longer one that
            // begins the same way.
            if (line.rfind(job + " ", 0)) continue;
            // The status stands between the first two asterisks, so "*open*" gives a = 0, b = 5
            // and a length of 4. With no asterisk a + 1 wraps to 0 and the whole line comes back,
            // which then shows up in the failed comparison.
            size_t a = line.find('*'), b = line.find('*', a + 1);
            return line.substr(a + 1, b - a - 1);
        }
        return "(none)";
    }
    // Adds a fix without running the command, so no trigger runs and the job keeps its Status. The
    // default date is 365 days after 1970/01/01, which the listing shows as 1971/01/01.
    void Fix(const char *job, int change, const char *status = "closed", const char *user = "tester",
             const char *client = "t-ws", int date = 86400 * 365) {
        DmrFix f;
        f.FXjob.Set(job);
        f.FXchange = change;
        f.FXstatus.Set(status);
        f.FXuser.Set(user);
        f.FXclient.Set(client);
        f.FXdate = date;
        Put(TBL_FIX, f);
        // The same row goes into both tables, as the command itself leaves them; a fix present in
        // one alone would be a state that user-fix does not produce.
        Put(TBL_FIXREV, f);
    }
    // The tests below use type 11 for a trigger that runs when fixes are added and 12 for one that
    // runs on -d. The action is the command line, with its %...% variables still unexpanded.
    void Trigger(int seq, const char *name, int type, const std::string &action) {
        DmrTrigger t;
        t.TRseq = seq;
        t.TRname.Set(name);
        t.TRtrigger = type;
        t.TRdfile.Set("fix");
        t.TRaction.Set(action.c_str());
        Put(TBL_TRIGGER, t);
    }
};

TEST_F(Fixes, FixAndUnfixOneJobAtATime) {
    struct Case {
        std::vector<std::string> args;
        Lines lines;
    } cases[] = {
        // The unknown job is reported and the next one goes on.
        {{"-c", "5", "job000001", "nosuch", "job000002"},
         {"job000001 fixed by change 5 (closed).", "Job 'nosuch' unknown - use 'job' to create it.",
          "job000002 fixed by change 5 (closed)."}},
        // clang-format off
        {{"--change=6", "-s", "Suspended", "job000003"}, {"job000003 fixed by change 6 (suspended)."}},
        {{"-c", "7", "-s", "same", "job000002"}, {"job000002 fixed by change 7 (same)."}},
        {{"-c", "6", "-s", "done", "job000001"}, {"Job fix status must be one of open/suspended/closed."}},
        {{"-c", "99", "job000001"}, {"Change 99 unknown."}},
        {{"-d", "-c", "5", "job000003", "nosuch", "job000002"},
         // clang-format on
         {"No such fix.", "Job 'nosuch' doesn't exist.", "Deleted fix job000002 by change 5."}},
        {{"job000001"}, {"Usage: fix [ -d ] [ -s status ] -c changelist# jobName ..."}},
        {{"-c", "5"},
         {"Usage: fix [ -d ] [ -s status ] -c changelist# jobName ...\nMissing/wrong number of arguments."}},
    };
    // The cases run in order on one database. The first adds fixes of jobs 1 and 2 by change 5,
    // the next two add job 3 by 6 and job 2 by 7, the refused ones add nothing, and -d removes job
    // 2 by 5. Moving a case changes what the later ones print.
    for (const Case &k : cases) EXPECT_EQ(Run("user-fix", k.args), k.lines) << k.args[0] << " " << k.args.back();

    // A fix of a pending change leaves the Status alone; one of a
    // submitted change sets it; "same" never does.
    EXPECT_EQ(Status("job000001"), "open");
    // The status was typed as "Suspended" and is kept in lower case.
    EXPECT_EQ(Status("job000003"), "suspended");
    // Job 2 was fixed by the pending change 5 and by the submitted change 7 with "same", so
    // neither fix moved it from open.
    EXPECT_EQ(Status("job000002"), "open");
    std::vector<DmrFix> rows = Rows<DmrFix>(TBL_FIX);
    // Four fixes were added and one deleted, leaving job 1 by 5, job 2 by 7 and job 3 by 6.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(S(rows[0].FXjob), "job000001");
    EXPECT_EQ(rows[0].FXchange, 5);
    EXPECT_EQ(S(rows[0].FXuser), "tester");
    EXPECT_EQ(S(rows[0].FXclient), "t-ws");
    EXPECT_EQ(Rows<DmrFix>(TBL_FIXREV).size(), 3u);
}

TEST_F(Fixes, TaggedFixOutput) {
    // The variable stays set on the connection, so the -d run further down answers in tagged form
    // too.
    c.SetVar("tag", "");
    RunResult r = c.Run("user-fix", {}, {"-c", "6", "job000001"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.Count("client-FstatInfo"), 1) << r.Describe();
    // m is bound to a message of this first result; once r is assigned again the message has to be
    // looked up anew.
    const WireMsg &m = *r.Find("client-FstatInfo");
    EXPECT_EQ(Val(m, "job"), "job000001");
    EXPECT_EQ(Val(m, "change"), "6");
    EXPECT_EQ(Val(m, "status"), "closed");
    EXPECT_EQ(Val(m, "action"), "fixed");
    r = c.Run("user-fix", {}, {"-d", "-c", "6", "job000001"});
    ASSERT_EQ(r.Count("client-FstatInfo"), 1) << r.Describe();
    EXPECT_EQ(Val(*r.Find("client-FstatInfo"), "action"), "unfixed");
    EXPECT_EQ(Val(*r.Find("client-FstatInfo"), "status"), "");
}

// The triggers get every job with a blank after each and the change as
// typed; a failing one stops the command before any fix changes.
TEST_F(Fixes, TriggersRunBeforeAnyChange) {
    std::string script = root.Path("fixtrig.sh");
    {
        // The inner block closes the stream, so the script is completely written before the server
        // runs it. It logs its first four arguments between bars and exits with the fifth, which
        // lets one script serve as both the passing and the failing trigger.
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" >> " << root.Path("trig.log")
            << "\nexit $5\n";
    }
    // A file made by ofstream has no execute permission, and the trigger names the script itself
    // as its command.
    chmod(script.c_str(), 0755);
    Trigger(0, "add", 11, script + " add %jobs% %change% %changelist% 0");
    Trigger(1, "del", 12, script + " del %jobs% %change% %changelist% 1");
    EXPECT_EQ(Run("user-fix", {"-c", "6", "job000001", "job000002"}),
              (Lines{"job000001 fixed by change 6 (closed).", "job000002 fixed by change 6 (closed)."}));
    // One line for two jobs: the trigger runs once per command, not once per job, and the whole
    // list arrives as a single argument.
    EXPECT_EQ(root.Read("trig.log"), "add|job000001 job000002 |6|6\n");
    Lines refused = Run("user-fix", {"-d", "-c", "6", "job000001"});
    // Fatal, because the next line indexes refused[0].
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(refused[0].find("'del' validation failed"), std::string::npos) << refused[0];
    EXPECT_EQ(Rows<DmrFix>(TBL_FIX).size(), 2u) << "nothing deleted";
    // The log gained just the "del" line, so the trigger for adding did not run on a deletion.
    EXPECT_EQ(root.Read("trig.log"), "add|job000001 job000002 |6|6\ndel|job000001 |6|6\n");
}

// A job name is one word to a trigger whatever it holds: the command line
// is split before %jobs% is expanded, so a blank, a quote or a ";" in a
// name adds no argument and runs nothing.
TEST_F(Fixes, JobNamesStayOneTriggerWord) {
    std::string script = root.Path("count.sh");
    {
        std::ofstream out(script);
        // $# is the number of arguments: 2 as long as the job list and the change each stay one
        // word.
        out << "#!/bin/sh\necho $# >> " << root.Path("count.log") << "\n";
    }
    chmod(script.c_str(), 0755);
    Trigger(0, "count", 11, script + " %jobs% %change%");
    Run("user-fix", {"-c", "6", "job000001"});
    // No such job exists, yet the trigger is run and logs its count, since triggers come before
    // the jobs are looked up.
    Lines odd = Run("user-fix", {"-c", "6", "a \"b;c"});
    EXPECT_EQ(root.Read("count.log"), "2\n2\n");
    EXPECT_EQ(odd, (Lines{"Job 'a \"b;c' unknown - use 'job' to create it."}));
}

// Every way of choosing the rows "fixes" lists.
TEST_F(Fixes, ListPlans) {
    // Job 1 has two fixes so that order and limits can be told apart. Change 5 has a file under a/
    // and change 6 one under b/, while change 7 has none, so job 3 is missing from every listing
    // by depot path.
    Fix("job000001", 5);
    Fix("job000001", 6, "suspended", "bob", "bobws");
    Fix("job000002", 6);
    Fix("job000003", 7);
    PutRev("a/x.c", 5, ActAdd);
    PutRev("b/y.c", 6, ActAdd);
    // Cuts each line at " on " so that the cases need not repeat date, user and status. A line
    // without it, such as an error message, is kept whole.
    auto jobsAndChanges = [&](const std::vector<std::string> &args) {
        Lines out;
        for (const std::string &line : Run("user-fixes", args)) {
            // "job fixed by change N on ..."
            size_t on = line.find(" on ");
            out.push_back(on == std::string::npos ? line : line.substr(0, on));
        }
        return out;
    };
    // A job's fixes come with the higher change first, so "-m 1" keeps job 1 by 6. A lone "@6"
    // reaches back to change 5 as well, unlike "-c 6", which takes that change alone.
    struct Case {
        std::vector<std::string> args;
        Lines lines;
    } cases[] = {
        {{},
         {"job000001 fixed by change 6", "job000001 fixed by change 5", "job000002 fixed by change 6",
          "job000003 fixed by change 7"}},
        // clang-format off
        {{"-j", "job000001"}, {"job000001 fixed by change 6", "job000001 fixed by change 5"}},
        {{"-c", "6"}, {"job000001 fixed by change 6", "job000002 fixed by change 6"}},
        {{"--change=6", "--job=job000002"}, {"job000002 fixed by change 6"}},
        {{"-m", "1"}, {"job000001 fixed by change 6"}},
        {{"//depot/a/..."}, {"job000001 fixed by change 5"}},
        {{"-j", "job000001", "//depot/b/..."}, {"job000001 fixed by change 6"}},
        {{"-c", "5", "//depot/..."}, {"job000001 fixed by change 5"}},
        // clang-format on
        // Each argument lists on its own.
        {{"//depot/b/...", "//depot/a/..."},
         {"job000001 fixed by change 6", "job000002 fixed by change 6", "job000001 fixed by change 5"}},
        {{"//depot/..."},
         {"job000001 fixed by change 6", "job000001 fixed by change 5", "job000002 fixed by change 6"}},
        // Only a change range: the fixes of those changes.
        // clang-format off
        {{"@6"}, {"job000001 fixed by change 6", "job000001 fixed by change 5", "job000002 fixed by change 6"}},
        {{"@6,@7"}, {"job000001 fixed by change 6", "job000002 fixed by change 6", "job000003 fixed by change 7"}},
        {{"@>5"}, {"job000001 fixed by change 6", "job000002 fixed by change 6", "job000003 fixed by change 7"}},
        {{"@<6"}, {"job000001 fixed by change 5"}},
        {{"-j", "no job"}, {}},
        {{"-j", "a@b"}, {"Revision chars (@, #) not allowed in 'a@b'."}},
        {{"-x"}, {"Usage: fixes [ -i -m max -c changelist# -j jobName ] [files...]\nInvalid option: -x."}},
        // clang-format on
    };
    for (const Case &k : cases) {
        // The first case has no arguments, and k.args[0] on an empty vector would be undefined.
        std::string what = k.args.empty() ? "(none)" : k.args[0];
        EXPECT_EQ(jobsAndChanges(k.args), k.lines) << what;
    }
    // The same with lockless reads (a connection started after the
    // setting).
    Config("any", "db.peeking", "2");
    kit::TestClient peeking;
    ASSERT_TRUE(Spawn(peeking));
    peeking.SetVar("client", "t-ws");
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"//depot/..."}, {"-i", "//depot/b/..."}}) {
        RunResult r = peeking.Run("user-fixes", {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        Lines lines;
        // When " on " is not found, find gives npos and substr keeps the whole line, which matches
        // what jobsAndChanges does.
        for (const auto &m : r.messages) lines.push_back(m.Text().substr(0, m.Text().find(" on ")));
        // The expected lines come from the older connection, started before the setting, so the
        // two ways of reading are compared directly.
        EXPECT_EQ(lines, jobsAndChanges(args)) << args[0];
    }
    peeking.End();

    Lines full = Run("user-fixes", {"-j", "job000001", "-c", "6"});
    EXPECT_EQ(full, (Lines{"job000001 fixed by change 6 on 1971/01/01 by bob@bobws (suspended)"}));
}

TEST_F(Fixes, TaggedFixesRows) {
    // Tagged output gives the date as the stored number of seconds, not as the formatted day of
    // the plain listing.
    Fix("job000002", 6, "closed", "bob", "bobws", 1234567);
    c.SetVar("tag", "");
    RunResult r = c.Run("user-fixes", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.Count("client-FstatInfo"), 1) << r.Describe();
    const WireMsg &m = *r.Find("client-FstatInfo");
    Lines got;
    for (const char *v : {"Job", "Change", "Date", "User", "Client", "Status"}) got.push_back(Val(m, v));
    EXPECT_EQ(got, (Lines{"job000002", "6", "1234567", "bob", "bobws", "closed"}));
}

// With a spec depot, a fix that changes a job archives the job's form.
TEST_F(Fixes, FixedJobsAreArchived) {
    c.QueueForm("Depot: spec\nType: spec\nSuffix: .q9s\nMap: spec/...\n");
    ASSERT_TRUE(c.Run("user-depot", {}, {"-i"}).HasMessage("Depot spec saved."));
    // Counts the archived revisions of one spec file by scanning all rows of the table.
    auto revisions = [&](const std::string &path) {
        int n = 0;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVSX))
            if (S(r.REdfile) == path) n++;
        return n;
    };
    const std::string job1 = "//spec/job/job000001.q9s";
    // Counted rather than taken as zero, so the checks below rest only on what each fix command
    // adds.
    int before = revisions(job1);
    EXPECT_EQ(Run("user-fix", {"-c", "6", "job000001"}), (Lines{"job000001 fixed by change 6 (closed)."}));
    EXPECT_EQ(revisions(job1), before + 1);
    EXPECT_EQ(Status("job000001"), "closed");
    EXPECT_EQ(Run("user-fix", {"-d", "-c", "6", "job000001"}), (Lines{"Deleted fix job000001 by change 6."}));
    EXPECT_EQ(revisions(job1), before + 2) << "the Date field changes with every fix";
}

}   // namespace
