// The change form through the real q9d: a new change's form, creating and
// updating changes with files and jobs, the refusals, deletion, the change
// of a submit, and -O/-I lookups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schema/vocabnumbers.h"
#include "tests/server/open_helper.h"

namespace {

struct ChangeForm : OpenTest {
    void Open(const std::string &file, int change = 0, const char *user = "tester") {
        DmrWorking w = Opened("t-ws", file, ActEdit, 1);
        w.WOchange = change;
        w.WOuser.Set(user);
        PutOpened(w);
    }
    void PutChange(int number, int status, const char *user = "tester", const char *client = "t-ws",
                   const char *identity = "") {
        DmrChange ch;
        ch.CHchange = ch.CHkey = number;
        ch.CHclient.Set(client);
        ch.CHuser.Set(user);
        ch.CHstatus = (uint8_t)status;
        ch.CHdate = 1000000000;
        ch.CHidentity.Set(identity);
        ch.CHdesc.Set("stored\n");
        Put(TBL_CHANGE, ch);
        if (!(status & 1)) Put(TBL_CHANGEX, ch);
        DmrDesc d;
        d.DEkey = number;
        d.DEdesc.Set("stored\n");
        Put(TBL_DESC, d);
        if (*identity) {
            DmrChangeIdx x;
            x.CDidentity.Set(identity);
            x.CDchange = number;
            Put(TBL_CHANGEIDX, x);
        }
    }
    void PutJob(const std::string &name) {
        c.QueueForm("Job: " + name + "\nStatus: open\nUser: tester\nDescription:\n\tjob " + name + "\n");
        RunResult r = c.Run("user-job", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Job " + name + " saved.")) << r.AllText();
    }
    void PutCounter(const char *name, const char *value) {
        DmrCounter k;
        k.COname.Set(name);
        k.COvalue.Set(value);
        Put(TBL_COUNTERS, k);
    }
    RunResult Input(const std::string &form, const std::vector<std::string> &more = {}) {
        c.QueueForm(form);
        std::vector<std::string> args = {"-i"};
        args.insert(args.end(), more.begin(), more.end());
        return c.Run("user-change", {}, args);
    }
    std::string Output(const std::vector<std::string> &args = {}) {
        std::vector<std::string> a = {"-o"};
        a.insert(a.end(), args.begin(), args.end());
        RunResult r = c.Run("user-change", {}, a);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r.forms.empty() ? r.AllText() : r.forms[0];
    }
    static std::string NewForm(const std::string &desc, const std::vector<std::string> &files,
                               const std::vector<std::string> &jobs = {}) {
        std::string f = "Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\t" + desc + "\n";
        if (!jobs.empty()) {
            f += "Jobs:\n";
            for (const std::string &j : jobs) f += "\t" + j + "\n";
        }
        if (!files.empty()) {
            f += "Files:\n";
            for (const std::string &x : files) f += "\t//depot/" + x + "\n";
        }
        return f;
    }
    static std::string ExistingForm(int n, const std::string &desc, const std::vector<std::string> &files,
                                    const std::vector<std::string> &jobs = {}, const std::string &extra = "") {
        std::string f = "Change: " + std::to_string(n) + "\nClient: t-ws\nUser: tester\nStatus: pending\n" + extra +
                        "Description:\n\t" + desc + "\n";
        if (!jobs.empty()) {
            f += "Jobs:\n";
            for (const std::string &j : jobs) f += "\t" + j + "\n";
        }
        if (!files.empty()) {
            f += "Files:\n";
            for (const std::string &x : files) f += "\t//depot/" + x + "\n";
        }
        return f;
    }
    // Change number of each opened file, by client file.
    std::map<std::string, int> ChangesOfFiles() {
        std::map<std::string, int> m;
        for (const DmrWorking &w : Working()) m[S(w.WOcfile)] = w.WOchange;
        return m;
    }
    std::vector<DmrFix> Fixes() { return Rows<DmrFix>(TBL_FIX); }
    std::vector<DmrChange> Changes() { return Rows<DmrChange>(TBL_CHANGE); }
};

TEST_F(ChangeForm, NewChangeFormShowsTheDefaultChange) {
    Open("a.txt");
    Open("b.txt");
    Open("other.txt", 0, "someone");
    std::string form = Output();
    struct Case {
        const char *text;
        bool present;
    } cases[] = {
        // clang-format off
        {"Change:\tnew\n", true},
        {"Status:\tnew\n", true},
        {"Client:\tt-ws\n", true},
        {"User:\ttester\n", true},
        {"\nDate:", false},
        {"\nType:", false},
        {"Description:\n\t<enter description here>\n", true},
        {"\t//depot/a.txt\t# edit\n", true},
        {"\t//depot/b.txt\t# edit\n", true},
        {"other.txt", false},
        {"# A Varnholt Change Specification.", true},
        // clang-format on
    };
    for (const Case &k : cases) EXPECT_EQ(form.find(k.text) != std::string::npos, k.present) << k.text << "\n" << form;
}

TEST_F(ChangeForm, FixStatusFormAndTaggedOutput) {
    PutJob("job000001");
    ASSERT_TRUE(Input(NewForm("x", {}, {"job000001"})).HasMessage("Change 1 created fixing 1 job(s)."));
    // With -s the Jobs lines carry the fix status.
    std::string form = Output({"-s", "1"});
    EXPECT_NE(form.find("Jobs:\n\tjob000001 closed\t# job job000001 \n"), std::string::npos) << form;
    EXPECT_EQ(form.find("JobStatus"), std::string::npos) << form;
    // A fix status outside the job form's values is refused; "ignore" drops
    // the line, and the fix with it.
    c.QueueForm(ExistingForm(1, "x", {}, {"job000001 fixed"}));
    RunResult bad = c.Run("user-change", {}, {"-i", "-s"});
    EXPECT_TRUE(bad.HasMessage("Job fix status must be one of open/suspended/closed.")) << bad.AllText();
    c.QueueForm(ExistingForm(1, "x", {}, {"job000001 ignore"}));
    RunResult dropped = c.Run("user-change", {}, {"-i", "-s"});
    EXPECT_TRUE(dropped.HasMessage("Change 1 updated, removing 1 fix(es).")) << dropped.AllText();
    // Tagged output of a public change carries its Type.
    RunResult tagged = c.Run("user-change", {{"tag", ""}}, {"-o", "1"});
    ASSERT_FALSE(tagged.records.empty()) << tagged.Describe();
    EXPECT_EQ(tagged.records[0].Value("Type"), "public");
    EXPECT_EQ(tagged.records[0].Value("Change"), "1");
    EXPECT_EQ(tagged.records[0].Value("Status"), "pending");
}

TEST_F(ChangeForm, CreateMovesListedFilesAndTellsTheCounts) {
    struct Case {
        std::vector<std::string> open, listed;
        std::string message;
        int moved;
    } cases[] = {
        // clang-format off
        {{"a", "b", "c"}, {"a", "b", "c"}, "Change 1 created with 3 open file(s).", 3},
        {{"d", "e"}, {"e"}, "Change 2 created with 1 open file(s).", 1},
        {{}, {}, "Change 3 created.", 0},
        // clang-format on
    };
    for (const Case &k : cases) {
        for (const std::string &f : k.open) Open(f);
        RunResult r = Input(NewForm("made by test", k.listed));
        ASSERT_TRUE(r.HasMessage(k.message)) << r.AllText();
        int moved = 0;
        for (auto &[file, change] : ChangesOfFiles()) moved += change == (int)(&k - cases) + 1;
        EXPECT_EQ(moved, k.moved) << k.message;
        for (const std::string &f : k.open) {
            int now = ChangesOfFiles()["//t-ws/" + f];
            bool listed = std::find(k.listed.begin(), k.listed.end(), f) != k.listed.end();
            EXPECT_EQ(now, listed ? (int)(&k - cases) + 1 : 0) << f;
        }
    }
    std::vector<DmrChange> chs = Changes();
    ASSERT_EQ(chs.size(), 3u);
    for (const DmrChange &ch : chs) {
        EXPECT_EQ(S(ch.CHuser), "tester");
        EXPECT_EQ(S(ch.CHdesc), "made by test\n");
        EXPECT_EQ(ch.CHstatus, 0);
    }
}

TEST_F(ChangeForm, UpdateDropsAFileAndAddsAFix) {
    PutJob("job000001");
    Open("a");
    Open("b");
    ASSERT_TRUE(Input(NewForm("two", {"a", "b"})).HasMessage("Change 1 created with 2 open file(s)."));
    RunResult r = Input(ExistingForm(1, "two", {"a"}, {"job000001"}));
    EXPECT_TRUE(r.HasMessage("Change 1 updated, removing 1 file(s), adding 1 fix(es).")) << r.AllText();
    auto files = ChangesOfFiles();
    EXPECT_EQ(files["//t-ws/a"], 1);
    EXPECT_EQ(files["//t-ws/b"], 0);
    std::vector<DmrFix> fixes = Fixes();
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(S(fixes[0].FXjob), "job000001");
    EXPECT_EQ(fixes[0].FXchange, 1);
    EXPECT_EQ(S(fixes[0].FXstatus), "closed");
    // A fix on a pending change leaves the job's status alone.
    RunResult j = c.Run("user-job", {}, {"-o", "job000001"});
    ASSERT_FALSE(j.forms.empty()) << j.AllText();
    EXPECT_NE(j.forms[0].find("Status:\topen"), std::string::npos) << j.forms[0];
    // The form of the change lists the job and the file.
    std::string form = Output({"1"});
    EXPECT_NE(form.find("Jobs:\n\tjob000001\t# job job000001 \n"), std::string::npos) << form;
    EXPECT_NE(form.find("Files:\n\t//depot/a\t# edit\n"), std::string::npos) << form;
    EXPECT_NE(form.find("Status:\tpending\n"), std::string::npos) << form;
    // Dropping the job removes the fix.
    r = Input(ExistingForm(1, "two", {"a"}));
    EXPECT_TRUE(r.HasMessage("Change 1 updated, removing 1 fix(es).")) << r.AllText();
    EXPECT_TRUE(Fixes().empty());
}

// A file the form lists twice is one file: it moves in or stays once, and
// is not taken for a file that is not opened.
TEST_F(ChangeForm, AFileListedTwiceIsTakenOnce) {
    Open("a");
    Open("b");
    Open("c");
    RunResult r = Input(NewForm("dup", {"a", "a"}));
    EXPECT_TRUE(r.HasMessage("Change 1 created with 1 open file(s).")) << r.AllText();
    r = Input(ExistingForm(1, "dup", {"b", "a", "b", "a"}));
    EXPECT_TRUE(r.HasMessage("Change 1 updated, adding 1 file(s).")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("not already opened")) << r.AllText();
    auto files = ChangesOfFiles();
    EXPECT_EQ(files["//t-ws/a"], 1);
    EXPECT_EQ(files["//t-ws/b"], 1);
    EXPECT_EQ(files["//t-ws/c"], 0);
    EXPECT_NE(Output({"1"}).find("Files:\n\t//depot/a\t# edit\n\t//depot/b\t# edit\n"), std::string::npos);
    // A file opened nowhere is still refused beside a doubled one, and the
    // change keeps what it had.
    r = Input(ExistingForm(1, "dup", {"a", "a", "c", "nowhere"}));
    EXPECT_TRUE(r.HasMessage("Can't include file(s) not already opened.")) << r.AllText();
    files = ChangesOfFiles();
    EXPECT_EQ(files["//t-ws/b"], 1);
    EXPECT_EQ(files["//t-ws/c"], 0);
}

TEST_F(ChangeForm, FixTriggersSeeTheJobsAndTheChange) {
    PutJob("job000001");
    PutJob("job000002");
    const std::string log = root.Path("fix.log");
    std::string script =
        root.Write("fix.sh", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log + "'\necho >> '" + log + "'\n");
    chmod(script.c_str(), 0755);
    c.QueueForm("Triggers:\n\tfa fix-add fix \"" + script + " add %jobs% %change%\"\n\tfd fix-delete fix \"" + script +
                " del %jobs% %changelist%\"\n");
    ASSERT_TRUE(c.Run("user-triggers", {}, {"-i"}).HasMessage("Triggers saved."));
    ASSERT_TRUE(Input(NewForm("x", {})).HasMessage("Change 1 created."));
    ASSERT_TRUE(Input(ExistingForm(1, "x", {}, {"job000001", "job000002"})).HasMessage("adding 2 fix(es)"));
    ASSERT_TRUE(Input(ExistingForm(1, "x", {}, {"job000002"})).HasMessage("removing 1 fix(es)"));
    EXPECT_EQ(root.Read("fix.log"), "add|job000001 job000002 |1|\ndel|job000001 |1|\n");
}

TEST_F(ChangeForm, JobViewJobsAreOfferedAndFixedOnlyIfKept) {
    PutJob("job000001");
    c.QueueForm("Job: job000002\nStatus: closed\nUser: tester\nDescription:\n\tdone already\n");
    ASSERT_TRUE(c.Run("user-job", {}, {"-i"}).HasMessage("Job job000002 saved."));
    DmrUser u;
    u.USuser.Set("tester");
    u.USemail.Set("tester@x");
    u.USfullname.Set("Tester");
    u.USjobview.Set("status=open");
    Put(TBL_USER, u);
    std::string form = Output();
    EXPECT_NE(form.find("Jobs:\n\tjob000001\t# job job000001 \n"), std::string::npos) << form;
    EXPECT_EQ(form.find("job000002"), std::string::npos) << form;
    // Kept in the form, the job is fixed with the default fix status.
    std::string edited = form;
    size_t at = edited.find("<enter description here>");
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, 24, "with the job");
    RunResult r = Input(edited);
    EXPECT_TRUE(r.HasMessage("Change 1 created fixing 1 job(s).")) << r.AllText();
    ASSERT_EQ(Fixes().size(), 1u);
    EXPECT_EQ(S(Fixes()[0].FXjob), "job000001");
    // A JobView that does not parse is told.
    u.USjobview.Set("^open");
    Put(TBL_USER, u);
    RunResult bad = c.Run("user-change", {}, {"-o"});
    EXPECT_TRUE(bad.HasMessage("Invalid JobView.  Set with 'q9 user'.")) << bad.AllText();
}

TEST_F(ChangeForm, ForcedDateOfASubmittedChangeRedatesItsRevisions) {
    PutChange(7, 1);
    DmrRev r;
    r.REdfile.Set("//depot/f");
    r.RErev = 1;
    r.REchange = 7;
    r.REdate = 1000000000;
    Put(TBL_REV, r);
    Put(TBL_REVHX, r);
    DmrRevCx x;
    x.RXchange = 7;
    x.RXdfile.Set("//depot/f");
    x.RXrev = 1;
    Put(TBL_REVCX, x);
    std::string form =
        "Change: 7\nDate: 2020/02/03 04:05:06\nClient: t-ws\nUser: tester\nStatus: submitted\n"
        "Description:\n\tstored\n";
    RunResult plain = Input(form);
    EXPECT_TRUE(plain.HasMessage("Can't update committed change 7.")) << plain.AllText();
    RunResult forced = Input(form, {"-f"});
    EXPECT_TRUE(forced.HasMessage("Change 7 updated.")) << forced.AllText();
    for (int table : {TBL_REV, TBL_REVHX}) {
        std::vector<DmrRev> revs = Rows<DmrRev>(table);
        ASSERT_EQ(revs.size(), 1u) << table;
        EXPECT_EQ(S(DmvFmtDate(revs[0].REdate)), "2020/02/03 04:05:06") << table;
    }
}

TEST_F(ChangeForm, SubmitWithoutDescriptionEditsTheChangeForm) {
    std::string file = ws.Dir() + "/sub.txt";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("content\n", f);
    fclose(f);
    RunResult add = c.Run("user-add", {}, {file});
    ASSERT_LT(add.WorstSeverity(), 2) << add.AllText();
    std::string shown;
    c.editor = [&shown](const std::string &form) -> std::optional<std::string> {
        shown = form;
        std::string edited = form;
        size_t at = edited.find("<enter description here>");
        if (at != std::string::npos) edited.replace(at, 24, "from the form");
        return edited;
    };
    RunResult r = c.Run("user-submit");
    EXPECT_NE(shown.find("\t//depot/sub.txt\t# add\n"), std::string::npos) << shown;
    EXPECT_TRUE(r.HasMessage("Change 1 created with 1 open file(s).")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    std::vector<DmrChange> chs = Changes();
    ASSERT_EQ(chs.size(), 1u);
    EXPECT_EQ(chs[0].CHstatus & 1, 1);
    EXPECT_EQ(S(chs[0].CHdesc), "from the form\n");
}

TEST_F(ChangeForm, SubmitOfAFileArgumentLeavesTheRestOpened) {
    for (const char *name : {"one.txt", "two.txt"}) {
        FILE *f = fopen((ws.Dir() + "/" + name).c_str(), "w");
        ASSERT_TRUE(f);
        fputs(name, f);
        fclose(f);
        RunResult add = c.Run("user-add", {}, {ws.Dir() + "/" + name});
        ASSERT_LT(add.WorstSeverity(), 2) << add.AllText();
    }
    RunResult r = c.Run("user-submit", {}, {"-d", "only one", ws.Dir() + "/one.txt"});
    EXPECT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    auto files = ChangesOfFiles();
    EXPECT_EQ(files.count("//t-ws/one.txt"), 0u);
    ASSERT_EQ(files.count("//t-ws/two.txt"), 1u);
    EXPECT_EQ(files["//t-ws/two.txt"], 0);
    // An argument naming no opened file submits nothing.
    RunResult none = c.Run("user-submit", {}, {"-d", "nothing", ws.Dir() + "/one.txt"});
    EXPECT_TRUE(none.HasMessage("No files to submit from the default changelist.")) << none.AllText();
    EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(ChangeForm, SubmitDescriptionWithANulIsRefusedBeforeAnyChange) {
    std::string file = ws.Dir() + "/nul.txt";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("content\n", f);
    fclose(f);
    RunResult add = c.Run("user-add", {}, {file});
    ASSERT_LT(add.WorstSeverity(), 2) << add.AllText();
    RunResult r = c.Run("user-submit", {}, {"-d", std::string("bad\0cut", 7)});
    EXPECT_TRUE(r.HasMessage("Embedded null bytes not allowed in field 'Description' of the form.")) << r.AllText();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_TRUE(Changes().empty());
    auto files = ChangesOfFiles();
    ASSERT_EQ(files.count("//t-ws/nul.txt"), 1u);
    EXPECT_EQ(files["//t-ws/nul.txt"], 0);
}

TEST_F(ChangeForm, OldGraphicalClientRemovesNothingItLeftOut) {
    PutJob("job000001");
    Open("a");
    Open("b");
    ASSERT_TRUE(Input(NewForm("both", {"a", "b"}, {"job000001"}))
                    .HasMessage("Change 1 created with 2 open file(s) fixing 1 job(s)."));
    struct Case {
        const char *wingui;
        const char *message;
        int fixes, inChange;
    } cases[] = {
        {"3", "Change 1 updated.", 1, 2},
        {"0", "Change 1 updated, removing 2 file(s), removing 1 fix(es).", 0, 0},
    };
    for (const Case &k : cases) {
        kit::TestClient other;
        ASSERT_TRUE(Spawn(other));
        other.SetVar("client", "t-ws");
        other.ProtocolVars().push_back({"wingui", k.wingui});
        other.QueueForm(ExistingForm(1, "both", {}));
        RunResult r = other.Run("user-change", {}, {"-i"});
        EXPECT_TRUE(r.HasMessage(k.message)) << k.wingui << ": " << r.AllText();
        EXPECT_EQ((int)Fixes().size(), k.fixes) << k.wingui;
        int in = 0;
        for (auto &[file, change] : ChangesOfFiles()) in += change == 1;
        EXPECT_EQ(in, k.inChange) << k.wingui;
    }
}

TEST_F(ChangeForm, Refusals) {
    PutChange(5, 0, "tester", "t-ws", "id-five");
    PutChange(6, 0, "someone", "t-ws");
    PutChange(7, 1, "tester", "t-ws");
    Open("mine");
    struct Case {
        const char *name;
        std::string form;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"identity reuse",
         NewForm("x", {}) + "Identity: id-five\n",
         {},
         "may not be given identity id-five because that identity has already been used by change 5."},
        {"file not opened",
         NewForm("x", {"nowhere"}),
         {},
         "Can't include file(s) not already opened.\nOpen new files with q9 add, q9 edit, etc."},
        {"template description",
         NewForm("<enter description here>", {}),
         {},
         "Change description missing.  You must enter one."},
        // clang-format off
        {"another user's change", ExistingForm(6, "x", {}), {}, "Change 6 can only be updated by user someone."},
        {"committed change", ExistingForm(7, "x", {}), {}, "Can't update committed change 7."},
        {"unknown change", ExistingForm(99, "x", {}), {}, "Change 99 unknown."},
        {"status changed", "Change: 5\nClient: t-ws\nUser: tester\nStatus: submitted\nDescription:\n\tx\n", {},
         // clang-format on
         "Client, user, date and status cannot be changed."},
        // clang-format off
        {"bad type", NewForm("x", {}) + "Type: secret\n", {}, "Value for field 'Type' must be one of public/restricted."},
        {"bad number", "Change: abc\nDescription:\n\tx\n", {}, "Invalid changelist number 'abc'."},
        {"zero number", "Change: 0\nDescription:\n\tx\n", {}, "Invalid changelist number '0'."},
        {"bad date", NewForm("x", {}) + "Date: soon\n", {}, "Invalid date 'soon'."},
        {"bad status", "Change: new\nStatus: weird\nDescription:\n\tx\n", {}, "Invalid status 'weird'."},
        {"bad client name", "Change: new\nClient: a@b\nDescription:\n\tx\n", {}, "a@b"},
        {"bad file path", NewForm("x", {}) + "Files:\n\t//depot/a@1\n", {}, "//depot/a@1"},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = Input(k.form, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.name << ": " << r.AllText();
    }
    // Nothing was written: no new change, the file stays in the default
    // change.
    EXPECT_EQ(Changes().size(), 3u);
    EXPECT_EQ(ChangesOfFiles()["//t-ws/mine"], 0);
}

TEST_F(ChangeForm, TypeAndUserCommands) {
    PutChange(3, 0, "tester");
    PutChange(4, 0, "someone");
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int status;   // of change 3 afterwards, -1 unchecked
    } cases[] = {
        // clang-format off
        {{"-t", "restricted", "3"}, "Change 3 updated.", 4},
        {{"-t", "public", "3"}, "Change 3 updated.", 0},
        {{"-t", "restricted", "4"}, "Change 4 can only be updated by user someone, or by admin user with -f.", -1},
        {{"-U", "nobody", "3"}, "User nobody doesn't exist.", -1},
        {{"-U", "x", "-u", "3"}, "Usage: change -U user [ -t restricted | public ] [ -f ] changelist#", -1},
        {{"-i", "3"}, "Usage: change -i [ -s ] [ -f | -u ]", -1},
        {{"-d"}, "Usage: change -d [ -f ] [ -O | -I ] changelist#", -1},
        // clang-format on
        {{"-f", "-u", "3"},
         "Usage: change [ -d -i -o -s -t<type> -U<user>] [ -f | -u ] [ [ -O | -I ] changelist# ]",
         -1},
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-change", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.args[0] << ": " << r.AllText();
        if (k.status < 0) continue;
        for (const DmrChange &ch : Changes()) {
            if (ch.CHchange != 3) continue;
            EXPECT_EQ(ch.CHstatus, k.status) << k.args[0] << " " << k.args[1];
        }
    }
}

TEST_F(ChangeForm, RestrictedDescriptionHiddenFromOthers) {
    PutChange(8, 0x04 | 0x01, "someone");
    std::string form = Output({"8"});
    EXPECT_NE(form.find("<description: restricted, no permission to view>"), std::string::npos) << form;
    EXPECT_EQ(form.find("stored"), std::string::npos) << form;
    // Its owner sees it.
    c.SetVar("user", "someone");
    form = Output({"8"});
    EXPECT_NE(form.find("\tstored\n"), std::string::npos) << form;
}

TEST_F(ChangeForm, DeleteRefusalsAndDeletion) {
    PutChange(10, 0x02);   // shelved
    PutChange(11, 0);      // an open file
    Open("in11", 11);
    PutChange(12, 0);   // a fix
    PutJob("job000001");
    DmrFix f;
    f.FXjob.Set("job000001");
    f.FXchange = 12;
    f.FXstatus.Set("closed");
    Put(TBL_FIX, f);
    Put(TBL_FIXREV, f);
    PutChange(13, 1);   // submitted with a revision
    DmrRevCx x;
    x.RXchange = 13;
    x.RXdfile.Set("//depot/f");
    x.RXrev = 1;
    Put(TBL_REVCX, x);
    PutChange(14, 0);   // empty
    PutChange(15, 1);   // submitted, no revisions left
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // clang-format off
        {{"-d", "10"}, "Change 10 has shelved files associated with it and can't be deleted."},
        {{"-d", "11"}, "Change 11 has 1 open file(s) associated with it and can't be deleted."},
        {{"-d", "12"}, "Change 12 has 1 fixes associated with it and can't be deleted."},
        {{"-d", "-f", "13"}, "Change 13 has 1 files associated with it and can't be deleted."},
        {{"-d", "15"}, "Change 15 is already committed."},
        {{"-d", "14"}, "Change 14 deleted."},
        {{"-d", "-f", "15"}, "Change 15 deleted."},
        {{"-d", "14"}, "Change 14 unknown."},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-change", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.args.back() << ": " << r.AllText();
    }
    std::vector<int> left;
    for (const DmrChange &ch : Changes()) left.push_back(ch.CHchange);
    EXPECT_EQ(left, (std::vector<int>{13, 12, 11, 10}));
}

TEST_F(ChangeForm, OriginalNumberAndIdentityFindTheChange) {
    DmrChange ch;
    ch.CHchange = 105;
    ch.CHkey = 100;
    ch.CHclient.Set("t-ws");
    ch.CHuser.Set("tester");
    ch.CHstatus = 1;
    ch.CHidentity.Set("ident-105");
    Put(TBL_CHANGE, ch);
    DmrDesc d;
    d.DEkey = 100;
    d.DEdesc.Set("renumbered\n");
    Put(TBL_DESC, d);
    DmrChangeIdx x;
    x.CDidentity.Set("ident-105");
    x.CDchange = 105;
    Put(TBL_CHANGEIDX, x);
    PutCounter("change", "105");
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    } cases[] = {
        // clang-format off
        {{"-O", "100"}, "Change:\t105\n"},
        {{"-I", "ident-105"}, "Change:\t105\n"},
        {{"-I", "no-such"}, "unknown."},
        {{"-O", "104"}, "Change 104 unknown."},
        // clang-format on
    };
    for (const Case &k : cases) {
        std::string out = Output(k.args);
        EXPECT_NE(out.find(k.expect), std::string::npos) << k.args[1] << ": " << out;
    }
}

// The change form of a resubmit is taken only as the answer to that
// resubmit's own edit: sent with no resubmit running, under a made-up
// token or none, it saves no change.
TEST_F(ChangeForm, ResubmitFormOutsideAResubmitSavesNothing) {
    PutChange(5, 0);
    struct Case {
        const char *what;
        std::string form;
    } cases[] = {
        {"new change", NewForm("forged", {})},
        {"existing change", ExistingForm(5, "forged", {})},
    };
    for (const Case &k : cases) {
        for (const char *token : {"0123", ""}) {
            SCOPED_TRACE(std::string(k.what) + " token '" + token + "'");
            RunResult r = c.Run("dm-ResubmitChangeSpec", {{"data", k.form}, {"func2", token}});
            EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
            std::vector<DmrChange> changes = Changes();
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_EQ(changes[0].CHchange, 5);
            EXPECT_EQ(S(changes[0].CHdesc), "stored\n");
            std::vector<DmrDesc> descs = Rows<DmrDesc>(TBL_DESC);
            ASSERT_EQ(descs.size(), 1u);
            EXPECT_EQ(S(descs[0].DEdesc), "stored\n");
        }
    }
}

TEST_F(ChangeForm, SubmitDescriptionMakesANumberedChangeOnlyWithFiles) {
    // The change form of a submit without files writes nothing and takes
    // no number.
    RunResult r = c.Run("user-submit", {}, {"-d", "nothing here"});
    EXPECT_TRUE(r.HasMessage("No files to submit from the default changelist.")) << r.AllText();
    EXPECT_TRUE(Changes().empty());
    for (const DmrCounter &k : Rows<DmrCounter>(TBL_COUNTERS)) EXPECT_NE(S(k.COname), "change");
}

}   // namespace
