// Stand-ins for the data-manager services of the protections code.
//
// GetView: the rows of a name in the current client's view table, in
// sequence order, as a view map (depot side left); map flag 1 is an
// exclusion. ClientOnServer: the client's domain row names the server (or
// none, when unbound clients are allowed). LogChange: a logger row
// ("change", the number) in the data manager's logger rows.
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "map/viewmap.h"
#include "db/dbarray.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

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

