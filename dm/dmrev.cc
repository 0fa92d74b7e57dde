// Revision rows and the index tables beside db.rev: the head of each file
// in db.revhx (live) or db.revdx (deleted), never both, and the files of
// each change in db.revcx.
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmworkrows.h"
#include "dm/msgdm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"

namespace {

void PutChangeIndex(DbTable *cx, const DmrRev &r, Error *e) {
    DmrRevCx x;
    DmrRevCx::SetFromRev(x, r);
    cx->Put(&x, e);
}

}   // namespace

// Does up to three things under one lock set: stores r with its index rows, updates or removes the
// opened file (only when both w and l are given), and releases the exclusive row. A null r skips
// the first, and an error in one part stops those after it.
void Dm::InsertRev(DmrWorking *w, DmrLocks *l, const DmrRev *r, int reopen, int toTransfer, int exclusive, Error *e) {
    DbLockSet ls(env);
    DbTable *rev = nullptr, *cx = nullptr, *dx = nullptr, *hx = nullptr, *lt = nullptr, *wt = nullptr;
    if (r) {
        if (toTransfer) {
            // A transferred revision is stored alone, with no head or change index row.
            rev = ls.GetDb(TBL_REVTX, DbLockSet::WRITE);
        } else {
            rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
            cx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
            dx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
            hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
        }
    }
    if (w && l) {
        lt = ls.GetDb(locksTable, DbLockSet::WRITE);
        wt = ls.GetDb(workingTable, DbLockSet::WRITE);
    }
    // The exclusive row goes at the end whenever an opened row is given:
    // its table is taken here, in order, not after the revision tables.
    if (w && exclusive) ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    if (r) {
        // Looks up the same file and revision first, so a duplicate is reported before anything is
        // written.
        DmrRev old;
        old.REdfile.Set(r->REdfile);
        old.RErev = r->RErev;
        if (rev->Get(&old, e)) {
            e->Set(MsgDm::RevExists) << r->REdfile << r->RErev;
            return;
        }
        if (e->Test()) return;
        rev->Put(r, e);
        if (e->Test()) return;
        if (!toTransfer) {
            // Only the file name is filled in, as the head tables are looked up by file alone.
            DmrRev head;
            head.REdfile.Set(r->REdfile);
            if (DmActionDeletes(r->REaction)) {
                hx->Delete(&head, e);
                if (!e->Test()) dx->Put(r, e);
            } else {
                hx->Put(r, e);
                // A file deleted at revision 3 has its row in db.revdx; adding it again as
                // revision 4 puts the db.revhx row and removes that one. A first revision has no
                // earlier delete to clear.
                if (!e->Test() && DmActionAdds(r->REaction) && r->RErev > 1) dx->Delete(&head, e);
            }
            if (!e->Test()) PutChangeIndex(cx, *r, e);
            if (e->Test()) return;
        }
    }

    if (w && l) {
        // Reopening resets the caller's w and l as well as the stored rows: a plain edit in change
        // 0, unlocked, with no moved file. Without reopen both rows are deleted.
        if (reopen) {
            w->WOaction = ActEdit;
            w->WOislocked = 0;
            w->WOchange = 0;
            w->WOvirtual = 0;
            w->WOtampered = 0;
            w->WOmfile.Clear();
            l->LOaction = ActEdit;
            l->LOislocked = w->WOislocked;
            l->LOchange = w->WOchange;
            lt->Put(l, e);
            if (!e->Test()) DmPutWorking(wt, workingTable, *w, e);
        } else {
            lt->Delete(l, e);
            if (!e->Test()) DmDelWorking(wt, workingTable, *w, e);
        }
        if (e->Test()) return;
    }

    // Runs after a reopen too, so a file that stays open still loses its exclusive row. Only types
    // with bit 0x40 have one to release.
    if (exclusive && w && (w->WOtype & 0x40)) {
        DmrExcl x;
        DmrExcl::SetFromWorking(x, *w);
        DelExclusive(x, e);
    }
}

int Dm::GetRev(DmrRev &r, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    return t->Get(&r, e);
}

// toSpec wins over toTransfer when both are set, and neither of those tables has a head copy to
// maintain.
void Dm::PutRev(const DmrRev &r, int toSpec, int toTransfer, Error *e) {
    DbLockSet ls(env);
    DbTable *t, *head = nullptr;
    if (toSpec) {
        t = ls.GetDb(TBL_REVSX, DbLockSet::WRITE);
    } else if (toTransfer) {
        t = ls.GetDb(TBL_REVTX, DbLockSet::WRITE);
    } else {
        t = ls.GetDb(TBL_REV, DbLockSet::WRITE);
        head = ls.GetDb(DmActionDeletes(r.REaction) ? TBL_REVDX : TBL_REVHX, DbLockSet::WRITE);
    }
    if (!ls.Lock(e)) return;
    t->Put(&r, e);
    if (e->Test() || !head) return;
    // Only the head revision's copy follows.
    DmrRev h;
    h.REdfile.Set(r.REdfile);
    // If the head is revision 5, storing revision 3 leaves the copy alone, while storing 5
    // replaces it.
    if (head->Get(&h, e) && h.RErev == r.RErev) head->Put(&r, e);
}

namespace {

void PutOne(DbEnv *env, int table, const void *row, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Put(row, e);
}

void DelOne(DbEnv *env, int table, const void *row, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Delete(row, e);
}

}   // namespace

void Dm::PutRevPx(const DmrRev &r, Error *e) { PutOne(env, TBL_REVPX, &r, e); }

void Dm::DelRevPx(const DmrRev &r, Error *e) { DelOne(env, TBL_REVPX, &r, e); }

int Dm::GetRevUx(DmrRev &r, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_REVUX, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    return t->Get(&r, e);
}

void Dm::PutRevUx(const DmrRev &r, Error *e) { PutOne(env, TBL_REVUX, &r, e); }

void Dm::DelRevUx(const DmrRev &r, Error *e) { DelOne(env, TBL_REVUX, &r, e); }

void Dm::PutShelvedRev(const DmrRev &r, Error *e) { PutOne(env, TBL_REVSH, &r, e); }

// Reads the stored row first and deletes with that, not with the caller's fields; a missing row is
// left without a delete.
void Dm::DelShelvedRev(const DmrRev &r, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrRev cur(r);
    if (t->Get(&cur, e)) t->Delete(&cur, e);
}

void Dm::PutInteg(const DmrInteged &i, int toTransfer, Error *e) {
    PutOne(env, toTransfer ? TBL_INTEGTX : TBL_INTEGED, &i, e);
}

// Sets the action in the caller's row as well; the row is kept in TBL_REVSX as a purge, not
// deleted.
void Dm::PurgeSpecRev(DmrRev &r, Error *e) {
    r.REaction = ActPurge;
    PutOne(env, TBL_REVSX, &r, e);
}
