// The database upgrade driver as the server sees it: the start-up check and
// run, and the two offline entry points ("-xu" runs every missing step,
// "-xU name" runs named steps). The steps themselves are data-side
// (dm/dmupgrade.h); these wrappers supply what they need of the server's
// settings and print on standard output only in the offline modes.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class ServerSettings;

// 1 when the database is below the server's level. Level 0 (a new
// database) gives 1 with no message; an old level gives 1 with the "old
// upgrade level" failure in e; a level past the server's gives 0 with the
// "past this server's level" failure. root fills the message's %root%.
int NeedsUpgrade(Dm *dm, const StrPtr &root, Error *e);

// Runs the missing steps in order, raising the counter "upgrade" after
// each level. quiet 0 prints each step's line on standard output and
// writes journal notes; quiet 1 does neither. Safe to call on a database
// already at the server's level: it changes nothing.
void RunUpgrades(Dm *dm, ServerSettings *settings, int quiet, Error *e);

// Runs one step by its exact name regardless of the database's level, or
// lists the step names when no step has that name (no failure then).
void RunUpgradeStep(Dm *dm, ServerSettings *settings, const StrPtr &name, Error *e);

// The listening service's start-up handling, in one call: the check, the
// early run when runFirst (services "dvcs-local" or the flag -U), then the
// quiet run and a journal flush when metadataWritable (not a replica, or
// replica flags with 0x02), else "Replica can not upgrade automatically.".
// A failure left in e means the server must not start.
void StartupUpgrade(Dm *dm, ServerSettings *settings, const StrPtr &root, int runFirst, int metadataWritable,
                    Error *e);

// "-xu": clears e and runs every missing step, printing (quiet 0).
void UpgradeOffline(Dm *dm, ServerSettings *settings, Error *e);
// "-xU name...": runs the named steps in order while none fails.
void UpgradeStepsOffline(Dm *dm, ServerSettings *settings, const StrPtr *names, int count, Error *e);
