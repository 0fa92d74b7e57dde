// GraphCache: the command's graph objects, read from db.object once per
// id and kept (parsed) until the command ends; tree and blob nodes are
// shared by every tree of the command. Installed in the data manager's
// handle table under "GraphCache" (Dm::GetGraphCache).
//
// ChainedGraphCache puts objects not stored yet (a push being received)
// in front of the command's cache: their ids answer from the pending map,
// every other id goes to the command's cache. Trees read from the pending
// map find their subtrees through the chained cache too, so a new tree
// whose subtrees are also new loads whole.
//
// Every lookup takes and releases its own peek lock on db.object.
#pragma once

#include <memory>
#include <vector>

#include "dm/graph/graphobjects.h"
#include "support/handlers.h"
#include "support/hashmap.h"

class Dm;

// Rows of one kind by id (commit 0, tree 1, tag 2), read from db.object
// when not in its map. A shared reader's map is someone else's and it
// never reads db.object; without a data manager it reads nothing either.
class GraphRowReader {
public:
    GraphRowReader(Dm *dm, int kind, HashMap *map, bool shared);
    ~GraphRowReader();
    GraphRowReader(const GraphRowReader &) = delete;
    GraphRowReader &operator=(const GraphRowReader &) = delete;

    DmrObject *Get(const GraphId &id, Error *e);
    // Only what the map holds.
    DmrObject *Held(const GraphSha &id) const { return (DmrObject *)map->Get(id.bytes); }
    HashMap &Map() { return *map; }
    int RowsFetched() const { return fetched; }

private:
    Dm *dm;
    int kind;
    HashMap *map;
    bool shared;
    bool ownsMap;
    int fetched = 0;
};

class GraphCache : public LastChance {
public:
    static constexpr const char *HandleName = "GraphCache";

    explicit GraphCache(Dm *dm);
    ~GraphCache() override;

    virtual GraphCommit *GetCommit(const GraphId &id, Error *e);
    // The tree loaded whole.
    virtual GraphTreeNode *GetTree(const GraphId &id, Error *e);
    // kind 1 commit, 2 tree, any other tag (not the OBtype codes).
    virtual DmrObject *GetRecord(const GraphId &id, int kind, Error *e);
    virtual DmrObject *GetTreeRecord(const GraphSha &id, Error *e) { return GetRecord(id, 2, e); }
    // Follows tags from id; result is the last id reached. With tags, the
    // ids of the tags passed, outermost first.
    virtual void Peel(const GraphSha &id, GraphSha &result, std::vector<GraphSha> *tags, Error *e);
    // The commit, else the tree, else the tag of the id.
    virtual DmrObject *GetAnyRecord(const GraphSha &id, Error *e);
    // The shared leaf of a blob id (made with the entry's mode when new).
    virtual GraphTreeNode *BlobNode(const GraphSha &id, const GraphTreeEntry &entry);

    // A built tree handed over: its subtrees first; a node whose id the
    // cache already holds is freed and the held one given.
    GraphTreeNode *Intern(GraphTreeNode *node);
    // Frees the nodes of built that were only built (id still zero), then
    // interns result.
    GraphTreeNode *Replace(GraphTreeNode *result, GraphTreeNode *built);
    // A commit's tree: change laid over base (or alone), the empty tree
    // when nothing is left, the ids of its new trees computed into
    // objects. The cache takes change over on success; null on failure.
    GraphTreeNode *CommitTree(GraphTreeNode *base, std::unique_ptr<GraphTreeNode> &change, DbArray &objects, Error *e);
    // 1 with the submodule repository of (repo, path), else 0.
    int FindSubmodule(const StrPtr &repo, const StrPtr &path, StrBuf &subrepo, Error *e);

    Dm *DataManager() const { return dm; }
    // Rows read from db.object by this cache.
    int RowsFetched() const;

protected:
    // Readers that never read db.object (a chained cache's own).
    GraphCache(Dm *dm, bool empty);
    // The tree of row loaded whole into memo, its subtrees found through
    // parser (FindTree), without recursion: a tree may nest as deep as a
    // hostile push made it.
    GraphTreeNode *MakeTree(DmrObject *row, HashMap &memo, GraphCache *parser, Error *e);
    // For the loader: the tree of id when it is loaded (or can be loaded
    // whole elsewhere), else null with *row the row to load here into
    // *memo (null: no such tree).
    virtual GraphTreeNode *FindTree(const GraphSha &id, DmrObject *&row, HashMap *&memo, Error *e);
    GraphCommit *MakeCommit(DmrObject *row, HashMap &memo);

    Dm *dm;

private:
    GraphRowReader commitReader;
    HashMap commitMemo{4096};
    GraphRowReader treeReader;
    HashMap treeMemo{4096};
    HashMap tagMap{4096};
    GraphRowReader tagReader;
    struct Submodules {
        StrBuf repo;
        std::vector<DmrSubmodule> rows;
    };
    std::vector<Submodules> submodules;
};

class ChainedGraphCache : public GraphCache {
public:
    // pending (id to row) and its rows stay the caller's; the parent is
    // the command's cache (e set when it cannot be had).
    ChainedGraphCache(Dm *dm, HashMap &pending, Error *e);
    ~ChainedGraphCache() override;

    GraphCommit *GetCommit(const GraphId &id, Error *e) override;
    GraphTreeNode *GetTree(const GraphId &id, Error *e) override;
    DmrObject *GetTreeRecord(const GraphSha &id, Error *e) override;
    DmrObject *GetAnyRecord(const GraphSha &id, Error *e) override;
    GraphTreeNode *BlobNode(const GraphSha &id, const GraphTreeEntry &entry) override;

    GraphCache *Parent() const { return parent; }

protected:
    GraphTreeNode *FindTree(const GraphSha &id, DmrObject *&row, HashMap *&memo, Error *e) override;

private:
    HashMap &pending;
    GraphRowReader commitReader;
    GraphRowReader treeReader;
    HashMap commitMemo{4096};
    HashMap treeMemo{4096};
    GraphCache *parent = nullptr;
};

// The root tree of a commit, through the cache.
GraphTreeNode *GetCommitTree(GraphCache *cache, GraphCommit *commit, Error *e);
