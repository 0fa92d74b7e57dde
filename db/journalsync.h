// DbJournalSync: group commit of the live journal. Every writer that needs
// the journal text it appended made durable calls Sync; writers whose text
// an fsync already covers return without one, and while one writer's
// fsync runs the others wait for it and share it when it covers them.
//
// The state lives in one process-wide anonymous shared mapping, made when
// the program starts (or on first use, whichever is first), so threads
// and every process forked after that share it: a
// table of journal files (device, inode and birth time, so a new file on a
// reused inode is a new entry) with how far each is known durable and who
// is syncing it. Its mutex is robust and a syncer that died is noticed by
// its pid; a file whose birth time the system does not report, and any
// trouble with the mapping, fall back to a plain fsync per call. Safe for
// threads.
#pragma once

#include <cstdint>

#include "support/error.h"

class FileSys;

class DbJournalSync {
public:
    // The process-wide object (null when the mapping cannot be made).
    static DbJournalSync *Default();

    // Makes the bytes of f below end durable (f open for appending, end
    // the file offset just after this writer's last write).
    void Sync(FileSys *f, int64_t end, Error *e);

    struct Stats {
        uint64_t calls = 0, fsyncs = 0, shared = 0;
    };
    Stats GetStats();

private:
    struct Shm;
    struct Guard;
    DbJournalSync() = default;
    Shm *shm = nullptr;
};
