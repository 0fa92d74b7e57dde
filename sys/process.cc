#include "sys/process.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>

int Process::GetPid() { return (int)getpid(); }

bool Process::IsRunning(int pid) {
    if (pid <= 0) return false;
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}
