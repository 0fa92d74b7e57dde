#include "sys/process.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int Process::GetPid() { return (int)getpid(); }

bool Process::IsRunning(int pid) {
    if (pid <= 0) return false;
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

bool Process::Stat(int pid, char &state, uint64_t &startTicks) {
    char path[64], buf[1024];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do n = read(fd, buf, sizeof(buf) - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The name may hold blanks and parentheses: the fields follow its last
    // ')', the state first and the start 20th.
    const char *p = strrchr(buf, ')');
    if (!p || p[1] != ' ' || !p[2]) return false;
    state = p[2];
    for (int field = 0; p && field < 20; field++) p = strchr(p + 1, ' ');
    if (!p) return false;
    startTicks = strtoull(p + 1, nullptr, 10);
    return true;
}

bool Process::StartedAt(int pid, double &began) {
    began = 0;
    if (!IsRunning(pid)) return false;
    char state;
    uint64_t ticks = 0;
    if (!Stat(pid, state, ticks)) return true;
    if (state == 'Z' || state == 'X') return false;
    long hz = sysconf(_SC_CLK_TCK);
    struct timespec boot, wall;
    if (hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) || clock_gettime(CLOCK_REALTIME, &wall)) return true;
    double age = (double)boot.tv_sec + boot.tv_nsec / 1e9 - (double)ticks / (double)hz;
    began = (double)wall.tv_sec + wall.tv_nsec / 1e9 - (age > 0 ? age : 0);
    return true;
}

bool Process::BeganBy(bool alive, double began, int64_t when) {
    // A stored time is whole seconds, cut down: its writer began before
    // when + 1. The start is worked out with the clock as it reads now, so
    // a clock set forward since the row was written moves it later: a
    // writer counted as ended would let a second owner take what it holds,
    // so a start up to StepAllowance later still counts. The price is that
    // an id taken over that soon after a row is taken for its writer's.
    // A row with no time tells nothing of its writer but its id.
    return alive && (when <= 0 || began < (double)when + 1 + StepAllowance);
}

bool Process::RunsSince(int pid, int64_t when) {
    double began;
    bool alive = StartedAt(pid, began);
    return BeganBy(alive, began, when);
}
