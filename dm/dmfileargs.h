// DmFileArgs: the file arguments of one command. Made once per command, it
// turns the command's permission, the user's protections, the client's
// view and the depots into a fixed set of maps; then, one argument at a
// time, it turns an argument written in depot, client or local syntax into
// a one-line map with its revision limits. Commands ask it for the
// argument's limit map (client view x argument x list protections), its
// depot-side limit, its have map and its revision limits, and report an
// empty result through the empty reasons the maps carry.
//
// Every map here belongs to the bundle. The lazy joined maps are made on
// the first request after an argument is set and dropped with the next
// argument. The bundle lives on the command's thread; nothing in it is
// shared with other commands.
#pragma once

#include <memory>
#include <vector>

#include "dm/dmrevspec.h"
#include "dm/ident/dmprotect.h"
#include "map/viewmap.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class DbPipe;
class Dm;
class DmCaller;
class DmCommitish;
class GraphCommit;
class DmServices;
class EntityLocks;
class StrArray;
struct DmrRepo;
struct DmrWorkingG;
struct DmpGraphRev;

// One graph repository that a graph-syntax argument reaches.
struct RepoLimit {
    enum { Revision = 1, Have = 10, Head = 11, Commit = 16, RefCommit = 17 };

    RepoLimit();
    ~RepoLimit();

    StrBuf name;   // as stored, with its ".git" when it has one
    int kind = 0;
    std::unique_ptr<DmCommitish> commitish;
    const GraphCommit *commit = nullptr;
    int inHaveView = -1;
    int excluded = 0;
    std::unique_ptr<ViewMap> map;
};

class RepoLimits {
public:
    RepoLimit *Get(int n) const { return n >= 0 && n < Count() ? list[(size_t)n].get() : nullptr; }
    int Count() const { return (int)list.size(); }
    RepoLimit *Find(const StrPtr &name) const;
    // Finds or appends the repository's entry and replaces what it holds.
    RepoLimit *Add(const StrPtr &name, int kind, DmCommitish *commitish, const GraphCommit *commit, int inHaveView,
                   ViewMap *map);
    void Remove(const StrPtr &name);
    void Clear();
    // "title: N limits" then "\t[!]name (kind)" per entry, names without
    // ".git".
    void Dump(const char *title, StrBuf &out) const;

    int active = 0;

private:
    std::vector<std::unique_ptr<RepoLimit>> list;
};

// Resolves a reference of a repository; the data manager's own resolver
// (Dm::CommitishOfRef) unless a command sets another.
using CommitishResolver = DmCommitish *(*)(void *context, const DmrRepo &repo, const StrPtr &client, const StrPtr &ref,
                                           Error *e);

class DmFileArgs {
public:
    // The permission of a lookup that checks names only, no right.
    static constexpr DmRight NamesOnly = PB_NAMES_ONLY;
    // A forced repo form edit's permission: admin (PB_ADMIN), or graph
    // admin on the repo.
    static constexpr DmRight RepoAdmin = PB_ADMIN | PB_GRAPH_RULE;

    // permission: the protection right the command needs (PB_LIST, PB_READ,
    // ...; NamesOnly). permContext 1: made by a permission check.
    // streamFlag is handed to the stream view.
    DmFileArgs(Dm *dm, DmServices *services, DmCaller *caller, DmRight permission, Error *e);
    DmFileArgs(Dm *dm, DmServices *services, DmCaller *caller, DmRight permission, int permContext, int streamFlag,
               Error *e);
    DmFileArgs(Dm *dm, DmServices *services, DmCaller *caller, DmRight permission, int permContext, Error *e);
    ~DmFileArgs();
    DmFileArgs(const DmFileArgs &) = delete;
    DmFileArgs &operator=(const DmFileArgs &) = delete;

    // --- Arguments ---------------------------------------------------------
    // text null: the whole client. syntax: the argument syntax code (see
    // dm/dmrevspec.h). caseMode goes to the graph repository limits.
    void SetArg(const StrPtr *text, int syntax, Error *e, int caseMode = 0);
    // The per-argument maps for a path without a revision part.
    void SetPath(const StrPtr &path, Error *e);
    // Cuts the revision part off arg (argLength) and reads it into limits.
    void ParseRevision(const StrPtr &text, int syntax, Error *e);
    // Case-insensitive matching on a case-sensitive server: lower gets the
    // argument lower-cased; variants the wildcard forms of it that reach
    // every case of its first three names below the depot ("//d/Ab/c"
    // gives "//d/a*/c*", "//d/A*/c*", "//d/a*/C*" ...; later names "*").
    // An argument with "..." or "@", or not in "//" syntax, is its own
    // only variant. With files the last name is left out, so the variants
    // reach its directory ("//d/Ab/c" gives "//d/a*", "//d/A*"; a file
    // right below the depot "//d/"), and only a "..." before a "/" keeps
    // the argument whole.
    static void CaseVariants(const StrPtr &argument, StrBuf &lower, std::vector<StrBuf> &variants, bool files = false);

    // The joined maps of the current argument, made once per argument.
    ViewMap *LimitMap();
    ViewMap *LimitLHS();
    ViewMap *HaveMaps();
    // The depot-side limit: LimitMap in client syntax, else LimitLHS.
    ViewMap *ArgLimit() { return clientSyntax ? LimitMap() : LimitLHS(); }

    // Two-sided commands: the three empty reasons in their "%!%" forms.
    void SetAltMessages();
    int ArgMapCount() const { return argMap->Count(); }
    // The argument's limit lies wholly in graph depots.
    bool GraphOnly(StrBuf *firstGraphPath);

    // --- The client's graph repositories (kept in the caller) ---------------
    DbArray *ClientRepos();
    ViewMap *ClientRepoMap();
    ViewMap *ClientRepoStripMap();
    int ClientRepoCount();
    void BuildClientRepos(Error *e);

    // --- Graph repository limits ----------------------------------------------
    void SetRepoLimits(const StrPtr &argPath, int syntax, Error *e, int useArgumentMap, int caseMode);
    RepoLimits &GetRepoLimits() { return repoLimits; }
    // The type of a file of a graph repository (dm/graph/dmgraphhave.cc):
    // a stored blob's content decides text, binary or LFS pointer (its
    // object id into lfsOid); a working row takes the forced or type-map
    // type, refused unless graph repositories take it. 1 when the type is
    // still open.
    int GraphFileType(DmrWorkingG *work, DmpGraphRev *rev, const int *forced, ViewMap *typeMap, Error *e,
                      StrBuf *lfsOid = nullptr);
    void SetCommitishResolver(CommitishResolver r, void *context) { resolver = r, resolverContext = context; }

    // --- Change views, revision lists, snapshots --------------------------------
    int ChangeMapCount() const { return changeMap->Count(); }
    ViewMap *DepotChangeMap();
    // The first character of the file's read-only mark ("@" for a
    // ChangeView line), 0 when none.
    int ReadOnlyMark(const StrPtr &depotFile, const StrPtr &clientFile, int allMarks);
    // Explicit "//file#rev" arguments into one list (each file at its
    // highest revision); the command then goes on with one whole-client
    // argument (argc 1, argv null).
    void SetRevList(int &argc, StrPtr *&argv, Error *e);
    bool InRevList(const StrPtr &depotFile) const;
    DbArray *RevList() const { return revList.get(); }
    int MaxCommitChange(Error *e);
    void CopyMaxCommitChange(const DmFileArgs &other);
    void LockLabels(EntityLocks *locks, Error *e);

    // --- Relation and protections for others ---------------------------------
    // A map from this bundle's argument to the other's; clientSide 1 gives
    // it in client syntax. The caller owns it.
    ViewMap *RelateMap(DmFileArgs &other, int protect, int clientSide, Error *e);
    // The access map of another user or group for the wanted right, from
    // the protections that apply to it on any host (dm/ident/dmaccess.cc); null
    // when the groups or protections cannot be read. The caller owns it.
    ViewMap *ProtectMap(const StrPtr &name, int isGroup, DmRight wanted, DbArray *extraRows, const DbArray *preRows,
                        Error *e);

    // --- What the bundle holds ----------------------------------------------------
    Dm *GetDm() const { return dm; }
    DmServices *Services() const { return services; }
    DmCaller *Caller() const { return caller; }
    ViewMap *DepotMap() const { return depotMap.get(); }
    ViewMap *CheckMap() const { return checkMap.get(); }
    ViewMap *WholeMap() const { return wholeMap.get(); }
    ViewMap *ClientMap() const { return clientMap.get(); }
    ViewMap *PathLHS() const { return pathLHS.get(); }
    ViewMap *PathRHS() const { return pathRHS.get(); }
    ViewMap *ArgMap() const { return argMap.get(); }
    ViewMap *ListMap() const { return listMap.get(); }
    ViewMap *AccessMap() const { return accessMap.get(); }
    ViewMap *ChangeMap() const { return changeMap.get(); }
    ViewMap *ReadOnlyMap() const { return readOnlyMap.get(); }
    int PermContext() const { return permContext; }
    int ClientSyntax() const { return clientSyntax; }
    int ArgLength() const { return argLength; }
    int HavemapLines() const { return havemapLines; }
    int GraphVisible() const { return graphVisible; }
    DmLimitRev &Limits() { return limits; }
    const StrPtr &Arg() const { return arg; }
    // The argument without its revision part.
    // The argument without its revision part; empty when the revision was
    // parsed from another text than the argument.
    // The argument without its revision part; empty when the revision was
    // parsed from another text than the argument.
    StrRef ArgPath() const { return StrRef(arg.Text(), argLength < arg.Length() ? argLength : arg.Length()); }
    const StrPtr &Path() const { return path; }
    int ChangeCeiling() const { return changeCeiling; }
    void SetChangeCeiling(int c) { changeCeiling = c; }

    // Scratch space owned by the bundle for its users.
    StrBuf scratchText, moreText;
    int scratchInts[2] = {};

private:
    void Setup(DmRight permission, int streamFlag, Error *e);
    void FinishClientMap(Error *e);
    void DropLazyMaps();
    ViewMap *JoinLimit(ViewMap &start, const char *name);
    DmCommitish *Resolve(const DmrRepo &repo, const StrPtr &ref, Error *e);
    void DebugDump(const char *name, const ViewMap *m, int level) const;

    Dm *dm = nullptr;
    DmCaller *caller = nullptr;
    DmServices *services = nullptr;
    std::unique_ptr<ViewMap> depotMap, checkMap, wholeMap, clientMap, pathLHS, argMap, pathRHS, limitLHS, limitMap,
        listMap, accessMap, haveMap, changeMap, depotChangeMap, readOnlyMap, openableReadOnlyMap;
    int permContext = 0;
    int clientSyntax = 0;
    int argLength = 0;
    int havemapLines = 0;
    int graphVisible = 0;
    DmLimitRev limits;
    RepoLimits repoLimits;
    StrBuf arg;
    StrBuf path;
    int changeCeiling = 0;
    int maxCommitChange = 0;
    int depotChangeMapBuilt = 0;
    std::unique_ptr<DbArray> revList;
    CommitishResolver resolver = nullptr;
    void *resolverContext = nullptr;
};

// Which kinds of depot the map's left sides reach: graph depots, others;
// the first graph path when asked.
void ClassifyMappedDepots(DmServices *services, ViewMap &map, int &graph, int &other, StrBuf *firstGraphPath);

// Whether a change passes the ChangeView limit of a path (and of a second
// path). limit gets the limiting change (-1 none, -2 "now"), limitText the
// limit's "//path@change" text, slot the deciding line's slot (-1 none).
bool ChangeMapLimit(const StrPtr &path, const StrPtr *second, int change, ViewMap &changeMap, int *limit,
                    StrBuf *limitText, int &slot, Error *e);

// The map from the source bundle's paths to the target's through a branch
// view, a stream's integration view, or the two arguments; null on error.
// The caller owns the result, and the view when it asks for it.
ViewMap *DmSetupIntegView(DmFileArgs &source, DmFileArgs &target, const StrPtr *branch, const StrPtr *stream,
                          const StrPtr *parent, int forward, int reverse, int bothViews, int streamTarget,
                          int streamFlag, uint32_t *viewHash, Error *e, ViewMap **viewOut);

// Whether user, acting for owner (the repository's owner the command works
// for, or the user itself), holds the wanted graph permission on the
// repository and, when given, on the reference.
bool DmCheckRepoPermission(DmFileArgs &args, const StrPtr &repo, const StrPtr &user, const StrPtr &owner, int wanted,
                           const StrPtr *ref, Error *e);

// The error of a query that matched nothing: the pipe's reason (or the
// map's empty reason) when it has one, else message; with first and
// second as its arguments.
void DmNoRowsError(Error *e, DbPipe *pipe, int wanted, const ErrorId &message, const StrPtr *first,
                   const StrPtr *second);
void DmMapEmptyError(Error *e, ViewMap *map, const ErrorId &message, const StrPtr *first, const StrPtr *second);
