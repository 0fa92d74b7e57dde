// BTFile: the page file under a b-tree. The tree does all its file work
// through it: positioned reads and writes, the data sync that orders its
// commits, the size, the whole-file lock. BTFiles opens them; the real
// kind (BTFiles::Posix) works on one descriptor, and tests hand a tree
// their own kind to inject faults where crashes hurt most.
//
// Calls report failure as -1 (false for Stat) with errno set, like the
// system calls they stand for; short transfers are allowed and the tree
// loops over them.
#pragma once

#include <sys/types.h>

#include <cstdint>

class BTFile {
public:
    virtual ~BTFile() = default;
    // Bytes read, 0 at the end of the file.
    virtual ssize_t Read(char *buf, size_t n, uint64_t offset) = 0;
    // Bytes written.
    virtual ssize_t Write(const char *buf, size_t n, uint64_t offset) = 0;
    // Makes every write so far durable (data and the file's size).
    virtual int Sync() = 0;
    virtual int Truncate(uint64_t size) = 0;
    // op as for flock(2): LOCK_SH, LOCK_EX, LOCK_UN, optionally LOCK_NB.
    virtual int Lock(int op) = 0;
    struct Info {
        uint64_t size = 0, dev = 0, ino = 0;
    };
    virtual bool Stat(Info &out) = 0;
    // A read-only shared view of the file's first n bytes (n within its
    // size), valid until the next call or the file's close; null when the
    // file cannot be mapped, and its reads then go through Read.
    virtual const char *Map(uint64_t n) {
        (void)n;
        return nullptr;
    }
};

class BTFiles {
public:
    virtual ~BTFiles() = default;
    // Opens the file for reading and writing, or for reading only when
    // writing is not permitted (readOnly then set); create makes a missing
    // file. Null with errno set on failure (ENOENT: no file).
    virtual BTFile *Open(const char *path, bool create, bool &readOnly) = 0;
    // Makes the directory's entries (a file just made in it) durable.
    virtual int SyncDir(const char *dir) = 0;
    // Names the system's current boot (nonzero; 0 when it cannot be told):
    // writes not synced before a restart of the system may be lost, those
    // of a process that died are not.
    virtual uint64_t Boot() = 0;
    // Seconds since the epoch, as the system's clock tells them.
    virtual uint64_t Now();

    // The system's files; one shared object with no state.
    static BTFiles *Posix();
    // The files of the trees made from now on: the system's unless a test
    // routes a whole process through a double (set before any worker
    // starts; null gives the system's back).
    static BTFiles *Default();
    static void SetDefault(BTFiles *f);
};

// Loops over short transfers: false on failure or an early end of file.
bool BTReadFull(BTFile *f, char *buf, size_t n, uint64_t offset);
bool BTWriteFull(BTFile *f, const char *buf, size_t n, uint64_t offset);
