/*
 * Restores single clients from their backup files and moves clients from one server id to another.
 * DmRestoreClientBulk picks the clients by their old id, so it has to run before ReplaceServerId
 * takes that id away. A restore puts the backup's db.domain row unchanged, server id included, so
 * rebinding belongs after it. The parts share no state but the tables, and each writer takes its
 * own lock set.
 */
#include "dmc/archive/dmrestoreclient.h"

#include <memory>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmunloadarchive.h"
#include "dmc/archive/dmunload.h"
#include "dmc/archive/msgdmunload.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

constexpr int kAutoreload = 0x8000, kReadOnly = 0x10000, kNoBackup = 0x20000, kGraphClient = 0x80000;

// Prints at level 5 and up. format may hold at most one string placeholder, which what fills.
void Trace(const char *format, const char *what = "") {
    if (Tunables::Get(DT_DMC) > 4) DebugPrintf(DT_DMC, format, what);
}

}   // namespace

std::vector<DmrDomain> DmRestoreClientBulk(Dm &dm, const StrPtr &oldServerId, Error *e) {
    DmcEnter("dmc/dmrestoreclient", __LINE__, "DmRestoreClientBulk");
    return DmDomainsWhere(
        dm,
        [&oldServerId](const DmrDomain &d) {
            // The three bits make the mask 0x38000: options 0x80000 pass, 0x28000 do not. The test
            // for an empty id keeps unbound clients out even when oldServerId is empty.
            return d.DOtype == 'c' && !(d.DOoptions & (kAutoreload | kReadOnly | kNoBackup)) &&
                   !d.DOserverid.IsEmpty() && !StrPtr::SCompare(d.DOserverid, oldServerId);
        },
        e);
}

DmRestoreClientData::DmRestoreClientData(Dm *d, DmServices *s, DmCaller *c, const StrPtr &owner, const StrPtr &name,
                                         const StrPtr &id, Error *e)
    : dm(d), services(s), caller(c), serverId(id) {
    DmcEnter("dmc/dmrestoreclient", __LINE__, "DmRestoreClientData");
    // Lookup errors stay in quiet, so the caller gets the same WrongKind message whatever made the
    // lookup fail.
    Error quiet;
    if (!dm->GetDomain('c', name, domain, 0, &quiet)) {
        e->Set(MsgDmUnload::WrongKind) << name << "client";
        return;
    }
    Trace("Got domain client %s\n", domain.DOname.Text());
    // Ownership is tested only here, with no exception for groups; the caller must look at e
    // before calling RestoreClientBackup.
    if (StrPtr::SCompare(domain.DOowner, owner)) e->Set(MsgDmUnload::NotOwnedUnloaded) << domain.DOname;
}

void DmRestoreClientData::RestoreClientBackup(Error *e) {
    DmcEnter("dmc/dmrestoreclient", __LINE__, "RestoreClientBackup");
    // A graph client's opened files, locks and resolves are in its own
    // tables, and so under their names in its backup.
    const bool graph = (domain.DOoptions & kGraphClient) != 0;
    const int kTables[] = {TBL_DOMAIN,
                           TBL_VIEW,
                           TBL_HAVE,
                           graph ? TBL_RESOLVEG : TBL_RESOLVE,
                           graph ? TBL_LOCKSG : TBL_LOCKS,
                           graph ? TBL_WORKINGG : TBL_WORKING,
                           TBL_TEMPLATEWX,
                           TBL_BODRESOLVE,
                           TBL_BODTEXTWX};
    DbLockSet ls(dm->Env(), caller);
    std::vector<DbTable *> tables;
    for (int t : kTables) tables.push_back(ls.GetDb(t, DbLockSet::WRITE));
    ls.GetDb(TBL_REVUX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // Read again under the locks, since the client may have been deleted or set to autoreload
    // after the constructor saw it.
    DmrDomain now;
    Error quiet;
    if (!dm->GetDomain('c', domain.DOname, now, 0, &quiet) || (now.DOoptions & kAutoreload)) {
        e->Set(MsgDmUnload::NoReloadNeeded) << domain.DOname;
        return;
    }
    UnloadArchive file((int)tables.size());
    std::vector<std::unique_ptr<DbArray>> buffers;
    for (DbTable *t : tables) {
        buffers.push_back(std::make_unique<DbArray>(*t->Layout()));
        file.AddTable(t, buffers.back()->New());
    }
    Trace("About to open backup file.\n");
    // Backups are opened with the compress flag 1, while Reload opens unload files with 0.
    if (!file.Open(*services, 'c', domain.DOname, UnloadArchive::READ, 1, e)) return;
    Trace("About to read records from backup file.\n");
    for (;;) {
        StrBuf table;
        void *row = nullptr;
        // Each row is put as soon as it is read, with no list kept in memory. The first result
        // other than ROW, or an error, ends the loop.
        if (file.ReadRecord(table, row, e) != UnloadArchive::ROW || e->Test()) break;
        Trace("Adding record for table %s\n", table.Text());
        file.FindTable(table)->Put(row, e);
        if (e->Test()) break;
    }
    Trace("Done reading records from backup file.\n");
    if (!e->Test()) file.Close(e);
}

DmRemapClientBulk::DmRemapClientBulk(Dm *d, DmCaller *c, const StrPtr &old) : dm(d), caller(c), oldId(old) {
    DmcEnter("dmc/dmrestoreclient", __LINE__, "DmRemapClientBulk");
}

void DmRemapClientBulk::ReplaceServerId(const StrPtr &newServerId, Error *e) {
    DmcEnter("dmc/dmrestoreclient", __LINE__, "ReplaceServerId");
    DbLockSet ls(dm->Env(), caller);
    DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // Matching rows are gathered first, and the inner block ends the cursor before the first Put,
    // so the table does not change under the scan.
    std::vector<DmrDomain> rows;
    {
        DbCursor cur(domains);
        DmrDomain d;
        while (cur.Next(&d, e)) {
            if (d.DOtype == 'c' && !d.DOserverid.IsEmpty() && !StrPtr::SCompare(d.DOserverid, oldId)) rows.push_back(d);
            // A fresh row keeps fields of one record from carrying over into the next.
            d = DmrDomain();
        }
    }
    for (DmrDomain &d : rows) {
        // This also catches an error from the scan, before any row is written.
        if (e->Test()) return;
        Trace("About to replace server id in %s\n", d.DOname.Text());
        d.DOserverid.Set(newServerId);
        domains->Put(&d, e);
    }
}
