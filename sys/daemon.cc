#include "sys/daemon.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>

#include "support/error.h"

void EnsureStdFds() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        // open gives the lowest free number, which is fd itself here.
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

void NullStdFds() {
    int n = open("/dev/null", O_RDWR);
    if (n < 0) return;
    for (int fd = 0; fd <= 2; fd++)
        if (n != fd) dup2(n, fd);
    if (n > 2) close(n);
}

void Daemonize(Error *e) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        e->Sys("fork", "daemon");
        return;
    }
    if (pid > 0) _exit(0);
    setsid();
}
