#include "dm/pipes/dmpipetriggers.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "map/mappipes.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipesort.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

// The matching entries of db.trigger for the files of a pipe ordered by
// its file column.
DbArray *Matching(DbLockSet &ls, DbPipe *files, const char *fileColumn, Error *e) {
    DbPipe *triggers = new DbPipeDb(&ls, TBL_TRIGGER, DbLockSet::READ, 0);
    DbPipeMapSets sets(triggers, files, "TRname,TRtrigger", "TRdfile", "TRmapflag", fileColumn);
    if (!ls.Lock(e)) return nullptr;
    return sets.ToArray(e);
}

}   // namespace

DbArray *DmTriggersForOpened(DmFileArgs &args, int change, Error *e) {
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env());
    DbPipe *p = DmOpenWorkingPipe(ls, args, 2, 0, dm->WorkingTable());
    DmrWorking key;
    if (DmCaller *c = args.Caller()) {
        key.WOclient = c->client.DOname;
        key.WOuser = c->user.USuser;
    }
    key.WOchange = change;
    p = new DmPipeRestrictCopy(p, &key, "WOclient,WOuser,WOchange");
    p = new DbPipeSort(p, "WOdfile", ls.KeepAlive());
    return Matching(ls, p, "WOdfile", e);
}

DbArray *DmTriggersForTargets(DbArray *targets, Dm *dm, Error *e) {
    DbLockSet ls(dm->Env());
    return Matching(ls, new DbPipeArray(targets, DbPipeArray::Borrowed), "INtfile", e);
}

DbArray *DmTriggersForShelf(ViewMap *shelfMap, DmFileArgs &args, DmFileArgs *second, Error *e) {
    DbLockSet ls(args.GetDm()->Env());
    DbPipe *p = DmOpenTablePipe(ls, TBL_WORKINGX, nullptr, 0);
    p = new DbPipeMapScan(p, "WOcfile", shelfMap, LHS);
    p = new DbPipeMapCheck(p, "WOcfile", shelfMap, LHS);
    p = new DbPipeSort(p, "WOdfile", ls.KeepAlive());
    if (second) {
        p = new DbPipeMapScan(p, "WOdfile", second->LimitMap(), LHS);
        p = new DbPipeMapCheck(p, "WOdfile", second->LimitMap(), LHS);
    }
    return Matching(ls, p, "WOdfile", e);
}
