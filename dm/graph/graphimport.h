// The data side of one push of git objects into one repository: the
// repository and its depot looked up at the start, the repository's row
// made when the first push names one that does not exist yet, the pushed
// objects held in memory (and seen through a chained object cache) until
// they are stored, and the fast-forward test of a reference update.
//
// Objects are stored only when whole: every parent, tree, blob and tag
// target an imported object names must be imported too, or stored, or in
// the repository's object store. Stored objects are whole by that rule,
// so a push never leaves db.object naming what nothing holds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "support/hashmap.h"
#include "support/strbuf.h"

class ChainedGraphCache;
class Dm;
class DmFileArgs;
class Error;
class GitObjectStore;
class GraphCache;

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
    // Every object a pack's index lists, each checked against its id.
    bool ImportPack(const StrPtr &indexPath, Error *e);
    bool Contains(const GraphSha &id) const { return map.Get(id.bytes) != nullptr; }
    // The imported objects in front of the command's cache.
    GraphCache *ObjectCache() const;

    // Marks every imported object that names something neither imported,
    // stored nor in the store, or an imported object so marked; false
    // when any is. Once per import (later calls give the first answer).
    bool CheckObjects(GitObjectStore &store, Error *e);
    bool Checked() const { return checked; }
    // After CheckObjects: an imported object that is not whole.
    bool IsBroken(const GraphSha &id) const;

    // Every imported tree's entries, and the whole tree of every imported
    // commit with its links (GraphTreeCheck); false at the first refusal.
    bool CheckTrees(GitObjectStore &store, Error *e);

    // Puts the imported commits, trees and tags db.object lacks (none
    // that CheckObjects found not whole).
    void StoreObjects(Error *e);

    // The imported commits in map order; null at the end.
    void StartCommits();
    const DmrObject *NextCommit();

    // Whether old (a commit, or a tag of one) is new or an ancestor of it,
    // through the imported commits and then the stored ones. A new value
    // that is no commit anywhere gives the warning "Reference %ref%
    // specifies a non-existent commit %commit%." and false.
    bool IsFastForward(const StrPtr &ref, const GraphSha &newId, const GraphSha &oldId, Error *e);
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
    // The commit a commit or tag leads to, through the chained cache;
    // false (no error) when it leads to no commit.
    bool PeelToCommit(const GraphSha &id, GraphSha &out, Error *e);
    // An id an object names: a commit's tree and parents and a subtree
    // must be rows of db.object, a file of a tree in the store, a tag's
    // target either.
    struct Link {
        enum { Row, Blob, Any };
        GraphSha id;
        int kind;
    };
    // The ids the object names (for a tree: its entries but submodules).
    bool Links(const DmrObject &row, std::vector<Link> &out, Error *e);
    bool Exists(GitObjectStore &store, const Link &link, Error *e);

    HashMap map{65536};   // id to DmrObject, owned
    std::unique_ptr<ChainedGraphCache> cache;
    std::unique_ptr<HashMap::Iterator> commits;
    HashMap states{4096};   // after CheckObjects: id to its state
    bool checked = false;
    bool whole = true;
    int mapLimit = HashMap::MaxEntries;
    int64_t commitsAdded = 0, objectsAdded = 0;
};
