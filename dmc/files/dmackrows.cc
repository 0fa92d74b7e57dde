/*
 * Writes batches of opened, resolve, have and trait rows, one lock set per call. Each writer names
 * its tables first, looking through the batch where some are needed only for certain rows, then
 * locks, then handles the rows one by one. In most writers a row has its own Error: a failed step
 * skips that row's later steps, the next row starts afresh, and Keep saves the first failure for
 * the caller. DmWriteOpenRows hands each result to a callback instead, and DmWriteOfferedGraphRows
 * stops at the first table error.
 */
#include "dmc/files/dmackrows.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/dmworkrows.h"
#include "dm/msgdm16.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"

namespace {

constexpr int TypeExclusive = 0x40;

// Where a new set's number comes from: the services (the commit server
// on an edge server), else this database.
int UpdateSet(Dm *dm, DmServices *services, int &set, int op, const StrPtr &file, Error *e) {
    // The set number goes in and comes back through the reference. Callers look at e, not at the
    // returned value, to learn whether it worked.
    if (services) return dm->UpdateTraits(set, op, DmServices::NextTraitLotCallback, services, 0, file, e);
    return dm->UpdateTraits(set, op, Dm::LocalTraitSet, dm, 0, file, e);
}

// New trait sets take a number from the counters.
void LockTraits(DbLockSet &ls) {
    // Must be called before DbLockSet::Lock, as the tables are only named here and are locked
    // together with the rest.
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
}

// The first failure wins: if rows 2 and 5 fail, e keeps the error of row 2. An error already in e
// on entry is kept as well.
void Keep(Error &rowError, Error *e) {
    if (rowError.Test() && !e->Test()) *e = rowError;
}

}   // namespace

// Runs inside the caller's lock set, which must include the tables of LockTraits when the row has
// a set. A row without a set (number 0) is left alone.
void DmTakeTraits(Dm *dm, DmServices *services, DmrWorking &row, int op, Error *e) {
    if (!row.WOtraitlot) return;
    // Works on a copy so that the row keeps its old number if the update fails. The new number is
    // stored only when e is clean, so e must come in without an error.
    int set = row.WOtraitlot;
    UpdateSet(dm, services, set, op, row.WOdfile, e);
    if (!e->Test()) row.WOtraitlot = set;
}

// Failures are gathered in a local Error first, because some are to be dropped: with clearAll none
// reaches e, and without it the refusal EdgePropagating is still ignored.
void DmDropTraits(Dm *dm, const DmrWorking &w, bool edge, bool clearAll, Error *e) {
    if (!w.WOtraitlot) return;
    int set = w.WOtraitlot;
    Error te;
    // No callback for new numbers is given, since dropping a holder asks for none. This is why
    // DmWriteReleaseRows locks the traits table without the counters.
    dm->UpdateTraits(set, DmTraits::DropHolder, nullptr, nullptr, edge, w.WOdfile, &te);
    if (!te.Test() || clearAll || te.CheckId(MsgDm16::EdgePropagating)) return;
    *e = te;
}

// Only a locking error reaches e; the outcome of a row goes to rowDone alone, so a true result
// does not mean that the rows were written.
bool DmWriteOpenRows(Dm *dm, DmServices *services, std::vector<DmrWorking> &rows, int mode, bool checkExclusive,
                     const std::function<void(const DmrWorking &, Error *)> &rowDone, Error *e) {
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    // One row with a set is enough to need the trait tables for the whole batch. Without such a
    // row they stay out of the lock set and free for other commands.
    for (const DmrWorking &w : rows)
        if (w.WOtraitlot) {
            LockTraits(ls);
            break;
        }
    if (!ls.Lock(e, mode)) return false;
    for (DmrWorking &w : rows) {
        Error rowError;
        // Comes before PutWorking because it may rewrite the set number, and the stored row has to
        // carry the new one.
        DmTakeTraits(dm, services, w, DmTraits::PassOn, &rowError);
        if (!rowError.Test()) dm->PutWorking(w, nullptr, checkExclusive, &rowError);
        rowDone(w, &rowError);
    }
    return true;
}

bool DmWriteIntegRows(Dm *dm, DmServices *services, std::vector<DmIntegAckRow> &rows, int mode, Error *e) {
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    for (const DmIntegAckRow &r : rows)
        if (r.work.WOtraitlot) {
            LockTraits(ls);
            break;
        }
    if (!ls.Lock(e, mode)) return false;
    for (DmIntegAckRow &r : rows) {
        Error rowError;
        // Resolve rows go first, so a failure here leaves the opened row unwritten. A row whose
        // RSefrev is 0 or less is passed over without an error.
        if (r.resolve.RSefrev > 0) dm->PutResolve(r.resolve, nullptr, &rowError);
        if (!rowError.Test() && !r.resolve2.RStfile.IsEmpty() && r.resolve2.RSefrev > 0)
            dm->PutResolve(r.resolve2, nullptr, &rowError);
        // The state of the first resolve row alone picks the operation; resolve2 has no say in it.
        if (!rowError.Test())
            DmTakeTraits(dm, services, r.work, r.resolve.RSstate & 0x800 ? DmTraits::AddHolder : DmTraits::PassOn,
                         &rowError);
        if (!rowError.Test()) dm->PutWorking(r.work, nullptr, 0, &rowError);
        Keep(rowError, e);
    }
    return true;
}

bool DmWriteHaveRows(Dm *dm, const std::vector<DmHaveAckRow> &rows, int mode, Error *e) {
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
    if (!ls.Lock(e, mode)) return false;
    for (const DmHaveAckRow &r : rows) {
        Error rowError;
        dm->UpdateHave(r.action, r.have, nullptr, &rowError);
        Keep(rowError, e);
    }
    return true;
}

// The value 0xffff is ruled out first because it has every bit set: 0xffff & 0x40 is not zero, so
// the mask alone would call such a row exclusive.
bool DmExclusiveRow(const DmrWorking &w) { return w.WOtype != 0xffff && (w.WOtype & TypeExclusive); }

bool DmWriteReleaseRows(Dm *dm, const DmReleaseSite &site, const std::vector<DmReleaseAckRow> &rows, int mode,
                        Error *e) {
    // These flags must cover every case in which the loop below touches the optional tables. A
    // have row counts only together with a second opened row, the same condition under which it is
    // written back.
    bool traits = false, have = false, excl = false;
    for (const DmReleaseAckRow &r : rows) {
        traits = traits || r.work.WOtraitlot || (r.hasWork2 && r.work2.WOtraitlot);
        have = have || (r.hasHave && r.hasWork2);
        excl = excl || (site.distributedMaster && (DmExclusiveRow(r.work) || (r.hasWork2 && DmExclusiveRow(r.work2))));
    }
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    if (traits) ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (have) ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
    if (excl) ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (!ls.Lock(e, mode)) return false;
    // With services the removal goes through them; otherwise the database does it directly and is
    // told whether an exclusive-lock row is to be dropped too.
    auto remove = [&](const DmrWorking &w, Error *re) {
        if (site.services) site.services->RemoveWorking(w, 1, nullptr, re);
        else dm->RemoveOpenedFile(w, 1, site.distributedMaster && DmExclusiveRow(w), nullptr, re);
    };
    for (const DmReleaseAckRow &r : rows) {
        Error rowError;
        // With clearAll false, a real trait error keeps this opened row, and its other half is
        // then left as well.
        DmDropTraits(dm, r.work, site.edge, false, &rowError);
        if (!rowError.Test()) remove(r.work, &rowError);
        if (!rowError.Test() && r.hasWork2) {
            // With clearAll true nothing is put into rowError, so it is still clean and the
            // removal follows without a test.
            DmDropTraits(dm, r.work2, site.edge, true, &rowError);
            remove(r.work2, &rowError);
        }
        // The have row goes back by the other half's action: a move/add
        // half writes the move/delete half's have row again.
        if (!rowError.Test() && r.hasWork2 && r.hasHave) dm->UpdateHave(r.work2.WOaction, r.have, nullptr, &rowError);
        Keep(rowError, e);
    }
    return true;
}

bool DmWriteReleaseGraphRows(Dm *dm, const std::vector<DmrWorkingG> &rows, int mode, Error *e) {
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    if (!ls.Lock(e, mode)) return false;
    for (const DmrWorkingG &g : rows) {
        DmrWorking w;
        // The graph row is copied into the plain row type, which is what DelWorkingAndResolves
        // takes.
        DmCopyWorkingColumns(w, g);
        Error rowError;
        dm->DelWorkingAndResolves(w, nullptr, &rowError);
        Keep(rowError, e);
    }
    return true;
}

// Waits by the default of Lock, as no mode is passed. False can also mean that a read or write
// failed part way, when earlier rows of the batch have already been put.
bool DmWriteOfferedGraphRows(Dm *dm, DbKeepAlive *caller, const std::vector<DmrWorkingG> &rows,
                             std::vector<const DmrWorkingG *> &altered, Error *e) {
    DbLockSet ls(dm->Env(), caller);
    DbTable *t = ls.GetDb(TBL_WORKINGG, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    for (const DmrWorkingG &w : rows) {
        DmrWorkingG cur;
        cur.WOcfile.Set(w.WOcfile);
        // Looks up the present row by client file. Comparison and Put happen under the same write
        // lock, so the row cannot change between them.
        const int found = t->Get(&cur, e);
        if (e->Test()) return false;
        // A row that is gone counts as altered too. If a file was offered as an edit and is now
        // open as an add, the actions differ and the present row stays.
        if (!found || cur.WOchange != w.WOchange || cur.WOhrev != w.WOhrev || cur.WOtype != w.WOtype ||
            cur.WOaction != w.WOaction) {
            // Stores a pointer into rows, so the caller must keep that vector alive and unchanged
            // while it uses altered.
            altered.push_back(&w);
            continue;
        }
        t->Put(&w, e);
        if (e->Test()) return false;
    }
    return true;
}

bool DmWriteMoveRows(Dm *dm, DmServices *services, std::vector<DmMoveAckRow> &rows, int mode, bool updateTrait,
                     Error *e) {
    const bool master = services && (services->ServerServices() & DmServices::SVC_DISTRIBUTED_MASTER);
    bool anyHave = false, anyExclusive = false, anyTraits = false;
    for (const DmMoveAckRow &r : rows) {
        anyHave |= r.hasHave;
        anyExclusive |= DmExclusiveRow(r.work) || DmExclusiveRow(r.work2);
        // Only the first half is looked at, because the "edit" branch passes on the set of that
        // half alone.
        anyTraits |= r.work.WOtraitlot != 0;
    }
    const bool traits = updateTrait && anyTraits;
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    if (anyHave) ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
    if (anyExclusive && master) ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (traits) LockTraits(ls);
    if (!ls.Lock(e, mode)) return false;
    for (DmMoveAckRow &r : rows) {
        Error re;
        DmrWorking &first = r.work, &second = r.work2;
        // A null pointer stands for an absent second resolve row; the "sync" branch also picks its
        // have action by it.
        const DmrResolve *r2 = r.resolve2.RStfile.IsEmpty() ? nullptr : &r.resolve2;
        // The opened row moves from first to second. If moving the resolve rows fails, the old
        // opened row is neither removed nor replaced.
        if (r.action == "add") {
            dm->MoveResolves(first, second.WOcfile, 0, 0, r2, &re);
            if (!re.Test()) services->RemoveWorking(first, 0, nullptr, &re);
            if (!re.Test()) dm->PutWorking(second, nullptr, 0, &re);
        } else if (r.action == "sync") {
            dm->MoveResolves(first, second.WOcfile, 0, 1, r2, &re);
            if (!re.Test()) dm->PutResolve(r.resolve, nullptr, &re);
            if (!re.Test()) services->RemoveWorking(first, 0, nullptr, &re);
            if (!re.Test()) dm->PutWorking(second, nullptr, 0, &re);
            // With a second resolve row the have row is written (ActAdd); without one it is
            // removed (ActDelete).
            if (!re.Test() && r.hasHave) dm->UpdateHave(r2 ? ActAdd : ActDelete, r.have, nullptr, &re);
        } else if (r.action == "edit") {
            // Both halves stay open here, so first is written again and not removed.
            dm->MoveResolves(first, second.WOcfile, 0, 0, r2, &re);
            if (!re.Test()) dm->PutResolve(r.resolve, nullptr, &re);
            if (!re.Test() && traits && first.WOtraitlot) {
                int set = first.WOtraitlot;
                UpdateSet(dm, services, set, DmTraits::PassOn, first.WOdfile, &re);
                first.WOtraitlot = 0;
            }
            if (!re.Test()) dm->PutWorking(first, nullptr, 0, &re);
            if (!re.Test()) dm->PutWorking(second, nullptr, 0, &re);
        } else if (r.action == "move") {
            // Here second is the half that gets a new name, and its resolve rows move to the new
            // client file first.
            dm->MoveResolves(second, r.clientFile, 0, 0, nullptr, &re);
            if (!re.Test()) dm->PutWorking(first, nullptr, 0, &re);
            // Must run before the names below are replaced, since it has to remove the row under
            // its old name. For a target going from b to c, b is removed here and c is put
            // afterwards.
            if (!re.Test()) services->RemoveWorking(second, 0, nullptr, &re);
            second.WOcfile.Set(r.clientFile);
            second.WOdfile.Set(r.depotFile);
            if (!re.Test()) dm->PutWorking(second, nullptr, 0, &re);
        } else if (r.action == "undo") {
            dm->MoveResolves(first, second.WOcfile, 1, 0, nullptr, &re);
            // The reverse of "add": the restored row is put first, and the old one is removed only
            // if that worked.
            if (!re.Test()) dm->PutWorking(second, nullptr, 0, &re);
            if (!re.Test()) services->RemoveWorking(first, 0, nullptr, &re);
            // A positive revision means there is something to restore: HArev 3 writes the have row
            // with ActEdit, while HArev 0 removes it with ActDelete.
            if (!re.Test() && r.hasHave) dm->UpdateHave(r.have.HArev > 0 ? ActEdit : ActDelete, r.have, nullptr, &re);
        }
        Keep(re, e);
    }
    return true;
}
