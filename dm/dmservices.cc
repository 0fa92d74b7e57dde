#include "dm/dmservices.h"

DmServices::DmServices(Dm *d, ServerSettings *s, Error *e) : dm(d), settings(s) {
    LoadDepotMaps(e);
}

DmServices::~DmServices() = default;

// LoadDepotMaps and the depot lookups: dm/dmdepotmaps.cc.
