/*
 * Answers whether a stream has anything to integrate in one direction, by the cheapest means that
 * will do. The constructor loads the stream and its parent, checks access and options, picks copy
 * or merge, and builds the view along with its hash. The hash then decides whether the status
 * stored in the stream record can still be used; if not, a query runs the engine until the first
 * row that counts. Along the way the stream record's cache fields are updated in memory, which is
 * why the steps must keep this order.
 */
#include "dmc/integ/dmistat.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/msgdmstream.h"
#include "dmc/integ/dmintegcands.h"
#include "dmc/integ/dmintegpipe.h"
#include "dmc/integ/dmintegpipe3.h"
#include "dmc/integ/msgdmistat.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dbpipeprobe.h"
#include "schema/schemas.h"
#include "support/tunables.h"

namespace {

enum { OPT_TOPARENT = 0x4, OPT_FROMPARENT = 0x8, OPT_MERGEANY = 0x10 };

bool Task(int type) { return type == ST_TASK || type == ST_UNLOADED_TASK; }

// The whole tree below name must lie inside the access map; a null map counts as full coverage.
bool Covered(DmFileArgs &a, const StrPtr &name) {
    ViewMap *access = a.AccessMap();
    if (!access) return true;
    StrBuf path;
    path << name << "/...";
    return ViewMap::CoversPath(*access, LHS, path);
}

}   // namespace

int DmIstatData::Firmness(int type) {
    if (type == ST_RELEASE) return 1;
    if (type == ST_MAINLINE || type == ST_VIRTUAL) return 0;
    return -1;
}

bool DmIstatData::IsCopy(int dir, int streamType, int parentType) {
    // Each row holds the direction, the firmness of the target and the firmness of the source,
    // since first and second swap roles with dir. A soft stream going to a mainline parent gives
    // {1, 0, -1}, a copy. The way back gives {0, -1, 0}, which is not listed, so it is a merge.
    // Going down, only a release target is a copy, whatever its parent's firmness.
    static const int table[][3] = {{1, 0, -1}, {1, -1, -1}, {1, 1, -1}, {0, 1, 0}, {0, 1, 1}, {0, 1, -1}};
    const int first = dir ? Firmness(parentType) : Firmness(streamType);
    const int second = dir ? Firmness(streamType) : Firmness(parentType);
    for (const auto &t : table)
        if (t[0] == (dir ? 1 : 0) && t[1] == first && t[2] == second) return true;
    return false;
}

DmIstatData::DmIstatData(DmFileArgs &a, DmFileArgs &b, DmFileArgs *c, const StrPtr &streamName,
                         const StrPtr *parentName, int dir, int reverse, int statusOnly, int virtualIsError,
                         int forceMerge, Error *e)
    : direction(dir ? 1 : 0) {
    Dm *dm = a.GetDm();
    if (Tunables::Get(TN_DB_PEEKING) > 1) {
        snapshot = a.MaxCommitChange(e);
        if (e->Test()) return;
    }
    if (!dm->GetStream(streamName, stream, 2, e)) return;
    if (!dm->GetDomain('s', streamName, streamSpec, 0, e) || e->Test()) return;
    const int options = streamSpec.DOoptions;
    // A first value for the mainline exit below; other streams get theirs recomputed with the
    // direction once the parent is known.
    none = !(options & OPT_MERGEANY);

    // A mainline ends here in any case. It is an error only when no parent was named and
    // virtualIsError is off.
    if (stream.STtype == ST_MAINLINE) {
        if (!parentName && !virtualIsError) e->Set(MsgDmStream::NoParent) << stream.STstream;
        return;
    }
    const StrPtr &parentPath = parentName ? *parentName : (const StrPtr &)stream.STparent;
    if (!Covered(a, stream.STstream)) {
        e->Set(MsgFileArgs::NoPermission) << stream.STstream;
        return;
    }
    if (!Covered(a, parentPath)) {
        e->Set(MsgFileArgs::NoPermission) << parentPath;
        return;
    }
    // Naming the parent the stream already has does not set parentGiven, so the cached status can
    // still be used.
    if (parentName && stream.STparent.SCompare(*parentName)) {
        stream.STparent.Set(*parentName);
        parentGiven = 1;
    }
    if (!dm->ResolveVirtualStream(stream.STparent, parent, e)) {
        if (!e->Test()) e->Set(MsgDmStream::NoParent) << stream.STstream;
        return;
    }
    virtualStream = stream.STtype == ST_VIRTUAL;
    if (virtualStream && virtualIsError) {
        e->Set(MsgDmIstat::VirtualStream) << stream.STstream;
        return;
    }
    // OPT_MERGEANY allows both directions, while the other two bits allow one each. With only
    // OPT_TOPARENT set, direction 1 gives none = 0 and direction 0 gives none = 1.
    none = !((options & OPT_MERGEANY) || (direction && (options & OPT_TOPARENT)) ||
             (!direction && (options & OPT_FROMPARENT)));
    if (none && !virtualStream && !parentGiven) return;

    copy = IsCopy(direction, stream.STtype, parent.STtype);
    const int downMerge = !direction && !copy;

    ViewMap *second = nullptr;
    // Fills viewHash as well, so it has to run before Cache compares that hash with the stored
    // one.
    viewMap.reset(DmSetupIntegView(a, a, nullptr, &stream.STstream, parentGiven ? &stream.STparent : nullptr, direction,
                                   reverse, 0, 0, 0, &viewHash, e, &second));
    secondMap.reset(second);
    if (e->Test()) return;
    if (!viewMap) viewMap = std::make_unique<ViewMap>();

    // The cache is consulted only for a real stream with its own parent. With statusOnly and no
    // cached answer, the constructor ends with queried still 0, which tells this apart from a real
    // "nothing pending".
    if (!parentGiven && !virtualStream && Cache(a, c, statusOnly, downMerge, e)) return;
    if (e->Test() || statusOnly) return;
    Query(a, b, limitedBundle ? c : &a, forceMerge, e);
}

DmIstatData::~DmIstatData() = default;

// True when the cached status answers. A merge with no answer prepares
// the high-water limit on c.
bool DmIstatData::Cache(DmFileArgs &a, DmFileArgs *c, int statusOnly, int downMerge, Error *e) {
    // h is the parent's current change. Stored copy bits hold only while it equals STcopychg: with
    // STcopychg 900 and h 950 both are dropped. Merge bits are dropped on a mismatch only for a
    // merge down or when they say "needed", so a "none" for a merge to the parent outlasts newer
    // parent changes.
    const int h = parent.STchange;
    int f;
    if ((uint32_t)stream.SThash == viewHash) {
        f = h == stream.STcopychg ? stream.STstatus : stream.STstatus & ~(STS_COPY_NEEDED | STS_COPY_NONE);
        stream.STstatus = f;
        if (h != stream.STmergechg && (downMerge || (f & STS_MERGE_NEEDED))) {
            f &= ~(STS_MERGE_NEEDED | STS_MERGE_NONE);
            stream.STstatus &= ~(STS_MERGE_NEEDED | STS_MERGE_NONE);
        }
    } else {
        // The view itself has changed, so neither the old status nor the high-water change says
        // anything about the files it now maps.
        stream.SThighchg = 0;
        stream.STstatus &= ~0xf;
        f = stream.STstatus;
    }
    const int needed = copy ? STS_COPY_NEEDED : STS_MERGE_NEEDED;
    const int noneBit = copy ? STS_COPY_NONE : STS_MERGE_NONE;
    if (f & (needed | noneBit)) {
        cachedNone = (f & noneBit) != 0;
        pending = (f & needed) != 0;
        return true;
    }
    if (copy) return false;
    // Read before the query takes its locks, so a change numbered after this point is above
    // lastChange.
    lastChange = a.GetDm()->GetCounterInt(StrRef("change"), 0, e);
    // On an error the answer is true as well, which makes the constructor stop with e set instead
    // of starting a query.
    if (e->Test()) return true;
    if (stream.SThighchg && !statusOnly && c) {
        StrBuf limit;
        // With SThighchg 1200 the argument becomes "@>=1200", so the query starts from that change
        // and not from the beginning of history.
        limit << "@>=" << stream.SThighchg;
        c->SetArg(&limit, 8, e);
        if (e->Test()) return true;
        c->CopyMaxCommitChange(a);
        limitedBundle = true;
    }
    return false;
}

void DmIstatData::Query(DmFileArgs &a, DmFileArgs &b, DmFileArgs *query, int forceMerge, Error *e) {
    Dm *dm = a.GetDm();
    const bool peeking = Tunables::Get(TN_DB_PEEKING) > 1;
    // forceMerge alters only the query: copy keeps its value for the caller, but the merge engine
    // runs and STmergechg is the field updated.
    const bool copyQuery = copy && !forceMerge;
    DmIntegCandidates cands(*query, copyQuery ? b : *query, b, viewMap.get());
    if (copyQuery && !cands.OpenCopy(DMA_NO_PROTECT | DMA_NO_MAPCHECK, DMA_NO_PROTECT, 0, 0, e)) return;

    DbLockSet ls(dm->Env(), a.Caller());
    queried = 1;
    // Pairs the stream record with the view used here, so that a later run with the same view
    // finds its hash matching.
    stream.SThash = (int32_t)viewHash;
    // Task records matter on the receiving side, which is the parent for direction 1 and the
    // stream otherwise.
    const DmrStream &targetStream = direction ? parent : stream;
    DbPipe *history = new DbPipeDb(&ls, TBL_INTEGED, DbLockSet::PEEK, 1);
    int probeFlags = DMA_NO_PROTECT | DMA_NO_REMOTE_SPEC;
    if (Task(targetStream.STtype)) {
        // An order holds five columns at most.
        history = new DbPipeMerge(history, new DbPipeDb(&ls, TBL_INTEGTX, DbLockSet::PEEK, 1),
                                  "INtfile,INffile,INsfrev,INefrev,INstrev", 0);
        probeFlags |= DMA_ALL_REVTX;
    }
    if (peeking) probeFlags |= DMA_PEEK;
    if (copyQuery) {
        stream.STcopychg = parent.STchange;
    } else {
        stream.STmergechg = parent.STchange;
        if (!cands.OpenBranch(ls, DMA_NO_PROTECT | DMA_NO_MAPCHECK | (peeking ? DMA_PEEK : 0), 0)) {
            // The engine that would own history has not been built yet.
            delete history;
            return;
        }
    }
    DbPipe *upstream = cands.TakeChain();
    // A merge may split its ranges as interchanges does.
    const int split = !copyQuery && Tunables::Get(TN_ISTAT_MIMIC_ICHANGES) == 1 ? 1 : 0;
    std::unique_ptr<DbPipe> engine(new DmIntegPipe3(upstream, history, nullptr, nullptr, secondMap.get(), nullptr, 1, 0,
                                                    0, split, copyQuery, snapshot, -1, a.Caller()));
    std::unique_ptr<DbPipe> targets(new DbPipeProbe(
        *engine->Layout(), DmOpenAccessPipe(ls, b, b, nullptr, probeFlags, DMK_NOLIMITS), "RStfile/REdfile"));
    if (!ls.Lock(e)) return;
    DmpBranchOut row;
    DmrRev head;
    // One row that counts settles the answer, so the loop stops there. A deleted source counts
    // only when the target has a live head revision; deleting what is absent or already deleted is
    // no work. A copy row with both source revisions below 1 is passed over without a probe.
    while (engine->Fetch(&row, e)) {
        if (DmActionDeletes(row.rev.REaction)) {
            const DmrResolve &r = row.resolve;
            bool skip = copyQuery && r.RSsfrev < 1 && r.RSefrev < 1;
            if (!skip) {
                targets->Probe(&row);
                skip = !targets->Fetch(&head, e) || head.RErev < 1 || DmActionDeletes(head.REaction);
            }
            if (skip) {
                row = DmpBranchOut();
                continue;
            }
        }
        pending = 1;
        break;
    }
    ls.UnlockAll();
}
