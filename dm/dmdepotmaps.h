// What a DmServices keeps about depots and temporary labels. The depot
// fields are rebuilt from db.depot by DmServices::LoadDepotMaps, and again
// whenever a lookup misses, so a depot made by another handler becomes
// visible at the next miss.
#pragma once

#include <memory>

#include "db/dbarray.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "support/strbuf.h"

// One temporary label of the running command.
struct DmTempLabel {
    StrBuf name;
    std::unique_ptr<DbArray> rows;
    DmTempLabel *next = nullptr;
};

struct TempLabels {
    // The label of that name in the list (server case rules), or null.
    static DmTempLabel *Find(DmTempLabel *list, const StrPtr &name);
};

struct DmServicesState {
    ~DmServicesState();
    void ClearDepots();

    std::unique_ptr<ViewMap> archiveMap, depotMap, otherDepotsMap, localDepotsMap;
    std::unique_ptr<DbArray> depots;
    int specDepot = -1;      // index in depots, -1 none
    int tangentDepot = -1;
    std::unique_ptr<ViewMap> specDepotView;
    StrBuf unloadDepot;
    int streamDepotCount = 0;
    DmTempLabel *tempLabels = nullptr;
};
