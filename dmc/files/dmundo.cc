/*
 * Plans the undo of a range of submitted revisions and records it as each file is confirmed. The
 * constructor runs its phases in a fixed order: revisions are grouped into runs, the two halves of
 * moves are joined, the revision before each run is found, and then the opened rows and the
 * workspace work are derived. The phases edit the same rows, whose index ranges point into one
 * shared list of resolve records, and an error or a refusal stops the phases after it. NextFile
 * hands out the planned rows, and ServerUndoFile writes a row only after MarkSent has named its
 * index.
 */
#include "dmc/files/dmundo.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmtraits.h"
#include "dm/msgdm16.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/files/dmackrows.h"
#include "dmc/files/msgdmopen.h"
#include "dmc/files/msgdmreconcile.h"
#include "dmc/files/msgdmsync.h"
#include "dmc/files/msgdmundo.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "support/tunables.h"

namespace {

std::string Key(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// The deleted placeholder of a file that did not exist before the run.
void Placeholder(DmrRev &r, const DmrRev &newest) {
    // The name is copied first because resetting r would wipe it. Revision 0 with a delete action
    // lets the later phases treat "did not exist" like any deleted revision.
    StrBuf name(r.REdfile);
    r = DmrRev();
    r.REdfile.Set(name);
    r.RErev = 0;
    r.REaction = ActDelete;
    r.REtype = newest.REtype;
    r.REsize = -1;
}

// The other name of a move: the integration record of file with one of
// the two hows whose end target revision is rev.
bool MoveOther(DbTable *integ, const StrPtr &file, int how1, int how2, int rev, StrBuf &out, Error *e) {
    for (const DmrInteged &i : DmRowsUnder(integ, file, &DmrInteged::INtfile, e)) {
        if ((i.INhow == how1 || i.INhow == how2) && i.INetrev == rev) {
            out.Set(i.INffile);
            return true;
        }
    }
    return false;
}

}   // namespace

// Rows in depot-file order, oldest run first.
void DmUndoData::SortRows() {
    std::stable_sort(rows.begin(), rows.end(), [](const DmpUndo &x, const DmpUndo &y) {
        // Runs of the same file are ordered by their newest revision, so a run 2-3 comes before a
        // run 5-6.
        const int c = StrPtr::SCompare(x.newest.REdfile, y.newest.REdfile);
        return c ? c < 0 : x.newest.RErev < y.newest.RErev;
    });
}

DbLockSet::Mode DmUndoData::ReadMode() const { return DbLockSet::ReadMode(lockless); }

DmUndoData::DmUndoData(DmFileArgs *a, int c, EntityLocks *l, Error *e) : args(a), locks(l), change(c) {
    if (Tunables::Get(TN_DB_PEEKING) > 2) {
        // Lockless: the snapshot first, then every read under peek locks.
        lockless = true;
        args->MaxCommitChange(e);
        if (e->Test()) return;
    }
    // The order matters because restore changes its meaning: CollectRevisions and CheckNames keep
    // the oldest revision of the run in it, and FindRestoreRevisions replaces that with the
    // revision to go back to. PlanOpens and PlanWorkspace rely on the second meaning.
    CollectRevisions(e);
    if (!e->Test()) CheckNames(e);
    if (!e->Test() && !refused) FindRestoreRevisions(e);
    if (!e->Test() && !refused) PlanOpens(e);
    if (!e->Test() && !refused) PlanWorkspace(e);
}

DmUndoData::~DmUndoData() = default;

// Runs of one file, newest first: a move/delete always starts a run and a
// move/add always ends one.
void DmUndoData::CollectRevisions(Error *e) {
    DbLockSet ls(args->GetDm()->Env(), args->Caller());
    std::unique_ptr<DbPipe> p(
        DmOpenAccessPipe(ls, *args, *args, args->ArgLimit(), DMA_LOCAL_ONLY | (lockless ? DMA_PEEK : 0), DMK_ALL));
    if (!p || !ls.Lock(e)) return;
    DmrRev r;
    DmpUndo *cur = nullptr;
    while (p->Fetch(&r, e)) {
        // Revisions arrive newest first, so cur->restore is the next newer one already taken. With
        // #5 edit, #4 move/add, #3 move/delete and #2 edit, the runs are 5-4 and 3-2.
        if (!cur || StrPtr::SCompare(r.REdfile, cur->restore.REdfile) || r.REaction == ActMoveDelete ||
            cur->restore.REaction == ActMoveAdd) {
            rows.emplace_back();
            // Growing the vector can move its rows, so cur is taken afresh after each
            // emplace_back.
            cur = &rows.back();
            cur->newest = r;
            cur->opened.WOwrev = r.RErev;
        }
        // Overwritten on each pass, this ends up as the oldest revision of the run.
        cur->restore = r;
        r = DmrRev();
    }
    // The reason is kept for CheckNothingToDo, because the pipe ends with this method.
    if (rows.empty()) emptyReason = p->Reason(0);
}

// Resolve entries of each run, and the refusals of half moves and of a file
// two runs touch.
void DmUndoData::CheckNames(Error *e) {
    DbLockSet ls(args->GetDm()->Env(), args->Caller());
    DbTable *integ = ls.GetDb(TBL_INTEGED, ReadMode());
    if (!ls.Lock(e)) return;
    SortRows();
    for (DmpUndo &row : rows) {
        // A run that starts with a move/delete gets no record of its own; if its target's run
        // takes it over below, its earlier revisions are recorded there.
        if (row.newest.REaction == ActMoveDelete) continue;
        if (!StrPtr::SCompare(row.newest.REdfile, row.restore.REdfile)) {
            DmrResolve r;
            r.RSffile.Set(row.newest.REdfile);
            // The start revision is exclusive and the end inclusive: a run of #3 to #5 is stored
            // as 2 and 5.
            r.RSsfrev = row.restore.RErev - 1;
            r.RSefrev = row.newest.RErev;
            r.RShow = row.restore.REaction == ActMoveAdd ? HowMovedFromUndid : HowUndid;
            r.RSstate = 2;
            r.RSbfile.Set(r.RSffile);
            r.RSbrev = r.RSsfrev;
            // The row owns the half-open range from resolveStart to resolveEnd in resolves, so any
            // insertion into that list must also adjust the other rows.
            row.resolveStart = (int)resolves.size();
            resolves.push_back(r);
            row.resolveEnd = (int)resolves.size();
        }
    }
    // A run ending in a move/add takes over the run of its source that
    // begins with the matching move/delete: the pair is undone together.
    for (size_t i = 0; i < rows.size(); i++) {
        DmpUndo &row = rows[i];
        if (row.newest.REaction == ActMoveDelete || row.restore.RErev < 1) continue;
        // A file may have been renamed several times within the range. After each takeover restore
        // belongs to the source's run, and if that too ends in a move/add the loop follows it one
        // name further back.
        while (row.restore.REaction == ActMoveAdd) {
            const DmrInteged *how = nullptr;
            std::vector<DmrInteged> ins = DmRowsUnder(integ, row.restore.REdfile, &DmrInteged::INtfile, e);
            if (e->Test()) return;
            for (const DmrInteged &in : ins)
                if ((in.INhow == HowMovedFrom || in.INhow == HowMovedFromUndid) && in.INetrev == row.restore.RErev)
                    how = &in;
            if (!how) break;
            DmpUndo *src = nullptr;
            // The move/delete is the revision right after the one that was moved: if INefrev is 4,
            // the source's run must begin at #5. Runs already taken over have revision 0 in
            // restore and are passed by.
            for (DmpUndo &o : rows)
                if (&o != &row && o.restore.RErev > 0 && o.newest.RErev == how->INefrev + 1 &&
                    !StrPtr::SCompare(o.newest.REdfile, how->INffile))
                    src = &o;
            if (!src) {
                // Without the source's run, restore stays a move/add and the row is refused below;
                // the source's name is left here as the fallback for moved.
                row.newest.REdfile.Set(how->INffile);
                break;
            }
            // A source run holding just the move/delete has no edits to record. For a run of #3 to
            // #5 the record covers 2 to 4, as #5 is the move/delete itself.
            if (src->restore.RErev < src->newest.RErev) {
                DmrResolve r;
                r.RSffile.Set(src->newest.REdfile);
                r.RSsfrev = src->restore.RErev - 1;
                r.RSefrev = src->newest.RErev - 1;
                r.RShow = HowUndid;
                r.RSstate = 2;
                r.RSbfile.Set(r.RSffile);
                r.RSbrev = r.RSsfrev;
                if (row.resolveEnd == row.resolveStart) row.resolveStart = row.resolveEnd = (int)resolves.size();
                // Entries of one row stay together.
                resolves.insert(resolves.begin() + row.resolveEnd, r);
                // Ranges that start at or after the insertion point move up by one. With ranges
                // 0-1 and 1-2, adding an entry to the first gives 0-2 and 2-3.
                for (DmpUndo &o : rows)
                    if (&o != &row && o.resolveStart >= row.resolveEnd) o.resolveStart++, o.resolveEnd++;
                row.resolveEnd++;
            }
            // PlanOpens needs the revision of the source's move/delete for the old name, and the
            // source row is about to be dropped.
            row.partner.WOwrev = src->newest.RErev;
            row.restore = src->restore;
            // Revision 0 marks the source as taken over; the row is erased only after the loop, so
            // references and indexes into rows stay valid until then.
            src->restore.RErev = 0;
        }
    }
    std::erase_if(rows, [](const DmpUndo &r) { return r.restore.RErev < 1; });
    // The fallback above may have changed a row's newest name, so the order is restored before the
    // check for duplicates.
    SortRows();
    std::set<std::string> seen;
    for (size_t i = 0; i < rows.size(); i++) {
        DmpUndo &row = rows[i];
        // A run that was joined with its source no longer has a move/add here, so this finds the
        // target halves left alone.
        if (row.restore.REaction == ActMoveAdd) {
            // Moves are undone only as whole pairs: the source half is
            // not in the range.
            row.flags = UNDO_HALF_MOVE;
            row.moved.Set(row.newest.REdfile);
            MoveOther(integ, row.restore.REdfile, 14, 24, row.restore.RErev, row.moved, e);
        } else if (row.newest.REaction == ActMoveDelete) {
            row.flags = UNDO_HALF_MOVE;
            // The move's record carries the revision before the move/delete, so a move/delete at
            // #5 is looked up with 4.
            MoveOther(integ, row.newest.REdfile, 15, 25, row.newest.RErev - 1, row.moved, e);
        } else if (seen.count(Key(row.restore.REdfile)) || seen.count(Key(row.newest.REdfile))) {
            row.flags = UNDO_TWICE;
            // An earlier refused row on the same files is reported as such.
            for (size_t j = 0; j < i; j++) {
                // The earlier row was already counted in refused when its own turn came, so only
                // its code changes and the count stays right.
                DmpUndo &o = rows[j];
                if (o.flags > UNDO_NOOP && (!StrPtr::SCompare(o.newest.REdfile, row.newest.REdfile) ||
                                            !StrPtr::SCompare(o.newest.REdfile, row.restore.REdfile) ||
                                            !StrPtr::SCompare(o.restore.REdfile, row.newest.REdfile)))
                    o.flags = UNDO_TWICE;
            }
        }
        if (row.flags > UNDO_NOOP) refused++;
        seen.insert(Key(row.restore.REdfile));
        seen.insert(Key(row.newest.REdfile));
        if (e->Test()) return;
    }
}

// The revision before each run, read without the argument's limits.
void DmUndoData::FindRestoreRevisions(Error *e) {
    DbLockSet ls(args->GetDm()->Env(), args->Caller());
    DbTable *rev = ls.GetDb(TBL_REV, ReadMode());
    if (!ls.Lock(e)) return;
    for (DmpUndo &row : rows) {
        // The number is saved because restore is overwritten below with the revision that precedes
        // it.
        const int oldest = row.restore.RErev;
        const DmrRev *best = nullptr;
        std::vector<DmrRev> all = DmRowsUnder(rev, row.restore.REdfile, &DmrRev::REdfile, e);
        if (e->Test()) return;
        for (const DmrRev &r : all)
            if (r.RErev < oldest && (!best || r.RErev > best->RErev)) best = &r;
        if (best) row.restore = *best;
        else Placeholder(row.restore, row.newest);
    }
}

void DmUndoData::PlanOpens(Error *e) {
    Dm *dm = args->GetDm();
    DmCaller *caller = args->Caller();
    ViewMap *view = args->HaveMaps();
    for (DmpUndo &row : rows) {
        // The file was absent before the run and is absent after it, as when #1 adds it and #2
        // deletes it, so there is nothing to open.
        if (DmActionDeletes(row.restore.REaction) && DmActionDeletes(row.newest.REaction)) {
            row.flags = UNDO_NOOP;
            noops++;
            continue;
        }
        DmrWorking &w = row.opened;
        w.WOdfile.Set(row.newest.REdfile);
        if (!view || !view->Translate(0, w.WOdfile, w.WOcfile)) {
            row.flags = UNDO_NOT_MAPPED;
            refused++;
            continue;
        }
        w.WOclient.Set(caller->ClientName());
        w.WOuser.Set(caller->user.USuser);
        // The row is opened at the newest revision of the run, while the content fields below come
        // from the revision being restored.
        w.WOhrev = w.WOwrev = row.newest.RErev;
        w.WOvirtual = 0;
        w.WOchange = change;
        w.WOislocked = 0;
        w.WOtampered = 1;
        w.WOmfile.Clear();
        const DmrRev &r = row.restore;
        w.WOmodtime = r.REmodtime;
        memcpy(w.WOdigest, r.REdigest, sizeof w.WOdigest);
        w.WOsize = r.REsize;
        w.WOtype = w.WOctype = r.REtype;
        w.WOtraitlot = r.REtraitlot;
        w.WOstatus = r.REalazy & (0x7f << 24);
        // The names differ only when CheckNames joined a run with its source, so this is a move
        // with a live file at both ends.
        if (StrPtr::SCompare(r.REdfile, row.newest.REdfile) && !DmActionDeletes(r.REaction) &&
            !DmActionDeletes(row.newest.REaction)) {
            // The move pair: the current name goes, the old name comes back.
            DmrWorking &p = row.partner;
            // The copy of w on the next line would overwrite the revision that CheckNames left in
            // the partner. That copy must also come before w is turned into a delete, since the
            // partner keeps the restored content fields.
            const int sourceRev = p.WOwrev;
            p = w;
            w.WOaction = ActMoveDelete;
            w.WOmodtime = 0;
            memset(w.WOdigest, 0, sizeof w.WOdigest);
            w.WOsize = -1;
            w.WOtraitlot = 0;
            w.WOmfile.Set(r.REdfile);
            p.WOdfile.Set(r.REdfile);
            // The copy brought along the path of the current name, which must not remain as the
            // old name's path.
            p.WOcfile.Clear();
            if (!view->Translate(0, p.WOdfile, p.WOcfile)) {
                row.flags = UNDO_NOT_MAPPED;
                // ReportProblem prefers moved, so the message names the old file, which is the one
                // outside the view.
                row.moved.Set(r.REdfile);
                refused++;
                continue;
            }
            p.WOaction = ActMoveAdd;
            p.WOhrev = row.newest.RErev;
            p.WOwrev = sourceRev;
            p.WOmfile.Set(row.newest.REdfile);
            // The restored content lands at the old name, so the records point to the partner's
            // path and not to the one being deleted.
            for (int i = row.resolveStart; i < row.resolveEnd; i++) resolves[i].RStfile.Set(p.WOcfile);
            continue;
        }
        if (DmActionDeletes(r.REaction)) {
            w.WOaction = ActDelete;
            w.WOtype = w.WOctype = row.newest.REtype;
            w.WOsize = -1;
            w.WOtraitlot = 0;
            // Emptying the range detaches the records from the row; they stay in resolves, because
            // removing them would shift the ranges of other rows.
            row.resolveEnd = row.resolveStart;
        } else if (DmActionDeletes(row.newest.REaction)) {
            w.WOaction = ActBranch;
            if (StrPtr::SCompare(r.REdfile, row.newest.REdfile)) {
                // A moved file deleted since: its old name comes back.
                w.WOdfile.Set(r.REdfile);
                w.WOcfile.Clear();
                if (!view->Translate(0, w.WOdfile, w.WOcfile)) {
                    row.flags = UNDO_NOT_MAPPED;
                    refused++;
                    continue;
                }
                w.WOhrev = w.WOwrev = row.partner.WOwrev;
                for (int i = row.resolveStart; i < row.resolveEnd; i++) {
                    DmrResolve &x = resolves[i];
                    // Only the record of the move becomes a branch of the restored revision. If
                    // that is #4, it covers 3 to 4; the source's own undid record keeps its range.
                    if (x.RShow != HowMovedFrom && x.RShow != HowMovedFromUndid) continue;
                    x.RShow = HowBranchFrom;
                    x.RSffile.Set(r.REdfile);
                    x.RSsfrev = r.RErev - 1;
                    x.RSefrev = r.RErev;
                    x.RSbfile.Set(r.REdfile);
                    x.RSbrev = x.RSsfrev;
                }
            } else if (row.resolveEnd > row.resolveStart) {
                // The file is deleted now and comes back from one revision, so the record names
                // just that one: restoring #2 gives 1 and 2.
                DmrResolve &first = resolves[row.resolveStart];
                first.RShow = HowBranchFrom;
                first.RSsfrev = r.RErev - 1;
                first.RSefrev = r.RErev;
                first.RSbrev = first.RSsfrev;
            }
        } else {
            // Both the newest and the restored revision have content under the same name, so the
            // old content goes on top of the current file.
            w.WOaction = ActInteg;
        }
        for (int i = row.resolveStart; i < row.resolveEnd; i++) resolves[i].RStfile.Set(w.WOcfile);
    }
    // The paths in the opened rows are complete only if every row was mapped, so the search for
    // open files waits for that.
    if (refused) return;
    DbLockSet ls(dm->Env(), caller);
    DbTable *wt = ls.GetDb(dm->WorkingTable(), ReadMode());
    if (!ls.Lock(e)) return;
    for (DmpUndo &row : rows) {
        if (row.flags == UNDO_NOOP) continue;
        std::vector<DmrWorking> open = DmRowsUnder(wt, row.opened.WOcfile, &DmrWorking::WOcfile, e);
        if (e->Test()) return;
        if (open.empty() && MovePair(row)) {
            open = DmRowsUnder(wt, row.partner.WOcfile, &DmrWorking::WOcfile, e);
            if (e->Test()) return;
            // ReportProblem prints the name in opened, so the partner is copied there when the old
            // name is the one in use.
            if (!open.empty()) row.opened = row.partner;
        }
        if (!open.empty()) {
            row.flags = UNDO_OPENED;
            refused++;
        }
    }
}

void DmUndoData::PlanWorkspace(Error *e) {
    Dm *dm = args->GetDm();
    DbLockSet ls(dm->Env(), args->Caller());
    DbTable *ht = ls.GetDb(dm->HaveTable(), ReadMode());
    if (!ls.Lock(e)) return;
    for (DmpUndo &row : rows) {
        if (row.flags == UNDO_NOOP) continue;
        DmrWorking &w = row.opened;
        // A file opened by an adding action has no revision behind it; the 0 makes ServerUndoFile
        // delete the have row instead of writing it.
        if (DmActionAdds(w.WOaction)) w.WOhrev = 0;
        row.have = DmrHave();
        row.have.HAcfile.Set(w.WOcfile);
        row.have.HAdfile.Set(w.WOdfile);
        row.have.HArev = w.WOhrev;
        row.have.HAtype = row.newest.REtype;
        std::vector<DmrHave> had = DmRowsUnder(ht, w.WOcfile, &DmrHave::HAcfile, e);
        if (e->Test()) return;
        DmrHave h;
        if (!had.empty()) {
            h = had.front();
            w.WOctype = h.HAtype;
        }
        // Have row and file are judged apart. For an undo of #5 back to #2, a workspace at #5
        // needs only the file, and one already at #2 needs only the have row.
        if (h.HArev != row.have.HArev || StrPtr::SCompare(h.HAdfile, row.have.HAdfile)) row.flags |= UNDO_HAVE;
        if (DmActionDeletes(w.WOaction)
                ? h.HArev > 0
                : h.HArev != row.restore.RErev || StrPtr::SCompare(h.HAdfile, row.restore.REdfile))
            row.flags |= UNDO_SYNC;
        if (!MovePair(row)) continue;
        DmrWorking &p = row.partner;
        // The old name comes back as an addition, so it must not claim a have revision, and a have
        // row found at its path is marked for deletion.
        p.WOhrev = 0;
        std::vector<DmrHave> there = DmRowsUnder(ht, p.WOcfile, &DmrHave::HAcfile, e);
        if (e->Test()) return;
        DmrHave h2;
        if (!there.empty()) {
            h2 = there.front();
            row.flags |= UNDO_HAVE2;
            p.WOctype = h2.HAtype;
        }
        if (DmActionDeletes(row.restore.REaction)
                ? h2.HArev > 0
                : h2.HArev != row.restore.RErev && StrPtr::SCompare(h2.HAdfile, row.restore.REdfile))
            row.flags |= UNDO_SYNC2;
    }
}

// The cursor moves forward only, so the rows can be walked once. The index is the position in
// rows, which MarkSent and ServerUndoFile expect.
DmpUndo *DmUndoData::NextFile(int *index) {
    while (cursor < (int)rows.size()) {
        int i = cursor++;
        if (rows[i].flags == UNDO_NOOP) continue;
        if (index) *index = i;
        return &rows[i];
    }
    return nullptr;
}

const DmrResolve *DmUndoData::Integ(const DmpUndo &row, int i) const {
    int at = row.resolveStart + i;
    // Null past the end of the row's range lets a caller count i up from 0 until nothing comes
    // back.
    return at < row.resolveEnd ? &resolves[at] : nullptr;
}

void DmUndoData::CheckNothingToDo(const StrPtr &arg, Error *e) {
    // An empty plan is reported with the reason the pipe gave; a plan made up entirely of no-ops
    // is reported as up to date.
    if (rows.empty()) {
        e->Set(emptyReason ? *emptyReason : MsgFileArgs::NotInClientView) << arg;
        return;
    }
    if (noops == (int)rows.size()) e->Set(MsgDmSync::UpToDate) << arg;
}

void DmUndoData::ReportOpened(const DmpUndo &row, Error *e) {
    // For a move pair the old name is reported, since that is where the restored file appears.
    const DmrWorking &w = MovePair(row) ? row.partner : row.opened;
    e->Set(MsgDmOpen::Opened) << w.WOdfile << FmtRevSpec(w.WOwrev) << DmvFmtAction(w.WOaction, 2);
}

void DmUndoData::ReportInteg(const DmrResolve &r, Error *e) {
    StrBuf from;
    // The stored start is exclusive, so 4 and 5 print as "#5", and 2 and 5 print as "#3,#5".
    if (r.RSefrev - r.RSsfrev == 1) from << "#" << r.RSefrev;
    else from << "#" << (r.RSsfrev + 1) << ",#" << r.RSefrev;
    e->Set(MsgDmReconcile::MoveHow) << DmvFmtIntegHow(r.RShow, 2) << r.RSffile << from;
}

void DmUndoData::ReportProblem(const DmpUndo &row, Error *e) {
    // Comparing whole values works because refusal codes are assigned, not combined, and
    // PlanWorkspace adds its bits only when no row was refused.
    switch (row.flags) {
    case UNDO_HALF_MOVE:
        if (row.newest.REaction == ActMoveDelete)
            e->Set(MsgDmUndo::NeedsFile) << row.newest.REdfile << "to" << row.moved;
        else e->Set(MsgDmUndo::NeedsFile) << row.restore.REdfile << "from" << row.moved;
        break;
    case UNDO_TWICE:
        // No opened row is planned yet: the run's newest file and the
        // command's own name.
        e->Set(MsgDmOpen::OnThisClient) << row.newest.REdfile << "undo";
        break;
    case UNDO_OPENED: e->Set(MsgDmOpen::OnThisClient) << row.opened.WOdfile << "undo"; break;
    case UNDO_NOT_MAPPED:
        e->Set(MsgFileArgs::NotInClientView) << (row.moved.IsEmpty() ? row.newest.REdfile : row.moved);
        break;
    default: e->Set(MsgDm16::Internal) << "Unknown DmtUndoFlag!"; break;
    }
}

void DmUndoData::ServerUndoFile(int index, Error *e) {
    if (index < 0 || index >= (int)rows.size()) {
        e->Set(MsgDm16::Internal) << "Invalid index parameter in undo!";
        return;
    }
    DmpUndo &row = rows[index];
    // Only a planned row is confirmed, and only once.
    if (row.flags >= UNDO_NOOP || !sent.count(index) || confirmed.count(index)) {
        e->Set(MsgDm16::Internal) << "Invalid index parameter in undo!";
        return;
    }
    // The index is marked before anything is written, so a confirmation that fails halfway cannot
    // be repeated.
    confirmed.insert(index);
    Dm *dm = args->GetDm();
    // The changes go to a copy, which leaves the planned row as it was for the have updates below.
    DmrWorking w = row.opened;
    // The client has applied the new type by now, so the type found in the have list no longer
    // describes the file.
    w.WOctype = w.WOtype;
    DmTakeTraits(dm, args->Services(), w, DmTraits::AddHolder, e);
    if (!e->Test()) dm->PutWorking(w, locks, 0, e);
    if (!e->Test() && MovePair(row)) {
        DmrWorking p = row.partner;
        p.WOctype = p.WOtype;
        DmTakeTraits(dm, args->Services(), p, DmTraits::AddHolder, e);
        if (!e->Test()) dm->PutWorking(p, locks, 0, e);
    }
    if (!e->Test()) {
        if (row.flags & UNDO_HAVE) dm->UpdateHave(row.have.HArev < 1 ? ActDelete : ActEdit, row.have, locks, e);
        if (row.flags & UNDO_HAVE2) {
            DmrHave h;
            h.HAcfile.Set(row.partner.WOcfile);
            h.HAdfile.Set(row.partner.WOdfile);
            dm->UpdateHave(ActDelete, h, locks, e);
        }
        for (int i = row.resolveStart; i < row.resolveEnd && !e->Test(); i++) dm->PutResolve(resolves[i], locks, e);
        return;
    }
    // The workspace already changed: the have list follows it.
    if (MovePair(row)) {
        // A separate Error keeps the first failure in e for the caller and lets both have updates
        // run in spite of it.
        Error ie;
        if (row.flags & UNDO_SYNC) dm->UpdateHave(ActDelete, row.have, locks, &ie);
        if (row.flags & UNDO_SYNC2) {
            DmrHave h;
            h.HAcfile.Set(row.partner.WOcfile);
            h.HAdfile.Set(row.restore.REdfile);
            h.HArev = row.restore.RErev;
            h.HAtype = row.restore.REtype;
            dm->UpdateHave(ActEdit, h, locks, &ie);
        }
        return;
    }
    if (row.flags & UNDO_SYNC) {
        Error ie;
        DmrHave h = row.have;
        // The have row was planned for the opened revision, but the workspace now holds the
        // restored one, so revision and type are replaced.
        h.HArev = row.restore.RErev;
        h.HAtype = row.restore.REtype;
        dm->UpdateHave(DmActionDeletes(w.WOaction) ? ActDelete : ActEdit, h, locks, &ie);
    }
}
