// Request-side structured-log events: every entry carries the eight
// command fields of the handler's command (number, user, client, function,
// host, program, version, arguments) after the five common ones.
//
// The user, client, host, program and version come from the client, so
// they are written encoded (server/frame/slog.h): a "," a double quote or a line
// feed in them can neither shift a csv column, break a json or xml value,
// nor start a forged entry. The arguments are joined with each argument's
// ":" "%" "," '"' "'" and control characters encoded.
#pragma once

#include <cstdint>

#include "dm/dmloggable.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class Rh;
struct DmrRev;

class RhLoggable : public DmLoggable {
public:
    // Types 0 (command start), 1 (compute end), 2 (command end).
    RhLoggable(Rh *r, int type);
    void Format(StrBuf &out, int logType) override;

    // The eight command values, from vars or, when null, the handler's
    // own variables (also what the tests check).
    static void CommandValues(Rh *rh, StrDict *vars, StrBuf values[8]);

protected:
    void FormatCommandFields(StrDict *vars, StrBuf &out, int logType);
    Rh *rh;
};

class RhErrorLoggable : public RhLoggable {
public:
    // Type 4 for a failure, 5 for a fatal error, 3 otherwise.
    RhErrorLoggable(Rh *r, const Error *e);
    // One entry per message, newest first.
    void Format(StrBuf &out, int logType) override;

private:
    const Error *error;
};

class RhAuditLoggable : public RhLoggable {
public:
    RhAuditLoggable(Rh *r, StrDict *v, const DmrRev &row, int k, int proxy, int type = LE_AUDIT);
    void Format(StrBuf &out, int logType) override;
    // The word of an access kind ("(N)" outside the table), "-proxy" added.
    static void ActionWord(int kind, int viaProxy, StrBuf &out);

private:
    int kind, viaProxy;
    const DmrRev &rev;
    StrDict *vars;
};

class RhAuditSizeLoggable : public RhAuditLoggable {
public:
    RhAuditSizeLoggable(Rh *r, StrDict *v, const DmrRev &row, int k, int proxy)
        : RhAuditLoggable(r, v, row, k, proxy, LE_AUDIT_SIZE) {}
};

class RhTrackLoggable : public RhLoggable {
public:
    explicit RhTrackLoggable(Rh *r) : RhLoggable(r, LE_TRACK_USAGE) {}
    // A usage entry when the command was timed, an rpc entry when the
    // connection passes the tracking thresholds, and a db entry for each
    // table the command's environment opened whose counters pass them.
    void Format(StrBuf &out, int logType) override;
};

class RhUserLoggable : public RhLoggable {
public:
    RhUserLoggable(Rh *r, int n, const StrPtr *v);
    void Format(StrBuf &out, int logType) override;

private:
    int argc;
    const StrPtr *argv;
};

class RhTriggerLoggable : public RhLoggable {
public:
    // Action 1 about to run (data: the command line), 2 passed (its
    // message), 3 failed (its result).
    RhTriggerLoggable(Rh *r, int a, const StrPtr &d);
    void Format(StrBuf &out, int logType) override;

private:
    int action;
    const StrPtr &data;
};

class RhEstimatesLoggable : public RhLoggable {
public:
    RhEstimatesLoggable(Rh *r, const int64_t est[6]);
    void Format(StrBuf &out, int logType) override;

private:
    const int64_t *estimates;
};

class RhNetRouteLoggable : public RhLoggable {
public:
    RhNetRouteLoggable(Rh *r, int h, const StrPtr &text);
    void Format(StrBuf &out, int logType) override;

private:
    int hops;
    const StrPtr &route;
};

// The handler's structured-log calls: each builds its event and gives it
// to the handler's settings (nothing at all when no log takes the type).
void RhLogCommand(Rh *rh, int type);
void RhLogError(Rh *rh, const Error *e);
void RhLogTrigger(Rh *rh, int action, const StrPtr &data, int noRotate);
void RhLogEstimates(Rh *rh, int filesAdded, int filesUpdated, int filesDeleted, int64_t bytesAdded,
                    int64_t bytesUpdated, int64_t bytesDeleted);
void RhLogTrack(Rh *rh);
void RhLogAudit(Rh *rh, StrDict *vars, const DmrRev &rev, int kind, int viaProxy);
void RhLogRoute(Rh *rh, int hops, const StrPtr &route);
// One authentication attempt (login, password checks, authentication
// triggers, LDAP): method is the name they give ("ldap", a trigger type).
void RhLogAuth(Rh *rh, const StrPtr &user, const StrPtr *host, const StrPtr &method, int success, const Error *reason);
// With "log.originhost" on, a connection relayed by an intermediary adds
// "/" and the client's own address to the host a log entry names.
void RhAppendOriginHost(Rh *rh, StrBuf &host);
// The data manager's services hand their events to this sink.
int RhServicesEventSink(void *rh, DmLoggable &event);
// After the handler's data manager and services are made: their events go
// to the logs, counters number the rotated files, and the configuration
// command checks "serverlog." values with a real definition.
void InstallServerLogs(Rh *rh);
