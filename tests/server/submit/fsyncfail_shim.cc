// A library the journal fsync tests preload into q9d: fsync of a file
// named "journal" fails with EIO while the file named by the variable
// Q9_TEST_FSYNC_FAIL exists, as a disk that failed to write back the
// journal's pages reports it. Every other fsync goes to the system.
// When the file holds a number N, the first N-1 fsyncs of the journal
// after it appeared still succeed (counted across processes in a file
// beside it, "<file>.n", one byte each).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool IsJournal(int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n <= 0) return false;
    path[n] = 0;
    const char *base = strrchr(path, '/');
    return base && !strcmp(base + 1, "journal");
}

// The number the marker holds (1 when none).
long FailFrom(const char *marker) {
    char buf[32] = {0};
    int fd = open(marker, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    long from = n > 0 ? strtol(buf, nullptr, 10) : 0;
    return from > 0 ? from : 1;
}

// This fsync's number among the journal's since the marker appeared.
long Count(const char *marker) {
    char name[PATH_MAX];
    snprintf(name, sizeof(name), "%s.n", marker);
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    long at = write(fd, "x", 1) == 1 ? (long)lseek(fd, 0, SEEK_CUR) : 1;
    close(fd);
    return at;
}

}   // namespace

extern "C" int fsync(int fd) {
    const char *marker = getenv("Q9_TEST_FSYNC_FAIL");
    if (marker && *marker && access(marker, F_OK) == 0 && IsJournal(fd)) {
        long from = FailFrom(marker);
        if (from <= 1 || Count(marker) >= from) {
            errno = EIO;
            return -1;
        }
    }
    return (int)syscall(SYS_fsync, fd);
}
