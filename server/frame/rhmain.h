// ServerMain: the entry of q9d. One pass parses the options, loads the
// settings, and either runs a one-shot maintenance mode or builds the
// listening service and runs the accept loop until a stop or restart is
// asked; a restart runs the next pass in the same process.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class DbJournalSync;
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

// The live journal as the accept loop watches it: after a failed sync of
// it (any worker's) the tables are mended back to what it holds and it
// takes commits again (db/env.h: MendStopped); while the mend fails it
// stays stopped, the first failure logged, and the mend is tried again.
class JournalWatch {
public:
    // Holds the journal directory's shared sync state while it watches.
    explicit JournalWatch(const StrPtr &journal);
    ~JournalWatch();
    JournalWatch(const JournalWatch &) = delete;
    JournalWatch &operator=(const JournalWatch &) = delete;
    // One atomic load while nothing failed.
    void Check();
    // Syncs the journal once when no process of the root has synced it
    // since its shared state was made (a mend cuts back to what the last
    // completed sync covered); nothing while it is stopped.
    void KnowDurableEnd(Error *e);

private:
    StrBuf name;
    DbJournalSync *group = nullptr;
    uint32_t seen = 0;
    bool stopped = false, logged = false;
};

// One turn of the accept loop; false when the loop must end. watch, when
// given, is checked while the loop waits.
bool AcceptConnection(int &connectionNumber, Threader *threader, RhService *service, int &runningEstimate,
                      int maxCommands, Error *e, JournalWatch *watch = nullptr);
