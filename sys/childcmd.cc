#include "sys/childcmd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "support/strops.h"

namespace {

void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Writes to a pipe must not raise SIGPIPE in the caller: it is blocked on
// this thread while writing, and one raised here is taken back.
class NoSigPipe {
public:
    NoSigPipe() {
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        sigset_t pend;
        sigpending(&pend);
        wasPending = sigismember(&pend, SIGPIPE);
    }
    ~NoSigPipe() {
        if (!wasPending) {
            sigset_t pend;
            sigpending(&pend);
            if (sigismember(&pend, SIGPIPE)) {
                struct timespec zero = {0, 0};
                sigtimedwait(&pipeSet, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

private:
    sigset_t pipeSet, old;
    bool wasPending;
};

// In the child after fork: only async-signal-safe calls until exec.
// Copies a descriptor above 2 (closed at exec) so that the dup2s below
// cannot clobber it.
int Above2(int fd) {
    int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return n < 0 ? fd : n;
}

[[noreturn]] void ExecChild(char *const argv[], char *const *envp, int errFd) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    // Ignored signals survive exec: the program gets the defaults.
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (envp) execvpe(argv[0], argv, envp);
    else execvp(argv[0], argv);
    int err = errno;
    if (write(errFd, &err, sizeof(err)) < 0) {}
    _exit(127);
}

int DecodeStatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}   // namespace

// --- ChildCommand ----------------------------------------------------------

ChildCommand::~ChildCommand() {
    CloseInput();
    CloseOutput();
    Wait();
}

void ChildCommand::CloseInput() {
    if (writeFd == readFd) {
        // One socket: shut down our sending side only.
        if (writeFd >= 0) shutdown(writeFd, SHUT_WR);
        return;
    }
    CloseFd(writeFd);
}

void ChildCommand::CloseOutput() {
    if (writeFd == readFd && writeFd >= 0) {
        close(readFd);
        readFd = writeFd = -1;
        return;
    }
    CloseFd(readFd);
}

bool ChildCommand::Run(const StrPtr &command, int mode, int fds[2], Error *e) {
    StrBuf words;
    char *argv[MaxWords + 1];
    int argc = StrOps::Words(words, command, argv, MaxWords);
    argv[argc] = nullptr;
    return Run(argc, argv, command, mode, fds, e);
}

bool ChildCommand::Run(int argc, char *const argv[], const StrPtr &shown, int mode, int fds[2], Error *e) {
    StrBuf what(shown);
    // A command object runs one child at a time: finish an earlier one.
    CloseInput();
    CloseOutput();
    Wait();
    if (argc <= 0 || !argv[0] || !*argv[0]) {
        e->Sys("Execution Failed", what.Text(), ENOENT);
        return false;
    }

    int in[2] = {-1, -1}, out[2] = {-1, -1}, sock[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int *p : {in, out, sock, err}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
    };
    bool ok = pipe2(err, O_CLOEXEC) == 0;
    if (ok && mode == CHILD_PIPES) ok = pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0;
    if (!ok) {
        e->Sys("pipe", what.Text());
        closeAll();
        return false;
    }
    if (mode == CHILD_SOCKET && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0) {
        e->Sys("socketpair", what.Text());
        closeAll();
        return false;
    }

    pid_t child = fork();
    if (child < 0) {
        e->Sys("fork", what.Text());
        closeAll();
        return false;
    }
    if (child == 0) {
        if (mode == CHILD_PIPES) {
            int r = Above2(in[0]), w = Above2(out[1]);
            dup2(r, 0);
            dup2(w, 1);
            dup2(w, 2);
        } else if (mode == CHILD_SOCKET) {
            int s = Above2(sock[1]);
            dup2(s, 0);
            dup2(s, 1);
        } else if (mode == CHILD_DETACHED) {
            int errFd = Above2(err[1]);
            pid_t grandchild = fork();
            if (grandchild < 0) {
                int why = errno;
                if (write(errFd, &why, sizeof(why)) < 0) {}
                _exit(127);
            }
            if (grandchild > 0) _exit(0);
            setsid();
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                if (null > 2) close(null);
            }
            ExecChild(argv, env, errFd);
        }
        ExecChild(argv, env, Above2(err[1]));
    }

    CloseFd(err[1]);
    CloseFd(in[0]);
    CloseFd(out[1]);
    CloseFd(sock[1]);
    pid = child;
    status = -1;

    // The error pipe closes at a successful exec; an errno arrives otherwise.
    int childErr = 0;
    ssize_t n;
    do n = read(err[0], &childErr, sizeof(childErr));
    while (n < 0 && errno == EINTR);
    CloseFd(err[0]);
    if (n == (ssize_t)sizeof(childErr)) {
        closeAll();
        Wait();
        e->Sys("Execution Failed", what.Text(), childErr);
        return false;
    }

    // The go-between has exited; the detached program is init's to reap.
    if (mode == CHILD_DETACHED) {
        Wait();
        status = -1;
    }
    if (mode == CHILD_PIPES) {
        readFd = out[0];
        writeFd = in[1];
    } else if (mode == CHILD_SOCKET) {
        readFd = writeFd = sock[0];
    }
    if (fds) {
        fds[0] = readFd;
        fds[1] = writeFd;
    }
    return true;
}

int ChildCommand::Wait() {
    if (pid < 0) return status;
    int st = 0;
    pid_t r;
    do r = waitpid(pid, &st, 0);
    while (r < 0 && errno == EINTR);
    pid = -1;
    status = r < 0 ? -1 : DecodeStatus(st);
    return status;
}

int ChildCommand::RunShell(const StrPtr &line, Error *e) {
    StrBuf text(line);
    char sh[] = "/bin/sh", dashC[] = "-c";
    char *argv[] = {sh, dashC, text.Text(), nullptr};
    ChildCommand c;
    if (!c.Run(3, argv, line, CHILD_INHERIT, nullptr, e)) return -1;
    return c.Wait();
}

// --- PipedCommand ----------------------------------------------------------

bool PipedCommand::Start(const StrPtr &command, Error *e) {
    shown.Set(command);
    if (!child.Run(command, ChildCommand::CHILD_PIPES, nullptr, e)) return false;
    started = true;
    return true;
}

int PipedCommand::Run(const StrPtr &command, const StrPtr &input, StrBuf &output, Error *e, bool dropLineEnd) {
    output.Clear();
    if (e->Test()) return -1;
    if (!Start(command, e)) return -1;

    // Input and output move together, so that a program that answers
    // before it has read all its input cannot block us (or itself).
    int inFd = child.WriteFd(), outFd = child.ReadFd();
    const char *data = input.Text();
    int left = input.Length();
    StrBuf failure;   // a failed write's text, put before the output
    if (left == 0) {
        child.CloseInput();
        inputClosed = true;
    }
    {
        NoSigPipe guard;
        fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
        while (!outputEnded || !inputClosed) {
            struct pollfd p[2];
            int np = 0, inAt = -1, outAt = -1;
            if (!outputEnded) {
                outAt = np;
                p[np++] = {outFd, POLLIN, 0};
            }
            if (!inputClosed) {
                inAt = np;
                p[np++] = {inFd, POLLOUT, 0};
            }
            if (poll(p, (nfds_t)np, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (inAt >= 0 && (p[inAt].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t w = write(inFd, data, (size_t)left);
                if (w > 0) {
                    data += w;
                    left -= (int)w;
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    // The failure's text starts the output; the run goes on.
                    Error failed;
                    failed.Sys("write", "command");
                    failed.Fmt(failure, Error::EF_NEWLINE);
                    left = 0;
                }
                if (left == 0) {
                    child.CloseInput();
                    inputClosed = true;
                }
            }
            if (outAt >= 0 && (p[outAt].revents & (POLLIN | POLLHUP | POLLERR))) {
                char *at = output.Alloc(ReadBlock);
                ssize_t r = read(outFd, at, ReadBlock);
                int got = r > 0 ? (int)r : 0;
                output.SetLength((int)(at - output.Text()) + got);
                if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) outputEnded = true;
            }
        }
    }
    if (!inputClosed) {
        child.CloseInput();
        inputClosed = true;
    }
    if (!failure.IsEmpty()) {
        failure.Append(output);
        output.Set(failure);
    }
    int st = child.Wait();
    if (st != 0 && output.IsEmpty()) output.Set("no error message");
    if (dropLineEnd) output.TruncateEol();
    return st;
}
