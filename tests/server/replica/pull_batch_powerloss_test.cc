// A batched archive pull under power loss: the archives of a batch go into
// one flush batch and their transfer rows are finished in one commit of
// rdb.lbr after it (a commit that need not wait for the disk). A power cut at any write, flush or rename of the batch
// or of that commit must leave every archive whose row is gone whole:
// a finished row never names an archive the disk could lose.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/btfault_helper.h"
#include "kit/scratch.h"
#include "lbr/archivecut.h"
#include "lbr/lbr.h"
#include "lbr/lbrdone.h"
#include "lbr/lbrstatus.h"

namespace {

using Transfer = archivecut::Archive;

std::string Archive(const ScratchDir &root, const Transfer &t) { return root.Path("depot/" + t.name); }

void Write(const ScratchDir &root, const Transfer &t, const std::string &rev, const std::string &text,
           LbrFlushBatch *batch, Error *e) {
    archivecut::Write(Archive(root, t), t, rev, text, batch, e);
}

std::string Read(const ScratchDir &root, const Transfer &t) { return archivecut::Read(Archive(root, t), t, t.rev); }

LbrStatusEntry Row(const Transfer &t) {
    LbrStatusEntry en;
    en.file.Set(("//d/" + t.name).c_str());
    en.rev.Set(t.rev.c_str());
    en.type = t.type;
    en.size = (int64_t)t.text.size();
    return en;
}

std::vector<Transfer> Batch() { return archivecut::Cases(); }

struct Outcome {
    bool cut = false;          // the power went off during the run
    bool cutInBatch = false;   // ... before Finish returned
    bool finished = false;     // Finish reported no failure
};

// One pull batch with the power cut at tick cutAt (0: never), then the
// crash of both the archives' and the table's files.
Outcome RunBatch(const ScratchDir &root, const std::vector<Transfer> &transfers, int64_t cutAt) {
    Outcome out;
    const StrBuf dir(root.Dir().c_str());
    {
        LbrStatus status(0, &dir);
        Error e;
        status.Hold(&e);
        for (const Transfer &t : transfers) {
            if (t.before) Write(root, t, "1.1", "earlier " + t.name + "\n", nullptr, &e);
            LbrStatusEntry en = Row(t);
            status.Do(LS_ACTIVE, en, &e);
        }
        status.Commit(&e);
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
            LbrStatus status(0, &dir);
            LbrDoneBatch done(&status);
            for (const Transfer &t : transfers) {
                Error fe;
                if (t.fails) fe.Set(E_FAILED, "copy cut short");
                else Write(root, t, t.rev, t.text, done.Archives(), &fe);
                done.Done(Row(t), fe);
            }
            Error e;
            done.Finish(&e);
            out.finished = !e.Test();
            out.cutInBatch = clock.off.load();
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

TEST(PullBatchPowerLoss, NoFinishedRowNamesALostArchive) {
    archivecut::MemoryScratch memory;
    const std::vector<Transfer> transfers = Batch();
    int64_t cutAt = 1;
    for (;; cutAt++) {
        SCOPED_TRACE("power cut at tick " + std::to_string(cutAt));
        ScratchDir root("q9pullcut");
        const Outcome o = RunBatch(root, transfers, cutAt);
        const StrBuf dir(root.Dir().c_str());
        LbrStatus status(0, &dir);
        for (const Transfer &t : transfers) {
            LbrStatusEntry en = Row(t);
            Error e;
            const bool pending = status.TransferPending(en, &e) == 1;
            ASSERT_FALSE(e.Test()) << t.name;
            if (t.fails) {
                EXPECT_TRUE(pending) << t.name << ": a failed copy finished";
                if (pending && !o.cut) { EXPECT_EQ(en.status, LS_ERROR) << t.name; }
                continue;
            }
            if (!pending) { EXPECT_EQ(Read(root, t), t.text) << t.name << " finished but lost"; }
            // Without a cut every copy is finished. (After one a finished
            // row may be back: its end need not outlive a crash, and the
            // next pull finds its archive current.)
            if (!o.cut) { EXPECT_FALSE(pending) << t.name << " not finished"; }
            // An archive that held a revision before keeps it, whatever
            // became of the new one.
            if (t.before && t.type == 0) {
                Transfer first = t;
                first.rev = "1.1";
                EXPECT_EQ(Read(root, first), "earlier " + t.name + "\n") << t.name;
            }
        }
        if (o.cutInBatch) { EXPECT_FALSE(o.finished) << "the batch reported durable across a power cut"; }
        if (!o.cut) break;
    }
    // Every write, flush and rename of the batch and of its commit had a
    // cut of its own.
    EXPECT_GT(cutAt, 20);
}

}   // namespace
