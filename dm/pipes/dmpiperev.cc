// The revision pipe of a file argument (DmOpenAccessPipe) and the change
// index lookup; the limit stages are in dm/dmrevlimits.cc, the change view
// in dm/pipes/dmpipecview.cc.
#include "dm/pipes/dmpiperev.h"

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmrevspec.h"
#include "dm/dmservices.h"
#include "dm/pipes/msgdmpipe.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dbpipeprobe.h"
#include "schema/dbpiperestrict.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

// --- small stages -----------------------------------------------------------------

int UndeletedRev::Select(const void *row) { return !DmActionDeletes(((const DmrRev *)row)->REaction); }

DbPipeSubSort::~DbPipeSubSort() = default;

DmPipeRestrictCopy::DmPipeRestrictCopy(DbPipe *up, const void *k, const char *columns) : DbPipeRestrict(up, columns) {
    // Only the listed columns are read from the key, at the offsets they
    // have in the upstream layout (extended layouts keep them).
    for (int i = 0; i < order.Count(); ++i) {
        const DbField &f = order.RightFields()[(size_t)i];
        f.type->Copy((char *)ownKey + f.offset, (const char *)k + f.offset);
    }
}

DmPipeLimitJoin::DmPipeLimitJoin(DbPipe *f, DbPipe *s, const char *spec, int k, const char *pairTest,
                                 const ErrorId *reason)
    : DmPipeLimitJoin(new DmPipeCount(f), s, spec, k, pairTest, reason) {}

DmPipeLimitJoin::DmPipeLimitJoin(DmPipeCount *f, DbPipe *s, const char *spec, int k, const char *pairTest,
                                 const ErrorId *reason)
    : DbPipeJoin(f, s, spec, k), left(f), right(s) {
    if (pairTest && *pairTest) SetCheck(pairTest);
    SetEmptyReason(reason);
}

const ErrorId *DmPipeLimitJoin::Reason(int wanted) {
    if (rows > wanted) return nullptr;
    // Without limit rows the revisions were hardly asked: the limit says it.
    if (!left->RowsReturned()) return emptyReason;
    if (const ErrorId *r = right->Reason(wanted)) return r;
    return emptyReason;
}

DmPipeAccess::DmPipeAccess(DbPipe *up, ViewMap *accessMap, ViewMap *argMap)
    : DbPipeMapCheck(up, "REdfile", accessMap, LHS) {
    if (!argMap || !accessMap) return;
    joined.reset(ViewMap::Join(*argMap, LHS, *accessMap, LHS));
    if (joined->TreeDepthLess(*accessMap, LHS)) {
        joined->SetEmptyReason(accessMap->EmptyReason());
        SetMap(joined.get());
    }
}

DmPipeAccess::~DmPipeAccess() = default;

// --- the change index -------------------------------------------------------------

namespace {

// Change-index specifications by operator: the entry's REchange against
// the index row's RXchange. The index is kept by change descending, so
// the probe compares that way ("d"): its matches then start at the key
// (or at the table's start) and the first row past them ends the probe.
const char *const kIndexSpec[] = {"REchange/RXchange=d", "REchange/RXchange=ld", "REchange/RXchange=Ld",
                                  "REchange/RXchange=gd", "REchange/RXchange=Gd"};

// The lookup of the revisions the change index names. With no index row
// in the change range at all, the change limit explains the empty result.
class IndexLookup : public DbPipeJoin {
public:
    IndexLookup(DbPipe *input, DbPipe *index, DmPipeCount *c, const ErrorId *r)
        : DbPipeJoin(input, index, "REdfile/RXdfile,RErev/RXrev=d", JK_LOOKUP), counted(c), reason(r) {}
    const ErrorId *Reason(int wanted) override {
        if (rows > wanted) return nullptr;
        if (!counted->RowsReturned()) return reason;
        return DbPipeJoin::Reason(wanted);
    }

private:
    DmPipeCount *counted;
    const ErrorId *reason;
};

}   // namespace

DbPipe *DmLimitByChangeIndex(DbPipe *input, DbLockSet &ls, DmLimitRev &limits, ViewMap *map, int flags) {
    const DmRevLimit *driver = nullptr;
    for (int i = 0; i < limits.Count() && !driver; ++i) {
        const DmRevLimit *l = limits.Get(i);
        if (l->kind == DmRevLimit::Change &&
            (l->op == DmRevLimit::EQ || l->op == DmRevLimit::GE || l->op == DmRevLimit::GT))
            driver = l;
    }
    if (!driver) return input;

    const DbRecord &revLayout = *GetSchemas().rev;
    DbPipe *index = new DbPipeDb(&ls, TBL_REVCX, DbLockSet::ReadMode(flags & DMA_PEEK), 1);
    for (int i = 0; i < limits.Count(); ++i) {
        const DmRevLimit *l = limits.Get(i);
        if (l->kind != DmRevLimit::Change || l->op < 0 || l->op > 4) continue;
        index = new DbPipeProbe(revLayout, index, kIndexSpec[l->op], &l->revKey);
    }
    if (map) {
        auto *check = new DbPipeMapCheck(index, "RXdfile", map, LHS);
        check->SetBudget(Tunables::Get(TN_DM_REVCX_THRESH1), Tunables::Get(TN_DM_REVCX_THRESH2));
        index = check;
    }
    auto *counted = new DmPipeCount(index);
    index = new DbPipeSort(counted, "RXdfile,RXrev=d", ls.KeepAlive());
    return new IndexLookup(input, index, counted, DmRevLimitReason(driver->kind, driver->op));
}

// --- the revision pipe ------------------------------------------------------------

namespace {

// The depot switch of the services, when there are services.
DbPipe *DepotSwitch(DmFileArgs &args, DbLockSet &ls, DbPipe *p, int flags, int range, ViewMap *map) {
    DmServices *s = args.Services();
    return s ? s->RevPipeByDepot(ls, p, flags, range, map) : p;
}

bool HeadsOnly(DmLimitRev &limits) { return !limits.Count() || limits.LimitToHead(); }

// The rows of db.revtx merged into the base. heads: the base holds one
// row per file (the head plan).
DbPipe *AddRevtx(DbPipe *base, DbLockSet &ls, DmFileArgs &args, int flags, int kind, bool heads) {
    ViewMap *pathMap = args.GetDm() ? args.GetDm()->RevtxMap() : nullptr;
    bool wanted = (pathMap && !(flags & DMA_NO_REVTX)) || (flags & DMA_ALL_REVTX);
    if (!wanted) return base;
    DbPipe *tx = new DbPipeDb(&ls, TBL_REVTX, DbLockSet::ReadMode(flags & DMA_PEEK), 1);
    if (!(flags & DMA_ALL_REVTX)) tx = new DbPipeMapScan(tx, "REdfile", pathMap, LHS);
    // Under a commit ceiling or a change view the newest revision may not
    // be the one that passes: then every revision is kept for the second
    // head selection, as for db.rev.
    heads = heads && (kind == DMK_HEAD || kind == DMK_LIVEHEAD);
    if (heads) {
        tx = new DbPipeUniq(tx, "REdfile");
        if (kind == DMK_LIVEHEAD) tx = new DbPipeSelect(tx, new UndeletedRev);
    }
    // Both inputs hold every revision of a file unless heads were asked
    // for: merging on the file alone would let one input's revision hide
    // the other's, so the merge key is the whole row key, and the head
    // plan takes the newest of each file afterwards.
    DbPipe *merged = new DbPipeMerge(base, tx, "REdfile,RErev", 0);
    if (heads) merged = new DbPipeUniq(merged, "REdfile");
    return merged;
}

// The translation of REdfile into cols.trans through map (side 0).
DbPipe *Translate(DbPipe *p, ViewMap *map, const DmAccessColumns &cols, DbKeepAlive *ka) {
    if (!cols.trans || !map) return p;
    if (map->HasDittos()) {
        p = new DbPipeMapExplode(p, "REdfile", map, LHS, cols.trans, cols.lineIndex, cols.lineFlag, true);
        std::string wanted = std::string("REdfile,") + cols.trans + ",RErev";
        return new DbPipeReSort(p, "REdfile,RErev", wanted.c_str(), ka);
    }
    return new DbPipeMapTrans(p, "REdfile", map, LHS, cols.trans, cols.lineIndex, cols.lineFlag, true);
}

}   // namespace

DbPipe *DmAddTransAndChangeMap(DbPipe *p, DmFileArgs &args, const char *, const DmAccessColumns &cols) {
    p = Translate(p, args.LimitMap(), cols, nullptr);
    if (cols.viewText || cols.viewLine) {
        ViewMap *cm = cols.trans ? args.ChangeMap() : args.DepotChangeMap();
        p = new DmPipeChangeMap(p, cm, cols.trans, cols.viewText, cols.viewLine, 0);
    }
    return p;
}

DbPipe *DmOpenAccessPipe(DbLockSet &ls, DmFileArgs &args, DmLimitRev &limits, ViewMap *map, ViewMap *map2, int flags,
                         int kind, const DmAccessColumns &cols) {
    Dm *dm = args.GetDm();
    const int peeking = dm ? dm->Env()->Peeking() : 0;
    const bool peek = (flags & DMA_PEEK) && peeking >= 2;
    const bool reselect = (peek && !(flags & DMA_PEEK_NORESELECT)) || args.ChangeMapCount() > 0;
    const bool heads = !reselect && HeadsOnly(limits);
    const DbLockSet::Mode revMode = DbLockSet::ReadMode(flags & DMA_PEEK);

    // 1. The base scan.
    DbPipe *p;
    if (kind == DMK_HEAD && heads) {
        const DbLockSet::Mode mode = DbLockSet::ReadMode(peek);
        p = new DbPipeMerge(new DbPipeDb(&ls, TBL_REVHX, mode, 1), new DbPipeDb(&ls, TBL_REVDX, mode, 1), "REdfile", 0);
    } else if (kind == DMK_LIVEHEAD && heads) {
        p = new DbPipeDb(&ls, TBL_REVHX, DbLockSet::ReadMode(peek), 1);
    } else {
        p = new DbPipeDb(&ls, TBL_REV, revMode, 1);
    }

    // 2. The change index.
    if (kind != DMK_NOLIMITS) p = DmLimitByChangeIndex(p, ls, limits, map, flags);

    // 3. Revisions kept apart.
    p = AddRevtx(p, ls, args, flags, kind, heads);

    // 4. The commit ceiling of lockless reads.
    if (peek) {
        Error ce;
        int ceiling = args.MaxCommitChange(&ce);
        if (ceiling) {
            if (Tunables::Get(DT_PEEK) > 2) DebugPrintf("Peek (restrict rev): %s\n", DmvFmtChange(ceiling).Text());
            DmrRev key;
            key.REchange = ceiling;
            p = new DmPipeRestrictCopy(p, &key, "REchange=l");
        }
    }

    // 5. Remote and spec depots.
    if (limits.HasChange()) flags |= DMA_NO_SPEC;
    const int range = kind == DMK_NOLIMITS || HeadsOnly(limits) ? kind : 0;
    p = DepotSwitch(args, ls, p, flags, range, map);

    // 6. Only where the maps can match.
    if (map) p = new DbPipeMapScan(p, "REdfile", map, LHS);
    if (map2) p = new DbPipeMapScan(p, "REdfile", map2, LHS);
    p->SetEmptyReason(&MsgDmPipe::NoSuchFile);

    // 7. Another syntax.
    ViewMap *transMap = (flags & DMA_TRANS_LIMITMAP) ? args.LimitMap() : map;
    const bool translated = cols.trans && transMap;
    p = Translate(p, transMap, cols, ls.KeepAlive());

    // 8. The client's change view.
    if (args.ChangeMapCount() && !(flags & DMA_NO_CHANGEVIEW)) {
        ViewMap *cm = cols.trans ? args.ChangeMap() : args.DepotChangeMap();
        p = new DmPipeChangeMap(p, cm, translated ? cols.trans : nullptr, cols.viewText, cols.viewLine,
                                (flags & DMA_CHANGEVIEW_KEEP) ? 0 : 1);
    } else if (cols.viewText || cols.viewLine) {
        p = new DmPipeChangeMap(p, nullptr, nullptr, cols.viewText, cols.viewLine, 0);
    }

    // 9. The revision limits.
    if (kind == DMK_BYFILE) p = new DbPipeRestrictKey(p, "REdfile");
    if (kind != DMK_NOLIMITS) p = DmOpenRevPipe(p, ls, args, limits, map, flags, kind, cols);

    // 10. A second head selection over what the ceiling and the change view
    // left.
    if (reselect && (kind == DMK_HEAD || kind == DMK_LIVEHEAD)) {
        std::string key = translated ? std::string("REdfile,") + cols.trans : std::string("REdfile");
        p = new DbPipeUniq(p, key.c_str());
        if (kind == DMK_LIVEHEAD) p = new DbPipeSelect(p, new UndeletedRev);
    }

    // 11. The argument map and the protections.
    if (!(flags & DMA_NO_MAPCHECK) && map) {
        p = new DbPipeMapCheck(p, "REdfile", map, LHS);
        p->SetEmptyReason(&MsgDmPipe::NoSuchFile);
    }
    if (!(flags & DMA_NO_PROTECT)) p = new DmPipeAccess(p, args.AccessMap(), map);

    // One file per Position, also when the limit joins moved on to the
    // next file they hold.
    if (kind == DMK_BYFILE) p = new DbPipeRestrictKey(p, "REdfile");
    return p;
}

DbPipe *DmOpenAccessPipe(DbLockSet &ls, DmFileArgs &args, DmFileArgs &limitArgs, ViewMap *map, int flags, int kind,
                         const DmAccessColumns &cols) {
    return DmOpenAccessPipe(ls, args, limitArgs.Limits(), map, nullptr, flags, kind, cols);
}
