/*
 * Builds the list of files waiting to be resolved. The constructor scans the resolve table under
 * read locks and for each row gathers three sides: theirs from the submitted or shelved revisions,
 * the base, and yours from the working record. From their types and the settings it derives how
 * the content is to be resolved, then orders two rows of one target so that a delete or a move
 * comes last. Afterwards the rows are served in sequence or by index, messages are worded from
 * them, and working records are refreshed in place.
 */
#include "dmc/integ/dmresolve.h"

#include <algorithm>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/msgdm.h"
#include "dm/msgdm16.h"
#include "dmc/integ/msgdmresolve.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"

namespace {

using namespace ResolveKind;

// The first two masks are tested against file types, MoveBits against a row's RSstate.
constexpr int BinaryBit = 0x10000;
constexpr int KeywordBits = 0x30;
constexpr int MoveBits = 0x300;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// A revision the user may read; false when there is none or it lies
// outside the protections.
bool ReadableRev(DbTable *t, ViewMap *access, const StrPtr &file, int rev, DmrRev &out, Error *e) {
    if (access && !access->Check(LHS, file)) return false;
    DmrRev r;
    r.REdfile.Set(file);
    r.RErev = rev;
    if (!t->Get(&r, e)) return false;
    out = r;
    return true;
}

// Keeps the file name for messages but marks the rest as absent. ContentKind looks at the type of
// a base only when baseUsable is true, so 0xffff is never judged as a file type.
void UnusableBase(DmrRev &b, const StrPtr &file) {
    b = DmrRev();
    b.REdfile.Set(file);
    b.RErev = 0;
    b.REtype = 0xffff;
}

// The content kind of a row whose theirs, base and yours are filled.
int ContentKind(const DmpResolve &r, bool theirsFound, bool baseUsable, const DmResolveSettings &s) {
    // The order of the tests is the priority. A deleted theirs outranks any accept setting.
    // Accepting yours needs nothing from theirs and so goes before the missing kinds, while
    // accepting theirs needs its content and goes after them.
    const int t = r.theirs.REtype, y = r.yours.WOctype, b = r.base.REtype;
    if (theirsFound && DmActionDeletes(r.theirs.REaction)) return DmpResolve::TheirsDeleted;
    if (s.accept == DmResolveData::AcceptYours) return DmpResolve::AcceptYours;
    if (r.kind == DmpResolve::ShelfMissing || r.kind == DmpResolve::TheirsMissing) return r.kind;
    if (s.accept == DmResolveData::AcceptTheirs) return DmpResolve::AcceptTheirs;
    const bool binary = (baseUsable && (b & BinaryBit)) || (t & BinaryBit) || (y & BinaryBit);
    // Only theirs and yours have to be of one kind here; a base of another kind does not prevent a
    // text merge unless it is binary.
    if (!binary && DmvFileType::SameKind(t, y)) return DmpResolve::ThreeWayText;
    if (s.forceMerge) return DmpResolve::ThreeWayRaw;
    // Without forceMerge, one side that cannot be diffed as RCS is enough to rule out a merge. An
    // unusable base is left out of the test.
    if ((baseUsable && !DmvFileType::DiffableAsRcs(b)) || !DmvFileType::DiffableAsRcs(t) ||
        !DmvFileType::DiffableAsRcs(y))
        return DmpResolve::TwoWayRaw;
    // Reached with a binary side or with differing kinds, all of them diffable: matching kinds
    // still merge by their raw content, differing ones are only compared.
    return DmvFileType::SameKind(t, y) ? DmpResolve::ThreeWayRaw : DmpResolve::TwoWayRaw;
}

// The "from" file and revision text of a row's source.
void FromParts(const DmrResolve &r, bool shelved, StrBuf &file, StrBuf &rev) {
    // A shelved row carries the shelf in RSffile, so its real path has to come from RSbfile.
    if (shelved) {
        file.Set(r.RSbfile);
        rev.Set(FmtShelfSpec(r.RSffile));
    } else {
        file.Set(r.RSffile);
        rev.Set(FmtRevRangeSpec(r.RSsfrev, r.RSefrev));
    }
}

}   // namespace

bool DmResolveData::IsShelved(const DmrResolve &r) { return DepotNameIsNumeric(r.RSffile); }

DmResolveData::DmResolveData(DmFileArgs &a, const DmResolveSettings &s, Error *e) : args(a) {
    Dm *dm = args.GetDm();
    ViewMap *access = args.AccessMap();
    ViewMap *scanMap = args.ClientSyntax() ? args.PathRHS() : args.LimitMap();

    DbLockSet ls(dm->Env());
    DbPipeDb *table = new DbPipeDb(&ls, dm->ResolveTable(), DbLockSet::READ, 0);
    DbPipeMapCheck scan(new DbPipeMapScan(table, "RStfile", scanMap, RHS), "RStfile", scanMap, RHS);
    DbTable *revs = ls.GetDb(TBL_REV, DbLockSet::READ);
    DbTable *shelved = ls.GetDb(TBL_REVSH, DbLockSet::READ);
    DbTable *working = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    // The edge test reads attribute sets while these locks are held: taken
    // here, in the tables' order, the later read only counts the lock.
    if (s.edge) ls.GetDb(TBL_TRAITS, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    StrBuf lastTarget;
    DmrResolve rr;
    while (scan.Fetch(&rr, e)) {
        DmpResolve row;
        row.resolve = rr;
        // row has its own copy by now, so rr can be cleared to keep fields of this record out of
        // the next fetch.
        rr = DmrResolve();
        const DmrResolve &r = row.resolve;
        const bool shelf = IsShelved(r);

        // The user must be able to read the source.
        if (!access || !access->Check(LHS, shelf ? r.RSbfile : r.RSffile)) continue;

        // A move row next to a content row of the same target takes the
        // content row's source.
        if (!rows.empty() && Same(rows.back().resolve.RStfile, r.RStfile)) {
            // This compares with the last row kept, so it relies on the rows of one target
            // arriving next to each other. Whichever of the two is the move receives the other's
            // source file.
            DmpResolve &prev = rows.back();
            const bool prevMove = prev.resolve.RSstate & Pending(Move);
            const bool thisMove = r.RSstate & Pending(Move);
            if (prevMove && !thisMove) prev.contentTheirs.Set(r.RSffile);
            else if (thisMove && !prevMove) row.contentTheirs.Set(prev.resolve.RSffile);
        }

        // Content that is already resolved can come back, but only when reresolve is set and the
        // earlier outcome was one of these four.
        const bool reresolve =
            s.reresolve && (r.RSstate & Done(Content)) &&
            (r.RShow == HowMergeFrom || r.RShow == HowCopyFrom || r.RShow == HowEditFrom || r.RShow == HowIgnored);
        if (!reresolve && !(r.RSstate & AllPending)) {
            // The row is dropped but its target is remembered, so a later row of the same file
            // gets no openedRev below.
            lastTarget.Set(r.RStfile);
            continue;
        }

        // Theirs.
        bool theirsFound = false;
        if (shelf) {
            const int change = DepotNameNumber(r.RSffile);
            // The shelved table is walked by path and may hold the file under several changes; the
            // first record of the wanted change is taken.
            for (const DmrRev &sr : DmRowsUnder(shelved, r.RSbfile, &DmrRev::REdfile, e)) {
                if (sr.REchange != change) continue;
                row.theirs = sr;
                theirsFound = true;
                break;
            }
            if (e->Test()) break;
            // Their text, accepted with its keywords, must expand as the
            // submitted revision does.
            DmrRev sub;
            if (theirsFound && (row.theirs.REtype & KeywordBits) && s.accept == AcceptTheirs &&
                ReadableRev(revs, access, r.RSbfile, r.RSefrev, sub, e)) {
                row.theirs.REchange = sub.REchange;
                row.theirs.REdate = sub.REdate;
            }
        } else {
            theirsFound = ReadableRev(revs, access, r.RSffile, r.RSefrev, row.theirs, e);
        }
        if (e->Test()) break;
        if (!theirsFound) {
            row.theirs.REdfile.Set(r.RSffile);
            // A row whose state has nothing but move bits is not marked missing, because there is
            // no content to fetch for it.
            if (r.RSstate & ~MoveBits) row.kind = shelf ? DmpResolve::ShelfMissing : DmpResolve::TheirsMissing;
        }

        // Base.
        bool baseUsable = ReadableRev(revs, access, r.RSbfile, r.RSbrev, row.base, e);
        if (e->Test()) break;
        // A deleted base has no content to merge against, so it is treated like one that cannot be
        // read.
        if (baseUsable && DmActionDeletes(row.base.REaction)) baseUsable = false;
        if (!baseUsable) UnusableBase(row.base, r.RSbfile);

        // Yours.
        row.yours.WOcfile.Set(r.RStfile);
        // A resolve record without a working record ends the whole scan with an error; the row is
        // not skipped.
        if (!working->Get(&row.yours, e)) {
            if (!e->Test()) e->Set(MsgDmResolve::MissingWorking) << r.RStfile;
            break;
        }
        if (s.changeGiven && row.yours.WOchange != s.change) continue;

        if (s.edge && row.theirs.REtraitlot && dm->CountPropagatingTraits(row.theirs.REtraitlot, e) > 0) {
            e->Set(MsgDm16::EdgePropagating) << row.theirs.REdfile << "resolve";
            break;
        }
        if (e->Test()) break;

        // ContentKind also reads the kind set above for a missing source and may pass it through,
        // so this has to follow the search for theirs.
        row.kind = ContentKind(row, theirsFound, baseUsable, s);

        // The revision the opened file still equals, for a merge into a
        // file that the integration opened.
        const DmrWorking &w = row.yours;
        // Looks for proof that the opened file is still the revision it was opened from: the
        // stored digest must be set, and both digest and type must agree. Content already
        // resolved, or an earlier row of the same target, rules it out, since the file may then
        // have been changed.
        if ((row.kind == DmpResolve::ThreeWayRaw || row.kind == DmpResolve::ThreeWayText) && w.WOaction == ActInteg &&
            !(r.RSstate & Done(Content)) && !Same(r.RStfile, lastTarget)) {
            DmrRev o;
            if (ReadableRev(revs, access, w.WOdfile, w.WOwrev, o, e) && DmvDigest::IsSet(o.REdigest) &&
                !DmvDigest::Differs(o.REdigest, w.WOdigest) && o.REtype == w.WOtype) {
                revisions.push_back(o);
                // Kept as an index because revisions may move its elements as it grows.
                row.openedRev = (int)revisions.size() - 1;
            }
            if (e->Test()) break;
        }

        for (int k = 0; k < Count; k++) {
            const int bit = Pending(k);
            // The caller's mask limits what is reported: a row with content and move pending,
            // asked only for content, gets just the content bit. Reresolved content counts as
            // pending although its state says done.
            if (!(s.actionMask & bit)) continue;
            if ((r.RSstate & bit) || (k == Content && reresolve)) row.pending |= bit;
        }
        // Nothing the caller asked for is pending. Unlike the exit above, this one leaves
        // lastTarget alone.
        if (!row.pending) continue;
        lastTarget.Set(r.RStfile);

        // r and w refer into row, so they must not be read after this move.
        rows.push_back(std::move(row));
        const size_t n = rows.size();
        if (n < 2 || !Same(rows[n - 2].resolve.RStfile, rows[n - 1].resolve.RStfile)) continue;
        DmpResolve &prev = rows[n - 2], &cur = rows[n - 1];
        if ((prev.resolve.RSstate | cur.resolve.RSstate) & Pending(Delete)) {
            // The delete is resolved last, and accepting theirs leaves the
            // other row's content as it is.
            const bool prevDeletes = prev.pending & Pending(Delete);
            DmpResolve &other = prevDeletes ? cur : prev;
            // Must come before the swap. std::swap exchanges the values and not the references, so
            // afterwards other would name the row with the delete.
            if (s.accept == AcceptTheirs) other.kind = DmpResolve::AcceptYours;
            if (prevDeletes) std::swap(prev, cur);
        } else if ((prev.resolve.RSstate & Pending(Move)) && !(cur.resolve.RSstate & Pending(Move))) {
            std::swap(prev, cur);
        }
    }
    // scan is local, so the reason for an empty list is saved here for ReportNoFiles.
    if (rows.empty()) emptyReason = scan.Reason(0);
}

DmResolveData::~DmResolveData() = default;

DmpResolve *DmResolveData::Next() {
    if (count >= (int)rows.size()) return nullptr;
    DmpResolve *r = &rows[(size_t)count];
    // The index is the row's position in the list and is the key GetRow accepts.
    r->index = count++;
    return r;
}

DmpResolve *DmResolveData::GetRow(int index, Error *e) {
    if (index < 0 || index >= (int)rows.size()) {
        e->Set(MsgDm::NoSuchKey) << index;
        return nullptr;
    }
    return &rows[(size_t)index];
}

void DmResolveData::ReportNoFiles(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    // The scan's own reason takes precedence, and the general message is used only when it gave
    // none.
    e->Set(emptyReason ? *emptyReason : MsgDmResolve::NoFilesToResolve) << arg;
}

// Adds two messages for an unavailable source, the specific cause first and then the affected
// target. It returns false, with e untouched, for every other kind.
bool DmResolveData::CheckUnavailable(const DmpResolve &row, Error *e) {
    const DmrResolve &r = row.resolve;
    if (row.kind == DmpResolve::ShelfMissing)
        e->Set(MsgDmResolve::ShelfDeleted) << r.RSbfile << FmtShelfSpec(r.RSffile);
    else if (row.kind == DmpResolve::TheirsMissing) e->Set(MsgDmResolve::MissingRev) << r.RSffile;
    else return false;
    e->Set(MsgDmResolve::TheirsUnavailable) << r.RStfile;
    return true;
}

void DmResolveData::ResolvingMessage(const DmpResolve &row, const StrPtr &localPath, int k, bool showBase,
                                     bool newTypeNames, Error *e) const {
    const DmrResolve &r = row.resolve;
    const bool shelf = IsShelved(r);
    // A base is named only from revision 1 up. Otherwise baseFile and baseRev stay empty, and the
    // messages that take them receive empty text.
    const bool baseShown = showBase && !r.RSbfile.IsEmpty() && r.RSbrev >= 1 && r.RShow != HowIgnoredOther;
    StrBuf fromFile, fromRev, baseFile, baseRev;
    FromParts(r, shelf, fromFile, fromRev);
    if (baseShown) {
        baseFile.Set(r.RSbfile);
        baseRev.Set(FmtRevSpec(r.RSbrev));
    }
    if (k == Move) {
        e->Set(MsgDmResolve::ResolvingMove) << localPath << r.RSffile << baseFile;
        return;
    }
    if (k != Content) {
        e->Set(MsgDmResolve::ResolvingKind)
            << localPath << FmtResolveType(k) << fromFile << fromRev << baseFile << baseRev;
        return;
    }
    // Only content resolves get this far. The missing kinds fall to the default and set no message
    // here; CheckUnavailable words those.
    switch (row.kind) {
    case DmpResolve::TheirsDeleted:
        if (shelf) e->Set(MsgDmResolve::ShelvedFileDeleted) << r.RSbfile << FmtShelfSpec(r.RSffile);
        else e->Set(MsgDmResolve::HasBeenDeleted) << localPath;
        break;
    case DmpResolve::ThreeWayRaw: {
        StrBuf baseType(DmvFileType::Fmt(row.base.REtype, newTypeNames));
        e->Set(MsgDmResolve::TypedMerge) << localPath << baseType << DmvFileType::Fmt(row.theirs.REtype, newTypeNames)
                                         << fromFile << fromRev << baseFile << baseRev;
        break;
    }
    case DmpResolve::ThreeWayText:
        if (baseShown) e->Set(MsgDmResolve::MergingWithBase) << localPath << fromFile << fromRev << baseFile << baseRev;
        else e->Set(MsgDmResolve::Merging) << localPath << fromFile << fromRev;
        break;
    case DmpResolve::TwoWayRaw:
    case DmpResolve::AcceptYours:
    case DmpResolve::AcceptTheirs: e->Set(MsgDmResolve::Versus) << localPath << fromFile << fromRev; break;
    default: break;
    }
}

void DmResolveData::RevName(const DmrRev &rev, StrBuf &out) {
    out.Set(rev.REdfile);
    out << FmtRevSpec(rev.RErev);
}

void DmResolveData::ShelvedSourceName(const DmpResolve &row, StrBuf &out) {
    out.Set(row.resolve.RSbfile);
    out << FmtShelfSpec(row.resolve.RSffile);
}

const DmrRev *DmResolveData::OpenedRevision(const DmpResolve &row) const {
    if (row.openedRev < 0 || row.openedRev >= (int)revisions.size()) return nullptr;
    return &revisions[(size_t)row.openedRev];
}

// The first row of the run of rows of cfile that holds the row at hint
// (clamped), or of the first such run; rows.size() when there is none.
size_t DmResolveData::FirstOfFile(const StrPtr &cfile, int hint) const {
    if (rows.empty()) return 0;
    // The clamp needs at least one row, hence the test above. For rows A A B B and a search for B,
    // hint 9 becomes 3 and the walk back ends at 2. A hint that lands on another file only costs a
    // search from the start.
    size_t n = (size_t)std::max(0, std::min(hint, (int)rows.size() - 1));
    if (Same(rows[n].yours.WOcfile, cfile)) {
        while (n > 0 && Same(rows[n - 1].yours.WOcfile, cfile)) n--;
        return n;
    }
    for (n = 0; n < rows.size(); n++)
        if (Same(rows[n].yours.WOcfile, cfile)) return n;
    return rows.size();
}

void DmResolveData::UpdateWorking(const DmrWorking &w, int hint) {
    // Refreshes the whole run, because two rows of one file each hold their own copy of the
    // working record. If the file is not in the list, n starts at rows.size() and nothing happens.
    for (size_t n = FirstOfFile(w.WOcfile, hint); n < rows.size() && Same(rows[n].yours.WOcfile, w.WOcfile); n++)
        rows[n].yours = w;
}
