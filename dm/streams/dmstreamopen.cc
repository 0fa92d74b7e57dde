// Opened stream specs: open, revert, commit, shelve and unshelve a
// client's private copy of its stream's spec.
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/msgdmstream.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocaboptions.h"
#include "support/datetime.h"

namespace {

const StrRef clientEntity("clientEntity");

// Waits until no other worker holds the client's entity lock: taken and
// let go at once (a no-op when this command already holds it).
bool Barrier(const StrPtr &client, EntityLocks *locks, Error *e) {
    // With no lock table given there is nothing to wait for, which counts as success.
    if (!locks) return true;
    locks->Lock(clientEntity, client, 1, e);
    if (e->Test()) return false;
    locks->Unlock(clientEntity, client, 0, nullptr);
    return true;
}

bool IsOpen(const DmrDomain &row) { return (row.DOoptions & CLIENT_STREAM_OPEN) != 0; }

void SetOpen(DmrDomain &row, bool open) {
    if (open) row.DOoptions |= CLIENT_STREAM_OPEN;
    else row.DOoptions &= ~CLIENT_STREAM_OPEN;
}

// The client's row when it has the stream open; else NotOpen.
bool GetOpenClient(Dm &dm, const StrPtr &client, DmrDomain &row, Error *e) {
    if (!dm.GetDomain('c', client, row, 1, e)) return false;
    if (IsOpen(row)) return true;
    e->Set(MsgDmStream::NotOpen) << client;
    return false;
}

DbArray *TemplateRows() { return new DbArray(*GetSchemas().template_); }

// Same lines and the same base change, row for row.
bool SameCopy(DbArray &a, DbArray &b) {
    // Order counts: the same lines in another order differ, and so do equal lines with base
    // changes 100 and 120. Two empty copies match.
    if (a.Count() != b.Count()) return false;
    for (int i = 0; i < a.Count(); i++) {
        const DmrTemplate &x = *(const DmrTemplate *)a.Get(i);
        const DmrTemplate &y = *(const DmrTemplate *)b.Get(i);
        if (x.TVchange != y.TVchange || DmrTemplate::Differs(x, y)) return false;
    }
    return true;
}

// Takes the highest committed change and adds one, so 812 gives 813. A number comes back even
// after a failure, so callers must test e before using it.
int NextCommitChange(Dm &dm, Error *e) {
    int maxCommit = 0;
    dm.GetMaxCommitChange(maxCommit, e);
    return maxCommit + 1;
}

}   // namespace

// Copies the stream's committed lines into the client's work rows and sets the open flag, all
// under one lock set. The change of the first line is stored as the copy's base, which the resolve
// code later compares with the newest version.
void Dm::OpenStream(const StrPtr &client, EntityLocks *locks, Error *e) {
    if (!Barrier(client, locks, e)) return;
    DbLockSet ls(Env());
    ls.GetDb(TBL_TEMPLATE, DbLockSet::READ);
    ls.GetDb(TBL_BODTEXTHX, DbLockSet::READ);
    ls.GetDb(TBL_BODTEXT, DbLockSet::READ);
    ls.GetDb(TBL_BODTEXTCX, DbLockSet::READ);
    ls.GetDb(TBL_TEMPLATEWX, DbLockSet::WRITE);
    ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    ls.GetDb(TBL_BODTEXTWX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    DmrDomain row;
    // A client that already has the stream open returns here without an error from this test, and
    // its copy is left alone.
    if (!GetDomain('c', client, row, 1, e) || IsOpen(row)) return;
    if (row.DOstream.IsEmpty()) {
        e->Set(MsgDmStream::NoSuchStream);
        return;
    }
    std::unique_ptr<DbArray> rows(TemplateRows());
    GetStreamTemplate(row.DOstream, *rows, 0, true, e);
    if (e->Test()) return;
    const DmrTemplate &first = *(const DmrTemplate *)rows->Get(0);
    // Lines carry the stream's type, so the first is enough to refuse both kinds of task stream.
    if (first.TVtype == ST_TASK || first.TVtype == ST_UNLOADED_TASK) {
        e->Set(MsgDmStream::OpenTypeRefused) << DmStreams::TypeName(ST_TASK);
        return;
    }
    // The flag is written before the copy, which is why the failure path below has to take it
    // back.
    SetOpen(row, true);
    PutDomain(row, 1, e);
    if (e->Test()) return;
    PutOpenedStreamTemplate(client, row.DOstream, *rows, first.TVchange, e, nullptr);
    if (e->Test()) {
        // Undo the flag so that the client does not claim a copy it lacks.
        Error undo;
        SetOpen(row, false);
        PutDomain(row, 1, &undo);
        return;
    }
    const int bodyChange = GetBodyChange('s', row.DOstream, e);
    if (!e->Test()) OpenBody('s', client, row.DOstream, bodyChange, e);
}

// Undoes an open: pending resolve records go first, then the flag, then the work lines and the
// body text. An error stops the later steps.
void Dm::RevertOpenedStream(const StrPtr &client, EntityLocks *locks, Error *e) {
    if (!Barrier(client, locks, e)) return;
    DbLockSet ls(Env());
    ls.GetDb(TBL_TEMPLATEWX, DbLockSet::WRITE);
    ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    DbTable *resolves = ls.GetDb(TBL_BODRESOLVE, DbLockSet::WRITE);
    ls.GetDb(TBL_BODTEXTWX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    DmrDomain row;
    if (!GetOpenClient(*this, client, row, e)) return;
    {
        // Only type and client are set, so the cursor starts at the client's first stream resolve;
        // the loop ends at the first row of another client or type.
        DmrBodResolve key, r;
        key.BRtype = 's';
        key.BRclient.Set(client);
        // Rows are collected first and deleted once the cursor is closed, so the scan does not
        // walk over rows being removed.
        std::vector<DmrBodResolve> doomed;
        {
            DbCursor cur(resolves);
            cur.Position(&key);
            while (cur.Next(&r, e) && r.BRtype == 's' && !r.BRclient.SCompare(client)) doomed.push_back(r);
        }
        for (const DmrBodResolve &d : doomed)
            if (!e->Test()) resolves->Delete(&d, e);
    }
    if (e->Test()) return;
    SetOpen(row, false);
    PutDomain(row, 1, e);
    if (!e->Test()) DeleteOpenedStreamTemplate(client, row.DOstream, e);
    if (!e->Test()) RevertBody('s', client, row.DOstream, e);
}

// Turns the opened copy into the stream's committed spec at change, then closes it. A zero change
// is replaced by the next number and handed back through the reference. The flag and the work rows
// are cleared last, so an earlier failure returns before the copy is closed.
void Dm::SubmitOpenedStream(const StrPtr &client, int &change, Error *e) {
    if (!change) change = NextCommitChange(*this, e);
    if (e->Test()) return;
    DbLockSet ls(Env());
    ls.GetDb(TBL_STREAM, DbLockSet::WRITE);
    ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    ls.GetDb(TBL_TEMPLATE, DbLockSet::WRITE);
    ls.GetDb(TBL_TEMPLATEWX, DbLockSet::WRITE);
    // The stream form definition is read from db.bodtext by the body step.
    ls.GetDb(TBL_BODTEXT, DbLockSet::READ);
    ls.GetDb(TBL_BODTEXTCX, DbLockSet::WRITE);
    ls.GetDb(TBL_BODTEXTHX, DbLockSet::WRITE);
    ls.GetDb(TBL_BODTEXTWX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    DmrDomain row;
    if (!GetOpenClient(*this, client, row, e)) return;
    DmrStream stream;
    if (!GetStream(row.DOstream, stream, 1, e)) return;
    std::unique_ptr<DbArray> rows(TemplateRows());
    // The stream row is passed along so that the opened copy can fill it; the parent and type
    // written below are then the client's.
    GetOpenedStreamTemplate(client, row.DOstream, rows.get(), e, &stream);
    if (e->Test()) return;
    PutStreamTemplate(row.DOstream, change, stream.STparent, stream.STtype, *rows, e);
    if (e->Test()) return;
    stream.STpreview = (int32_t)DateTime::Now();
    PutStream(stream, true, e);
    if (!e->Test()) SubmitBody('s', client, row.DOstream, change, e);
    DmrDomain own;
    if (!e->Test() && GetDomain('s', row.DOstream, own, 1, e)) TouchDomain(own, nullptr, e);
    if (e->Test()) return;
    SetOpen(row, false);
    PutDomain(row, 1, e);
    if (!e->Test()) DeleteOpenedStreamTemplate(client, row.DOstream, e);
}

// Commits a shelf straight to the stream with no client involved, and deletes the shelf last so
// that a failed write does not reach the delete.
void Dm::SubmitShelvedStream(int shelf, int &change, Error *e) {
    if (!change) change = NextCommitChange(*this, e);
    if (e->Test()) return;
    DbLockSet ls(Env());
    ls.GetDb(TBL_STREAM, DbLockSet::WRITE);
    ls.GetDb(TBL_TEMPLATE, DbLockSet::WRITE);
    ls.GetDb(TBL_TEMPLATESX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    DmrStream shelved;
    std::unique_ptr<DbArray> rows(TemplateRows());
    if (!GetShelvedStreamTemplate(shelf, rows.get(), e, &shelved) || e->Test()) return;
    DmrStream stream;
    if (!GetStream(shelved.STstream, stream, 1, e)) return;
    // Parent and type are the only fields taken from the shelf; the rest of the live row stays.
    stream.STparent.Set(shelved.STparent);
    stream.STtype = shelved.STtype;
    PutStreamTemplate(stream.STstream, change, stream.STparent, stream.STtype, *rows, e);
    if (!e->Test()) PutStream(stream, true, e);
    if (!e->Test()) DeleteShelvedStreamTemplate(shelf, e);
}

void Dm::ShelveOpenedStream(const StrPtr &client, int shelf, Error *e) {
    DmrDomain row;
    if (!GetOpenClient(*this, client, row, e)) return;
    std::unique_ptr<DbArray> rows(TemplateRows());
    GetOpenedStreamTemplate(client, row.DOstream, rows.get(), e, nullptr);
    if (!e->Test()) PutShelvedStreamTemplate(shelf, row.DOstream, *rows, e);
}

// Returns 1 when the client ends up with the shelf's copy open, else 0. An open copy is not
// overwritten: it must already match the shelf, or AlreadyOpen is set.
int Dm::UnshelveStream(const StrPtr &client, int shelf, EntityLocks *locks, Error *e) {
    if (!Barrier(client, locks, e)) return 0;
    DbLockSet ls(Env());
    ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    ls.GetDb(TBL_TEMPLATESX, DbLockSet::READ);
    ls.GetDb(TBL_TEMPLATEWX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;

    DmrDomain row;
    if (!GetDomain('c', client, row, 1, e)) return 0;
    DmrStream shelved;
    std::unique_ptr<DbArray> rows(TemplateRows());
    if (!GetShelvedStreamTemplate(shelf, rows.get(), e, &shelved) || e->Test()) return 0;
    if (shelved.STstream.SCompare(row.DOstream)) {
        e->Set(MsgDmStream::ShelfMismatch) << shelved.STstream << row.DOstream;
        return 0;
    }
    if (!IsOpen(row)) {
        SetOpen(row, true);
        PutDomain(row, 1, e);
        // The base is the change recorded with the shelf, not the newest one, so later commits to
        // the stream can still be noticed and resolved.
        if (!e->Test()) PutOpenedStreamTemplate(client, row.DOstream, *rows, shelved.STchange, e, nullptr);
        return e->Test() ? 0 : 1;
    }
    std::unique_ptr<DbArray> opened(TemplateRows());
    GetOpenedStreamTemplate(client, row.DOstream, opened.get(), e, nullptr);
    if (e->Test()) return 0;
    if (SameCopy(*opened, *rows)) return 1;
    e->Set(MsgDmStream::AlreadyOpen) << row.DOstream;
    return 0;
}

int Dm::HasStreamResolve(const StrPtr &client, Error *e) {
    DmrDomain row;
    if (!GetDomain('c', client, row, 1, e) || !IsOpen(row)) return 0;
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_BODRESOLVE, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    DmrBodResolve key, r;
    key.BRtype = 's';
    key.BRclient.Set(client);
    DbCursor cur(t);
    cur.Position(&key);
    // One row is enough to answer, so the cursor is read once; a row of another client or type
    // gives 0.
    return cur.Next(&r, e) && r.BRtype == 's' && !r.BRclient.SCompare(client) ? 1 : 0;
}
