/*
 * Fills one depot record from plain arguments and stores it through the caller's data manager.
 */
#include "services_content_helper.h"

#include "schema/dmrrows.h"

void AddDepotRow(Dm &dm, const char *name, int type, const char *map, const char *extra) {
    DmrDepot d;
    d.DPname.Set(name);
    d.DPtype = type;
    d.DPmap.Set(map);
    d.DPextra.Set(extra);
    Error e;
    dm.PutDepot(d, &e);
}
