// The one-shot maintenance modes of q9d, one entry point each. Each returns
// the program's exit status; failures are left in e for the caller to
// report. The modes not built yet answer that they are not available.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Enviro;
class Options;
class ServerSettings;

// "-j": journal and checkpoint operations. journalName is null without a
// journal; args are the remaining arguments.
int RunJournalCommand(const StrPtr *journalName, ServerSettings *settings, const StrPtr &value, Options *options,
                      const StrPtr &rootDir, int argc, StrPtr *argv, Error *e);
// "-c" with anything but the offline configuration forms: a command run
// with every table locked.
int RunLockedCommand(const StrPtr &value, Error *e);
// "-x": database processing ("-xu" upgrades, "-xU name..." runs named
// upgrade steps).
int RunDatabaseOperation(const StrPtr *journalName, const StrPtr &value, ServerSettings *settings, Options *options,
                         const StrPtr &rootDir, Enviro *environment, int argc, StrPtr *argv, Error *e);
// "-m": the archive metadata dump.
int RunMetadataDump(const StrPtr *value, Options *options, int argc, StrPtr *argv, Error *e);
