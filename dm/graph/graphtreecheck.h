// What a pushed tree may hold, after git's own object checks: every entry
// name one sound path component (not empty, ".", "..", nor ".git" in any
// case; no "/", NUL or control character), no two entries of one name (a
// file and a directory of one name among them), and no symbolic link that
// points out of the repository's tree. A workspace synced to such a tree
// would be written outside its root, or into its own control files. Nor
// may a commit's tree nest deeper than "dm.graph.maxtreedepth" levels (a
// path's components counted, "a/b/f" is 3, as git counts them).
#pragma once

#include <string>
#include <unordered_map>

#include "lbr/gitgraph.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class GitObjectStore;
class GraphCache;
struct DmrObject;

struct MsgGraphTreeCheck {
    // clang-format off
    static constexpr ErrorId BadEntryName = {ErrorOf(MsgGroup::GraphData, 166, E_FAILED, EV_ILLEGAL, 2),
        "Tree %sha% holds an entry named '%name%', which is no file name."};
    static constexpr ErrorId DuplicateEntry = {ErrorOf(MsgGroup::GraphData, 167, E_FAILED, EV_ILLEGAL, 2),
        "Tree %sha% holds two entries named '%name%'."};
    static constexpr ErrorId OutwardLink = {ErrorOf(MsgGroup::GraphData, 168, E_FAILED, EV_ILLEGAL, 3),
        "Symbolic link '%path%' of commit %sha% points outside the repository ('%target%')."};
    static constexpr ErrorId BadPathName = {ErrorOf(MsgGroup::GraphData, 728, E_FAILED, EV_ILLEGAL, 2),
        "%depotFile% - '%name%' is no file name in a graph repository."};
    static constexpr ErrorId TooDeep = {ErrorOf(MsgGroup::GraphData, 169, E_FAILED, EV_TOOBIG, 3),
        "Tree %tree% of commit %sha% nests deeper than %limit% levels (dm.graph.maxtreedepth)."};
    // clang-format on
};

class GraphTreeCheck {
public:
    // Trees come from the cache (a push's chained one sees its new
    // trees); link targets from the store. The depth limit is the
    // tunable's when the checker is made.
    GraphTreeCheck(GraphCache *c, GitObjectStore *s);

    // One path component as a tree entry may hold it.
    static bool SoundName(const StrPtr &name);
    // A file's name below its repository ("a/b.txt"), each component
    // judged; e names the first that is no file name.
    static bool CheckPath(const StrPtr &depotFile, const StrPtr &below, Error *e);
    // One tree's own entries: their names and that none repeats.
    static bool CheckEntries(const DmrObject &tree, Error *e);
    // Every tree of the commit's root, each once per checker, its depth,
    // and the links in them against the depth they lie at.
    bool CheckCommit(const GraphSha &commit, Error *e);

    // How many directories above its own a link's target reaches (the
    // most any prefix of it climbs); -1 for an absolute target.
    static int Climb(const StrPtr &target);

private:
    // A tree's deepest reach above itself through its links, and the
    // path (from the tree) of the link that reaches it; the components of
    // its longest path.
    struct Reach {
        int climb = 0;
        std::string path, target;
        int height = 0;
    };
    // False with e set on a refusal; *deep when the tree nests too deep
    // (e not set: the caller names the commit).
    bool TreeReach(const GraphSha &id, Reach &out, bool *deep, Error *e);
    bool LinkTarget(const GraphSha &blob, StrBuf &out, Error *e);

    GraphCache *cache;
    GitObjectStore *store;
    int maxDepth;
    std::unordered_map<std::string, Reach> reached;   // by raw tree id
};
