/*
 * Reads stored trees into nodes, builds a tree from changed file rows, lays it over a base tree
 * and turns the result back into rows. AddPath grows the change tree, GraphTreeMerge combines it
 * with the base while sharing nodes of both, and ComputeIds hashes children before parents and
 * puts out the rows. The merge steps through both sides together, so each must be in the order of
 * GraphEntryOrder. A node frees its entries but not the nodes they point to, because trees share
 * those. ListAll and FindBlobAtPath look things up in stored trees.
 */
#include <cstring>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/msggraphdata.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/strarray.h"
#include "support/tunables.h"

int GraphEntryOrder(const GraphTreeEntry &a, const GraphTreeEntry &b) {
    const int la = a.name.Length(), lb = b.name.Length();
    const int n = la < lb ? la : lb;
    if (int c = memcmp(a.name.Text(), b.name.Text(), (size_t)n)) return c;
    // At the end of the shorter name a subtree continues with "/".
    const unsigned ca = la > n ? (unsigned char)a.name.Text()[n] : TreeModeIsTree(a.mode) ? '/' : 0;
    const unsigned cb = lb > n ? (unsigned char)b.name.Text()[n] : TreeModeIsTree(b.mode) ? '/' : 0;
    return (int)ca - (int)cb;
}

GraphTreeNode::GraphTreeNode() = default;

GraphTreeNode::GraphTreeNode(const GraphSha &leafId, const GraphTreeEntry &entry) : id(leafId), mode(entry.mode) {}

GraphTreeNode::GraphTreeNode(DmrObject *r, GraphCache *cache, Error *e) : row(r) {
    id.Set(r->OBsha);
    Parse(cache, e);
}

GraphTreeNode::~GraphTreeNode() {
    if (!entries) return;
    for (int i = 0; i < entries->Count(); ++i) delete entries->At(i);
    delete entries;
}

bool GraphTreeNode::IsBlob() const { return TreeModeIsFile(mode); }

void GraphTreeNode::AddEntry(GraphTreeEntry *entry) {
    if (!entries) entries = new TreeItems;
    entries->Put(entry);
}

// Each entry is an octal mode, a blank, the name, a zero byte and the raw id. For "100644 a" the
// blank is at 6, the name runs from 7 to 8, the id starts at 9 and the next entry at 9 plus the
// id's size. Without a cache the entries are read but get no child nodes.
void GraphTreeNode::Parse(GraphCache *cache, Error *e) {
    if (!row) return;
    const char *body = row->OBdata.Text();
    const int size = row->OBdata.Length();
    int at = 0;
    auto fail = [&](const ErrorId &msg) {
        StrBuf hex;
        id.Fmt(hex);
        e->Set(msg) << hex << (int64_t)at;
    };
    while (at < size) {
        auto *entry = new GraphTreeEntry;
        // Attached before it is filled, so that the destructor frees it when a check below returns
        // early.
        AddEntry(entry);
        const char *blank = (const char *)memchr(body + at, ' ', (size_t)(size - at));
        if (!blank) {
            at = size;
            return fail(MsgGraphData::TreeEofMode);
        }
        TreeModeParseOctal(entry->mode, StrRef(body + at, (int)(blank - body - at)));
        at = (int)(blank - body) + 1;
        const char *nul = (const char *)memchr(body + at, 0, (size_t)(size - at));
        if (!nul) {
            at = size;
            return fail(MsgGraphData::TreeEofName);
        }
        entry->name.Set(body + at, (int)(nul - body - at));
        at = (int)(nul - body) + 1;
        if (size - at < GraphSha::Size) {
            at = size;
            return fail(MsgGraphData::TreeEofSha);
        }
        entry->id.Set((const unsigned char *)body + at);
        at += GraphSha::Size;
    }
    if (!cache) return;
    for (int i = 0; i < Count() && !e->Test(); ++i) {
        GraphTreeEntry *en = Entry(i);
        if (TreeModeIsTree(en->mode)) {
            en->node = cache->GetTree(en->id, e);
        } else if (TreeModeIsModule(en->mode)) {
            // A submodule entry's id names a commit, not a tree, so its node is the tree of that
            // commit, or null when the cache gives none.
            GraphCommit *c = cache->GetCommit(en->id, e);
            en->node = c ? GetCommitTree(cache, c, e) : nullptr;
        } else {
            en->node = cache->BlobNode(en->id, *en);
        }
    }
}

GraphTreeEntry *GraphTreeNode::Find(const StrPtr &name) const {
    for (int i = 0; i < Count(); ++i)
        if (Entry(i)->name == name) return Entry(i);
    return nullptr;
}

GraphTreeNode *GraphTreeNode::SubTree(const StrPtr &name) {
    for (int i = 0; i < Count(); ++i) {
        GraphTreeEntry *en = Entry(i);
        if (TreeModeIsTree(en->mode) && en->name == name && en->node) return en->node;
    }
    auto *entry = new GraphTreeEntry;
    entry->mode = TM_TREE;
    entry->name.Set(name);
    entry->node = new GraphTreeNode;
    AddEntry(entry);
    // Into git's order: the new entry moves back past every later name.
    for (int i = Count() - 1; i > 0 && GraphEntryOrder(*Entry(i - 1), *entry) > 0; --i) {
        entries->Set(i, Entry(i - 1));
        entries->Set(i - 1, entry);
    }
    return entry->node;
}

void GraphTreeNode::AddFile(GraphCache *cache, const DmrWorkingG &file, const StrPtr &name, Error *e) {
    int fileMode = 0;
    TreeModeOfFileType(fileMode, file.WOtype, e);
    if (e->Test()) return;
    auto *entry = new GraphTreeEntry;
    entry->mode = fileMode;
    entry->name.Set(name);
    if (Sha1::IsSet(file.WObsha)) {
        entry->id.Set(file.WObsha);
    } else {
        // A delete carries no blob id; the leaf needs a distinct one.
        Sha1 sha;
        sha.Update(file.WOdfile);
        sha.Final(entry->id.bytes);
    }
    entry->node = cache->BlobNode(entry->id, *entry);
    // The leaf keeps the address of the caller's row, so the row must outlive the tree. The merge
    // reads the action from it to recognise a delete.
    entry->node->sourceRow = &file;
    AddEntry(entry);
}

void GraphTreeNode::AddPath(GraphCache *cache, const DmrWorkingG &file, const StrPtr &repo, Error *e) {
    StrArray parts;
    SplitRepoPath(repo, file.WOdfile, parts);
    // Nothing after the repository's name adds nothing.
    if (!parts.Count() || (parts.Count() == 1 && !parts.Get(0)->Length())) return;
    GraphTreeNode *node = this;
    // With the parts src, lib and x.c this steps into src and then lib, making what is missing;
    // x.c becomes a leaf in lib.
    for (int i = 0; i + 1 < parts.Count(); ++i) node = node->SubTree(*parts.Get(i));
    node->AddFile(cache, file, *parts.Get(parts.Count() - 1), e);
    // AddFile appends at the end, which may break the order the merge depends on.
    node->SortEntries();
}

namespace {

void AppendEntry(StrBuf &text, const GraphTreeEntry &en) {
    text << TreeModeFmtOctal(en.mode) << " " << en.name;
    text.Extend('\0');
    text.Append((const char *)en.id.bytes, GraphSha::Size);
}

}   // namespace

// Puts out one row per tree, the deepest first and this node's last, including trees taken over
// whole from the base. For a root holding src/x.c and y, the root waits at src while src is
// hashed, its entry then takes the new id, y is appended, and only then is the root hashed. A tree
// entry without a node keeps the id it has.
void GraphTreeNode::ComputeIds(DbArray &out, Error *e) {
    // Children first, over an explicit stack (a merged tree holds stored
    // trees whole, however deep): each level builds its own text.
    struct Level {
        GraphTreeNode *node;
        int next;
        StrBuf text;
    };
    std::vector<Level> stack;
    stack.push_back({this, 0, StrBuf()});
    while (!stack.empty() && !e->Test()) {
        Level &top = stack.back();
        if (top.next < top.node->Count()) {
            GraphTreeEntry *en = top.node->Entry(top.next);
            // Subtrees are computed and take their node's id. A
            // submodule's node is another repository's tree: the entry
            // keeps the commit id. A leaf gives its id; the mode stays the
            // entry's own, so a file whose type alone changed still
            // changes its tree.
            if (en->node && TreeModeIsTree(en->mode)) {
                // The push may move the levels, so top is not used after it. next stays on this
                // entry until the subtree is done and its id can be written into the parent's
                // text.
                stack.push_back({en->node, 0, StrBuf()});
                continue;
            }
            if (en->node && !TreeModeIsModule(en->mode)) en->id = en->node->id;
            AppendEntry(top.text, *en);
            top.next++;
            continue;
        }
        GraphTreeNode *done = top.node;
        GraphObjectId(GOT_TREE, top.text, done->id);
        DmrObject r;
        memcpy(r.OBsha, done->id.bytes, GraphSha::Size);
        r.OBtype = GOT_TREE;
        r.OBdata.Set(top.text);
        stack.pop_back();
        out.Put(&r, e);
        if (stack.empty()) break;
        Level &up = stack.back();
        GraphTreeEntry *en = up.node->Entry(up.next++);
        en->id = done->id;
        AppendEntry(up.text, *en);
    }
}

// Appends the entries below this node to out, each named by its full path after prefix, which is
// used as given. With a cache, directories are entered and not listed themselves; without one,
// only this level is listed, directories included.
void GraphTreeNode::ListAll(GraphCache *cache, std::vector<GraphTreeEntry> &out, const StrPtr &prefix, Error *e) {
    struct Level {
        GraphTreeNode *node;
        int next;
        int prefixLength;
    };
    StrBuf at(prefix);
    std::vector<Level> stack{{this, 0, at.Length()}};
    while (!stack.empty() && !e->Test()) {
        Level &top = stack.back();
        if (top.next >= top.node->Count()) {
            stack.pop_back();
            continue;
        }
        GraphTreeEntry *en = top.node->Entry(top.next++);
        // Cuts off what the previous entry or a finished subtree left. After a/b/ is done, the
        // level of a has prefixLength 2, so the path is a/ again.
        at.SetLength(top.prefixLength);
        if (cache && TreeModeIsTree(en->mode)) {
            GraphTreeNode *sub = cache->GetTree(en->id, e);
            if (e->Test()) return;
            if (!sub) {
                StrBuf hex;
                en->id.Fmt(hex);
                e->Set(MsgGraphData::TreeNotFound) << hex;
                return;
            }
            at << en->name << "/";
            stack.push_back({sub, 0, at.Length()});
            continue;
        }
        GraphTreeEntry copy = *en;
        copy.name.Clear();
        copy.name << at << en->name;
        out.push_back(copy);
    }
}

namespace {

bool IsDelete(const GraphTreeNode *leaf) { return leaf->SourceRow() && leaf->SourceRow()->WOaction == ActDelete; }

void AddCopy(GraphTreeNode *to, const GraphTreeEntry &from, GraphTreeNode *node) {
    auto *en = new GraphTreeEntry(from);
    en->node = node;
    to->AddEntry(en);
}

}   // namespace

namespace {

// A merge with nothing below it to walk: a file over a file or nothing.
bool MergesAsLeaf(const GraphTreeNode *base, const GraphTreeNode *change) {
    return (!base || base->IsBlob()) && change->IsBlob();
}

// Frees what a failed or empty level built, not the nodes it shares with
// its inputs.
void DropMerged(GraphTreeNode *merged, const GraphTreeNode *base, const GraphTreeNode *change) {
    for (int i = 0; i < merged->Count(); ++i) {
        GraphTreeNode *n = merged->Child(i);
        bool shared = false;
        for (int j = 0; base && j < base->Count() && !shared; ++j) shared = base->Child(j) == n;
        for (int j = 0; j < change->Count() && !shared; ++j) shared = change->Child(j) == n;
        // A node counts as built by the merge when neither input has it as a child and it is a
        // directory without an id.
        if (!shared && n && !n->IsBlob() && !n->Id().IsSet()) delete n;
    }
    delete merged;
}

}   // namespace

// Lays change over base, which may be null, and returns the result. Null means that nothing is
// left or that e is set, so the caller must test e. The result can be change itself when both are
// leaves, and otherwise holds its own entries but shares nodes with the inputs, which must outlive
// it.
GraphTreeNode *GraphTreeMerge(GraphTreeNode *base, GraphTreeNode *change, Error *e) {
    if (MergesAsLeaf(base, change)) return IsDelete(change) ? nullptr : change;
    // One level per directory on an explicit stack: a level waiting for
    // the merge below it copies the entry it came from with the result.
    struct Level {
        GraphTreeNode *base, *change, *merged;
        int ib = 0, ic = 0;
        const GraphTreeEntry *waiting = nullptr;
    };
    std::vector<Level> stack;
    stack.push_back({base, change, new GraphTreeNode});
    GraphTreeNode *below = nullptr;   // what the level just left gave
    for (;;) {
        Level &f = stack.back();
        // The level below has finished. If it gave nothing, the entry is left out, so a directory
        // whose last file is deleted vanishes: with only a/x in the base and a delete of a/x, the
        // level for a ends empty and the root gets no a.
        if (f.waiting) {
            if (below) AddCopy(f.merged, *f.waiting, below);
            f.waiting = nullptr;
        }
        const int nb = f.base ? f.base->Count() : 0, nc = f.change->Count();
        GraphTreeNode *downBase = nullptr, *downChange = nullptr;
        while ((f.ib < nb || f.ic < nc) && !e->Test()) {
            GraphTreeEntry *b = f.ib < nb ? f.base->Entry(f.ib) : nullptr;
            GraphTreeEntry *c = f.ic < nc ? f.change->Entry(f.ic) : nullptr;
            // A side that has run out counts as later, so the rest of the other side is still
            // taken.
            const int order = !b ? 1 : !c ? -1 : GraphEntryOrder(*b, *c);
            if (order < 0) {
                // Only the base has this name, so its subtree is taken whole without being walked.
                AddCopy(f.merged, *b, b->node);
                ++f.ib;
                continue;
            }
            ++f.ic;
            if (order > 0) {
                // New here: a new directory still drops what the change deletes.
                if (!c->node) continue;
                if (MergesAsLeaf(nullptr, c->node)) {
                    if (!IsDelete(c->node)) AddCopy(f.merged, *c, c->node);
                    continue;
                }
                f.waiting = c;
                downChange = c->node;
                break;
            }
            ++f.ib;
            if (TreeModeIsModule(b->mode)) {
                // A submodule stays unless the change deletes its path.
                if (!(c->node && c->node->IsBlob() && IsDelete(c->node))) AddCopy(f.merged, *b, b->node);
                continue;
            }
            if (TreeModeIsFile(b->mode) && TreeModeIsFile(c->mode)) {
                // A file takes the change's entry, so its mode is the new one.
                if (c->node && !IsDelete(c->node)) AddCopy(f.merged, *c, c->node);
                continue;
            }
            // Merging into a directory needs its contents, so a missing node is an error here,
            // though a base entry the change does not touch passes without one.
            if (!b->node) {
                StrBuf hex;
                b->id.Fmt(hex);
                e->Set(MsgGraphData::TreeNotFound) << hex;
                break;
            }
            if (!c->node) {
                AddCopy(f.merged, *b, b->node);
                continue;
            }
            if (MergesAsLeaf(b->node, c->node)) {
                if (!IsDelete(c->node)) AddCopy(f.merged, *b, c->node);
                continue;
            }
            f.waiting = b;
            downBase = b->node;
            downChange = c->node;
            break;
        }
        if (downChange) {
            // Both indexes already stand past this entry, so the level resumes with the next one.
            // The push may move the levels, and f is taken afresh at the top of the loop.
            stack.push_back({downBase, downChange, new GraphTreeNode});
            continue;
        }
        below = f.merged;
        // After an error each waiting level comes through here in turn, drops what it built and
        // passes null upward.
        if (e->Test() || !f.merged->Count()) {
            DropMerged(f.merged, f.base, f.change);
            below = nullptr;
        }
        stack.pop_back();
        if (stack.empty()) return below;
    }
}

// Walks path from the commit's root tree, one part per level, and returns 1 with the id of the
// last part in out. 0 covers both a path that is not there and a failure, which e tells apart; out
// is then unchanged.
int FindBlobAtPath(Dm *dm, GraphCommit *commit, const StrArray &path, GraphSha &out, Error *e) {
    if (!path.Count()) return 0;
    GraphSha root;
    if (!commit->TreeId(root, e)) return 0;
    GraphSha current = root;
    const bool debug = Tunables::Get(DT_GRAPH) >= 1;
    for (int i = 0; i < path.Count(); ++i) {
        DmrObject row;
        memcpy(row.OBsha, current.bytes, GraphSha::Size);
        {
            // The lock set lives for one read, so no lock is held while the tree is parsed or the
            // next level is looked up.
            DbLockSet ls(dm->Env());
            DbTable *t = ls.GetDb(TBL_OBJECT, DbLockSet::PEEK);
            if (!ls.Lock(e)) return 0;
            // This also ends a path that goes on below a file: the id found for that part does not
            // name a tree row.
            if (!t->Get(&row, e) || row.OBtype != GOT_TREE) {
                if (debug) {
                    StrBuf hex;
                    current.Fmt(hex);
                    DebugPrintf(DT_GRAPH, "Unknown tree sha %s\n", hex.Text());
                }
                return 0;
            }
        }
        GraphTreeNode node(&row, nullptr, e);
        if (e->Test()) return 0;
        GraphTreeEntry *en = node.Find(*path.Get(i));
        if (!en) {
            if (debug) {
                StrBuf hex;
                root.Fmt(hex);
                DebugPrintf(DT_GRAPH, "%s child not found!\n", hex.Text());
            }
            return 0;
        }
        current = en->id;
    }
    out = current;
    return 1;
}
