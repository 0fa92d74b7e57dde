// The trigger runner against real /bin/sh scripts: argument lists without a
// shell, the expansion rules, exit statuses and signals, the triggers.io 1
// variable text and answers, and the selection rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "kit/clientmsg.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/schemas.h"
#include "server/frame/rhtrigger.h"
#include "support/strbuf.h"
#include "tests/server/rh_helper.h"

namespace {

// These tests drive the trigger runner inside the test process, with rows built by Line, where a
// map flag of 1 marks an exclusion. A row is either handed straight to Run, or collected with Add
// and then run or queried as a list. Outcomes come back through the return value, the Error and,
// where the caller passes them, a message buffer and an exit status; scripts leave further
// evidence in the scratch directory. The selection tests need no handler, since they call static
// functions on plain vectors of rows.
DmrTrigger Line(const std::string &name, int type, const std::string &path, const std::string &action,
                int mapflag = 0) {
    DmrTrigger t;
    t.TRname.Set(name.c_str());
    t.TRtrigger = type;
    t.TRdfile.Set(path.c_str());
    t.TRaction.Set(action.c_str());
    t.TRmapflag = mapflag;
    return t;
}

// The handler is declared last and so is destroyed first, while its peer, the scratch directory
// and the fixture still exist. NewHandler fills in the peer, from which tests read what the
// handler sends.
class RunnerTest : public ::testing::Test {
protected:
    RhFixture fx;
    ScratchDir dir{"q9trig"};
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;
    void SetUp() override { rh.reset(fx.NewHandler(&peer)); }

    std::string Script(const std::string &name, const std::string &body) {
        std::string p = dir.Write(name, "#!/bin/sh\n" + body);
        chmod(p.c_str(), 0755);
        return p;
    }
    // A script that writes each argument on its own line, then its input.
    std::string Recorder() {
        // Arguments and input go to separate files, each replaced on every run. One argument per
        // line makes a wrongly split value show up as an extra line.
        return Script("rec.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir.Path("args") +
                                    "'\ncat > '" + dir.Path("stdin") + "'\n");
    }
    // The next client message that is not "protocol", decoded.
    std::string NextMessage() {
        // Output may still be buffered in the handler; without the flush, Receive could wait until
        // its limit for a message that was never sent.
        rh->FlushTransport();
        WireMsg m;
        do {
            if (!peer->Receive(&m, 5000)) return "";
        } while (m.func == "protocol");
        kit::ClientMessage cm;
        // A message that cannot be decoded comes back as a question mark and its function name, so
        // it differs from the empty string for nothing received and shows up in the failure text.
        if (!kit::DecodeOutput(m, &cm)) return "?" + m.func;
        return cm.Text();
    }
};

// Run returns 1 for a pass. The value of v holds blanks, a semicolon and quotes and still arrives
// as one argument, because splitting comes before replacement. Quotes written in the action itself
// do group words, as "two words" shows, and %quote% is the way to pass a literal one.
TEST_F(RunnerTest, ArgumentsArriveLiterallyWithoutAShell) {
    std::string rec = Recorder();
    RhTrigger t(rh.get());
    t.SetVar("v", "a b;c \"d\"");
    Error e;
    DmrTrigger l =
        Line("t1", TRIG_COMMAND, "pre-user-info", rec + " ; $(x) `id` 100%% %unset% %quote% %v% \"two words\"");
    EXPECT_EQ(t.Run(&l, &e), 1) << ErrorText(e);
    EXPECT_EQ(dir.Read("args"), ";\n$(x)\n`id`\n100%\n%unset%\n\"\na b;c \"d\"\ntwo words\n");
}

// An empty value still takes its place in the argument list: %groups% gives the blank second line.
// The handler's peer address is set by hand, and %clientip% is expected to equal it.
TEST_F(RunnerTest, CommandLevelVariables) {
    std::string rec = Recorder();
    rh->peerAddress.Set("127.0.0.1");
    RhTrigger t(rh.get());
    Error e;
    DmrTrigger l = Line("t1", TRIG_COMMAND, "x",
                        rec +
                            " %argc% %groups% %language% %peerip% %clientip% %triggerMeta_name% "
                            "%triggerMeta_trigger% %maxErrorSeverity% %terminated% %termReason%");
    EXPECT_EQ(t.Run(&l, &e), 1) << ErrorText(e);
    EXPECT_EQ(dir.Read("args"), "0\n\nunset\n127.0.0.1\n127.0.0.1\nt1\ncommand\nempty\n0\nAlive\n");
}

// What a script printed becomes the reason, even if a signal ended it; silence gives a stock text.
// The words pass and fail are handled without starting a program, but only as a whole first word:
// "passed-not-builtin" is taken for a program and fails to start.
TEST_F(RunnerTest, ExitStatusesAndBuiltins) {
    std::string nope = Script("nope.sh", "echo nope\nexit 1\n");
    std::string quiet = Script("quiet.sh", "exit 3\n");
    std::string killed = Script("killed.sh", "echo going\nkill -9 $$\n");
    struct Case {
        std::string action;
        int ok;
        const char *failure;
    } cases[] = {
        // clang-format off
        {nope, 0, "'t1' validation failed: nope"},
        {quiet, 0, "'t1' validation failed: no error message"},
        {killed, 0, "'t1' validation failed: going"},
        {"pass", 1, ""},
        {"pass all good", 1, ""},
        {"fail refused here", 0, "'t1' validation failed: refused here"},
        {"passed-not-builtin", 0, nullptr},
        {"/bin/true", 1, ""},
        // clang-format on
    };
    for (const Case &c : cases) {
        RhTrigger t(rh.get());
        Error e;
        DmrTrigger l = Line("t1", TRIG_COMMAND, "x", c.action);
        EXPECT_EQ(t.Run(&l, &e), c.ok) << c.action;
        // A null failure text means that some error is required but its wording is left open; an
        // empty one means that no error may be set.
        if (c.failure) {
            EXPECT_EQ(ErrorText(e), c.failure) << c.action;
        } else {
            EXPECT_TRUE(e.Test()) << c.action;
        }
    }
}

// Lines run in the order they were added. The second script's only effect is to create "ran", so a
// missing file proves that it was not started.
TEST_F(RunnerTest, FirstFailureStopsTheType) {
    std::string nope = Script("nope.sh", "echo nope\nexit 1\n");
    std::string mark = Script("mark.sh", "touch '" + dir.Path("ran") + "'\n");
    RhTrigger t(rh.get());
    t.Add(Line("t1", TRIG_COMMAND, "x", nope));
    t.Add(Line("t2", TRIG_COMMAND, "x", mark));
    Error e;
    t.RunType(TRIG_COMMAND, &e);
    EXPECT_EQ(ErrorText(e), "'t1' validation failed: nope");
    struct stat st;
    EXPECT_NE(stat(dir.Path("ran").c_str(), &st), 0);
}

// Passing a status pointer changes the contract: exit 4 would otherwise be a refusal, but here Run
// returns 1, leaves the Error unset and hands over the 4. The output is delivered too, without its
// final newline. Starting status at -1 shows that Run wrote it.
TEST_F(RunnerTest, StatusOutLeavesTheJudgementToTheCaller) {
    std::string nope = Script("nope.sh", "echo nope\nexit 4\n");
    RhTrigger t(rh.get());
    Error e;
    StrBuf msg;
    int status = -1;
    DmrTrigger l = Line("t1", TRIG_AUTH_CHECK, "auth", nope);
    EXPECT_EQ(t.Run(&l, &e, &msg, &status), 1);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(status, 4);
    EXPECT_STREQ(msg.Text(), "nope");
}

TEST_F(RunnerTest, VariableTextUnderTriggersIo1) {
    std::string rec = Script("rec.sh", "cat > '" + dir.Path("stdin") + "'\necho action:pass\n");
    RhTrigger t(rh.get());
    t.SetIoMode(1);
    t.SetVar("change", "12");
    t.SetVar("desc", "two\nlines");
    Error e;
    DmrTrigger l = Line("t1", TRIG_CHANGE_SUBMIT, "//depot/...", rec);
    EXPECT_EQ(t.Run(&l, &e), 1) << ErrorText(e);
    std::string in = dir.Read("stdin");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Variables set by the caller come first, in the order they were set, and the built-in ones
    // follow.
    EXPECT_EQ(in.rfind("change:12\ndesc:two%0Alines\nterminated:0\n", 0), 0u) << in;
    EXPECT_NE(in.find("\ntriggerMeta_name:t1\n"), std::string::npos) << in;
    EXPECT_NE(in.find("\nargc:0\n"), std::string::npos) << in;
    EXPECT_NE(in.find("\nquote:\"\n"), std::string::npos) << in;
}

// The answer must parse, name a known action and come with exit status 0. If one of these fails,
// the trigger refuses, and the error says only that the server logged it.
TEST_F(RunnerTest, AnswersUnderTriggersIo1) {
    std::string many, fewer;
    for (int i = 0; i < 99; ++i) many += "x" + std::to_string(i) + ":v\n";
    fewer = many;
    many += "action:pass\n";                                        // the 100th line
    // Dropping the first filler line leaves 98, and the action makes 99, which is still accepted;
    // the other text has 99 fillers and the action, and is one line too long. The fillers also
    // show that unknown names do no harm.
    fewer = fewer.substr(fewer.find('\n') + 1) + "action:pass\n";   // 99 lines
    struct Case {
        const char *name;
        std::string out;
        int exit;
        int ok;
        std::string result;   // message out on a pass, the failure otherwise
    } cases[] = {
        // clang-format off
        {"pass", "action:pass\nmessage:all%20fine", 0, 1, "all fine"},
        {"pass without message", "action:pass", 0, 1, ""},
        {"fail", "action:fail\nmessage:not%20now", 0, 0, "'t1' validation failed: not now"},
        {"line parse", "action:pass\njunk", 0, 0, "'t1' validation failed: logged by server"},
        {"no action", "message:hi", 0, 0, "'t1' validation failed: logged by server"},
        {"unknown action", "action:maybe", 0, 0, "'t1' validation failed: logged by server"},
        {"too many lines", many, 0, 0, "'t1' validation failed: logged by server"},
        {"99 lines", fewer, 0, 1, ""},
        {"non-zero exit", "action:pass", 1, 0, "'t1' validation failed: logged by server"},
        {"empty", "", 0, 0, "'t1' validation failed: logged by server"},
        // clang-format on
    };
    for (const Case &c : cases) {
        // The answer goes through a file and cat, so its percent signs and line breaks need no
        // quoting for the shell.
        dir.Write("answer", c.out);
        std::string s = Script("answer.sh", "cat '" + dir.Path("answer") + "'\nexit " + std::to_string(c.exit) + "\n");
        RhTrigger t(rh.get());
        t.SetIoMode(1);
        Error e;
        StrBuf msg;
        DmrTrigger l = Line("t1", TRIG_COMMAND, "x", s);
        EXPECT_EQ(t.Run(&l, &e, &msg), c.ok) << c.name << ": " << ErrorText(e);
        // A pass is judged by the message buffer and a refusal by the error text, so one result
        // column serves both.
        EXPECT_EQ(c.ok ? std::string(msg.Text()) : ErrorText(e), c.result) << c.name;
    }
}

// Lines are parsed before the action is looked at: a line without a colon, even an empty one, is
// reported as a parse error. Only text that parses can fail for a missing or unknown action.
TEST_F(RunnerTest, ParseOutputTypes) {
    struct Case {
        const char *out;
        const char *type;
    } cases[] = {
        {"", "no buffer"},
        {"junk", "line parse"},
        {"a:b\n\n", "line parse"},
        {"a:b", "no action"},
        {"action:x", "unknown action in dictionary: x"},
    };
    for (const Case &c : cases) {
        StrBufDict answer;
        Error e;
        EXPECT_EQ(RhTrigger::ParseOutput(StrRef(c.out), answer, StrRef("t9"), &e), 0) << c.out;
        EXPECT_EQ(ErrorText(e),
                  std::string("A server-side trigger ('t9') produced indecipherable output (") + c.type + ")");
    }
    StrBufDict answer;
    Error e;
    // A valid fail answer returns 2, distinct from the 0 for unusable output. The value starts
    // after the first colon, so the later one belongs to it; %3A is decoded, while %% is no hex
    // pair and stays. When a name is repeated, the lookup gives the first value.
    EXPECT_EQ(
        RhTrigger::ParseOutput(StrRef("action:fail\nmessage:a%3Ab%%c:d\nmessage:second"), answer, StrRef("t9"), &e), 2);
    EXPECT_STREQ(answer.GetVar("message")->Text(), "a:b%%c:d");
}

// Both levels use one handler and one peer, so messages arrive in the order sent. The marker
// follows the trigger's message: at level 61 it must be the first to arrive, which proves that
// nothing was sent before it, without waiting for a timeout.
TEST_F(RunnerTest, PassingMessageReachesOnlyNewerClients) {
    std::string s = Script("ok.sh", "echo action:pass\necho message:hello%20there\n");
    for (int level : {61, 62}) {
        rh->clientLevel = level;
        RhTrigger t(rh.get());
        t.SetIoMode(1);
        Error e;
        DmrTrigger l = Line("t1", TRIG_COMMAND, "x", s);
        EXPECT_EQ(t.Run(&l, &e), 1) << ErrorText(e);
        Error marker;
        marker.Set(E_INFO, "marker");
        rh->ReportError(&marker);
        if (level > 61) { EXPECT_EQ(NextMessage(), "hello there"); }
        EXPECT_EQ(NextMessage(), "marker") << level;
    }
}

TEST_F(RunnerTest, SecretTypesKeepTheirInputUnderTriggersIo1) {
    std::string s = Script(
        "auth.sh", "cat >> '" + dir.Path("stdin") + "'\necho '|' >> '" + dir.Path("stdin") + "'\necho action:pass\n");
    for (int type : {TRIG_AUTH_CHECK, TRIG_SERVICE_CHECK, TRIG_AUTH_CHECK_2FA}) {
        // The script appends, so the file is emptied for each type; otherwise the text of the
        // previous round would be counted again.
        dir.Write("stdin", "");
        RhTrigger t(rh.get());
        t.SetIoMode(1);
        t.Add(Line("a1", type, "auth", s));
        t.Add(Line("a2", type, "auth", s));
        // Although variable text is switched on, these types get exactly this input. The first
        // script appends it and a bar, the second a bar alone.
        t.SetInput(StrRef("pw\n"));
        Error e;
        StrBuf msg;
        int status = -1;
        for (int i = 0; i < t.Count(); i++) t.Run(&t.Line(i), &e, &msg, &status);
        EXPECT_FALSE(e.Test()) << type << ": " << ErrorText(e);
        // The second line of the run gets no input; the answer stays the
        // program's own text for the caller to read.
        EXPECT_EQ(dir.Read("stdin"), "pw\n|\n|\n") << type;
        EXPECT_STREQ(msg.Text(), "action:pass") << type;
    }
}

// Command paths are regular expressions that may match anywhere in the name, so "user-submit" fits
// both the pre- and the post- form. A post-dm name is matched as the user command it belongs to,
// and post-dm-Passwd under both spellings, which selects pw and pw2. The exclusion line is never
// returned, although its pattern fits pre-user-sync.
TEST(TriggerSelect, CommandPatternsAndNames) {
    std::vector<DmrTrigger> table = {
        Line("both", TRIG_COMMAND, "user-submit", "pass"),
        Line("before", TRIG_COMMAND, "^pre-user-submit$", "pass"),
        Line("pw", TRIG_COMMAND, "post-user-password", "pass"),
        Line("pw2", TRIG_COMMAND, "post-user-passwd$", "pass"),
        Line("excluded", TRIG_COMMAND, "user-", "pass", 1),
        Line("form", TRIG_FORM_OUT, "CLIENT", "pass"),
        Line("fix", TRIG_FIX_ADD, "fix", "pass"),
    };
    struct Case {
        const char *name;
        std::string want;
    } cases[] = {
        // clang-format off
        {"pre-user-submit", "both before"},
        {"post-user-submit", "both"},
        {"post-dm-CommitSubmit", "both"},
        {"post-dm-Passwd", "pw pw2"},
        {"post-user-passwd", "pw2"},
        {"fix", "fix"},
        {"pre-user-sync", ""},
        // clang-format on
    };
    for (const Case &c : cases) {
        std::vector<DmrTrigger> got;
        Error e;
        RhTrigger::SelectName(table, StrRef(c.name), got, &e);
        std::string names;
        for (const DmrTrigger &t : got) names += (names.empty() ? "" : " ") + std::string(t.TRname.Text());
        EXPECT_EQ(names, c.want) << c.name;
    }
    // Form kind names follow the server's case mode.
    for (int mode : {0, 1}) {
        StrPtr::SetCaseFolding(mode);
        std::vector<DmrTrigger> got;
        Error e;
        RhTrigger::SelectName(table, StrRef("client"), got, &e);
        EXPECT_EQ(got.size(), mode ? 1u : 0u) << mode;
    }
    // Case folding is a process-wide setting, so it is put back to 0 for the tests that run later.
    StrPtr::SetCaseFolding(0);
}

// The open parenthesis makes the second pattern invalid. Rows chosen before it stay in the result,
// while rows after it are not looked at, so a caller has to check the Error before using the list.
TEST(TriggerSelect, BadPatternStopsTheSelection) {
    std::vector<DmrTrigger> table = {
        Line("ok", TRIG_COMMAND, "user-", "pass"),
        Line("bad", TRIG_COMMAND, "user-(", "pass"),
        Line("later", TRIG_COMMAND, "user-", "pass"),
    };
    std::vector<DmrTrigger> got;
    Error e;
    RhTrigger::SelectName(table, StrRef("pre-user-info"), got, &e);
    EXPECT_TRUE(e.Test());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].TRname.Text(), "ok");
}

// One line is chosen per name. A line for the cluster name beats one for the server, which beats
// "any": rot has a, b and c, and c wins. Among equals the first is kept, so two gives d and not e.
// Lines for another server and exclusions drop out, and a name with only an "any" line still runs.
TEST(TriggerSelect, JournalLines) {
    std::vector<DmrTrigger> table = {
        Line("rot", TRIG_JOURNAL_ROTATE, "any", "a"),       Line("rot", TRIG_JOURNAL_ROTATE, "srv1", "b"),
        Line("rot", TRIG_JOURNAL_ROTATE, "clu1", "c"),      Line("two", TRIG_JOURNAL_ROTATE_LOCK, "srv1", "d"),
        Line("two", TRIG_JOURNAL_ROTATE_LOCK, "srv1", "e"), Line("two", TRIG_JOURNAL_ROTATE_LOCK, "any", "f"),
        Line("other", TRIG_JOURNAL_ROTATE, "srv2", "g"),    Line("ex", TRIG_JOURNAL_ROTATE, "any", "h", 1),
        Line("anyonly", TRIG_JOURNAL_ROTATE, "any", "i"),
    };
    std::vector<DmrTrigger> got;
    RhTrigger::SelectJournal(table, StrRef("srv1"), StrRef("clu1"), got);
    std::string actions;
    for (const DmrTrigger &t : got) actions += t.TRaction.Text();
    EXPECT_EQ(actions, "cdi");
}

// The two invalid cases lie just outside the range, below 0 and above 37, so unknown numbers must
// give a usable text.
TEST(TriggerTypes, NamesAndNumbers) {
    EXPECT_STREQ(RhTriggerTypeName(21), "command");
    EXPECT_STREQ(RhTriggerTypeName(37), "bgtask");
    EXPECT_STREQ(RhTriggerTypeName(38), "invalid");
    EXPECT_STREQ(RhTriggerTypeName(-1), "invalid");
}

// A name that is not found is an error, not an empty success. In UsesDepotFile, TRIG_ANY and an
// empty name act as wildcards, and when both are given both must fit, so p is not found under the
// command type. Only a %//...% reference counts; %formfile% is an ordinary variable.
TEST_F(RunnerTest, AddByNameAndDepotFileReferences) {
    RhTrigger t(rh.get());
    Error e;
    t.AddByName(TRIG_BGTASK, StrRef("missing"), &e);
    EXPECT_EQ(ErrorText(e), "No trigger of type 'bgtask' named 'missing' found.");
    t.Add(Line("d", TRIG_COMMAND, "x", "perl %//depot/t.pl% %change%"));
    t.Add(Line("p", TRIG_FORM_IN, "client", "/bin/true %formfile%"));
    EXPECT_TRUE(t.UsesDepotFile(TRIG_ANY, StrRef("")));
    EXPECT_TRUE(t.UsesDepotFile(TRIG_COMMAND, StrRef("d")));
    EXPECT_FALSE(t.UsesDepotFile(TRIG_FORM_IN, StrRef("")));
    EXPECT_FALSE(t.UsesDepotFile(TRIG_COMMAND, StrRef("p")));
}

// A repository path is matched against the lines' path patterns, with or without the .git ending.
// No match is a plain false without an error. The final check asks for a type that has no lines,
// so a fitting path alone is not enough.
TEST_F(RunnerTest, RepositoryPaths) {
    RhTrigger t(rh.get());
    t.Add(Line("g", 27, "//repos/proj/...", "pass"));
    t.Add(Line("x", 27, "//repos/proj/secret/...", "pass", 1));
    struct Case {
        const char *repo;
        bool want;
    } cases[] = {
        {"//repos/proj/app.git", true},
        {"//repos/proj/app", true},
        {"//repos/other/app", false},
    };
    for (const Case &c : cases) {
        Error e;
        EXPECT_EQ(t.HasTypeForRepo(27, StrRef(c.repo), &e), c.want) << c.repo;
        EXPECT_FALSE(e.Test()) << c.repo << ": " << ErrorText(e);
    }
    Error e;
    EXPECT_FALSE(t.HasTypeForRepo(28, StrRef("//repos/proj/app"), &e));
}

// A change's files select each trigger name once, through the map of all
// its lines; the line that runs is the name's first include line.
TEST_F(RunnerTest, ChangeFilesSelectOneLinePerName) {
    // The file selection reads its table from the handler's database, so this test needs one,
    // while the others add their lines directly.
    rh->dm = new Dm(GetTableList(), nullptr, nullptr, nullptr);
    // Later lines of a name override earlier ones. For //depot/b/skip, b is first excluded and
    // then included again, so b2 runs; e matches through its second line, yet its first include
    // line, e1, is what runs. c has only an exclusion and d is of another type, so neither is ever
    // selected.
    const DmrTrigger table[] = {
        Line("a", TRIG_CHANGE_SUBMIT, "//depot/a/...", "a1"),
        Line("b", TRIG_CHANGE_SUBMIT, "//depot/b/skip", "b1", 1),
        Line("a", TRIG_CHANGE_SUBMIT, "//depot/a/x/...", "a2", 1),
        Line("b", TRIG_CHANGE_SUBMIT, "//depot/b/...", "b2"),
        Line("c", TRIG_CHANGE_SUBMIT, "//depot/...", "c1", 1),
        Line("d", 1, "//depot/...", "d1"),
        Line("e", TRIG_CHANGE_SUBMIT, "//depot/a/...", "e1"),
        Line("e", TRIG_CHANGE_SUBMIT, "//depot/b/...", "e2"),
    };
    DbArray rows(*GetSchemas().trigger);
    int seq = 0;
    // Each row is copied because the table is constant and the sequence number is set here; it
    // keeps the listed order, on which the overriding depends.
    for (DmrTrigger t : table) {
        t.TRseq = seq++;
        rows.New(&t);
    }
    Error e;
    rh->dm->PutTriggerTable(rows, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    const struct {
        std::vector<std::string> files;
        std::string want;
    } cases[] = {
        {{"//depot/a/f", "//depot/b/f"}, "a1 b2 e1"},
        {{"//depot/a/x/f"}, "e1"},
        {{"//depot/b/skip"}, "b2 e1"},   // b's later include line covers its earlier exclusion
        {{"//depot/a/x/y", "//depot/b/skip"}, "b2 e1"},
        {{"//other/f"}, ""},
        {{}, ""},
    };
    for (const auto &c : cases) {
        std::vector<StrBuf> files;
        for (const std::string &f : c.files) files.emplace_back(f.c_str());
        RhTrigger t(rh.get());
        t.AddForFiles(TRIG_CHANGE_SUBMIT, files, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::string got;
        for (int i = 0; i < t.Count(); i++) got += (got.empty() ? "" : " ") + std::string(t.Line(i).TRaction.Text());
        EXPECT_EQ(got, c.want) << (c.files.empty() ? "no files" : c.files[0]);
    }
}

}   // namespace
