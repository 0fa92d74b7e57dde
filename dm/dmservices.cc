/*
 * Constructs the per-handler services by loading the depot maps first, and serves archive fetches
 * and a lazily filled cache of trigger rows.
 */
#include "dm/dmservices.h"

#include "dm/dm.h"
#include "dm/dmdepotmaps.h"
#include "schema/schemas.h"

DmServices::DmServices(Dm *d, ServerSettings *s, Error *e) : dm(d), settings(s) { LoadDepotMaps(e); }

DmServices::DmServices(Dm *d, ServerSettings *s, const DmServicesConfig &c, Error *e) : dm(d), settings(s), config(c) {
    LoadDepotMaps(e);
    // After a failed map load this is skipped, so percentage minimums stay negative.
    if (!e->Test()) ResolvePercentMinimums(e);
}

DmServices::~DmServices() = default;

int DmServices::FetchArchive(const DmrRev &rev, Error *e) {
    return fetchCallback ? fetchCallback(fetchContext, rev, e) : 0;
}

DbArray *DmServices::TriggerRows(Error *e) {
    DmServicesState *s = State();
    if (!s->triggerRows && dm) {
        auto rows = std::make_unique<DbArray>(*GetSchemas().trigger);
        dm->ListTriggers(*rows, e);
        // The local rows are freed and nothing is cached, so a later call reads the table again.
        if (e->Test()) return nullptr;
        s->triggerRows = std::move(rows);
    }
    // Null without a Dm; otherwise the state keeps ownership.
    return s->triggerRows.get();
}

// LoadDepotMaps and the depot lookups: dm/dmdepotmaps.cc; archives:
// dm/dmservicesarch.cc; disk space: dm/dmdiskspace.cc.
