/*
 * Picks the workspaces of one server that a bulk backup covers, and backs up a single one through
 * the unload code of the base class. The mode given to the constructor decides whether
 * BackupClient passes over the client as a record or as a file.
 */
#include "dmc/archive/dmbackup.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

constexpr int kAutoreload = 0x8000, kReadOnly = 0x10000, kNoBackup = 0x20000;

}   // namespace

std::vector<DmrDomain> DmBackupBulk(Dm &dm, const StrPtr &serverId, Error *e) {
    DmcEnter("dmc/dmbackup", __LINE__, "DmBackupBulk");
    return DmDomainsWhere(
        dm,
        [&serverId](const DmrDomain &d) {
            // A domain with no server id never matches, and any one of the three option bits
            // excludes it.
            return d.DOtype == 'c' && !d.DOserverid.IsEmpty() && !StrPtr::SCompare(d.DOserverid, serverId) &&
                   !(d.DOoptions & (kAutoreload | kReadOnly | kNoBackup));
        },
        e);
}

DmBackupData::DmBackupData(Dm *d, DmServices *s, DmCaller *c, EntityLocks *l, const DmrDomain &client,
                           const StrPtr &serverId, int m, Error *e)
    : DmUnloadData(d, s, c, l, client.DOname, serverId, m != 0, e), mode(m) {
    DmcEnter("dmc/dmbackup", __LINE__, "DmBackupData");
    SetCompress(true);
}

void DmBackupData::BackupClient(Error *e) {
    DmcEnter("dmc/dmbackup", __LINE__, "BackupClient");
    ClientPass(mode ? ClientRecord : ClientFile, e, true);
}
