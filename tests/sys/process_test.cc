#include "sys/process.h"
#include "sys/daemon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

TEST(Process, IsRunningFollowsTheProcess) {
    EXPECT_EQ(Process::GetPid(), (int)getpid());
    EXPECT_TRUE(Process::IsRunning(Process::GetPid()));
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_FALSE(Process::IsRunning(pid));   // reaped: the id is gone
    EXPECT_FALSE(Process::IsRunning(0));
    EXPECT_FALSE(Process::IsRunning(-1));
}

TEST(Process, EnsureStdFdsReopensClosedDescriptors) {
    pid_t pid = fork();
    if (pid == 0) {
        close(0);
        close(2);
        EnsureStdFds();
        bool ok = fcntl(0, F_GETFD) != -1 && fcntl(1, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1;
        // 0 is readable and 2 writable on /dev/null.
        char c;
        ok = ok && read(0, &c, 1) == 0 && write(2, "x", 1) == 1;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A row's writer runs while a process of its id lives that began by the
// row's time. The start is worked out with the clock as it reads at the
// check, so one set forward since moves the writer's start later; within
// the allowance the writer still counts, a process that began after it
// does not.
TEST(Process, BeganByTheRowsTime) {
    const int64_t when = 1800000000;
    const double allowance = Process::StepAllowance;
    struct Case {
        bool alive;
        double began;
        bool runs;
        const char *what;
    } cases[] = {
        // clang-format off
        {true,  when - 3600.0,         true,  "began long before its row"},
        {true,  when + 0.99,           true,  "began in the row's second"},
        {true,  when + 3.0,            true,  "its row's writer, the clock set 3 s forward since"},
        {true,  when + allowance,      true,  "the same, set forward by the allowance"},
        {true,  when + 1 + allowance,  false, "began after the row and the allowance: a later process"},
        {true,  when + 3600.0,         false, "began an hour after the row"},
        {false, when - 3600.0,         false, "none lives"},
        // clang-format on
    };
    for (const Case &c : cases) EXPECT_EQ(Process::BeganBy(c.alive, c.began, when), c.runs) << c.what;
    // A row with no time names its writer by the id alone.
    EXPECT_TRUE(Process::BeganBy(true, when, 0));
    EXPECT_FALSE(Process::BeganBy(false, when, 0));
}

// The start of a real process, by its age: this one began before now and
// after a time well before its start; a reaped child's id names no one.
TEST(Process, RunsSinceByTheProcesssAge) {
    const int64_t now = time(nullptr);
    EXPECT_TRUE(Process::RunsSince(Process::GetPid(), now));
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    double began = 0;
    EXPECT_TRUE(Process::StartedAt(child, began));
    EXPECT_GT(began, (double)now - 2);
    EXPECT_LT(began, (double)time(nullptr) + 1);
    EXPECT_TRUE(Process::RunsSince(child, now));
    EXPECT_FALSE(Process::RunsSince(child, now - 1 - Process::StepAllowance - 60))
        << "a process that began a minute after a row is not its writer";
    kill(child, SIGKILL);
    // Ended, not yet reaped: not running.
    for (int i = 0; i < 100 && Process::StartedAt(child, began); i++) usleep(10000);
    EXPECT_FALSE(Process::RunsSince(child, now));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(Process::RunsSince(child, now));
}

// A process's state and start read from /proc/<pid>/stat, whose name field
// may hold blanks, parentheses and what looks like the fields after it: a
// child named so stopped, then a zombie, then reaped.
TEST(Process, StatReadsPastAnyName) {
    uint64_t ownStart = 0;
    char state = 0;
    ASSERT_TRUE(Process::Stat(Process::GetPid(), state, ownStart));
    EXPECT_EQ(state, 'R');
    for (const char *name : {"plain", "a b", ") Z 1 2 3", "((x) Z) ", "))))))))))))))"}) {
        SCOPED_TRACE(name);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, name);
            raise(SIGSTOP);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        uint64_t start = 0;
        ASSERT_TRUE(Process::Stat(pid, state, start));
        EXPECT_EQ(state, 'T');
        EXPECT_GE(start, ownStart);
        double began = 0;
        EXPECT_TRUE(Process::StartedAt(pid, began));
        EXPECT_GT(began, 0);
        // Killed and not reaped: a zombie has ended.
        kill(pid, SIGKILL);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
        uint64_t zombieStart = 0;
        ASSERT_TRUE(Process::Stat(pid, state, zombieStart));
        EXPECT_EQ(state, 'Z');
        EXPECT_EQ(zombieStart, start);
        EXPECT_FALSE(Process::StartedAt(pid, began));
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(Process::Stat(pid, state, start));
        EXPECT_FALSE(Process::StartedAt(pid, began));
    }
}
