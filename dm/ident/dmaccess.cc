// Access maps from protections: what a command's user may list, and what
// the user may do with the right the command wants.
#include <memory>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgfileargs.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabusers.h"

namespace {

constexpr int GraphRead = 1;
constexpr int GraphAdmin = 256;
constexpr int GraphDepotType = 7;

// A flag outside the known range is treated as a plain inclusion.
MapType LineType(int mapflag) { return mapflag >= MapInclude && mapflag <= MapDitto ? (MapType)mapflag : MapInclude; }

}   // namespace

// Fills both maps in row order, then adds the graph depots and repos. listMap takes the rows that
// grant PB_LIST, accessMap those that matter for the wanted right. The maps are filled even when
// the no-permission error is set at the end, and graphVisible only says that a graph depot exists,
// not that the user may reach it.
void DmServices::BuildProtectMaps(const DbArray *applicable, const DbArray *graphPerms, DmRight wanted,
                                  ViewMap &accessMap, ViewMap &listMap, int &graphVisible, Error *e) {
    graphVisible = 0;
    bool super = false, fullGrant = false;
    int including = 0;
    const int n = applicable ? applicable->Count() : 0;
    for (int i = 0; i < n; i++) {
        const DmrProtect &r = *(const DmrProtect *)applicable->Get(i);
        const MapType type = LineType(r.PRmapflag);
        const bool exclusion = type == MapExclude;
        // For names only, one inclusion of whatever right is enough; the catch-all lines added
        // below then follow any exclusions already inserted.
        if (wanted == DmFileArgs::NamesOnly && !exclusion) {
            fullGrant = true;
            break;
        }
        const DmRight granted = DmRowRight(r);
        if (granted.Grants(PB_LIST)) listMap.Insert(r.PRdfile, StrRef(""), type);
        // An inclusion must grant the wanted right, but an exclusion counts as soon as its row
        // grants PB_LIST. It thus narrows the access map even when its own right is lower than the
        // wanted one.
        if (granted.Grants(wanted) || (granted.Grants(PB_LIST) && exclusion)) {
            accessMap.Insert(r.PRdfile, StrRef(""), type);
            if (!exclusion) including++;
        }
        if (granted.Grants(PB_SUPER) && !exclusion) super = true;
    }
    // A null array and an empty one are treated alike. Setting super makes the graph depots below
    // included as well.
    if (!n || fullGrant) {
        listMap.Insert("...", "...");
        accessMap.Insert("...", "...");
        including++;
        super = true;
    }

    // Graph depots are listed to everybody; through protections only super
    // users reach them, others through graph permissions.
    if (ViewMap *depots = DepotMap()) {
        for (int i = 0; i < depots->Count(); i++) {
            const StrPtr &pattern = depots->GetEntry(i)->Half(LHS).Text();
            if (DepotType(pattern) != GraphDepotType) continue;
            listMap.Insert(pattern, StrRef(""));
            // This line must follow the protection rows, since a later map line overrides an
            // earlier one: a broad inclusion such as "//..." would otherwise open graph depots to
            // users without super.
            accessMap.Insert(pattern, StrRef(""), super ? MapInclude : MapExclude);
            graphVisible = 1;
        }
    }

    // Super users already have the depots included above, and the super and admin rights cannot be
    // gained through graph permissions.
    if (!super && wanted != PB_SUPER && wanted != PB_ADMIN && graphPerms) {
        for (int i = 0; i < graphPerms->Count(); i++) {
            const DmrGraphPerm &g = *(const DmrGraphPerm *)graphPerms->Get(i);
            if (!GraphPermGrants(g.GPperm, GraphRead)) continue;
            if (wanted == DmFileArgs::RepoAdmin && !GraphPermGrants(g.GPperm, GraphAdmin)) continue;
            // Each permission gives three patterns: the repo name with "/...", the name without
            // its git suffix with "/...", and the bare name itself. They come after the depot
            // exclusions and so reopen single repos.
            StrBuf paths[3] = {g.GPrepo, StripGitSuffix(g.GPrepo), g.GPrepo};
            paths[0] << "/...";
            paths[1] << "/...";
            for (const StrBuf &p : paths) {
                listMap.Insert(p, StrRef(""));
                accessMap.Insert(p, StrRef(""));
            }
            including++;
        }
    }

    if (!including) e->Set(MsgFileArgs::NoPermissionForOperation);
}

// The caller owns the returned map. Null means a missing service or a failed lookup, but a missing
// permission returns a map with e set, so callers have to test both. Graph depots get no special
// treatment here, unlike in BuildProtectMaps.
ViewMap *DmFileArgs::ProtectMap(const StrPtr &name, int isGroup, DmRight wanted, DbArray *extraRows,
                                const DbArray *preRows, Error *e) {
    if (!dm || !services || !caller) return nullptr;
    DbArray groups(*GetSchemas().group);
    dm->GroupsOfUser(name, isGroup, groups, e);
    if (e->Test()) return nullptr;
    DbArray rows(*GetSchemas().protect);
    dm->ApplicableProtections(rows, StrRef(""), name, &groups, extraRows, preRows, isGroup, e);
    if (e->Test()) return nullptr;

    ViewMap *m = new ViewMap;
    int including = 0;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrProtect &r = *(const DmrProtect *)rows.Get(i);
        const MapType type = LineType(r.PRmapflag);
        const bool exclusion = type == MapExclude;
        const DmRight granted = DmRowRight(r);
        if (!(granted.Grants(wanted) || (granted.Grants(PB_LIST) && exclusion))) continue;
        m->Insert(r.PRdfile, StrRef(""), type);
        if (!exclusion) including++;
    }
    if (!rows.Count()) {
        m->Insert("...", "...");
        including++;
    }
    if (!including) e->Set(MsgFileArgs::NoPermissionForOperation);
    return m;
}

// Both the user and the owner must pass. Each may do so as an administrator of the repo; otherwise
// the wanted right is looked up for the given ref.
bool DmCheckRepoPermission(DmFileArgs &args, const StrPtr &repo, const StrPtr &user, const StrPtr &owner, int wanted,
                           const StrPtr *ref, Error *e) {
    Dm *dm = args.GetDm();
    if (!dm) return false;
    StrBuf name;
    if (repo.EndsWith("/...")) name.Set(repo);
    else DmvSetRepoName(name, repo, e);
    if (e->Test()) return false;

    StrBuf depot;
    GetDepotName(name, depot);
    DmrDomain depotRow;
    if (!dm->GetDomain('d', depot, depotRow, 0, e)) {
        if (!e->Test()) e->Set(MsgFileArgs::NoGraphDepot) << depot;
        return false;
    }
    DmrRepo repoRow;
    dm->GetRepo(name, repoRow, 0, e);
    if (e->Test()) return false;
    const StrPtr &depotOwner = depotRow.DOowner, &repoOwner = repoRow.RPowner;
    // An empty owner field matches nobody; otherwise an empty name would count as the owner of a
    // depot or repo that has none.
    auto same = [](const StrPtr &a, const StrPtr &b) { return !a.IsEmpty() && !StrPtr::SCompare(a, b); };

    bool userAdmin = same(depotOwner, user) || same(repoOwner, user);
    if (!userAdmin) {
        userAdmin = dm->GraphPermission(depot, name, user, GraphAdmin, nullptr, e);
        if (e->Test()) return false;
    }
    if (!userAdmin) {
        // Lacking super is an ordinary answer here, so ProtectMap's error goes to a scratch object
        // and does not fail the whole check.
        Error scratch;
        std::unique_ptr<ViewMap> super(args.ProtectMap(user, 0, PB_SUPER, nullptr, nullptr, &scratch));
        userAdmin = super && !scratch.Test() && super->Check(LHS, StrRef("//..."));
    }

    bool ownerAdmin =
        (userAdmin && !StrPtr::SCompare(owner, user)) || same(depotOwner, owner) || same(repoOwner, owner);
    if (!ownerAdmin) {
        ownerAdmin = dm->GraphPermission(depot, name, owner, GraphAdmin, nullptr, e);
        if (e->Test()) return false;
    }
    if (userAdmin && ownerAdmin) return true;

    // If the user is an administrator and the owner is not, only the owner needs the wanted right.
    // If neither is, both need it, with a single lookup when they are the same name.
    if (!dm->GraphPermission(depot, name, owner, wanted, ref, e)) return false;
    if (!userAdmin && StrPtr::SCompare(user, owner)) return dm->GraphPermission(depot, name, user, wanted, ref, e);
    return true;
}
