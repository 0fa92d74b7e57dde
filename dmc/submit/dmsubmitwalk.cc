// Walking the submit rows: cursors, message lines, move pairs, digests and
// the task-stream commit steps.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dmc/submit/dmdigesttally.h"
#include "dmc/submit/dmsubmit.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/msgdmsubmit.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/digest.h"

namespace {

using namespace DmSubmitInt;

// Both arguments must point at 16 raw bytes; no length is passed or checked.
bool DigestsDiffer(const unsigned char *a, const unsigned char *b) { return !std::equal(a, a + 16, b); }

// Appends 32 upper-case digits, the high half of each byte first: byte 0x4F becomes "4F". out is
// not cleared, so ChecksumIdentity can add the digest in the middle of its text.
void HexDigest(const unsigned char *d, StrBuf &out) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; i++) {
        out.AppendChar(hex[d[i] >> 4]);
        out.AppendChar(hex[d[i] & 0xf]);
    }
}

}   // namespace

// Steps to the next row and points the four child cursors at that row's ranges, so the calls below
// walk the children of the row handed out last. The ranges are half open: resolveFirst 3 and
// resolveEnd 5 give entries 3 and 4, then null. Past the last row it returns null and leaves the
// child cursors where they were. The pointer leads into rows, so changes made through it stay.
DmpSubmit *DmSubmitData::Next(Error *) {
    int i = rowCursor++;
    if (i < 0 || i >= Count()) return nullptr;
    DmpSubmit *r = &rows[(size_t)i];
    resolveCursor = r->resolveFirst;
    resolveEnd = r->resolveEnd;
    unsourcedCursor = r->unsourcedFirst;
    unsourcedEnd = r->unsourcedEnd;
    integCursor = r->integFirst;
    integEnd = r->integEnd;
    purgeCursor = r->purgeFirst;
    purgeEnd = r->purgeEnd;
    return r;
}

DmpSubmitResolve *DmSubmitData::NextResolve() {
    return resolveCursor < resolveEnd ? &resolves[(size_t)resolveCursor++] : nullptr;
}

DmrResolve *DmSubmitData::NextUnsourcedResolve() {
    return unsourcedCursor < unsourcedEnd ? &unsourcedResolves[(size_t)unsourcedCursor++] : nullptr;
}

DmrResolve *DmSubmitData::NextInteg() { return integCursor < integEnd ? &integs[(size_t)integCursor++] : nullptr; }

DmrRev *DmSubmitData::NextPurge() { return purgeCursor < purgeEnd ? &purges[(size_t)purgeCursor++] : nullptr; }

// Runs through consecutive moved-from resolves with the same target and source and returns the
// last of them. r must be the entry NextResolve just gave, as the search goes on from the cursor.
// With entries A, A, B it is given the first A and returns the second. Null or another kind of
// resolve comes back as it is.
DmpSubmitResolve *DmSubmitData::LastMovedFrom(DmpSubmitResolve *r) {
    if (!r || (r->resolve.RShow != HowMovedFrom && r->resolve.RShow != HowMovedFromUndid)) return r;
    DmpSubmitResolve *last = r;
    while (DmpSubmitResolve *n = NextResolve()) {
        if (!Same(n->resolve.RStfile, last->resolve.RStfile) || !Same(n->resolve.RSffile, last->resolve.RSffile)) {
            // The entry that ended the run is not part of it, so it is handed back for the
            // caller's next NextResolve.
            resolveCursor--;
            break;
        }
        last = n;
    }
    return last;
}

// States without a case here, such as the MoveHalfMissing that CheckMoves sets, leave msg
// untouched. An empty stream selects the non-stream wording for WrongClientKind.
void DmSubmitData::ReportLock(const DmpSubmit &row, const StrPtr &stream, Error *msg) {
    const StrPtr &f = row.work.WOdfile;
    switch (row.lockState) {
    case DmpSubmit::Lockable: msg->Set(MsgDmSubmit::Locking) << f; break;
    case DmpSubmit::LockedHere:
    case DmpSubmit::LockedOnEdge: msg->Set(MsgDmSubmit::AlreadyLocked) << f; break;
    case DmpSubmit::LockedElsewhere:
        msg->Set(MsgDmSubmit::AlreadyLockedBy) << f << row.lock.LOuser << row.lock.LOclient;
        break;
    case DmpSubmit::NoPermission: msg->Set(MsgDmSubmit::NoPermissionToLock) << f; break;
    case DmpSubmit::UnicodeServer: msg->Set(MsgDmSubmit::UnicodeOnNonUnicode) << f; break;
    case DmpSubmit::Utf16Client: msg->Set(MsgDmSubmit::Utf16OldClient) << f; break;
    case DmpSubmit::WrongClientKind:
        if (stream.Length()) msg->Set(MsgDmSubmit::FromStreamClient) << f << stream;
        else msg->Set(MsgDmSubmit::FromNonStreamClient) << f;
        break;
    case DmpSubmit::NotInStream: msg->Set(MsgDmSubmit::NotMappedInStream) << f << stream; break;
    case DmpSubmit::ChangeViewRestricted: msg->Set(MsgDmSubmit::ChangeViewRestricted) << f; break;
    case DmpSubmit::AdditionallyMapped: msg->Set(MsgDmSubmit::AdditionallyMapped) << f; break;
    default: break;
    }
}

void DmSubmitData::ReportStale(const DmpSubmit &row, int protocolLevel, int newClient, Error *msg) {
    const StrPtr &f = row.work.WOdfile;
    DmAction a = row.work.WOaction;
    switch (row.staleState) {
    case DmpSubmit::Fresh: msg->Set(MsgDmSubmit::OpenedAtHead) << f << FmtRevSpec(row.work.WOwrev); break;
    case DmpSubmit::AddOfExisting: msg->Set(MsgDmSubmit::AddOfAdded) << f << DmvFmtAction(a, protocolLevel); break;
    case DmpSubmit::ChangeOfDeleted:
        // The sync-and-add wording needs both newClient and action 1 or 4; other combinations get
        // the revert wording.
        if (newClient && (a == 1 || a == 4))
            msg->Set(MsgDmSubmit::DeletedSyncAdd) << f << DmvFmtAction(a, protocolLevel);
        else msg->Set(MsgDmSubmit::DeletedRevert) << f << DmvFmtAction(a, protocolLevel);
        break;
    case DmpSubmit::MustResolve: msg->Set(MsgDmSubmit::ResolveBefore) << f; break;
    default: break;
    }
}

void DmSubmitData::ReportRefresh(const DmpSubmit &row, Error *msg) {
    msg->Set(MsgDmSubmit::Refreshing) << row.work.WOdfile << FmtRevSpec(row.rev.RErev);
}

void DmSubmitData::ReportMustResolveTo(const DmrResolve &r, Error *msg) {
    // A numeric RSffile is a shelf's number and not a path, so the message names RSbfile on both
    // sides and builds the shelf spec from the number.
    if (DepotNameIsNumeric(r.RSffile)) {
        msg->Set(MsgDmSubmit::MustResolveTo) << r.RSbfile << r.RSbfile << FmtShelfSpec(r.RSffile);
        return;
    }
    msg->Set(MsgDmSubmit::MustResolveTo) << r.RStfile << r.RSffile << FmtRevRangeSpec(r.RSsfrev, r.RSefrev);
}

void DmSubmitData::ReportMustResolveFrom(const DmrResolve &r, Error *msg) {
    msg->Set(MsgDmSubmit::MustResolveFrom) << r.RSffile << FmtRevRangeSpec(r.RSsfrev, r.RSefrev);
}

void DmSubmitData::ReportNeedsMove(const DmpSubmit &row, Error *msg) {
    // WOmfile is the other half of the move, so the word depends on which half this row is.
    msg->Set(MsgDmSubmit::NeedsMove) << row.work.WOdfile << (row.work.WOaction == ActMoveAdd ? "from" : "to")
                                     << row.work.WOmfile;
}

// Checks each half of a move on its own and returns how many rows lack a proper partner, so a pair
// that fails from both sides counts as 2. For a good pair it may also hand the partner's digest
// and archive over to the row with action 8.
int DmSubmitData::CheckMoves(int reuseArchives) {
    if (!moveCount) return 0;
    int broken = 0;
    // Rows are in depot-file order, so a partner is found by binary search.
    auto find = [this](const StrPtr &dfile) -> DmpSubmit * {
        auto it = std::lower_bound(rows.begin(), rows.end(), dfile, [](const DmpSubmit &r, const StrPtr &k) {
            return StrPtr::SCompare(r.work.WOdfile, k) < 0;
        });
        if (it == rows.end() || !Same(it->work.WOdfile, dfile)) return nullptr;
        return &*it;
    };
    for (DmpSubmit &row : rows) {
        DmAction a = row.work.WOaction;
        if (a != 7 && a != 8) continue;
        DmpSubmit *partner = find(row.work.WOmfile);
        if (!partner || !DmrWorking::IsMovePair(row.work, partner->work)) {
            broken++;
            row.lockState = DmpSubmit::MoveHalfMissing;
            continue;
        }
        // Both halves come through this loop; acting just on action 8 keeps the hand-over from
        // running twice for one pair.
        if (a != 8) continue;
        // A row that is already a server or lazy copy keeps the digest and archive it has.
        bool copies = row.transfer == DmpSubmit::ServerCopy || row.transfer == DmpSubmit::LazyCopy;
        if (!copies) {
            // The digest moves from the partner to this row and the partner's is zeroed. The
            // comparison below relies on it: it sets the opened file's digest against the one the
            // partner had.
            std::copy(std::begin(partner->rev.REdigest), std::end(partner->rev.REdigest), row.rev.REdigest);
            std::fill(std::begin(partner->rev.REdigest), std::end(partner->rev.REdigest), 0);
        }
        if (reuseArchives && !copies) {
            // Equal digests mean the move did not change the content, so the row can point at the
            // partner's archive. Types that StoredWhole accepts, on either side, are left out.
            if (!DigestsDiffer(row.work.WOdigest, row.rev.REdigest) && !StoredWhole(row.work.WOtype & 0xff) &&
                !StoredWhole(partner->rev.REatype)) {
                // Must come before transfer is overwritten, or it would be lost that the content
                // came from a shelf.
                if (row.transfer == DmpSubmit::FromShelf) row.archiveReused = 1;
                row.rev.REalazy |= 1;
                row.transfer = DmpSubmit::LazyCopy;
                // The row has to copy the partner's archive fields, time and size first. After
                // that the partner gets its own path and a revision made from its change, and
                // finally size -1 and time 0.
                row.rev.REafile.Set(partner->rev.REafile);
                row.rev.REarev.Set(partner->rev.REarev);
                row.rev.REatype = partner->rev.REatype;
                row.rev.REmodtime = partner->rev.REmodtime;
                row.rev.REsize = partner->rev.REsize;
                partner->rev.REafile.Set(partner->rev.REdfile);
                StrBuf arev;
                MakeLbrRev(arev, partner->work.WOchange);
                partner->rev.REarev.Set(arev);
                partner->rev.REatype = partner->work.WOtype;
            }
            partner->rev.REsize = -1;
            partner->rev.REmodtime = 0;
        }
    }
    // The loop may have changed digests, sizes and archive fields, so the total over the rows is
    // taken again.
    if (reuseArchives) ComputeDigest();
    return broken;
}

void DmSubmitData::ComputeDigest() {
    DigestTally t;
    for (const DmpSubmit &r : rows)
        if (!r.excluded) t.Add(r.rev);
    t.Final(nullptr, digest);
}

// Hashes one text per row that is not excluded, then the number of such rows. The parts are joined
// without separators, so revision 3 of 2 January 2024 reads "#32024/01/02" and so on. Another
// order of parts or rows, or another format, gives another sum.
void DmSubmitData::ChecksumIdentity(StrBuf &result) const {
    result.Clear();
    MD5 md5;
    int n = 0;
    for (const DmpSubmit &r : rows) {
        if (r.excluded) continue;
        n++;
        StrBuf t;
        t << r.rev.REdfile << "#" << r.rev.RErev;
        time_t when = r.rev.REdate;
        struct tm tmv;
        // Local time, so the sum depends on the time zone the process runs in.
        localtime_r(&when, &tmv);
        char date[64];
        snprintf(date, sizeof date, "%04d/%02d/%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        t << date;
        HexDigest(r.rev.REdigest, t);
        // The fixed level 9 keeps the action's text, and with it the sum, independent of the
        // client's protocol level.
        t << DmvFmtAction(r.rev.REaction, 9) << r.rev.REafile << r.rev.REarev;
        md5.Update(t);
    }
    StrBuf count;
    count.Append(n);
    md5.Update(count);
    md5.Final(result);
}

// Copies the integration records of rows with taskPromote above 0 from integtx to integed, in both
// directions.
void DmSubmitData::PromoteTaskIntegs(Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *integ = ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
    DbTable *integtx = ls.GetDb(TBL_INTEGTX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    for (const DmpSubmit &r : rows) {
        if (r.excluded || r.taskPromote <= 0) continue;
        for (const DmrInteged &i : DmRowsUnder(integtx, r.rev.REdfile, &DmrInteged::INtfile, e)) {
            if (e->Test()) return;
            integ->Put(&i, e);
            if (e->Test()) return;
            DmrInteged rev;
            DmrInteged::Reverse(rev, i);
            // The computed reverse serves as the lookup key; the row written is the one integtx
            // holds. Where it holds none, just the forward record is copied.
            DmrInteged probe = rev;
            if (integtx->Get(&probe, e)) integ->Put(&probe, e);
            if (e->Test()) return;
        }
        if (e->Test()) return;
    }
}

// Works in two passes: the first reads the revisions under a lock set that ends with its block,
// the second writes them. loaded runs parallel to rows, and an empty entry means that row has
// nothing to promote.
void DmSubmitData::PromoteTaskRevs(Error *e) {
    std::vector<std::vector<DmrRev>> loaded(rows.size());
    {
        DbLockSet ls(dm->Env());
        DbTable *tx = ls.GetDb(TBL_REVTX, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        for (size_t i = 0; i < rows.size(); i++) {
            const DmpSubmit &r = rows[i];
            if (r.excluded || !(r.rev.REalazy & 2)) continue;
            loaded[i] = DmRowsUnder(tx, r.rev.REdfile, &DmrRev::REdfile, e);
            if (e->Test()) return;
        }
    }
    bool any = false;
    for (const std::vector<DmrRev> &revs : loaded)
        if (!revs.empty()) any = true;
    // With nothing loaded, the write locks are not asked for at all.
    if (!any) return;
    // The revision tables once for every row: each write nests in them,
    // so the promoted revisions commit together.
    DbLockSet ls(dm->Env());
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    auto promote = [&](DmrRev &v) {
        v.REalazy |= 2;
        dm->InsertRev(nullptr, nullptr, &v, 0, 0, 0, e);
    };
    for (size_t i = 0; i < rows.size(); i++) {
        DmpSubmit &r = rows[i];
        std::vector<DmrRev> &revs = loaded[i];
        if (revs.empty()) continue;
        // Above 0, the file's whole loaded history goes over; otherwise just the newest revision,
        // which is at the front because the rows were loaded newest first.
        if (r.taskPromote > 0) {
            // Oldest first. A revision promoted by an earlier submit (an
            // edit before a later copy from the parent) is there already.
            std::reverse(revs.begin(), revs.end());
            for (DmrRev &v : revs) {
                // A separate key, because Get fills in the row it is given and v must stay as
                // loaded. Get also returns false on an error, so e is tested too and just a plain
                // miss is promoted.
                DmrRev there;
                there.REdfile.Set(v.REdfile);
                there.RErev = v.RErev;
                if (!rev->Get(&there, e) && !e->Test()) promote(v);
                if (e->Test()) return;
            }
        } else {
            // The older revisions are in db.rev already; the commit marked
            // the ones the new revision pushes out, in both tables.
            promote(revs.front());
            if (e->Test()) return;
        }
    }
}
