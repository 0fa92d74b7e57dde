#include "dm/graph/graphtreewalk.h"

#include <cstring>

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

StrBuf Join(const StrPtr &path, const StrPtr &name) {
    StrBuf out(path);
    if (path.Length() && name.Length()) out << "/";
    out << name;
    return out;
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

void Dirs(const Walk &w, GraphTreeNode *node, const StrPtr &path, int depth, StrArray &out, Error *e) {
    if (!node->Count()) return;
    if (depth > 0) {
        StrBuf dir;
        DepotForm(w.repo, path, dir, e);
        if (e->Test()) return;
        out.Put(dir);
    }
    for (int i = 0; i < node->Count() && !e->Test(); ++i) {
        const GraphTreeEntry &en = *node->Entry(i);
        const StrBuf sub = Join(path, en.name);
        if (TreeModeIsTree(en.mode)) {
            if (!en.node) return FailNotFound(en.id, e);
            Dirs(w, en.node, sub, depth + 1, out, e);
        } else if (TreeModeIsModule(en.mode)) {
            StrBuf subrepo;
            if (GatePasses(en, w.args, w.cache, w.repo, sub, w.map, subrepo, e))
                Dirs(w, en.node, sub, depth + 1, out, e);
        }
    }
}

struct FileWalk : Walk {
    GraphCommit *commit;
    int slot;
    DbArray *out;
};

void Files(const FileWalk &w, GraphTreeNode *node, const StrPtr &archive, const StrPtr &path, Error *e) {
    for (int i = 0; i < node->Count() && !e->Test(); ++i) {
        const GraphTreeEntry &en = *node->Entry(i);
        const StrBuf sub = Join(path, en.name);
        if (TreeModeIsTree(en.mode)) {
            // An empty subtree has no file to give.
            if (!en.node) return FailNotFound(en.id, e);
            Files(w, en.node, archive, sub, e);
            continue;
        }
        if (TreeModeIsModule(en.mode)) {
            StrBuf subrepo;
            if (GatePasses(en, w.args, w.cache, w.repo, sub, w.map, subrepo, e)) Files(w, en.node, subrepo, sub, e);
            continue;
        }
        DmpGraphRev row;
        DepotForm(w.repo, sub, row.REdfile, e);
        if (e->Test()) return;
        row.REafile << archive << "/" << sub;
        memcpy(row.REbsha, en.id.bytes, GraphSha::Size);
        row.RErslot = w.slot;
        row.REtype = FileTypeOf(en.mode);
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

void Haves(const HaveWalkState &w, GraphTreeNode *node, const StrPtr &path, Error *e) {
    for (int i = 0; i < node->Count() && !e->Test(); ++i) {
        const GraphTreeEntry &en = *node->Entry(i);
        const StrBuf sub = Join(path, en.name);
        if (TreeModeIsTree(en.mode)) {
            if (!en.node) return FailNotFound(en.id, e);
            Haves(w, en.node, sub, e);
            continue;
        }
        if (TreeModeIsModule(en.mode)) {
            if (en.node) Haves(w, en.node, sub, e);
            continue;
        }
        DmpGraphHave row;
        DmvSetDepotName(row.HAdfile, sub, e);
        if (e->Test()) return;
        if (!w.map->Translate(LHS, row.HAdfile, row.HAcfile)) continue;
        row.HAtype = FileTypeOf(en.mode);
        memcpy(row.HAbsha, en.id.bytes, GraphSha::Size);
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

void DiffRow(const DiffWalk &w, const StrPtr &path, int action, const Side *src, const Side *dst, Error *e) {
    DmpGraphRev row;
    DepotForm(w.repo, path, row.REdfile, e);
    StrBuf afile(w.repo);
    afile << "/" << path;
    DmvSetDepotName(row.REafile, afile, e);
    if (e->Test()) return;
    row.RErev = w.rev;
    row.REaction = (uint8_t)action;
    row.REtype = FileTypeOf(dst ? dst->mode : src->mode);
    if (dst) memcpy(row.REbsha, dst->id.bytes, GraphSha::Size);
    if (src) memcpy(row.REpbsha, src->id.bytes, GraphSha::Size);
    if (w.commit) memcpy(row.REcsha, w.commit->bytes, GraphSha::Size);
    w.out->Put(&row, e);
}

void Diff(const DiffWalk &w, const Side &src, const Side &dst, const StrPtr &path, Error *e);

// Every file of one side alone: adds for the destination, deletes for
// the source.
void Alone(const DiffWalk &w, const Side &s, bool isSource, const StrPtr &path, Error *e) {
    if (!s.present) return;
    if (s.IsFile()) return DiffRow(w, path, isSource ? 2 : 0, isSource ? &s : nullptr, isSource ? nullptr : &s, e);
    if (!s.node) return FailNoChildren(s.id, e);
    for (int i = 0; i < s.node->Count() && !e->Test(); ++i) {
        const GraphTreeEntry &en = *s.node->Entry(i);
        Alone(w, SideOf(en), isSource, Join(path, en.name), e);
    }
}

void Diff(const DiffWalk &w, const Side &src, const Side &dst, const StrPtr &path, Error *e) {
    if (!src.present && !dst.present) return;
    if (!dst.present) return Alone(w, src, true, path, e);
    if (!src.present) return Alone(w, dst, false, path, e);
    if (src.id == dst.id && src.mode == dst.mode) return;
    if (src.IsFile() && dst.IsFile()) return DiffRow(w, path, 1, &src, &dst, e);
    if (src.IsFile() != dst.IsFile()) {
        // A file replaced by a directory, or the reverse: what the source
        // had goes, what the destination has comes.
        if (Tunables::Get(DT_GRAPH) >= 1) {
            StrBuf a, b;
            src.id.Fmt(a);
            dst.id.Fmt(b);
            DebugPrintf(DT_GRAPH,
                        src.IsFile() ? "src was a blob, but dst is not! %s %s to %s\n"
                                     : "dst is a blob, but src was not! %s %s to %s\n",
                        StrBuf(path).Text(), a.Text(), b.Text());
        }
        Alone(w, src, true, path, e);
        if (!e->Test()) Alone(w, dst, false, path, e);
        return;
    }
    if (!src.node) return FailNoChildren(src.id, e);
    if (!dst.node) return FailNoChildren(dst.id, e);
    // Both directories: the lists in git's entry order, so a file and a
    // directory of one name are two names, as git sees them.
    const int ns = src.node->Count(), nd = dst.node->Count();
    int is = 0, id = 0;
    while ((is < ns || id < nd) && !e->Test()) {
        const GraphTreeEntry *a = is < ns ? src.node->Entry(is) : nullptr;
        const GraphTreeEntry *b = id < nd ? dst.node->Entry(id) : nullptr;
        const int order = !a ? 1 : !b ? -1 : GraphEntryOrder(*a, *b);
        if (order < 0) {
            Alone(w, SideOf(*a), true, Join(path, a->name), e);
            ++is;
        } else if (order > 0) {
            Alone(w, SideOf(*b), false, Join(path, b->name), e);
            ++id;
        } else {
            Diff(w, SideOf(*a), SideOf(*b), Join(path, a->name), e);
            ++is;
            ++id;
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
    Dirs(w, root, StrRef(""), 0, out, e);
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
    Diff(w, RootSide(source), RootSide(destination), path, e);
}
