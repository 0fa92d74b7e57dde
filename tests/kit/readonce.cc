#include "kit/readonce.h"

#include <fcntl.h>
#include <unistd.h>

ReadOnceFile::ReadOnceFile(const std::string &path, const std::string &bytes) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    const bool written = write(p[1], bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    close(p[1]);
    // Opening the link opens the pipe again; with no writer left it ends
    // after the bytes.
    const std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(p[0]);
    if (!written || symlink(target.c_str(), path.c_str()) != 0) {
        close(p[0]);
        return;
    }
    fd = p[0];
}

ReadOnceFile::~ReadOnceFile() {
    if (fd >= 0) close(fd);
}
