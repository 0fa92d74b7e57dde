// DmRemotesList: the remote specifications for the remotes listing,
// selected by an id pattern, an owner and a maximum. A case-sensitive
// pattern without wildcards reads the one row by key; any other pattern
// scans the table.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;

struct DmRemotesQuery {
    const StrPtr *pattern = nullptr;   // "*" any text; lower-cased for fold
    bool fold = false;
    const StrPtr *owner = nullptr;
    int max = 0;
};

class DmRemotesList {
public:
    DmRemotesList(Dm *dm, const DmRemotesQuery &q, Error *e);

    const DmrRemote *Next() { return next < rows.size() ? &rows[next++] : nullptr; }

private:
    std::vector<DmrRemote> rows;
    size_t next = 0;
};
