// "dm-ReleaseFile": the client has put a reverted file back (or left it);
// the opened row it was handed goes to the release batch, whose flush
// removes the opened files. The rows come back from the client, so the
// callback token covers them and they must be the command client's.
#include <algorithm>
#include <memory>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/dmworkrows.h"
#include "dm/msgdm16.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "server/files/msguseropen.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/files/userrevert.h"
#include "support/digest.h"
#include "support/tunables.h"

namespace {

constexpr int TypeExclusive = 0x40;
const char *const BatchName = "releasebatch";

struct ReleaseBatch : LastChance {
    std::vector<RhReleaseRow> rows;
};

// Graph workspaces' releases, kept apart from the file rows: a connection
// may revert both kinds.
const char *const GraphBatchName = "releasebatch.graph";
struct ReleaseGraphBatch : LastChance {
    std::vector<DmrWorkingG> rows;
};

ReleaseBatch *Batch(Rh *rh, bool create, Error *e) {
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return nullptr;
    if (LastChance *p = b->Procedure(BatchName)) return static_cast<ReleaseBatch *>(p);
    if (!create) return nullptr;
    b->SetProcedure(BatchName, std::make_unique<ReleaseBatch>());
    return static_cast<ReleaseBatch *>(b->Procedure(BatchName));
}

bool DistributedMaster(Rh *rh) {
    return rh->settings && rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER);
}

bool Exclusive(const DmrWorking &w) { return w.WOtype != 0xffff && (w.WOtype & TypeExclusive); }

StrBuf ReleaseName(const StrPtr *workRec, const StrPtr *workRec2, const StrPtr *haveRec) {
    const StrPtr *parts[] = {workRec, workRec2, haveRec};
    return RhBoundName("dm-ReleaseFile", parts, 3);
}

}   // namespace

StrBuf RhBoundName(const char *callback, const StrPtr *const *parts, int count) {
    MD5 md;
    for (int i = 0; i < count; i++) {
        StrNum len(parts[i] ? parts[i]->Length() : -1);
        md.Update(len);
        md.Update(StrRef(":"));
        if (parts[i]) md.Update(*parts[i]);
    }
    StrBuf out(callback);
    out << "/";
    md.Final(out);
    return out;
}

void RhSetReleaseFunc2(Rh *rh, const StrPtr &workRec, const StrPtr *workRec2, const StrPtr *haveRec) {
    rh->SetFunc2(ReleaseName(&workRec, workRec2, haveRec).Text());
}

void RhCheckReleaseFunc2(Rh *rh, Error *e) {
    StrPtr *workRec = rh->GetVar("workRec", e);
    if (e->Test()) return;
    rh->CheckFunc2(ReleaseName(workRec, rh->GetVar("workRec2"), rh->GetVar("haveRec")).Text(), e);
}

bool RhOwnOpenedRow(Rh *rh, const DmrWorking &w, Error *e) {
    StrBuf prefix;
    if (rh->caller) prefix << "//" << rh->caller->ClientName() << "/";
    if (!prefix.IsEmpty() && !StrPtr::SCompare(w.WOclient, rh->caller->ClientName()) &&
        !StrPtr::SCompareN(prefix, w.WOcfile))
        return true;
    e->Set(MsgUserOpen::CantActionFile) << w.WOdfile << "revert";
    return false;
}

void RhDropTraits(Rh *rh, const DmrWorking &w, bool clearAll, Error *e) {
    if (!w.WOtraitlot) return;
    int set = w.WOtraitlot;
    int edge = rh->settings && rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    Error te;
    rh->dm->UpdateTraits(set, DmTraits::DropHolder, nullptr, nullptr, edge, w.WOdfile, &te);
    if (!te.Test() || clearAll || te.CheckId(MsgDm16::EdgePropagating)) return;
    *e = te;
}

void RhRemoveOpened(Rh *rh, const DmrWorking &w, Error *e) {
    // The services queue the commit server's lock releases too.
    if (rh->services) rh->services->RemoveWorking(w, 1, rh->peekLocks, e);
    else rh->dm->RemoveOpenedFile(w, 1, DistributedMaster(rh) && Exclusive(w), rh->peekLocks, e);
}

void RhAddReleaseBatch(Rh *rh, const RhReleaseRow &row, Error *e) {
    ReleaseBatch *b = Batch(rh, true, e);
    if (!b) return;
    b->rows.push_back(row);
    int tryAt = std::max(1, Tunables::Get(TN_DM_FLUSHTRY));
    int force = std::max(1, Tunables::Get(TN_DM_FLUSHFORCE));
    int n = (int)b->rows.size();
    if (n % tryAt == 0) RhFlushReleaseBatch(rh, n < force ? 1 : 2, e);
}

void RhFlushReleaseBatch(Rh *rh, int mode, Error *e) {
    Error none;
    ReleaseBatch *b = Batch(rh, false, &none);
    if (!b || b->rows.empty()) return;
    Dm *dm = rh->dm;
    bool traits = false, have = false, excl = false;
    const bool master = DistributedMaster(rh);
    for (const RhReleaseRow &r : b->rows) {
        traits = traits || r.work.WOtraitlot || (r.hasWork2 && r.work2.WOtraitlot);
        have = have || (r.hasHave && r.hasWork2);
        excl = excl || (master && (Exclusive(r.work) || (r.hasWork2 && Exclusive(r.work2))));
    }
    DmClientLock entity(rh->peekLocks, b->rows.front().work.WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    if (traits) ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (have) ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
    if (excl) ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (!ls.Lock(e, mode)) return;
    auto remove = [&](const DmrWorking &w, Error *re) {
        if (rh->services) rh->services->RemoveWorking(w, 1, nullptr, re);
        else dm->RemoveOpenedFile(w, 1, master && Exclusive(w), nullptr, re);
    };
    for (const RhReleaseRow &r : b->rows) {
        Error rowError;
        RhDropTraits(rh, r.work, false, &rowError);
        if (!rowError.Test()) remove(r.work, &rowError);
        if (!rowError.Test() && r.hasWork2) {
            RhDropTraits(rh, r.work2, true, &rowError);
            remove(r.work2, &rowError);
        }
        // The have row goes back by the other half's action: a move/add
        // half writes the move/delete half's have row again.
        if (!rowError.Test() && r.hasWork2 && r.hasHave) dm->UpdateHave(r.work2.WOaction, r.have, nullptr, &rowError);
        if (rowError.Test() && !e->Test()) *e = rowError;
    }
    b->rows.clear();
}

void RhSetReleaseGraphFunc2(Rh *rh, const StrPtr &workRec) {
    const StrPtr *parts[] = {&workRec};
    rh->SetFunc2(RhBoundName("dm-ReleaseFileGraph", parts, 1).Text());
}

void RhFlushReleaseGraphBatch(Rh *rh, int mode, Error *e) {
    Error none;
    RhBatches *batches = RhBatches::Of(rh, &none);
    LastChance *p = batches ? batches->Procedure(GraphBatchName) : nullptr;
    ReleaseGraphBatch *b = static_cast<ReleaseGraphBatch *>(p);
    if (!b || b->rows.empty()) return;
    Dm *dm = rh->dm;
    DmClientLock entity(rh->peekLocks, b->rows.front().WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    if (!ls.Lock(e, mode)) return;
    for (const DmrWorkingG &g : b->rows) {
        DmrWorking w;
        DmCopyWorkingColumns(w, g);
        Error rowError;
        dm->DelWorkingAndResolves(w, nullptr, &rowError);
        if (rowError.Test() && !e->Test()) *e = rowError;
    }
    b->rows.clear();
}

void dmReleaseFileGraph(Rh *rh, Error *e) {
    StrPtr *workRec = rh->GetVar("workRec", e);
    if (e->Test()) return;
    const StrPtr *parts[] = {workRec};
    rh->CheckFunc2(RhBoundName("dm-ReleaseFileGraph", parts, 1).Text(), e);
    if (e->Test()) return;
    DmrWorkingG g;
    if (!rh->GetRecord(*workRec, *GetSchemas().workingG, &g, e)) return;
    DmrWorking w;
    DmCopyWorkingColumns(w, g);
    if (!RhOwnOpenedRow(rh, w, e)) return;
    RhBatches *batches = RhBatches::Of(rh, e);
    if (!batches) return;
    if (!batches->Procedure(GraphBatchName))
        batches->SetProcedure(GraphBatchName, std::make_unique<ReleaseGraphBatch>());
    ReleaseGraphBatch *b = static_cast<ReleaseGraphBatch *>(batches->Procedure(GraphBatchName));
    b->rows.push_back(g);
    int tryAt = std::max(1, Tunables::Get(TN_DM_FLUSHTRY));
    int force = std::max(1, Tunables::Get(TN_DM_FLUSHFORCE));
    int n = (int)b->rows.size();
    if (n % tryAt == 0) RhFlushReleaseGraphBatch(rh, n < force ? 1 : 2, e);
}

void dmReleaseFile(Rh *rh, Error *e) {
    RhCheckReleaseFunc2(rh, e);
    if (e->Test()) return;
    const DbRecord &working = *GetSchemas().working;
    RhReleaseRow row;
    if (!rh->GetRecord(*rh->GetVar("workRec"), working, &row.work, e)) return;
    if (!RhOwnOpenedRow(rh, row.work, e)) return;
    if (StrPtr *w2 = rh->GetVar("workRec2")) {
        if (!rh->GetRecord(*w2, working, &row.work2, e)) return;
        if (!RhOwnOpenedRow(rh, row.work2, e)) return;
        row.hasWork2 = 1;
    }
    // A have row is written back only with the other half it belongs to.
    if (StrPtr *h = rh->GetVar("haveRec"); h && row.hasWork2) {
        if (!rh->GetRecord(*h, *GetSchemas().have, &row.have, e)) return;
        StrBuf prefix;
        prefix << "//" << rh->caller->ClientName() << "/";
        if (StrPtr::SCompareN(prefix, row.have.HAcfile)) {
            e->Set(MsgUserOpen::CantActionFile) << row.have.HAdfile << "revert";
            return;
        }
        row.hasHave = 1;
    }
    RhAddReleaseBatch(rh, row, e);
}
