// A library the unload tests preload into q9d: the first unlink of a path
// that holds the text of the file named by Q9_TEST_UNLINK_FAIL fails with
// EIO, as a disk that refuses the removal once; that file goes with it, so
// across the server's processes only one unlink fails. Every other unlink
// goes to the system.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool FailsOnce(const char *path) {
    const char *marker = getenv("Q9_TEST_UNLINK_FAIL");
    if (!marker || !*marker || !path) return false;
    char want[512] = {0};
    int fd = open(marker, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, want, sizeof(want) - 1);
    close(fd);
    while (n > 0 && want[n - 1] == '\n') want[--n] = 0;
    if (n <= 0 || !strstr(path, want)) return false;
    // The process that removes the marker is the one whose unlink fails.
    return syscall(SYS_unlink, marker) == 0;
}

}   // namespace

extern "C" int unlink(const char *path) {
    if (FailsOnce(path)) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_unlink, path);
}

extern "C" int unlinkat(int dir, const char *path, int flags) {
    if (!(flags & AT_REMOVEDIR) && FailsOnce(path)) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_unlinkat, dir, path, flags);
}
