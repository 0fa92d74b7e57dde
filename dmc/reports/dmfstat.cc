/*
 * Joins revisions, have rows and opened or shelved rows by depot file and folds the joined rows
 * into one array of results. The constructor does the main work: ReadClientRows copies the
 * client's rows, Build assembles the pipes and takes the locks, Merge folds, and the table locks
 * go. ReadLocks and ReadResolves are later passes over the finished results, each under a lock set
 * of its own; they store in a result row the index range of its entries in a side array. Next
 * hands out a row and sets the cursors with which NextLock, NextResolve and NextLazyCopy walk
 * those ranges.
 */
#include "dmc/reports/dmfstat.h"

#include <cstring>
#include <string>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpipelazy.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "map/mappipes.h"
#include "map/pipejoin.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dbpipeprobe.h"
#include "schema/dbpiperestrict.h"
#include "schema/dbpipesort.h"
#include "schema/dbvtypes.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabserver.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

const StrRef kClientEntity("clientEntity");

constexpr int ExclusiveOpen = 0x40;

// The specs name columns of the layout ResultLayout builds, and the file columns break ties in the
// other letters' orders. The letter f has an entry for reverse alone, so DmFstatLetterSort('f', 0)
// gives null.
const DmFstatSortEntry kLetterSorts[] = {
    {'t', 0, "NEtype,REdfile,MEcfile"},   {'d', 0, "REdate,REdfile,MEcfile"},   {'r', 0, "RErev,REdfile,MEcfile"},
    {'h', 0, "NEhrev,REdfile,MEcfile"},   {'s', 0, "REsize,REdfile,MEcfile"},   {'f', 1, "REdfile=d,MEcfile=d"},
    {'t', 1, "NEtype=d,REdfile,MEcfile"}, {'d', 1, "REdate=d,REdfile,MEcfile"}, {'r', 1, "RErev=a,REdfile,MEcfile"},
    {'h', 1, "NEhrev=d,REdfile,MEcfile"}, {'s', 1, "REsize=d,REdfile,MEcfile"},
};

// The result layout: a revision row, then the columns of the result.
void ResultLayout(DbRecord &l, const DmFstatQuery &q) {
    // Columns must be placed in the member order of DmpFstatResult, since result rows are read by
    // casting to that struct. CheckSize is given the total size, so two swapped columns of equal
    // size would not show there. The last two columns take the caller's attribute names, so that a
    // sort spec can name them.
    l = *GetSchemas().rev;
    const DbvType *intr = DbvTypeIntR::Get();
    l.PlaceField(intr);   // isInDepot
    l.PlaceField(intr);   // isOnClient
    l.PlaceField(intr);   // isOpened
    l.PlaceField(intr);   // isMapped
    l.PlaceField(DmvTypeFile::Get(), "MEcfile");
    l.PlaceField(intr);                 // mapFlag
    l.PlaceField(DmvTypeText::Get());   // changeView
    l.PlaceField(DmvTypeFile::Get());   // movedFile
    l.PlaceField(DmvTypeRev::Get(), "RErev", -1);
    l.PlaceField(DmvTypeRev::Get(), "NEhrev");
    l.PlaceField(DmvTypeRev::Get(), "NEwrev");
    l.PlaceField(DmvTypeText::Get(), "NEtype");
    l.PlaceField(DmvTypeAction::Get());
    l.PlaceField(DmvTypeChange::Get());
    l.PlaceField(DmvTypeFileType::Get());
    l.PlaceField(DmvTypeUser::Get());
    l.PlaceField(DmvTypeTraitLot::Get());
    l.PlaceField(DmvTypeDate::Get());
    for (int i = 0; i < 11; i++) l.PlaceField(intr);   // openCharset ... lockState
    l.PlaceField(DmvTypeText::Get(), q.sortAttr1);
    l.PlaceField(DmvTypeText::Get(), q.sortAttr2);
    l.SetTrace("DmpFstatResult");
    l.CheckSize((int)sizeof(DmpFstatResult), "DmpFstatResult");
}

// The 14 revision columns between a revision row and a result row.
template <class To, class From>
void CopyRevColumns(To &to, const From &r) {
    // The copy runs both ways: Merge brings a table row into a result, and DmFstatRevision turns a
    // result back into a row. A column left out here is lost on either trip.
    to.REdfile.Set(r.REdfile);
    to.RErev = r.RErev;
    to.REtype = r.REtype;
    to.REaction = r.REaction;
    to.REchange = r.REchange;
    to.REdate = r.REdate;
    to.REmodtime = r.REmodtime;
    memcpy(to.REdigest, r.REdigest, sizeof to.REdigest);
    to.REsize = r.REsize;
    to.REtraitlot = r.REtraitlot;
    to.REalazy = r.REalazy;
    to.REafile.Set(r.REafile);
    to.REarev.Set(r.REarev);
    to.REatype = r.REatype;
}

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// The type of the line that maps path on a side, -1 when none does.
int LineType(ViewMap *map, int side, const StrPtr &path) {
    // A missing map gives -1 like a path without a line, so callers need no test of their own. The
    // translated path is dropped; the call is made for the line.
    if (!map) return -1;
    StrBuf out;
    ViewMapEntry *line = map->Translate(side, path, out);
    return line ? (int)line->Type() : -1;
}

// The inner join (revisions with have rows) under the outer one: keeps
// the inner join's side mask of the row it gave last (the outer join
// holds that row), and gives a have-only row its client file in MEcfile
// so that the outer join keys on it.
class InnerSide : public DbPipeThru {
public:
    InnerSide(DbPipeJoin *inner, int cfileCol, int haveCfileCol, int *whichOut)
        : DbPipeThru(inner), join(inner), cfile(cfileCol), haveCfile(haveCfileCol), which(whichOut) {}
    // The outer join pulls its rows through here, so the client file has to be in place before it
    // compares keys. Bit 1 of the mask marks the revision side; without it the view supplied no
    // MEcfile and the have row's HAcfile is copied in. If the layout lacks one of the columns,
    // shown by a negative index, the copy is skipped.
    int Fetch(void *row, Error *e) override {
        if (!upstream->Fetch(row, e)) return 0;
        *which = join->Which();
        if (!(*which & 1) && cfile >= 0 && haveCfile >= 0) {
            const DbRecord &l = *layout;
            static_cast<StrBuf *>(l.Value(row, cfile))->Set(*static_cast<const StrBuf *>(l.Value(row, haveCfile)));
        }
        return 1;
    }

private:
    DbPipeJoin *join;
    int cfile, haveCfile;
    int *which;
};

// Field access over the main chain's output.
struct ChainRow {
    // rev, have and work are byte offsets at which a whole table struct begins inside the joined
    // record; the others are column numbers, with -1 for a column the chain does not carry. The
    // casts below hold as long as the columns looked up in Init are the first of their rows.
    const DbRecord *l = nullptr;
    int rev = 0, have = 0, work = 0, cfile = -1, mflag = -1, cmap = -1, jj = -1;

    void Init(const DbRecord &layout) {
        l = &layout;
        rev = layout.Field(layout.FindField("REdfile")).offset;
        have = layout.Field(layout.FindField("HAcfile")).offset;
        work = layout.Field(layout.FindField("WOcfile")).offset;
        cfile = layout.LookupField(StrRef("MEcfile"));
        mflag = layout.LookupField(StrRef("MEmflag"));
        cmap = layout.LookupField(StrRef("MEcmap"));
        jj = layout.LookupField(StrRef("JJdfile"));
    }
    static const StrPtr &Empty() {
        // Cfile and Cmap return references, so an absent column needs an object that outlives the
        // call.
        static const StrBuf empty;
        return empty;
    }
    DmrRev &Rev(void *row) const { return *reinterpret_cast<DmrRev *>((char *)row + rev); }
    DmrHave &Have(void *row) const { return *reinterpret_cast<DmrHave *>((char *)row + have); }
    DmrWorking &Work(void *row) const { return *reinterpret_cast<DmrWorking *>((char *)row + work); }
    const StrPtr &Cfile(void *row) const { return cfile >= 0 ? *static_cast<StrBuf *>(l->Value(row, cfile)) : Empty(); }
    int Mflag(void *row) const { return mflag >= 0 ? *static_cast<int32_t *>(l->Value(row, mflag)) : 0; }
    const StrPtr &Cmap(void *row) const { return cmap >= 0 ? *static_cast<StrBuf *>(l->Value(row, cmap)) : Empty(); }
};

}   // namespace

DmrRev DmFstatRevision(const DmpFstatResult &r) {
    DmrRev v;
    CopyRevColumns(v, r);
    return v;
}

const DmFstatSortEntry *DmFstatLetterSort(char letter, int reverse) {
    for (const DmFstatSortEntry &s : kLetterSorts)
        if (s.letter == letter && s.reverse == (reverse ? 1 : 0)) return &s;
    return nullptr;
}

DmFstatData::DmFstatData(DmFileArgs &args, const DmFstatQuery &query, Error *e) : q(query) {
    if (args.Caller()) {
        clientName.Set(args.Caller()->ClientName());
        callerUser.Set(args.Caller()->user.USuser);
    }
    // A sorted query has to collect its rows before it can cut them, so the limit is left for Next
    // to apply. Unsorted, limit stays 0 and Merge stops by itself once it has q.limit results.
    limit = q.sort ? q.limit : 0;
    dm = args.GetDm();
    accessMap = args.AccessMap();
    lockless = dm && dm->Env()->Peeking() >= 3;
    DbRecord rl;
    ResultLayout(rl, q);
    resultOwner = args.Caller();
    results = std::make_unique<DbArray>(rl, resultOwner);
    lockRows = std::make_unique<DbArray>(*GetSchemas().locks);
    lockRows->CheckSize((int)sizeof(DmrLocks), "DmrLocks");
    resolveRows = std::make_unique<DbArray>(*GetSchemas().resolve);
    resolveRows->CheckSize((int)sizeof(DmrResolve), "DmrResolve");
    lazyRows = std::make_unique<DbArray>(*GetSchemas().rev);
    haveRows = std::make_unique<DbArray>(*GetSchemas().have);
    openRows = std::make_unique<DbArray>(*GetSchemas().working);
    // Without an existing client the have and opened arrays stay empty and the joins find nothing
    // on those sides. If reading them fails, Build is skipped and results stays empty.
    if (q.clientExists && !ReadClientRows(args, e)) return;
    Build(args, e);
}

DmFstatData::~DmFstatData() {
    // The pipes read through the lock set: they go first.
    chain.reset();
    movedLookup.reset();
    haveLookup.reset();
    lazyPipe.reset();
    mainLocks.reset();
}

// The client's have and opened rows, copied under the client's shared
// entity lock, which is given back on every way out.
bool DmFstatData::ReadClientRows(DmFileArgs &args, Error *e) {
    // The guard is declared before the lock set and the pipes, so C++ destroys those first and the
    // entity lock goes last. Its own Error keeps a failed unlock from touching e, and held turns
    // true after a successful Lock, so a lock that was not taken is not given back.
    struct Held {
        EntityLocks *locks;
        const StrPtr &name;
        bool held = false;
        ~Held() {
            if (!held) return;
            Error ue;
            locks->Unlock(kClientEntity, name, 0, &ue);
        }
    } entity{q.locks, clientName};
    if (q.locks) {
        q.locks->Lock(kClientEntity, clientName, 0, e);
        if (e->Test()) return false;
        entity.held = true;
    }
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    const int peek = lockless ? 1 : 0;
    std::unique_ptr<DbPipe> have(DmOpenHavePipe(ls, args, 0, peek));
    // A graph workspace's opened rows (their own layout) are the graph
    // pass's; this one reads the ordinary table.
    std::unique_ptr<DbPipe> work(q.unload ? nullptr : DmOpenWorkingPipe(ls, args, 0, peek));
    if (!ls.Lock(e)) return false;
    if (!q.opened && !q.shelved && !q.unload) DbPipe::FetchAll(have.get(), haveRows.get(), e);
    if (work && !e->Test()) DbPipe::FetchAll(work.get(), openRows.get(), e);
    if (e->Test()) return false;
    // The joins in Build walk their sides in key order. Have rows are ordered by client file as
    // well, because the inner join also keys on it when the map has lines; the opened rows get
    // that second key in Build.
    DbRecord byFile;
    byFile.SetOrder(*haveRows, "HAdfile,HAcfile");
    haveRows->Sort(byFile);
    DbRecord byWork;
    byWork.SetOrder(*openRows, "WOdfile");
    openRows->Sort(byWork);
    return true;
}

// The shelved files of the change: db.workingx rows under "//N/...",
// read once (under a lock set of their own) for the two sides that use
// them.
DbPipe *DmFstatData::ShelvedSide(DmFileArgs &args, ViewMap *pathMap, Error *e) {
    // Build calls this for the opened side first, and RevisionSide then gets a second pipe over
    // the same array. The later call does not apply its pathMap, which works because Build passes
    // the same map both times. The pipes borrow the array, so shelfRows must outlive them. For
    // change 120 the scan covers //120/... in db.workingx.
    if (!shelfRows) {
        shelfRows = std::make_unique<DbArray>(*GetSchemas().working);
        shelfMap = std::make_unique<ViewMap>();
        StrBuf line;
        line << "//" << q.change << "/...";
        shelfMap->Insert(line, line);
        DbLockSet ls(dm->Env(), args.Caller());
        DbPipe *p = DmOpenTablePipe(ls, TBL_WORKINGX, "WOcfile", lockless ? 1 : 0);
        p = new DbPipeMapScan(p, "WOcfile", shelfMap.get(), LHS);
        std::unique_ptr<DbPipe> check(new DbPipeMapCheck(p, "WOdfile", pathMap, LHS));
        if (ls.Lock(e)) DbPipe::FetchAll(check.get(), shelfRows.get(), e);
        DbRecord byFile;
        byFile.SetOrder(*shelfRows, "WOdfile");
        shelfRows->Sort(byFile);
    }
    return new DbPipeArray(shelfRows.get(), DbPipeArray::Borrowed, "WOdfile");
}

// Picks what drives the listing: unloaded revisions, the change index, opened rows, shelved rows
// or, with none of these asked for, the revision tables themselves. The tests run in that order,
// so unload wins over the rest. The caller owns the returned pipe, which reads through ls and has
// to be destroyed before it.
DbPipe *DmFstatData::RevisionSide(DbLockSet &ls, DmFileArgs &args, ViewMap *pathMap, Error *e) {
    (void)e;
    DmAccessColumns cols;
    cols.trans = "MEcfile";
    cols.lineFlag = "MEmflag";
    cols.viewText = "MEcmap";
    const int kind = q.allRevs ? DMK_ALL : DMK_HEAD;
    const int keepView = q.ignoreChangeView ? DMA_CHANGEVIEW_KEEP : 0;
    ViewMap *limitMap = args.LimitMap();
    const bool limitLines = limitMap && limitMap->Count() > 0;

    if (q.unload) {
        DbPipe *p = new DbPipeDb(&ls, TBL_REVUX, DbLockSet::READ, 1);
        p = new DbPipeMapScan(p, "REdfile", pathMap, LHS);
        p = new DbPipeMapCheck(p, "REdfile", pathMap, LHS);
        p->SetEmptyReason(&MsgDmPipe::NoSuchFile);
        p = new DmPipeAccess(p, args.AccessMap(), pathMap);
        // Without map lines, or for shelved files, one translation per revision is enough.
        // Otherwise a revision can come out once per client file, and the sort brings the rows
        // back into the order the joins need.
        if (!limitLines || q.shelved) {
            p = new DbPipeMapTrans(p, "REdfile", limitMap, LHS, "MEcfile", nullptr, "MEmflag", true);
        } else {
            p = new DbPipeMapExplode(p, "REdfile", limitMap, LHS, "MEcfile", nullptr, "MEmflag", true);
            p = new DbPipeSort(p, "REdfile,MEcfile,RErev", ls.KeepAlive());
        }
        return new DmPipeChangeMap(p, nullptr, nullptr, "MEcmap", nullptr, 1);
    }
    // The change index gives file and revision pairs, which are then joined to the full revision
    // rows. Those are opened with DMK_ALL, as the revision a change made need not be the head. The
    // index is read by change, hence the sort by file before either join. An exact change on
    // opened or shelved files is not handled here: Build restricts the opened side instead.
    if (q.sinceChange || (q.exactChange && !q.opened && !q.shelved)) {
        DbPipe *cx = new DbPipeDb(&ls, TBL_REVCX, DbLockSet::READ, 1);
        DmrRevCx key;
        key.RXchange = q.change;
        cx = new DbPipeProbe(*cx->Layout(), cx, q.sinceChange ? "RXchange=ld" : "RXchange=d", &key);
        cx = new DbPipeMapCheck(cx, "RXdfile", pathMap, LHS);
        cx = new DbPipeMapCheck(cx, "RXdfile", args.AccessMap(), LHS);
        int flags = (q.ignoreChangeView ? 0x6206 : 0x2206);
        DbPipe *revs = DmOpenAccessPipe(ls, args, args, pathMap, flags, DMK_ALL, cols);
        if (limitLines) {
            cx = new DbPipeMapExplode(cx, "RXdfile", limitMap, LHS, "RXcfile", nullptr, nullptr, true);
            cx = new DbPipeSort(cx, "RXdfile,RXcfile,RXrev=d", ls.KeepAlive());
            return new DbPipeJoin(cx, revs, "RXdfile/REdfile,RXcfile/MEcfile,RXrev/RErev", DbPipeJoin::JK_SUBST);
        }
        cx = new DbPipeSort(cx, "RXdfile,RXrev=d", ls.KeepAlive());
        return new DbPipeJoin(cx, revs, "RXdfile/REdfile,RXrev/RErev", DbPipeJoin::JK_SUBST);
    }
    if (q.opened) {
        DbPipe *w = new DbPipeArray(openRows.get(), DbPipeArray::Borrowed, "WOdfile");
        w = new DbPipeMapCheck(w, "WOdfile", pathMap, LHS);
        w->SetEmptyReason(&MsgDmPipe::NotOpened);
        int flags = (lockless ? 0x2206 : 0x2006) | keepView;
        DbPipe *revs = DmOpenAccessPipe(ls, args, args, pathMap, flags, kind, cols);
        return new DbPipeJoin(w, revs, "WOdfile/REdfile", DbPipeJoin::JK_SUBST);
    }
    if (q.shelved) {
        int flags = q.ignoreChangeView ? 0x6006 : 0x2006;
        DbPipe *revs = DmOpenAccessPipe(ls, args, args, pathMap, flags, kind, cols);
        return new DbPipeJoin(ShelvedSide(args, pathMap, e), revs, "WOdfile/REdfile", DbPipeJoin::JK_SUBST);
    }
    // A failure to lock the labels goes into a local Error and so does not end the query.
    if (lockless) {
        Error le;
        args.LockLabels(q.locks, &le);
    }
    int flags = (lockless ? 0x2A00 : 0x2000) | keepView;
    return DmOpenAccessPipe(ls, args, args, pathMap, flags, kind, cols);
}

void DmFstatData::Build(DmFileArgs &args, Error *e) {
    ViewMap *limitMap = args.LimitMap();
    mapHasLines = limitMap && limitMap->Count() > 0;
    ViewMap *pathMap = q.mapped || args.ClientSyntax() ? limitMap : args.LimitLHS();
    // Nothing can match an empty map, so no pipe or lock set is made and NoRows answers from
    // mapEmpty alone.
    if (!pathMap || !pathMap->Count()) {
        mapEmpty = true;
        return;
    }
    mainLocks = std::make_unique<DbLockSet>(dm->Env(), args.Caller());
    DbLockSet &ls = *mainLocks;
    const DbLockSet::Mode revMode = DbLockSet::ReadMode(lockless);

    DbPipe *haveSide = new DbPipeArray(haveRows.get(), DbPipeArray::Borrowed, "HAdfile");
    // This finds the revision the client has, in db.rev or else in db.revtx, for results that list
    // another one. It is set up for the one case in which ReadClientRows fills haveRows.
    if (q.haveRev && !q.opened && !q.shelved && !q.unload) {
        DbPipe *rev = new DbPipeDb(&ls, TBL_REV, revMode, 0);
        DbPipe *revtx = new DbPipeDb(&ls, TBL_REVTX, revMode, 0);
        const DbRecord &rl = *GetSchemas().rev;
        DbPipe *sparse =
            new DbPipeSparse(new DbPipeProbe(rl, rev, "REdfile,RErev"), new DbPipeProbe(rl, revtx, "REdfile,RErev"), 1);
        haveLookup.reset(new DbPipeProbe(*haveRows, sparse, "HAdfile/REdfile,HArev/RErev"));
    }
    DbPipe *openSide =
        q.shelved ? ShelvedSide(args, pathMap, e) : new DbPipeArray(openRows.get(), DbPipeArray::Borrowed, "WOdfile");
    // A pass-through over the revision side: a join there would fold its
    // own sides into the inner join's side mask.
    DbPipe *revSide = new DbPipeThru(RevisionSide(ls, args, pathMap, e));
    endReasonSource = revSide;
    if (q.lazy) {
        lazyPipe.reset(new DmPipeLazy(ls, dm, lockless ? 1 : 0, e));
        // No join owns the three sides yet, so this early return has to delete them by hand.
        if (e->Test()) {
            delete haveSide;
            delete openSide;
            delete revSide;
            return;
        }
    }
    // In probe mode the revisions decide what is listed and the client's rows are looked up for
    // them; in full mode a file known just to the client gets a result too. With map lines the
    // inner join stays full even in probe mode, so Merge has to drop results without a revision
    // itself.
    probeMode = q.sinceChange || (q.exactChange && !q.opened && !q.shelved) || q.unload || args.Limits().HasRange() ||
                q.fileList;
    const int kind = probeMode ? DbPipeJoin::JK_PROBE : DbPipeJoin::JK_FULL;
    DbPipeJoin *inner = mapHasLines
                            ? new DbPipeJoin(revSide, haveSide, "REdfile/HAdfile,MEcfile/HAcfile", DbPipeJoin::JK_FULL)
                            : new DbPipeJoin(revSide, haveSide, "REdfile/HAdfile", kind);
    // JJdfile carries the joined depot file even when the revision side is missing, so the outer
    // join can key on it for have-only rows.
    inner->SetKeyColumn("JJdfile");
    const DbRecord &il = *inner->Layout();
    DbPipe *innerSide = new InnerSide(inner, il.LookupField(StrRef("MEcfile")), il.FindField("HAcfile"), &innerWhich);
    if (q.exactChange && (q.opened || q.shelved)) {
        DmrWorking key;
        key.WOchange = q.change;
        openSide = new DmPipeRestrictCopy(openSide, &key, "WOchange");
    }
    DbPipeJoin *outer;
    if (mapHasLines) {
        // openRows is ordered by depot file alone, while this join also keys on the client file,
        // so rows of one depot file need ordering by it.
        openSide = new DbPipeSort(openSide, "WOdfile,WOcfile", ls.KeepAlive());
        outer = new DbPipeJoin(innerSide, openSide, "JJdfile/WOdfile,MEcfile/WOcfile", kind);
    } else {
        outer = new DbPipeJoin(innerSide, openSide, "JJdfile/WOdfile", kind);
    }
    chain.reset(outer);

    // The head of a moved-from file, one probe per move/add row.
    DbPipe *moved;
    // Without locks the head is taken from db.rev itself: the rows are limited by the highest
    // committed change, unless that is 0, and then cut to one per file. With locks the two head
    // tables are merged instead.
    if (lockless) {
        moved = new DbPipeDb(&ls, TBL_REV, DbLockSet::PEEK, 0);
        Error ce;
        int ceiling = args.MaxCommitChange(&ce);
        DmrRev key;
        key.REchange = ceiling;
        if (Tunables::Get(DT_PEEK) > 2) DebugPrintf("Peek (restrict rev): %d\n", ceiling);
        if (ceiling) moved = new DmPipeRestrictCopy(moved, &key, "REchange=l");
        moved = new DbPipeUniq(moved, "REdfile");
    } else {
        moved = new DbPipeMerge(new DbPipeDb(&ls, TBL_REVHX, DbLockSet::READ, 0),
                                new DbPipeDb(&ls, TBL_REVDX, DbLockSet::READ, 0), "REdfile", 0);
    }
    movedLookup.reset(new DbPipeProbe(*openRows, moved, "WOmfile/REdfile"));

    // The chain, haveLookup, movedLookup and lazyPipe have been built on this set by now, so one
    // Lock covers them and Merge can probe them up to UnlockAll.
    if (!ls.Lock(e)) return;
    Merge(args, chain.get(), outer, e);
    // The main chain's tables go now; its reasons stay for NoRows.
    ls.UnlockAll();
}

// Folds joined rows into results. cur is the result a row goes into; prev is the first result with
// a revision of the latest such file, kept so that later rows with client data alone can find it.
// Indexes are kept beside the pointers because growing the array can move the rows.
void DmFstatData::Merge(DmFileArgs &args, DbPipe *main, DbPipeJoin *outer, Error *e) {
    ViewMap *limitMap = args.LimitMap();
    const DbRecord &l = *main->Layout();
    ChainRow c;
    c.Init(l);
    void *row = l.NewRecord();
    DmpFstatResult *cur = nullptr, *prev = nullptr;
    int curIndex = -1, prevIndex = -1;
    const bool andCheck = mapHasLines && !q.sinceChange && (q.shelved || !q.expandsAndmaps);
    while (main->Fetch(row, e)) {
        if (e->GetSeverity() > E_WARN) break;
        if (!q.sort && limit == 0 && q.limit > 0 && results->Count() >= q.limit) break;
        const int ow = outer->Which();
        // Bit 1 of a join's mask stands for its left side and bit 4 for its right. innerWhich
        // counts just when the outer row has a left side, as it may otherwise belong to a row the
        // outer join still holds. With ow 5 and innerWhich 5 all of R, H and W are set; with ow 4
        // just W is, whatever innerWhich says.
        const int in = (ow & 1) ? innerWhich : 0;
        bool R = in & 1, H = in & 4, W = ow & 4;
        DmrRev &rv = c.Rev(row);
        DmrHave &hv = c.Have(row);
        DmrWorking &wk = c.Work(row);
        if (Tunables::Get(DT_DMC) > 2) {
            DebugPrintf("fstat %d: ", (R ? 1 : 0) | (H ? 2 : 0) | (W ? 4 : 0));
            l.Dump(row);
        }
        if (q.have && !H) continue;
        if (q.opened && !W) continue;
        // With map lines a row without a revision is let through, because it may belong to a
        // result that has one or will get one. When such a row is for another file than cur, and
        // cur still has no revision, cur is given up and removed if it is the last result.
        if (probeMode && !R) {
            if (!mapHasLines) continue;
            if (cur && !cur->isInDepot &&
                ((H && !Same(cur->REdfile, hv.HAdfile)) || (W && !Same(cur->REdfile, wk.WOdfile)))) {
                if (curIndex == results->Count() - 1) results->RemoveLast();
                if (prevIndex == curIndex) prev = nullptr, prevIndex = -1;
                cur = nullptr;
                curIndex = -1;
            }
        }
        // A file opened at #3 with #3 listed is dropped here; opened at #2 with #3 listed it
        // stays.
        if (q.notAtHead && (!R || wk.WOhrev == rv.RErev)) continue;
        // Under a ditto line one depot file can have several client files. The side of a row
        // counts if its client file is the one Translate gives for the depot path, and is switched
        // off if it is another. A row that loses its last side is skipped.
        if (andCheck) {
            if (R && c.Mflag(row) == MapDitto) {
                StrBuf t;
                if (limitMap->Translate(LHS, rv.REdfile, t) && !Same(t, c.Cfile(row))) R = false;
            }
            if (H && LineType(limitMap, RHS, hv.HAcfile) == MapDitto) {
                StrBuf t;
                if (limitMap->Translate(LHS, hv.HAdfile, t) && !Same(t, hv.HAcfile)) H = false;
            }
            if (!R && !H && !W) continue;
        }
        // Which result row this joined row belongs to.
        bool fresh = false;
        // The tests are tried in order: a revision joins a client-only result of its file; a
        // repeat of the same revision and client file joins cur; a row without a revision joins
        // prev; a have row under a plain line takes over a ditto result. Anything else opens a new
        // result. Say //d/a#3 came with client file //c/a, and then an opened row for //d/a at
        // //c/b without a revision: the first two tests need R and fail, the third matches prev,
        // and one result is both in the depot and opened.
        if (cur && R && (cur->isOnClient || cur->isOpened) && !cur->isInDepot && Same(cur->REdfile, rv.REdfile)) {
        } else if (cur && R && cur->isInDepot && Same(cur->REdfile, rv.REdfile) && cur->RErev == rv.RErev &&
                   Same(cur->MEcfile, c.Cfile(row))) {
        } else if (!R && prev && prev->isInDepot &&
                   ((H && Same(prev->REdfile, hv.HAdfile)) || (W && Same(prev->REdfile, wk.WOdfile)))) {
            cur = prev;
            curIndex = prevIndex;
        } else if (!q.expandsAndmaps && cur && mapHasLines && cur->isInDepot && H && Same(cur->REdfile, hv.HAdfile) &&
                   cur->mapFlag == MapDitto && c.Mflag(row) != MapDitto) {
        } else {
            void *n = results->NewChecked(e);
            if (!n) break;
            cur = static_cast<DmpFstatResult *>(n);
            curIndex = results->Count() - 1;
            fresh = true;
            // The array may have moved its row pointers: find prev again.
            if (prevIndex >= 0) prev = Row(prevIndex);
        }
        if (e->GetSeverity() > E_WARN) break;
        // This is read before the flags change. A result that already had client data took its
        // client file and map flag from there, and the view's values for the revision must not
        // replace them.
        const bool hadClientSide = cur->isOnClient || cur->isOpened;
        cur->isInDepot = cur->isInDepot || R;
        cur->isOnClient = cur->isOnClient || H;
        cur->isOpened = cur->isOpened || W;
        if (R) {
            CopyRevColumns(*cur, rv);
            cur->isMapped = c.Cfile(row).Length() > 0;
            if (!hadClientSide || (!q.expandsAndmaps && H && cur->mapFlag == MapDitto && c.Mflag(row) != MapDitto)) {
                cur->mapFlag = c.Mflag(row);
                cur->MEcfile.Set(c.Cfile(row));
                cur->changeView.Set(c.Cmap(row));
            }
            if (q.sort || q.typeColumn) cur->NEtype.Set(DmvFileType::Fmt(cur->REtype, q.typeModifiers));
            if (!prev || !Same(prev->REdfile, cur->REdfile)) {
                prev = cur;
                prevIndex = curIndex;
            }
        } else if (fresh && q.sort) {
            // A new result without a revision has nothing to sort by, so fixed values give it a
            // definite place in orders by size, date or revision.
            cur->REsize = -1;
            cur->REdate = 0;
            cur->RErev = 0;
        }
        cur->resolvedCount = cur->unresolvedCount = cur->reresolvableCount = 0;
        cur->lockFirst = cur->lockEnd = 0;
        cur->lockState = 0;
        const DmAction act = wk.WOaction;
        // An open that started from a revision gives that one, even over the have row: have #2 and
        // opened for edit at #3 gives 3. For add, branch and import NEhrev is left as it was,
        // because isOpened is already set and both later tests fail.
        if (W && act != ActAdd && act != ActBranch && act != ActImport) cur->NEhrev = wk.WOhrev;
        else if (H && !cur->isOpened) cur->NEhrev = hv.HArev;
        else if (!cur->isOnClient && !cur->isOpened) cur->NEhrev = 0;
        if (W) {
            openedRows++;
            cur->openAction = wk.WOaction;
            cur->NEwrev = wk.WOwrev;
            cur->openChange = wk.WOchange;
            cur->openType = wk.WOtype;
            cur->openUser.Set(wk.WOuser);
            cur->openTraitLot = wk.WOtraitlot;
            cur->openModTime = wk.WOmodtime;
            cur->REdfile.Set(wk.WOdfile);
            cur->movedFile.Set(wk.WOmfile);
            // The charset sits in bits 24 to 30 of WOstatus: 0x05000000 gives 5. The mask drops
            // bit 31, which would otherwise come along with the shift.
            cur->openCharset = (wk.WOstatus >> 24) & 0x7f;
            // An opened row has the real client path, so its map line is looked up from the client
            // side. The WOcfile of a shelved row is a //N/ path instead, so without a revision the
            // client path is translated from the depot path. Where no line maps the file, mapFlag
            // is 1.
            if (!q.shelved) {
                cur->MEcfile.Set(wk.WOcfile);
                StrBuf t;
                cur->isMapped = limitMap && limitMap->Translate(LHS, cur->REdfile, t) ? 1 : 0;
                int type = LineType(limitMap, RHS, wk.WOcfile);
                cur->mapFlag = type >= 0 ? type : 1;
            } else if (!R) {
                StrBuf t;
                ViewMapEntry *line = limitMap ? limitMap->Translate(LHS, cur->REdfile, t) : nullptr;
                cur->MEcfile.Set(t);
                cur->isMapped = line ? 1 : 0;
                cur->mapFlag = line ? (int)line->Type() : 1;
            }
            // The type text is made again here, since a file without a revision takes its type
            // from the opened row and could not have had one before.
            if (q.sort || q.typeColumn) {
                if (!cur->isInDepot) cur->REtype = cur->openType;
                cur->NEtype.Set(DmvFileType::Fmt(cur->REtype, q.typeModifiers));
            }
            if (act == ActMoveAdd) {
                movedLookup->Probe(&wk);
                DmrRev m;
                if (movedLookup->Fetch(&m, e)) cur->movedRev = m.RErev;
            }
        } else if (H) {
            // The have row's client path replaces the one from the view, as it tells where the
            // file was synced to. isMapped is left alone when the result has a revision, because
            // it was set from the view then.
            cur->MEcfile.Set(hv.HAcfile);
            int type = LineType(limitMap, RHS, hv.HAcfile);
            if (type >= 0) {
                cur->mapFlag = type;
                if (!cur->isInDepot) cur->isMapped = 1;
            } else {
                cur->mapFlag = 1;
                if (!cur->isInDepot) cur->isMapped = 0;
            }
            if (!R) cur->REdfile.Set(hv.HAdfile);
        }
        // With #5 listed and #3 on the client, digest, size, trait lot and lazy flag become those
        // of #3, while RErev stays 5. If the lookup finds nothing, the values of the listed
        // revision remain.
        if (haveLookup && H && (!cur->isInDepot || hv.HArev != cur->RErev)) {
            haveLookup->Probe(&hv);
            DmrRev h;
            if (haveLookup->Fetch(&h, e)) {
                memcpy(cur->REdigest, h.REdigest, sizeof cur->REdigest);
                cur->REsize = h.REsize;
                cur->REtraitlot = h.REtraitlot;
                cur->REalazy = h.REalazy;
            }
        }
        if (q.shelved) {
            memcpy(cur->REdigest, wk.WOdigest, sizeof cur->REdigest);
            cur->REsize = wk.WOsize;
        }
        // Lists the other depot files that share this revision's archive file and archive
        // revision. A revision that is a lazy copy itself gets none. The result keeps an index
        // range into lazyRows, which still holds after results are sorted or copied.
        if (lazyPipe) {
            cur->lazyFirst = lazyRows->Count();
            if (R && !(rv.REalazy & 1)) {
                lazyPipe->Position(&rv);
                DmrRev z;
                while (lazyPipe->Fetch(&z, e)) {
                    if (!Same(z.REdfile, rv.REdfile) && Same(z.REafile, rv.REafile) && Same(z.REarev, rv.REarev))
                        lazyRows->Put(&z, e);
                    z = DmrRev();
                }
            }
            cur->lazyEnd = lazyRows->Count();
        }
        if (!cur->MEcfile.Length()) {
            cur->mapFlag = 1;
            StrBuf t;
            cur->isMapped = limitMap && limitMap->Translate(LHS, cur->REdfile, t) ? 1 : 0;
        }
        if (e->GetSeverity() > E_WARN) break;
        l.FreeRecord(row);
        row = l.NewRecord();
    }
    // The breaks above all come before the record is freed and replaced, so exactly one live
    // record is left here on each way out of the loop.
    l.FreeRecord(row);
    if (!probeMode) return;
    // Only files with revisions stay. Removing just the last row, as the
    // merge does along the way, would keep a have or opened row without a
    // revision that a row with one follows.
    bool all = true;
    for (int i = 0; i < results->Count() && all; i++) all = Row(i)->isInDepot != 0;
    if (all) return;
    // The rows are copied to a new array with the same layout and owner. Their lazy ranges stay
    // valid, because they point into lazyRows and not into results; locks and resolves are read
    // later, from the new array.
    auto kept = std::make_unique<DbArray>(*results, resultOwner);
    for (int i = 0; i < results->Count(); i++)
        if (Row(i)->isInDepot) kept->New(Row(i));
    results = std::move(kept);
}

void DmFstatData::ReadLocks(DmFileArgs &args, Error *e) {
    bool excl = false;
    const SvcMask services = args.Services() ? args.Services()->ServerServices() : SvcMask();
    // The exclusive table is opened when the server runs one of these services and at least one
    // result has an exclusive type; otherwise the extra probe is spared.
    if (services & (SvcLocalOpens | SvcDistributedMaster)) {
        for (int i = 0; i < Count() && !excl; i++) excl = (Row(i)->REtype & ExclusiveOpen) != 0;
    }
    Rewind();
    DbLockSet ls(dm->Env(), args.Caller());
    const DbRecord &rl = *results;
    DbPipe *locks = new DbPipeDb(&ls, dm->LocksTable(), DbLockSet::PEEK, 0);
    std::unique_ptr<DbPipe> lockProbe(new DbPipeProbe(rl, locks, "REdfile/LOdfile"));
    std::unique_ptr<DbPipe> exclProbe;
    if (excl) exclProbe.reset(new DbPipeProbe(rl, new DbPipeDb(&ls, TBL_EXCL, DbLockSet::PEEK, 0), "REdfile/EXdfile"));
    if (!ls.Lock(e)) return;
    for (int i = 0; i < Count() && !e->Test(); i++) {
        DmpFstatResult &r = *Row(i);
        // The range starts out empty, so a row skipped below shows no locks.
        r.lockFirst = r.lockEnd = lockRows->Count();
        r.lockState = 0;
        if (!r.isInDepot && !r.isOpened) continue;
        int taken = 0;
        lockProbe->Probe(&r);
        DmrLocks lk;
        while (lockProbe->Fetch(&lk, e)) {
            // Rows of other clients are kept for NextLock, while this client's own row just sets
            // lockState: 1 when it is locked, against 2 for a lock held elsewhere. An own row that
            // is not locked leaves taken at 0, so the exclusive table is still asked.
            const bool ours = Same(lk.LOclient, clientName);
            if (!ours) {
                lockRows->Put(&lk, e);
                if (lk.LOislocked & 1) r.lockState = 2;
                taken++;
            } else if (lk.LOislocked & 1) {
                r.lockState = 1;
                taken++;
            }
            lk = DmrLocks();
        }
        // No lock row answered for an exclusive file, so its holder is turned into one, with
        // action edit. The holder is left out when it is this client and the file is opened here,
        // since that open is already part of the result. lockState does not change.
        if (!taken && exclProbe && (r.REtype & ExclusiveOpen) && !e->Test()) {
            exclProbe->Probe(&r);
            DmrExcl x;
            if (exclProbe->Fetch(&x, e) && (!r.isOpened || !Same(x.EXclient, clientName))) {
                DmrLocks made;
                made.LOdfile.Set(x.EXdfile);
                made.LOclient.Set(x.EXclient);
                made.LOuser.Set(x.EXuser);
                made.LOaction = ActEdit;
                lockRows->Put(&made, e);
            }
        }
        r.lockEnd = lockRows->Count();
    }
    Rewind();
}

void DmFstatData::ReadResolves(DmFileArgs &args, bool shelved, int change, bool keep, Error *e) {
    // Resolves hang on opened files, so without one nothing is read and the ranges are not set;
    // NextResolve tests openedRows for the same reason.
    if (!openedRows) return;
    DbLockSet ls(dm->Env(), args.Caller());
    DbPipe *p;
    if (shelved) p = DmOpenTablePipe(ls, TBL_RESOLVEX, "RStfile", 1);
    else p = new DbPipeDb(&ls, dm->ResolveTable(), DbLockSet::PEEK, 0);
    const DbRecord &resl = *GetSchemas().resolve;
    std::unique_ptr<DbPipe> probe(new DmPipeResolveHow(new DbPipeProbe(resl, p, "RStfile")));
    if (!ls.Lock(e)) return;
    DmrResolve key;
    for (int i = 0; i < Count() && !e->Test(); i++) {
        DmpFstatResult &r = *Row(i);
        r.resolveFirst = r.resolveEnd = resolveRows->Count();
        // The empty range set above stands for files that are not opened.
        if (!r.isOpened) continue;
        key = DmrResolve();
        if (shelved) {
            StrBuf k;
            k << "//" << change << "/" << (r.REdfile.Text() + (r.REdfile.Length() ? 1 : 0));
            key.RStfile.Set(k);
        } else {
            key.RStfile.Set(r.MEcfile);
        }
        probe->Probe(&key);
        DmrResolve rs;
        while (probe->Fetch(&rs, e)) {
            // Odd-numbered bits of RSstate count as resolved and even-numbered ones as unresolved,
            // so one record can add to both: 0x6 has bits 1 and 2 set and raises each count by
            // one. A resolved record can be resolved again if bit 1 is set and it was a merge,
            // copy, ignore or edit. The counts are made whether or not keep stores the records.
            if (rs.RSefrev > 0) {
                if (rs.RSstate & 0x2AAA) r.resolvedCount++;
                if (rs.RSstate & 0x1555) r.unresolvedCount++;
                if ((rs.RSstate & 2) && (rs.RShow == HowMergeFrom || rs.RShow == HowCopyFrom ||
                                         rs.RShow == HowIgnored || rs.RShow == HowEditFrom))
                    r.reresolvableCount++;
                if (keep) resolveRows->Put(&rs, e);
            }
            rs = DmrResolve();
        }
        r.resolveEnd = resolveRows->Count();
    }
    Rewind();
}

void DmFstatData::Sort(const char *spec, int mode) {
    DbRecord order;
    order.SetOrder(*results, spec);
    // Lock, lazy and resolve ranges are stored in the rows and move with them, so sorting may come
    // before or after the passes that fill them.
    results->Sort(order, mode);
}

const DmpFstatResult *DmFstatData::Next(bool resolvedOnly, bool unresolvedOnly, Error *) {
    // The limit is held against the position in results, so rows passed over by the two filters
    // count towards it. It applies to sorted queries; for the others limit is 0.
    if (limit > 0 && readIndex >= limit) {
        readIndex++;
        return nullptr;
    }
    while (readIndex < Count()) {
        DmpFstatResult *r = Row(readIndex++);
        if (resolvedOnly && !r->resolvedCount) continue;
        if (unresolvedOnly && !r->unresolvedCount) continue;
        given++;
        // The cursors are set anew for each row handed out, so a row's locks, lazy copies and
        // resolves have to be read before the next call.
        lockNext = r->lockFirst, lockEndAt = r->lockEnd;
        lazyNext = r->lazyFirst, lazyEndAt = r->lazyEnd;
        resolveNext = r->resolveFirst, resolveEndAt = r->resolveEnd;
        return r;
    }
    return nullptr;
}

const DmrLocks *DmFstatData::NextLock() {
    if (lockNext >= lockEndAt) return nullptr;
    return static_cast<const DmrLocks *>(lockRows->Get(lockNext++));
}

const DmrResolve *DmFstatData::NextResolve() {
    if (!openedRows || resolveNext >= resolveEndAt) return nullptr;
    return static_cast<const DmrResolve *>(resolveRows->Get(resolveNext++));
}

const DmrRev *DmFstatData::NextLazyCopy() {
    if (lazyNext >= lazyEndAt) return nullptr;
    return static_cast<const DmrRev *>(lazyRows->Get(lazyNext++));
}

const StrPtr *DmFstatData::GetDescription(int change, StrBuf &out, Error *) {
    // Null means no description: no row was given yet, or the change or its text could not be
    // read. Errors stay in a local Error and do not reach the caller.
    if (!given || !dm) return nullptr;
    Error le;
    DmrChange ch;
    if (dm->GetChange(change, ch, 1, &le) <= 0 || le.Test()) return nullptr;
    // Another user's restricted change keeps its description unless the
    // caller may list all of the change's root.
    const bool mayView = accessMap && ch.CHroot.Length() && accessMap->Check(LHS, ch.CHroot);
    if ((ch.CHstatus & 0x04) && !Same(ch.CHuser, callerUser) && !mayView) {
        out.Set("<description: restricted, no permission to view>\n");
        return &out;
    }
    DmrDesc d;
    // The text is looked up by the change's CHkey and not by its number, so the change row has to
    // be read first. It is fetched after the restriction test, so a withheld description is not
    // read at all.
    d.DEkey = ch.CHkey;
    if (dm->GetDesc(d, 1, &le) <= 0 || le.Test()) return nullptr;
    out.Set(d.DEdesc);
    return &out;
}

void DmFstatData::NoRows(const StrPtr &arg, Error *e) {
    // Rows that were found but filtered out by Next do not count as given. The chain is still
    // there after its tables were unlocked, so its reason for ending empty can be asked here.
    if (given) return;
    if (mapEmpty) {
        e->Set(MsgDmPipe::NoSuchFile) << arg;
        return;
    }
    DmNoRowsError(e, endReasonSource ? chain.get() : nullptr, 0, MsgDmPipe::NoSuchFile, &arg, nullptr);
}
