#include "sys/process.h"
#include "sys/daemon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
