// Threader modes. Every test that changes signal handling or the process
// group runs in a forked child of the test binary: the child does the
// work, writes one line per failed check to a pipe and exits; the test
// reads the lines. The binary itself never changes its own signals.
#include "kit/scratch.h"
#include "sys/filesys.h"
#include "sys/signaler.h"
#include "sys/threader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

int reportFd = -1;

void Fail(const std::string &what) {
    std::string line = what + "\n";
    if (write(reportFd, line.data(), line.size()) < 0) {}
}

#define CHILD_CHECK(cond)                                                                     \
    do {                                                                                      \
        if (!(cond)) Fail(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

// Runs body in a forked child with a 20-second alarm; returns the failure
// lines it reported (empty when every check held) plus its exit status.
std::string InChild(const std::function<void()> &body, int *exitStatus = nullptr) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        reportFd = p[1];
        alarm(20);
        body();
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (exitStatus) *exitStatus = status;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "child ended with status " + std::to_string(status) + "\n";
    return out;
}

// Hooks that count Cancel calls (from the signal handler).
struct CountingHooks : Process {
    volatile sig_atomic_t cancels = 0;
    void Cancel() override { cancels = cancels + 1; }
};

bool WaitFor(const std::function<bool()> &cond, int ms = 5000) {
    for (int i = 0; i < ms / 10; i++) {
        if (cond()) return true;
        usleep(10000);
    }
    return cond();
}

// A worker unit: reports "pid pgid ignores" on a pipe, then sleeps until killed.
struct SleepUnit : Thread {
    int fd;
    bool ignoreFirstTerm;
    SleepUnit(int out, bool ignoreFirst) : fd(out), ignoreFirstTerm(ignoreFirst) {}
    static void IgnoreOnce(int) { signal(SIGTERM, SIG_DFL); }
    void Run() override {
        if (ignoreFirstTerm) signal(SIGTERM, IgnoreOnce);
        char line[64];
        int n = snprintf(line, sizeof(line), "%d %d %d\n", (int)getpid(), (int)getpgrp(), ignoreFirstTerm ? 1 : 0);
        if (write(fd, line, (size_t)n) < 0) {}
        for (int i = 0; i < 200; i++) usleep(50000);
    }
};

struct LogCapture {
    std::string text;
    static void Hook(const Error &msg, void *ctx) {
        StrBuf b;
        msg.Fmt(b, Error::EF_NEWLINE);
        static_cast<LogCapture *>(ctx)->text += b.Text();
    }
};

TEST(Threader, ForkModeWorkersShareGroupStopOnceAndReapEndsAll) {
    std::string failures = InChild([] {
        CountingHooks hooks;
        Error e;
        Threader *t = ThreaderSetup(TM_MULTI, &hooks, &e);
        CHILD_CHECK(!e.Test());
        LogCapture log;
        t->SetLog(LogCapture::Hook, &log);

        int p[2];
        CHILD_CHECK(pipe(p) == 0);
        t->Launch(new SleepUnit(p[1], false));
        t->Launch(new SleepUnit(p[1], false));
        t->Launch(new SleepUnit(p[1], true));
        close(p[1]);
        CHILD_CHECK(t->GetThreadCount() == 3);

        // Three distinct workers, all in the leader's process group.
        FILE *f = fdopen(p[0], "r");
        // pids[2] is the one that ignores the first SIGTERM.
        int pids[3] = {0, 0, 0};
        int plain = 0;
        for (int i = 0; i < 3; i++) {
            int pid = 0, pgid = 0, ignores = 0;
            CHILD_CHECK(fscanf(f, "%d %d %d", &pid, &pgid, &ignores) == 3);
            CHILD_CHECK(pgid == getpid());
            CHILD_CHECK(pid != getpid());
            if (ignores) pids[2] = pid;
            else if (plain < 2) pids[plain++] = pid;
        }
        fclose(f);
        CHILD_CHECK(pids[0] != pids[1] && pids[1] != pids[2] && pids[0] != pids[2]);

        // SIGTERM to two workers: each passes it to the leader, which
        // sets the stop flag and cancels once.
        kill(pids[0], SIGTERM);
        CHILD_CHECK(WaitFor([&] { return t->IsQuit(); }));
        kill(pids[1], SIGTERM);
        CHILD_CHECK(WaitFor([&] { return t->GetThreadCount() == 1; }));
        CHILD_CHECK(hooks.cancels == 1);
        CHILD_CHECK(!t->IsRestart());
        CHILD_CHECK(log.text.find("exited on a signal 15!") != std::string::npos);

        // The third ignores the first SIGTERM; reap still ends it.
        t->Reap();
        CHILD_CHECK(t->GetThreadCount() == 0);
        CHILD_CHECK(!Process::IsRunning(pids[2]));
        CHILD_CHECK(hooks.cancels == 1);
        // Only the two that died on their own were logged, not the reaped one.
        size_t logged = 0;
        for (size_t at = 0; (at = log.text.find("exited on a signal", at)) != std::string::npos; at++) logged++;
        CHILD_CHECK(logged == 2);
    });
    EXPECT_EQ(failures, "");
}

// A worker asked to stop or restart (the admin command) survives and the
// leader gets the request.
struct AskUnit : Thread {
    bool restart;
    int fd;
    AskUnit(bool r, int out) : restart(r), fd(out) {}
    void Run() override {
        if (restart) CurrentThreader()->Restart();
        else CurrentThreader()->Quit();
        if (write(fd, "alive\n", 6) < 0) {}
    }
};

TEST(Threader, WorkerRequestReachesLeader) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "stop");
        std::string failures = InChild([restart] {
            CountingHooks hooks;
            Error e;
            Threader *t = ThreaderSetup(TM_MULTI, &hooks, &e);
            int p[2];
            CHILD_CHECK(pipe(p) == 0);
            t->Launch(new AskUnit(restart, p[1]));
            close(p[1]);
            char buf[16] = {0};
            CHILD_CHECK(read(p[0], buf, sizeof(buf) - 1) == 6);
            CHILD_CHECK(strcmp(buf, "alive\n") == 0);
            CHILD_CHECK(WaitFor([&] { return restart ? t->IsRestart() : t->IsQuit(); }));
            CHILD_CHECK(hooks.cancels == 1);
            t->Reap();
            CHILD_CHECK(t->GetThreadCount() == 0);
        });
        EXPECT_EQ(failures, "");
    }
}

struct PidUnit : Thread {
    int *ranIn;
    explicit PidUnit(int *r) : ranIn(r) {}
    void Run() override { *ranIn = getpid(); }
};

TEST(Threader, SingleModeRunsInlineAndHangupRestarts) {
    std::string failures = InChild([] {
        CountingHooks hooks;
        Error e;
        Threader *t = ThreaderSetup(TM_SINGLE, &hooks, &e);
        int ranIn = 0;
        t->Launch(new PidUnit(&ranIn));
        CHILD_CHECK(ranIn == getpid());
        CHILD_CHECK(t->GetThreadCount() == 0);
        raise(SIGHUP);
        CHILD_CHECK(t->IsRestart());
        CHILD_CHECK(!t->IsQuit());
        CHILD_CHECK(hooks.cancels == 1);
    });
    EXPECT_EQ(failures, "");
}

struct CountUnit : Thread {
    std::atomic<int> *done;
    explicit CountUnit(std::atomic<int> *d) : done(d) {}
    void Run() override {
        usleep(100000);
        (*done)++;
    }
};

TEST(Threader, ThreadModeCountReturnsToZero) {
    std::string failures = InChild([] {
        Error e;
        Threader *t = ThreaderSetup(TM_THREADS, nullptr, &e);
        int preReaps = 0;
        t->SetPreReap([](void *n) { ++*static_cast<int *>(n); }, &preReaps);
        std::atomic<int> done{0};
        for (int i = 0; i < 5; i++) t->Launch(new CountUnit(&done));
        CHILD_CHECK(t->GetThreadCount() > 0);
        t->Reap();
        CHILD_CHECK(t->GetThreadCount() == 0);
        CHILD_CHECK(done.load() == 5);
        CHILD_CHECK(preReaps == 1);
        CHILD_CHECK(Signaler::Current(SIGPIPE) == SIG_IGN);
    });
    EXPECT_EQ(failures, "");
}

TEST(Threader, DaemonModesDetach) {
    for (int mode : {TM_DAEMON, TM_DAEMONSAFE}) {
        SCOPED_TRACE(mode);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        int status = 0;
        // The child forks inside setup and exits 0; the detached process
        // writes what it sees to the pipe.
        std::string failures = InChild(
            [&] {
                close(p[0]);
                int parent = getpid();
                Error e;
                ThreaderSetup(mode, nullptr, &e);
                int detachedPid = getpid();
                ThreaderSetup(mode, nullptr, &e);   // a restart: no second detach
                if (getpid() != detachedPid) _exit(3);
                struct stat out, null;
                fstat(1, &out);
                stat("/dev/null", &null);
                char line[64];
                int n = snprintf(line, sizeof(line), "%d %d %d\n", getpid() != parent, getsid(0) == getpid(),
                                 out.st_rdev == null.st_rdev && S_ISCHR(out.st_mode));
                if (write(p[1], line, (size_t)n) < 0) {}
            },
            &status);
        close(p[1]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        char buf[64] = {0};
        FILE *f = fdopen(p[0], "r");
        ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
        fclose(f);
        int moved = 0, session = 0, nullOut = 0;
        ASSERT_EQ(sscanf(buf, "%d %d %d", &moved, &session, &nullOut), 3);
        EXPECT_EQ(moved, 1);
        EXPECT_EQ(session, 1);
        if (mode == TM_DAEMONSAFE) { EXPECT_EQ(nullOut, 1) << "standard output not on /dev/null"; }
        (void)failures;   // the detached process reports through its own pipe
    }
}

// Makes a registered temporary file (left alive) and reports "pid path".
void MakeTempAndReport(int fd) {
    Error e;
    FileSys *f = FileSys::Create(FST_BINARY).release();
    f->MakeGlobalTemp();
    f->Open(FOM_WRITE, &e);
    f->Write("x", 1, &e);
    f->Close(&e);
    std::string line = std::to_string(getpid()) + " " + f->Path()->Text() + "\n";
    if (write(fd, line.data(), line.size()) < 0) {}
}

struct TempUnit : Thread {
    int fd;
    explicit TempUnit(int out) : fd(out) {}
    void Run() override {
        MakeTempAndReport(fd);
        for (int i = 0; i < 200; i++) usleep(50000);
    }
};

TEST(Threader, EndingSignalsRemoveRegisteredFiles) {
    ScratchDir scratch("q9thr");
    const std::string &dir = scratch.Dir();
    struct {
        int mode;
        int sig;
    } cases[] = {
        {TM_SINGLE, SIGTERM}, {TM_SINGLE, SIGINT}, {TM_THREADS, SIGTERM}, {TM_MULTI, SIGTERM}, {TM_MULTI, SIGINT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " signal " + std::to_string(c.sig));
        bool worker = c.mode == TM_MULTI;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t child = fork();
        if (child == 0) {
            close(p[0]);
            alarm(20);
            setenv("TEMP", dir.c_str(), 1);
            Error e;
            Threader *t = ThreaderSetup(c.mode, nullptr, &e);
            if (!worker) {
                MakeTempAndReport(p[1]);
                raise(c.sig);
                _exit(9);   // not reached
            }
            t->SetLog([](const Error &, void *) {}, nullptr);   // the worker's end is expected
            t->Launch(new TempUnit(p[1]));
            // The test kills the worker; the leader then has none left.
            for (int i = 0; i < 500 && t->GetThreadCount() > 0; i++) usleep(10000);
            _exit(t->GetThreadCount() == 0 ? 0 : 8);
        }
        close(p[1]);
        char buf[512] = {0};
        FILE *f = fdopen(p[0], "r");
        ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
        fclose(f);
        int pid = 0;
        char path[400] = {0};
        ASSERT_EQ(sscanf(buf, "%d %399s", &pid, path), 2);
        if (worker) kill(pid, c.sig);
        int status = 0;
        waitpid(child, &status, 0);
        if (worker) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        }
        EXPECT_NE(access(path, F_OK), 0) << path << " left behind";
    }
}

// Makes fork fail with EAGAIN in this process from now on (a seccomp
// filter; root is not held back by process limits).
bool BlockFork() {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof(f) / sizeof(f[0])), f};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(Threader, FailedForkRunsTheUnitInline) {
    std::string failures = InChild([] {
        Error e;
        Threader *t = ThreaderSetup(TM_MULTI, nullptr, &e);
        LogCapture log;
        t->SetLog(LogCapture::Hook, &log);
        CHILD_CHECK(BlockFork());
        int ranIn = 0;
        t->Launch(new PidUnit(&ranIn));
        CHILD_CHECK(ranIn == getpid());
        CHILD_CHECK(t->GetThreadCount() == 0);
        CHILD_CHECK(log.text == "fork() failed,  single threading!\n");
    });
    EXPECT_EQ(failures, "");
}

// A forked worker runs no exec: forked beside another live thread it
// would keep any lock that thread held (malloc's under a sanitizer, or one
// of ours) held for ever. A thread that ends by itself (as a link's
// compression threads do soon after a transfer) has ended before the
// fork: the child's copy of its memory shows its last step done. One that
// does not end leaves the unit to run inline, with a warning.
struct ForkSeenUnit : Thread {
    const std::atomic<bool> *ended;
    int out;
    ForkSeenUnit(const std::atomic<bool> *e, int fd) : ended(e), out(fd) {}
    void Run() override {
        const std::string line = std::to_string(getpid()) + " " + (ended->load() ? "ended" : "live") + "\n";
        if (write(out, line.data(), line.size()) < 0) {}
    }
};

TEST(Threader, ForkWaitsForTheOtherThreadsOrRunsInline) {
    for (bool endsByItself : {true, false}) {
        SCOPED_TRACE(endsByItself ? "thread ends by itself" : "thread outlives the wait");
        std::string failures = InChild([endsByItself] {
            Error e;
            Threader *t = ThreaderSetup(TM_MULTI, nullptr, &e);
            LogCapture log;
            t->SetLog(LogCapture::Hook, &log);
            int p[2], hold[2];
            CHILD_CHECK(pipe(p) == 0 && pipe(hold) == 0);
            std::atomic<bool> started{false}, ended{false};
            std::thread other([&] {
                started = true;
                if (endsByItself) usleep(100000);
                else {
                    char c;
                    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {}
                }
                ended = true;
            });
            while (!started) usleep(100);
            t->Launch(new ForkSeenUnit(&ended, p[1]));
            close(p[1]);
            close(hold[1]);   // lets the second kind end
            other.join();
            char buf[64] = {};
            const ssize_t n = read(p[0], buf, sizeof buf - 1);
            close(p[0]);
            t->Reap();
            const int pid = atoi(buf);
            const std::string seen = n > 0 ? std::string(strchr(buf, ' ') + 1) : "";
            CHILD_CHECK(seen == "ended\n" || (!endsByItself && seen == "live\n"));
            if (endsByItself) {
                CHILD_CHECK(pid != getpid());
                CHILD_CHECK(log.text == "");
            } else {
                CHILD_CHECK(pid == getpid());
                CHILD_CHECK(log.text == "Other threads still run: no fork beside them, single threading!\n");
            }
        });
        EXPECT_EQ(failures, "");
    }
}

}   // namespace
