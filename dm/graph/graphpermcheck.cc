/*
 * Answers permission questions for one user on one repository. The constructor settles whether the
 * caller may ask for the acting user at all, and the later checks that find it may not refuse
 * before looking anything up. Answers about admin, write-all and the write map are kept for the
 * object's life, so a later change in permissions is not seen.
 */
#include "dm/graph/graphpermcheck.h"

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/msggraphdata.h"
#include "dm/ident/dmprotect.h"
#include "map/viewmap.h"
#include "schema/vocabnames.h"

GraphPermCheck::GraphPermCheck(Dm *d, DmServices *s, DmCaller *c, const StrPtr &r, const StrPtr &actingUser, Error *)
    : dm(d), services(s), caller(c), repo(r), user(c->user.USuser), acting(actingUser) {
    // IsAdmin is asked only when the two names differ, and it must not go through Check, which
    // reads the flag being set here.
    proxy = StrPtr::SCompare(acting, user) && !IsAdmin();
}

GraphPermCheck::~GraphPermCheck() = default;

bool GraphPermCheck::Check(int bit, const StrPtr *ref, Error *e) {
    if (proxy) return false;
    DmFileArgs args(dm, services, caller, PB_LIST, e);
    if (e->Test()) return false;
    return DmCheckRepoPermission(args, repo, user, acting, bit, ref, e);
}

bool GraphPermCheck::IsAdmin() {
    if (admin < 0) {
        Error dropped;
        DmFileArgs args(dm, services, caller, PB_LIST, &dropped);
        admin = !dropped.Test() && DmCheckRepoPermission(args, repo, user, user, Admin, nullptr, &dropped) &&
                !dropped.Test();
    }
    return admin > 0;
}

bool GraphPermCheck::CanWriteAll(Error *e) {
    if (writeAll < 0) writeAll = Check(WriteAll, nullptr, e) ? 1 : 0;
    return writeAll > 0;
}

bool GraphPermCheck::IsWriteRefOnly(const StrPtr &ref, Error *e) {
    if (proxy) return false;
    StrBuf name, depot;
    DmvSetRepoName(name, repo, e);
    if (e->Test()) return false;
    GetDepotName(name, depot);
    // Write-all is ruled out first, since a holder of it is not limited to references.
    if (dm->GraphPermission(depot, name, acting, WriteAll, &ref, e) || e->Test()) return false;
    return dm->GraphPermission(depot, name, acting, WriteRef, &ref, e) && !e->Test();
}

void GraphPermCheck::BuildWriteMaps() {
    if (mapState) return;
    Error dropped;
    DmFileArgs args(dm, services, caller, PB_LIST, &dropped);
    if (!dropped.Test()) writeMap.reset(args.ProtectMap(acting, 0, PB_WRITE, nullptr, nullptr, &dropped));
    if (dropped.Test() || !writeMap) {
        writeMap.reset();
        mapState = 2;
        return;
    }
    mapState = 1;
}

bool GraphPermCheck::CanWritePath(const StrPtr &path) {
    if (proxy) return false;
    BuildWriteMaps();
    // A map that could not be built (state 2) refuses every path and is not tried again.
    return mapState == 1 && writeMap->Check(LHS, path);
}

bool GraphPermCheck::CanImportFiles(const StrArray &paths, Error *e) {
    if (!proxy && CanWriteAll(e)) return true;
    if (e->Test()) return false;
    for (int i = 0; i < paths.Count(); ++i) {
        if (CanWritePath(*paths.Get(i))) continue;
        e->Set(MsgGraphData::CannotImport) << *paths.Get(i);
        return false;
    }
    // With no paths the loop reports nothing, so a proxy gets a plain no here without an error.
    return !proxy;
}
