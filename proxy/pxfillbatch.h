// PxFillBatch: the cache files one connection's faults fill, written on a
// thread of their own into one flush batch, and the pdb.lbr claims of their
// revisions, given up only after the batch is durable, all in one commit.
// The connection relays a fault's answer to the client as it comes; the
// cache's file work (making, writing and checking in each file, and the
// batch's flushes) runs behind it. Another process never finds a claim
// gone while the file it names could still be lost, and a batch's claims
// cost one commit of the table instead of one each.
//
// Every call but the work itself is the connection thread's: the table,
// the log and the client are only ever touched there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lbr/lbrflush.h"
#include "lbr/lbrstatus.h"
#include "support/error.h"
#include "support/errorlog.h"
#include "support/strbuf.h"

class PxFillBatch {
public:
    // What work running on the writer's thread reaches.
    class Side {
    public:
        LbrFlushBatch *Files() { return files.get(); }
        // A failure for the connection's log; with a name, the client is
        // also told that the cache did not take that file.
        void Report(const Error &e, const StrPtr *notCached = nullptr);

    private:
        friend class PxFillBatch;
        explicit Side(PxFillBatch *b) : owner(b), files(NewFiles()) {}
        // The fills' large files are flushed as each is checked in, while
        // the relay goes on: the flush at the command's end waits only for
        // what came last.
        static constexpr int64_t EarlySync = 1 << 20;
        static std::unique_ptr<LbrFlushBatch> NewFiles() {
            auto batch = std::make_unique<LbrFlushBatch>();
            batch->SyncEarly(EarlySync);
            return batch;
        }
        PxFillBatch *owner;
        std::unique_ptr<LbrFlushBatch> files;
    };
    using Work = std::function<void(Side &)>;

    // debugLevels: the connection's own debug levels, for the writer's
    // thread too; log, when given, where that thread's debug lines go (as
    // the connection's do: never to standard output, which may be the
    // client's connection).
    explicit PxFillBatch(LbrStatus *table, const StrPtr &debugLevels = StrRef(""), const ErrorLog *log = nullptr);
    // Flushes what is left (a failure is lost: call Flush).
    ~PxFillBatch();
    PxFillBatch(const PxFillBatch &) = delete;
    PxFillBatch &operator=(const PxFillBatch &) = delete;

    // Runs work on the writer's thread after everything queued before it.
    // bytes is what it holds for the file; the caller waits while the
    // queue holds more than Backlog of them.
    void Queue(Work work, size_t bytes = 0);
    // The claim of a revision whose fill was queued before (or ended
    // without a file): given up once the files queued before it are
    // durable, at once when none waits.
    void Hold(const LbrStatusEntry &row);
    // The archive of the fill queued last (after its last work): until
    // that work is done and durable the cache file may be missing or old.
    void Filling(const char *archive);
    bool Waiting(const char *archive) const;
    // Waits until everything queued has run (nothing is flushed for it).
    void Wait();
    // Takes what the writer reported (failures, then claims it made
    // durable, given up in one commit); never waits for it.
    using Reporter = std::function<void(const Error &, const StrPtr *notCached)>;
    void Collect(const Reporter &report, Error *e);
    // Waits for everything queued, makes the files durable, then gives up
    // the held claims this process still owns (a private fault of a
    // revision another process claimed leaves that claim alone). A failed
    // flush is reported, those files are not cached, and the next fill
    // starts a new batch; their claims go all the same, so that the
    // revisions are fetched anew.
    void Flush(Error *e, const Reporter &report = nullptr);

    // Bytes of file content the queue holds before the caller waits.
    static constexpr size_t Backlog = 16 << 20;

private:
    struct Job {
        uint64_t seq;
        Work work;
        size_t bytes;
    };
    struct Report {
        Error error;
        StrBuf notCached;
        bool tell = false;
    };
    void Run();
    void Settle(uint64_t seq);
    void GiveUpClaims(std::vector<LbrStatusEntry> &rows, Error *e);

    LbrStatus *status;
    StrBuf debug;
    std::unique_ptr<ErrorLog> log;
    // Guarded by mu.
    mutable std::mutex mu;
    std::condition_variable wake, done;
    std::deque<Job> queue;
    size_t queuedBytes = 0;
    uint64_t queued = 0, finished = 0;
    uint64_t durableThrough = 0;   // every job up to it has its files durable
    bool stop = false;
    bool inlineOnly = false;   // no writer thread could be had: work runs in Queue
    Error flushed;             // the last flush's failure
    std::vector<Report> reports;
    std::vector<LbrStatusEntry> durable;
    // The writer's thread's alone.
    std::unique_ptr<Side> side;
    std::vector<LbrStatusEntry> held;
    // The connection thread's alone.
    std::map<std::string, uint64_t> filling;
    std::thread writer;
};
