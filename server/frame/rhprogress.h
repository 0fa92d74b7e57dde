// Progress of a long command phase sent to the client as "client-Progress"
// (at most every 500 ms, final reports always), and the message formats of
// db.message in the client's language.
#pragma once

#include "support/error.h"
#include "support/progress.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class DbEnv;
class Rpc;

class ServerProgressReport : public ProgressReport {
public:
    // type: the kind of progress (the server's commands give 3).
    ServerProgressReport(int type, Rpc *connection);
    // Every report flushes the connection's send buffer.
    void SetFlush() { flush = 1; }

protected:
    // Sends what changed: "desc" and "units", "total", "update"; then for
    // a final report "done" (1 for kind 2, 0 for kind 1); then "type" and
    // "handle".
    void DoReport(int kind) override;

private:
    Rpc *connection;
    StrBuf handle;
    int type;
    int flush = 0;
};

class MessageLocalizer {
public:
    MessageLocalizer(DbEnv *dbEnv, const StrPtr &lang) : language(lang), env(dbEnv) {}
    const StrPtr &Language() const { return language; }
    // The format text of (language, code) into out; false without a row.
    bool Lookup(int code, StrBuf &out, Error *e);
    DbEnv *Env() const { return env; }
    // Whether a failed lookup is the first since Renew: a table that
    // cannot be read fails every lookup, and one log entry tells it.
    bool FirstFailure() { return !failed++; }
    void Renew() { failed = 0; }

private:
    int failed = 0;
    StrBuf language;
    int code = 0;
    StrBuf format;
    DbEnv *env;
};

// Adds the argument "lfmt" i to e for each message i (in the order added)
// that has a row in the localizer's language, so that formatting e uses
// the translation; a lock failure is left in out.
void LocalizeErrorVars(MessageLocalizer *localizer, Error &e, Error *out);

class Rh;
// The handler's localizer follows the client's "language": made when one
// is sent, replaced when another is, dropped without one.
void RhLoadLanguage(Rh *rh);
// Before the handler sends or logs e: "lfmt" i for each translated message.
// A table that cannot be read leaves e in its own language; the failure
// goes to the error log (once a command).
void RhLocalizeError(Rh *rh, Error *e);
// The translated format of id for the handler's client; false without one,
// and with e set when db.message could not be read.
bool RhLocalizedFormat(Rh *rh, const ErrorId &id, StrBuf &out, Error *e);
// Logs a failed read of db.message, the first one of a command only.
void RhLogLocalizerFailure(Rh *rh, Error *e);
