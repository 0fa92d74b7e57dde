// Child commands: a program started from an argument list (never through a
// shell, except RunShell, whose callers run a shell on purpose).
//
// A command text is split into words (StrOps::Words: blanks separate,
// double quotes group, at most 1024 words; the rest is ignored); the first
// word is the program, looked up on PATH. Failures name the call:
// "pipe", "fork", and "Execution Failed" with the command text and the
// child's error, all in the form "%operation%: %arg%: %errmsg%".
#pragma once

#include <sys/types.h>

#include "support/error.h"
#include "support/strbuf.h"

class ChildCommand {
public:
    static constexpr int MaxWords = 1024;

    enum Mode {
        CHILD_INHERIT = 0,   // the child shares our descriptors 0-2
        CHILD_PIPES = 2,     // its input from a pipe; output and errors into one pipe
        CHILD_SOCKET = 3,    // its input and output on one end of a socket pair
        // Input and output on /dev/null, errors ours; it outlives us and is
        // never waited for (started through a process that exits at once).
        CHILD_DETACHED = 4,
    };

    ChildCommand() = default;
    ~ChildCommand();   // closes what is still open and waits for the child
    ChildCommand(const ChildCommand &) = delete;
    ChildCommand &operator=(const ChildCommand &) = delete;

    // Starts the command. With pipes, fds (when given) receives the
    // descriptor to read the child's output from and the one to write its
    // input to; with a socket pair both are the one socket. False with the
    // Error set when nothing was started.
    bool Run(const StrPtr &command, int mode, int fds[2], Error *e);
    bool Run(int argc, char *const argv[], const StrPtr &shown, int mode, int fds[2], Error *e);
    // The environment of the children started next ("NAME=value" texts
    // ending in a null; kept by the caller), instead of ours. The program
    // is still looked up on our PATH.
    void SetEnvironment(char *const *envp) { env = envp; }

    int ReadFd() const { return readFd; }
    int WriteFd() const { return writeFd; }
    void CloseInput();   // the child then sees the end of its input
    void CloseOutput();

    // Waits for the child: its exit status, 128 + the signal number when a
    // signal ended it, -1 when there is no child.
    int Wait();
    pid_t Pid() const { return pid; }

    // Runs the line through "/bin/sh -c" with our descriptors, waits and
    // returns its exit status (-1 with the Error set when it did not start).
    static int RunShell(const StrPtr &line, Error *e);

private:
    int readFd = -1;
    int writeFd = -1;
    pid_t pid = -1;
    int status = -1;
    char *const *env = nullptr;
};

// A child with its input and output on pipes, and its collected output.
class PipedCommand {
public:
    static constexpr int ReadBlock = 1024;

    ~PipedCommand() = default;   // the child command closes and waits

    bool Start(const StrPtr &command, Error *e);
    int Wait() { return child.Wait(); }

    // The whole exchange: -1 without doing anything when e already holds a
    // failure, or with e set when the program could not be started; else
    // the exit status. The input goes in whole (a failure to write it
    // becomes the start of the output and the Error is emptied), the output
    // and errors are read to the end; a non-zero status without output
    // gives the output "no error message"; one trailing line end is dropped
    // unless dropLineEnd is false.
    int Run(const StrPtr &command, const StrPtr &input, StrBuf &output, Error *e, bool dropLineEnd = true);
    // The same with the output exactly as the program wrote it: a reader
    // whose syntax gives line ends a meaning (the broker's filter replies)
    // must see the last one too.
    int RunText(const StrPtr &command, const StrPtr &input, StrBuf &output, Error *e) {
        return Run(command, input, output, e, false);
    }

private:
    bool started = false;
    bool inputClosed = false;
    ChildCommand child;
    StrBuf shown;   // the command text, for messages
    bool outputEnded = false;
};
