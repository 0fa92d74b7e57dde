/*
 * Runs real programs through PipedCommand and ChildCommand and checks exit codes, captured output,
 * error texts and process lifetime. PipedCommand feeds a whole input and collects the whole output
 * in one call, while ChildCommand leaves the descriptors to the caller, who ends the input, reads
 * to the end and then waits. An Error that is already set keeps a command from starting, so the
 * table-driven cases build a new one for each run.
 */
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "sys/childcmd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

bool Exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

struct RunCase {
    const char *command;
    const char *input;
    // The program's exit code, or 128 plus the signal number when a signal killed it, so SIGTERM
    // gives 143.
    int status;
    // What the caller sees, not the raw bytes: Run drops one trailing line end, RunText keeps it,
    // and a failing program that printed nothing yields "no error message".
    const char *output;
};

TEST(PipedCommand, OutputAndExitCodes) {
    const RunCase cases[] = {
        {"cat", "x\n", 0, "x"},
        {"sh -c \"exit 3\"", "", 3, "no error message"},
        {"sh -c \"echo oops >&2; exit 2\"", "", 2, "oops"},   // errors share the output pipe
        {"printf \"a\\r\\n\"", "", 0, "a"},                   // one line end, "\n" then "\r"
        {"printf \"a\\n\\n\"", "", 0, "a\n"},
        {"echo \"two words\"  x", "", 0, "two words x"},   // quotes group, no shell
        {"echo $HOME;ls", "", 0, "$HOME;ls"},              // shell syntax stays plain text
        {"sh -c \"kill -TERM $$\"", "", 128 + 15, "no error message"},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.command);
        PipedCommand p;
        Error e;
        StrBuf out;
        EXPECT_EQ(p.Run(StrRef(c.command), StrRef(c.input), out, &e), c.status);
        // A program that ran and exited with a nonzero code is not an Error; that is kept for
        // commands that could not be started.
        EXPECT_FALSE(e.Test());
        EXPECT_STREQ(out.Text(), c.output);
    }
}

TEST(PipedCommand, RunTextKeepsTheOutputAsWritten) {
    // Readers that give line ends a meaning see every one.
    const RunCase cases[] = {
        {"printf \"a\\n\"", "", 0, "a\n"},
        {"printf \"a\\r\\n\\n\"", "", 0, "a\r\n\n"},
        {"sh -c \"cat >/dev/null; exit 1\"", "x\n", 1, "no error message"},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.command);
        PipedCommand p;
        Error e;
        StrBuf out;
        EXPECT_EQ(p.RunText(StrRef(c.command), StrRef(c.input), out, &e), c.status);
        EXPECT_STREQ(out.Text(), c.output);
    }
}

TEST(PipedCommand, LargeInputAndOutputDoNotDeadlock) {
    std::string big;
    // Makes about 2.3 MB, far beyond what a pipe normally holds. Writing all of it before reading
    // anything would block both sides, with cat stuck on its full output pipe.
    for (int i = 0; i < 200000; i++) big += "line " + std::to_string(i) + "\n";
    PipedCommand p;
    Error e;
    StrBuf out;
    EXPECT_EQ(p.Run(StrRef("cat"), StrRef(big), out, &e), 0);
    big.pop_back();   // the one trailing line end is dropped
    EXPECT_EQ(out.View(), big);
}

TEST(PipedCommand, MissingProgramFailsToExecute) {
    for (const char *cmd : {"/nonexistent/prog arg", "no-such-program-q9test"}) {
        SCOPED_TRACE(cmd);
        PipedCommand p;
        Error e;
        StrBuf out;
        // The result -1 cannot be mistaken for an exit code, and the error text carries the entire
        // command, arguments included.
        EXPECT_EQ(p.Run(StrRef(cmd), StrRef("in"), out, &e), -1);
        ASSERT_TRUE(e.Test());
        EXPECT_EQ(ErrorText(e), std::string("Execution Failed: ") + cmd + ": No such file or directory");
    }
}

TEST(PipedCommand, PreFailedErrorStartsNothing) {
    ScratchDir dir("q9child");
    std::string marker = dir.Dir() + "/ran";
    Error e;
    e.Set(E_FAILED, "earlier failure");
    PipedCommand p;
    StrBuf out;
    EXPECT_EQ(p.Run(StrRef(("touch " + marker).c_str()), StrRef(""), out, &e), -1);
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_FALSE(Exists(marker));
    // The count stays at 1, so the refusal adds no second error to the one the caller already had.
    EXPECT_EQ(e.GetErrorCount(), 1);
}

TEST(PipedCommand, ArgumentListIsCappedAt1024Words) {
    std::string cmd = "echo";
    // Together with "echo" this makes 1100 words, 76 more than the limit; the surplus is dropped
    // without an error.
    for (int i = 1; i < 1100; i++) cmd += " w" + std::to_string(i);
    PipedCommand p;
    Error e;
    StrBuf out;
    ASSERT_EQ(p.Run(StrRef(cmd.c_str()), StrRef(""), out, &e), 0);
    std::string o(out.View());
    // The program is word 1: 1023 arguments follow it.
    EXPECT_EQ(o.substr(o.rfind(' ') + 1), "w1023");
    // The 1023 printed arguments have 1022 spaces between them, so nothing is missing in the
    // middle either.
    EXPECT_EQ(std::count(o.begin(), o.end(), ' '), 1022);
}

TEST(PipedCommand, InputWriteFailureStartsTheOutput) {
    // "true" reads nothing and exits; writing 1 MB then fails with a broken
    // pipe, which must neither kill us nor fail the run.
    std::string big(1 << 20, 'x');
    PipedCommand p;
    Error e;
    StrBuf out;
    EXPECT_EQ(p.Run(StrRef("true"), StrRef(big), out, &e), 0);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(out.View().rfind("write: command: Broken pipe", 0), 0u) << out.Text();
}

TEST(ChildCommand, SocketPairCarriesBothDirections) {
    ChildCommand c;
    Error e;
    int fds[2];
    ASSERT_TRUE(c.Run(StrRef("cat"), ChildCommand::CHILD_SOCKET, fds, &e));
    // One socket serves both directions, so closing this descriptor would also end the reading
    // side.
    EXPECT_EQ(fds[0], fds[1]);
    ASSERT_EQ(write(fds[1], "ping", 4), 4);
    // Ends only the sending direction. Without it cat would wait for more input and the read loop
    // below would never reach the end.
    c.CloseInput();
    // Zero filled, with reads limited to one byte less than its size, so the text stays
    // terminated.
    char buf[8] = {0};
    int got = 0;
    ssize_t n;
    while ((n = read(fds[0], buf + got, sizeof(buf) - 1 - (size_t)got)) > 0) got += (int)n;
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(c.Wait(), 0);
}

TEST(ChildCommand, RunShellRunsAShellOnPurpose) {
    ScratchDir dir("q9child");
    Error e;
    std::string line = "echo hi > " + dir.Dir() + "/out && exit 5";
    // The redirection and the && work only if a shell interprets the line, and its exit code comes
    // back as the result.
    EXPECT_EQ(ChildCommand::RunShell(StrRef(line.c_str()), &e), 5);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(Exists(dir.Dir() + "/out"));
}

// A detached program runs on after Run returns, with nothing of ours on
// its input or output and no child left to wait for; a missing program
// still fails to start.
TEST(ChildCommand, DetachedProgramRunsOnItsOwn) {
    ScratchDir dir("q9child");
    const std::string out = dir.Dir() + "/out";
    // The read ends at once because the input is empty. The one-second sleep leaves time to see
    // that the file is still absent when Run returns.
    const std::string script = "read line; echo \"in=$line\"; sleep 1; echo done > " + out;
    // The argument vector holds non-const char pointers, hence writable arrays and a string copy
    // instead of literals.
    char sh[] = "sh", dashC[] = "-c";
    std::string text = script;
    char *argv[] = {sh, dashC, text.data(), nullptr};
    ChildCommand c;
    Error e;
    ASSERT_TRUE(c.Run(3, argv, StrRef("detached"), ChildCommand::CHILD_DETACHED, nullptr, &e)) << ErrorText(e);
    EXPECT_EQ(c.Pid(), -1);
    EXPECT_EQ(c.Wait(), -1) << "no child of ours";
    EXPECT_FALSE(Exists(out)) << "Run did not wait for the program";
    // Polls every 20 ms for at most 500 rounds, about ten seconds, since there is no child to wait
    // for.
    for (int i = 0; i < 500 && !Exists(out); i++) usleep(20000);
    EXPECT_TRUE(Exists(out));

    Error missing;
    EXPECT_FALSE(c.Run(StrRef("/nonexistent/q9x"), ChildCommand::CHILD_DETACHED, nullptr, &missing));
    EXPECT_NE(ErrorText(missing).find("Execution Failed"), std::string::npos) << ErrorText(missing);
}

}   // namespace
