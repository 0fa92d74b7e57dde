/*
 * Brings one unloaded domain back in two stages. The constructor runs Check, which finds the
 * domain's row and settles whether this user and server may reload it; a refusal stays in e, and
 * Reload returns at once on it. Reload takes its write locks, looks at the row again, gathers the
 * file's records in memory, puts them, then drops the db.revux row and the file. While typeLetter
 * is 0, Reload, LockClient and UserMessage do nothing.
 */
#include "dmc/archive/dmreload.h"

#include <memory>
#include <utility>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "dmc/archive/msgdmunload.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"

namespace {

constexpr int kAutoreload = 0x8000;

// The autoreload bit outweighs the type: a domain that has it is answered with NoReloadNeeded by
// both Check and Reload.
bool IsUnloaded(const DmrDomain &d) { return IsUnloadedKind((char)d.DOtype) && !(d.DOoptions & kAutoreload); }

// The tables a kind's unload file holds, db.domain first.
std::vector<int> TablesOf(char letter) {
    // The place in a list is the index Reload uses. It takes rows[0] as db.domain and, for a
    // client, rows[1] as db.view, so those two must not move.
    switch (letter) {
    case 'c':
        return {TBL_DOMAIN,  TBL_VIEW,       TBL_HAVE,       TBL_RESOLVE,  TBL_LOCKS,
                TBL_WORKING, TBL_TEMPLATEWX, TBL_BODRESOLVE, TBL_BODTEXTWX};
    case 'l': return {TBL_DOMAIN, TBL_LABEL, TBL_VIEW};
    case 's': return {TBL_DOMAIN, TBL_STREAM, TBL_INTEGTX, TBL_REVTX};
    default: return {};
    }
}

}   // namespace

DmReloadData::DmReloadData(DmFileArgs *args, bool force, char letter, const StrPtr &user, const StrPtr &name,
                           const StrPtr &id, bool localBinding, bool fromRemote, const StrPtr *addr, Error *e)
    : fileArgs(args), serverId(id), address(addr), remote(fromRemote) {
    domain.DOname.Set(name);
    if (!fileArgs) return;
    dm = fileArgs->GetDm();
    services = fileArgs->Services();
    if (letter != 'c' && letter != 'l' && letter != 's') {
        e->Set(MsgDmUnload::WrongKind) << name << SpecTypeName(letter);
        return;
    }
    typeLetter = letter;
    Check(force, user, localBinding, e);
}

void DmReloadData::Check(bool force, const StrPtr &user, bool localBinding, Error *e) {
    // domain is also the row GetDomain fills, so the name is copied first to keep the lookup key
    // and the error text apart from it.
    const StrBuf name(domain.DOname);
    if (!dm->GetDomain(typeLetter, name, domain, 0, e)) {
        if (!e->Test()) e->Set(MsgDmUnload::WrongKind) << name << SpecTypeName(typeLetter);
        return;
    }
    if (!IsUnloaded(domain)) {
        e->Set(MsgDmUnload::NoReloadNeeded) << domain.DOname;
        return;
    }
    if (!force && StrPtr::SCompare(domain.DOowner, user)) {
        const DmCaller *caller = fileArgs->Caller();
        // A member of the owning group reloads a group's label; it is
        // still bound like any other.
        if (typeLetter != 'l' || domain.DOowner.IsEmpty() || !caller || !caller->InGroup(domain.DOowner)) {
            e->Set(MsgDmUnload::NotOwned) << domain.DOname;
            return;
        }
    }
    // With localBinding both ids must be set and match. Otherwise one reason is enough: an empty
    // id, a match, or an address. For serverId edge1 and a domain bound to edge2, the reload is
    // refused without an address and allowed with one; with localBinding it is refused either way.
    const StrPtr &bound = domain.DOserverid;
    const bool same = !serverId.CCompare(bound);
    const bool allowed = localBinding ? (!serverId.IsEmpty() && !bound.IsEmpty() && same)
                                      : (bound.IsEmpty() || serverId.IsEmpty() || same || address);
    if (!allowed) dm->RestrictedError(domain.DOname, StrRef(TypeTitle()), bound, serverId, e);
}

const char *DmReloadData::TypeTitle() const { return SpecTypeTitle(typeLetter); }

void DmReloadData::MakeUxRev(DmrRev &row, Error *e) const {
    UnloadArchive file(0);
    file.SetDepotFile(*services, typeLetter, domain.DOname, &row, e);
    if (!e->Test()) file.FillRev(row);
}

bool DmReloadData::LocalUnloadFile(DmrRev &row) const {
    // The uncompressed form is tried first. A failed open stays in scratch, so a file that is not
    // here is no error; if neither form opens, row is untouched.
    for (int compress : {0, 1}) {
        UnloadArchive file(0);
        Error scratch;
        if (!file.Open(*services, typeLetter, domain.DOname, UnloadArchive::READ, compress, &scratch)) continue;
        file.Close(&scratch);
        file.FillRev(row);
        return true;
    }
    return false;
}

void DmReloadData::UserMessage(Error *e) const {
    if (!typeLetter) return;
    e->Set(MsgDmUnload::Reloaded) << TypeTitle() << domain.DOname;
}

void DmReloadData::LockClient(EntityLocks *locks, Error *e) {
    if (typeLetter != 'c' || !locks) return;
    locks->Lock(StrRef("clients"), domain.DOname, 1, e);
}

void DmReloadData::Reload(Error *e) {
    if (!typeLetter || e->Test()) return;
    const std::vector<int> kinds = TablesOf(typeLetter);
    DbLockSet ls(dm->Env(), fileArgs->Caller());
    std::vector<DbTable *> tables;
    for (int t : kinds) tables.push_back(ls.GetDb(t, DbLockSet::WRITE));
    ls.GetDb(TBL_REVUX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    // The constructor read the row before these locks were held, and another reload may have
    // finished since.
    DmrDomain now;
    if (!dm->GetDomain(typeLetter, domain.DOname, now, 0, e) || !IsUnloaded(now)) {
        if (!e->Test()) e->Set(MsgDmUnload::NoReloadNeeded) << domain.DOname;
        return;
    }

    // A row buffer and a row list for each table, in the file's order.
    std::vector<std::unique_ptr<DbArray>> rows;
    std::vector<std::unique_ptr<DbArray>> buffers;
    // file gets raw pointers to rows inside buffers. buffers is declared earlier and so destroyed
    // later, and a growing vector moves only the owning pointers, not the arrays.
    UnloadArchive file((int)tables.size());
    for (DbTable *t : tables) {
        rows.push_back(std::make_unique<DbArray>(*t->Layout()));
        buffers.push_back(std::make_unique<DbArray>(*t->Layout()));
        file.AddTable(t, buffers.back()->New());
    }
    DmrRev rev;
    file.SetDepotFile(*services, typeLetter, domain.DOname, &rev, e);
    if (e->Test()) return;
    // The lookup needs the file name SetDepotFile put in rev, and SetArchive needs the row found
    // here, so the three calls keep this order.
    if (!dm->GetRevUx(rev, e)) {
        if (!e->Test()) e->Set(MsgDmUnload::NoUnloadRecord) << domain.DOname << file.DepotFile();
        return;
    }
    file.SetArchive(*services, rev, e);
    if (e->Test() || !file.Open(*services, typeLetter, domain.DOname, UnloadArchive::READ, 0, e)) return;

    // A domain row followed by two view rows gives (0,0), (1,0), (1,1), which lets the second pass
    // put rows in file order.
    std::vector<std::pair<int, int>> order;   // (table, row) as the file holds them
    for (;;) {
        StrBuf table;
        void *row = nullptr;
        const int got = file.ReadRecord(table, row, e);
        if (e->Test()) return;
        if (got == UnloadArchive::END) break;
        int k = 0;
        while (k < (int)tables.size() && tables[(size_t)k]->Name() != table) ++k;
        // Rows of another table, or of another domain, are not this
        // domain's to restore.
        bool foreign = got != UnloadArchive::ROW || k == (int)tables.size();
        // Testing foreign first keeps k within kinds, and the cast holds only for db.domain rows.
        if (!foreign && kinds[(size_t)k] == TBL_DOMAIN)
            foreign = ((DmrDomain *)row)->DOname.SCompare(domain.DOname) != 0;
        if (foreign) {
            e->Set(MsgDmUnload::BadUnloadRecord) << file.DepotFile() << domain.DOname;
            return;
        }
        rows[(size_t)k]->New(row);
        order.emplace_back(k, rows[(size_t)k]->Count() - 1);
    }
    // Closing comes before the first Put, so an error on close still leaves the tables unwritten.
    file.Close(e);
    if (e->Test()) return;

    for (auto [k, i] : order) {
        void *row = rows[(size_t)k]->Get(i);
        // Only a remote reload rebinds the domain; otherwise the server id held in the file goes
        // back as it is.
        if (kinds[(size_t)k] == TBL_DOMAIN && remote) ((DmrDomain *)row)->DOserverid.Set(serverId);
        tables[(size_t)k]->Put(row, e);
        if (e->Test()) return;
    }
    dm->DelRevUx(rev, e);
    if (e->Test()) return;
    // The rows are back and no row names the file now: a file that cannot
    // be removed is told, and the reload still completes (on an edge the
    // commit server still learns of it). An unload here writes over the
    // file; a reload from elsewhere removes it first.
    Error gone;
    file.Unlink(*dm, *services, &gone);
    if (gone.Test()) {
        StrBuf why;
        gone.Fmt(why, 0);
        leftBehind.Set(MsgDmUnload::RemoveFailed) << rev.REdfile << why;
    }
    if (!services->IsEdgeServer()) return;

    // The commit server learns the domain is back, with a client's view.
    const DbArray *domains = rows[0].get();
    // A file with no domain record sends nothing to the commit server.
    if (!domains->Count()) return;
    const DbArray *views = typeLetter == 'c' ? rows[1].get() : nullptr;
    services->AddDomainOnCommit(typeLetter, *(const DmrDomain *)domains->Get(domains->Count() - 1), views, nullptr, 1,
                                e);
}
