/*
 * Passes work from the connection's thread to one writer thread, started with the first job, and
 * brings back failures and the claims whose files are durable. Queue gives jobs rising numbers;
 * after each job Settle notes how far durability reaches and moves claims from held to durable.
 * Collect and Flush then act on them from the connection's thread, which alone touches the status
 * table. The mutex mu guards what both threads share and is dropped while work runs.
 */
#include "proxy/pxfillbatch.h"

#include <unistd.h>

#include <system_error>

#include "support/debug.h"
#include "support/tunables.h"

// Takes mu itself, which work can do only because Run and Queue both release the lock before they
// call it.
void PxFillBatch::Side::Report(const Error &e, const StrPtr *notCached) {
    PxFillBatch::Report r;
    r.error = e;
    if (notCached) {
        r.tell = true;
        r.notCached.Set(*notCached);
    }
    std::lock_guard<std::mutex> g(owner->mu);
    owner->reports.push_back(std::move(r));
}

PxFillBatch::PxFillBatch(LbrStatus *table, const StrPtr &debugLevels, const ErrorLog *errorLog)
    : status(table),
      debug(debugLevels),
      log(errorLog ? std::make_unique<ErrorLog>(*errorLog) : nullptr),
      side(new Side(this)) {}

// The flush comes first, while the writer can still take its job. Run leaves on stop only once the
// queue is empty, so the join loses no work.
PxFillBatch::~PxFillBatch() {
    Error e;
    Flush(&e);
    {
        std::lock_guard<std::mutex> g(mu);
        stop = true;
    }
    wake.notify_all();
    if (writer.joinable()) writer.join();
}

// The limit is tested before this job's bytes are added: with 15 MiB queued a 10 MiB job goes in
// at once, and the next call waits until the total is back to 16 MiB or less. A single job above
// the limit therefore cannot block itself.
void PxFillBatch::Queue(Work work, size_t bytes) {
    std::unique_lock<std::mutex> g(mu);
    // A writer behind the relay by more than the backlog holds it up: the
    // file content waiting here is memory.
    done.wait(g, [&] { return queuedBytes <= Backlog; });
    if (!writer.joinable() && !inlineOnly) try {
            writer = std::thread([this] { Run(); });
        } catch (const std::system_error &) { inlineOnly = true; }
    if (inlineOnly) {
        // Without a writer the connection does the work itself, in order.
        const uint64_t seq = ++queued;
        g.unlock();
        work(*side);
        g.lock();
        Settle(seq);
        finished = seq;
        done.notify_all();
        return;
    }
    queue.push_back(Job{++queued, std::move(work), bytes});
    queuedBytes += bytes;
    g.unlock();
    wake.notify_one();
}

void PxFillBatch::Hold(const LbrStatusEntry &row) {
    Queue([this, row](Side &) { held.push_back(row); });
}

void PxFillBatch::Filling(const char *archive) {
    // Stores the number of the last job queued so far, say 7. Waiting stays true until
    // durableThrough reaches 7, so a later Settle(9) ends the wait as well.
    if (archive) filling[archive] = queued;
}

bool PxFillBatch::Waiting(const char *archive) const {
    if (!archive) return false;
    auto it = filling.find(archive);
    if (it == filling.end()) return false;
    std::lock_guard<std::mutex> g(mu);
    return it->second > durableThrough;
}

void PxFillBatch::Run() {
    if (debug.Length()) Tunables::SetDebugLevels(debug);
    Q9DebugConfig out;
    if (log) {
        out.SetErrorLog(log.get());
        out.Install();
    }
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
        wake.wait(g, [&] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        Job job = std::move(queue.front());
        queue.pop_front();
        g.unlock();
        job.work(*side);
        g.lock();
        // Subtracted only after the work has run, so the content of the running job still counts
        // against Backlog.
        queuedBytes -= job.bytes;
        Settle(job.seq);
        finished = job.seq;
        done.notify_all();
    }
}

// With no file of the batch waiting, every claim held so far names a file
// that is durable (or none at all).
void PxFillBatch::Settle(uint64_t seq) {
    if (side->files->Size()) return;
    durableThrough = seq;
    for (LbrStatusEntry &row : held) durable.push_back(std::move(row));
    held.clear();
}

void PxFillBatch::Wait() {
    std::unique_lock<std::mutex> g(mu);
    done.wait(g, [&] { return finished == queued; });
}

void PxFillBatch::Collect(const Reporter &report, Error *e) {
    std::vector<Report> told;
    std::vector<LbrStatusEntry> rows;
    {
        std::lock_guard<std::mutex> g(mu);
        told.swap(reports);
        rows.swap(durable);
    }
    for (const Report &r : told)
        if (report) report(r.error, r.tell ? &r.notCached : nullptr);
    GiveUpClaims(rows, e);
}

void PxFillBatch::Flush(Error *e, const Reporter &report) {
    if (writer.joinable() || inlineOnly) {
        Queue([this](Side &s) {
            Error fe;
            if (s.files->Size()) s.files->Flush(&fe);
            // A failed batch stays failed: the next fill starts a new one.
            if (fe.Test()) s.files = Side::NewFiles();
            std::lock_guard<std::mutex> g(mu);
            flushed = fe;
        });
        Wait();
        std::lock_guard<std::mutex> g(mu);
        if (flushed.Test()) *e = flushed;
        flushed.Clear();
    }
    Error ge;
    Collect(report, &ge);
    if (!e->Test() && ge.Test()) *e = ge;
    filling.clear();
}

void PxFillBatch::GiveUpClaims(std::vector<LbrStatusEntry> &rows, Error *e) {
    if (rows.empty() || !status) return;
    // One write lock and one commit for the lot; each row is read under it
    // to see whose it is now.
    if (status->Hold(e, false)) {
        const int me = (int)getpid();
        for (LbrStatusEntry &row : rows) {
            LbrStatusEntry now;
            now.file.Set(row.file);
            now.rev.Set(row.rev);
            now.type = row.type;
            Error pe, de;
            // The errors in pe and de stay with their row, so one that cannot be read or given up
            // does not stop the others.
            if (status->TransferPending(now, &pe) == 1 && now.who == me) status->Do(LS_DONE, row, &de);
        }
        status->Commit(e);
    }
}
