// Access maps from protections: what a command's user may list, and what
// the user may do with the right the command wants.
#include "db/dbarray.h"
#include "dm/dmservices.h"
#include "dm/msgfileargs.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "schema/vocabusers.h"

namespace {

constexpr int ListBit = 1;
constexpr int SuperBit = 64;
constexpr int WantNamesOnly = 4096;
constexpr int WantRepoAdmin = 640;
constexpr int GraphRead = 1;
constexpr int GraphAdmin = 256;
constexpr int GraphDepotType = 7;

MapType LineType(int mapflag) {
    return mapflag >= MapInclude && mapflag <= MapDitto ? (MapType)mapflag : MapInclude;
}

}  // namespace

void DmServices::BuildProtectMaps(const DbArray *applicable, const DbArray *graphPerms, int wanted,
                                  ViewMap &accessMap, ViewMap &listMap, int &graphVisible, Error *e) {
    graphVisible = 0;
    bool super = false, fullGrant = false;
    int including = 0;
    const int n = applicable ? applicable->Count() : 0;
    for (int i = 0; i < n; i++) {
        const DmrProtect &r = *(const DmrProtect *)applicable->Get(i);
        const MapType type = LineType(r.PRmapflag);
        const bool exclusion = type == MapExclude;
        if (wanted == WantNamesOnly && !exclusion) {
            fullGrant = true;
            break;
        }
        if (r.PRperm & ListBit) listMap.Insert(r.PRdfile, StrRef(""), type);
        if ((wanted & r.PRperm) || ((r.PRperm & ListBit) && exclusion)) {
            accessMap.Insert(r.PRdfile, StrRef(""), type);
            if (!exclusion) including++;
        }
        if ((r.PRperm & SuperBit) && !exclusion) super = true;
    }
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
            accessMap.Insert(pattern, StrRef(""), super ? MapInclude : MapExclude);
            graphVisible = 1;
        }
    }

    if (!super && wanted != SuperBit && wanted != 128 && graphPerms) {
        for (int i = 0; i < graphPerms->Count(); i++) {
            const DmrGraphPerm &g = *(const DmrGraphPerm *)graphPerms->Get(i);
            if (!GraphPermGrants(g.GPperm, GraphRead)) continue;
            if (wanted == WantRepoAdmin && !GraphPermGrants(g.GPperm, GraphAdmin)) continue;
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
