/*
 * Fills an array with one batch of revision rows under read locks, then works on that copy. The
 * constructor picks the pipe for its kind, filters the rows by mode and notes where the next batch
 * begins, and Next then walks the array. The pipe outlives the scan because ReportNone still needs
 * it to explain an empty batch. WriteBack is static and shares nothing with the batch: it opens a
 * lock set of its own and compares the stored row with the one handed out before it changes
 * anything.
 */
#include "dmc/archive/dmverify.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/archive/msgdmverify.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipe.h"
#include "schema/dbpipedb.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"

namespace {

// Sixteen zero bytes stand for a digest that was never recorded. The constructor blanks digests to
// this same value to make a row count as having none.
bool HasDigest(const DmrRev &r) {
    static const unsigned char none[16] = {};
    return memcmp(r.REdigest, none, sizeof none) != 0;
}

bool SameRow(const DmrRev &a, const DmrRev &b) {
    return a.REdfile == b.REdfile && a.RErev == b.RErev && a.REtype == b.REtype && a.REaction == b.REaction &&
           a.REchange == b.REchange && a.REdate == b.REdate && a.REmodtime == b.REmodtime &&
           !memcmp(a.REdigest, b.REdigest, sizeof a.REdigest) && a.REsize == b.REsize && a.REtraitlot == b.REtraitlot &&
           a.REalazy == b.REalazy && a.REafile == b.REafile && a.REarev == b.REarev && a.REatype == b.REatype;
}

// Report mode lists deletions too; the other modes drop them. Update mode takes a row only if
// something is left to record: an edit with a digest and size 120 is skipped, while the same row
// with size -1 is kept.
bool Keep(const DmrRev &r, int mode) {
    if (mode == DmVerifyData::MODE_REPORT) return true;
    if (DmActionDeletes(r.REaction)) return false;
    return mode == DmVerifyData::MODE_VERIFY || !HasDigest(r) || r.REsize == -1;
}

}   // namespace

DmVerifyData::DmVerifyData(DmFileArgs &args, int mode, bool oneArchive, int rowLimit, int batchSize,
                           const DmrRev *resume, DmrRev *next, int k, Error *e)
    : nextKey(next), kind(k) {
    // Created before the first return, since Next and ReportNone read the array without a null
    // test.
    rows = std::make_unique<DbArray>(*GetSchemas().rev);
    ViewMap *map = args.ArgLimit();
    if (!map || !map->Count()) {
        mapEmpty = map ? map->EmptyReason() : nullptr;
        return;
    }
    ls = std::make_unique<DbLockSet>(args.GetDm()->Env(), args.Caller());
    if (kind == KIND_REVS) {
        pipe.reset(DmOpenAccessPipe(*ls, args, args, map, 0, DMK_ALL));
    } else {
        // The table's rows under the argument (whose map already holds the
        // user's protections), then its revision limits.
        const int table = kind == KIND_ARCHIVE ? TBL_REVBX : kind == KIND_UNLOAD ? TBL_REVUX : TBL_REVSH;
        DbPipe *scan = new DbPipeMapCheck(
            new DbPipeMapScan(new DbPipeDb(ls.get(), table, DbLockSet::READ, 0), "REdfile", map, LHS), "REdfile", map,
            LHS);
        // A shelved-change limit replaces the scan with the shelf's rows:
        // those too must lie under the argument.
        DbPipe *limited = DmOpenRevPipe(scan, *ls, args, args.Limits(), map, 0, DMK_ALL, DmAccessColumns());
        if (limited) pipe.reset(new DbPipeMapCheck(limited, "REdfile", map, LHS));
    }
    // Building the pipe names its tables to the lock set, so Lock comes after it and before the
    // first Position or Fetch.
    if (!pipe || !ls->Lock(e)) return;
    if (resume) pipe->Position(resume);

    // The pipe may place us at the start of the resume key's file: rows
    // before the key were this argument's earlier batches.
    bool skipping = resume != nullptr;
    std::set<std::pair<std::string, std::string>> archives;
    int taken = 0;
    DmrRev r;
    while (pipe->Fetch(&r, e)) {
        if (skipping) {
            if (!(r.REdfile == resume->REdfile && r.RErev == resume->RErev)) {
                r = DmrRev();
                continue;
            }
            skipping = false;
        }
        // taken counts rows kept in this batch, not rows fetched. Stopping here leaves more null,
        // so MoreKey announces no further batch.
        if (rowLimit > 0 && taken >= rowLimit) break;
        // The row in hand is not stored but becomes the next batch's key. With batchSize 100, rows
        // 1 to 100 are kept and the 101st fetched becomes *nextKey. resume is no longer read by
        // now, as skipping has ended.
        if (!oneArchive && batchSize > 0 && rows->Count() >= batchSize) {
            *nextKey = r;
            // Points into the caller's storage, which must outlive this object.
            more = nextKey;
            break;
        }
        // Keyword expansion makes a shelved file's recorded digest
        // incomparable with its archive.
        if (kind == KIND_SHELVED && (r.REtype & 0x30)) memset(r.REdigest, 0, sizeof r.REdigest);
        if (Keep(r, mode)) {
            bool fresh = true;
            // Revisions that share an archive file and archive revision count once, and the first
            // one fetched stands for them. Deletions bypass the set, so report mode still lists
            // them.
            if (oneArchive && !DmActionDeletes(r.REaction))
                fresh = archives
                            .emplace(std::string(r.REafile.Text(), (size_t)r.REafile.Length()),
                                     std::string(r.REarev.Text(), (size_t)r.REarev.Length()))
                            .second;
            if (fresh) {
                rows->Put(&r, e);
                if (e->Test()) break;
                taken++;
            }
        }
        r = DmrRev();
    }
    ls->UnlockAll();
}

DmVerifyData::~DmVerifyData() { pipe.reset(); }

// The pointer leads into the array and holds as long as this object does.
const DmrRev *DmVerifyData::Next() {
    if (cursor >= rows->Count()) return nullptr;
    return static_cast<const DmrRev *>(rows->Get(cursor++));
}

void DmVerifyData::ReportRev(const DmrRev &row, const char *status, int actionLevel, bool newTypes, bool transfer,
                             Error *e) {
    StrBuf change;
    change << "change " << row.REchange;
    StrBuf digest;
    if (HasDigest(row)) digest.Set(DmvFmtDigest(row.REdigest));
    e->Set(status && !transfer ? MsgDmVerify::RevBad : MsgDmVerify::RevInfo)
        << row.REdfile << FmtRevSpec(row.RErev) << DmvFmtAction(row.REaction, actionLevel) << change
        << DmvFileType::Fmt(row.REtype, newTypes) << digest << (status ? status : "");
}

void DmVerifyData::ReportNone(const StrPtr &arg, Error *e) {
    if (rows->Count()) return;
    if (mapEmpty) {
        e->Set(*mapEmpty) << arg;
        return;
    }
    const ErrorId &none = kind == KIND_UNLOAD    ? MsgDmVerify::NoUnloaded
                          : kind == KIND_SHELVED ? MsgDmVerify::NoShelved
                                                 : MsgDmVerify::HaveDigests;
    DmNoRowsError(e, pipe.get(), 0, none, &arg, nullptr);
}

// The flags pick the tables. With table 0, an edit with REalazy 6 goes to db.revtx, db.rev and
// db.revhx; REalazy 4 to db.revtx alone; REalazy 0 to db.rev and db.revhx. A nonzero table is
// written alone.
bool DmVerifyData::WriteBack(Dm *dm, const DmrRev &read, const DmrRev &updated, int table, Error *e) {
    DbLockSet wl(dm->Env());
    bool own = table == 0;
    bool transfer = own && (read.REalazy & 0x4);
    bool alsoRev = transfer && (read.REalazy & 0x2);
    DbTable *t = wl.GetDb(!own ? table : transfer ? TBL_REVTX : TBL_REV, DbLockSet::WRITE);
    DbTable *rev = alsoRev ? wl.GetDb(TBL_REV, DbLockSet::WRITE) : (own && !transfer ? t : nullptr);
    DbTable *head = rev ? wl.GetDb(DmActionDeletes(read.REaction) ? TBL_REVDX : TBL_REVHX, DbLockSet::WRITE) : nullptr;
    if (!wl.Lock(e)) return false;
    DmrRev now;
    now.REdfile.Set(read.REdfile);
    now.RErev = read.RErev;
    // False with e clear means the row changed or went away; false with e set means a failure.
    if (!t->Get(&now, e) || e->Test() || !SameRow(now, read)) return false;
    t->Put(&updated, e);
    if (rev && rev != t) {
        DmrRev r2;
        r2.REdfile.Set(read.REdfile);
        r2.RErev = read.RErev;
        if (rev->Get(&r2, e) && SameRow(r2, read)) rev->Put(&updated, e);
    }
    if (e->Test() || !head) return !e->Test();
    // The head table is searched by file alone. Its row is replaced only if it describes this same
    // revision, or an older revision would overwrite the head.
    DmrRev h;
    h.REdfile.Set(read.REdfile);
    if (head->Get(&h, e) && h.RErev == read.RErev) head->Put(&updated, e);
    return !e->Test();
}

// Archive and unload rows are settled by kind before any depot lookup. Without services the depot
// type counts as 0, which gives the revision's own table.
int DmVerifyData::StoreTable(DmServices *services, const DmrRev &row, int kind) {
    constexpr int DEPOT_REMOTE = 1, DEPOT_SPEC = 2;
    if (kind == KIND_ARCHIVE) return TBL_REVBX;
    if (kind == KIND_UNLOAD) return TBL_REVUX;
    const int type = services ? services->DepotType(row.REdfile) : 0;
    if (type == DEPOT_REMOTE) return -1;
    return type == DEPOT_SPEC ? TBL_REVSX : 0;
}
