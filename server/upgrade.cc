/*
 * Defines the upgrade entry points with empty bodies: the check returns 0 for any database, and no
 * call touches e.
 */
#include "server/upgrade.h"

int NeedsUpgrade(Dm *, const StrPtr &, Error *) { return 0; }

void RunUpgrades(Dm *, ServerSettings *, int, Error *) {}

void RunUpgradeStep(Dm *, ServerSettings *, const StrPtr &, Error *) {}

void StartupUpgrade(Dm *, ServerSettings *, const StrPtr &, int, int, Error *) {}

void UpgradeOffline(Dm *, ServerSettings *, Error *) {}

void UpgradeStepsOffline(Dm *, ServerSettings *, const StrPtr *, int, Error *) {}
