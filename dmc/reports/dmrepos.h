// DmReposList: the graph repositories (db.repo) the repos listing shows:
// by a name pattern (a full repository name is read by key), owner, the
// repository forked from, a mirror text and the client's view, up to a
// maximum, and only those the user to check may read (another user's read
// right counts only for a caller privileged on the repository).
//
// db.repo is read in batches with the lock given back in between, so that
// the permission checks take their own locks and the scan stops at the
// maximum.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;
class DmCaller;
class DmServices;
class ViewMap;

struct DmReposQuery {
    const StrPtr *pattern = nullptr;   // "*" any text; lower-cased for fold
    bool fold = false;
    const StrPtr *exact = nullptr;   // a repository name read by key
    const StrPtr *owner = nullptr;
    const StrPtr *forked = nullptr;
    const StrPtr *mirror = nullptr;   // RPmirror must hold this text
    ViewMap *clientView = nullptr;    // -C: only repositories it maps
    const StrPtr *user = nullptr;     // whose read right is checked
    int max = 0;
};

class DmReposList {
public:
    DmReposList(Dm *dm, DmServices *services, DmCaller *caller, const DmReposQuery &q, Error *e);
    const DmrRepo *Next() { return next < rows.size() ? &rows[next++] : nullptr; }

private:
    std::vector<DmrRepo> rows;
    size_t next = 0;
};
