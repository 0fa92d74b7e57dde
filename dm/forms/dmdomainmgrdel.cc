// The domain manager's deletion: CheckName, Delete, NextListEntry and the
// lists a client deletion works from.
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/dmunloadarchive.h"
#include "dm/forms/dmdomainmgr.h"
#include "dm/forms/dmdomainmgrint.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/msgdm16.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"

namespace {

// Deletes a client, label or branch together with the rows that belong to it. Delete checks the
// stored row, takes the command locks, looks for a client's open work, and removes the client's
// files before the view and domain rows, so a failure among the files leaves the domain row in
// place. DeleteClientFiles works from lists read under short read locks and then removes their
// rows under write locks. Two members carry state between calls: pendingPosition separates a
// second listing of pending changes from the first, and shelved feeds NextListEntry after Delete
// has returned.
constexpr int kLocked = 0x8;
// This and kReadonly must equal the constants of the same names in dm/forms/dmdomainmgrsave.cc,
// because both files test the same DOoptions word.
constexpr int kAutoreload = 0x8000;
constexpr int kReadonly = 0x10000;
// A bit of a change's CHstatus, unlike the three above, which are bits of DOoptions.
constexpr int kShelved = 0x02;
// Opened files removed under one lock round.
constexpr int kBatch = 1000;

// The closing slash keeps clients apart whose names begin alike: for "ws" the prefix is "//ws/",
// which "//ws2/a" does not match.
StrBuf ClientPrefix(const StrPtr &client) {
    StrBuf p("//");
    p.Append(client);
    p.Append("/");
    return p;
}

// The length test comes first, as a path shorter than the prefix cannot lie under it.
bool Under(const StrPtr &prefix, const StrPtr &path) {
    return path.Length() >= prefix.Length() && !StrPtr::SCompareN(prefix, path);
}

// Rows of a table keyed by client file whose client file lies under the
// client's namespace; every client file of a client lies there, whatever
// its view says now.
template <class Row>
DbArray *RowsUnder(Dm *dm, int table, const StrPtr &client, StrBuf Row::*cfile, const DbSchema &layout, Error *e) {
    // The rows are copied out so that they outlive the lock set, which ends with this function. On
    // an error the array is freed and null is returned with e set.
    auto out = std::make_unique<DbArray>(layout);
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    if (!ls.Lock(e)) return nullptr;
    StrBuf prefix = ClientPrefix(client);
    Row key;
    key.*cfile = prefix;
    DbCursor c(t);
    c.Position(&key);
    Row r;
    while (c.Next(&r, e)) {
        // The table is ordered by client file, so the first path outside the prefix ends the
        // client's rows.
        if (!Under(prefix, r.*cfile)) break;
        out->Put(&r, e);
        if (e->Test()) return nullptr;
        // A fresh row for the next read, so that no field of the last one stays behind.
        r = Row();
    }
    if (e->Test()) return nullptr;
    return out.release();
}

}   // namespace

DbArray *DmDomainMgr::OpenedFiles(const StrPtr &client, Error *e) {
    return RowsUnder<DmrWorking>(dm, TBL_WORKING, client, &DmrWorking::WOcfile, *GetSchemas().working, e);
}

// Reads whichever have table dm currently points at. Delete must therefore have called
// SetHaveTable for a readonly client before this runs.
DbArray *DmDomainMgr::HaveRows(const StrPtr &client, Error *e) {
    return RowsUnder<DmrHave>(dm, dm->HaveTable(), client, &DmrHave::HAcfile, *GetSchemas().have, e);
}

namespace {

// The client's changes of db.changex (highest first) that keep takes (1),
// skips (0) or stops at (-1).
template <class Keep>
DbArray *ClientChanges(Dm *dm, const StrPtr &client, Keep keep, Error *e) {
    // The scan starts at the top of the table and passes over other clients' rows without asking
    // keep, so keep may assume that the change belongs to the client. A negative answer ends the
    // scan early.
    auto out = std::make_unique<DbArray>(*GetSchemas().change);
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_CHANGEX, DbLockSet::READ);
    if (!ls.Lock(e)) return nullptr;
    DbCursor c(t);
    c.Position(nullptr);
    DmrChange r;
    while (c.Next(&r, e)) {
        const int k = StrPtr::SCompare(r.CHclient, client) ? 0 : keep(r);
        if (k < 0) break;
        if (k > 0) out->Put(&r, e);
        if (e->Test()) return nullptr;
        r = DmrChange();
    }
    if (e->Test()) return nullptr;
    return out.release();
}

}   // namespace

DbArray *DmDomainMgr::ShelvedChanges(const StrPtr &client, Error *e) {
    return ClientChanges(
        dm, client, [](const DmrChange &r) { return (r.CHstatus & kShelved) ? 1 : 0; }, e);
}

// With position 0 every pending change without shelved files is listed and position becomes the
// highest of them. If changes 12, 9 and 7 are pending, position becomes 12; should change 15 be
// made afterwards, a second call with that position returns 15 and stops at 12.
DbArray *DmDomainMgr::PendingChanges(const StrPtr &client, int &position, Error *e) {
    // A second listing takes only what came after the first.
    const int stopAt = position;
    return ClientChanges(
        dm, client,
        [&](const DmrChange &r) {
            if (stopAt && r.CHchange <= stopAt) return -1;
            // Changes with shelved files are left out, so a deletion that keeps shelved changes
            // does not touch them.
            if (r.CHstatus & kShelved) return 0;
            if (!position) position = r.CHchange;
            return 1;
        },
        e);
}

int DmDomainMgr::CheckName(const StrPtr *formName, Error *e) {
    DmrDomain row;
    return dm->GetDomain(kindLetter, formName ? *formName : StrRef(), row, 2, e) ? 1 : 0;
}

const StrPtr *DmDomainMgr::NextListEntry(Error *) {
    // The list is there after Delete has got as far as reading the shelved changes, also when it
    // then refused because of them. Before that, and after the last entry, the answer is null.
    if (!shelved || shelvedCursor >= shelved->Count()) return nullptr;
    const DmrChange &c = *(const DmrChange *)shelved->Get(shelvedCursor++);
    listEntry.Set(DmvFmtChange(c.CHchange));
    // The text lives in a member and is overwritten by the next call.
    return &listEntry;
}

// Opened files, have rows and pending changes (with their fixes) of a
// client, in that order.
void DmDomainMgr::DeleteClientFiles(const DmrDomain &row, int, Error *e) {
    const StrPtr &client = row.DOname;
    std::unique_ptr<DbArray> opened(OpenedFiles(client, e));
    if (e->Test()) return;
    const bool edge = IsEdgeServer();
    // The opened files go in rounds of kBatch so that other commands can get at the tables in
    // between. With 2500 files there are three rounds of 1000, 1000 and 500; done runs on across
    // the rounds while n starts anew in each.
    for (int done = 0; opened && done < opened->Count() && !e->Test();) {
        DbLockSet ls(dm->Env());
        ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
        ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
        ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
        ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
        ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
        ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
        if (!ls.Lock(e)) return;
        for (int n = 0; n < kBatch && done < opened->Count() && !e->Test(); n++, done++) {
            DmrWorking w = *(const DmrWorking *)opened->Get(done);
            if (w.WOtraitlot) {
                // Trait errors are collected apart from e, because EdgePropagating is tolerated
                // here and must not stop the loop. Other errors are handed on and end the removal.
                Error traits;
                dm->UpdateTraits(w.WOtraitlot, DmTraits::DropHolder, nullptr, nullptr, edge, w.WOdfile, &traits);
                if (traits.Test() && !traits.CheckId(MsgDm16::EdgePropagating)) {
                    *e = traits;
                    return;
                }
            }
            // The services queue the releases the commit server holds.
            if (in->services) in->services->RemoveWorking(w, 1, nullptr, e);
            else dm->RemoveOpenedFile(w, 1, 1, nullptr, e);
        }
        ++lockRounds;
    }
    if (e->Test()) return;

    std::unique_ptr<DbArray> have(HaveRows(client, e));
    if (e->Test()) return;
    // A client without have rows takes no write lock on the table.
    if (have && have->Count()) {
        DbLockSet ls(dm->Env());
        ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
        if (!ls.Lock(e)) return;
        for (int i = 0; i < have->Count() && !e->Test(); i++)
            dm->UpdateHave(ActDelete, *(const DmrHave *)have->Get(i), nullptr, e);
    }
    if (e->Test()) return;

    // Uses the member position, so that a second run within the same deletion lists just the
    // changes made since the first.
    std::unique_ptr<DbArray> pending(PendingChanges(client, pendingPosition, e));
    for (int i = 0; pending && i < pending->Count() && !e->Test(); i++) {
        const DmrChange &c = *(const DmrChange *)pending->Get(i);
        // The change's fixes first, from both fix tables.
        {
            DbLockSet ls(dm->Env());
            DbTable *fix = ls.GetDb(TBL_FIX, DbLockSet::WRITE);
            DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
            if (!ls.Lock(e)) return;
            // The rows are found through db.fixrev, where a change's fixes stand together, and the
            // same copies then serve to delete from both tables. They are gathered before the
            // first delete, so the cursor does not walk a table that is being changed.
            DmrFix key, f;
            key.FXchange = c.CHchange;
            DbCursor cur(fixrev);
            cur.Position(&key);
            DbArray fixes(*GetSchemas().fix);
            while (cur.Next(&f, e)) {
                if (f.FXchange != c.CHchange) break;
                fixes.Put(&f, e);
                f = DmrFix();
            }
            for (int j = 0; j < fixes.Count() && !e->Test(); j++) {
                fix->Delete(fixes.Get(j), e);
                if (!e->Test()) fixrev->Delete(fixes.Get(j), e);
            }
        }
        // The change goes after its fixes, so an error among the fixes leaves the change in place.
        if (!e->Test()) dm->DelChange(c, e);
    }
}

// Returns 1 when the domain is gone and 0 on refusal or error. Both outcomes leave a message in e,
// as Deleted is an information message.
int DmDomainMgr::Delete(const StrPtr *formName, bool forceFlag, Error *e) {
    // Level 0 refuses on open work, 1 passes over locks, opened files and pending changes, and 2
    // passes over shelved changes as well. keepShelved has no effect without the force flag.
    const int force = forceFlag ? (in->keepShelved ? 2 : 1) : 0;
    DmrDomain row;
    if (!dm->GetDomain(kindLetter, formName ? *formName : StrRef(), row, 1, e)) return 0;
    const bool client = kindLetter == 'c';
    const StrRef title(SpecTypeTitle(kindLetter));

    // A readonly client has its have rows in a table of its own under readonlyDir. Without that
    // directory a forced deletion goes on with the table dm already uses.
    if (client && (row.DOoptions & kReadonly)) {
        if (!in->readonlyDir.IsEmpty()) {
            dm->SetHaveTable(TBL_HAVE_PT);
            dm->SetClientTablePath(in->readonlyDir, row.DOname);
        } else if (!force) {
            e->Set(MsgDomainMgr::ReadonlyUnavailable) << row.DOname;
            return 0;
        }
    }
    if ((row.DOoptions & kLocked) && !force) {
        e->Set(MsgDomainMgr::LockedNoDelete) << title << row.DOname;
        return 0;
    }

    // A client that the main server knows too is deleted only while that
    // server answers: an edge server's, or one bound to this replica.
    const bool boundHere = in->services && in->services->KeepsBoundClients() && !row.DOserverid.IsEmpty() &&
                           !StrPtr::SCompare(row.DOserverid, in->serverId);
    // An edge server takes this path for every client, another server just for a client bound to
    // its own id when its services keep bound clients. Labels and branches do not depend on the
    // main server.
    const bool onCommit = client && in->services && (IsEdgeServer() || boundHere);
    if (onCommit) {
        // The cause of a failed ping is dropped in favour of a message that says the deletion was
        // cancelled.
        Error ping;
        if (!in->services->CheckCommitServer(&ping)) {
            e->Set(MsgDomainMgr::MainUnreachable);
            return 0;
        }
    }

    const StrRef clientsLock("clients"), labelsLock("labels"), labelEntity("labelEntity"), clientEntity("clientEntity");
    const bool autoreload = isLabel && (row.DOoptions & kAutoreload);
    const bool unloadedDomain = autoreload || IsUnloadedKind((char)row.DOtype);
    // Releases its lock on every return path below. Since entityLock is declared after serverLock,
    // it is destroyed first and the locks are given back in reverse order.
    struct Held {
        EntityLocks *locks = nullptr;
        StrRef kind;
        StrBuf name;
        ~Held() {
            if (!locks) return;
            // A failing unlock must not replace the result that is already in e.
            Error ignored;
            locks->Unlock(kind, name, 0, &ignored);
        }
        void Take(EntityLocks *l, const StrRef &k, const StrPtr &n, Error *err) {
            // Without a lock manager nothing is locked and that is no error; the destructor then
            // has nothing to release.
            if (!l) return;
            l->Lock(k, n, 1, err);
            if (err->Test()) return;
            // Recorded after the lock was granted, so that a failed Take is not followed by an
            // unlock.
            locks = l, kind = k, name.Set(n);
        }
    } serverLock, entityLock;
    // Branches take no lock. An autoreload label uses the server-wide lock and other labels the
    // entity lock.
    if (client) serverLock.Take(in->serverLocks, clientsLock, row.DOname, e);
    else if (autoreload) serverLock.Take(in->serverLocks, labelsLock, row.DOname, e);
    else if (isLabel) serverLock.Take(in->entityLocks, labelEntity, row.DOname, e);
    if (e->Test()) return 0;

    ComputeDefaultView(row.DOname);

    if (client) {
        entityLock.Take(in->entityLocks, clientEntity, row.DOname, e);
        if (e->Test()) return 0;
        const int opened = CountOpened(row.DOname, false, e);
        if (e->Test()) return 0;
        if (opened && !force) {
            e->Set(MsgDomainMgr::HasOpened) << row.DOname;
            return 0;
        }
        // The position is local on purpose. Had this check moved pendingPosition to 12, say,
        // DeleteClientFiles would stop its own listing at change 12 and delete nothing.
        int position = 0;
        std::unique_ptr<DbArray> pending(PendingChanges(row.DOname, position, e));
        if (e->Test()) return 0;
        if (pending && pending->Count() && !force) {
            e->Set(MsgDomainMgr::HasPending) << row.DOname;
            return 0;
        }
        shelved.reset(ShelvedChanges(row.DOname, e));
        shelvedCursor = 0;
        if (e->Test()) return 0;
        // Plain force is not enough here: shelved changes stay in the way until level 2 is given.
        if (shelved && shelved->Count() && force < 2) {
            e->Set(MsgDomainMgr::HasShelved) << row.DOname;
            return 0;
        }
        // A commit server drops the exclusive opens of a client bound
        // elsewhere.
        if (IsCommitServer() && !row.DOserverid.IsEmpty() && StrPtr::SCompare(row.DOserverid, in->serverId)) {
            DbLockSet ls(dm->Env());
            DbTable *t = ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
            if (!ls.Lock(e)) return 0;
            DbCursor c(t);
            // The whole table is read, as the client is matched by a field and not by a key
            // prefix.
            c.Position(nullptr);
            DmrExcl x;
            DbArray drop(*GetSchemas().excl);
            while (c.Next(&x, e)) {
                if (!StrPtr::SCompare(x.EXclient, row.DOname)) drop.Put(&x, e);
                x = DmrExcl();
            }
            for (int i = 0; i < drop.Count() && !e->Test(); i++) t->Delete(drop.Get(i), e);
            if (e->Test()) return 0;
        }
        DeleteClientFiles(row, force, e);
        // What was removed is released on the commit server, also when
        // the removal stopped part way.
        if (in->services) in->services->SendLockReleases(e);
        if (e->Test()) return 0;
    }

    {
        DbLockSet ls(dm->Env());
        ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
        ls.GetDb(dm->ViewTable(), DbLockSet::WRITE);
        if (isLabel) ls.GetDb(TBL_LABEL, DbLockSet::WRITE);
        if (unloadedDomain) ls.GetDb(TBL_REVUX, DbLockSet::WRITE);
        // DeleteClientFiles runs once more while this lock set is held, so the client, change and
        // fix tables are locked along with the domain.
        if (client && in->serverLocksDisabled) {
            ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
            ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
            ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
            ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
            ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
            ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
            ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
            ls.GetDb(TBL_DESC, DbLockSet::WRITE);
            ls.GetDb(TBL_FIX, DbLockSet::WRITE);
            ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
        }
        if (!ls.Lock(e)) return 0;
        // Without server locks nothing kept other commands away from the
        // client: what they opened meanwhile goes too.
        if (client && in->serverLocksDisabled) DeleteClientFiles(row, force, e);
        // The unload file goes first: when it cannot be removed the domain
        // stays, still naming it.
        if (unloadedDomain && !e->Test()) {
            if (in->services) DmRemoveUnloadFile(*dm, *in->services, (char)row.DOtype, row.DOname, e);
            else e->Set(MsgDomainMgr::NoUnloadDepot);
        }
        if (isLabel && !e->Test()) {
            DbTable *t = ls.GetDb(TBL_LABEL, DbLockSet::WRITE);
            DmrLabel key, l;
            // Positioned at the label's name, the scan ends at the first row of another label.
            key.LAname.Set(row.DOname);
            DbCursor c(t);
            c.Position(&key);
            DbArray rows(*GetSchemas().label);
            while (c.Next(&l, e)) {
                if (StrPtr::SCompare(l.LAname, row.DOname)) break;
                rows.Put(&l, e);
                l = DmrLabel();
            }
            for (int i = 0; i < rows.Count() && !e->Test(); i++)
                dm->UpdateLabel(ActDelete, *(const DmrLabel *)rows.Get(i), e);
        }
        if (!e->Test()) dm->DelView(row.DOname, e);
        // The domain row goes after everything it names, and not at all if one of those steps
        // failed.
        if (!e->Test()) dm->DelDomain(row, e);
    }
    // Its positions in graph repositories and the view lines kept for them.
    if (client && !e->Test()) dm->DeleteClientReferences(row.DOname, e);
    if (client && !e->Test()) dm->DelViewRows(row.DOname, TBL_HAVEVIEW, e);
    // The main server forgets the client too, once the locks here are gone.
    if (onCommit && !e->Test()) in->services->DeleteDomainOnCommit(kindLetter, row, e);
    if (e->Test()) return 0;
    e->Set(MsgDomainMgr::Deleted) << title << row.DOname;
    return 1;
}
