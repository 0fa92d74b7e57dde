#include "broker/brokerlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

BrokerLogFile *BrokerLogFile::For(const StrPtr &name) {
    if (name.IsEmpty() || name == "stderr" || name == "stdout" || name == "syslog") return nullptr;
    static std::mutex made;
    static std::map<std::string, std::unique_ptr<BrokerLogFile>> files;
    std::lock_guard<std::mutex> g(made);
    std::unique_ptr<BrokerLogFile> &f = files[std::string(name.Text(), (size_t)name.Length())];
    if (!f) f.reset(new BrokerLogFile(name));
    return f.get();
}

BrokerLogFile::BrokerLogFile(const StrPtr &n) : name(n), prototype("Varnholt Broker") {
    // The error log's own check: the file is opened once to see that it can
    // be, and a failure is told on standard error.
    prototype.SetLog(name.Text());
}

bool BrokerLogFile::OpenIfMoved() {
    struct stat at;
    if (fd >= 0 && stat(name.Text(), &at) == 0 && at.st_dev == dev && at.st_ino == ino) return true;
    if (fd >= 0) close(fd);
    fd = open(name.Text(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat mine;
    if (fstat(fd, &mine) == 0) {
        dev = mine.st_dev;
        ino = mine.st_ino;
    }
    return true;
}

bool BrokerLogFile::Write(const StrPtr &text) {
    std::lock_guard<std::mutex> g(lock);
    if (!OpenIfMoved()) return false;
    // One write() with O_APPEND keeps a line whole beside other writers.
    int done = 0;
    while (done < text.Length()) {
        ssize_t n = write(fd, text.Text() + done, (size_t)(text.Length() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (int)n;
    }
    return true;
}
