/*
 * Finds the file pairs for two kinds of comparison and formats their headers; the contents are
 * compared elsewhere. DmDiffData joins opened files with the have list and that result with depot
 * revisions, and Load turns the joined rows into results. DmDiff2Data joins two sets of depot
 * revisions through a map and flags how each pair differs. Both constructors open their pipes
 * before locking, read everything into memory and then unlock, so the Next calls touch no table.
 * The pipe chains are kept because NoRows takes its explanation from them.
 */
#include "dmc/reports/dmdiff.h"

#include <cstring>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/files/msgdmsync.h"
#include "dmc/reports/dmdiffmsg.h"
#include "map/mappipes.h"
#include "map/pipejoin.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/dbpipeselect.h"
#include "schema/dbpipesort.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "support/datetime.h"

namespace {

const StrRef kClientEntity("clientEntity");

// Opened files a diff compares: a move/add stands for its source at the
// revision it was opened at.
class WorkingEdit : public DbPipeSelector {
public:
    WorkingEdit(bool inShelf, bool forShelf, bool forUnopened)
        : shelf(inShelf), shelfMode(forShelf), unopened(forUnopened) {}
    const ErrorId *Reason() override { return &MsgDmDiff::NotOpenedForEdit; }
    int Select(const void *row) override {
        DmrWorking &w = *static_cast<DmrWorking *>(const_cast<void *>(row));
        const DmAction a = w.WOaction;
        // The row is changed in place before it reaches the join, which then looks for the source
        // file's revision. A file moved from a to b and opened at a#4 is looked up as a#4. Rows of
        // a shelf keep their own name.
        if (a == ActMoveAdd && !shelf && w.WOmfile.Length()) {
            w.WOdfile.Set(w.WOmfile);
            w.WOwrev = w.WOhrev;
        }
        // Files the client has and has not opened: every opened row stays
        // here so that the join leaves its file out.
        if (unopened) return 1;
        // A shelf comparison also takes added, branched and imported files, which the ordinary
        // case below leaves out; move/delete is left out here instead.
        if (shelfMode)
            return a == ActMoveAdd || a == ActEdit || a == ActInteg || a == ActAdd || a == ActBranch || a == ActImport;
        return a == ActMoveDelete || a == ActMoveAdd || a == ActInteg || a == ActEdit;
    }

private:
    bool shelf, shelfMode, unopened;
};

// Chosen for TAMPERED in place of WorkingEdit. It leaves the row as it is, so a moved file is not
// renamed to its source here.
class WorkingInteg : public DbPipeSelector {
public:
    const ErrorId *Reason() override { return &MsgDmDiff::NoneResolved; }
    int Select(const void *row) override {
        const int a = static_cast<const DmrWorking *>(row)->WOaction;
        return a == ActBranch || a == ActImport || a == ActInteg;
    }
};

// "2024-01-31 12:00:00.000000000 +0000": the date of a unified header.
StrBuf UnifiedDate(int t) {
    char buf[64];
    DateTime::FmtUtcZone(t, buf);
    return StrBuf(buf);
}

// The opened-and-have join under the revision join: keeps the side mask
// of the row it gave last (1 opened, 2 have), which the outer join holds.
class InnerSide : public DbPipeThru {
public:
    InnerSide(DbPipeJoin *inner, int *maskOut) : DbPipeThru(inner), join(inner), mask(maskOut) {}
    int Fetch(void *row, Error *e) override {
        if (!upstream->Fetch(row, e)) return 0;
        // Which() uses bit 1 for the left side and bit 4 for the right. The have side is
        // renumbered to 2 so that Load can use 4 for the revision: opened and have together give 5
        // here and 3 in the mask.
        const int w = join->Which();
        *mask = ((w & 1) ? 1 : 0) | ((w & 4) ? 2 : 0);
        return 1;
    }

private:
    DbPipeJoin *join;
    int *mask;
};

// Gives where a record starts within a joined row when name is that record's first field.
int Offset(const DbRecord &l, const char *name) { return l.Field(l.FindField(name)).offset; }

// The offset must be the start of a T inside the row. The reference points into the row itself and
// ends with it.
template <class T>
T &Part(void *row, int offset) {
    return *reinterpret_cast<T *>(static_cast<char *>(row) + offset);
}

}   // namespace

void DmDiffHeader(const DmrRev &rev, int type, const StrPtr &localPath, const StrPtr &diffFlags, bool newTypes,
                  Error *e) {
    // The unified form gives the revision's date to both sides, as no time of the local file is
    // passed in.
    if (strchr(diffFlags.Text(), 'u')) {
        e->Set(MsgDmDiff::UnifiedHeader) << rev.REdfile << UnifiedDate(rev.REdate) << localPath
                                         << UnifiedDate(rev.REdate);
        return;
    }
    StrBuf typeText;
    // Without this type bit the type text stays empty.
    if (type & 0x10000) typeText.Set(DmvFileType::Fmt(type, newTypes));
    e->Set(MsgDmDiff::Header) << rev.REdfile << FmtRevSpec(rev.RErev) << localPath << typeText;
}

DmDiffData::DmDiffData(DmFileArgs &args, int queryMode, int maxFiles, bool ignoreChangeView, const StrPtr &diffFlags,
                       EntityLocks *locks, Error *e)
    : mode(queryMode), flags(diffFlags), max(maxFiles) {
    shelf = args.Limits().HasShelve();
    Dm *dm = args.GetDm();
    const StrPtr *client = args.Caller() ? &args.Caller()->ClientName() : nullptr;
    // A shelf comparison takes no client lock, and neither does a caller without a client name.
    const bool entity = locks && !shelf && client && client->Length();
    if (entity) {
        locks->Lock(kClientEntity, *client, 0, e);
        if (e->Test()) return;
    }
    {
        // A member and not a local, because the chain built on it is kept after the constructor
        // ends.
        lockSet = std::make_unique<DbLockSet>(dm->Env(), args.Caller());
        DbLockSet &ls = *lockSet;
        const int peek = shelf ? 0 : 1;
        DbPipe *work = DmOpenWorkingPipe(ls, args, 0, peek);
        work = new DbPipeSelect(work, mode == TAMPERED ? static_cast<DbPipeSelector *>(new WorkingInteg)
                                                       : new WorkingEdit(shelf, mode == SHELF, mode == UNOPENED));
        DbPipe *have = DmOpenHavePipe(ls, args, 0, peek);

        int accessFlags = ignoreChangeView ? (shelf ? 0x44 : 0x244) : (shelf ? 0x4 : 0x204);
        if (mode == SHELF) accessFlags = ignoreChangeView ? 0xC : 0x4;
        // In these modes the revision comes from the argument's limits; in the others it is looked
        // up by the number the client opened or has.
        const bool byLimits = mode == LIMITS || mode == FORCE || mode == SHELF;
        ViewMap *pathMap = args.ClientSyntax() ? args.LimitMap() : args.LimitLHS();
        DbPipe *revs;
        std::unique_ptr<DbPipe> limited;
        if (byLimits) {
            limited.reset(DmOpenAccessPipe(ls, args, args, pathMap, accessFlags, DMK_HEAD));
            revs = nullptr;
        } else {
            if (mode != UNOPENED) accessFlags |= 0x2;
            revs = DmOpenAccessPipe(ls, args, args, nullptr, accessFlags, DMK_NOLIMITS);
        }

        // Lookups of one revision by file and number.
        const DbLockSet::Mode revMode = DbLockSet::ReadMode(!shelf);
        const DbRecord &rl = *GetSchemas().rev;
        // Load uses this for single revisions that the main chain did not bring. It is built here,
        // ahead of Lock, so that its tables are part of the lock set.
        DbPipe *probeSource = new DbPipeProbe(rl, new DbPipeDb(&ls, TBL_REV, revMode, 0), "REdfile,RErev");
        if (dm->RevtxMap() || shelf)
            probeSource = new DbPipeSparse(
                probeSource, new DbPipeProbe(rl, new DbPipeDb(&ls, TBL_REVTX, revMode, 0), "REdfile,RErev"), 1);
        std::unique_ptr<DbPipe> probe(new DbPipeProbe(rl, probeSource, "REdfile,RErev"));

        // The full join keeps files that are in the have list but not opened, which LIMITS, FORCE
        // and UNOPENED report. The other modes start from the opened files.
        const int innerKind =
            (mode == LIMITS || mode == FORCE || mode == UNOPENED) ? DbPipeJoin::JK_FULL : DbPipeJoin::JK_PROBE;
        DbPipe *inner = new InnerSide(new DbPipeJoin(work, have, "WOcfile/HAcfile", innerKind), &innerMask);
        if (!ls.Lock(e)) {
            // Nothing owns these two until the outer join takes them over, so a failed lock has to
            // free them here. revs may be null, which delete accepts.
            delete inner;
            delete revs;
        } else {
            // The key decides which revision meets a file: by default the one it was opened at,
            // for UNOPENED the one in the have list. Where the limits already picked a single
            // revision per file, the file name is enough.
            const char *spec = "WOdfile/REdfile,WOwrev/RErev";
            if (byLimits) {
                revRows = std::make_unique<DbArray>(*limited->Layout());
                DbPipe::FetchAll(limited.get(), revRows.get(), e);
                DbRecord byFile;
                byFile.SetOrder(*revRows, "REdfile");
                // The rows arrive in the access pipe's order; the join looks them up by REdfile,
                // so they are put in that order first.
                revRows->Sort(byFile);
                // The array is borrowed from the member revRows, which must therefore last as long
                // as the chain.
                revs = new DbPipeArray(revRows.get(), DbPipeArray::Borrowed, "REdfile");
                spec = mode == SHELF ? "WOdfile/REdfile" : "HAdfile/REdfile";
            } else if (mode == UNOPENED) {
                spec = "HAdfile/REdfile,HArev/RErev";
            }
            chain.reset(new DbPipeJoin(inner, revs, spec, DbPipeJoin::JK_PROBE));
            if (!e->Test()) Load(chain.get(), probe.get(), e);
        }
        // The pipes go before the lock set they read through; the chain
        // stays for its empty reasons.
        probe.reset();
        limited.reset();
        if (chain) chain->Release();
        ls.UnlockAll();
    }
    if (entity) {
        Error ue;
        locks->Unlock(kClientEntity, *client, 0, &ue);
    }
}

DmDiffData::~DmDiffData() = default;

// Reduces each joined row to a mask of 1 opened, 2 have and 4 revision, and the switch picks which
// side supplies the revision, the local name and the type. Cases that do not apply to the mode are
// skipped.
void DmDiffData::Load(DbPipe *main, DbPipe *probe, Error *e) {
    DbPipeJoin *join = static_cast<DbPipeJoin *>(main);
    const DbRecord &l = *main->Layout();
    const int wo = Offset(l, "WOcfile"), ha = Offset(l, "HAcfile"), re = Offset(l, "REdfile");
    void *row = l.NewRecord();
    DmrRev found;
    // When the revision is not found, into keeps what it held, so callers set their fallback
    // first.
    auto lookup = [&](const StrPtr &file, int rev, DmrRev &into) {
        DmrRev key;
        key.REdfile.Set(file);
        key.RErev = rev;
        probe->Probe(&key);
        found = DmrRev();
        if (probe->Fetch(&found, e)) into = found;
    };
    while (main->Fetch(row, e)) {
        // Counts the rows kept, not the rows read, so skipped files do not use up the maximum.
        // Zero or less means no limit.
        if (max > 0 && (int)rows.size() >= max) break;
        const int outer = join->Which();
        // innerMask counts only when the outer join has its left side; otherwise it is left over
        // from an earlier row. An inner mask of 3 with an outer value of 5 gives 7.
        const int which = ((outer & 1) ? innerMask : 0) | ((outer & 4) ? 4 : 0);
        DmrWorking &w = Part<DmrWorking>(row, wo);
        DmrHave &h = Part<DmrHave>(row, ha);
        DmrRev &r = Part<DmrRev>(row, re);
        DmpDiff d;
        switch (which) {
        case 1:
        case 3:
            // No depot revision was found, so the opened file's own fields stand in for one.
            if (mode != TAMPERED) continue;
            d.rev.REdfile.Set(w.WOdfile);
            d.rev.RErev = w.WOwrev;
            d.cfile.Set(w.WOcfile);
            d.type = w.WOtype;
            break;
        case 5:
            if (mode == UNOPENED) continue;
            d.rev = r;
            // Here r is the revision picked by the limits, which may not be the one opened. The
            // opened one is looked up instead, and r stays if that finds nothing.
            if (mode == LIMITS || mode == FORCE) {
                if (w.WOaction == ActMoveAdd) lookup(w.WOdfile, w.WOhrev, d.rev);
                else if (w.WOhrev <= 0 && w.WOaction != ActAdd && w.WOaction != ActBranch && w.WOaction != ActImport)
                    lookup(w.WOdfile, w.WOwrev, d.rev);
            }
            d.cfile.Set(w.WOcfile);
            d.type = w.WOtype;
            break;
        case 6:
            // A client that has #4 needs no comparison when the limits also pick #4. FORCE keeps
            // such files.
            if (mode == LIMITS && h.HArev == r.RErev) continue;
            d.rev = r;
            d.cfile.Set(h.HAcfile);
            d.type = r.REtype;
            break;
        case 7:
            if (mode == UNOPENED || w.WOaction == ActMoveDelete) continue;
            d.rev = r;
            d.cfile.Set(w.WOcfile);
            d.type = w.WOtype;
            break;
        default: continue;
        }
        if (e->Test()) break;
        if (which & 1) {
            d.work = w;
            if (which == 1 && mode == TAMPERED) d.work.WOhrev = w.WOwrev;
        }
        if (which & 2) d.have = h;
        // For these types in a shelf comparison, the change and date come from the stored
        // revision. They keep their defaults when it is not found.
        if ((which == 6 || which == 7) && (d.rev.REtype & 0x30) && shelf) {
            DmrRev k;
            lookup(d.rev.REdfile, d.rev.RErev, k);
            if (k.REdfile.Length()) {
                d.change = k.REchange;
                d.date = k.REdate;
            }
        }
        // Counted before deleted revisions are dropped, so NoRows can tell "nothing matched" from
        // "everything that matched was deleted".
        candidates++;
        if (DmActionDeletes(d.rev.REaction) && d.rev.REdfile.Length()) continue;
        rows.push_back(std::move(d));
        // w, h and r point into this record, so they must not be used after it is freed. Rows
        // skipped with continue reuse the same record.
        l.FreeRecord(row);
        row = l.NewRecord();
    }
    l.FreeRecord(row);
}

const DmpDiff *DmDiffData::NextFile() { return next < rows.size() ? &rows[next++] : nullptr; }

void DmDiffData::FmtHeader(const DmpDiff &row, const StrPtr &localPath, bool newTypes, Error *e) const {
    DmDiffHeader(row.rev, row.type, localPath, flags, newTypes, e);
}

void DmDiffData::NoRows(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    // Where the opened files are only one side of a full join, their
    // absence explains nothing.
    const bool full = mode == LIMITS || mode == FORCE || mode == UNOPENED;
    DmNoRowsError(e, full ? nullptr : chain.get(), candidates, MsgDmSync::UpToDate, &arg, nullptr);
}

// --- diff2 -------------------------------------------------------------------

DmDiff2Data::DmDiff2Data(DmFileArgs &left, DmFileArgs &right, const StrPtr *branch, const StrPtr *stream,
                         const StrPtr *parent, bool quietFlag, bool api57Flag, bool api67Flag, bool fFlag,
                         bool streamImplied, bool ignoreChangeView, Error *e)
    : api57(api57Flag), api67(api67Flag), quiet(quietFlag) {
    if (branch || stream)
        map.reset(DmSetupIntegView(left, right, branch, stream, parent, 1, 0, 0, streamImplied ? 1 : 0, fFlag ? 1 : 0,
                                   nullptr, e, nullptr));
    else map.reset(left.RelateMap(right, 0, 0, e));
    if (e->Test() || !map) return;
    // The same map with its sides exchanged, so that the right-hand files can be limited through
    // their own left side.
    reverse = std::make_unique<ViewMap>();
    reverse->InsertMap(*map, false, true);

    Dm *dm = left.GetDm();
    int flags = dm->Env()->Peeking() > 1 ? DMA_PEEK : 0;
    if (ignoreChangeView) flags |= DMA_NO_CHANGEVIEW;
    if (DmServices *s = left.Services()) {
        // One such line on either side is enough: the flag ends the search and then applies to the
        // pipes of both sides.
        for (int i = 0; i < map->Count() && !(flags & DMA_ALL_REVTX); i++) {
            ViewMapEntry *line = map->GetEntry(i);
            for (int side : {LHS, RHS})
                if (s->DepotType(line->Half(side).Text()) == 3) flags |= DMA_ALL_REVTX;
        }
    }
    lockSet = std::make_unique<DbLockSet>(dm->Env(), left.Caller());
    DbLockSet &ls = *lockSet;
    // The sort lets its input go once loaded; both sides read db.rev, so
    // the left one keeps its tables until the right one is read.
    leftSource.reset(DmOpenAccessPipe(ls, left, left, map.get(), flags, DMK_HEAD));
    DbPipe *l = new DbPipeShare(leftSource.get());
    // Gives each left file the name the map pairs it with on the right. With //a/... mapped to
    // //b/..., //a/f gets D2file //b/f and can meet the right side's //b/f.
    l = new DbPipeMapTrans(l, "REdfile", map.get(), LHS, "D2file", nullptr, nullptr, false);
    // Translated names need not follow the order of the originals, and the join goes by D2file.
    l = new DbPipeSort(l, "D2file", ls.KeepAlive());
    DbPipe *r = DmOpenAccessPipe(ls, right, right, reverse.get(), flags, DMK_HEAD);
    DbPipeJoin *join = new DbPipeJoin(l, r, "D2file/REdfile", DbPipeJoin::JK_FULL);
    chain.reset(join);
    if (!ls.Lock(e)) return;
    const DbRecord &jl = *join->Layout();
    const int lo = Offset(jl, "REdfile"), fo = Offset(jl, "D2file");
    // Both sides have a REdfile, so a lookup by name cannot single out the right one. The right
    // record starts at the first field after the left side's fields.
    const int ro = jl.Field(l->Layout()->Count()).offset;
    void *row = jl.NewRecord();
    while (join->Fetch(row, e)) {
        const int w = join->Which();
        const bool hasL = w & 1, hasR = w & 4;
        DmpDiff2 p;
        if (hasL) {
            p.left = Part<DmrRev>(row, lo);
            p.file.Set(Part<StrBuf>(row, fo));
        }
        if (hasR) p.right = Part<DmrRev>(row, ro);
        // A deleted revision counts as an absent file: deleted on the left and live on the right
        // is reported as RIGHT, and deleted on both sides is dropped.
        const bool goneL = hasL && DmActionDeletes(p.left.REaction), goneR = hasR && DmActionDeletes(p.right.REaction);
        if (hasL && !hasR) {
            if (goneL) continue;
            p.flags = DmpDiff2::LEFT;
        } else if (hasR && !hasL) {
            if (goneR) continue;
            p.flags = DmpDiff2::RIGHT;
        } else {
            if (goneL && goneR) continue;
            if (goneL) p.flags = DmpDiff2::RIGHT;
            else if (goneR) p.flags = DmpDiff2::LEFT;
            else {
                // Revisions that share an archive file and archive revision have the same content
                // without reading it. Different ones are only presumed to differ, until
                // CompareDigests clears the flag.
                if (StrPtr::SCompare(p.left.REafile, p.right.REafile) ||
                    StrPtr::SCompare(p.left.REarev, p.right.REarev))
                    p.flags |= DmpDiff2::CONTENT;
                if (p.left.REtype != p.right.REtype) p.flags |= DmpDiff2::TYPES;
            }
        }
        // With quiet, pairs already known to be equal are left out; pairs found equal by digest
        // later stay in rows and are counted in identical.
        if (quiet && !p.flags) continue;
        rows.push_back(std::move(p));
    }
    jl.FreeRecord(row);
    // The pipes let go of their tables before the lock set unlocks them.
    chain->Release();
    leftSource->Release();
    ls.UnlockAll();
}

DmDiff2Data::~DmDiff2Data() = default;

// The pointer is to the stored pair and is not const, so CompareDigests can change its flags in
// place.
DmpDiff2 *DmDiff2Data::NextPair() { return next < rows.size() ? &rows[next++] : nullptr; }

// An empty left digest proves nothing and leaves the flag set. A pair that differs in type keeps
// TYPES and is not counted as identical. Call it once per pair, since a second call would count an
// equal pair twice.
void DmDiff2Data::CompareDigests(DmpDiff2 &pair, const StrPtr &leftDigest, const StrPtr &rightDigest) {
    if ((pair.flags & DmpDiff2::CONTENT) && leftDigest.Length() && !StrPtr::SCompare(leftDigest, rightDigest))
        pair.flags &= ~DmpDiff2::CONTENT;
    if (!pair.flags) identical++;
}

void DmDiff2Data::FmtHeader(const DmpDiff2 &p, bool newTypes, Error *e) const {
    // One-sided pairs come first, as the record of the other side may be empty.
    if (p.flags & DmpDiff2::LEFT) {
        e->Set(MsgDmDiff::LeftOnly) << p.left.REdfile << FmtRevSpec(p.left.RErev);
        return;
    }
    if (p.flags & DmpDiff2::RIGHT) {
        e->Set(api57 ? MsgDmDiff::RightOnly : MsgDmDiff::RightOnlyOld) << p.right.REdfile << FmtRevSpec(p.right.RErev);
        return;
    }
    // Content outranks type: a pair that differs in both gets the content message, and both types
    // are still printed.
    const ErrorId &id = (p.flags & DmpDiff2::CONTENT) ? MsgDmDiff::PairContent
                        : (p.flags & DmpDiff2::TYPES) ? MsgDmDiff::PairTypes
                                                      : MsgDmDiff::PairIdentical;
    StrBuf t1(DmvFileType::Fmt(p.left.REtype, newTypes));
    StrBuf t2(DmvFileType::Fmt(p.right.REtype, newTypes));
    e->Set(id) << p.left.REdfile << FmtRevSpec(p.left.RErev) << t1 << p.right.REdfile << FmtRevSpec(p.right.RErev)
               << t2;
}

void DmDiff2Data::FmtUnifiedHeader(const DmpDiff2 &p, bool diffable, Error *e) const {
    // An Error left empty tells the caller that a one-sided pair has no header of this kind.
    e->Clear();
    if (p.flags & (DmpDiff2::LEFT | DmpDiff2::RIGHT)) return;
    if (diffable) {
        e->Set(MsgDmDiff::UnifiedHeader) << p.left.REdfile << UnifiedDate(p.left.REdate) << p.right.REdfile
                                         << UnifiedDate(p.right.REdate);
        return;
    }
    e->Set(MsgDmDiff::BinaryDiffer) << p.left.REdfile << FmtRevSpec(p.left.RErev) << p.right.REdfile
                                    << FmtRevSpec(p.right.RErev);
}

void DmDiff2Data::NoRows(const StrPtr *left, const StrPtr *right, Error *e) {
    // With quiet, three pairs of which all three proved identical count as no rows. That count is
    // complete only after CompareDigests has seen the pairs.
    if (!rows.empty() && !(quiet && identical >= (int)rows.size())) return;
    DmNoRowsError(e, chain.get(), 0, api67 ? MsgDmDiff::NoDiffering : MsgDmDiff::NoFilesToDiff, left, right);
}
