// The database upgrade driver as the server sees it: the start-up check and
// run, and the two offline entry points ("-xu" runs every missing step,
// "-xU name" runs named steps). The steps themselves are data-side
// (dm/upgrade/dmupgrade.h); the driver counts the levels, writes the journal
// notes and prints the step lines, on standard output and only in the
// offline modes.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmUpgradeEnv;
class ServerSettings;

struct MsgUpgrade {
    // clang-format off
    static constexpr ErrorId OldLevel = {ErrorOf(7, 950, E_FAILED, EV_ADMIN, 3),
        "Database is at old upgrade level %level%.  Use '%'q9d -r '%%root%%' -xu'%' to upgrade to level %level2%."};
    static constexpr ErrorId PastLevel = {ErrorOf(7, 951, E_FAILED, EV_ADMIN, 2),
        "Database is at upgrade level %level% past this server's level %level2%."};
    // clang-format on
};

// 1 when the database is below the server's level. Level 0 (a new
// database) gives 1 with no message; an old level gives 1 with the "old
// upgrade level" failure in e; a level past the server's gives 0 with the
// "past this server's level" failure. root fills the message's %root%.
int NeedsUpgrade(Dm *dm, const StrPtr &root, Error *e);

// Runs the missing steps in order, raising the counter "upgrade" after
// each level, so that a run stopped by a failing step starts at that step
// the next time. quiet 0 prints each step's line on standard output and
// writes journal notes; quiet 1 does neither. On a database at the
// server's level it changes nothing.
void RunUpgrades(Dm *dm, ServerSettings *settings, int quiet, Error *e);

// Runs one step by its exact name regardless of the database's level, or
// lists the step names when no step has that name (no failure then).
void RunUpgradeStep(Dm *dm, ServerSettings *settings, const StrPtr &name, Error *e);

// The listening service's start-up handling, in one call: the check, the
// early run when runFirst (the flag -U) or the services hold "dvcs-local",
// then, unless that run brought the database up, the quiet run and a
// journal flush when metadataWritable (not a replica, or replica flags
// with 0x02), else "Replica can not upgrade automatically.". A failure
// left in e means the server must not start.
void StartupUpgrade(Dm *dm, ServerSettings *settings, const StrPtr &root, int runFirst, int metadataWritable, Error *e);

// "-xu": clears e and runs every missing step, printing (quiet 0).
void UpgradeOffline(Dm *dm, ServerSettings *settings, Error *e);
// "-xU name...": runs the named steps in order while none fails.
void UpgradeStepsOffline(Dm *dm, ServerSettings *settings, const StrPtr *names, int count, Error *e);

// The same driver over an explicit step environment; out collects what
// would be printed (standard output when null).
void RunUpgradesIn(Dm *dm, DmUpgradeEnv &env, int quiet, StrBuf *out, Error *e);
void RunUpgradeStepIn(Dm *dm, DmUpgradeEnv &env, const StrPtr &name, StrBuf *out, Error *e);
