/*
 * Gives a command one parsed object per id: rows are found through the readers, turned into
 * commits and trees, and kept in memo maps that own them until the cache is destroyed. A tree
 * lookup tries the memo, then the row, then MakeTree, which asks FindTree for each subtree; that
 * virtual call is how a chained cache chooses between pending rows and the command's cache. Trees
 * built in memory enter through CommitTree, which merges, computes ids and then passes them on to
 * Replace and Intern. Returned pointers stay the cache's property, so callers must neither free
 * them nor use them after it is gone.
 */
#include "dm/graph/graphcache.h"

#include <cstring>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/graph/msggraphdata.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// An unknown id is no error here: it is printed at debug level 1 and above, and the caller learns
// of it from the null result alone.
void DebugUnknown(int kind, const GraphSha &id) {
    if (Tunables::Get(DT_GRAPH) < 1) return;
    StrBuf hex;
    id.Fmt(hex);
    DebugPrintf(DT_GRAPH, "Unknown %s sha %s\n", GraphKindWord(kind), hex.Text());
}

// The map holds untyped pointers, so T must be the type that was inserted: the cast decides which
// destructor runs. The entries stay in the map and dangle afterwards, so call this just before the
// map itself goes.
template <class T>
void FreeValues(HashMap &m) {
    HashMap::Iterator it(m);
    const unsigned char *k;
    void *v;
    while (it.Next(k, v)) delete (T *)v;
}

}   // namespace

// ---- readers ---------------------------------------------------------------

GraphRowReader::GraphRowReader(Dm *d, int k, HashMap *m, bool s)
    : dm(d), kind(k), map(m ? m : new HashMap(4096)), shared(s), ownsMap(!m) {}

// Rows and map are owned separately. The cache's tagReader frees its rows but not the map, which
// is a member declared before the reader and therefore still alive at this point.
GraphRowReader::~GraphRowReader() {
    if (dm && !shared) FreeValues<DmrObject>(*map);
    if (ownsMap) delete map;
}

// After a map miss, a cursor is placed at the id's bytes and the next row is taken; it counts as a
// match if the id prefixes it and its type is this reader's kind. Null without an error in e means
// unknown, null with one means the lookup failed.
DmrObject *GraphRowReader::Get(const GraphId &id, Error *e) {
    if (auto *held = (DmrObject *)map->Get(id.sha.bytes)) return held;
    if (!dm || shared) return nullptr;
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_OBJECT, DbLockSet::PEEK);
    if (!ls.Lock(e)) return nullptr;
    DbCursor c(t);
    DmrObject key;
    memcpy(key.OBsha, id.sha.bytes, GraphSha::Size);
    c.Position(&key);
    auto *row = new DmrObject;
    const bool got = c.Next(row, e);
    if (got) ++fetched;
    if (!got || !id.Prefixes(row->OBsha) || row->OBtype != kind) {
        delete row;
        if (!e->Test()) DebugUnknown(kind, id.sha);
        return nullptr;
    }
    // An abbreviated id must fit one row alone. The following row is compared by id and not by
    // type, so a commit row followed by a tree row under the same prefix is refused as ambiguous.
    if (!id.IsFull()) {
        DmrObject next;
        if (c.Next(&next, e) && id.Prefixes(next.OBsha)) {
            ++fetched;
            delete row;
            StrBuf hex;
            id.sha.Fmt(hex);
            e->Set(kind == GOT_COMMIT ? MsgGraphData::CommitPrefix
                   : kind == GOT_TREE ? MsgGraphData::TreePrefix
                                      : MsgGraphData::TagPrefix)
                << hex;
            return nullptr;
        }
        if (e->Test()) {
            delete row;
            return nullptr;
        }
    }
    // An abbreviated id can miss the first map lookup although the full id is held. The earlier
    // row wins, because parsed objects may already point into it.
    if (auto *held = (DmrObject *)map->Get(row->OBsha)) {
        delete row;
        return held;
    }
    map->Insert(row->OBsha, row);
    return row;
}

// ---- the command's cache -----------------------------------------------------

GraphCache::GraphCache(Dm *d)
    : dm(d),
      commitReader(d, GOT_COMMIT, nullptr, false),
      treeReader(d, GOT_TREE, nullptr, false),
      tagReader(d, GOT_TAG, &tagMap, false) {}

// The unnamed bool just selects this overload. The readers get no data manager, but dm itself is
// set, since FindSubmodule still reads through it.
GraphCache::GraphCache(Dm *d, bool)
    : dm(d),
      commitReader(nullptr, GOT_COMMIT, nullptr, false),
      treeReader(nullptr, GOT_TREE, nullptr, false),
      tagReader(nullptr, GOT_TAG, &tagMap, false) {}

GraphCache::~GraphCache() {
    // Objects before the rows they point into.
    FreeValues<GraphCommit>(commitMemo);
    // Blob leaves are kept in this map beside the trees. A node shared by several trees is held
    // once, so it is freed once.
    FreeValues<GraphTreeNode>(treeMemo);
}

int GraphCache::RowsFetched() const {
    return commitReader.RowsFetched() + treeReader.RowsFetched() + tagReader.RowsFetched();
}

// The commit goes on pointing into row, so row must live at least as long as the memo's entry.
GraphCommit *GraphCache::MakeCommit(DmrObject *row, HashMap &memo) {
    if (auto *held = (GraphCommit *)memo.Get(row->OBsha)) return held;
    auto *c = new GraphCommit(row);
    memo.Insert(row->OBsha, c);
    return c;
}

// Works depth first: the tree in the top frame settles its entries in order, and a subtree that
// must be loaded is pushed, completed and then linked into the entry still waiting in its parent.
// A null result comes with e set; a missing subtree does not cause one, its entry just gets a null
// node.
GraphTreeNode *GraphCache::MakeTree(DmrObject *row, HashMap &memo, GraphCache *parser, Error *e) {
    if (auto *held = (GraphTreeNode *)memo.Get(row->OBsha)) return held;
    // Each tree parsed alone, its entries given their nodes one by one;
    // a subtree to load goes on the stack and its entry waits for it. A
    // tree is kept once all below it is. No tree loads that nests deeper
    // than a push may bring (one an older server stored): the walks over
    // it would make paths as long as it is deep.
    const int maxDepth = Tunables::Get(TN_DM_GRAPH_MAXTREEDEPTH);
    // The frame owns node until the tree is complete, so leaving the loop early frees the
    // half-linked trees. memo is the map this particular tree will go into, and next is the index
    // of the entry being settled.
    struct Frame {
        std::unique_ptr<GraphTreeNode> node;
        HashMap *memo;
        int next = 0;
    };
    std::vector<Frame> stack;
    HashMap open(256);   // ids on the stack
    GraphSha rootId;
    rootId.Set(row->OBsha);
    // With maxDepth 3 and three trees on the stack, the top is at depth 2: a height of 1 gives 3
    // and passes, a height of 2 gives 4 and sets the error.
    auto tooDeep = [&](int height) {
        // The tree on top, at its depth, with a path of height below it.
        if ((int64_t)stack.size() - 1 + height <= maxDepth) return false;
        StrBuf hex;
        rootId.Fmt(hex);
        e->Set(MsgGraphData::TreeTooDeep) << hex << StrNum((int64_t)maxDepth);
        return true;
    };
    // Takes the entry's node on top: the top's height grows to hold it.
    auto link = [&](GraphTreeEntry *en, GraphTreeNode *node) {
        // A blob or a missing node counts as one level, a tree as its own height plus one. A
        // subtree taken whole from a memo never goes through the stack, so its stored height is
        // what brings its depth into the check. Callers can ignore the result because tooDeep sets
        // e, which ends the loop.
        Frame &top = stack.back();
        en->node = node;
        top.next++;
        const int height = node && !node->IsBlob() ? node->height + 1 : 1;
        if (height > top.node->height) top.node->height = height;
        return !tooDeep(height);
    };
    auto push = [&](DmrObject *r, HashMap *into) {
        auto node = std::make_unique<GraphTreeNode>(r, nullptr, e);
        if (e->Test()) return;
        open.Insert(r->OBsha, node.get());
        stack.push_back({std::move(node), into, 0});
    };
    push(row, &memo);
    while (!stack.empty() && !e->Test()) {
        Frame &top = stack.back();
        if (top.next == top.node->Count()) {
            // Node and memo are taken out before pop_back, since top refers to an element of the
            // vector.
            GraphTreeNode *done = top.node.release();
            HashMap *into = top.memo;
            open.Remove(done->id.bytes);
            stack.pop_back();
            // A tree twice below itself is kept once.
            if (auto *held = (GraphTreeNode *)into->Get(done->id.bytes)) {
                delete done;
                done = held;
            } else {
                into->Insert(done->id.bytes, done);
            }
            if (stack.empty()) return done;
            // The parent's next still names the entry that caused the push, as link is what
            // advances it.
            link(stack.back().node->Entry(stack.back().next), done);
            continue;
        }
        GraphTreeEntry *en = top.node->Entry(top.next);
        GraphSha sub = en->id;
        if (TreeModeIsModule(en->mode)) {
            // A known submodule commit gives its root tree.
            GraphCommit *c = parser->GetCommit(en->id, e);
            // A submodule commit that is not known here leaves a null node and loading goes on; if
            // e was set, the loop condition stops it.
            if (!c || e->Test() || !c->TreeId(sub, e)) {
                link(en, nullptr);
                continue;
            }
        } else if (!TreeModeIsTree(en->mode)) {
            link(en, parser->BlobNode(en->id, *en));
            continue;
        }
        DmrObject *subRow = nullptr;
        HashMap *into = nullptr;
        GraphTreeNode *found = parser->FindTree(sub, subRow, into, e);
        if (found || !subRow || e->Test() || open.Get(sub.bytes)) {
            // Loaded, missing, or (in damaged rows) above itself.
            link(en, found);
            continue;
        }
        // The top holds something, so the root is at least this deep.
        if ((int)stack.size() > maxDepth) {
            tooDeep(1);
            break;
        }
        push(subRow, into);
    }
    // Failed: what was loaded whole stays kept, the rest goes.
    return nullptr;
}

GraphTreeNode *GraphCache::FindTree(const GraphSha &id, DmrObject *&row, HashMap *&memo, Error *e) {
    row = nullptr;
    if (auto *held = (GraphTreeNode *)treeMemo.Get(id.bytes)) return held;
    row = treeReader.Get(id, e);
    memo = &treeMemo;
    return nullptr;
}

GraphCommit *GraphCache::GetCommit(const GraphId &id, Error *e) {
    if (auto *held = (GraphCommit *)commitMemo.Get(id.sha.bytes)) return held;
    DmrObject *row = commitReader.Get(id, e);
    return row ? MakeCommit(row, commitMemo) : nullptr;
}

// Subtrees are looked up through the cache installed in the data manager. For an abbreviated id
// MakeTree looks in the memo again, this time under the row's full id.
GraphTreeNode *GraphCache::GetTree(const GraphId &id, Error *e) {
    if (auto *held = (GraphTreeNode *)treeMemo.Get(id.sha.bytes)) return held;
    DmrObject *row = treeReader.Get(id, e);
    if (!row || !dm) return nullptr;
    GraphCache *command = dm->GetGraphCache(e);
    return command ? MakeTree(row, treeMemo, command, e) : nullptr;
}

DmrObject *GraphCache::GetRecord(const GraphId &id, int kind, Error *e) {
    switch (kind) {
    case 1: return commitReader.Get(id, e);
    case 2: return treeReader.Get(id, e);
    default: return tagReader.Get(id, e);
    }
}

DmrObject *GraphCache::GetAnyRecord(const GraphSha &id, Error *e) {
    if (DmrObject *r = GetRecord(id, 1, e)) return r;
    e->Clear();
    if (DmrObject *r = GetRecord(id, 2, e)) return r;
    e->Clear();
    return GetRecord(id, 3, e);
}

// result is set ahead of each lookup, so an unknown id comes back as itself and a tag with an
// unknown target gives that target. For tag A naming tag B naming commit C, tags receives A and B
// and result is C. Ending at something other than a commit yields a debug message, not an error.
void GraphCache::Peel(const GraphSha &id, GraphSha &result, std::vector<GraphSha> *tags, Error *e) {
    result = id;
    DmrObject *row = GetAnyRecord(id, e);
    if (!row || e->Test()) return;
    while (row->OBtype == GOT_TAG) {
        GraphSha tagId;
        tagId.Set(row->OBsha);
        if (tags) tags->push_back(tagId);
        GraphTag tag(row);
        GraphSha target;
        tag.TargetId(target, e);
        if (e->Test()) return;
        result = target;
        row = GetAnyRecord(target, e);
        if (!row || e->Test()) return;
    }
    if (row->OBtype != GOT_COMMIT) DebugUnknown(GOT_COMMIT, id);
}

// Leaves are keyed by id alone, so the first entry seen decides the node's mode. If one blob is
// used as 100644 and later as 100755, both entries share the node made for the first; the mode of
// a given use is in its entry.
GraphTreeNode *GraphCache::BlobNode(const GraphSha &id, const GraphTreeEntry &entry) {
    if (auto *held = (GraphTreeNode *)treeMemo.Get(id.bytes)) return held;
    auto *leaf = new GraphTreeNode(id, entry);
    treeMemo.Insert(id.bytes, leaf);
    return leaf;
}

// Ids must have been computed before this, as they are the keys. Children are settled before their
// parent, so whichever node is kept ends up pointing at kept children.
GraphTreeNode *GraphCache::Intern(GraphTreeNode *node) {
    // Subtrees first, over an explicit stack: a built tree takes stored
    // ones whole, however deep.
    struct Level {
        GraphTreeNode *node;
        int next;
    };
    std::vector<Level> stack{{node, 0}};
    for (;;) {
        Level &top = stack.back();
        const int n = top.node->Count();
        while (top.next < n) {
            GraphTreeEntry *en = top.node->Entry(top.next);
            if (en->node && TreeModeIsTree(en->mode)) break;
            top.next++;
        }
        if (top.next < n) {
            // The child is fetched first because push_back may move the stack and invalidate top.
            GraphTreeNode *sub = top.node->Entry(top.next)->node;
            stack.push_back({sub, 0});
            continue;
        }
        GraphTreeNode *kept = top.node;
        auto *held = (GraphTreeNode *)treeMemo.Get(kept->id.bytes);
        if (held && held != kept) {
            delete kept;
            kept = held;
        } else if (!held) {
            treeMemo.Insert(kept->id.bytes, kept);
        }
        stack.pop_back();
        if (stack.empty()) return kept;
        Level &up = stack.back();
        // Redirects the parent's entry, whose old node may just have been deleted, and steps past
        // it so that it is not entered again.
        up.node->Entry(up.next++)->node = kept;
    }
}

namespace {

// Frees the nodes below and of node that were only built.
void FreeBuilt(GraphTreeNode *node) {
    // A set id means the node was taken into the result or came from a cache, so the walk stops
    // there. Blob leaves are left alone as well.
    auto built = [](const GraphTreeNode *n) { return n && !n->IsBlob() && !n->Id().IsSet(); };
    if (!built(node)) return;
    std::vector<GraphTreeNode *> todo{node};
    while (!todo.empty()) {
        GraphTreeNode *n = todo.back();
        todo.pop_back();
        for (int i = 0; i < n->Count(); ++i)
            if (TreeModeIsTree(n->Entry(i)->mode) && built(n->Child(i))) todo.push_back(n->Child(i));
        // Deleted after its children are queued, since Child reads from n.
        delete n;
    }
}

}   // namespace

// The ids of result must already be computed: a zero id is what marks a node for freeing. When
// both arguments are the same tree nothing is freed and it goes straight to Intern.
GraphTreeNode *GraphCache::Replace(GraphTreeNode *result, GraphTreeNode *built) {
    if (built != result) FreeBuilt(built);
    return result ? Intern(result) : nullptr;
}

// change keeps its owner until the ids are computed, so a failure before that leaves it with the
// caller.
GraphTreeNode *GraphCache::CommitTree(GraphTreeNode *base, std::unique_ptr<GraphTreeNode> &change, DbArray &objects,
                                      Error *e) {
    GraphTreeNode *merged = base ? GraphTreeMerge(base, change.get(), e) : change.get();
    if (e->Test()) return nullptr;
    std::unique_ptr<GraphTreeNode> empty;
    if (!merged) {
        empty = std::make_unique<GraphTreeNode>();
        merged = empty.get();
    }
    merged->ComputeIds(objects, e);
    if (e->Test()) return nullptr;
    // Replace takes the empty tree over, so the pointer must let go or the memo would hold a
    // deleted node. When no empty tree was made this does nothing.
    empty.release();
    return Replace(merged, change.release());
}

// The rows of a repository are read once and kept for the cache's life, even when there are none,
// so later changes to the table are not seen.
int GraphCache::FindSubmodule(const StrPtr &repo, const StrPtr &path, StrBuf &subrepo, Error *e) {
    Submodules *entry = nullptr;
    for (Submodules &s : submodules)
        if (!StrPtr::SCompare(s.repo, repo)) entry = &s;
    if (!entry) {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_SUBMODULE, DbLockSet::READ);
        if (!ls.Lock(e)) return 0;
        std::vector<DmrSubmodule> rows = DmRowsUnder(t, repo, &DmrSubmodule::SMrepo, e);
        if (e->Test()) return 0;
        submodules.push_back({StrBuf(repo), std::move(rows)});
        entry = &submodules.back();
    }
    for (const DmrSubmodule &s : entry->rows) {
        if (!StrPtr::SCompare(s.SMpath, path)) {
            subrepo.Set(s.SMsubrepo);
            return 1;
        }
    }
    return 0;
}

// ---- the chained cache ---------------------------------------------------------

ChainedGraphCache::ChainedGraphCache(Dm *d, HashMap &p, Error *e)
    : GraphCache(d, true),
      pending(p),
      commitReader(nullptr, GOT_COMMIT, &p, true),
      treeReader(d, GOT_TREE, &p, true),
      parent(d->GetGraphCache(e)) {}

ChainedGraphCache::~ChainedGraphCache() {
    FreeValues<GraphCommit>(commitMemo);
    // Only the trees made here: leaves are the parent's.
    HashMap::Iterator it(treeMemo);
    const unsigned char *k;
    void *v;
    while (it.Next(k, v)) delete (GraphTreeNode *)v;
}

// An abbreviated id goes straight to the parent and so never finds a pending commit. A pending id
// of another type gives null without asking the parent.
GraphCommit *ChainedGraphCache::GetCommit(const GraphId &id, Error *e) {
    if (id.IsFull() && pending.Get(id.sha.bytes)) {
        if (auto *held = (GraphCommit *)commitMemo.Get(id.sha.bytes)) return held;
        DmrObject *row = commitReader.Get(id, e);
        if (row && row->OBtype == GOT_COMMIT) return MakeCommit(row, commitMemo);
        return nullptr;
    }
    return parent ? parent->GetCommit(id, e) : nullptr;
}

// An id that is not pending is loaded whole by the parent, on a stack of its own, and row stays
// null so the loader links whatever comes back. A pending row that is not a tree is treated as
// missing.
GraphTreeNode *ChainedGraphCache::FindTree(const GraphSha &id, DmrObject *&row, HashMap *&memo, Error *e) {
    row = nullptr;
    if (!pending.Get(id.bytes)) return parent ? parent->GetTree(id, e) : nullptr;
    if (auto *held = (GraphTreeNode *)treeMemo.Get(id.bytes)) return held;
    DmrObject *r = treeReader.Get(id, e);
    if (r && r->OBtype == GOT_TREE) {
        row = r;
        memo = &treeMemo;
    }
    return nullptr;
}

GraphTreeNode *ChainedGraphCache::GetTree(const GraphId &id, Error *e) {
    if (id.IsFull() && pending.Get(id.sha.bytes)) {
        if (auto *held = (GraphTreeNode *)treeMemo.Get(id.sha.bytes)) return held;
        DmrObject *row = treeReader.Get(id, e);
        // Parsed with this cache: new subtrees are pending too.
        if (row && row->OBtype == GOT_TREE) return MakeTree(row, treeMemo, this, e);
        return nullptr;
    }
    return parent ? parent->GetTree(id, e) : nullptr;
}

DmrObject *ChainedGraphCache::GetTreeRecord(const GraphSha &id, Error *e) {
    if (auto *row = (DmrObject *)pending.Get(id.bytes)) return row;
    return parent ? parent->GetAnyRecord(id, e) : nullptr;
}

DmrObject *ChainedGraphCache::GetAnyRecord(const GraphSha &id, Error *e) {
    if (auto *row = (DmrObject *)pending.Get(id.bytes)) return row;
    return parent ? parent->GetAnyRecord(id, e) : nullptr;
}

// Without a parent the leaf lands in the base class's treeMemo, a different map from the one of
// that name in this class, and the base destructor frees it.
GraphTreeNode *ChainedGraphCache::BlobNode(const GraphSha &id, const GraphTreeEntry &entry) {
    return parent ? parent->BlobNode(id, entry) : GraphCache::BlobNode(id, entry);
}

GraphTreeNode *GetCommitTree(GraphCache *cache, GraphCommit *commit, Error *e) {
    GraphSha tree;
    if (!commit || !commit->TreeId(tree, e)) return nullptr;
    return cache->GetTree(tree, e);
}

// ---- the data manager's entries --------------------------------------------------

GraphCache *Dm::GetGraphCache(Error *e) {
    // The cast relies on nothing but a GraphCache being installed under this name.
    if (LastChance *h = Cleanup()->Get(GraphCache::HandleName)) return static_cast<GraphCache *>(h);
    auto *cache = new GraphCache(this);
    Cleanup()->Install(GraphCache::HandleName, cache, e);
    if (e->Test()) {
        delete cache;
        return nullptr;
    }
    return cache;
}

// Commits and trees obtained from the cache die with it, so none of them, and no chained cache
// over it, may be used afterwards.
void Dm::DropGraphCache() {
    if (LastChance *h = Cleanup()->Get(GraphCache::HandleName)) delete h;
}

GraphCommit *Dm::GetCommit(const GraphSha *id, Error *e) {
    if (!id) return nullptr;
    GraphCache *cache = GetGraphCache(e);
    return cache ? cache->GetCommit(*id, e) : nullptr;
}

GraphTreeNode *Dm::GetTree(const GraphSha &id, Error *e) {
    GraphCache *cache = GetGraphCache(e);
    return cache ? cache->GetTree(id, e) : nullptr;
}

// A string of 40 or more characters, twice the 20-byte id, must parse as a full id or its error
// stands. For a shorter one the error is cleared and it is tried as an abbreviation. An unknown
// commit leaves out untouched.
void Dm::TagCommitBySha(const StrPtr &hex, StrDict *out, Error *e) {
    GraphId id;
    if (!GraphParseSha(hex, id.sha, e)) {
        if (hex.Length() >= 2 * GraphSha::Size) return;
        e->Clear();
        if (!GraphParseId(hex, id, e)) return;
    }
    GraphCache *cache = GetGraphCache(e);
    GraphCommit *c = cache ? cache->GetCommit(id, e) : nullptr;
    if (c) c->TagWithParents(out, e);
}
