// A library the journal fsync test preloads into q9d: fsync of a file
// named "journal" fails with EIO while the file named by the variable
// Q9_TEST_FSYNC_FAIL exists, as a disk that failed to write back the
// journal's pages reports it. Every other fsync goes to the system.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
    const char *marker = getenv("Q9_TEST_FSYNC_FAIL");
    if (marker && *marker && access(marker, F_OK) == 0) {
        char link[64], path[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof(path) - 1);
        if (n > 0) {
            path[n] = 0;
            const char *base = strrchr(path, '/');
            if (base && !strcmp(base + 1, "journal")) {
                errno = EIO;
                return -1;
            }
        }
    }
    return (int)syscall(SYS_fsync, fd);
}
