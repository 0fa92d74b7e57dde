// DmServersList and DmJnlAcksList: the server specifications (db.server)
// and the other servers' journal acknowledgements (db.jnlack) for the
// servers listing and its replication status, every row in key order
// (by server id), read under one lock.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;

class DmServersList {
public:
    DmServersList(Dm *dm, Error *e);
    const DmrServer *Next() { return next < rows.size() ? &rows[next++] : nullptr; }

private:
    std::vector<DmrServer> rows;
    size_t next = 0;
};

class DmJnlAcksList {
public:
    DmJnlAcksList(Dm *dm, Error *e);
    const DmrJnlAck *Next() { return next < rows.size() ? &rows[next++] : nullptr; }

private:
    std::vector<DmrJnlAck> rows;
    size_t next = 0;
};
