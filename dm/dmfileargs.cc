/*
 * Turns a command's file argument into the maps that decide which files it reaches. Setup builds
 * the lasting ones: permissions, the depots the user may list and the client's view. SetArg then
 * splits off the revision, and SetPath joins the path with the depot side and the client side.
 * LimitMap, HaveMaps and LimitLHS combine these on first use and keep the result until the next
 * SetPath, which deletes it, so their pointers must not be held across arguments. The repository
 * list lives in the caller object, where a later bundle with the same caller finds it.
 */
#include "dm/dmfileargs.h"

#include <cctype>
#include <cstring>
#include <string>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/graph/dmcommitish.h"
#include "dm/msgfileargs.h"
#include "schema/dbpipe.h"
#include "schema/dbpipedb.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

constexpr int GraphDepotType = 7;
const StrRef kEmpty("");

}   // namespace

// --- Construction -----------------------------------------------------------------

DmFileArgs::DmFileArgs(Dm *d, DmServices *s, DmCaller *c, DmRight permission, Error *e)
    : DmFileArgs(d, s, c, permission, 0, 1, e) {}

DmFileArgs::DmFileArgs(Dm *d, DmServices *s, DmCaller *c, DmRight permission, int pc, Error *e)
    : DmFileArgs(d, s, c, permission, pc, 1, e) {}

DmFileArgs::DmFileArgs(Dm *d, DmServices *s, DmCaller *c, DmRight permission, int pc, int streamFlag, Error *e)
    : permContext(pc ? 1 : 0) {
    // The maps are allocated before the error test below, because an error brought in by the
    // caller skips Setup and the other methods still dereference them.
    accessMap = std::make_unique<ViewMap>();
    checkMap = std::make_unique<ViewMap>();
    depotMap = std::make_unique<ViewMap>();
    listMap = std::make_unique<ViewMap>();
    argMap = std::make_unique<ViewMap>();
    changeMap = std::make_unique<ViewMap>();
    readOnlyMap = std::make_unique<ViewMap>();
    // So that a bundle whose set-up failed still answers every question.
    wholeMap = std::make_unique<ViewMap>();
    clientMap = std::make_unique<ViewMap>();
    pathLHS = std::make_unique<ViewMap>();
    pathRHS = std::make_unique<ViewMap>();
    if (e->GetSeverity() >= E_WARN) return;
    dm = d;
    services = s;
    caller = c;
    Setup(permission, streamFlag, e);
}

DmFileArgs::~DmFileArgs() = default;

// Prints only when the debug setting is above level, so maps dumped at level 1 need a setting of
// at least 2.
void DmFileArgs::DebugDump(const char *name, const ViewMap *m, int level) const {
    if (Tunables::Get(DT_DM) <= level || !m) return;
    StrBuf out;
    m->Dump(name, false, out);
    DebugPrintf(DT_DM, "%s", out.Text());
}

// The order matters: the permission maps come first because the depot and repository lists are
// filtered through listMap, and the view must be in place before FinishClientMap derives the
// client map. Without services or a caller it ends after naming the reasons, and the maps stay
// empty.
void DmFileArgs::Setup(DmRight permission, int streamFlag, Error *e) {
    accessMap->SetEmptyReason(&MsgFileArgs::NoPermission);
    listMap->SetEmptyReason(&MsgFileArgs::ProtectedNamespace);
    if (!services || !caller) return;

    // Fills graphVisible too, which BuildClientRepos reads further down.
    services->BuildProtectMaps(caller->protections.get(), caller->graphPerms.get(), permission, *accessMap, *listMap,
                               graphVisible, e);
    if (e->GetSeverity() >= E_WARN) return;

    const StrPtr &client = caller->client.DOname;
    ViewMap *view = nullptr;
    if (caller->HasClient() && !caller->client.DOstream.IsEmpty()) {
        // The saved view is judged by the client's own last generation.
        DmrDomain row;
        // Points into row, so row has to live until ClientStreamView has returned. It stays null
        // when no client row was found.
        const int *viewDate = nullptr;
        if (dm && dm->GetDomain('c', client, row, 0, e)) viewDate = &row.DOupdate;
        if (!e->Test() && dm)
            view = dm->ClientStreamView(client, caller->client.DOstream, viewDate, streamFlag,
                                        caller->OpenStreamSpec(nullptr), e, changeMap.get(), &caller->clientKind);
    } else if (caller->HasClient() && dm) {
        view = dm->GetView(client, e, changeMap.get());
    }
    // Takes ownership of the view. When none was produced, the empty map made by the constructor
    // stays in use.
    if (view) wholeMap.reset(view);
    if (e->GetSeverity() >= E_WARN) return;

    havemapLines = wholeMap->CountType(MapHave);
    FinishClientMap(e);

    if (caller->reposBuilt == 0) BuildClientRepos(e);

    // path is only borrowed as a buffer here. The pattern made from the client's name becomes the
    // line of checkMap that SetPath uses to recognise an argument in client syntax.
    MakeDepotWild(path, client);
    checkMap->Insert(kEmpty, path);

    if (ViewMap *depots = services->DepotMap()) {
        for (int i = 0; i < depots->Count(); i++) {
            const StrPtr &left = depots->GetEntry(i)->Half(LHS).Text();
            // A depot that the user may not list is left out, so SetPath treats an argument naming
            // it like one that matches no depot.
            if (ViewMap::CoversPath(*listMap, LHS, left)) depotMap->Insert(left, kEmpty);
        }
    }

    DebugDump("accessMap", accessMap.get(), 1);
    DebugDump("checkMap", checkMap.get(), 1);
    DebugDump("clientMap", clientMap.get(), 1);
    DebugDump("depotMap", depotMap.get(), 1);
    DebugDump("listMap", listMap.get(), 1);
    DebugDump("changeMap", changeMap.get(), 2);
    DebugDump("readOnlyMap", readOnlyMap.get(), 2);
}

// The client map from the whole view, the read-only map, the kinds of
// depots the view reaches and the automatic labels of the change map.
void DmFileArgs::FinishClientMap(Error *e) {
    // The have lines are dropped from the client map only; wholeMap keeps them for HaveMaps.
    clientMap.reset(wholeMap->Without(MapHave));
    clientMap->Disambiguate();
    // The empty reason has to be set here, since the reset above has just replaced the map object.
    clientMap->SetEmptyReason(&MsgFileArgs::NotInClientView);
    if (!caller->HasClient()) return;

    if (dm) dm->BuildReadOnlyMap(*readOnlyMap, caller->client.DOname, *clientMap, *changeMap);
    // ClientStreamView may already have filled this in. Otherwise the view is classified once and
    // the answer kept in the caller; a view that reaches both sorts of depot gets both bits.
    if (!caller->clientKind) {
        int graph = 0, other = 0;
        ClassifyMappedDepots(services, *wholeMap, graph, other, nullptr);
        caller->clientKind = (graph ? DmCaller::KIND_GRAPH : 0) | (other ? DmCaller::KIND_OTHER : 0);
    }
    if (changeMap->Count() && !e->Test() && dm) {
        // Errors from expanding the labels are dropped, so they do not make the set-up fail.
        Error dropped;
        dm->ExpandAutoLabels(*changeMap, &dropped);
    }
}

// --- Arguments ---------------------------------------------------------------------

void DmFileArgs::SetArg(const StrPtr *text, int syntax, Error *e, int caseMode) {
    // A null text means that no argument was given and is accepted; an empty text is an error.
    arg.Clear();
    path.Clear();
    if (text && text->IsEmpty()) {
        e->Set(MsgFileArgs::EmptyFileName);
    } else if (text) {
        switch (syntax) {
        case 2: DmvSetFileNameNoWild(arg, *text, e); break;
        case 3: DmvSetFileNameEncoded(arg, *text, e); break;
        case 4: DmvSetEscapedFileName(arg, *text, e); break;
        default:
            arg.Set(*text);
            DmvValidateName(arg, VN_LENGTH_ONLY, e);
            break;
        }
    }
    // Covers the whole text until ParseRevision finds where the path ends.
    argLength = arg.Length();
    limits.Reset(dm, services, syntax);
    // Syntax 3 takes the text as a name throughout, so a "#" or "@" in it does not start a
    // revision.
    if (!e->Test() && syntax != 3) ParseRevision(arg, syntax, e);
    if (!e->Test()) SetPath(ArgPath(), e);
    else argLength = arg.Length();

    repoLimits.Clear();
    if (DmLimitRev::IsGraphSyntax(syntax)) {
        SetRepoLimits(path, syntax, e, 0, caseMode);
        // For graph syntaxes other than 15 the argument now lives on in repoLimits, so it is taken
        // out of arg and the path maps are built again without it. The scratch error keeps that
        // second SetPath from changing the verdict already in e.
        if (syntax != 15) {
            arg.Clear();
            Error scratch;
            SetPath(kEmpty, &scratch);
        }
    }
    if (!e->Test() && changeCeiling) limits.SetCeiling(changeCeiling);
    // An unloaded client only rules out arguments written in client syntax; a depot path does not
    // depend on it and passes.
    if (!e->Test() && clientSyntax && caller && IsUnloadedKind((char)caller->client.DOtype)) {
        e->Set(MsgFileArgs::Unloaded) << "Client" << caller->client.DOname;
    }
}

// The first "#" or "@" ends the path, and everything from that mark on goes to the parser. For
// "//main/a.c#3" argLength becomes 10 and "#3" is parsed.
void DmFileArgs::ParseRevision(const StrPtr &text, int syntax, Error *e) {
    limits.Reset(dm, services, syntax);
    argLength = text.Length();
    const char *p = text.Text();
    for (int i = 0; i < text.Length(); i++) {
        if (p[i] != '#' && p[i] != '@') continue;
        argLength = i;
        limits.Parse(StrRef(p + i, text.Length() - i), e);
        break;
    }
    if (!e->Test()) {
        // Syntaxes 0 and 1 take no revision at all, while 6, 10 and the graph ones take a single
        // revision but no range.
        if (limits.Count() && syntax <= 1) e->Set(MsgFileArgs::NoRevHere);
        if (limits.HasRange() && (syntax == 6 || syntax == 10 || DmLimitRev::IsGraphSyntax(syntax)))
            e->Set(MsgFileArgs::NoRangeHere);
        if (syntax == 5 && !e->Test()) {
            // The list limit needs an entry of its own, so an argument that already fills all of
            // them is refused.
            if (limits.Count() == DmLimitRev::MaxEntries) e->Set(MsgFileArgs::TooManySpecs) << DmLimitRev::MaxEntries;
            else limits.AddListLimit();
        }
    }
    if (Tunables::Get(DT_DM) > 1) {
        StrBuf d;
        limits.Dump(d);
        DebugPrintf(DT_DM, "%s", d.Text());
    }
}

// Produces patterns that find a path whatever the case of its first directories. Arguments that
// are not in depot syntax, or that contain "@" or an ellipsis, come back unchanged as the only
// variant; with files set, the ellipsis counts only when a slash follows it.
void DmFileArgs::CaseVariants(const StrPtr &argument, StrBuf &lower, std::vector<StrBuf> &variants, bool files) {
    lower.Set(argument);
    StrOps::Lower(lower);
    const char *t = argument.Text();
    if (strncmp(t, "//", 2) || strchr(t, '@') || strstr(t, files ? ".../" : "...")) {
        variants.push_back(StrBuf(argument));
        return;
    }
    std::vector<std::string> names;
    for (const char *p = t + 2;;) {
        const char *slash = strchr(p, '/');
        names.emplace_back(p, slash ? (size_t)(slash - p) : strlen(p));
        if (!slash) break;
        p = slash + 1;
    }
    const std::string depot = names.front();
    names.erase(names.begin());
    // With files set the last part is the file name and is not varied. "//main/x.c" then has no
    // directory left and gives just "//main/".
    if (files && !names.empty()) names.pop_back();
    if (files && names.empty()) {
        StrBuf v;
        v << "//" << depot.c_str() << "/";
        variants.push_back(v);
        return;
    }
    // One variant per case of each of the first three initials; the
    // initials without a case count once.
    std::vector<std::string> initials;
    for (size_t i = 0; i < names.size() && i < 3; i++)
        initials.push_back(names[i].empty() ? std::string() : names[i].substr(0, 1));
    int cased = 0;
    for (const std::string &c : initials)
        if (!c.empty() && tolower((unsigned char)c[0]) != toupper((unsigned char)c[0])) cased++;
    for (int combo = 0; combo < (1 << cased); combo++) {
        StrBuf v;
        v << "//" << depot.c_str();
        int bit = 0;
        for (size_t i = 0; i < names.size(); i++) {
            v << "/";
            std::string c = i < initials.size() ? initials[i] : std::string();
            // bit moves on only for letters that have two cases, the same test that counted cased.
            // If the two differed, variants would be repeated or left out.
            if (!c.empty() && c != "*" && tolower((unsigned char)c[0]) != toupper((unsigned char)c[0]))
                c[0] = (char)((combo >> bit++) & 1 ? toupper((unsigned char)c[0]) : tolower((unsigned char)c[0]));
            // A part that begins with "*" gets only the one added below.
            if (c != "*") v << c.c_str();
            v << "*";
        }
        variants.push_back(v);
    }
}

// The joined maps are derived from pathLHS and pathRHS, so they must go whenever those are
// rebuilt.
void DmFileArgs::DropLazyMaps() {
    limitLHS.reset();
    limitMap.reset();
    haveMap.reset();
}

// newPath must not be the path member itself, which is cleared before newPath is read. Both path
// maps are replaced at the start, so after an error they are empty instead of still describing the
// argument before.
void DmFileArgs::SetPath(const StrPtr &newPath, Error *e) {
    DropLazyMaps();
    pathLHS = std::make_unique<ViewMap>();
    pathRHS = std::make_unique<ViewMap>();
    argMap->Clear();
    clientSyntax = 0;
    argLength = newPath.Length();
    path.Clear();

    if (!newPath.IsEmpty()) {
        bool ok;
        if (caller) {
            StrBuf translated;
            ok = caller->LocalToClientPath(newPath, translated, e);
            if (ok) path.Set(translated);
        } else {
            // Without a caller there is no client to translate a local name, so only depot syntax
            // is accepted.
            ok = IsDepotSyntax(newPath);
            if (ok) {
                path.Set(newPath);
            } else {
                e->Set(MsgFileArgs::MustCreateClient) << newPath << kEmpty;
            }
        }
        if (ok) argMap->Insert(path, kEmpty);
    }
    if (e->GetSeverity() >= E_WARN) return;
    argMap->ValidateSide(LHS, e);
    if (e->Test()) return;

    pathLHS.reset(ViewMap::Join(*depotMap, LHS, *argMap, LHS));
    pathRHS.reset(ViewMap::Join(*checkMap, RHS, *argMap, LHS));
    // A match on the depot side takes precedence: the argument counts as client syntax only when
    // no depot matches it.
    clientSyntax = pathRHS->Count() && !pathLHS->Count();
    if (argMap->Count() && !pathLHS->Count() && !pathRHS->Count()) {
        e->Set(MsgFileArgs::MustReferToClient) << path;
        *e << (caller ? (const StrPtr &)caller->client.DOname : (const StrPtr &)kEmpty);
        return;
    }
    // The side that the argument does not restrict gets its full map. For a depot path such as
    // "//main/src/..." pathLHS is narrowed and pathRHS covers the whole client, so JoinLimit can
    // apply both without asking which syntax was used.
    if (!pathLHS->Count()) pathLHS = std::make_unique<ViewMap>(*depotMap);
    if (!pathRHS->Count()) pathRHS = std::make_unique<ViewMap>(*checkMap);
    DebugDump("pathLHS", pathLHS.get(), 1);
    DebugDump("pathRHS", pathRHS.get(), 1);
}

// --- Joined maps ---------------------------------------------------------------------

ViewMap *DmFileArgs::JoinLimit(ViewMap &start, const char *name) {
    // Narrows the view in three steps: by the argument's depot side, by its client side and by
    // what the user may list. The returned map belongs to the caller.
    std::unique_ptr<ViewMap> t(ViewMap::Join(start, LHS, *pathLHS, LHS));
    std::unique_ptr<ViewMap> unpro(ViewMap::Join(*t, RHS, *pathRHS, RHS, clientMap->EmptyReason()));
    // The reason must name the step that emptied the map. If nothing was left before the list
    // permissions came in, the client view is to blame and not the protections.
    const ErrorId *reason = unpro->HasIncludes() ? listMap->EmptyReason() : &MsgFileArgs::NotInClientView;
    ViewMap *m = ViewMap::Join(*unpro, LHS, *listMap, LHS, reason);
    DebugDump(&start == wholeMap.get() ? "wholeMap" : "clientMap", &start, 1);
    DebugDump("unproMap", unpro.get(), 1);
    DebugDump(name, m, 1);
    return m;
}

ViewMap *DmFileArgs::LimitMap() {
    if (!limitMap) limitMap.reset(JoinLimit(*clientMap, "limitMap"));
    return limitMap.get();
}

ViewMap *DmFileArgs::HaveMaps() {
    // Starts from wholeMap, so unlike LimitMap the result can contain have lines.
    if (!haveMap) haveMap.reset(JoinLimit(*wholeMap, "haveMap"));
    return haveMap.get();
}

// Leaves the client view out: only the argument's depot side and the list permissions count.
ViewMap *DmFileArgs::LimitLHS() {
    if (!limitLHS) {
        limitLHS.reset(ViewMap::Join(*pathLHS, LHS, *listMap, LHS, listMap->EmptyReason()));
        DebugDump("limitLHS", limitLHS.get(), 1);
    }
    return limitLHS.get();
}

// Joins take over the reason when they are made, so this has to be called before the limit maps
// are first asked for.
void DmFileArgs::SetAltMessages() {
    accessMap->SetEmptyReason(&MsgFileArgs::AltNoPermission);
    listMap->SetEmptyReason(&MsgFileArgs::AltProtectedNamespace);
    clientMap->SetEmptyReason(&MsgFileArgs::AltNotInClientView);
}

bool DmFileArgs::GraphOnly(StrBuf *firstGraphPath) {
    // With no argument the answer is false, whichever depots the client maps.
    if (!argMap->Count()) return false;
    int graph = 0, other = 0;
    ClassifyMappedDepots(services, *ArgLimit(), graph, other, firstGraphPath);
    return graph && !other;
}

// Walks from the last line to the first and stops once both sorts have been seen. firstGraphPath
// therefore receives the graph line nearest the end of the map and stays untouched if there is
// none. Without services each line counts as other, and an empty map leaves both at 0.
void ClassifyMappedDepots(DmServices *services, ViewMap &map, int &graph, int &other, StrBuf *firstGraphPath) {
    graph = other = 0;
    for (int i = map.Count() - 1; i >= 0 && !(graph && other); i--) {
        const StrPtr &left = map.GetEntry(i)->Half(LHS).Text();
        if (services && services->DepotType(left) == GraphDepotType) {
            if (firstGraphPath && !graph) firstGraphPath->Set(left);
            graph = 1;
        } else {
            other = 1;
        }
    }
}

// --- The client's graph repositories --------------------------------------------

void DmFileArgs::BuildClientRepos(Error *e) {
    if (!caller) return;
    caller->repos = std::make_unique<DbArray>(*GetSchemas().repo);
    caller->repoMap = std::make_unique<ViewMap>();
    caller->repoStripMap = std::make_unique<ViewMap>();
    // Set before the listing, so a listing that fails or is skipped is not tried again for this
    // caller. The list and both maps exist by then, though they may be empty.
    caller->reposBuilt = 1;
    caller->hasRepos = 0;
    if (!graphVisible || !dm) return;
    caller->hasRepos = dm->ListReposMatching(*caller->repos, *listMap, e);
    for (int i = 0; i < caller->repos->Count(); i++) {
        const DmrRepo &r = *(const DmrRepo *)caller->repos->Get(i);
        StrBuf all(r.RPrepo), stripped(StripGitSuffix(r.RPrepo));
        all << "/...";
        stripped << "/...";
        caller->repoMap->Insert(all, all);
        caller->repoStripMap->Insert(stripped, stripped);
    }
    caller->repoMap->Reverse();
    caller->repoStripMap->Reverse();
}

// These three hand out what the caller object owns and do not build anything; only ClientRepoCount
// builds the list on demand.
DbArray *DmFileArgs::ClientRepos() { return caller ? caller->repos.get() : nullptr; }
ViewMap *DmFileArgs::ClientRepoMap() { return caller ? caller->repoMap.get() : nullptr; }
ViewMap *DmFileArgs::ClientRepoStripMap() { return caller ? caller->repoStripMap.get() : nullptr; }

int DmFileArgs::ClientRepoCount() {
    if (!caller) return 0;
    if (!caller->reposBuilt) {
        // A list that cannot be built counts as no repositories, and its message is dropped.
        Error dropped;
        BuildClientRepos(&dropped);
        if (dropped.Test()) return 0;
    }
    return caller->repos ? caller->repos->Count() : 0;
}

// --- Empty results -------------------------------------------------------------------

namespace {

// Passes only as many arguments as the message takes, so callers can supply both without knowing
// which message will be chosen.
void SetEmpty(Error *e, const ErrorId &id, const StrPtr *first, const StrPtr *second) {
    e->Set(id);
    if (id.ArgCount() > 0) *e << (first ? *first : kEmpty);
    if (id.ArgCount() > 1) *e << (second ? *second : kEmpty);
}

}   // namespace

// The pipe's own reason for giving no rows is preferred, and message is used when it has none.
void DmNoRowsError(Error *e, DbPipe *pipe, int wanted, const ErrorId &message, const StrPtr *first,
                   const StrPtr *second) {
    const ErrorId *r = pipe ? pipe->Reason(wanted) : nullptr;
    SetEmpty(e, r ? *r : message, first, second);
}

void DmMapEmptyError(Error *e, ViewMap *map, const ErrorId &message, const StrPtr *first, const StrPtr *second) {
    // The map's reason applies only if the map really includes nothing. Otherwise something else
    // left the result empty, and the general message is used.
    const ErrorId *r = map && !map->HasIncludes() ? map->EmptyReason() : nullptr;
    SetEmpty(e, r ? *r : message, first, second);
}
