// The data side of one push of git objects into one repository: the
// repository and its depot looked up at the start, and the repository's
// row made when the first push names one that does not exist yet.
#pragma once

#include <cstdint>

#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "support/hashmap.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class Error;

class GraphImport {
public:
    ~GraphImport();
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

    // The push time of the repository's row: now, or a fork source's own.
    // A missing row fails ("Repo '%repo%' doesn't exist.").
    bool SetPushed(const StrPtr *source, Error *e);

    // Takes the row (a db.object row; kind 3 a blob, without content).
    // An id already imported is dropped silently; a full map fails the
    // import, as an object left out would be missing from the push.
    bool AddObject(DmrObject *row, Error *e);
    // A loose object file; its content must give the id it is sent as.
    bool ImportLoose(const GraphSha &id, const StrPtr &path, Error *e);
    bool Contains(const GraphSha &id) const { return map.Get(id.bytes) != nullptr; }
    // Puts the imported commits, trees and tags db.object lacks.
    void StoreObjects(Error *e);
    int64_t CommitsAdded() const { return commitsAdded; }
    int64_t ObjectsAdded() const { return objectsAdded; }
    // Tests stand for a full map with a smaller limit.
    void SetMapLimit(int limit) { mapLimit = limit; }

private:
    Dm *dm;
    DmFileArgs *args;
    StrBuf depot, repo, owner;
    DmrRepo repoRow;
    bool repoExists = false;
    bool depotIsGraph = false;
    bool empty = true;
    HashMap map{65536};   // id to DmrObject, owned
    int mapLimit = HashMap::MaxEntries;
    int64_t commitsAdded = 0, objectsAdded = 0;
};
