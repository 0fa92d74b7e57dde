// Client restore: the clients of a lost workspace server come back onto
// its replacement from their backup files, and the clients bound to the
// old server id are bound to the new one.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class DmServices;

// The clients to restore: those bound to the old server id, neither
// readonly, partitioned, autoreload nor with "Backup: disable" (a backup
// of a client of another server would overwrite that server's records).
std::vector<DmrDomain> DmRestoreClientBulk(Dm &dm, const StrPtr &oldServerId, Error *e);

class DmRestoreClientData {
public:
    // Reads the client's row: it must exist and belong to owner.
    DmRestoreClientData(Dm *dm, DmServices *services, DmCaller *caller, const StrPtr &owner, const StrPtr &name,
                        const StrPtr &serverId, Error *e);

    // Puts every row of the client's backup file into its table, over
    // rows with the same key; rows the file does not hold stay.
    void RestoreClientBackup(Error *e);

private:
    Dm *dm;
    DmServices *services;
    DmCaller *caller;
    StrBuf serverId;
    DmrDomain domain;
};

class DmRemapClientBulk {
public:
    DmRemapClientBulk(Dm *dm, DmCaller *caller, const StrPtr &oldServerId);
    // Every client bound to the old id is bound to newServerId, under one
    // write lock of db.domain; clients bound to none stay so.
    void ReplaceServerId(const StrPtr &newServerId, Error *e);

private:
    Dm *dm;
    DmCaller *caller;
    StrBuf oldId;
};
