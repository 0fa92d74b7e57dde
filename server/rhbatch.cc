/*
 * Collects opened-file rows in memory and writes them to the working table in groups, so that one
 * set of table locks serves many rows. The queue lives in an RhBatches object kept in the Rh's
 * handle table under a fixed name, and every function here finds it there. RhAddOpenBatch appends
 * a row and decides when to flush; RhFlushOpenBatch takes the locks, writes and empties the queue.
 * Rows still queued after the last add need an explicit flush.
 */
#include "server/rhbatch.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "server/rh.h"
#include "server/serverlocks.h"
#include "support/tunables.h"

namespace {

const StrRef BatchesName("batches");

}  // namespace

// Finds the object or installs a new one. The unique_ptr frees it when InstallHandle fails;
// release() comes only after success, when the handle table keeps the pointer. The cast holds only
// while nothing else is installed under this name.
RhBatches *RhBatches::Of(Rh *rh, Error *e) {
    if (LastChance *h = rh->Handles().Get(BatchesName)) return static_cast<RhBatches *>(h);
    auto b = std::make_unique<RhBatches>();
    if (!rh->InstallHandle(BatchesName, b.get(), e)) return nullptr;
    return b.release();
}

// A null p removes the entry, so Procedure then returns null for that name.
void RhBatches::SetProcedure(const std::string &name, std::unique_ptr<LastChance> p) {
    if (p) procedures[name] = std::move(p);
    else procedures.erase(name);
}

LastChance *RhBatches::Procedure(const std::string &name) const {
    auto it = procedures.find(name);
    return it == procedures.end() ? nullptr : it->second.get();
}

// Looks the handle up directly instead of through Of, so asking for the size creates nothing.
int RhOpenBatchSize(Rh *rh) {
    LastChance *h = rh->Handles().Get(BatchesName);
    return h ? (int)static_cast<RhBatches *>(h)->openRows.size() : 0;
}

void RhAddOpenBatch(Rh *rh, const DmrWorking &row, int bypassExclusive, Error *e) {
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    b->openRows.push_back(row);
    int tryAt = Tunables::Get(TN_DM_FLUSHTRY);
    int force = Tunables::Get(TN_DM_FLUSHFORCE);
    // A value below 1 would make the modulo below divide by zero or lose its meaning.
    if (tryAt < 1) tryAt = 1;
    if (force < 1) force = 1;
    int n = (int)b->openRows.size();
    // The force limit is looked at only on multiples of tryAt. With tryAt 10 and force 25, rows 10
    // and 20 flush with mode 1 and row 30 with mode 0; the count gets that far only if the earlier
    // flushes left the queue in place.
    if (n % tryAt == 0) RhFlushOpenBatch(rh, n < force ? 1 : 0, bypassExclusive, e);
}

void RhFlushOpenBatch(Rh *rh, int mode, int bypassExclusive, Error *e) {
    LastChance *h = rh->Handles().Get(BatchesName);
    if (!h) return;
    RhBatches *b = static_cast<RhBatches *>(h);
    if (b->openRows.empty()) return;
    Dm *dm = rh->dm;
    // The entity lock goes before the table locks and after them.
    DmClientLock entity(rh->peekLocks, b->openRows.front().WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    // Returning here keeps the rows queued, so a later flush can write them.
    if (!ls.Lock(e, mode)) return;
    // The bypass needs its tunable whatever the client says.
    int checkExclusive = !(bypassExclusive && Tunables::Get(TN_FILETYPE_BYPASSLOCK) == 1);
    for (const DmrWorking &w : b->openRows) {
        // Each row has its own Error, so one that fails is reported and the rest are still
        // written. The clear below drops failed rows too.
        Error rowError;
        dm->PutWorking(w, nullptr, checkExclusive, &rowError);
        if (rowError.GetSeverity() >= E_INFO) rh->ReportError(&rowError);
    }
    b->openRows.clear();
}
