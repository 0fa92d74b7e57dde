// What a DmServices keeps about depots and temporary labels. The depot
// fields are rebuilt from db.depot by DmServices::LoadDepotMaps, and again
// whenever a lookup misses, so a depot made by another handler becomes
// visible at the next miss.
#pragma once

#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dm/dmlabelcontents.h"
#include "dm/dmservices.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "support/strbuf.h"

// A path names a place inside its depot only: no "." or ".." component
// and no NUL (so no archive mapping leads out of the depot's directory).
bool DmPlainDepotPath(const StrPtr &path);
// A depot's Map names a place under the depot root: relative (no leading
// "/" or backslash, no drive letter), no ".." component, no NUL. The depot form
// asks this of what it saves; archive paths ask it of every depot row,
// from whatever source it came.
bool DmDepotMapInsideRoot(const StrPtr &map);

class GitObjectStore;
class RemoteServer;

// One remote depot's connection. Depots on the same address share the
// first one's server; only that entry owns (and destroys) it.
struct RemoteServerEntry {
    int owner = 0;
    StrBuf address;
    RemoteServer *server = nullptr;
};

struct RemoteServerList {
    ~RemoteServerList();
    // Appends the entry of a depot; makes a server unless an owning entry
    // has the same address (exact text).
    void Add(const StrPtr &depotName, const StrPtr &address, int unicode, ServerSettings *settings, Dm *dm,
             RemoteServerMaker maker);
    std::vector<RemoteServerEntry> entries;
};

struct DmServicesState {
    ~DmServicesState();
    void ClearDepots();

    std::unique_ptr<ViewMap> archiveMap, depotMap, otherDepotsMap, localDepotsMap;
    std::unique_ptr<DbArray> depots;
    int specDepot = -1;   // index in depots, -1 none
    int tangentDepot = -1;
    std::unique_ptr<ViewMap> specDepotView;
    StrBuf unloadDepot;
    std::unique_ptr<LabelContents> labels;
    std::unique_ptr<RemoteServerList> remoteServers;
    std::unique_ptr<DbArray> triggerRows;
    // One object store per graph repository's pack directory, made on
    // first use; the one last used. A store opened again (packs pushed
    // since) keeps the old one here: its handles may still be open.
    std::vector<std::unique_ptr<GitObjectStore>> repoStores;
    std::vector<int64_t> storeDirTimes;   // the pack directory's when made
    int currentStore = -1;
    std::vector<std::unique_ptr<GitObjectStore>> retiredStores;
};
