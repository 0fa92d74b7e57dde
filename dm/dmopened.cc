// Opened files: the current client's opened-file rows, their twin lock
// rows and the server-wide exclusive-open rows, kept in step.
#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/dmworkrows.h"
#include "dm/msgdm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"

namespace {

// The exclusive-open modifier of a file type.
constexpr int TypeExclusive = 0x40;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// "//ws/path" gives "ws".
StrRef FirstComponent(const StrPtr &path) {
    // Any number of leading slashes is skipped, so "ws/a" gives "ws" too, and a path of slashes
    // alone gives an empty name.
    const char *p = path.Text(), *end = path.End();
    while (p < end && *p == '/') p++;
    const char *s = p;
    while (p < end && *p != '/') p++;
    return StrRef(s, (int)(p - s));
}

}   // namespace

// Returns 1 when x's client and user hold the file afterwards, whether the row is new or was
// theirs already; an existing row is not rewritten. A 0 with e clear means that someone else holds
// it, so callers need both the result and e.
int Dm::PutExclusive(const DmrExcl &x, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    DmrExcl cur;
    cur.EXdfile.Set(x.EXdfile);
    if (t->Get(&cur, e)) return Same(cur.EXclient, x.EXclient) && Same(cur.EXuser, x.EXuser);
    if (e->Test()) return 0;
    t->Put(&x, e);
    return !e->Test();
}

int Dm::DelExclusive(const DmrExcl &x, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    DmrExcl cur;
    cur.EXdfile.Set(x.EXdfile);
    // A missing row counts as success, since nothing is left to release; only a failed read gives
    // 0 here.
    if (!t->Get(&cur, e)) return !e->Test();
    // Both client and user must match, so one user cannot drop the row another user took on the
    // same client. The refusal sets no error.
    if (!Same(cur.EXclient, x.EXclient) || !Same(cur.EXuser, x.EXuser)) return 0;
    t->Delete(&cur, e);
    return !e->Test();
}

// Writes the working row and its lock row together, after checking that neither clashes with what
// is stored. The order is client lock, table locks, scan of the depot file's lock rows, check of
// the old working row, then the writes, so a refusal returns before anything has changed.
void Dm::PutWorking(const DmrWorking &w, EntityLocks *locks, int checkExclusive, Error *e, int allowRepoint) {
    bool excl = w.WOtype & TypeExclusive;
    bool numeric = w.WOclient.IsNumeric();
    DmClientLock cl(numeric ? nullptr : locks, w.WOclient, e);
    if (e->Test()) return;

    DbLockSet ls(env);
    DbTable *lt = ls.GetDb(locksTable, DbLockSet::WRITE);
    DbTable *wt = ls.GetDb(workingTable, DbLockSet::WRITE);
    // The scan is needed for two separate answers: whether another client has an exclusive file
    // open, and whether this client already has the depot file open. With allowRepoint the loop
    // runs even if checkExclusive is 0, and an exclusive type is then still refused when another
    // client has the file.
    bool scan = (excl && checkExclusive) || allowRepoint;
    if (!ls.Lock(e)) return;

    // Every client's lock rows of the depot file.
    bool haveDepot = false;
    if (scan) {
        std::vector<DmrLocks> rows = DmRowsUnder(lt, w.WOdfile, &DmrLocks::LOdfile, e);
        if (e->Test()) return;
        for (const DmrLocks &r : rows) {
            if (Same(r.LOclient, w.WOclient)) {
                haveDepot = true;
            } else if (excl) {
                // Informational for a person's client, so the command goes
                // on with its other files.
                e->Set(numeric ? MsgDm::ExclusiveOpened : MsgDm::ExclusiveOpenedInfo)
                    << r.LOdfile << DmvFmtAction(r.LOaction, 1);
                return;
            }
        }
    }

    DmrWorking old;
    old.WOcfile.Set(w.WOcfile);
    // The client file may already be open for another depot file. Moving it is allowed only with
    // allowRepoint and when this client has no lock row for the new depot file. For example,
    // //ws/f open as //d/a can move to //d/b, unless the client has //d/b open already.
    if (DmGetWorking(wt, workingTable, old, e) && !Same(old.WOdfile, w.WOdfile)) {
        if (!allowRepoint || haveDepot) {
            e->Set(MsgDm::AlreadyOpenedAs) << w.WOcfile << w.WOdfile << old.WOdfile;
            return;
        }
        // The lock row made from the old working row names the old depot file, so the new row
        // would not replace it. Without this delete the client would still appear to have the old
        // file open.
        DmrLocks ol;
        DmrLocks::SetFromWorking(ol, old);
        lt->Delete(&ol, e);
    }
    if (e->Test()) return;

    DmrLocks nl;
    DmrLocks::SetFromWorking(nl, w);
    DmPutWorking(wt, workingTable, w, e);
    if (!e->Test()) lt->Put(&nl, e);
}

void Dm::UnlockWorking(const DmrWorking &w, EntityLocks *locks, Error *e) {
    // The entity lock goes before the table locks, as everywhere: the
    // rewrite below takes it again (counted, not waited for). The client
    // is the first component of the client file.
    StrRef client = FirstComponent(w.WOcfile);
    DmClientLock cl(client.IsNumeric() ? nullptr : locks, client, e);
    if (e->Test()) return;
    DbLockSet ls(env);
    // PutWorking below writes the lock table as well, so it is locked here from the start, in the
    // same order as there, although this method does not use it itself.
    ls.GetDb(locksTable, DbLockSet::WRITE);
    DbTable *wt = ls.GetDb(workingTable, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrWorking cur;
    cur.WOcfile.Set(w.WOcfile);
    // A file that is not open is left alone without an error. The stored row is the one rewritten,
    // so nothing but the lock flag changes, whatever else the caller's w holds.
    if (!DmGetWorking(wt, workingTable, cur, e)) return;
    cur.WOislocked = 0;
    PutWorking(cur, locks, 0, e, 0);
}

void Dm::PutWorkingUnlocked(DmrWorking &w, EntityLocks *locks, Error *e) {
    w.WOislocked = 0;
    PutWorking(w, locks, 0, e, 0);
}

void Dm::PutWorkingLocked(DmrWorking &w, EntityLocks *locks, Error *e) {
    // Only bit 0x1 is added, so a value of 2 becomes 3, while PutWorkingUnlocked clears the whole
    // field. Both change the caller's row as well as the stored one.
    w.WOislocked |= 0x1;
    PutWorking(w, locks, 0, e, 0);
}

// Writes w only if the stored row still has the same change, have revision, type and action. The
// check and the write share one write lock, so nothing can alter the row in between. A row that
// has gone is reported like an altered one, and the lock row is not touched.
void Dm::PutWorkingIfUnchanged(const DmrWorking &w, EntityLocks *locks, Error *e) {
    DmClientLock cl(locks, w.WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(env);
    DbTable *wt = ls.GetDb(workingTable, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrWorking cur;
    cur.WOcfile.Set(w.WOcfile);
    int found = DmGetWorking(wt, workingTable, cur, e);
    if (e->Test()) return;
    if (found && cur.WOchange == w.WOchange && cur.WOhrev == w.WOhrev && cur.WOtype == w.WOtype &&
        cur.WOaction == w.WOaction) {
        DmPutWorking(wt, workingTable, w, e);
        return;
    }
    e->Set(MsgDm::AlteredDuringSubmit) << w.WOcfile;
}

// The caller supplies the lock row and, unlike in the methods around it, no client lock is taken
// here.
void Dm::DelWorking(const DmrWorking &w, const DmrLocks &l, Error *e) {
    DbLockSet ls(env);
    DbTable *lt = ls.GetDb(locksTable, DbLockSet::WRITE);
    DbTable *wt = ls.GetDb(workingTable, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    lt->Delete(&l, e);
    if (!e->Test()) DmDelWorking(wt, workingTable, w, e);
}

void Dm::DelWorkingAndResolves(const DmrWorking &w, EntityLocks *locks, Error *e) {
    DmClientLock cl(locks, w.WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(env);
    DbTable *rt = ls.GetDb(resolveTable, DbLockSet::WRITE);
    DbTable *lt = ls.GetDb(locksTable, DbLockSet::WRITE);
    DbTable *wt = ls.GetDb(workingTable, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // Resolves go first and the working row last, with a stop at the first error, so a failure on
    // the way does not go on to remove the working row while its other rows remain.
    DmDelResolvesOf(rt, resolveTable, w.WOcfile, e);
    if (e->Test()) return;
    DmrLocks l;
    DmrLocks::SetFromWorking(l, w);
    lt->Delete(&l, e);
    if (!e->Test()) DmDelWorking(wt, workingTable, w, e);
}

void Dm::RemoveOpenedFile(const DmrWorking &w, int shelfCleanup, int exclusive, EntityLocks *locks, Error *e) {
    DmClientLock cl(locks, w.WOclient, e);
    if (e->Test()) return;
    {
        DbLockSet ls(env);
        DbTable *rt = ls.GetDb(resolveTable, DbLockSet::WRITE);
        DbTable *lt = ls.GetDb(locksTable, DbLockSet::WRITE);
        DbTable *wt = ls.GetDb(workingTable, DbLockSet::WRITE);
        DbTable *rx = shelfCleanup ? ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE) : nullptr;
        DbTable *sh = shelfCleanup ? ls.GetDb(TBL_REVSH, DbLockSet::WRITE) : nullptr;
        // DelExclusive at the end opens a lock set of its own while this one is held. Asking for
        // the table here makes it part of the first lock, before any row is deleted.
        if (exclusive) ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
        if (!ls.Lock(e)) return;

        StrRef workspace = FirstComponent(w.WOcfile);
        // Graph resolves have no shelf references.
        std::vector<DmrResolve> rows;
        if (resolveTable == TBL_RESOLVEG) DmDelResolvesOf(rt, resolveTable, w.WOcfile, e);
        else rows = DmRowsUnder(rt, w.WOcfile, &DmrResolve::RStfile, e);
        for (const DmrResolve &r : rows) {
            if (e->Test()) return;
            // A shelf of 0 means that the source is not a shelved file or that no cleanup was
            // asked for; only the resolve row itself is then deleted.
            int shelf = shelfCleanup ? ShelfChangeOfPath(r.RSffile) : 0;
            if (shelf) {
                // The base revision this resolve brought from the shelf.
                std::vector<DmrRev> revs = DmRowsUnder(sh, r.RSbfile, &DmrRev::REdfile, e);
                const DmrRev *base = nullptr;
                // The first revision that belongs to the shelf's change and has bit 0x8 is taken.
                // It is removed from the table, and handed to callerRevs only if bit 0x1 is clear:
                // 0x8 is passed on, 0x9 is just deleted.
                for (const DmrRev &v : revs)
                    if (!base && v.REchange == shelf && (v.REalazy & 0x8)) base = &v;
                if (base) {
                    sh->Delete(base, e);
                    if (!e->Test() && !(base->REalazy & 0x1)) callerRevs->Put(base, e);
                } else {
                    // Without such a base revision, the shelf's own resolve rows are searched
                    // instead, and only those whose source lies in this workspace are deleted.
                    // Rows that refer to other workspaces stay.
                    std::vector<DmrResolve> xs = DmRowsUnder(rx, r.RSffile, &DmrResolve::RStfile, e);
                    for (const DmrResolve &x : xs) {
                        if (e->Test()) break;
                        if (Same(FirstComponent(x.RSffile), workspace)) rx->Delete(&x, e);
                    }
                }
                if (e->Test()) return;
            }
            rt->Delete(&r, e);
        }
        if (e->Test()) return;
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        lt->Delete(&l, e);
        if (!e->Test()) DmDelWorking(wt, workingTable, w, e);
        if (e->Test() || !exclusive) return;
        DmrExcl x;
        DmrExcl::SetFromWorking(x, w);
        DelExclusive(x, e);
    }
}

void Dm::PutShelvedWorking(const DmrWorking &w, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Put(&w, e);
}

void Dm::DelShelvedWorking(const DmrWorking &w, int rangedOnly, Error *e) {
    DbLockSet ls(env);
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
    DbTable *rx = ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrResolve> rows = DmRowsUnder(rx, w.WOcfile, &DmrResolve::RStfile, e);
    for (const DmrResolve &r : rows) {
        if (e->Test()) return;
        // With rangedOnly, rows whose RSefrev is below 1 survive; the shelved working row is
        // deleted in either case.
        if (!rangedOnly || r.RSefrev >= 1) rx->Delete(&r, e);
    }
    if (!e->Test()) wx->Delete(&w, e);
}
