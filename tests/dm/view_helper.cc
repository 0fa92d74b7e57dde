// Stand-in for the protections code's view reader: the rows of a name in
// the current client's view table, in sequence order, as a view map (depot
// side left); map flag 1 is an exclusion.
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"

ViewMap *Dm::GetView(const StrPtr &name, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(ViewTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return nullptr;
    std::vector<DmrView> rows = DmRowsUnder(t, name, &DmrView::VIname, e);
    if (e->Test()) return nullptr;
    ViewMap *m = new ViewMap;
    for (const DmrView &r : rows) m->Insert(r.VIdfile, r.VIvfile, r.VImapflag == 1 ? MapExclude : MapInclude);
    return m;
}
