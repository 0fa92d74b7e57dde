/*
 * Reads and writes depot and domain rows, each operation under a lock set of its own. The domain
 * lookups clean up the name, read the row under a read lock, let that lock go and only then may
 * refresh the access time under a write lock. PutDepot and PutDomain compare with the stored row
 * before they write, and PutDomain and DelDomain keep the owner's index entry in step while that
 * index is switched on. The Dm methods at the end mostly pass the call to a temporary DmDomains;
 * HasAnyRevision and DepotInUse query the revision and view tables themselves.
 */
#include "dm/dmdomain.h"

#include <cstring>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/msgdm16.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"
#include "support/tunables.h"

namespace {

// Lookups: blanks become "_", slashes allowed, no path checks, a leading
// "-" and all-digit names accepted (they may exist from older servers).
constexpr int LookupOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;
// A name that could be created.
constexpr int CreateOpts = VN_BLANK_TO_UNDERSCORE | VN_NO_PATH_CHECK | VN_NO_POSITIONAL | VN_NO_COMMA;

// PutDomain and DelDomain ask once and keep the answer, since it decides both whether the index
// table is locked and whether ix is used. Asking again later could give another answer while ix is
// null.
bool OwnerIndexed() { return Tunables::Get(TN_INDEX_DOMAIN_OWNER) == 1; }

// Fills the whole entry, so that Put and Delete address the same row: for owner "ann" of client
// "ws1" that is word "ann", attribute 304, value "ws1".
void OwnerEntry(DmrIxText &ix, const StrPtr &owner, const StrPtr &name) {
    ix.ITword.Set(owner);
    ix.ITattr = DmDomains::OwnerAttr;
    ix.ITvalue.Set(name);
}

}   // namespace

const StrPtr &DmDomains::DefaultDepotMap() {
    static const StrRef map("//...");
    return map;
}

int64_t DmDomains::Now() const { return now ? now() : DateTime::Now(); }

DbPipe *DmDomains::ListDepots(Error *e) {
    DbLockSet ls(dm.Env());
    DbPipeDb scan(&ls, TBL_DEPOT, DbLockSet::READ, 0);
    if (!ls.Lock(e)) return nullptr;
    // Copying the rows out lets the lock end with this function while the caller still reads the
    // pipe.
    DbArray *rows = scan.ToArray(e);
    if (e->Test()) {
        // Rows that came back along with an error are freed here, because no pipe will take them
        // over.
        delete rows;
        return nullptr;
    }
    return new DbPipeArray(rows, DbPipeArray::Owned);
}

// A result of 0 covers both a missing depot and a failed read. In mode 0 a clear e is what tells
// the caller that the depot is missing.
int DmDomains::GetDepot(const StrPtr &name, DmrDepot &row, int mode, Error *e) {
    if (e->Test()) return 0;
    row.DPname.Set(name);
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_DEPOT, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    if (t->Get(&row, e)) return 1;
    // A read failure keeps its own message instead of being reported as a missing depot.
    if (e->Test()) return 0;
    if (mode == 1) e->Set(MsgDm16::NoSuchDepot) << row.DPname;
    else if (mode == 2) e->Set(MsgDm16::UnknownDepot) << row.DPname;
    return 0;
}

// The stored row is read and compared under the write lock, so it cannot change between the
// comparison and the write. Since 0 means either unchanged or failed, callers have to test e.
int DmDomains::PutDepot(const DmrDepot &row, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_DEPOT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    DmrDepot stored;
    stored.DPname.Set(row.DPname);
    int found = t->Get(&stored, e);
    if (e->Test() || (found && !DmrDepot::Differs(stored, row))) return 0;
    t->Put(&row, e);
    return e->Test() ? 0 : 1;
}

void DmDomains::DelDepot(const DmrDepot &row, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_DEPOT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Delete(&row, e);
}

// Last use at least "dm.domain.accessupdate" seconds ago: rewrite DOaccess
// under a write lock, which is waited for only once the last use is
// "dm.domain.accessforce" seconds old; a busy table otherwise leaves the
// time for a later lookup. The row is read again under the write lock so
// that a change made since the read lock is kept.
void DmDomains::RefreshAccess(DmrDomain &row) {
    const int64_t t = Now();
    const int64_t elapsed = t - row.DOaccess;
    if (elapsed < Tunables::Get(TN_DM_DOMAIN_ACCESSUPDATE)) return;
    // If the two tunables were 300 and 3600 seconds, a last use 200 seconds ago would end above,
    // one 900 seconds ago would try the lock once, and one 4000 seconds ago would wait for it.
    const bool wait = elapsed >= Tunables::Get(TN_DM_DOMAIN_ACCESSFORCE);

    // A local error, because a refresh that fails must not turn a successful lookup into a failed
    // one.
    Error e;
    DbLockSet ls(dm.Env());
    DbTable *table = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    if (!ls.Lock(&e, wait ? 2 : 1)) return;
    DmrDomain fresh;
    fresh.DOname.Set(row.DOname);
    // Between the two locks the row may have been deleted or replaced by one of another kind; then
    // there is nothing to refresh.
    if (!table->Get(&fresh, &e) || fresh.DOtype != row.DOtype) return;
    fresh.DOaccess = (int32_t)t;
    table->Put(&fresh, &e);
    // The caller's copy takes the new time only once it is stored. Its other fields stay as first
    // read.
    if (!e.Test()) row.DOaccess = fresh.DOaccess;
}

// Checks the name twice: loosely before the read, so that old names are still found, and by the
// rules for new names only when no row exists. After the first check row.DOname holds the
// cleaned-up name, which is the one used in the messages.
int DmDomains::GetDomain(char type, const StrPtr &name, DmrDomain &row, int mode, Error *e) {
    if (e->Test()) return 0;
    row.DOname.Set(name);
    DmvValidateName(row.DOname, LookupOpts, e);
    if (e->Test()) return 0;

    int found;
    {
        // This block ends the read lock before RefreshAccess asks for a write lock on the same
        // table.
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
        if (!ls.Lock(e)) return 0;
        found = t->Get(&row, e);
        if (e->Test()) return 0;
    }

    if (found) {
        const char stored = (char)row.DOtype;
        if (SpecTypeMatch(type, stored)) {
            if (mode == 2 && !(dm.GetFlags() & Dm::DM_NO_LOCAL_OPENS)) RefreshAccess(row);
            return 1;
        }
        // A row of another kind is an error in mode 0 as well; the mode only governs the messages
        // for a missing object.
        e->Set(MsgDm16::WrongDomainType) << row.DOname << SpecTypeName(stored) << SpecTypeName(type);
        return 0;
    }

    // Validated on a copy, so that row.DOname keeps the form used for the lookup. A name that
    // could not be created is reported for what is wrong with it, whatever the mode, and not as
    // missing.
    StrBuf check(row.DOname);
    int opts = CreateOpts;
    if (type == 'b' || type == 'l' || type == 's') opts |= VN_ALLOW_SLASH;
    DmvValidateName(check, opts, e);
    if (e->Test()) return 0;

    // These two names belong to one kind each, even when no row is stored: asking for a client
    // called "depot" gives the wrong-type message in every mode.
    if (type != 'd' && row.DOname == "depot")
        e->Set(MsgDm16::WrongDomainType) << "depot"
                                         << "depot" << SpecTypeName(type);
    else if (type != 't' && row.DOname == "typemap")
        e->Set(MsgDm16::WrongDomainType) << "typemap"
                                         << "typemap" << SpecTypeName(type);
    else if (mode == 1) e->Set(MsgDm16::NoSuchDomain) << SpecTypeTitle(type) << row.DOname;
    else if (mode == 2) e->Set(MsgDm16::UnknownDomain) << SpecTypeTitle(type) << row.DOname << SpecTypeName(type);
    else return 0;
    return 0;
}

bool DmDomains::GetClientOrLabel(const StrPtr &name, DmrDomain &row, Error *e) {
    if (e->Test()) return false;
    row.DOname.Set(name);
    DmvValidateName(row.DOname, LookupOpts, e);
    if (e->Test()) {
        // Only a refused name is forgiven. Errors from the lock or the read below stay in e, so
        // false with e set means that the question was not answered.
        e->Clear();
        return false;
    }
    int found;
    {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
        if (!ls.Lock(e)) return false;
        found = t->Get(&row, e);
        if (e->Test()) return false;
    }
    const char k = (char)row.DOtype;
    // found has to be part of this test, since after a miss DOtype does not come from a stored
    // row. The upper-case letters let unloaded clients and labels through.
    if (!found || !(k == 'c' || k == 'C' || k == 'l' || k == 'L')) return false;
    if (!(dm.GetFlags() & Dm::DM_NO_LOCAL_OPENS)) RefreshAccess(row);
    return true;
}

// Of the caller's row only the name is used. The stored row is read again under the write lock and
// written back with the new time, so other fields changed in row are not saved and changes by
// others are not lost.
void DmDomains::TouchDomain(const DmrDomain &row, const int *contents, Error *e) {
    if (e->Test()) return;
    DmrDomain stored;
    stored.DOname.Set(row.DOname);
    DmvValidateName(stored.DOname, LookupOpts, e);
    if (e->Test()) return;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    if (!t->Get(&stored, e)) return;
    stored.DOupdate = (int32_t)Now();
    if (contents) stored.DOcontents = *contents;
    t->Put(&stored, e);
}

// Also updates the caller's row: DOaccess is set before the write. As in PutDepot, 0 stands for
// both unchanged and failed.
int DmDomains::PutDomain(DmrDomain &row, int force, Error *e) {
    const bool indexed = OwnerIndexed();
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    // The index table joins the same lock set, so both tables are locked before either is changed.
    DbTable *ix = indexed ? ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE) : nullptr;
    if (!ls.Lock(e)) return 0;

    DmrDomain stored;
    stored.DOname.Set(row.DOname);
    const int found = t->Get(&stored, e);
    if (e->Test()) return 0;
    bool ownerChanged = false, isNew = !found;
    if (found) {
        // Worked out before the write, while the old owner is still at hand in stored. It stays
        // false when the index is off.
        ownerChanged = indexed && stored.DOowner != row.DOowner;
        if (!force && !DmrDomain::Differs(stored, row)) return 0;
        // The stored access time wins over the caller's, so saving an older copy of the row cannot
        // set the last use back. A new row starts with the current time.
        row.DOaccess = stored.DOaccess;
    } else {
        row.DOaccess = (int32_t)Now();
    }
    t->Put(&row, e);
    if (e->Test() || !indexed) return e->Test() ? 0 : 1;

    DmrIxText entry;
    // When "ws1" passes from ann to bob, the entry ann/304/ws1 goes and bob/304/ws1 comes. Without
    // the deletion the domain would be indexed under both owners. A forced write with the same
    // owner leaves the index alone.
    if (ownerChanged) {
        OwnerEntry(entry, stored.DOowner, row.DOname);
        ix->Delete(&entry, e);
    }
    if (ownerChanged || isNew) {
        OwnerEntry(entry, row.DOowner, row.DOname);
        ix->Put(&entry, e);
    }
    return e->Test() ? 0 : 1;
}

// The index entry is found through row.DOowner, so the caller must pass the row as stored; with
// another owner the real entry would stay behind.
void DmDomains::DelDomain(const DmrDomain &row, Error *e) {
    const bool indexed = OwnerIndexed();
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    DbTable *ix = indexed ? ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE) : nullptr;
    if (!ls.Lock(e)) return;
    t->Delete(&row, e);
    if (!indexed || e->Test()) return;
    DmrIxText entry;
    OwnerEntry(entry, row.DOowner, row.DOname);
    ix->Delete(&entry, e);
}

const StrPtr &Dm::DefaultDepotMap() { return DmDomains::DefaultDepotMap(); }

DbPipe *Dm::ListDepots(Error *e) { return DmDomains(*this).ListDepots(e); }

int Dm::GetDepot(const StrPtr &name, DmrDepot &row, int mode, Error *e) {
    return DmDomains(*this).GetDepot(name, row, mode, e);
}

// The cursor is not positioned, so a single Next answers for the whole table. False may also mean
// a failure, which e tells.
bool Dm::HasAnyRevision(Error *e) {
    DbLockSet ls(env);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    DbCursor c(rev);
    DmrRev first;
    return c.Next(&first, e);
}

// A failed lock or read answers true, so a caller that acts on false never does so without having
// read both tables.
bool Dm::DepotInUse(const StrPtr &depot, Error *e) {
    StrBuf prefix;
    // The closing slash keeps "//main/" from matching paths of a depot called "main2".
    prefix << "//" << depot << "/";
    DbLockSet ls(env);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    DbTable *view = ls.GetDb(TBL_VIEW, DbLockSet::READ);
    if (!ls.Lock(e)) return true;
    if (!DmRowsWithPrefix(rev, &DmrRev::REdfile, prefix, e).empty() || e->Test()) return true;
    DbCursor c(view);
    DmrView v;
    while (c.Next(&v, e)) {
        const char *p = v.VIdfile.Text();
        // A view line may carry a leading mark, as in "-//main/...", and it still refers to the
        // depot.
        if (*p == '-' || *p == '+') p++;
        if (!strncmp(p, prefix.Text(), (size_t)prefix.Length())) return true;
    }
    // The loop ends at the last row or at an error; only the first means that no view names the
    // depot.
    return e->Test();
}

int Dm::PutDepot(const DmrDepot &row, Error *e) { return DmDomains(*this).PutDepot(row, e); }

void Dm::DelDepot(const DmrDepot &row, Error *e) { DmDomains(*this).DelDepot(row, e); }

bool Dm::GetClientOrLabel(const StrPtr &name, DmrDomain &row, Error *e) {
    return DmDomains(*this).GetClientOrLabel(name, row, e);
}

int Dm::GetDomain(char type, const StrPtr &name, DmrDomain &row, int mode, Error *e) {
    return DmDomains(*this).GetDomain(type, name, row, mode, e);
}

void Dm::TouchDomain(const DmrDomain &row, const int *contents, Error *e) {
    DmDomains(*this).TouchDomain(row, contents, e);
}

int Dm::PutDomain(DmrDomain &row, int force, Error *e) { return DmDomains(*this).PutDomain(row, force, e); }

void Dm::DelDomain(const DmrDomain &row, Error *e) { DmDomains(*this).DelDomain(row, e); }
