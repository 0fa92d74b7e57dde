/*
 * Stacks up a chain of pipes in the constructor: the record tables at the bottom, then the
 * argument's map, the branch view and the protections, with the split of the how on top. The
 * constructor drains that chain into an array while its locks are held and then unlocks, so
 * stepping through the rows only moves an index through memory. The chain is kept as a member
 * because the empty-result report asks it why nothing came through.
 */
#include "dmc/integ/dmintegrated.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/integ/msgdmintegrated.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// One source of records: the table, peeked and counted against the scan
// limit, cut at the snapshot change when reads do not lock.
DbPipe *Records(DbLockSet &ls, int table, const DmrInteged *peekKey) {
    DbPipe *p = new DbPipeDb(&ls, table, DbLockSet::PEEK, 1);
    if (peekKey) p = new DmPipeRestrictCopy(p, peekKey, "INchange=l");
    return p;
}

}   // namespace

DmIntegedData::DmIntegedData(DmFileArgs &args, const StrPtr *branch, bool reverse, Error *e) {
    Dm *dm = args.GetDm();
    if (branch) {
        DmrDomain spec;
        if (!dm->GetDomain('b', *branch, spec, 2, e)) return;
        branchMap.reset(dm->GetView(spec.DOname, e));
        if (e->Test()) return;
        // A view that comes back null without an error is replaced by an empty map. branchMap then
        // stays non-null, so the filters below still apply and the result does not widen to every
        // record of the argument.
        if (!branchMap) branchMap = std::make_unique<ViewMap>();
        branchMap->Disambiguate();
        // After the swap the target is still matched on the right and the source on the left, so
        // the chain below needs no second form for a reversed view.
        if (reverse) {
            auto reversed = std::make_unique<ViewMap>();
            reversed->InsertMap(*branchMap, false, true);
            branchMap = std::move(reversed);
        }
    }

    DbLockSet ls(dm->Env(), args.Caller());
    ViewMap *argMap = args.ClientSyntax() ? args.LimitMap() : args.LimitLHS();

    DmrInteged key;
    const DmrInteged *peekKey = nullptr;
    if (Tunables::Get(TN_DB_PEEKING) > 1) {
        key.INchange = args.MaxCommitChange(e);
        if (e->Test()) return;
        // peekKey stays null at the lower peeking levels, and Records then puts no limit on the
        // change.
        peekKey = &key;
        if (Tunables::Get(DT_PEEK) > 2) DebugPrintf("Peek (restrict integed): %s\n", DmvFmtChange(key.INchange).Text());
    }
    DbPipe *p = Records(ls, TBL_INTEGED, peekKey);
    // The task-stream records join on the whole key: a merge on fewer
    // columns would give only one of the records a file has.
    if (dm->RevtxMap())
        p = new DbPipeMerge(p, Records(ls, TBL_INTEGTX, peekKey), "INtfile,INffile,INsfrev,INefrev,INstrev,INetrev", 0);
    p = new DbPipeMapScan(p, "INtfile", argMap, LHS);
    if (branchMap) {
        // Both ends must lie in the view: the target drives the scan on the right side, and the
        // source is checked on the left.
        p = new DbPipeMapScan(p, "INtfile", branchMap.get(), RHS);
        p = new DbPipeMapCheck(p, "INtfile", branchMap.get(), RHS);
        p = new DbPipeMapCheck(p, "INffile", branchMap.get(), LHS);
    }
    p = new DbPipeMapCheck(p, "INtfile", argMap, LHS);
    if (ViewMap *access = args.AccessMap()) {
        p = new DbPipeMapCheck(p, "INtfile", access, LHS);
        p = new DbPipeMapCheck(p, "INffile", access, LHS);
    }
    p = new DmPipeResolveHow(p);
    chain.reset(p);

    if (!ls.Lock(e)) return;
    rows.reset(chain->ToArray(args.Caller(), e));
    if (rows) rows->CheckSize((int)sizeof(DmpInteged), "DmpInteged");
    ls.UnlockAll();
}

DmIntegedData::~DmIntegedData() = default;

// A constructor that returned early leaves rows null, which reads here as an immediate end.
const DmpInteged *DmIntegedData::Next() {
    if (!rows || next >= rows->Count()) return nullptr;
    return (const DmpInteged *)rows->Get(next++);
}

void DmIntegedData::Format(const DmpInteged &row, int level, Error *e) {
    StrBuf toRev(FmtRevRangeSpec(row.INstrev, row.INetrev));
    StrBuf fromRev(FmtRevRangeSpec(row.INsfrev, row.INefrev));
    e->Set(MsgDmIntegrated::Row) << row.INtfile << toRev << DmvFmtIntegHow(row.INhow, level) << row.INffile << fromRev;
}

void DmIntegedData::NoRows(const StrPtr &arg, Error *e) {
    if (rows && rows->Count()) return;
    DmNoRowsError(e, chain.get(), 0, MsgDmIntegrated::NoIntegrated, &arg, nullptr);
}
