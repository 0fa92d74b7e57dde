/*
 * Checks how a broker configuration file is parsed, validated, dumped, copied and reloaded, and
 * how an AltServerList picks a server. Texts that end in warnings or validation messages go
 * through LoadText, which loads them inside the test process and gathers the outcome in a Loaded.
 * Texts that end the start-up go through LoadInChild, which forks first, because ExitOnConfigFatal
 * ends the process on a fatal result; the parent then compares exit status and standard error. The
 * reload tests load into a fresh BrokerConfig in the test process and read FatalStatus instead,
 * while an already loaded object must stay as it was.
 */
#include "broker/brokerconfig.h"
#include "broker/msgbroker.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "support/errorlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A configuration that validates, for cases that look at one statement.
const char kValid[] =
    "target = 1666;\nlisten = 1667;\ndirectory = /b;\nadmin-name = A;\n"
    "admin-phone = 1;\nadmin-email = a@b;\n";

// What one load left behind, copied out so that it outlives the BrokerConfig and the diagnostics
// buffer local to LoadText.
struct Loaded {
    // The result of LoadFrom: 1 when the file parsed and validated, 0 when it did not.
    int ok = 0;
    std::string warnings;
    // Taken even when the load failed, so a case can check which statements were kept despite a
    // warning.
    std::string dump;
    std::string error;
    // Kept beside its text so that tests can ask for message ids with CheckId or walk the single
    // messages.
    Error e;
};

// Writes the text over broker.conf and loads it with a new BrokerConfig. The object has to be new:
// one that has already loaded this name keeps its time and size stamps and reads nothing while
// they match, so the next case could be skipped.
Loaded LoadText(const ScratchDir &dir, const std::string &text) {
    Loaded l;
    std::string path = dir.Write("broker.conf", text);
    BrokerConfig c;
    StrBuf diag;
    c.SetDiagnostics(&diag);
    l.ok = c.LoadFrom(path.c_str(), &l.e);
    // A fatal text does not belong here. It fails at this check and should go through LoadInChild,
    // or through a reload test that expects the status.
    EXPECT_EQ(c.FatalStatus(), 0) << text;
    l.warnings = diag.View();
    StrBuf d;
    c.Dump(d);
    l.dump = d.View();
    l.error = ErrorText(l.e);
    return l;
}

// One text with the warnings and dump lines it must give. The warnings are compared whole, line
// numbers included; the dump entries only have to occur somewhere in the dump, so an empty list
// checks nothing there.
struct GrammarCase {
    const char *what;
    std::string text;
    std::string warnings;            // exactly, "" for none
    std::vector<std::string> dump;   // lines the dump holds
};

// Covers texts that the parser gets through to the end, with or without warnings. A warning does
// not stop the parse: statements after it still show up in the dump.
TEST(BrokerConfigFile, StatementsAndWarnings) {
    const GrammarCase cases[] = {
        {"empty file", "", "", {"Home Directory: \n", "Target address: \n"}},
        {"comments and blanks", "# a comment\n   \t\n#target = x;\n", "", {"Target address: \n"}},
        {"host and port joined", "target = localhost:1666;", "", {"Target address: localhost:1666\n"}},
        {"blanks between words dropped", "admin-name = Build Team;", "", {"Admin Name: BuildTeam\n"}},
        {"quotes keep the blank", "admin-name = \"Build Team\";", "", {"Admin Name: Build Team\n"}},
        {"equals in a value", "debug-level = server=1;", "", {"DebugLevel: server=1\n"}},
        {"missing semicolon on the next statement's line",
         "listen = 1667\ndirectory = /b;\n",
         "Syntax error: 2: Missing semi-colon\n",
         {"Listen address: 1667\n", "Home Directory: /b\n"}},
        {"opened handler",
         "command: opened { flags = -a; user = builder; action = pass; }",
         "",
         {"Command: opened\n\tFlags:          -a \n\tUser:           builder\n\tAction:         0 (PASS)\n\n"}},
        {"keyword user as a pattern",
         "command: user { action = reject; }",
         "",
         {"Command: user\n\tAction:         1 (REJECT)\n\n"}},
        {"long and short flags",
         "command: x { flags = --max -a; }",
         "",
         {"Command: x\n\tFlags:          --max -a \n\tAction:         0 (PASS)\n\n"}},
        {"bad flag",
         "command: x {\n  flags = -am;\n}\n",
         "Syntax error: 2: '-am': only single-character flags are allowed here.\n",
         {}},
        {"word as flag", "command: x { flags = a; }", "Syntax error: 1: 'a': is not a valid flag\n", {}},
        {"destination with a port",
         "command: x {\n  action = redirect;\n  destination = host:1666;\n}\n",
         "Syntax error: 3: Invalid destination. Destination should be the name of an altserver.\n",
         {"\tAction:         2 (REDIRECT)\n\tDestination:    host\n"}},
        {"escapes in a quoted message",
         "command: x { action = reject; message = \"two\\nlines\\ttab\\\\ \\q\"; }",
         "",
         {"\tMessage:        two\nlines\ttab\\ q\n"}},
        {"quoted string then word is one word", "admin-name = \"ab\"cd;", "", {"Admin Name: \"ab\"cd\n"}},
        {"block unclosed at end of file",
         "command: x {\n\taction = pass;\n",
         "Syntax error: 3: Missing '}'\n",
         {"Command: x\n"}},
        {"redirection word",
         "redirection = strict;",
         "Syntax error: 1: redirection must be either 'selective', or 'pedantic'\n",
         {"Redirection: selective\n"}},
        {"redirection pedantic", "redirection = pedantic;", "", {"Redirection: pedantic\n"}},
        {"keywords are case-sensitive",
         "compress = TRUE;",
         "Syntax error: 1: compress must be either 'true' or 'false'\n",
         {}},
        {"open quote on a last line without newline", "admin-name = \"Build;", "", {"Admin Name: \"Build\n"}},
        {"open quote before a newline",
         "admin-name = \"Build Team;\n",
         "Syntax error: 1: Unterminated string\nSyntax error: 2: Missing semi-colon\n",
         {"Admin Name: Build Team;\n"}},
        {"router statement", "router;", "", {"Router: yes\n"}},
        {"altserver", "altserver: rep { target = r:1666; }", "", {"AltServer: rep\n\tTarget: r:1666\n"}},
        {"unknown keyword in a block",
         "altserver: rep {\n  colour = red;\n  target = r:1;\n}",
         "Syntax error: 2: Unrecognized keyword 'colour'\n",
         {"AltServer: rep\n\tTarget: r:1\n"}},
        {"later setting replaces", "target = a;\ntarget = b;", "", {"Target address: b\n"}},
        {"a handler's later item replaces",
         "command: x { action = pass; action = reject; message = m; }",
         "",
         {"\tMessage:        m\n\tAction:         1 (REJECT)\n"}},
        {"hash inside a word", "admin-name = ab#c;", "", {"Admin Name: ab#c\n"}},
    };
    ScratchDir dir("broker-conf");
    for (const GrammarCase &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = LoadText(dir, c.text);
        EXPECT_EQ(l.warnings, c.warnings);
        for (const std::string &line : c.dump) EXPECT_NE(l.dump.find(line), std::string::npos) << l.dump;
        EXPECT_EQ(l.ok, 0);   // none of these is complete
        // A text with warnings must fail with SyntaxErrors, and a text without them must fail for
        // another reason, here the settings it lacks. The two are kept apart because missing
        // settings are not reported on top of syntax warnings.
        bool counted = l.e.CheckId(MsgBroker::SyntaxErrors);
        EXPECT_EQ(counted, !c.warnings.empty()) << l.error;
        if (counted) { EXPECT_FALSE(l.e.CheckId(MsgBroker::ConfigErrors)) << "validation runs only on a clean parse"; }
    }
}

// The two added statements hold one bad word each, "on" and "x", so the closing error must count
// 2. The settings in kValid are complete, which leaves the warnings as the only reason for the
// failure.
TEST(BrokerConfigFile, WarningsAreCountedInTheLoadError) {
    ScratchDir dir("broker-conf");
    Loaded l = LoadText(dir, std::string(kValid) + "compress = on;\nredirection = x;\n");
    EXPECT_EQ(l.ok, 0);
    std::string path = dir.Path("broker.conf");
    EXPECT_EQ(l.error, path + " contains 2 syntax error(s). Please correct them and try again.");
}

// Compares the whole dump, so a new, renamed or moved dump line has to be changed here too. The
// dump follows its own order and not the file's: prog, version and workspace come out after the
// arguments. The himark-adjustment, compress and checkauth settings are accepted but have no line
// in it.
TEST(BrokerConfigFile, FullDumpOfAValidFile) {
    ScratchDir dir("broker-conf");
    Loaded l = LoadText(dir, std::string(kValid) +
                                 "logfile = broker.log;\nservice-user = svc;\nticket-file = t;\n"
                                 "debug-level = server=2;\nhimark-adjustment = 0;\ncompress = yes;\n"
                                 "altserver: rep { target = r:1666; }\n"
                                 "command: ^submit$ {\n  prog = ^q9;\n  version = 2026;\n  workspace = ws;\n"
                                 "  args = //depot;\n  action = filter;\n  execute = \"/bin/f -x\";\n"
                                 "  checkauth = true;\n}\n"
                                 "command: * { action = redirect; destination = rep; message = moved; }\n");
    EXPECT_EQ(l.ok, 1) << l.error << l.warnings;
    EXPECT_EQ(l.dump,
              "\t\t\tBroker Configuration Dump\n"
              "\t\t\t=========================\n"
              "\n"
              "Global Settings\n"
              "---------------\n"
              "\n"
              "Home Directory: /b\n"
              "Listen address: 1667\n"
              "Target address: 1666\n"
              "Admin Name: A\n"
              "Admin Phone: 1\n"
              "Admin Email: a@b\n"
              "Log File: broker.log\n"
              "Service User: svc\n"
              "Ticket file: t\n"
              "Redirection: selective\n"
              "DebugLevel: server=2\n"
              "Router: no\n"
              "\n"
              "Alternate Server Definitions\n"
              "----------------------------\n"
              "\n"
              "AltServer: rep\n"
              "\tTarget: r:1666\n"
              "\n"
              "Command Handler Definitions\n"
              "---------------------------\n"
              "\n"
              "Command: ^submit$\n"
              "\tArguments:      //depot\n"
              "\tClient:         ws\n"
              "\tClient Program: ^q9\n"
              "\tClient Version: 2026\n"
              "\tExecute:        /bin/f -x\n"
              "\tAction:         3 (FILTER)\n"
              "\n"
              "Command: *\n"
              "\tMessage:        moved\n"
              "\tAction:         2 (REDIRECT)\n"
              "\tDestination:    rep\n"
              "\n");
}

// ---- fatal ends, each in a child process as at start-up ----

struct Ended {
    int status = -1;   // exit status, -1 when not exited
    std::string err;   // its standard error
};

// Loads the file in a forked child whose standard error is a pipe, and returns what the child
// wrote and how it ended. An ordinary failure ends with status 0 just like a successful load, so
// the status tells only fatal ends apart.
Ended LoadInChild(const std::string &path) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Text still buffered at the fork would exist in both processes, and the child could write its
    // copy into the pipe.
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // From here on, whatever the child writes to descriptor 2 lands in the pipe. Both original
        // pipe descriptors can then be closed, since descriptor 2 keeps the write end open.
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        ErrorLog log("Varnholt Broker");
        // No diagnostics buffer is set, so warnings go to standard error, ahead of the fatal
        // message, where the parent can compare them.
        BrokerConfig c;
        Error e;
        if (!c.LoadFrom(path.c_str(), &e)) ExitOnConfigFatal(c, e, log);
        // Uses _exit rather than exit, so that the exit handlers and stdio buffers inherited from
        // the test process are not run or flushed a second time.
        _exit(0);   // loaded, or an ordinary failure
    }
    // The parent must drop its own write end before reading; while it is open, read would wait for
    // more instead of reporting the end of the pipe.
    close(fds[1]);
    Ended r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    // Waits only after the pipe is drained. In the other order a child with more output than the
    // pipe holds would block on its write while the parent waits for it.
    waitpid(pid, &st, 0);
    // A child ended by a signal has no exit status and leaves the -1, which matches none of the
    // expected values.
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

// A text that must stop the parse, with the line number that the message has to name.
struct FatalCase {
    const char *what;
    std::string text;
    int line;
};

TEST(BrokerConfigFile, SyntaxErrorsEndTheStartUp) {
    const FatalCase cases[] = {
        {"empty block", "command: x { }", 1},
        {"doubled semicolon", "target = a;\nlisten = b;;\n", 2},
        {"empty value", "target = ;", 1},
        {"unknown word at the top", "listen = 1;\n\ncolour = red;\n", 3},
        {"keyword in a value", "target = pass;", 1},
        {"target in a command block", "command: x {\n  target = y;\n}\n", 2},
        {"action in an altserver block", "altserver: a { action = pass; }", 1},
        {"unknown action", "command: x {\n action = rewrite;\n}", 2},
        {"keyword as a message", "command: x { message = yes; }", 1},
        {"block without its brace", "command: x action = pass; }", 1},
        {"carriage return after a semicolon", "target = a;\r\n", 1},
        {"keyword only as a whole word", "targets = x;", 1},
        {"destination with an empty port", "destination = a:;", 1},
    };
    ScratchDir dir("broker-fatal");
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.Write("bad.conf", c.text);
        Ended r = LoadInChild(path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "syntax error on line " + std::to_string(c.line) + " of configuration file '" + path +
                             "'.\nAborting...\n");
    }
}

TEST(BrokerConfigFile, WarningsBeforeAFatalErrorAreWritten) {
    // The block ends at the first statement it does not allow (with the
    // warning); the global setting is read; the stray "}" is fatal.
    ScratchDir dir("broker-fatal");
    std::string path = dir.Write("bad.conf", "command: x {\n  action = pass;\n  target = y;\n}\n");
    Ended r = LoadInChild(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Syntax error: 3: Missing '}'\nsyntax error on line 4 of configuration file '" + path +
                         "'.\nAborting...\n");
}

TEST(BrokerConfigFile, TokenLimit) {
    ScratchDir dir("broker-fatal");
    // Quotes count: a quoted string of 8191 characters in all is the
    // longest token.
    std::string path = dir.Write("ok.conf", "admin-name = \"" + std::string(8189, 'x') + "\";\n");
    Ended ok = LoadInChild(path);
    // The value is 8189 characters and its two quotes make 8191. The file lacks the other required
    // settings, so the load still fails, but as an ordinary failure: status 0 and nothing written.
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");

    // Each text holds one token of 8192 characters, one over the limit: a bare value of 8192, a
    // comment of "# " and 8190 more, and an open quote followed by 8191 characters up to the end
    // of the file.
    for (const std::string &text : {"target = " + std::string(8192, 'x') + ";\n", "# " + std::string(8190, 'c') + "\n",
                                    "target = a;\n\"" + std::string(8191, 's')}) {
        path = dir.Write("big.conf", text);
        Ended r = LoadInChild(path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "token too large, exceeds YYLMAX\n");
    }
}

TEST(BrokerConfigFile, AFileThatCannotBeReadEndsWithStatus2) {
    // A directory opens but every read of it fails.
    ScratchDir dir("broker-fatal");
    std::string path = dir.Path("conf.d");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    // As a start-up the read failure ends the process, so it runs in a child; the second half of
    // the test loads the same path in this process.
    Ended r = LoadInChild(path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "input in flex scanner failed\n");

    // As a reload it is a fatal result and the process goes on.
    BrokerConfig fresh;
    StrBuf diag;
    fresh.SetDiagnostics(&diag);
    Error e;
    EXPECT_EQ(fresh.LoadFrom(path.c_str(), &e), 0);
    // The same number that the child exits with. The caller decides whether to end the process, as
    // ExitOnConfigFatal does, or to carry on with what it has.
    EXPECT_EQ(fresh.FatalStatus(), 2);
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(diag.View(), "input in flex scanner failed\n");
}

TEST(BrokerConfigFile, RouterBlockEndsTheStartUp) {
    ScratchDir dir("broker-fatal");
    std::string path = dir.Write("router.conf", "router: r {\n  zk.host.port.pairs = h:1;\n  cluster.id = c;\n}\n");
    Ended r = LoadInChild(path);
    // The fatal status is -1, as the reload test below reads it directly; an exit status keeps
    // only the low eight bits, which makes it 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("The broker is configured as a DCS router without compiled-in support for q9zk."),
              std::string::npos)
        << r.err;
}

// A reload parses into a separate object, so a fatal file can spoil only that one. The test loads
// three fatal files beside a live configuration and then checks that the live one still has its
// handler and no fatal status.
TEST(BrokerConfigFile, FatalErrorOnReloadKeepsTheLiveConfiguration) {
    ScratchDir dir("broker-reload");
    std::string good = dir.Write("good.conf", std::string(kValid) + "command: opened { action = pass; }\n");
    BrokerConfig live;
    Error e;
    ASSERT_EQ(live.LoadFrom(good.c_str(), &e), 1) << ErrorText(e);

    struct {
        std::string text;
        int status;
        std::string error;
    } bad[] = {
        {std::string(kValid) + "command: x { }\n", 1, "syntax error on line 7 of configuration file '%s'."},
        {std::string(kValid) + "target = " + std::string(9000, 'y') + ";\n", 2, "token too large, exceeds YYLMAX"},
        {"router: r { cluster.id = c; }\n", -1,
         "The broker is configured as a DCS router without compiled-in support for q9zk."},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.status);
        std::string path = dir.Write("bad.conf", b.text);
        BrokerConfig fresh;
        StrBuf diag;
        fresh.SetDiagnostics(&diag);
        Error re;
        EXPECT_EQ(fresh.LoadFrom(path.c_str(), &re), 0);   // and the process goes on
        EXPECT_EQ(fresh.FatalStatus(), b.status);
        std::string want = b.error;
        // The path of the scratch file is known only at run time, so the expected text has a %s in
        // its place; the messages without one are compared as they stand.
        if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
        EXPECT_EQ(ErrorText(re), want);
        EXPECT_TRUE(re.IsFatal());
    }
    StrBuf d;
    live.Dump(d);
    EXPECT_NE(d.View().find("Command: opened\n"), std::string_view::npos);
    EXPECT_EQ(live.FatalStatus(), 0);
}

// ---- validation ----

struct ValidationCase {
    const char *what;
    std::string text;
    // Each entry needs to be only the beginning of the message, which lets a case leave out
    // wording that comes from elsewhere, such as the reason a regular expression was refused.
    std::vector<std::string> messages;   // in order, before the closing one; none: valid
};

// Formats each message of the error separately, in the order the error holds them, so that a test
// can check number and order as well as text.
std::vector<std::string> Messages(const Error &e) {
    std::vector<std::string> out;
    for (int i = 0; i < e.GetErrorCount(); i++) {
        StrBuf b;
        e.Fmt(i, b);
        out.emplace_back(b.View());
    }
    return out;
}

TEST(BrokerConfigValidate, Messages) {
    const std::string missingDir = MsgBroker::MissingDirectory.fmt;
    // Expected for numbers outside the range and for a word. The case 4294967346 is 2^32 + 50: cut
    // to 32 bits it would read as 50 and pass, so it shows that the value is checked before any
    // such narrowing.
    const std::string range = "The value himark-adjustment must be in the range 0 - 100.";
    // The comparison with the listen address is by text. A second "listen = 1666" replaces the
    // 1667 of kValid and equals its target, which is refused, while the target "localhost:1667"
    // differs from "1667" as text and is accepted.
    const std::string same = MsgBroker::SameAsListen.fmt;
    const ValidationCase cases[] = {
        {"only target and listen",
         "target = 1666; listen = 1667;",
         {MsgBroker::MissingDirectory.fmt, MsgBroker::MissingAdminName.fmt, MsgBroker::MissingAdminPhone.fmt,
          MsgBroker::MissingAdminEmail.fmt}},
        {"himark 101", std::string(kValid) + "himark-adjustment = 101;", {range}},
        {"himark -1", std::string(kValid) + "himark-adjustment = -1;", {range}},
        {"himark word", std::string(kValid) + "himark-adjustment = lots;", {range}},
        {"himark beyond 32 bits", std::string(kValid) + "himark-adjustment = 4294967346;", {range}},
        {"himark 0", std::string(kValid) + "himark-adjustment = 0;", {}},
        {"himark 100", std::string(kValid) + "himark-adjustment = 100;", {}},
        {"target same as listen", std::string(kValid) + "listen = 1666;", {same}},
        {"same port, other text", std::string(kValid) + "target = localhost:1667;", {}},
        {"altserver same as listen", std::string(kValid) + "altserver: a { target = 1667; }", {same}},
        {"random without altservers",
         std::string(kValid) + "command: x { action = redirect; destination = random; }",
         {"Request for redirection to alternate server 'random' when no such server has been configured"}},
        {"random with an altserver",
         std::string(kValid) +
             "altserver: a { target = h:1; }\ncommand: x { action = redirect; destination = random; }",
         {}},
        {"unknown altserver",
         std::string(kValid) + "command: x { action = redirect; destination = b; }",
         {"Request for redirection to alternate server 'b' when no such server has been configured"}},
        {"filter without execute",
         std::string(kValid) + "command: ^sub { action = filter; }",
         {"Required parameter 'exe' missing from 'command: ^sub' block"}},
        {"reject without message",
         std::string(kValid) + "command: x { action = reject; }",
         {"Required parameter 'message' missing from 'command: x' block"}},
        {"redirect without destination",
         std::string(kValid) + "command: x { action = redirect; }",
         {"Required parameter 'destination' missing from 'command: x' block"}},
        {"router allows a redirect without destination",
         std::string(kValid) + "router;\ncommand: x { action = redirect; }",
         {}},
        {"a bad expression hides the destination lookup",
         std::string(kValid) + "command: x { user = \"a(b\"; action = redirect; destination = nowhere; }",
         {"Bad regular expression 'a(b': "}},
        {"an earlier message hides every destination lookup",
         "target = 1666; listen = 1667; directory = /b; admin-name = A; admin-phone = 1;\n"
         "command: x { action = redirect; destination = nowhere; }",
         {MsgBroker::MissingAdminEmail.fmt}},
        {"altserver named random without target",
         std::string(kValid) + "altserver: random { target = \"\"; }",
         {MsgBroker::AltServerRandom.fmt, "The altserver 'random' is missing the 'target' parameter."}},
        {"altserver named random",
         std::string(kValid) + "altserver: random { target = h:1; }",
         {MsgBroker::AltServerRandom.fmt}},
        {"altserver without target",
         std::string(kValid) + "altserver: a { target = \"\"; }",
         {"The altserver 'a' is missing the 'target' parameter."}},
    };
    ScratchDir dir("broker-validate");
    for (const ValidationCase &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = LoadText(dir, c.text);
        // Validation does not run after a syntax warning, so for such a text there are no
        // validation messages to compare, only the syntax error itself.
        if (!l.warnings.empty()) {
            EXPECT_TRUE(l.e.CheckId(MsgBroker::SyntaxErrors));
            continue;
        }
        std::vector<std::string> got = Messages(l.e);
        if (c.messages.empty()) {
            EXPECT_EQ(l.ok, 1) << l.error;
            continue;
        }
        EXPECT_EQ(l.ok, 0);
        // One more than listed, for the closing ConfigErrors message. This has to be an ASSERT,
        // because the loop below indexes got by the size of the expected list.
        ASSERT_EQ(got.size(), c.messages.size() + 1) << l.error;
        for (size_t i = 0; i < c.messages.size(); i++) EXPECT_EQ(got[i].substr(0, c.messages[i].size()), c.messages[i]);
        EXPECT_EQ(got.back(), MsgBroker::ConfigErrors.fmt);
    }
}

// ---- change detection ----

void SetTimes(const std::string &path, time_t t) {
    // Sets access and modification time alike, in whole seconds. Setting them explicitly lets the
    // test make a file newer, or keep its time across a rewrite, without waiting for the clock.
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST(BrokerConfigLoad, ChangeDetection) {
    ScratchDir dir("broker-change");
    std::string path = dir.Write("broker.conf", std::string(kValid) + "command: a { action = pass; }\n");
    // Lies far enough back that the later step to t0 + 10 is still in the past.
    time_t t0 = time(nullptr) - 100;
    SetTimes(path, t0);
    BrokerConfig c;
    Error e;
    ASSERT_EQ(c.LoadFrom(path.c_str(), &e), 1) << ErrorText(e);
    EXPECT_EQ(c.Changed(), 0);

    // Unchanged: nothing is read, nothing is said, nothing is added.
    EXPECT_EQ(c.Load(&e), 0);
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);
    EXPECT_EQ(c.handlers.size(), 1u);
    EXPECT_EQ(c.LoadFrom(path.c_str(), &e), 0);   // the same name keeps the stamps
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);

    // A touch makes it newer: reloaded (into a fresh object, as reloads do).
    SetTimes(path, t0 + 10);
    EXPECT_EQ(c.Changed(), 1);
    BrokerConfig again;
    // Carries over the stamps and the name, as a reload into a fresh object needs: Load takes no
    // path, and the old stamps are what the touched file is compared with. The object c keeps its
    // old stamps and still counts as changed.
    again.fileTime = c.fileTime;
    again.fileSize = c.fileSize;
    again.configFile.Set(c.configFile);
    EXPECT_EQ(again.Load(&e), 1) << ErrorText(e);
    EXPECT_EQ(again.Changed(), 0);

    // Same time, other size.
    dir.Write("broker.conf", std::string(kValid) + "command: ab { action = pass; }\n");
    // The new handler name "ab" makes the file one byte longer than with "a". Putting the time
    // back to t0 + 10 leaves the size as the only sign of the change.
    SetTimes(path, t0 + 10);
    EXPECT_EQ(again.Changed(), 1);

    // A file that cannot be examined has not changed; loading it fails.
    BrokerConfig gone;
    Error ge;
    EXPECT_EQ(gone.LoadFrom(dir.Path("missing.conf").c_str(), &ge), 0);
    EXPECT_EQ(gone.Changed(), 0);
    EXPECT_NE(ErrorText(ge).find("open: " + dir.Path("missing.conf") + ": "), std::string::npos) << ErrorText(ge);
}

// Changes a handler's flag, its pattern and a global setting in the copy and expects the original
// to keep its own. Sharing any of these would let an edit of one configuration reach another that
// is in use.
TEST(BrokerConfigLoad, CopiesAreDeep) {
    ScratchDir dir("broker-copy");
    std::string path = dir.Write("broker.conf", std::string(kValid) +
                                                    "altserver: a { target = h:1; }\n"
                                                    "command: a { flags = -a; action = pass; }\n");
    BrokerConfig c;
    Error e;
    ASSERT_EQ(c.LoadFrom(path.c_str(), &e), 1) << ErrorText(e);
    BrokerConfig copy = c;
    copy.handlers[0].flags[0].Set("-z");
    copy.handlers[0].pattern.Set("b");
    copy.target.Set("x");
    EXPECT_EQ(c.handlers[0].flags[0], "-a");
    EXPECT_EQ(c.handlers[0].pattern, "a");
    EXPECT_EQ(c.target, "1666");
    EXPECT_EQ(copy.altservers.Get(0)->target, "h:1");
}

// Names need not be unique: the list keeps both servers called "a". Find returns the first of
// them, while "random" draws from the whole list and gives null only when the list is empty.
TEST(AltServerList, ChooseAndFind) {
    AltServerList l;
    EXPECT_EQ(l.Choose(StrRef("random")), nullptr);
    l.Add(StrRef("a"), StrRef("h:1"));
    l.Add(StrRef("b"), StrRef("h:2"));
    l.Add(StrRef("a"), StrRef("h:3"));
    EXPECT_EQ(l.Find(StrRef("a"))->target, "h:1");   // the first of a name
    EXPECT_EQ(l.Choose(StrRef("b"))->target, "h:2");
    EXPECT_EQ(l.Choose(StrRef("c")), nullptr);
    // With three entries the valid indexes are 0 to 2, so 3 is the first one past the end and
    // gives null.
    EXPECT_EQ(l.Get(3), nullptr);
    std::set<std::string> seen;
    // Collects targets rather than names, since two servers share a name and h:3 can be reached
    // here only by a random draw. If the three are equally likely, the chance that 300 draws miss
    // one is about 3 * (2/3)^300, too small to make the test fail by luck.
    for (int i = 0; i < 300; i++) seen.insert(std::string(l.Choose(StrRef("random"))->target.View()));
    EXPECT_EQ(seen, (std::set<std::string>{"h:1", "h:2", "h:3"}));
}

}   // namespace
