// "dm-ReleaseFile": the client has put a reverted file back (or left it);
// the opened row it was handed goes to the release batch, whose flush
// removes the opened files. The rows come back from the client, so the
// callback token covers them and they must be the command client's.
#include <algorithm>
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmworkrows.h"
#include "dmc/files/dmackrows.h"
#include "schema/schemas.h"
#include "server/files/msguseropen.h"
#include "server/files/userrevert.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/digest.h"
#include "support/tunables.h"

namespace {

const char *const BatchName = "releasebatch";

// Derives from LastChance so that RhBatches can hold it between callbacks: each callback brings
// one release, and the rows gather here until a flush.
struct ReleaseBatch : LastChance {
    std::vector<DmReleaseAckRow> rows;
};

// Graph workspaces' releases, kept apart from the file rows: a connection
// may revert both kinds.
const char *const GraphBatchName = "releasebatch.graph";
struct ReleaseGraphBatch : LastChance {
    std::vector<DmrWorkingG> rows;
};

// With create false, a batch that does not exist yet gives plain null, which the flush takes as
// nothing to do. The casts depend on nothing but a ReleaseBatch being stored under BatchName.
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

bool Edge(Rh *rh) { return rh->settings && rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS); }

DmReleaseSite Site(Rh *rh) { return {rh->services, DistributedMaster(rh), Edge(rh)}; }

// Setting and checking the token both build the name here, so the order of the three records
// cannot drift apart between them.
StrBuf ReleaseName(const StrPtr *workRec, const StrPtr *workRec2, const StrPtr *haveRec) {
    const StrPtr *parts[] = {workRec, workRec2, haveRec};
    return RhBoundName("dm-ReleaseFile", parts, 3);
}

}   // namespace

StrBuf RhBoundName(const char *callback, const StrPtr *const *parts, int count) {
    MD5 md;
    for (int i = 0; i < count; i++) {
        // Each part is hashed behind its length, so moving bytes between parts changes the result:
        // "ab","c" is hashed as 2:ab1:c, but "a","bc" as 1:a2:bc. A null part counts as -1 and so
        // differs from an empty one, which counts as 0.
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

// workRec must be present; the other two may be missing and then enter the name as null. Adding,
// dropping or altering a record on the way back therefore gives a different name.
void RhCheckReleaseFunc2(Rh *rh, Error *e) {
    StrPtr *workRec = rh->GetVar("workRec", e);
    if (e->Test()) return;
    rh->CheckFunc2(ReleaseName(workRec, rh->GetVar("workRec2"), rh->GetVar("haveRec")).Text(), e);
}

// Both the client column and the client path must match. For a client ws, //ws/src/a.c passes and
// //ws2/src/a.c does not, because the prefix ends in a slash. Without a caller the prefix stays
// empty and the row is refused.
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
    DmDropTraits(rh->dm, w, Edge(rh), clearAll, e);
}

void RhRemoveOpened(Rh *rh, const DmrWorking &w, Error *e) {
    // The services queue the commit server's lock releases too.
    if (rh->services) rh->services->RemoveWorking(w, 1, rh->peekLocks, e);
    else rh->dm->RemoveOpenedFile(w, 1, DistributedMaster(rh) && DmExclusiveRow(w), rh->peekLocks, e);
}

void RhAddReleaseBatch(Rh *rh, const DmReleaseAckRow &row, Error *e) {
    ReleaseBatch *b = Batch(rh, true, e);
    if (!b) return;
    b->rows.push_back(row);
    // The lower bound of 1 keeps a tunable of 0 from becoming a division by zero in the modulo
    // below.
    int tryAt = std::max(1, Tunables::Get(TN_DM_FLUSHTRY));
    int force = std::max(1, Tunables::Get(TN_DM_FLUSHFORCE));
    int n = (int)b->rows.size();
    // Flushes only at multiples of tryAt, with mode 2 once force is reached. With 100 and 250, row
    // counts of 100 and 200 use mode 1 and 300 is the first to use mode 2, provided the earlier
    // attempts left their rows in place.
    if (n % tryAt == 0) RhFlushReleaseBatch(rh, n < force ? 1 : 2, e);
}

void RhFlushReleaseBatch(Rh *rh, int mode, Error *e) {
    Error none;
    ReleaseBatch *b = Batch(rh, false, &none);
    if (!b || b->rows.empty()) return;
    // One client lock, taken from the first row and held until return, covers the whole batch.
    // Rows must therefore belong to a single client, which dmReleaseFile ensures through
    // RhOwnOpenedRow.
    DmClientLock entity(rh->peekLocks, b->rows.front().work.WOclient, e);
    if (e->Test()) return;
    // Rows are dropped only when the write reports success; otherwise they stay for a later flush.
    if (DmWriteReleaseRows(rh->dm, Site(rh), b->rows, mode, e)) b->rows.clear();
}

void RhSetReleaseGraphFunc2(Rh *rh, const StrPtr &workRec) {
    // Uses a callback name of its own, so a token made for a file release does not fit a graph
    // release, even for the same record bytes.
    const StrPtr *parts[] = {&workRec};
    rh->SetFunc2(RhBoundName("dm-ReleaseFileGraph", parts, 1).Text());
}

void RhFlushReleaseGraphBatch(Rh *rh, int mode, Error *e) {
    Error none;
    RhBatches *batches = RhBatches::Of(rh, &none);
    LastChance *p = batches ? batches->Procedure(GraphBatchName) : nullptr;
    ReleaseGraphBatch *b = static_cast<ReleaseGraphBatch *>(p);
    if (!b || b->rows.empty()) return;
    DmClientLock entity(rh->peekLocks, b->rows.front().WOclient, e);
    if (e->Test()) return;
    if (DmWriteReleaseGraphRows(rh->dm, b->rows, mode, e)) b->rows.clear();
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
    // The columns are copied into an ordinary working row so that the same ownership check serves
    // both kinds. The batch stores the graph row itself.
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
    // Follows the same rhythm as RhAddReleaseBatch, but counts the graph rows alone.
    if (n % tryAt == 0) RhFlushReleaseGraphBatch(rh, n < force ? 1 : 2, e);
}

void dmReleaseFile(Rh *rh, Error *e) {
    RhCheckReleaseFunc2(rh, e);
    if (e->Test()) return;
    const DbRecord &working = *GetSchemas().working;
    DmReleaseAckRow row;
    // workRec can be dereferenced here because RhCheckReleaseFunc2 has already failed the call if
    // it was missing.
    if (!rh->GetRecord(*rh->GetVar("workRec"), working, &row.work, e)) return;
    if (!RhOwnOpenedRow(rh, row.work, e)) return;
    if (StrPtr *w2 = rh->GetVar("workRec2")) {
        if (!rh->GetRecord(*w2, working, &row.work2, e)) return;
        // The second row is checked on its own, as the first one passing says nothing about it.
        // hasWork2 is set only after that.
        if (!RhOwnOpenedRow(rh, row.work2, e)) return;
        row.hasWork2 = 1;
    }
    // A have row is written back only with the other half it belongs to.
    if (StrPtr *h = rh->GetVar("haveRec"); h && row.hasWork2) {
        if (!rh->GetRecord(*h, *GetSchemas().have, &row.have, e)) return;
        // The have row is matched by its client path alone. rh->caller is known to be set, since
        // RhOwnOpenedRow refuses each row without one.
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
