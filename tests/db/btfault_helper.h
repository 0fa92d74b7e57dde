// Fault doubles of the database engine's files: the b-tree's page files
// (BTFaultFiles) and the journal's FileSys (JournalFaults), driven by one
// power clock so that a power loss lands at one point of the whole run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/btfile.h"
#include "sys/faultfilesys.h"

// Every write and sync of either double is one tick; at tick cutAt (1 is
// the first; 0 never) the power goes off: that operation and every later
// one fails with EIO and changes nothing.
class PowerClock {
public:
    int64_t cutAt = 0;
    std::atomic<int64_t> ticks{0};
    std::atomic<bool> off{false};
    // Called with each tick's number before its operation runs (a test
    // ends its process there: a death at that instruction).
    std::function<void(int64_t)> atTick;
    // True when the operation may run.
    bool Tick();
};

// Page files over the real ones. Counts (1 = the first call) pick the
// write, sync or read that fails with EIO; shortReads makes every read
// give at most half of what was asked (the tree must loop). Every write is
// remembered until a sync of its file; Crash undoes those the disk would
// lose, and the system restarts (Boot changes) unless the writer was
// only killed. The double keeps durability itself: a sync does not reach
// the disk.
class BTFaultFiles : public BTFiles {
public:
    explicit BTFaultFiles(PowerClock *clock = nullptr) : power(clock) {}

    std::atomic<int> failWriteAt{0}, failSyncAt{0}, failReadAt{0};
    std::atomic<bool> shortReads{false};
    std::atomic<int> writes{0}, syncs{0}, reads{0};

    BTFile *Open(const char *path, bool create, bool &readOnly) override;
    int SyncDir(const char *dir) override;
    // The system's boot as the trees see it (the real one until a
    // restart): a power loss restarts it.
    uint64_t Boot() override { return boot; }
    void Restart() { boot++; }
    // The system's clock moved on by this many seconds.
    std::atomic<uint64_t> later{0};
    uint64_t Now() override { return BTFiles::Posix()->Now() + later.load(); }

    // A power loss: every write not made durable by a later sync of its
    // file is undone (the files' bytes and sizes are as at their last
    // sync). keep, when given, is asked for each unsynced write in order
    // (its file, its number among that file's unsynced writes, its length)
    // and says how many of its leading bytes landed after all: the whole
    // length keeps it, a part of it is a torn write. Call it with every
    // tree over the files closed.
    using Keep = std::function<size_t(const std::string &file, size_t index, size_t length)>;
    void Crash(const Keep &keep = nullptr, bool restart = true);
    // Unsynced writes now, over all files.
    size_t Unsynced();

private:
    friend class BTFaultFile;
    struct Pending {
        bool truncate;
        uint64_t offset;
        std::string before;   // the bytes the write replaced (inside the old size)
        uint64_t sizeBefore;
        std::string after;   // what was written (truncate: nothing)
        uint64_t sizeAfter;
    };
    bool Tick() { return !power || power->Tick(); }
    void Record(const std::string &file, Pending p);
    void Synced(const std::string &file);

    PowerClock *power;
    std::atomic<uint64_t> boot{BTFiles::Posix()->Boot()};
    std::mutex mu;
    std::map<std::string, std::vector<Pending>> pending;
};

// Routes FileSys::Create through FaultFileSys doubles sharing plan, whose
// writes, syncs (a synced close, a directory's) and renames also tick the
// clock; undone at destruction.
class JournalFaults {
public:
    explicit JournalFaults(PowerClock *clock = nullptr);
    ~JournalFaults();
    JournalFaults(const JournalFaults &) = delete;
    JournalFaults &operator=(const JournalFaults &) = delete;
    FaultPlan plan;
    // Run once (then cleared) when the writer of the next write that lands
    // begins to sync it, so a test can put another writer's work between a
    // write and its sync.
    std::function<void()> afterWrite;
    // Run once (then cleared) before the next rename of these files, and
    // before the next sync of a directory's names through them.
    std::function<void()> beforeRename;
    std::function<void()> beforeSyncNames;
    // The clock's count at each tick of these files, in order.
    std::vector<int64_t> ticks;

    // The first fsync after HoldFsync waits inside (before it runs as the
    // plan says) until ReleaseFsync; WaitFsyncInside returns once it does.
    void HoldFsync();
    void WaitFsyncInside();
    void ReleaseFsync();
    // Called by the doubles as an fsync begins.
    void FsyncGate();

private:
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool armed = false, inside = false, released = false;
};
