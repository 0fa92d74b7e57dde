// A library a proxy test preloads into q9p: no thread can be made, as on a
// machine out of threads. Each refusal appends a byte to the file named by
// Q9_TEST_NO_THREADS, so the test can tell that threads were asked for.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
    if (const char *marker = getenv("Q9_TEST_NO_THREADS"); marker && *marker) {
        int fd = open(marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, "x", 1) < 0) {}
            close(fd);
        }
    }
    return EAGAIN;
}
