// ServerMain: the entry of q9d. One pass parses the options, loads the
// settings, and either runs a one-shot maintenance mode or builds the
// listening service and runs the accept loop until a stop or restart is
// asked; a restart runs the next pass in the same process.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class RhService;
class ServerSettings;
class Threader;

int ServerMain(int argc, char **argv);

// Whether a "-c" value is an offline configuration form: "set ", "show"
// or "unset ".
bool IsOfflineConfigArg(const StrPtr &value);

void WritePidFile(const StrPtr &name, Error *e);
void RemovePidFile(const StrPtr &name);
void WriteClusterPidFile(ServerSettings *settings, Error *e);
void RemoveClusterPidFile(ServerSettings *settings, Error *e);

// The report hook of the process error log: each message of a failure as
// a structured-log event.
void ReportErrorAsEvents(void *settings, const Error *e);

// Starts the "startup.N" commands of the pass.
void LaunchStartupCommands(Dm *startupDm, RhService *service, Threader *threader, Error *e);

// One turn of the accept loop; false when the loop must end.
bool AcceptConnection(int &connectionNumber, Threader *threader, RhService *service, int &runningEstimate,
                      int maxCommands, Error *e);
