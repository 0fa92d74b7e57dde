#include "db/btfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "db/btformat.h"

uint64_t BTFiles::Now() {
    time_t t = time(nullptr);
    return t < 0 ? 0 : (uint64_t)t;
}

namespace {

class PosixFile final : public BTFile {
public:
    explicit PosixFile(int f) : fd(f) {}
    ~PosixFile() override {
        if (map) munmap(map, mapLen);
        close(fd);
    }
    ssize_t Read(char *buf, size_t n, uint64_t off) override {
        for (;;) {
            ssize_t r = pread(fd, buf, n, (off_t)off);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    ssize_t Write(const char *buf, size_t n, uint64_t off) override {
        for (;;) {
            ssize_t r = pwrite(fd, buf, n, (off_t)off);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    int Sync() override { return fdatasync(fd); }
    int Truncate(uint64_t size) override { return ftruncate(fd, (off_t)size); }
    int Lock(int op) override {
        for (;;) {
            int r = flock(fd, op);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    bool Stat(Info &out) override {
        struct stat st;
        if (fstat(fd, &st) < 0) return false;
        out.size = (uint64_t)st.st_size;
        out.dev = (uint64_t)st.st_dev;
        out.ino = (uint64_t)st.st_ino;
        return true;
    }
    const char *Map(uint64_t n) override {
        if (n <= mapLen) return map;
        // Grown in place where it can be: the pages mapped so far keep
        // their entries, so a growing file does not fault every page the
        // tree reads in again (nor pay for dropping them all).
        if (map) {
            void *g = mremap(map, mapLen, (size_t)n, MREMAP_MAYMOVE);
            if (g != MAP_FAILED) {
                map = (char *)g;
                mapLen = (size_t)n;
                return map;
            }
            munmap(map, mapLen);
        }
        map = nullptr;
        mapLen = 0;
        void *m = mmap(nullptr, (size_t)n, PROT_READ, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) return nullptr;
        map = (char *)m;
        mapLen = (size_t)n;
        return map;
    }

private:
    int fd;
    char *map = nullptr;
    size_t mapLen = 0;
};

class PosixFiles final : public BTFiles {
public:
    BTFile *Open(const char *path, bool create, bool &readOnly) override {
        readOnly = false;
        int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
        if (fd < 0 && errno == EACCES) {
            fd = open(path, O_RDONLY | O_CLOEXEC);
            readOnly = fd >= 0;
        }
        return fd < 0 ? nullptr : new PosixFile(fd);
    }
    int SyncDir(const char *dir) override {
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return -1;
        int r = fsync(dfd);
        close(dfd);
        return r;
    }
    uint64_t Boot() override {
        // Read once: it cannot change while the process lives.
        static const uint64_t boot = [] {
            char id[64] = {0};
            int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
            if (fd < 0) return (uint64_t)0;
            ssize_t n = read(fd, id, sizeof(id) - 1);
            close(fd);
            if (n < 16) return (uint64_t)0;
            uint64_t h = btfmt::Hash64(id, (size_t)n, 0x626f6f74);
            return h ? h : 1;
        }();
        return boot;
    }
};

}   // namespace

BTFiles *BTFiles::Posix() {
    static PosixFiles files;
    return &files;
}

namespace {
std::atomic<BTFiles *> defaultFiles{nullptr};
}

BTFiles *BTFiles::Default() {
    BTFiles *f = defaultFiles.load();
    return f ? f : Posix();
}

void BTFiles::SetDefault(BTFiles *f) { defaultFiles.store(f); }

bool BTReadFull(BTFile *f, char *buf, size_t n, uint64_t off) {
    while (n) {
        ssize_t r = f->Read(buf, n, off);
        if (r <= 0) {
            if (r == 0) errno = 0;   // the end of the file, no system error
            return false;
        }
        buf += r;
        n -= (size_t)r;
        off += (uint64_t)r;
    }
    return true;
}

bool BTWriteFull(BTFile *f, const char *buf, size_t n, uint64_t off) {
    while (n) {
        ssize_t r = f->Write(buf, n, off);
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        buf += r;
        n -= (size_t)r;
        off += (uint64_t)r;
    }
    return true;
}
