// q9d's "-x" modes: server id and services type, upgrades, data repairs,
// table checks, the switch to Unicode, a new server's initialisation, and
// b-tree verification and repair. Each run builds its own data manager.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class Options;
class ServerSettings;

// 1 when the prologue fails, or "n" fails or finds an initialised
// database; for "x" the number of pairs found inconsistent; else 0.
// Failures are left in e.
int RunMaintenanceOperation(const StrPtr *journal, const StrPtr &mode, ServerSettings *settings, const Options *opts,
                            const StrPtr &root, int argc, const StrPtr *argv, Error *e);

// "-xD": reports the server id (info in e) or, with one argument, sets it
// once; also what "serverid" runs inside the server.
void ServerIdOperation(ServerSettings *settings, int argc, const StrPtr *argv, Error *e);

// "-xS": shows, or with one argument sets, the services of this server's
// server spec.
void ShowServerServices(Dm *dm, ServerSettings *settings, int argc, const StrPtr *argv, Error *e);

// "-xf": the repair named by argv[0] with its arguments; its name goes
// into the journal first as a note.
void RunDataRepair(Dm *dm, ServerSettings *settings, int argc, const StrPtr *argv, Error *e);
