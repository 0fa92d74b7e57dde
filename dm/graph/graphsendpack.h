// SendPackWriter: which objects of a repository go into an outgoing
// pack, and writing them. The selection takes every commit a walker
// lists, the trees and blobs below them, the annotated tags the request
// passed (and whatever they point at, so the receiver's connectivity
// check passes), objects named directly, then drops everything in the
// trees of the excluded commits. Writing copies what the repository's
// packs hold first (stored deltas kept), then writes the rest from the
// object rows and the object store.
#pragma once

#include <deque>
#include <memory>

#include "lbr/gitpackwriter.h"
#include "support/hashmap.h"

class Dm;
class DmCaller;
class DmCommitish;
class DmServices;
class GitObjectStore;
class GraphCache;
class GraphTreeNode;
class GraphWalker;
struct GraphTreeEntry;

class SendPackWriter : public PackFileWriter {
public:
    // output: owned, or none for a selection that writes nothing.
    SendPackWriter(Dm *dm, DmServices *services, DmCaller *caller, const StrPtr &repo, FileSys *output);
    ~SendPackWriter() override;

    int ObjectCount() override { return map ? map->Count() : 0; }
    PackEntry *FindEntry(const GraphSha &id) override;
    int WriteObjects(Error *e) override;

    // The walker must have been built on the same commitish.
    void Compute(DmCommitish *commitish, GraphWalker *walker, Error *e);
    void ComputeObject(const GraphSha &id, Error *e);
    // Over the entries in the map's order; null without a map.
    std::unique_ptr<HashMap::Iterator> MakeIterator() const;
    // Writes one entry from its row or the object store; false when
    // nothing could be written (a blob the store lacks).
    bool WriteEntry(PackEntry *entry, Error *e);

    // The repository's store, once a selection call opened it.
    GitObjectStore *Store() const { return store.get(); }
    // Fewer entries than a map holds (tests of the full map).
    void SetEntryLimit(int n) { limit = n; }

private:
    bool OpenStore(Error *e);
    // Commits and trees of a walk with no excludes, read where they are
    // stored (a pack, else the row), without the walker's ordering.
    void AddReachable(DmCommitish *commitish, Error *e);
    // The body of a commit (GK_COMMIT) or tree (GK_TREE): from a pack
    // (valid until the next call), else its row; null when neither
    // holds it.
    const StrPtr *Body(const GraphSha &id, int type, Error *e);
    // 1 added, 0 already there, -1 refused (e set: the map is full).
    // fresh: the caller knows the map lacks it (the insert still checks).
    int Add(int type, const GraphSha &id, Error *e, bool fresh = false);
    void AddTree(GraphTreeNode *parent, const GraphTreeEntry *entry, int index, GraphTreeNode *node, Error *e);
    // A tag's target whatever its kind; tags chain.
    void FollowTag(const GraphSha &tag, Error *e);
    void RemoveExcluded(GraphWalker *walker, Error *e);
    void RemoveTree(GraphTreeNode *node);
    void Remove(const GraphSha &id);

    Dm *dm;
    DmServices *services;
    DmCaller *caller;
    StrBuf repo;
    GraphCache *cache = nullptr;
    std::unique_ptr<HashMap> map;
    // The map's values: one allocation per block of entries rather than
    // one per object (a whole fetch holds every object of the repository).
    std::deque<PackEntry> entries;
    std::unique_ptr<GitObjectStore> store;
    int limit = HashMap::MaxEntries;
};
