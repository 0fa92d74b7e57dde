// Client backup: a workspace server writes the records of each client
// bound to it into the client's unload file (the same file and order as an
// unload), from which another server can restore them.
#pragma once

#include <vector>

#include "dmc/archive/dmunload.h"

// The clients a backup pass considers: loaded ones bound to this server,
// neither autoreload, readonly, partitioned nor with "Backup: disable".
std::vector<DmrDomain> DmBackupBulk(Dm &dm, const StrPtr &serverId, Error *e);

class DmBackupData : public DmUnloadData {
public:
    // mode 0: a backup, under the client's shared entity lock (the caller
    // gives it back with Unlock); 1: the backup of a client about to be
    // unloaded, under the exclusive one.
    DmBackupData(Dm *dm, DmServices *services, DmCaller *caller, EntityLocks *locks, const DmrDomain &client,
                 const StrPtr &serverId, int mode, Error *e);

    // Writes the client's file (compressed); in mode 1 its revision row
    // goes into db.revux too. A client gone, unloaded or autoreload since
    // the bulk read is passed over.
    void BackupClient(Error *e);

private:
    int mode;
};
