/*
 * Sorts the revisions of a file argument by whether they can move into or out of an archive depot,
 * then writes the moves to the revision tables in batches. The constructor reads the matching
 * revisions into rows under read locks and gives each a state. CheckPendingResolves can then take
 * rows out of ARCHIVED, so it has to run before the archive commit and before ReportNone. Commit
 * takes new write locks for each batch and changes just the rows whose state fits its mode. Next
 * and Commit share one cursor.
 */
#include "dmc/archive/dmarchive.h"

#include <algorithm>
#include <cstring>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpipelazy.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/archive/dmretype.h"
#include "dmc/archive/msgdmarchive.h"
#include "map/viewmap.h"
#include "schema/dbpipe.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"

namespace {

constexpr int DEPOT_LOCAL = 0, DEPOT_STREAM = 3, DEPOT_ARCHIVE = 4;
constexpr int MOD_DELTA = 0;

// Depot file ascending, revision descending: the order of the access pipe.
bool Before(const DmrRev &a, const StrPtr &file, int rev) {
    // For one file at revisions 7, 5 and 3 and a key revision of 5, only 7 counts as before, so
    // lower_bound lands on 5.
    int c = StrPtr::SCompare(a.REdfile, file);
    return c ? c < 0 : a.RErev > rev;
}

}   // namespace

// The depot must be listed with the archive type before a map is built. On success the caller owns
// the returned map; null means none was made.
ViewMap *DmArchiveDepotMap(Dm *dm, const StrPtr &depot, Error *e) {
    std::unique_ptr<DbPipe> list(dm->ListDepots(e));
    if (!list || e->Test()) return nullptr;
    std::unique_ptr<DbArray> depots(list->ToArray(e));
    if (!depots || e->Test()) return nullptr;
    bool found = false;
    for (int i = 0; i < depots->Count() && !found; i++) {
        const DmrDepot &d = *(const DmrDepot *)depots->Get(i);
        found = d.DPtype == DEPOT_ARCHIVE && !StrPtr::SCompare(d.DPname, depot);
    }
    if (!found) {
        e->Set(MsgDmArchive::NotArchiveDepot) << depot;
        return nullptr;
    }
    auto map = std::make_unique<ViewMap>();
    for (int i = 0; i < depots->Count(); i++) {
        const DmrDepot &d = *(const DmrDepot *)depots->Get(i);
        if (d.DPtype != DEPOT_LOCAL && d.DPtype != DEPOT_STREAM) continue;
        StrBuf left, right;
        MakeDepotWild(left, d.DPname);
        // With archive depot arch, the files of depot main go under //arch/main/, so equal paths
        // in two depots do not collide.
        right << "//" << depot << "/" << d.DPname << "/...";
        map->Insert(left, right);
    }
    return map.release();
}

DmArchiveData::DmArchiveData(DmFileArgs &args, const StrPtr &depot, ViewMap *archiveMap, int m, bool forceText,
                             bool notKeepHead, bool prev, Error *e)
    : dm(args.GetDm()), mode(m), preview(prev) {
    (void)depot;
    DmRefuseTaskStreams(args, "archive", e);
    if (e->Test()) return;
    ViewMap *map = args.ArgLimit();
    if (!map || !map->Count()) {
        // rows stays empty on this path, and ReportNone uses the saved reason to explain it.
        mapEmpty = true;
        emptyReason = map ? map->EmptyReason() : nullptr;
        return;
    }
    const DbLockSet::Mode lock = DbLockSet::ReadMode(preview);
    ls = std::make_unique<DbLockSet>(dm->Env(), args.Caller());
    access.reset(DmOpenAccessPipe(*ls, args, args, map, 0, DMK_ALL));
    if (!access) return;
    DmPipeLazy lazy(*ls, dm, preview, e);
    if (e->Test()) return;
    DbTable *revbx = ls->GetDb(TBL_REVBX, lock);
    DbTable *revhx = ls->GetDb(TBL_REVHX, lock);
    DbTable *revdx = ls->GetDb(TBL_REVDX, lock);
    DbTable *traits = ls->GetDb(TBL_TRAITS, lock);
    // The pipes and tables are set up on ls before this point, so one Lock call covers them.
    if (!ls->Lock(e)) return;

    DmrRev r;
    while (access->Fetch(&r, e)) {
        DmpBucket b;
        b.rev = r;
        r = DmrRev();
        // Files of other kinds of depot have no place in the archive depot.
        if (!archiveMap || !archiveMap->Translate(LHS, b.rev.REdfile, b.archiveFile)) continue;
        DmrRev stored;
        stored.REdfile.Set(b.archiveFile);
        stored.RErev = b.rev.RErev;
        // The key is the archive path plus the revision number; a hit fills stored with the whole
        // bucket row.
        bool inBucket = revbx->Get(&stored, e) != 0;
        if (e->Test()) break;
        if (inBucket) {
            b.bucket = stored;
            b.state = RESTORED;
            archived++;
            b.head = IsHead(b.rev, revhx, revdx, e);
        } else {
            // The copy is taken while rev still has its own action. Commit later overwrites the
            // action in rev, and a restore gets it back from this row.
            b.bucket = b.rev;
            b.bucket.REdfile.Set(b.archiveFile);
            b.bucket.REafile.Set(b.archiveFile);
            // The first match decides: without forceText, a deleted revision stored as a delta
            // becomes TYPE, not DELETED.
            if (!forceText && (b.rev.REatype & 0xf) == MOD_DELTA) b.state = TYPE;
            else if (DmActionDeletes(b.rev.REaction)) b.state = DELETED;
            else if (b.rev.REalazy & 1) b.state = LAZY;
            else {
                b.state = ARCHIVED;
                b.head = IsHead(b.rev, revhx, revdx, e);
                if (!notKeepHead && b.head) b.state = HEAD;
            }
            if (b.state == ARCHIVED) {
                lazy.Position(&b.rev);
                DmrRev user;
                // A row for the revision itself does not count. One for another file or revision
                // means the content is shared, so the revision has to stay.
                while (lazy.Fetch(&user, e)) {
                    if (StrPtr::SCompare(user.REdfile, b.rev.REdfile) || user.RErev != b.rev.RErev) b.state = BRANCHED;
                    user = DmrRev();
                }
            }
            if (b.state == ARCHIVED && b.rev.REtraitlot) {
                DmrTraits t;
                t.TTtraitlot = b.rev.REtraitlot;
                t.TTname.Set("archiveBucket");
                if (traits->Get(&t, e)) b.state = BUCKETED;
            }
            if (b.state == ARCHIVED) toArchive++;
        }
        if (e->Test()) break;
        // Rows keep the order of the access pipe, which the binary search in CheckResolves depends
        // on.
        rows.push_back(std::move(b));
    }
    ls->UnlockAll();
}

DmArchiveData::~DmArchiveData() {
    access.reset();
    ls.reset();
}

bool DmArchiveData::IsHead(const DmrRev &r, DbTable *revhx, DbTable *revdx, Error *e) {
    // Revisions of a file arrive together, so remembering the last head found saves a lookup for
    // each further revision.
    if (headFile.Length() && !StrPtr::SCompare(headFile, r.REdfile)) return headRev == r.RErev;
    DmrRev h;
    h.REdfile.Set(r.REdfile);
    int found = revhx->Get(&h, e);
    // Archiving moves a head row from revhx to revdx, so a miss in the first table leads to the
    // second, with a fresh key.
    if (!found && !e->Test()) {
        h = DmrRev();
        h.REdfile.Set(r.REdfile);
        found = revdx->Get(&h, e);
    }
    if (!found || e->Test()) return false;
    headFile.Set(h.REdfile);
    headRev = h.RErev;
    return headRev == r.RErev;
}

void DmArchiveData::CheckPendingResolves(DmFileArgs &args, Error *e) {
    // A row marked here is no longer ARCHIVED, so the shelf pass skips it and the workspace
    // resolve is the one reported.
    CheckResolves(args, TBL_RESOLVE, e);
    CheckResolves(args, TBL_RESOLVEX, e);
}

void DmArchiveData::CheckResolves(DmFileArgs &args, int table, Error *e) {
    if (e->Test() || !toArchive) return;
    DbLockSet locks(dm->Env(), args.Caller());
    DbTable *t = locks.GetDb(table, DbLockSet::ReadMode(preview));
    if (!locks.Lock(e)) return;
    const int to = table == TBL_RESOLVEX ? SHELVING : RESOLVING;
    DbCursor cur(t);
    DmrResolve res;
    while (cur.Next(&res, e)) {
        // The first row of the from-file at or below the end revision,
        // then down to the start revision.
        auto at = std::lower_bound(rows.begin(), rows.end(), res, [](const DmpBucket &b, const DmrResolve &k) {
            return Before(b.rev, k.RSffile, k.RSefrev);
        });
        // A resolve of revisions 3 to 5 over rows 7, 5, 4, 3, 2 starts at 5, marks 5, 4 and 3, and
        // stops at 2.
        for (; at != rows.end() && !StrPtr::SCompare(at->rev.REdfile, res.RSffile) && at->rev.RErev >= res.RSsfrev;
             ++at) {
            if (at->state != ARCHIVED) continue;
            at->state = to;
            at->toFile.Set(res.RStfile);
            // Keeps the count equal to the number of ARCHIVED rows, which ReportNone tests.
            toArchive--;
        }
        res = DmrResolve();
    }
    locks.UnlockAll();
}

void DmArchiveData::Commit(int m, int batch, Error *e) {
    // With a batch of zero the inner loop would never advance the cursor, and the outer one would
    // not end.
    if (batch < 1) batch = 1;
    const int target = m == ARCHIVE ? ARCHIVED : RESTORED;
    cursor = 0;
    while (cursor < rows.size() && !e->Test()) {
        // Each pass has its own lock set: 250 matching rows with a batch of 100 take three passes.
        DbLockSet locks(dm->Env());
        DbTable *rev = locks.GetDb(TBL_REV, DbLockSet::WRITE);
        DbTable *revbx = locks.GetDb(TBL_REVBX, DbLockSet::WRITE);
        DbTable *revhx = locks.GetDb(TBL_REVHX, DbLockSet::WRITE);
        DbTable *revdx = locks.GetDb(TBL_REVDX, DbLockSet::WRITE);
        if (!locks.Lock(e)) return;
        int done = 0;
        while (done < batch && cursor < rows.size() && !e->Test()) {
            DmpBucket &b = rows[cursor++];
            // Rows in other states advance the cursor but use up none of the batch.
            if (b.state != target) continue;
            done++;
            if (m == ARCHIVE) {
                b.rev.REaction = ActArchive;
                revbx->Put(&b.bucket, e);
                if (!e->Test()) rev->Put(&b.rev, e);
                if (!e->Test() && b.head) {
                    // The head row changes tables, so an archived head is found in revdx and no
                    // longer in revhx.
                    revhx->Delete(&b.rev, e);
                    if (!e->Test()) revdx->Put(&b.rev, e);
                }
            } else if (m == RESTORE) {
                b.rev.REaction = b.bucket.REaction;
                rev->Put(&b.rev, e);
                if (!e->Test() && b.head) {
                    revdx->Delete(&b.rev, e);
                    if (!e->Test()) revhx->Put(&b.rev, e);
                }
                // The bucket row goes last, so an error in an earlier write leaves it in place.
                if (!e->Test()) revbx->Delete(&b.bucket, e);
            } else {
                b.rev.REaction = ActPurge;
                rev->Put(&b.rev, e);
                // Archiving already put the head row in revdx; this writes it again with the purge
                // action.
                if (!e->Test() && b.head) revdx->Put(&b.rev, e);
                if (!e->Test()) revbx->Delete(&b.bucket, e);
            }
        }
        locks.UnlockAll();
    }
    cursor = 0;
}

void DmArchiveData::ReportArchiving(const DmpBucket &b, Error *e) {
    e->Set(MsgDmArchive::Archiving) << b.rev.REdfile << FmtRevSpec(b.rev.RErev) << b.archiveFile;
}

void DmArchiveData::ReportRestoring(const DmpBucket &b, Error *e) {
    e->Set(MsgDmArchive::Restoring) << b.rev.REdfile << FmtRevSpec(b.rev.RErev) << b.archiveFile;
}

void DmArchiveData::ReportPurged(const DmpBucket &b, Error *e) {
    e->Set(MsgDmArchive::Purged) << b.bucket.REdfile << FmtRevSpec(b.bucket.RErev);
}

void DmArchiveData::ReportSkipped(const DmpBucket &b, Error *e) {
    const ErrorId *id = nullptr;
    switch (b.state) {
    case HEAD: id = &MsgDmArchive::SkipHead; break;
    case TYPE: id = &MsgDmArchive::SkipDelta; break;
    case LAZY: id = &MsgDmArchive::SkipLazy; break;
    case BRANCHED: id = &MsgDmArchive::SkipShared; break;
    case BUCKETED: id = &MsgDmArchive::SkipTrait; break;
    case RESOLVING: id = &MsgDmArchive::SkipClientResolve; break;
    case SHELVING: id = &MsgDmArchive::SkipShelfResolve; break;
    // Leaves e untouched, so deleted revisions, among others, are passed over silently.
    default: return;
    }
    e->Set(*id) << b.rev.REdfile << FmtRevSpec(b.rev.RErev);
    if (b.state == RESOLVING || b.state == SHELVING) *e << b.toFile;
}

const char *DmArchiveData::ReasonName(int state) {
    static const char *const names[] = {"none",     "archived", "restored", "head",      "type",    "lazy",
                                        "branched", "bucketed", "delete",   "resolving", "shelving"};
    // The names follow the order of State, so 4 gives "type". A new state needs a name at the same
    // position; out-of-range values give "none".
    return state >= 0 && state <= SHELVING ? names[state] : "none";
}

void DmArchiveData::ReportNone(const StrPtr &arg, Error *e) {
    if (rows.empty()) {
        if (mapEmpty && emptyReason) e->Set(*emptyReason) << arg;
        else DmNoRowsError(e, access.get(), 0, MsgDmArchive::NoSuchFiles, &arg, nullptr);
        return;
    }
    // Rows were found, but none that this mode can use. If there is work to do, e is left as it
    // was.
    if (mode == ARCHIVE && !toArchive) e->Set(MsgDmArchive::NoneToArchive) << arg;
    else if (mode == RESTORE && !archived) e->Set(MsgDmArchive::NoneToRestore) << arg;
    else if (mode == PURGE && !archived) e->Set(MsgDmArchive::NoneToPurge) << arg;
}
