#include "dm/graph/graphtreewalk.h"

#include <cstring>
#include <deque>
#include <vector>

#include "db/dbarray.h"
#include "dm/dmfileargs.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/msggraphdata.h"
#include "map/viewmap.h"
#include "schema/dmvtypes.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

constexpr int TypeText = 0x0, TypeTextX = 0x20000, TypeSymlink = 0x40000;

DbRecord MakeRevLayout() {
    DbRecord r;
    r.Append(*GetSchemas().rev);
    r.PlaceField(DmvTypeSHA1::Get(), "REcsha");
    r.PlaceField(DmvTypeSHA1::Get(), "REbsha");
    r.PlaceField(DmvTypeSHA1::Get(), "REpbsha");
    r.PlaceField(DmvTypeInt::Get(), "RErslot");
    r.SetTrace("DmpGraphRev");
    r.CheckSize((int)sizeof(DmpGraphRev), "DmpGraphRev");
    return r;
}

DbRecord MakeHaveLayout() {
    DbRecord r;
    r.Append(*GetSchemas().have);
    r.PlaceField(DmvTypeSHA1::Get(), "HAcsha");
    r.PlaceField(DmvTypeSHA1::Get(), "HAbsha");
    r.PlaceField(DmvTypeInt::Get(), "HArslot");
    r.SetTrace("DmpGraphHave");
    r.CheckSize((int)sizeof(DmpGraphHave), "DmpGraphHave");
    return r;
}

int FileTypeOf(int mode) {
    if (mode == TM_LINK) return TypeSymlink;
    if (mode == TM_EXEC) return TypeTextX;
    return TypeText;
}

// Appends name to path as one more component.
void Append(StrBuf &path, const StrPtr &name) {
    if (path.Length() && name.Length()) path << "/";
    path << name;
}

// The repository name without ".git", "/", and the path.
void DepotForm(const StrPtr &repo, const StrPtr &path, StrBuf &out, Error *e) {
    StrBuf text(StripGitSuffix(repo));
    text << "/" << path;
    DmvSetDepotName(out, text, e);
}

void FailNotFound(const GraphSha &id, Error *e) {
    StrBuf hex;
    id.Fmt(hex);
    e->Set(MsgGraphData::TreeNotFound) << hex;
}

void FailNoChildren(const GraphSha &id, Error *e) {
    StrBuf hex;
    id.Fmt(hex);
    e->Set(MsgGraphData::TreeNoChildren) << hex;
}

// Whether a gitlink entry is followed: a known commit, a submodule row,
// and the submodule's path inside the map (any, without one).
bool GatePasses(const GraphTreeEntry &en, DmFileArgs *args, GraphCache *cache, const StrPtr &repo, const StrPtr &path,
                ViewMap *map, StrBuf &subrepo, Error *e) {
    if (!en.node || !cache) return false;
    if (!cache->FindSubmodule(repo, path, subrepo, e)) return false;
    ViewMap *gate = args ? args->ClientRepoMap() : map;
    if (!gate) return true;
    StrBuf depotPath(subrepo);
    depotPath << "/" << path;
    return gate->Check(LHS, depotPath) != nullptr;
}

struct Walk {
    DmFileArgs *args;
    GraphCache *cache;
    StrRef repo;
    ViewMap *map;
};

// The entries below a loaded tree, depth first over an explicit stack,
// one path buffer cut back to each level's own: a stored tree may nest
// deeper than a thread's stack would allow, and its paths are as long as
// it is deep. A walk goes into a subtree by entering its node after
// taking the entry; each level carries a number the walk gives it.
class EntryWalk {
public:
    EntryWalk(GraphTreeNode *root, const StrPtr &start, int tag = 0) : path(start) {
        stack.push_back({root, 0, path.Length(), tag});
    }
    // The next entry, its path in Path() and its level's number in *tag;
    // null at the end.
    const GraphTreeEntry *Next(int *tag = nullptr) {
        while (!stack.empty()) {
            Level &top = stack.back();
            if (top.next >= top.node->Count()) {
                stack.pop_back();
                continue;
            }
            const GraphTreeEntry *en = top.node->Entry(top.next++);
            if (tag) *tag = top.tag;
            path.SetLength(top.pathLength);
            Append(path, en->name);
            return en;
        }
        return nullptr;
    }
    // The entries of node come next, under the last entry's path.
    void Enter(GraphTreeNode *node, int tag = 0) { stack.push_back({node, 0, path.Length(), tag}); }
    const StrBuf &Path() const { return path; }

private:
    struct Level {
        GraphTreeNode *node;
        int next;
        int pathLength;
        int tag;
    };
    std::vector<Level> stack;
    StrBuf path;
};

void Dirs(const Walk &w, GraphTreeNode *root, StrArray &out, Error *e) {
    EntryWalk walk(root, StrRef(""));
    // A directory is named when it holds anything (the root's own name is
    // the repository's).
    auto enter = [&](GraphTreeNode *node) {
        if (!node->Count()) return;
        StrBuf dir;
        DepotForm(w.repo, walk.Path(), dir, e);
        if (e->Test()) return;
        out.Put(dir);
        walk.Enter(node);
    };
    while (const GraphTreeEntry *en = e->Test() ? nullptr : walk.Next()) {
        if (TreeModeIsTree(en->mode)) {
            if (!en->node) return FailNotFound(en->id, e);
            enter(en->node);
        } else if (TreeModeIsModule(en->mode)) {
            StrBuf subrepo;
            if (GatePasses(*en, w.args, w.cache, w.repo, walk.Path(), w.map, subrepo, e)) enter(en->node);
        }
    }
}

struct FileWalk : Walk {
    GraphCommit *commit;
    int slot;
    DbArray *out;
};

void Files(const FileWalk &w, GraphTreeNode *root, const StrPtr &archive, const StrPtr &start, Error *e) {
    // Archives by number, each level's: the root's, then each submodule's.
    std::deque<StrBuf> archives{StrBuf(archive)};
    EntryWalk walk(root, start);
    int in = 0;
    while (const GraphTreeEntry *en = e->Test() ? nullptr : walk.Next(&in)) {
        const StrBuf &path = walk.Path();
        if (TreeModeIsTree(en->mode)) {
            // An empty subtree has no file to give.
            if (!en->node) return FailNotFound(en->id, e);
            walk.Enter(en->node, in);
            continue;
        }
        if (TreeModeIsModule(en->mode)) {
            StrBuf subrepo;
            if (GatePasses(*en, w.args, w.cache, w.repo, path, w.map, subrepo, e)) {
                archives.push_back(subrepo);
                walk.Enter(en->node, (int)archives.size() - 1);
            }
            continue;
        }
        DmpGraphRev row;
        DepotForm(w.repo, path, row.REdfile, e);
        if (e->Test()) return;
        row.REafile << archives[(size_t)in] << "/" << path;
        memcpy(row.REbsha, en->id.bytes, GraphSha::Size);
        row.RErslot = w.slot;
        row.REtype = FileTypeOf(en->mode);
        if (w.commit) {
            const int32_t when = w.commit->AuthorTime(e);
            if (e->Test()) return;
            row.REdate = row.REmodtime = when;
            row.REarev.Set(w.commit->IdHex());
            memcpy(row.REcsha, w.commit->Id().bytes, GraphSha::Size);
        }
        w.out->Put(&row, e);
    }
}

struct HaveWalkState {
    ViewMap *map;
    DbArray *out;
    int slot;
    GraphSha commit;
};

void Haves(const HaveWalkState &w, GraphTreeNode *root, const StrPtr &start, Error *e) {
    EntryWalk walk(root, start);
    while (const GraphTreeEntry *en = e->Test() ? nullptr : walk.Next()) {
        if (TreeModeIsTree(en->mode)) {
            if (!en->node) return FailNotFound(en->id, e);
            walk.Enter(en->node);
            continue;
        }
        if (TreeModeIsModule(en->mode)) {
            if (en->node) walk.Enter(en->node);
            continue;
        }
        DmpGraphHave row;
        DmvSetDepotName(row.HAdfile, walk.Path(), e);
        if (e->Test()) return;
        if (!w.map->Translate(LHS, row.HAdfile, row.HAcfile)) continue;
        row.HAtype = FileTypeOf(en->mode);
        memcpy(row.HAbsha, en->id.bytes, GraphSha::Size);
        memcpy(row.HAcsha, w.commit.bytes, GraphSha::Size);
        row.HArslot = w.slot;
        w.out->Put(&row, e);
    }
}

// One side of the diff: an entry's mode, id and node (a tree's node may
// be missing: its tree is not in db.object).
struct Side {
    int mode = 0;
    GraphSha id;
    GraphTreeNode *node = nullptr;
    bool present = false;
    // A submodule whose commit is unknown here is one entry, as git
    // compares it.
    bool IsFile() const { return present && !TreeModeIsTree(mode) && !(TreeModeIsModule(mode) && node); }
    bool IsTree() const { return present && (TreeModeIsTree(mode) || (TreeModeIsModule(mode) && node)); }
};

Side SideOf(const GraphTreeEntry &en) {
    Side s;
    s.mode = en.mode;
    s.id = en.id;
    s.node = en.node;
    s.present = true;
    return s;
}

struct DiffWalk {
    StrRef repo;
    DbArray *out;
    int rev;
    const GraphSha *commit;
};

void DiffRow(const DiffWalk &w, const StrPtr &path, DmAction action, const Side *src, const Side *dst, Error *e) {
    DmpGraphRev row;
    DepotForm(w.repo, path, row.REdfile, e);
    StrBuf afile(w.repo);
    afile << "/" << path;
    DmvSetDepotName(row.REafile, afile, e);
    if (e->Test()) return;
    row.RErev = w.rev;
    row.REaction = action;
    row.REtype = FileTypeOf(dst ? dst->mode : src->mode);
    if (dst) memcpy(row.REbsha, dst->id.bytes, GraphSha::Size);
    if (src) memcpy(row.REpbsha, src->id.bytes, GraphSha::Size);
    if (w.commit) memcpy(row.REcsha, w.commit->bytes, GraphSha::Size);
    w.out->Put(&row, e);
}

// The diff as work on a stack: comparing two entries (or taking one side
// alone) at a path, and going through the entries of one directory, or of
// two side by side. Every step's path is the buffer cut back to its
// length.
struct DiffStep {
    enum { Compare, Alone, AloneDir, BothDirs };
    int kind;
    Side a, b;   // source and destination; Alone and AloneDir: a only
    bool isSource = false;
    int pathLength = 0;
    int i = 0, j = 0;
};

void Diff(const DiffWalk &w, const Side &src, const Side &dst, StrBuf &path, Error *e) {
    std::vector<DiffStep> stack;
    auto step = [&](int kind, const Side &a, const Side &b, bool isSource) {
        DiffStep s;
        s.kind = kind;
        s.a = a;
        s.b = b;
        s.isSource = isSource;
        s.pathLength = path.Length();
        stack.push_back(s);
    };
    step(DiffStep::Compare, src, dst, false);
    while (!stack.empty() && !e->Test()) {
        DiffStep &top = stack.back();
        path.SetLength(top.pathLength);
        if (top.kind == DiffStep::Compare) {
            const Side a = top.a, b = top.b;
            stack.pop_back();
            if (!a.present && !b.present) continue;
            if (!b.present) {
                step(DiffStep::Alone, a, Side(), true);
                continue;
            }
            if (!a.present) {
                step(DiffStep::Alone, b, Side(), false);
                continue;
            }
            if (a.id == b.id && a.mode == b.mode) continue;
            if (a.IsFile() && b.IsFile()) {
                DiffRow(w, path, ActEdit, &a, &b, e);
                continue;
            }
            if (a.IsFile() != b.IsFile()) {
                // A file replaced by a directory, or the reverse: what the
                // source had goes, what the destination has comes.
                if (Tunables::Get(DT_GRAPH) >= 1) {
                    StrBuf x, y;
                    a.id.Fmt(x);
                    b.id.Fmt(y);
                    DebugPrintf(DT_GRAPH,
                                a.IsFile() ? "src was a blob, but dst is not! %s %s to %s\n"
                                           : "dst is a blob, but src was not! %s %s to %s\n",
                                path.Text(), x.Text(), y.Text());
                }
                // The source's first: it is on top.
                step(DiffStep::Alone, b, Side(), false);
                step(DiffStep::Alone, a, Side(), true);
                continue;
            }
            if (!a.node) return FailNoChildren(a.id, e);
            if (!b.node) return FailNoChildren(b.id, e);
            step(DiffStep::BothDirs, a, b, false);
            continue;
        }
        if (top.kind == DiffStep::Alone) {
            const Side s = top.a;
            const bool isSource = top.isSource;
            stack.pop_back();
            if (!s.present) continue;
            if (s.IsFile()) {
                DiffRow(w, path, isSource ? ActDelete : ActAdd, isSource ? &s : nullptr, isSource ? nullptr : &s, e);
                continue;
            }
            if (!s.node) return FailNoChildren(s.id, e);
            step(DiffStep::AloneDir, s, Side(), isSource);
            continue;
        }
        if (top.kind == DiffStep::AloneDir) {
            if (top.i >= top.a.node->Count()) {
                stack.pop_back();
                continue;
            }
            const GraphTreeEntry &en = *top.a.node->Entry(top.i++);
            const bool isSource = top.isSource;
            Append(path, en.name);
            step(DiffStep::Alone, SideOf(en), Side(), isSource);
            continue;
        }
        // Both directories: the lists in git's entry order, so a file and
        // a directory of one name are two names, as git sees them.
        const int ns = top.a.node->Count(), nd = top.b.node->Count();
        if (top.i >= ns && top.j >= nd) {
            stack.pop_back();
            continue;
        }
        const GraphTreeEntry *x = top.i < ns ? top.a.node->Entry(top.i) : nullptr;
        const GraphTreeEntry *y = top.j < nd ? top.b.node->Entry(top.j) : nullptr;
        const int order = !x ? 1 : !y ? -1 : GraphEntryOrder(*x, *y);
        if (order < 0) {
            top.i++;
            Append(path, x->name);
            step(DiffStep::Alone, SideOf(*x), Side(), true);
        } else if (order > 0) {
            top.j++;
            Append(path, y->name);
            step(DiffStep::Alone, SideOf(*y), Side(), false);
        } else {
            top.i++;
            top.j++;
            Append(path, x->name);
            step(DiffStep::Compare, SideOf(*x), SideOf(*y), false);
        }
    }
}

Side RootSide(GraphTreeNode *node) {
    Side s;
    if (!node) return s;
    s.present = true;
    s.node = node;
    s.id = node->Id();
    s.mode = node->IsBlob() ? node->Mode() : (int)TM_TREE;
    return s;
}

}   // namespace

const DbRecord &GraphRevLayout() {
    static const DbRecord layout = MakeRevLayout();
    return layout;
}

const DbRecord &GraphHaveLayout() {
    static const DbRecord layout = MakeHaveLayout();
    return layout;
}

void DirsWalk(GraphTreeNode *root, DmFileArgs *args, GraphCache *cache, const StrPtr &repo, ViewMap *map, StrArray &out,
              Error *e) {
    const StrBuf base = StripGitSuffix(repo);
    // //a/b/c gives //a, //a/b and //a/b/c.
    for (int i = 2; i <= base.Length(); ++i)
        if (i == base.Length() || base.Text()[i] == '/') out.Put(StrRef(base.Text(), i));
    if (!root) return;
    Walk w{args, cache, StrRef(repo), map};
    Dirs(w, root, out, e);
}

void FilesWalk(GraphTreeNode *root, DmFileArgs *args, GraphCache *cache, const StrPtr &repo, const StrPtr &archiveRepo,
               ViewMap *map, const StrPtr &start, DbArray &out, GraphCommit *commit, int slot, Error *e) {
    if (!root) return;
    FileWalk w;
    w.args = args;
    w.cache = cache;
    w.repo = StrRef(repo);
    w.map = map;
    w.commit = commit;
    w.slot = slot;
    w.out = &out;
    Files(w, root, archiveRepo, start, e);
}

void HaveWalk(GraphTreeNode *root, const StrPtr &start, ViewMap *map, DbArray &out, int slot, const GraphSha &commit,
              Error *e) {
    if (!root || !map) return;
    HaveWalkState w{map, &out, slot, commit};
    Haves(w, root, start, e);
}

void TreeDiff(GraphTreeNode *source, GraphTreeNode *destination, const StrPtr &repo, const StrPtr &path, DbArray &out,
              const int *rev, const GraphSha *commit, Error *e) {
    DiffWalk w{StrRef(repo), &out, rev ? *rev : 1, commit};
    StrBuf at(path);
    Diff(w, RootSide(source), RootSide(destination), at, e);
}
