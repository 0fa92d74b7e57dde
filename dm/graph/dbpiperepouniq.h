// DbPipeRepoUniq: one row per key out of a graph pipe whose repositories
// overlap (a repository nested in another's path gives the same depot or
// client file twice). Of a run of equal keys the row of the repository
// whose name extends the other's wins; between equal or unrelated names
// the first row read stays.
#pragma once

#include "db/dbrecord.h"
#include "schema/dbpipe.h"

class DmFileArgs;

class DbPipeRepoUniq : public DbPipeThru {
public:
    // key: the key column specification ("HAcfile"); slotColumn: the
    // column holding the repository's slot in the client's list.
    DbPipeRepoUniq(DbPipe *upstream, DmFileArgs &args, const char *key, const char *slotColumn);
    ~DbPipeRepoUniq() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;

private:
    bool HasPending() const;
    // The repository name at a slot without ".git"; false out of range.
    bool RepoOf(const void *row, StrBuf &name) const;

    DmFileArgs &args;
    DbRecord keyOrder;
    int slotColumn;
    void *pending;
    void *scratch;
};
