// The structured-log operations of the server settings.
#include <memory>

#include "server/frame/serversettings.h"
#include "server/frame/slog.h"
#include "sys/pathsys.h"

// Forwards the settings' structured-log calls to one ServerLogList, which the first property set
// creates unless logs are switched off. Until then the pointer is null and the other methods
// behave as with no logs: a count of zero, no event accepted, nothing written. LogEvent and
// RotateServerLogs also hand the list the settings' locks.
void ServerSettings::SetServerLogProperty(const StrPtr &var, const StrPtr &value, Error *) {
    if (serverLogsOff) return;
    serverLogVars.ReplaceVar(var, value);
    if (!serverLogs) serverLogs = new ServerLogList;
    serverLogs->SetProperty(var, value);
}

int ServerSettings::ServerLogCount() const { return serverLogs ? serverLogs->EnabledCount() : 0; }

void ServerSettings::FinishServerLogs() {
    if (serverLogs) serverLogs->FinishAll();
}

bool ServerSettings::NoServerLogAccepts(const DmLoggable *event) const {
    return !serverLogs || serverLogs->NoneAccepts(event);
}

int ServerSettings::LogEvent(DmLoggable &event, int noRotate) {
    // The fast path: nothing formatted, no lock taken.
    if (!serverLogs || serverLogs->NoneAccepts(&event)) return 0;
    return serverLogs->LogEvent(event, noRotate, locks);
}

// Without a list, only a named log is an error; a null name returns with e untouched.
void ServerSettings::RotateServerLogs(const StrPtr *logName, Error *e) {
    if (!serverLogs) {
        if (logName) e->Set(MsgSlog::NoSuchLogfile) << *logName;
        return;
    }
    serverLogs->Rotate(logName, locks, e);
}

// With no list, the caller gets null, a number of -1 and an unchanged path.
ServerLog *ServerSettings::FindServerLog(const StrPtr &logName, StrBuf &path, int &number) {
    number = -1;
    return serverLogs ? serverLogs->Find(logName, path, number) : nullptr;
}

int64_t ServerSettings::StatServerLog(const StrPtr *logName, StrBuf &path, int &number) {
    number = -1;
    return serverLogs ? serverLogs->Stat(logName, path, number) : 0;
}

void ServerSettings::InstallServerLogCounters(Dm *dm, Error *e) {
    if (serverLogs) serverLogs->InstallCounters(dm, e);
}
