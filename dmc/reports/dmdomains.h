// DmDomainsData: the rows of the clients, labels and branches listings from
// db.domain, selected by type, owner, stream, server id, client type and a
// name pattern; with file arguments only the labels holding one of the
// argument's revisions.
//
// A case-sensitive pattern without wildcards (and no file argument) reads
// one row by key; with "index.domain.owner" an owner is found through the
// word index instead of a table scan.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;

struct DmDomainsQuery {
    bool hasFiles = false;   // the bundle holds the current file argument
    char type = 'c';
    const StrPtr *owner = nullptr;
    const StrPtr *pattern = nullptr;   // -e, or -E already lower-cased
    bool fold = false;                 // -E
    int max = 0;
    const StrPtr *stream = nullptr;
    const StrPtr *serverId = nullptr;
    bool serverIdOrBlank = false;   // also the rows bound to no server
    const StrPtr *ownServerId = nullptr;
    bool hasClientType = false;
    int clientType = 0;
    bool graphEnabled = true;
    bool streamsEnabled = true;   // stream clients show only to clients that know streams
};

class DmDomainsData {
public:
    DmDomainsData(DmFileArgs &args, const DmDomainsQuery &q, Error *e);

    const DmrDomain *Next() { return next < rows.size() ? &rows[next++] : nullptr; }

private:
    std::vector<DmrDomain> rows;
    size_t next = 0;
};
