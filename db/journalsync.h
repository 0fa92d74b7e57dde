// DbJournalSync: group commit of the live journal. Every writer that needs
// the journal text it appended made durable calls Sync; writers whose text
// an fsync already covers return without one, and while one writer's
// fsync runs the others wait for it and share the next one.
//
// What an fsync covers is told by when it began, not by file offsets: a
// writer takes a ticket (Written) after its write returned, and any fsync
// of the file numbered from that ticket on began after the write, so it
// covers it whatever else happened to the file meanwhile (a truncation by
// a journal rotation, writers of other processes).
//
// A failed fsync stops the file for every process: the system may have
// dropped any writer's blocks and a later fsync may report success all
// the same, so every later Sync of it and every Await fails with the
// cause, and Stopped tells writers to append nothing more (the journal
// would hold text after a gap no one can see). What was durable is known
// by the file's size when the newest completed fsync began (lowered by a
// cut of the file in place: NoteCut); a mend cuts the file back to it and
// lifts the stop.
//
// Commits made visible before they are durable (the tables release their
// locks before the journal's fsync): a writer publishes, per table, the
// ticket of its commit before the table's lock goes; a reader notes the
// tickets of the tables it read and, before it tells anyone what it read,
// waits with Await until the file is durable to the highest of them.
//
// The state of the journals in one directory lives in a POSIX
// shared-memory object named from the directory's device and inode, so
// every process that writes them shares it, forked from one server or not
// (one process per connection, offline runs beside a server): a sync
// counter and a
// table of journal files (device, inode and birth time, so a new file on
// a reused inode is a new entry) with the newest fsync of each known to
// have completed, who is syncing it and why its fsync failed, and the
// tickets published per table (by a hash of the name: two tables in one
// cell only make a reader wait for the other's commit too). Its mutex is
// robust; a syncer that died is noticed by its pid and start time; waits
// are on a futex word, so a waiter that dies anywhere in one leaves
// nothing another process would wait for; a waker makes the wake call
// only while someone waits. The object starts
// with its size and layout version; one of another build is not used
// (builds before the waiters' count use another name and layout 2). The
// last process to leave it removes its name (so a restart of every user
// starts afresh, as it always did), unless it holds a stop; one left by a
// killed process is harmless (entries are per file identity, counters
// only grow) and goes with the next clean leave, or, once no process
// holds it, when any process makes an object (holding no stop). When
// the object cannot be had (or is another build's) the process-wide
// anonymous one, made when the program starts, serves instead, shared
// only with the process's forks; that is logged.
// A file whose birth time the system does not report, and any trouble
// with the mapping, fall back to a plain fsync per call. Safe for threads.
#pragma once

#include <cstdint>

#include "support/error.h"

class FileSys;

class DbJournalSync {
public:
    // A journal file as the shared state names it: device, inode and birth
    // time, and the inode's generation where the file system keeps one.
    struct Ident {
        uint64_t dev = 0, ino = 0;
        int64_t bornSec = 0;
        uint32_t bornNsec = 0;
        uint32_t generation = 0;
        bool operator==(const Ident &o) const {
            return dev == o.dev && ino == o.ino && bornSec == o.bornSec && bornNsec == o.bornNsec &&
                   generation == o.generation;
        }
    };
    // A writer's note of its file's identity, so that the system is asked
    // once per descriptor the file takes (FileSys::DescriptorTakes), not at
    // every sync. Dropped by the writer when it opens the file anew.
    struct Memo {
        FileSys *file = nullptr;   // null: nothing noted
        int fd = -1;
        uint64_t takes = 0;
        Ident id;
    };
    // The process-wide object (null when the mapping cannot be made).
    static DbJournalSync *Default();
    // The object of the live journals in the directory of journalPath,
    // shared with every process that has it; each Attach is ended by one
    // Detach. Never null when Default is not.
    static DbJournalSync *Attach(const StrPtr &journalPath);
    static void Detach(DbJournalSync *group);

    // The ticket of what the caller has written so far: call it after the
    // write returned.
    uint64_t Written() const;
    // Makes durable what the caller wrote to f before it took ticket (0:
    // unknown, which always fsyncs).
    void Sync(FileSys *f, uint64_t ticket, Error *e) { Sync(f, ticket, nullptr, e); }
    // The same, with the identity of f taken from memo while it holds.
    void Sync(FileSys *f, uint64_t ticket, Memo *memo, Error *e);
    // The same for a reader of commits made up to ticket: not counted in
    // the calls; it fsyncs only when no fsync of the file has covered the
    // ticket and none is running.
    void Await(FileSys *f, uint64_t ticket, Error *e);
    // Whether an fsync of f failed (with the cause, in the form the syncer
    // saw it, when asked). seen is the caller's count of failures anywhere
    // already looked at: while no new one is counted this is one atomic
    // load, and f is not asked for its descriptor.
    bool Stopped(FileSys *f, uint32_t &seen, StrBuf *cause = nullptr);
    // Failed fsyncs counted so far, on any file (the test before a look).
    uint32_t Failures() const;
    // Whether a file of this state is stopped and not yet mended.
    bool HoldsAStop();
    // Whether f is stopped; durableEnd gets the file's size when its newest
    // completed fsync began (everything before it is durable, nothing
    // after it need be; -1 when no fsync of it completed in this mapping).
    bool FailedEnd(FileSys *f, int64_t &durableEnd, StrBuf *cause = nullptr);
    // What a reader of f's text may rely on, from the shared state alone:
    // durableEnd as for FailedEnd (-1: no fsync of f completed here yet),
    // whether f is stopped and whether an fsync of it runs now. False when
    // this state cannot know (none, or f cannot be told apart from another
    // file): then no fsync of f is counted here and no mend cuts it.
    // tracked, when given, tells whether an entry holds f (none when every
    // entry was busy at f's syncs: they synced alone).
    bool DurableEnd(FileSys *f, int64_t &durableEnd, bool &stopped, bool &syncing, bool *tracked = nullptr);
    // The live journal at journalPath was cut in place to size, under the
    // lock its writers append under: nothing past size is durable any
    // more, and an fsync that began before the cut tells nothing of what
    // was written after it. Every cut outside a mend calls it, once the
    // file is cut; a regrown file would otherwise keep the old end.
    static void NoteCut(const StrPtr &journalPath, int64_t size);
    // Takes commits on f again, once its text past the durable end is cut
    // and the tables hold only what the journal keeps (env.h: MendStopped).
    // A reader of a commit whose fsync never completed still fails its
    // wait, with the old cause.
    void Lift(FileSys *f);

    // Per-table tickets (cell: TableCell of the table's name).
    static constexpr int Cells = 128;
    static int TableCell(const StrPtr &name);
    void Publish(int cell, uint64_t ticket);
    uint64_t Published(int cell) const;

    // Tests only: at is called at the named points of a wait and of an
    // fsync ("wait-locked", "wait-sleeping", "wait-woken", "wait-relocked",
    // "sync-unlocked", "sync-relocked"), to kill or hold the process there.
    using TestPoint = void (*)(const char *where);
    static void SetTestPoints(TestPoint at);

    struct Stats {
        uint64_t calls = 0, fsyncs = 0, shared = 0;
    };
    Stats GetStats();

private:
    struct Shm;
    struct Guard;
    friend struct SyncRegistry;
    // Sets up the state in fresh zeroed shared memory.
    static Shm *InitShm(void *m);
    void Run(FileSys *f, uint64_t ticket, bool counted, Memo *memo, Error *e);
    DbJournalSync() = default;
    Shm *shm = nullptr;
};
