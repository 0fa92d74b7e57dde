// DbJournalSync: group commit of the live journal. Every writer that needs
// the journal text it appended made durable calls Sync; writers whose text
// an fsync already covers return without one, and while one writer's
// fsync runs the others wait for it and share the next one.
//
// What an fsync covers is told by when it began, not by file offsets: a
// writer takes a ticket (Written) after its write returned, and any fsync
// of the file numbered from that ticket on began after the write, so it
// covers it whatever else happened to the file meanwhile (a truncation by
// a journal rotation, writers of other processes). After a failed fsync
// of a file every later Sync of it fsyncs the caller's own descriptor,
// which reports the failure to each writer it concerns.
//
// The state lives in one process-wide anonymous shared mapping, made when
// the program starts (or on first use, whichever is first), so threads
// and every process forked after that share it: a sync counter and a
// table of journal files (device, inode and birth time, so a new file on
// a reused inode is a new entry) with the newest fsync of each known to
// have completed and who is syncing it. Its mutex is robust and a syncer
// that died is noticed by its pid; a file whose birth time the system does
// not report, and any trouble with the mapping, fall back to a plain fsync
// per call. Safe for threads.
#pragma once

#include <cstdint>

#include "support/error.h"

class FileSys;

class DbJournalSync {
public:
    // The process-wide object (null when the mapping cannot be made).
    static DbJournalSync *Default();

    // The ticket of what the caller has written so far: call it after the
    // write returned.
    uint64_t Written() const;
    // Makes durable what the caller wrote to f before it took ticket (0:
    // unknown, which always fsyncs).
    void Sync(FileSys *f, uint64_t ticket, Error *e);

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
