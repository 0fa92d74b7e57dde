// The cache fill under power loss: the cache files a connection filled go
// into one flush batch and their pdb.lbr claims are given up in one commit
// after it. No claim goes while files of the batch wait (another process
// would read the cache then), and a power cut at any write, flush or
// rename of the batch or of that commit must leave no cache file cut
// short, what the cache held before in place, and every revision whose
// claim is gone whole in the cache: a released claim never names a file
// the disk could lose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/btfault_helper.h"
#include "kit/scratch.h"
#include "lbr/archivecut.h"
#include "lbr/lbrstatus.h"
#include "proxy/pxfillbatch.h"

namespace {

using Fill = archivecut::Archive;
using archivecut::Earlier;

std::string CachePath(const ScratchDir &cache, const Fill &f) { return cache.Path("depot/" + f.name); }

void Write(const ScratchDir &cache, const Fill &f, const std::string &rev, const std::string &text,
           LbrFlushBatch *batch, Error *e) {
    archivecut::Write(CachePath(cache, f), f, rev, text, batch, e);
}

std::string Read(const ScratchDir &cache, const Fill &f, const std::string &rev) {
    return archivecut::Read(CachePath(cache, f), f, rev);
}

LbrStatusEntry Claim(const Fill &f) {
    LbrStatusEntry en;
    en.file.Set(("//depot/" + f.name).c_str());
    en.rev.Set(f.rev.c_str());
    en.type = f.type;
    en.size = (int64_t)f.text.size();
    return en;
}

// How many of the fills' claims the table holds.
int Claimed(const StrBuf &dir, const std::vector<Fill> &fills) {
    LbrStatus status(1, &dir);
    int n = 0;
    for (const Fill &f : fills) {
        LbrStatusEntry en = Claim(f);
        Error e;
        if (status.TransferPending(en, &e) == 1 && en.who == (int)getpid()) n++;
    }
    return n;
}

struct Outcome {
    int claimedBeforeFlush = -1;   // claims in the table as the batch began to flush (-1: power was off)
    bool cut = false;              // the power went off during the run
    bool cutInBatch = false;       // ... before Flush returned, with a file in the batch
    bool flushed = false;          // Flush reported no failure
};

// One connection's fills with the power cut at tick cutAt (0: never), then
// the crash of both the cache's and the table's files.
Outcome RunFills(const ScratchDir &cache, const std::vector<Fill> &fills, int64_t cutAt) {
    Outcome out;
    const StrBuf dir(cache.Dir().c_str());
    {
        LbrStatus status(1, &dir);
        Error e;
        for (const Fill &f : fills) {
            if (f.before) Write(cache, f, "1.1", Earlier(f), nullptr, &e);
            LbrStatusEntry en = Claim(f);
            EXPECT_EQ(status.Do(LS_ACTIVE, en, &e), 1) << f.name;
        }
        EXPECT_FALSE(e.Test());
    }
    PowerClock clock;
    clock.cutAt = cutAt;
    BTFaultFiles pages(&clock);
    {
        JournalFaults files(&clock);
        files.plan.namesNeedSync = files.plan.madeNamesNeedSync = true;
        BTFiles::SetDefault(&pages);
        {
            LbrStatus status(1, &dir);
            PxFillBatch batch(&status);
            bool joined = false;   // the writer's thread's until the flush
            for (const Fill &f : fills) {
                // A failed fill checks nothing in; its claim goes all the same.
                if (!f.fails)
                    batch.Queue([&cache, &f, &clock, &joined](PxFillBatch::Side &side) {
                        Error fe;
                        Write(cache, f, f.rev, f.text, side.Files(), &fe);
                        if (!fe.Test() && !clock.off.load()) joined = true;
                    });
                batch.Hold(Claim(f));
            }
            // No claim goes while files of the batch wait to be durable,
            // whatever the writer made of them so far.
            batch.Wait();
            Error ce;
            batch.Collect(nullptr, &ce);
            if (!clock.off.load()) out.claimedBeforeFlush = Claimed(dir, fills);
            Error e;
            batch.Flush(&e);
            out.flushed = !e.Test();
            out.cutInBatch = joined && clock.off.load();
        }
        BTFiles::SetDefault(nullptr);
        out.cut = clock.off.load();
        if (out.cut) {
            pages.Crash();
            files.plan.Crash();
        }
    }
    return out;
}

TEST(FillBatchPowerLoss, NoReleasedClaimNamesALostFile) {
    archivecut::MemoryScratch memory;
    const std::vector<Fill> fills = archivecut::Cases();
    int64_t cutAt = 1;
    for (;; cutAt++) {
        SCOPED_TRACE("power cut at tick " + std::to_string(cutAt));
        ScratchDir cache("q9pxfillcut");
        const Outcome o = RunFills(cache, fills, cutAt);
        const StrBuf dir(cache.Dir().c_str());
        LbrStatus status(1, &dir);
        for (const Fill &f : fills) {
            LbrStatusEntry en = Claim(f);
            Error e;
            const bool claimed = status.TransferPending(en, &e) == 1;
            ASSERT_FALSE(e.Test()) << f.name;
            const std::string got = Read(cache, f, f.rev);
            // Never a file cut short: the revision whole, or not there.
            if (got != "<none>") { EXPECT_EQ(got, f.text) << f.name << ": a cache file cut short"; }
            if (!claimed && !f.fails) { EXPECT_EQ(got, f.text) << f.name << " released but lost"; }
            if (f.fails) { EXPECT_EQ(got, "<none>") << f.name << ": a failed fill in the cache"; }
            // Without a cut every claim is given up.
            if (!o.cut) { EXPECT_FALSE(claimed) << f.name << " still claimed"; }
            // What the cache held before is still there, whatever became of
            // the new revision.
            if (f.before) {
                const std::string first = Read(cache, f, "1.1");
                if (f.type == 0) {
                    EXPECT_EQ(first, Earlier(f)) << f.name;
                } else if (got == "<none>") {
                    EXPECT_EQ(first, Earlier(f)) << f.name;
                }
            }
        }
        if (o.claimedBeforeFlush >= 0) {
            EXPECT_EQ(o.claimedBeforeFlush, (int)fills.size()) << "a claim went before its file was durable";
        }
        if (o.cutInBatch) { EXPECT_FALSE(o.flushed) << "the batch reported durable across a power cut"; }
        if (!o.cut) break;
    }
    // Every write, flush and rename of the batch and of its commit had a
    // cut of its own.
    EXPECT_GT(cutAt, 20);
}

}   // namespace
