// The data side of one push of git objects into one repository: the
// repository and its depot looked up at the start, and the repository's
// row made when the first push names one that does not exist yet.
#pragma once

#include "schema/dmrrows.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class Error;

class GraphImport {
public:
    // The lookup: "%depotName% is not a graph depot." for a depot of
    // another kind; a missing depot or repository is no error here.
    GraphImport(Dm *dm, DmFileArgs *args, const StrPtr &depot, const StrPtr &repo, const StrPtr &owner, Error *e);
    GraphImport(const GraphImport &) = delete;
    GraphImport &operator=(const GraphImport &) = delete;

    bool RepoExists() const { return repoExists; }
    bool DepotIsGraph() const { return depotIsGraph; }
    // No reference yet (also for a repository that does not exist).
    bool IsEmpty() const { return empty; }
    const DmrRepo &Repo() const { return repoRow; }

    // Writes the row of a repository the push creates, unless it exists
    // and no fork source is given; "dm.repo.noautocreate" refuses it.
    bool CreateRepo(const StrPtr *forkSource, Error *e);

private:
    Dm *dm;
    DmFileArgs *args;
    StrBuf depot, repo, owner;
    DmrRepo repoRow;
    bool repoExists = false;
    bool depotIsGraph = false;
    bool empty = true;
};
