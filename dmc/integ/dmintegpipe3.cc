/*
 * Gives each candidate row a DmInteg3FileQ of its own, which walks the history, and writes what it
 * found back into the row: base, range, and the target's place after moves. IntegratePair first
 * marks deleted revisions and loads the direct or pending records, since the walk builds on them.
 * Depending on the mode it then drops the row, keeps it, or splits it into several, with extra
 * rows going through the pending queue. The reason shown for an empty result is kept across rows.
 */
#include "dmc/integ/dmintegpipe3.h"

#include <vector>

#include "db/dbarray.h"
#include "dm/pipes/dmpipeclient.h"
#include "dmc/integ/dminteg3.h"
#include "dmc/integ/msgdminteg.h"
#include "map/viewmap.h"
#include "schema/dbpipeprobe.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {}   // namespace

// Bit 1 of deleteFlags turns singleLineage on and handleMoves off, so the two never hold together.
// A copy is not split, whatever integFlags says.
DmIntegPipe3::DmIntegPipe3(DbPipe *up, DbPipe *history, DbPipe *engineHistory, DbPipe *resolves, ViewMap *check,
                           ViewMap *view, int indirectCredit, int baseSearch, int deleteFlags, int integFlags, int copy,
                           int limit, int tweakBits, DmCaller *dmCaller)
    : DmIntegPipe(up, history, resolves, indirectCredit, baseSearch, limit, tweakBits),
      checkMap(check),
      viewMap(view),
      handleMoves(indirectCredit && !(deleteFlags & 1) && !(integFlags & 8) && !(integFlags & 0x10)),
      splitRange((integFlags & 1) && !copy),
      singleLineage(deleteFlags & 1),
      pureIsBase(integFlags & 0x20),
      undo(integFlags & 0x40),
      copyMode(copy),
      targetEmpty(deleteFlags & 8),
      caller(dmCaller) {
    // A separate engine history gets a probe of its own, owned here. Otherwise moveHistoryPipe is
    // just another name for integByTarget, and the destructor compares the two to avoid deleting
    // the base class's pipe.
    if (engineHistory && engineHistory != history)
        moveHistoryPipe = new DmPipeResolveHow(new DbPipeProbe(*engineHistory->Layout(), engineHistory, "INtfile"));
    else moveHistoryPipe = integByTarget;
}

DmIntegPipe3::~DmIntegPipe3() {
    if (moveHistoryPipe != integByTarget) delete moveHistoryPipe;
}

void DmIntegPipe3::NoteOutcome(int level) {
    // The outcome only rises over the rows: after a 3, a later row's 2 does not replace the
    // pending message.
    if (level <= outcome) return;
    outcome = level;
    switch (level) {
    case 1: SetEmptyReason(&MsgDmInteg::MoveDeleteAlone); break;
    case 2: SetEmptyReason(copyMode ? &MsgDmInteg::UpToDate : &MsgDmInteg::AllIntegrated); break;
    default: SetEmptyReason(&MsgDmInteg::AllIntegratedPending); break;
    }
}

// Without copy the row is dropped. With it the row shrinks to its last revision, (8, 9] for an end
// of 9, and the return value says whether to keep it. For type 1 with targetRev equal to rev,
// contentMatch 1 keeps the row and 2 drops it; for type 2, 1 already drops it. A pending record
// keeps it before contentMatch is looked at.
int DmIntegPipe3::UpToDate(int copy, int pendingExists, int type, int rev, void *row) {
    NoteOutcome(2);
    if (!copy) return 0;
    DmpBranchOut &b = *static_cast<DmpBranchOut *>(row);
    b.resolve.RSsfrev = b.resolve.RSefrev - 1;
    if (pendingExists) return 1;
    if (Tunables::Get(DT_DMC) >= 3) {
        StrBuf r(FmtRevSpec(rev));
        DebugPrintf("UpToDate: type %d pure %d rev %s tgtrev %s\n", type, b.contentMatch, r.Text(),
                    FmtRevSpec(b.targetRev).Text());
    }
    if (b.contentMatch > 2) return 0;
    if (type == 1) return b.targetRev != rev || b.contentMatch < 2;
    if (type == 2) return b.targetRev != rev || b.contentMatch <= 0;
    return 1;
}

void DmIntegPipe3::TakeBase(DmInteg3FileQ &q, void *row) {
    DmpBranchOut &b = *static_cast<DmpBranchOut *>(row);
    DmrResolve &x = b.resolve;
    x.RSbfile.Set(q.bestBase->file->name);
    x.RSbrev = q.bestBase->rev;
    // A deleted base leaves the birth revision in place.
    if (!q.bestBase->Is(DmIntegRev::RevDeleted) && integByTarget) b.birthRev = 0;
}

int DmIntegPipe3::IntegratePair(void *row, Error *e) {
    // With both pipes the rows are full candidates (the frame's layout).
    DmpIntegDebit &d = *static_cast<DmpIntegDebit *>(row);
    DmpBranchOut &b = d.out;
    DmrResolve &x = b.resolve;
    const DmAction action = b.rev.REaction;
    if (handleMoves && action == ActMoveDelete) {
        // A copy passes the row on unchanged; otherwise it is dropped, with the weakest of the
        // three reasons.
        NoteOutcome(1);
        return copyMode;
    }
    if (x.RSefrev < 1) return 1;

    // 23 is 31 without bit 8, so fullDebit is possible only when the row starts before the birth
    // revision or no history is read. Tweaks 13 with start 5 and birth 3 give 5; with start 2 they
    // stay 13.
    const int t = integByTarget && x.RSsfrev >= b.birthRev ? (tweaks & 23) : (tweaks & 31);
    DmInteg3FileQ q(t & 1, t & 2, singleLineage);
    q.noCopyShortcut = t & 4;
    q.fullDebit = t & 8;
    q.pureIsBase = pureIsBase;
    q.undo = undo;
    q.copyMode = copyMode;
    q.handleMoves = handleMoves;
    q.viewMap = viewMap;
    DmIntegFile *source = q.FindOrAddFile(x.RSffile);
    DmIntegFile *target = q.FindOrAddFile(x.RStfile);
    source->weight++;
    target->weight++;
    DmIntegRev *end = source->GetRev(x.RSefrev);
    if (integByTarget && !singleLineage) {
        if (action == ActDelete || action == ActPurge || action == ActArchive) end->Mark(DmIntegRev::RevDeleted);
        if (action == ActMoveDelete) end->Mark(DmIntegRev::RevDeleted | DmIntegRev::RevMovedAway);
        // With birth revision 4, revision 3 counts as deleted, so the walk sees a break between
        // the two lives of the file.
        if (b.birthRev > 1) source->GetRev(b.birthRev - 1)->Mark(DmIntegRev::RevDeleted);
        if (b.noMoveAdd && targetEmpty) q.handleMoves = 0;
    }
    if ((!integByPair || targetEmpty) && resolveByTarget) {
        q.LoadPending(resolveByTarget, target, target->name, e);
        target->MarkLoadedBy(resolveByTarget);
    } else if (integByPair) {
        q.LoadHistoryAs(integByPair, target, source->name, e);
        if (undo) q.LoadHistoryAs(integByPair, target, target->name, e);
    }
    DbPipe *history = indirect ? integByTarget : nullptr;
    // A warning does not stop the work here; only something more severe drops the row.
    if (e->GetSeverity() <= E_WARN)
        q.IntegrateFile(x.RSsfrev, static_cast<DmInteg3Rev *>(source->GetRev(x.RSefrev)), target, history,
                        moveHistoryPipe, resolveByTarget, e);
    if (e->GetSeverity() > E_WARN) return 0;

    if (q.done && !copyMode) {
        if (q.pendingExists) NoteOutcome(3);
        return UpToDate(0, q.pendingExists, q.upToDateType, q.upToDateRev, row);
    }
    if (q.bestBase) {
        TakeBase(q, row);
        if (q.debitStart) x.RSsfrev = q.debitStart;
        if (q.sourceRev) x.RSefrev = q.sourceRev->rev;
        if (q.targetHead) x.RSetrev = q.targetHead->rev;
    }

    // Moves: the target's location after them, and the move row to queue.
    DmpIntegDebit *move = nullptr;
    if (withPending && q.moveBaseFile) {
        if (copyMode) {
            if (StrPtr::SCompare(q.moveBaseFile->name, x.RStfile)) d.oldTarget.Set(q.moveBaseFile->name);
            else d.oldTarget.Clear();
        } else {
            AddPending(row);
            move = static_cast<DmpIntegDebit *>(pending->Get(pending->Count() - 1));
            // The queued row is a copy of this one, made before the target is renamed below, so
            // its source becomes the old target name.
            move->out.resolve.RSffile.Set(x.RStfile);
            move->out.resolve.RSbfile.Set(q.moveBaseFile->name);
            move->out.resolve.RSstate = 256;
            if (DmActionDeletes(action)) {
                if (Tunables::Get(DT_DMC) >= 3) DebugPrintf("===ignoring move of delete===\n");
                move->out.resolve.RSbfile.Set(move->out.resolve.RSffile);
            }
        }
    }
    if (q.targetFile && StrPtr::SCompare(q.targetFile->name, x.RStfile)) {
        if (!copyMode) {
            // The old name must be saved before the next line overwrites it. debitFile then
            // follows the new name through the view.
            if (withPending) d.oldTarget.Set(x.RStfile);
            x.RStfile.Set(q.targetFile->name);
            if (withPending && viewMap) {
                StrBuf client;
                viewMap->Translate(LHS, x.RStfile, client);
                d.debitFile.Set(client);
            }
            if (move) {
                move->out.resolve.RStfile.Set(x.RStfile);
                move->debitFile.Set(d.debitFile);
            }
        } else if (withPending) {
            d.oldTarget.Set(q.targetFile->name);
            if (checkMap && !checkMap->Check(RHS, d.oldTarget)) d.moveCode = 27;
        }
    }
    if (copyMode && withPending && d.oldTarget.Length()) d.moveChange = q.moveBaseChange;
    // A finished copy is judged only here, after base and moves are on the row. UpToDate then sets
    // the start anew from the end revision.
    if (q.done && copyMode) return UpToDate(1, q.pendingExists, q.upToDateType, q.upToDateRev, row);

    if (splitRange && !q.needsBase && q.sourceRev) {
        const int walk = q.walkId;
        auto contributes = [&](int n) {
            // Marks carry the number of the walk that set them, so those of another walk do not
            // count.
            DmInteg3Rev *r = static_cast<DmInteg3Rev *>(source->Rev(n));
            return r && r->contributesMark == walk;
        };
        int s = x.RSsfrev;
        const int last = x.RSefrev;
        while (s < last && !contributes(s + 1)) s++;
        if (s >= last) return 0;
        x.RSsfrev = s;
        std::vector<std::pair<int, int>> runs;
        // Example: in (2, 9] revisions 4, 5 and 8 contribute. s has moved to 3, and the runs are
        // (3, 5] and (7, 8]; 9 falls away. The row takes the first run and the others are queued.
        for (int n = s + 1; n <= last; n++) {
            if (!contributes(n)) continue;
            if (!runs.empty() && runs.back().second == n - 1) runs.back().second = n;
            else runs.push_back({n - 1, n});
        }
        if (runs.size() == 1 && runs[0].first == s && runs[0].second == last) return 1;
        // The queued move row goes after the new rows.
        DbArray held(*layout);
        for (int i = pendingNext; i < pending->Count(); i++) held.New(pending->Get(i));
        ClearPending();
        x.RSefrev = runs[0].second;
        for (size_t i = 1; i < runs.size(); i++) {
            AddPending(row);
            DmrResolve &r = static_cast<DmpBranchOut *>(pending->Get(pending->Count() - 1))->resolve;
            r.RSsfrev = runs[i].first;
            r.RSefrev = runs[i].second;
            // Later runs take the source revision just before them as base: (7, 8] gets revision
            // 7.
            r.RSbfile.Set(r.RSffile);
            r.RSbrev = r.RSsfrev;
        }
        for (int i = 0; i < held.Count(); i++) AddPending(held.Get(i));
        // The base was chosen for the whole range. Unless it is already the source at the row's
        // start, the walk is run again for the shortened first run.
        if (StrPtr::SCompare(x.RSbfile, x.RSffile) || x.RSbrev != x.RSsfrev) {
            // Against the file the row now names: a followed move has
            // changed it, and the base must come from its history.
            q.handleMoves = 0;
            q.IntegrateFile(x.RSsfrev, static_cast<DmInteg3Rev *>(source->GetRev(x.RSefrev)),
                            q.FindOrAddFile(x.RStfile), history, moveHistoryPipe, resolveByTarget, e);
            if (q.bestBase) TakeBase(q, row);
        }
    }
    return 1;
}
