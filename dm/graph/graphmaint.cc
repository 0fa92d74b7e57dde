/*
 * Registers the submodule table for reading, locks it, then scans it; a failed lock yields an
 * empty list too.
 */
#include "dm/graph/graphmaint.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "schema/schemas.h"

std::vector<DmrSubmodule> DmListSubmodules(Dm &dm, const StrPtr &repo, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_SUBMODULE, DbLockSet::READ);
    if (!ls.Lock(e)) return {};
    return DmRowsUnder(t, repo, &DmrSubmodule::SMrepo, e);
}
