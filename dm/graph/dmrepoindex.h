// A repository's graph index (db.graphindex): one row per file a commit
// changed, for every commit its references reach.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;
class DmCaller;
class DmCommitish;
class GraphCache;
class GraphCommit;

// The index rows of one commit: a commit without parents adds its files,
// with one parent the files it added or changed, with several the files
// that differ from every parent. Deleted files add none.
void AddCommitFiles(Dm *dm, GraphCache *cache, GraphCommit *commit, const StrPtr &repo, int id,
                    std::vector<DmrGraphIndex> &rows, Error *e);

struct RepoIndexCounts {
    int commits = 0;
    int files = 0;
};

// Walks every commit the commitish reaches and writes their rows under
// index id, batch commits at a time (sorted, one write lock per batch).
RepoIndexCounts BuildRepoIndex(Dm *dm, DmCaller *caller, DmCommitish &from, const StrPtr &repo, int id, int batch,
                               Error *e);

// Sorts the rows in the table's order and puts them under one write lock;
// the rows are then emptied. The number put.
int WriteRepoIndexRows(Dm *dm, std::vector<DmrGraphIndex> &rows, Error *e);

// Deletes every index row of the id.
void DropRepoIndexRows(Dm *dm, int id, Error *e);
