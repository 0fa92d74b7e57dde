/*
 * Plans the submit of one change, or of its shelved files in shelf mode, with its tables locked
 * for reading only. The constructor runs the whole plan: opened rows are collected and sorted,
 * then each passes through a chain of steps that share one set of tables and one record of interim
 * results. A step refuses in two ways: an error ends the plan, while a lockState or staleState is
 * only noted in the row. Until the last step row.rev is the head revision; PlanRevision then turns
 * it into the new one, so the earlier steps must come first. Rows refer to the shared resolve,
 * integration and purge lists by half-open index ranges.
 */
#include "dmc/submit/dmsubmit.h"

#include <algorithm>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dmc/files/msgdmopen.h"
#include "dmc/integ/dmintegopen.h"
#include "dmc/submit/dmdigesttally.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/msgdmsubmit.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/tunables.h"

namespace {

using namespace DmSubmitInt;

// Types are compared by family through this test, so a copy between two types that both pass, or
// both fail, does not count as a charset change in PlanResolves.
bool UnicodeFamily(int type) {
    int k = type & 0x10d0000;
    return k == 0x80000 || k == 0x1080000 || k == 0x1040000;
}

}   // namespace

// Looks in hx first and in dx only when hx has no row. A non-null tx can then replace the result,
// but only with a higher revision: head 4 and a tx row at 5 gives 5, while a tx row at 4 changes
// nothing. On a miss or an error out is left as it was, so callers that get false must test e to
// tell the two apart.
bool DmSubmitInt::Head(DbTable *hx, DbTable *dx, DbTable *tx, const StrPtr &dfile, DmrRev &out, Error *e) {
    DmrRev r;
    r.REdfile.Set(dfile);
    bool found = hx->Get(&r, e) != 0;
    if (!found && !e->Test()) {
        // The row is rebuilt because the failed lookup used the old one as its buffer.
        r = DmrRev();
        r.REdfile.Set(dfile);
        found = dx->Get(&r, e) != 0;
    }
    if (e->Test()) return false;
    if (tx) {
        std::vector<DmrRev> t = DmRowsUnder(tx, dfile, &DmrRev::REdfile, e);
        if (e->Test()) return false;
        // Only the first row under the file is considered, so it is taken as the newest one.
        if (!t.empty() && (!found || t.front().RErev > r.RErev)) {
            r = t.front();
            found = true;
        }
    }
    if (found) out = r;
    return found;
}

DmSubmitData::DmSubmitData(DmFileArgs *args, DmFileArgs *viewArgs, const StrPtr *cs, const StrPtr *sr, const StrPtr *ps,
                           int changeNumber, int reopenFiles, int unicodeServer, int utf16, int resolveLevel,
                           int inTaskStream, int shelf, int edge, const StrPtr *shelfClient, const StrPtr *current,
                           ViewMap *imports, Error *e)
    : reopen(reopenFiles),
      taskStream(inTaskStream),
      serverUnicode(unicodeServer),
      clientKnowsUtf16(utf16),
      clientResolveLevel(resolveLevel),
      shelfMode(shelf),
      edgeSubmit(edge),
      importMap(imports),
      integPipe(new DmIntegOpen),
      change(changeNumber) {
    if (cs) clientStream.Set(*cs);
    if (sr) streamRoot.Set(*sr);
    if (ps) {
        parentStream.Set(*ps);
        hasParentStream = 1;
    }
    if (current) currentClient.Set(*current);
    // Must stay last: Plan reads the stream names, the current client and the mode flags set
    // above.
    Plan(args, viewArgs, changeNumber, shelfClient, e);
}

DmSubmitData::~DmSubmitData() = default;

// Tells whether a record counts as an integration from elsewhere rather than a resolve of the file
// with its own depot revisions. A record from another file counts, and so does an undo. For the
// same file, opened at revision 5, a copy from revision 3 counts, a copy from revision 5 does not,
// and a merge from revision 7 does not.
int DmSubmitData::ResolveIsIntegration(const DmrWorking &w, const DmrResolve &r) {
    if (DepotNameIsNumeric(r.RSffile) || !(r.RSstate & 2)) return 0;
    if (!Same(r.RSffile, w.WOdfile)) return 1;
    if (r.RShow == HowUndid) return 1;
    if (r.RSefrev == w.WOwrev) return 0;
    return r.RShow == HowBranchFrom || r.RShow == HowCopyFrom || r.RShow == HowAddFrom;
}

// Keeps each stream once, in the order first met. Without services, or when no stream is found for
// the path, nothing is added.
void DmSubmitData::AddStream(const StrPtr &depotPath) {
    if (!services || services->DepotType(depotPath) != 3) return;
    StrBuf s;
    if (!services->StreamFromPath(depotPath, s) || s.IsEmpty()) return;
    for (const StrBuf &have : streams)
        if (Same(have, s)) return;
    streams.push_back(s);
}

// Returns null for an index out of range. The pointer goes into the vector, so a later AddStream
// can invalidate it.
const StrPtr *DmSubmitData::GetStream(int i) const {
    return i >= 0 && i < (int)streams.size() ? &streams[(size_t)i] : nullptr;
}

// The tables the plan reads, under one set of read locks, and who submits.
struct DmSubmitData::PlanScope {
    // In shelf mode the rows are keyed by change number instead of client name, which is why
    // PlanOpened builds two kinds of prefix.
    DbTable *open = nullptr;         // the change's opened rows (db.workingx in shelf mode)
    DbTable *shelfRev = nullptr;     // shelf mode: the shelved revisions
    DbTable *clientOpen = nullptr;   // the shelf client's opened rows
    // The three tables Head searches; tx stays null unless the client is in a task stream, and the
    // steps test it for that.
    DbTable *hx = nullptr, *dx = nullptr, *tx = nullptr;
    DbTable *locks = nullptr;
    DbTable *resolve = nullptr;
    DbTable *rev = nullptr;
    DmFileArgs *viewArgs = nullptr;
    // Both point into the caller's own record, so they are good only while the caller lives.
    const StrPtr *callerUser = nullptr;
    const StrPtr *callerClient = nullptr;
    // The change number as text, because in shelf mode a lock's client field is compared with it.
    StrBuf changeText;
};

// One opened file on its way to becoming a row, and what its steps pass on.
struct DmSubmitData::PlanFile {
    DmpSubmit row;
    DmAction action = ActAdd;
    bool hasHead = false;
    // Cleared for a file without a head, unless it is a move/add, whose source still has to be
    // checked.
    bool staleCheck = true;
    DmrRev base;   // what the file was opened on (a move/add: its source's head)
    DmrRev shelved;
    StrBuf shelfFile;
    // From the resolve records.
    int contributors = 1;
    // A count above zero makes PlanResolves mark a task stream's file as having content of its
    // own.
    int contentResolves = 0;
    int branchOrDelete = 0, moves = 0, charsetChange = 0, copied = 0, undone = 0;
    // An index into resolves, not a pointer, because that vector grows while the records are read;
    // -1 means there is nothing to copy from.
    int sourceIndex = -1;
    // Nonzero turns a lazy copy into a server copy.
    int notShareable = 0;
};

void DmSubmitData::Plan(DmFileArgs *args, DmFileArgs *viewArgs, int changeNumber, const StrPtr *shelfClient, Error *e) {
    dm = args->GetDm();
    services = args->Services();
    writeMap = args->AccessMap();
    limitMap = args->LimitMap();
    DmCaller *caller = args->Caller();

    {
        // The inner block ends the lock set's life before FollowMoves runs below. The table
        // pointers in the scope must not be used after it.
        DbLockSet ls(dm->Env());
        PlanScope s;
        s.open = ls.GetDb(shelfMode ? TBL_WORKINGX : dm->WorkingTable(), DbLockSet::READ);
        s.shelfRev = shelfMode ? ls.GetDb(TBL_REVSH, DbLockSet::READ) : nullptr;
        s.clientOpen = shelfClient ? ls.GetDb(dm->WorkingTable(), DbLockSet::READ) : nullptr;
        s.hx = ls.GetDb(TBL_REVHX, DbLockSet::READ);
        s.dx = ls.GetDb(TBL_REVDX, DbLockSet::READ);
        s.tx = taskStream ? ls.GetDb(TBL_REVTX, DbLockSet::READ) : nullptr;
        s.locks = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
        s.resolve = ls.GetDb(shelfMode ? TBL_RESOLVEX : dm->ResolveTable(), DbLockSet::READ);
        s.rev = ls.GetDb(TBL_REV, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        s.viewArgs = viewArgs;
        s.callerUser = &caller->user.USuser;
        s.callerClient = &caller->ClientName();
        s.changeText.Append(changeNumber);

        // Runs before the opened files are read, so a conflict with the shelf's client ends the
        // plan without any rows.
        if (shelfClient && !PlanShelfClient(s, *shelfClient, changeNumber, e)) return;
        std::vector<DmrWorking> opened = PlanOpened(s, changeNumber, e);
        if (e->Test()) return;

        MD5 md5;
        for (DmrWorking &w : opened) {
            // Messages up to E_INFO do not stop the loop; anything more severe does.
            if (e->GetSeverity() > E_INFO) break;
            PlanFile f;
            f.row.work = w;
            // The order matters. PlanHead gives the later steps their head, PlanStale decides
            // whether PlanMustResolve has work, and PlanMustResolve may change the action and the
            // opened revision that PlanResolves reads. The first step to return false ends the
            // loop for all remaining files.
            if (!PlanHead(s, f, e) || !PlanStale(s, f, e) || !PlanRefusals(s, f, e) || !PlanLock(s, f, e) ||
                !PlanMustResolve(f, e) || !PlanResolves(s, f, e) || !PlanPurges(s, f, e))
                break;
            // Comes after all the checks, because it overwrites the head revision in row.rev that
            // they read.
            PlanRevision(s, f);
            DmpSubmit &row = f.row;
            if (Tunables::Get(DT_DMC) >= 3)
                DebugPrintf(DT_DMC, "Submit %s: %d/%d/%d\n", row.work.WOcfile.Text(), row.lockState, row.staleState,
                            row.transfer);
            // The digest covers each row's depot file and archive file, then the number of rows.
            // It depends on the order of the rows, which PlanOpened fixes by sorting.
            md5.Update(row.rev.REdfile);
            md5.Update(row.rev.REafile);
            rows.push_back(std::move(row));
        }
        if (e->GetSeverity() <= E_INFO) {
            StrBuf n;
            n.Append((int)rows.size());
            md5.Update(n);
            digest.Clear();
            md5.Final(digest);
        }
    }
    // Needs the complete list of integrations, so it waits until all rows are planned.
    if (e->GetSeverity() <= E_INFO && !shelfMode) integPipe->FollowMoves(args, integs, e);
}

// The shelf's own client must not still hold the change's files.
bool DmSubmitData::PlanShelfClient(PlanScope &s, const StrPtr &shelfClient, int changeNumber, Error *e) {
    StrBuf prefix;
    // The closing slash keeps a client named ws1 from matching the files of ws10.
    prefix << "//" << shelfClient << "/";
    DmScanPrefix(
        s.clientOpen, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            if (w.WOchange == changeNumber) shelfClientFiles.push_back(w);
            return true;
        },
        e);
    if (e->Test()) return false;
    // An edge submit goes on with the files listed in shelfClientFiles; elsewhere a single one
    // refuses the whole submit.
    if (!edgeSubmit && !shelfClientFiles.empty()) {
        e->Set(MsgDmSubmit::FilesOpenByShelfClient) << shelfClient << changeNumber;
        return false;
    }
    return true;
}

// The opened files of the change, in depot-file order; the ones the limit
// leaves out go to outsideLimit.
std::vector<DmrWorking> DmSubmitData::PlanOpened(PlanScope &s, int changeNumber, Error *e) {
    std::vector<DmrWorking> opened;
    StrBuf prefix;
    if (shelfMode) prefix << "//" << changeNumber << "/";
    else prefix << "//" << *s.callerClient << "/";
    DmScanPrefix(
        s.open, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            // Under a change's own prefix each shelved row belongs to it. A client's prefix also
            // covers other changes, so there client, user and change must all match.
            bool ours = shelfMode || (Same(w.WOclient, *s.callerClient) && Same(w.WOuser, *s.callerUser) &&
                                      w.WOchange == changeNumber);
            // A missing or empty limit map lets everything through. The check is on the client
            // path, side 1 of the map.
            bool inLimit = shelfMode || !limitMap || !limitMap->Count() || limitMap->Check(1, w.WOcfile);
            if (ours && inLimit) opened.push_back(w);
            else if (ours) outsideLimit.push_back(w);
            return true;
        },
        e);
    if (e->Test()) return opened;
    // The scan follows client paths, whose order can differ from that of the depot paths.
    std::stable_sort(opened.begin(), opened.end(), [](const DmrWorking &a, const DmrWorking &b) {
        return StrPtr::SCompare(a.WOdfile, b.WOdfile) < 0;
    });
    return opened;
}

// The shelved revision (shelf mode) and the head revision; a file without
// a head gets a deleted revision 0 to build on.
bool DmSubmitData::PlanHead(PlanScope &s, PlanFile &f, Error *e) {
    DmpSubmit &row = f.row;
    const DmrWorking &w = row.work;
    if (shelfMode) {
        DmrRev::SetFromWorking(f.shelved, w);
        // The lookup uses f.shelved as its buffer, so the error message takes the name from this
        // copy.
        DmrRev key = f.shelved;
        if (!s.shelfRev->Get(&f.shelved, e)) {
            // An error already set by the lookup is kept; NoRev is only for a plain miss.
            if (!e->Test()) e->Set(MsgDmOpen::NoRev) << key.REdfile;
            return false;
        }
        f.shelfFile.Set(f.shelved.REdfile);
    }
    f.hasHead = Head(s.hx, s.dx, s.tx, w.WOdfile, row.rev, e);
    if (e->Test()) return false;
    f.action = row.work.WOaction;
    if (!f.hasHead) {
        row.rev = DmrRev();
        bool inStream = services && services->DepotType(w.WOdfile) == 3;
        // An edit or integrate needs a revision to build on, except in a depot of type 3, where it
        // may start from nothing.
        if ((f.action == ActEdit || f.action == ActInteg) && !inStream) {
            if (shelfMode) e->Set(MsgDmSubmit::ShelvedNoRevisions) << w.WOdfile;
            else e->Set(MsgDmOpen::NoRev) << w.WOdfile;
            return false;
        }
        row.rev.REdfile.Set(w.WOdfile);
        // PlanRevision adds one, so the first revision comes out as 1.
        row.rev.RErev = 0;
        row.rev.REaction = ActDelete;
        row.rev.REtraitlot = 0;
        row.rev.REalazy = taskStream ? 4 : 0;
        f.staleCheck = f.action == ActMoveAdd;
    }
    // Copied before PlanRefusals changes flags in row.rev; for a move/add PlanStale replaces it
    // with the source's head.
    f.base = row.rev;
    row.headNoContent = (row.rev.REalazy & 1) || row.rev.REsize <= 0;
    return true;
}

// Stale against the depot.
bool DmSubmitData::PlanStale(PlanScope &s, PlanFile &f, Error *e) {
    if (!f.staleCheck) return true;
    DmpSubmit &row = f.row;
    const DmAction action = f.action;
    bool headDeleted = DmActionDeletes(row.rev.REaction);
    if (action == ActMoveAdd) {
        DmrRev from;
        if (!Head(s.hx, s.dx, s.tx, row.work.WOmfile, from, e)) {
            if (e->Test()) return false;
            // Only noted in the row, so the plan goes on, and a refusal found later can override
            // it.
            row.lockState = DmpSubmit::MoveHalfMissing;
        } else {
            // Compares the source's head with the revision the move was opened from. Opened from 4
            // with the head still at 4 gives 0; with the head at 6 it gives 2 if that revision is
            // a delete and 3 if not.
            int v = (row.work.WOhrev < 1 || row.work.WOhrev == from.RErev) ? 0 : DmActionDeletes(from.REaction) ? 2 : 3;
            // A target that exists and is not deleted gives 1, whatever the state of the source.
            row.staleState = (!f.hasHead || headDeleted) ? v : 1;
            f.base = from;
        }
    } else {
        bool atHead = row.work.WOwrev == row.rev.RErev;
        // An add fits only on top of a deleted head it was opened at: with a delete at revision 5,
        // opened at 5 gives 0 and opened at 4 gives 1. Over a live head it always gives 1.
        if (DmActionAdds(action)) row.staleState = headDeleted ? (atHead ? 0 : 1) : 1;
        else if (action == ActEdit || action == ActInteg) row.staleState = headDeleted ? 2 : (atHead ? 0 : 3);
        else if (!headDeleted) row.staleState = 0;
        else if (row.rev.REaction == ActDelete) row.staleState = atHead ? 0 : 3;
        else row.staleState = atHead ? 0 : 2;
    }
    return true;
}

// Refusals by type, stream and view; a later one overrides an earlier one.
bool DmSubmitData::PlanRefusals(PlanScope &s, PlanFile &f, Error *e) {
    DmpSubmit &row = f.row;
    const DmrWorking &w = row.work;
    int kind = row.work.WOtype & 0x10d0000;
    if (kind == 0x1080000 && !clientKnowsUtf16) row.lockState = DmpSubmit::Utf16Client;
    if (kind == 0x80000 && !serverUnicode) row.lockState = DmpSubmit::UnicodeServer;
    if (streamRoot.IsEmpty()) {
        if (services && services->DepotType(w.WOdfile) == 3) row.lockState = DmpSubmit::WrongClientKind;
    } else if (StrPtr::SCompareN(streamRoot, w.WOdfile)) {
        // A path outside the stream's root is accepted only when the import map covers it, and its
        // stream is then remembered. A task stream with such a path is an error for the whole
        // submit, not a state of the row.
        if (importMap && ViewMap::CoversPath(*importMap, 0, w.WOdfile)) {
            if (taskStream) {
                e->Set(MsgDmSubmit::TaskAndImport) << w.WOdfile;
                return false;
            }
            AddStream(w.WOdfile);
        } else {
            row.lockState = DmpSubmit::WrongClientKind;
        }
    }
    if (!clientStream.IsEmpty() && !edgeSubmit && limitMap) {
        StrBuf cf;
        if (!limitMap->Translate(0, w.WOdfile, cf)) row.lockState = DmpSubmit::NotInStream;
    }
    if (s.viewArgs) {
        int mark = s.viewArgs->ReadOnlyMark(w.WOdfile, w.WOcfile, 1);
        if (mark) {
            row.lockState = mark == '@' ? DmpSubmit::ChangeViewRestricted : DmpSubmit::AdditionallyMapped;
            // The view refusal replaces the stale state too, so PlanMustResolve schedules nothing
            // for this file.
            row.staleState = 0;
        }
    }
    // The flag came with the head revision and must not pass to a new revision outside a task
    // stream.
    if (!taskStream) row.rev.REalazy &= ~2;
    return true;
}

// The file's lock, then write permission and depot kind.
bool DmSubmitData::PlanLock(PlanScope &s, PlanFile &f, Error *e) {
    DmpSubmit &row = f.row;
    const DmrWorking &w = row.work;
    for (const DmrLocks &l : DmRowsUnder(s.locks, w.WOdfile, &DmrLocks::LOdfile, e)) {
        if (l.LOislocked == 0) continue;
        row.lock = l;
        // A refusal from an earlier step is kept, but the lock row is still recorded for it.
        if (row.lockState != 0) break;
        row.lockState = DmpSubmit::LockedHere;
        if (!shelfMode) {
            if (!Same(l.LOclient, w.WOclient) || !Same(l.LOuser, w.WOuser)) row.lockState = DmpSubmit::LockedElsewhere;
        } else if (!Same(l.LOuser, *s.callerUser)) {
            row.lockState = DmpSubmit::LockedElsewhere;
        } else if (!edgeSubmit) {
            // In shelf mode the lock must be held under the change number instead of a client
            // name; on an edge submit the current client's lock is accepted as well.
            if (!Same(l.LOclient, s.changeText)) row.lockState = DmpSubmit::LockedElsewhere;
        } else if (Same(l.LOclient, currentClient)) {
            row.lockState = DmpSubmit::LockedOnEdge;
        } else if (!Same(l.LOclient, s.changeText)) {
            row.lockState = DmpSubmit::LockedElsewhere;
        }
        break;
    }
    if (e->Test()) return false;
    int depotType = services ? services->DepotType(w.WOdfile) : 0;
    // Unlike the lock, this overrides any state set before it.
    if ((writeMap && !writeMap->Check(0, w.WOdfile)) || (depotType != 0 && depotType != 3))
        row.lockState = DmpSubmit::NoPermission;
    return true;
}

// What a file behind the head must resolve.
bool DmSubmitData::PlanMustResolve(PlanFile &f, Error *e) {
    DmpSubmit &row = f.row;
    if (shelfMode || row.staleState != DmpSubmit::MustResolve) return true;
    row.integFirst = (int)integs.size();
    // Gets the row itself, not a copy, so the opened file can change here; the action is read
    // again below for that reason.
    integPipe->Start(&row.work, &f.base);
    DmrResolve r;
    while (integPipe->Fetch(&r, e)) {
        integs.push_back(r);
        r = DmrResolve();
    }
    if (e->Test()) return false;
    row.integEnd = (int)integs.size();
    // Nothing to integrate means the file is not stale after all. It also guarantees that
    // integs.back() below has an element.
    if (row.integEnd == row.integFirst) row.staleState = 0;
    if (clientResolveLevel && row.staleState == DmpSubmit::MustResolve)
        NoteTypeChange(integs.back(), row.work, f.base, e);
    // The file now counts as opened at the base it was scheduled against. A move/add keeps that
    // number in WOhrev, since its base is the source file's head.
    if (row.work.WOaction == ActMoveAdd) row.work.WOhrev = f.base.RErev;
    else row.work.WOwrev = f.base.RErev;
    f.action = row.work.WOaction;   // an add may have become an edit
    return true;
}

// The file's resolve records: each with its source revision where there
// is one, counted by what they bring (content, contributors, a copy, a
// move); the refusals of records that cannot be submitted.
bool DmSubmitData::PlanResolves(PlanScope &s, PlanFile &f, Error *e) {
    DmpSubmit &row = f.row;
    const DmAction action = f.action;
    // The count starts at 1 for the opened file's own content. These actions start at 0, as their
    // content comes from the records alone.
    if (action == ActImport || action == ActBranch || action == ActInteg) f.contributors = 0;
    if (action == ActMoveAdd && (row.work.WOtampered || row.work.WOvirtual)) f.contributors = 0;
    f.contentResolves = (action == ActAdd || action == ActEdit || action == ActDelete || action == ActMoveAdd ||
                         action == ActMoveDelete)
                            ? 1
                            : 0;
    f.notShareable = row.work.WOtype & 0x80;
    row.resolveFirst = (int)resolves.size();
    row.unsourcedFirst = (int)unsourcedResolves.size();
    bool stop = false;
    for (DmrResolve &r : DmRowsUnder(s.resolve, row.work.WOcfile, &DmrResolve::RStfile, e)) {
        if (e->Test()) break;
        DmrRev src;
        bool found = false;
        bool shelfSource = DepotNameIsNumeric(r.RSffile);
        if (!shelfSource) {
            src.REdfile.Set(r.RSffile);
            src.RErev = r.RSefrev;
            // The source is looked up among the ordinary revisions first, then in the task stream
            // table with a fresh key.
            found = s.rev->Get(&src, e) != 0;
            if (!found && s.tx && !e->Test()) {
                src = DmrRev();
                src.REdfile.Set(r.RSffile);
                src.RErev = r.RSefrev;
                found = s.tx->Get(&src, e) != 0;
            }
            if (e->Test()) break;
        }
        bool noSource = shelfSource || !found;
        if (shelfMode && r.RSefrev > 0) r.RStfile.Set(f.shelfFile);
        int index = -1;
        if (!noSource) {
            // Taken before the push, so it is the new record's own position.
            index = (int)resolves.size();
            resolves.push_back({r, src});
        } else {
            unsourcedResolves.push_back(r);
        }
        bool integration = ResolveIsIntegration(row.work, r);
        if (integration) {
            integrationFiles++;
            row.hasIntegration = 1;
            if (!noSource) {
                if (!taskStream) {
                    if (src.REalazy & 2) {
                        row.taskPromote++;
                        taskPromotions++;
                    }
                } else if (hasParentStream && !Same(parentStream, StrRef("none"))) {
                    // For a task stream, content from any stream but its parent counts as a change
                    // of its own; content from the parent does not by this test.
                    StrBuf st;
                    if (!services || services->DepotType(src.REdfile) != 3 ||
                        !services->StreamFromPath(src.REdfile, st) || !Same(st, parentStream))
                        f.contentResolves++;
                }
            }
        }
        // Records without this state bit, and those from a shelf, are listed but have no part in
        // the counts or refusals below.
        if (!(r.RSstate & 2) || shelfSource) continue;
        // Only the two move records may lack a source revision.
        if (noSource && r.RShow != HowMovedFrom && r.RShow != HowMovedFromUndid) {
            e->Set(MsgDmSubmit::MissingFromRev) << r.RSffile;
            stop = true;
            break;
        }
        switch (r.RShow) {
        case HowMergeFrom:
            f.contentResolves++;
            if (integration) f.contributors++;
            break;
        case HowBranchFrom:
        case HowCopyFrom: {
            if (r.RShow == HowBranchFrom) f.branchOrDelete++;
            // With several branch or copy records the last one supplies the content.
            f.sourceIndex = index;
            int srcDepot = services ? services->DepotType(src.REdfile) : 0;
            if ((srcDepot != 0 && srcDepot != 3 && srcDepot != 6) || StoredWhole(src.REatype)) f.notShareable = 1;
            if (UnicodeFamily(row.work.WOtype) != UnicodeFamily(src.REtype)) f.charsetChange = 1;
            f.copied = 1;
            if (DmActionDeletes(src.REaction)) {
                e->Set(MsgDmSubmit::MissingFromRev) << r.RSffile;
                stop = true;
            }
            break;
        }
        case HowIgnored: f.contentResolves++; break;
        case HowDeleteFrom:
            f.contentResolves++;
            f.branchOrDelete++;
            break;
        case HowEditFrom:
        case HowAddFrom:
            f.contentResolves++;
            f.contributors++;
            break;
        case HowMovedFrom:
        case HowMovedFromUndid:
            if (!Same(r.RSffile, row.work.WOmfile)) {
                e->Set(MsgDmSubmit::MovedNoResolve) << row.work.WOdfile << row.work.WOmfile;
                stop = true;
                break;
            }
            f.contentResolves++;
            f.moves++;
            break;
        case HowUndid:
            f.undone = 1;
            f.contentResolves++;
            break;
        default: break;
        }
        if (stop) break;
    }
    if (stop || e->Test()) return false;
    row.resolveEnd = (int)resolves.size();
    row.unsourcedEnd = (int)unsourcedResolves.size();

    if (taskStream && f.contentResolves > 0) {
        // Counted only when the head did not have the flag yet, so later submits of the same file
        // do not promote it again.
        if (!(row.rev.REalazy & 2)) row.taskPromote++;
        row.rev.REalazy |= 2;
    }
    // A copy or undo adds one contributor, and moves count only when there was neither. A plain
    // branch gives 1 + 0 = 1, so it can be copied on the server; a branch reopened for add gives 1
    // + 1 = 2, so its content must be sent.
    f.contributors = ((f.copied || f.undone) ? 1 : 0) + f.contributors + ((!f.copied && !f.undone) ? f.moves : 0);
    row.contributors = f.contributors;
    // One branch or delete record is allowed; with two the file would have two conflicting
    // origins.
    if (f.branchOrDelete >= 2) {
        e->Set(MsgDmSubmit::MultipleBranchDelete) << row.work.WOdfile;
        return false;
    }
    if (action == ActMoveAdd && f.moves == 0) {
        e->Set(MsgDmSubmit::MovedNoResolve) << row.work.WOdfile << row.work.WOmfile;
        return false;
    }
    return true;
}

// Older whole-stored revisions the new one pushes out.
bool DmSubmitData::PlanPurges(PlanScope &s, PlanFile &f, Error *e) {
    DmpSubmit &row = f.row;
    const DmAction action = f.action;
    row.purgeFirst = (int)purges.size();
    // row.rev is still the head here, so both the old and the new type must have the bit, and the
    // head must be stored whole.
    if (!DmActionAdds(action) && !DmActionDeletes(action) && (row.work.WOtype & 0x80) && (row.rev.REtype & 0x80) &&
        StoredWhole(row.rev.REatype)) {
        int n = DmvFileType::StoredRevisions(row.work.WOtype);
        for (const DmrRev &old : DmRowsUnder(s.rev, row.rev.REdfile, &DmrRev::REdfile, e)) {
            if (old.RErev > row.rev.RErev) continue;
            if (!(old.REtype & 0x80) || !StoredWhole(old.REatype)) break;
            // The new revision takes one of the n places. With n = 3 the head leaves 2 and the one
            // before it leaves 1, so both stay; the next leaves 0 and is purged. This counting
            // relies on the newest row coming first.
            n--;
            if (n >= 1) {
                if (DmActionAdds(old.REaction)) break;
                continue;
            }
            if (DmActionDeletes(old.REaction)) break;
            purges.push_back(old);
        }
        if (e->Test()) return false;
    }
    row.purgeEnd = (int)purges.size();
    return true;
}

// The new revision: its row, how its content comes (the transfer) and
// where it is kept, whether the file is reopened, and the totals.
void DmSubmitData::PlanRevision(PlanScope &s, PlanFile &f) {
    DmpSubmit &row = f.row;
    const DmAction action = f.action;
    DmrRev source;
    if (f.sourceIndex >= 0) source = resolves[(size_t)f.sourceIndex].rev;
    // An add replaces whatever the head was, so name and type come from the opened file.
    if (DmActionAdds(action)) {
        row.rev.REdfile.Set(row.work.WOdfile);
        row.headType = row.work.WOtype;
    } else {
        row.headType = row.rev.REtype;
    }
    if (action != ActEdit && action != ActMoveDelete) {
        std::fill(std::begin(row.rev.REdigest), std::end(row.rev.REdigest), 0);
        row.rev.REmodtime = 0;
    }
    // -1 stands for a size not known yet; a lazy copy may fill it in below.
    if (action != ActMoveDelete) row.rev.REsize = -1;
    row.rev.RErev++;
    row.rev.REchange = 0;
    row.rev.REdate = 0;
    row.rev.REaction = action;
    row.rev.REtype = row.work.WOtype;
    if (shelfMode) row.work.WOuser.Set(*s.callerUser);

    // A delete has no content. A copy is possible only when one record is the sole contributor and
    // the charset stays the same; otherwise the content comes from the client, or from the shelf
    // in shelf mode.
    if (DmActionDeletes(action)) row.transfer = DmpSubmit::NoContent;
    else if (f.contributors < 2 && f.sourceIndex >= 0 && !f.charsetChange)
        row.transfer = f.notShareable ? DmpSubmit::ServerCopy : DmpSubmit::LazyCopy;
    else row.transfer = DmpSubmit::FromClient;
    if (shelfMode && row.transfer == DmpSubmit::FromClient) row.transfer = DmpSubmit::FromShelf;

    // Where the content is kept.
    if (row.work.WOchange != 0) {
        // A lazy copy points at the source's archive, including its type, instead of getting one
        // of its own.
        if (row.transfer == DmpSubmit::LazyCopy) {
            row.rev.REalazy |= 1;
            row.rev.REafile.Set(source.REafile);
            row.rev.REarev.Set(source.REarev);
            row.rev.REatype = source.REatype;
        } else if (action == ActMoveDelete) {
            row.rev.REalazy &= ~1;
        } else {
            row.rev.REalazy &= ~1;
            row.rev.REafile.Set(row.rev.REdfile);
            MakeLbrRev(row.rev.REarev, row.work.WOchange);
            row.rev.REatype = row.work.WOtype;
            if ((row.rev.REatype & 0xf) == 0 && Tunables::Get(TN_LBR_AUTOCOMPRESS)) row.rev.REatype |= 3;
            if (shelfMode) {
                // The archive revision is the one written at shelving, and its type is passed on
                // separately because REatype already describes the new archive.
                row.shelfArchiveType = f.shelved.REatype;
                row.rev.REarev.Set(f.shelved.REarev);
            }
        }
    }

    // Virtual files and the deleting actions are not reopened, whatever the caller asked for.
    row.reopenFile = reopen && !row.work.WOvirtual &&
                     (action == ActAdd || action == ActBranch || action == ActInteg || action == ActImport ||
                      action == ActMoveAdd || action == ActEdit);

    if (row.transfer == DmpSubmit::ServerCopy || row.transfer == DmpSubmit::LazyCopy) {
        row.rev.REmodtime = source.REmodtime;
        // The source's digest and size hold only if both types agree in these bits; otherwise they
        // are cleared to unknown.
        if (row.transfer == DmpSubmit::LazyCopy && (source.REtype & 0x30) == (row.work.WOtype & 0x30)) {
            std::copy(std::begin(source.REdigest), std::end(source.REdigest), row.rev.REdigest);
            row.rev.REsize = source.REsize;
            // A digest already recorded in the opened row is not overwritten.
            if (!row.work.WOtampered) {
                std::copy(std::begin(source.REdigest), std::end(source.REdigest), row.work.WOdigest);
                row.work.WOtampered = 1;
            }
        } else {
            std::fill(std::begin(row.rev.REdigest), std::end(row.rev.REdigest), 0);
            row.rev.REsize = -1;
        }
    } else if (row.transfer == DmpSubmit::FromClient && f.contributors == 0 && action == ActInteg &&
               !row.work.WOtampered) {
        std::copy(std::begin(row.rev.REdigest), std::end(row.rev.REdigest), row.work.WOdigest);
        row.work.WOtampered = 1;
    }

    // Server-side copies and deletes are left out of the estimates, as no content is transferred
    // for them.
    if (row.transfer == DmpSubmit::FromClient || row.transfer == DmpSubmit::FromShelf) {
        if (DmActionAdds(action)) {
            estimates.filesAdded++;
        } else {
            estimates.filesUpdated++;
            if (row.rev.REsize != -1) estimates.bytesUpdated += row.rev.REsize;
        }
    }
    if (DmActionMoves(action)) moveCount++;
}
