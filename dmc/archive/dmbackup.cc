#include "dmc/archive/dmbackup.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

constexpr int kAutoreload = 0x8000, kReadOnly = 0x10000, kNoBackup = 0x20000;

void Enter(int line, const char *name) {
    if (Tunables::Get(DT_DMC) > 3) DebugPrintf(DT_DMC, "ENTER [%s:%d] %s.\n", "dmc/dmbackup", line, name);
}

}   // namespace

std::vector<DmrDomain> DmBackupBulk(Dm &dm, const StrPtr &serverId, Error *e) {
    Enter(__LINE__, "DmBackupBulk");
    return DmDomainsWhere(
        dm,
        [&serverId](const DmrDomain &d) {
            return d.DOtype == 'c' && !d.DOserverid.IsEmpty() && !StrPtr::SCompare(d.DOserverid, serverId) &&
                   !(d.DOoptions & (kAutoreload | kReadOnly | kNoBackup));
        },
        e);
}

DmBackupData::DmBackupData(Dm *d, DmServices *s, DmCaller *c, EntityLocks *l, const DmrDomain &client,
                           const StrPtr &serverId, int m, Error *e)
    : DmUnloadData(d, s, c, l, client.DOname, serverId, m != 0, e), mode(m) {
    Enter(__LINE__, "DmBackupData");
    SetCompress(true);
}

void DmBackupData::BackupClient(Error *e) {
    Enter(__LINE__, "BackupClient");
    ClientPass(mode ? ClientRecord : ClientFile, e);
}
