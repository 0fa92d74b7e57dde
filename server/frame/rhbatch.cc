#include "server/frame/rhbatch.h"

#include <algorithm>
#include <cstring>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmscan.h"
#include "dm/dmtraits.h"
#include "dm/msgdm.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "server/frame/rh.h"
#include "server/frame/serverlocks.h"
#include "support/digest.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

const StrRef BatchesName("batches");

// The callback name a token is made for: the name, then the digest of the
// rows and what else the request granted.
StrBuf Bound(const char *callback, const StrPtr *rows[], int n, const char *grant) {
    MD5 md;
    for (int i = 0; i < n; i++) {
        StrNum len(rows[i] ? rows[i]->Length() : -1);
        md.Update(len);
        md.Update(StrRef(":"));
        if (rows[i]) md.Update(*rows[i]);
    }
    StrBuf out;
    out << callback << "/";
    md.Final(out);
    if (grant) out << "/" << grant;
    return out;
}

int NextTraitSet(void *dm, Error *e) { return static_cast<Dm *>(dm)->NextCounter(StrRef("traits"), 0, e); }

bool AnyTraits(const std::vector<DmrWorking> &rows) {
    for (const DmrWorking &w : rows)
        if (w.WOtraitlot) return true;
    return false;
}

StrBuf OpenName(const StrPtr &workRec, bool bypass) {
    const StrPtr *rows[] = {&workRec};
    return Bound("dm-OpenFile", rows, 1, bypass ? "bypass" : nullptr);
}

StrBuf IntegName(const StrPtr *workRec, const StrPtr *integRec, const StrPtr *integRec2) {
    const StrPtr *rows[] = {workRec, integRec, integRec2};
    return Bound("dm-IntegFile", rows, 3, nullptr);
}

// An edit reported as opened made the client's file writable; when another
// client's exclusive lock was written first, the file goes back to
// read-only, or the client's next sync would not replace it.
void ReadOnlyAgain(Rh *rh, const DmrWorking &w) {
    StrBuf local;
    Error le;
    if (!RhClientToLocal(rh, w.WOcfile, local, &le)) return;
    rh->SetVar("path", local);
    rh->SetFileType(w.WOctype, 0, 0);
    rh->SetPerms(w.WOctype, 0);
    rh->SetCharset(w);
    rh->Invoke("client-ChmodFile");
}

}   // namespace

RhBatches *RhBatches::Of(Rh *rh, Error *e) {
    if (LastChance *h = rh->Handles().Get(BatchesName)) return static_cast<RhBatches *>(h);
    auto b = std::make_unique<RhBatches>();
    if (!rh->InstallHandle(BatchesName, b.get(), e)) return nullptr;
    return b.release();
}

void RhBatches::SetProcedure(const std::string &name, std::unique_ptr<LastChance> p) {
    if (p) procedures[name] = std::move(p);
    else procedures.erase(name);
}

LastChance *RhBatches::Procedure(const std::string &name) const {
    auto it = procedures.find(name);
    return it == procedures.end() ? nullptr : it->second.get();
}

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
    if (tryAt < 1) tryAt = 1;
    if (force < 1) force = 1;
    int n = (int)b->openRows.size();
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
    if (AnyTraits(b->openRows)) {
        ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
        ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    }
    if (!ls.Lock(e, mode)) return;
    // The bypass needs its tunable whatever the client says.
    int checkExclusive = !(bypassExclusive && Tunables::Get(TN_FILETYPE_BYPASSLOCK) == 1);
    for (DmrWorking &w : b->openRows) {
        Error rowError;
        RhTakeTraits(rh, w, DmTraits::PassOn, &rowError);
        if (!rowError.Test()) dm->PutWorking(w, nullptr, checkExclusive, &rowError);
        bool lostLock = w.WOaction == ActEdit &&
                        (rowError.CheckId(MsgDm::ExclusiveOpenedInfo) || rowError.CheckId(MsgDm::ExclusiveOpened));
        if (rowError.GetSeverity() >= E_INFO) rh->ReportError(&rowError);
        if (lostLock) ReadOnlyAgain(rh, w);
    }
    b->openRows.clear();
}

void RhSetOpenFunc2(Rh *rh, const StrPtr &workRec, bool bypass) { rh->SetFunc2(OpenName(workRec, bypass).Text()); }

void RhCheckOpenFunc2(Rh *rh, Error *e) {
    StrPtr *workRec = rh->GetVar("workRec", e);
    if (e->Test()) return;
    rh->CheckFunc2(OpenName(*workRec, rh->GetVar("bypassExclusiveLock") != nullptr).Text(), e);
}

void RhSetIntegFunc2(Rh *rh, const StrPtr &workRec, const StrPtr &integRec, const StrPtr *integRec2) {
    rh->SetFunc2(IntegName(&workRec, &integRec, integRec2).Text());
}

void RhCheckIntegFunc2(Rh *rh, Error *e) {
    StrPtr *workRec = rh->GetVar("workRec", e);
    if (e->Test()) return;
    StrPtr *integRec = rh->GetVar("integRec", e);
    if (e->Test()) return;
    rh->CheckFunc2(IntegName(workRec, integRec, rh->GetVar("integRec2")).Text(), e);
}

void RhAddIntegBatch(Rh *rh, const DmrWorking &work, const DmrResolve &resolve, const DmrResolve *resolve2, Error *e) {
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    RhBatches::IntegRow row;
    row.work = work;
    row.resolve = resolve;
    if (resolve2) row.resolve2 = *resolve2;
    else row.resolve2.RStfile.Clear();
    b->integRows.push_back(row);
    int tryAt = std::max(1, Tunables::Get(TN_DM_FLUSHTRY));
    int force = std::max(1, Tunables::Get(TN_DM_FLUSHFORCE));
    int n = (int)b->integRows.size();
    if (n % tryAt == 0) RhFlushIntegBatch(rh, n < force ? 1 : 2, e);
}

void RhFlushIntegBatch(Rh *rh, int mode, Error *e) {
    LastChance *h = rh->Handles().Get(BatchesName);
    if (!h) return;
    RhBatches *b = static_cast<RhBatches *>(h);
    if (b->integRows.empty()) return;
    Dm *dm = rh->dm;
    DmClientLock entity(rh->peekLocks, b->integRows.front().work.WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    for (const RhBatches::IntegRow &r : b->integRows)
        if (r.work.WOtraitlot) {
            ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
            ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
            break;
        }
    if (!ls.Lock(e, mode)) return;
    for (RhBatches::IntegRow &r : b->integRows) {
        Error rowError;
        if (r.resolve.RSefrev > 0) dm->PutResolve(r.resolve, nullptr, &rowError);
        if (!rowError.Test() && !r.resolve2.RStfile.IsEmpty() && r.resolve2.RSefrev > 0)
            dm->PutResolve(r.resolve2, nullptr, &rowError);
        if (!rowError.Test())
            RhTakeTraits(rh, r.work, r.resolve.RSstate & 0x800 ? DmTraits::AddHolder : DmTraits::PassOn, &rowError);
        if (!rowError.Test()) dm->PutWorking(r.work, nullptr, 0, &rowError);
        if (rowError.Test() && !e->Test()) *e = rowError;
    }
    b->integRows.clear();
}

void RhAddSyncBatch(Rh *rh, int action, const DmrHave &row, Error *e) {
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    b->syncRows.push_back({row, action});
    int tryAt = std::max(1, Tunables::Get(TN_DM_FLUSHTRY));
    int force = std::max(1, Tunables::Get(TN_DM_FLUSHFORCE));
    int n = (int)b->syncRows.size();
    if (n % tryAt == 0) RhFlushSyncBatch(rh, n < force ? 1 : 2, e);
}

void RhFlushSyncBatch(Rh *rh, int mode, Error *e) {
    LastChance *h = rh->Handles().Get(BatchesName);
    if (!h) return;
    RhBatches *b = static_cast<RhBatches *>(h);
    if (b->syncRows.empty()) return;
    Dm *dm = rh->dm;
    // The workspace is the first path component of the client path.
    const StrPtr &first = b->syncRows.front().have.HAcfile;
    const char *name = first.Text() + (first.Length() >= 2 ? 2 : first.Length());
    const char *slash = strchr(name, '/');
    StrBuf client;
    client.Set(name, slash ? (int)(slash - name) : (int)strlen(name));
    DmClientLock entity(rh->peekLocks, client, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
    if (!ls.Lock(e, mode)) return;
    for (const RhBatches::SyncRow &r : b->syncRows) {
        Error rowError;
        dm->UpdateHave(r.action, r.have, nullptr, &rowError);
        if (rowError.Test() && !e->Test()) *e = rowError;
    }
    b->syncRows.clear();
}

bool RhClientToLocal(Rh *rh, const StrPtr &clientFile, StrBuf &out, Error *e) {
    const StrPtr *local = rh->caller ? rh->caller->ClientToLocal(clientFile, e) : nullptr;
    if (!local) return false;
    out.Clear();
    StrOps::StrToWild(*local, out);
    return true;
}

void RhTakeTraits(Rh *rh, DmrWorking &row, int op, Error *e) {
    if (!row.WOtraitlot) return;
    int set = row.WOtraitlot;
    rh->dm->UpdateTraits(set, op, NextTraitSet, rh->dm, 0, row.WOdfile, e);
    if (!e->Test()) row.WOtraitlot = set;
}
