// Remotes (db.remote), graph repositories (db.repo) and their submodules
// (db.submodule). The Dm operations are declared in dm/dm.h; a remote's
// depot map and archive limits are rows of db.rmtview (dm/dmservers.h).
#pragma once

#include "schema/dbpipeselect.h"

class ViewMap;

// Accepts the db.repo rows whose name lies in a map of repository name
// patterns (left sides), with or without a trailing ".git": a pattern
// ending in "..." below a depot selects every repository under it, and a
// name without ".git" also selects the repository stored with it. The map
// is borrowed.
class RepoMatchSelector : public DbPipeSelector {
public:
    explicit RepoMatchSelector(ViewMap &map) : names(map) {}
    int Select(const void *row) override;

private:
    ViewMap &names;
};
