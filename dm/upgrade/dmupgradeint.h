// Pieces the conversion-step files share.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmUpgradeEnv;
class ViewMap;

// A depot row (map "name/...") and its domain row with the description.
void DmPutDefaultDepot(Dm &dm, DmUpgradeEnv &env, const char *name, int type, const char *desc, Error *e);
// Closes a retired table and removes its file.
void DmUpgradeRemoveTable(Dm &dm, int table, Error *e);
// One workspace's view written again with its have-map lines rebuilt from
// its have and opened-file rows.
void DmUpgradeRebuildHaveMap(Dm &dm, const StrPtr &client, Error *e);
// One db.archmap row per line of the map.
void DmUpgradePutArchMap(Dm &dm, ViewMap &map, Error *e);
