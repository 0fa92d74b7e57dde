/*
 * Reads the settled resolves of one file argument into memory and words the line that reports
 * each. The constructor does all the table work: it takes the client's lock if asked, pulls rows
 * through a chain of pipes, stores the ones that pass and releases the lock. Next then walks the
 * stored rows once, ReportNoFiles supplies a reason when there are none, and ResolvedMessage,
 * which uses no list state, picks a message by resolve kind and base.
 */
#include "dmc/integ/dmresolved.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dmc/integ/dmresolve.h"
#include "dmc/integ/msgdmresolve.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"

namespace {}   // namespace

FilterFrom::FilterFrom(const DbRecord &l, int on, ViewMap *limitLHS) : layout(l), enabled(on), limit(limitLHS) {
    baseFileField = layout.FindField("RSbfile");
    sourceFileField = layout.FindField("RSffile");
}

const ErrorId *FilterFrom::Reason() { return &MsgDmResolve::NoFilesResolved; }

int FilterFrom::Select(const void *row) {
    if (!enabled) return 1;
    const StrBuf &source = *(const StrBuf *)layout.Value(row, sourceFileField);
    // A numeric source names a shelf, not a path, so the base file's path is checked against the
    // limit instead.
    const StrBuf &path = DepotNameIsNumeric(source) ? *(const StrBuf *)layout.Value(row, baseFileField) : source;
    // With the filter enabled, a null limit rejects every row.
    return limit && limit->Check(LHS, path) ? 1 : 0;
}

DmResolvedList::DmResolvedList(DmFileArgs &args, EntityLocks *locks, Error *e) {
    const StrPtr &client = args.Caller()->ClientName();
    if (locks) {
        locks->Lock(DmClientLock::Kind(), client, 0, e);
        // A failed client lock leaves here, before the Unlock at the end, so only a lock that was
        // obtained is released.
        if (e->Test()) return;
    }
    {
        Dm *dm = args.GetDm();
        ViewMap *map = args.PathRHS();
        DbLockSet ls(dm->Env());
        DbPipe *p = new DbPipeDb(&ls, dm->ResolveTable(), DbLockSet::PEEK, 0);
        p = new DbPipeMapCheck(new DbPipeMapScan(p, "RStfile", map, RHS), "RStfile", map, RHS);
        // Sources are matched for a depot-syntax argument only; the whole
        // workspace (no argument) is listed by its targets.
        const int bySource = !args.ClientSyntax() && args.ArgMapCount() > 0;
        p = new DbPipeSelect(p, new FilterFrom(*p->Layout(), bySource, args.LimitLHS()));
        p = new DmPipeResolveHow(p);
        std::unique_ptr<DbPipe> acts(new DmPipeResolveAct(p));
        if (ls.Lock(e)) {
            DmpResolved r;
            while (acts->Fetch(&r, e)) {
                if (r.RSAres == 1) rows.push_back(r);
                // A fresh record keeps the fields of one row from lingering in the next.
                r = DmpResolved();
            }
            if (rows.empty()) emptyReason = acts->Reason(0);
        }
    }
    // Reached after a failed table lock too. The separate Error keeps an unlock failure out of the
    // caller's result.
    if (locks) {
        Error ue;
        locks->Unlock(DmClientLock::Kind(), client, 0, &ue);
    }
}

DmResolvedList::~DmResolvedList() = default;

const DmpResolved *DmResolvedList::Next() {
    // Nothing changes rows after construction, so returned pointers stay good for the life of the
    // list.
    if (count >= (int)rows.size()) return nullptr;
    return &rows[(size_t)count++];
}

void DmResolvedList::ReportNoFiles(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    e->Set(emptyReason ? *emptyReason : MsgDmResolve::NoFilesResolved) << arg;
}

void DmResolvedList::ResolvedMessage(const DmpResolved &r, const StrPtr &localPath, bool showBase, int level,
                                     Error *e) {
    // A base needs a path and a revision above 0; otherwise baseFile and baseRev stay empty.
    const bool baseShown = showBase && !r.RSbfile.IsEmpty() && r.RSbrev > 0 && r.RShow != HowIgnoredOther;
    StrBuf how(DmvFmtIntegHow(r.RShow, level));
    StrBuf fromFile, fromRev, baseFile, baseRev;
    if (DepotNameIsNumeric(r.RSffile)) {
        fromFile.Set(r.RSbfile);
        fromRev.Set(FmtShelfSpec(r.RSffile));
    } else {
        fromFile.Set(r.RSffile);
        fromRev.Set(FmtRevRangeSpec(r.RSsfrev, r.RSefrev));
    }
    if (baseShown) {
        baseFile.Set(r.RSbfile);
        baseRev.Set(FmtRevSpec(r.RSbrev));
    }
    const int contentBits = ResolveKind::Pending(ResolveKind::Content) | ResolveKind::Done(ResolveKind::Content);
    // A move whose state has a content bit, pending or done, falls through to ResolvedKind.
    if (r.RSAtype == ResolveKind::Move && !(r.RSstate & contentBits))
        e->Set(MsgDmResolve::ResolvedMove) << localPath << how << r.RSffile << baseFile;
    else if (r.RSAtype == ResolveKind::Content && baseShown && (r.RShow == HowMergeFrom || r.RShow == HowEditFrom))
        e->Set(MsgDmResolve::ResolvedWithBase) << localPath << how << fromFile << fromRev << baseFile << baseRev;
    else if (r.RSAtype == ResolveKind::Content)
        e->Set(MsgDmResolve::Resolved) << localPath << how << fromFile << fromRev;
    else
        e->Set(MsgDmResolve::ResolvedKind)
            << localPath << FmtResolveType(r.RSAtype) << fromFile << fromRev << baseFile << baseRev;
}
