/*
 * Builds log events from the state of a request handler and formats them as log entries. Each
 * RhLog function makes an event on the stack and passes it to the settings' LogEvent, so an event
 * only has to stay valid for that call. The Format methods share one layout: header, the command
 * fields from CommandValues, the event's own fields, trailer. InstallServerLogs connects the
 * handler's other parts to the same logs: events from the services arrive through
 * RhServicesEventSink.
 */
#include "server/frame/slogrh.h"

#include <cstring>
#include <vector>

#include "db/btree.h"
#include "db/env.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/frame/slog.h"
#include "support/strops.h"
#include "support/timer.h"
#include "support/tunables.h"
#include "sys/resourceusage.h"

namespace {

// Index i names the value that CommandValues puts in v[i], so the two have to change together.
const char *const commandNames[8] = {"f_cmdno", "f_user", "f_client",  "f_func",
                                     "f_host",  "f_prog", "f_version", "f_args"};

// The audit kind is the index into this table, so a word inserted in the middle would rename the
// kinds after it.
const char *const accessWords[] = {
    // clang-format off
    "archive", "branch",  "annotate", "diff",   "digest",     "deliver",     "import",      "merge",
    "print",   "purge",   "reconcile", "refresh", "revert",   "resolve",     "restore",     "retype",
    "size",    "snap",    "submit",   "sync",   "shelve",     "grep",        "unshelve",    "cachepurge",
    "push",    "fetch",   "zip",      "push-import", "fetch-import", "unzip", "pack-objects",
    // clang-format on
};

const StrPtr *Var(StrDict *d, const char *name) { return d->GetVar(name); }

}   // namespace

// ---- command fields ---------------------------------------------------

RhLoggable::RhLoggable(Rh *r, int type) : DmLoggable(type), rh(r) {}

// Fills v in the order of commandNames. A non-null vars replaces the handler as the source of
// named variables, but the command number, host address and arguments still come from rh. The
// entries of v have to be empty on entry, since some are appended to and some may be left unset.
void RhLoggable::CommandValues(Rh *rh, StrDict *vars, StrBuf v[8]) {
    StrDict *d = vars ? vars : rh;
    v[0].Set(StrNum(rh->commandsRun));

    const StrPtr *user = Var(d, "user");
    if (user) v[1].Set(*user);
    else if (rh->caller && rh->caller->user.USuser.Length()) v[1].Set(rh->caller->user.USuser);

    const StrPtr *client = Var(d, "client");
    if (client && !client->IsEmpty()) {
        StrBuf checked(*client);
        Error bad;
        DmvValidateName(checked, 0x4d, &bad);
        // A client name that fails validation is logged as it was sent, so the entry shows what
        // the client really gave.
        v[2].Set(bad.Test() ? StrRef(*client) : StrRef(checked));
    } else if (rh->caller && rh->caller->ClientName().Length()) {
        v[2].Set(rh->caller->ClientName());
    } else {
        v[2].Set("unknown");
    }

    const StrPtr *func = Var(d, "func");
    if (func) v[3].Set(*func);

    // The address of the connection is preferred to the "host" variable, which is used only when
    // no address is known.
    if (rh->isBackground) v[4].Set("background");
    else if (!rh->peerAddress.IsEmpty()) v[4].Set(rh->peerAddress);
    else if (const StrPtr *host = Var(d, "host")) v[4].Set(*host);
    else v[4].Set("unknown");
    RhAppendOriginHost(rh, v[4]);

    if (const StrPtr *prog = Var(d, "prog")) v[5].Set(*prog);

    if (const StrPtr *version = Var(d, "version")) v[6].Set(*version);
    else v[6] << "v" << rh->apiLevel;

    if (func) {
        // The arguments of the password commands are replaced as a whole, which keeps passwords
        // out of the logs.
        if (*func == "user-passwd" || *func == "user-password") {
            v[7].Set("(hidden)");
        } else {
            int argc = rh->GetArgc();
            std::vector<StrRef> args;
            for (int i = 0; i < argc; ++i) {
                StrPtr *a = rh->GetArgv(i);
                // A null argument becomes an empty one, so args keeps argc elements and each
                // argument its position.
                args.push_back(a ? StrRef(*a) : StrRef(""));
            }
            if (argc > 0) StrOps::JoinShortened(v[7], argc, args.data(), 4096, ':', ":%,\"'");
        }
    }
}

void RhLoggable::FormatCommandFields(StrDict *vars, StrBuf &out, int logType) {
    StrBuf v[8];
    CommandValues(rh, vars, v);
    FormatField(out, logType, commandNames[0], v[0]);
    // Client-given texts, encoded so they stay one value of one entry.
    for (int i = 1; i < 7; ++i) FormatEncodedField(out, logType, commandNames[i], v[i]);
    // Already encoded argument by argument.
    FormatField(out, logType, commandNames[7], v[7]);
}

void RhLoggable::Format(StrBuf &out, int logType) {
    if (!CheckType(out, LE_CMD_START, LE_CMD_END)) return;
    FormatHeader(out, logType);
    FormatCommandFields(nullptr, out, logType);
    FormatTrailer(out, logType);
}

// ---- errors -----------------------------------------------------------

namespace {

// All severities other than fatal and failed, warnings included, share the info type; the severity
// word in the entry still tells them apart.
int ErrorType(const Error *e) {
    if (e->GetSeverity() == E_FATAL) return LE_ERROR_FATAL;
    if (e->GetSeverity() == E_FAILED) return LE_ERROR_FAILED;
    return LE_ERROR_INFO;
}

}   // namespace

RhErrorLoggable::RhErrorLoggable(Rh *r, const Error *e) : RhLoggable(r, ErrorType(e)), error(e) {}

// One event becomes one entry for each error id, from the last to the first: with three ids, i
// runs 2, 1, 0. The entries are collected in out and so reach the log as a single text. An error
// without ids adds nothing.
void RhErrorLoggable::Format(StrBuf &out, int logType) {
    if (!CheckType(out, LE_ERROR_INFO, LE_ERROR_FATAL)) return;
    static const char *const words[] = {"empty", "info", "warning", "error", "error"};
    int sev = error->GetSeverity();
    // Severities 3 and 4 both read "error", and so does a value outside the table.
    const char *word = sev >= 0 && sev <= 4 ? words[sev] : "error";
    for (int i = error->GetErrorCount() - 1; i >= 0; --i) {
        const ErrorId *id = error->GetId(i);
        FormatHeader(out, logType);
        FormatCommandFields(nullptr, out, logType);
        FormatField(out, logType, OwnFieldName(EventType(), 0), StrRef(word));
        FormatField(out, logType, OwnFieldName(EventType(), 1), (int64_t)id->Group());
        FormatField(out, logType, OwnFieldName(EventType(), 2), (int64_t)id->Unique());
        StrBuf text;
        error->FmtIds(i + 1, text);
        FormatEncodedField(out, logType, OwnFieldName(EventType(), 3), text);
        FormatTrailer(out, logType);
    }
}

// ---- audit ------------------------------------------------------------

RhAuditLoggable::RhAuditLoggable(Rh *r, StrDict *v, const DmrRev &row, int k, int proxy, int type)
    : RhLoggable(r, type), kind(k), viaProxy(proxy), rev(row), vars(v) {}

// Kind 19 gives "sync", or "sync-proxy" through a proxy; a kind beyond the table, such as 40,
// gives "(40)". out has to be empty on entry, because the number is appended.
void RhAuditLoggable::ActionWord(int kind, int viaProxy, StrBuf &out) {
    const int n = (int)(sizeof(accessWords) / sizeof(accessWords[0]));
    if (kind >= 0 && kind < n) out.Set(accessWords[kind]);
    else out << "(" << kind << ")";
    if (viaProxy) out << "-proxy";
}

void RhAuditLoggable::Format(StrBuf &out, int logType) {
    // Serves two event types, so both are compared by name here; CheckType takes a single range
    // and is left to deal with a wrong type.
    if (EventType() != LE_AUDIT && EventType() != LE_AUDIT_SIZE) {
        CheckType(out, LE_AUDIT, LE_AUDIT);
        return;
    }
    FormatHeader(out, logType);
    FormatCommandFields(vars, out, logType);
    StrBuf word;
    ActionWord(kind, viaProxy, word);
    FormatField(out, logType, "f_action", word);
    FormatEncodedField(out, logType, "f_file", rev.REdfile);
    StrBuf r;
    // A positive revision is written as "#5"; otherwise the text in REarev is used.
    if (rev.RErev > 0) r << "#" << rev.RErev;
    else r.Set(rev.REarev);
    FormatEncodedField(out, logType, "f_rev", r);
    // The size comes last and only in the second type, so the fields before it are the same in
    // both.
    if (EventType() == LE_AUDIT_SIZE) FormatField(out, logType, "f_filesize", rev.REsize);
    FormatTrailer(out, logType);
}

// ---- tracking ---------------------------------------------------------

void RhTrackLoggable::Format(StrBuf &out, int logType) {
    // Writes several entries for one event: one for usage, one for network traffic and one for
    // each table whose statistics are wanted. Level is one below the configured tracking level, so
    // at level 1 it is 0 and the traffic entry is left out.
    int level = rh->settings ? rh->settings->TrackLevel() - 1 : 0;
    if (rh->commandTimer && rh->commandUsage) {
        // Set before the header, so that the entry carries its own type. The event keeps the last
        // type set, which is why ServerLogList::LogEvent reads the type once before any log
        // formats the event.
        SetEventType(LE_TRACK_USAGE);
        ResourceUsage::Usage u = rh->commandUsage->Since();
        FormatHeader(out, logType);
        FormatCommandFields(nullptr, out, logType);
        FormatField(out, logType, OwnFieldName(LE_TRACK_USAGE, 0), StrRef("usage"));
        StrBuf timer;
        AppendSeconds(timer, rh->commandTimer->Time());
        timer << "s";
        FormatField(out, logType, OwnFieldName(LE_TRACK_USAGE, 1), timer);
        const int64_t values[8] = {u.userMs, u.systemMs, u.blocksIn, u.blocksOut,
                                   u.msgsIn, u.msgsOut,  u.maxRssK,  u.majorFaults};
        // Fields 0 and 1 are the word and the timer, so the eight values fill fields 2 to 9. Their
        // order has to agree with the field list LogReader names them by.
        for (int i = 0; i < 8; ++i) FormatField(out, logType, OwnFieldName(LE_TRACK_USAGE, i + 2), values[i]);
        FormatTrailer(out, logType);
    }
    if (level > 0 && rh->Rpc::TrackExceeds(level)) {
        SetEventType(LE_TRACK_RPC);
        RpcTrafficStats s;
        rh->GetTrafficStats(&s);
        FormatHeader(out, logType);
        FormatCommandFields(nullptr, out, logType);
        FormatField(out, logType, OwnFieldName(LE_TRACK_RPC, 0), StrRef("rpc"));
        const int64_t values[8] = {s.msgsIn,     s.msgsOut,    s.bytesIn, s.bytesOut,
                                   s.sendHimark, s.recvHimark, s.msRecv,  s.msSend};
        // There is no timer field here, so the values start at field 1.
        for (int i = 0; i < 8; ++i) FormatField(out, logType, OwnFieldName(LE_TRACK_RPC, i + 1), values[i]);
        FormatTrailer(out, logType);
    }
    DbEnv *env = rh->dm ? rh->dm->Env() : nullptr;
    // Without a database there is no environment and the loop does not run. Slots without an open
    // table are skipped.
    for (int t = 0; env && t < env->Count(); ++t) {
        DbTable *table = env->OpenedTable(t);
        if (!table || !table->StatsWanted(level)) continue;
        SetEventType(LE_TRACK_DB);
        const DbTable::Counters &c = table->GetCounters();
        const BTree::Counters &b = table->Tree().GetCounters();
        FormatHeader(out, logType);
        FormatCommandFields(nullptr, out, logType);
        FormatField(out, logType, OwnFieldName(LE_TRACK_DB, 0), StrRef("db"));
        FormatField(out, logType, OwnFieldName(LE_TRACK_DB, 1), table->Name());
        // clang-format off
        const uint64_t values[12] = {b.pagesIn,    b.pagesOut, b.pagesCached, b.reorderIntl, b.reorderLeaf, c.readLocks,
                                     c.writeLocks, c.gets,     c.positions,   c.scans,       c.puts,        c.dels};
        // clang-format on
        for (int i = 0; i < 12; ++i) FormatField(out, logType, OwnFieldName(LE_TRACK_DB, i + 2), (int64_t)values[i]);
        FormatTrailer(out, logType);
    }
}

// ---- user records, triggers, estimates, routes ------------------------

RhUserLoggable::RhUserLoggable(Rh *r, int n, const StrPtr *v) : RhLoggable(r, LE_USER), argc(n), argv(v) {}

void RhUserLoggable::Format(StrBuf &out, int logType) {
    if (!CheckType(out, LE_USER, LE_USER)) return;
    FormatHeader(out, logType);
    FormatCommandFields(nullptr, out, logType);
    // At most 25 values are written; further ones are dropped. argv is a pointer to the caller's
    // array, which has to hold argc elements until the event is logged.
    for (int i = 0; i < argc && i < 25; ++i) FormatEncodedField(out, logType, OwnFieldName(LE_USER, i), argv[i]);
    FormatTrailer(out, logType);
}

RhTriggerLoggable::RhTriggerLoggable(Rh *r, int a, const StrPtr &d) : RhLoggable(r, LE_TRIGGER), action(a), data(d) {}

void RhTriggerLoggable::Format(StrBuf &out, int logType) {
    if (!CheckType(out, LE_TRIGGER, LE_TRIGGER)) return;
    FormatHeader(out, logType);
    FormatCommandFields(nullptr, out, logType);
    FormatField(out, logType, "f_triggerAction", (int64_t)action);
    FormatEncodedField(out, logType, "f_triggerData", data);
    FormatTrailer(out, logType);
}

// Keeps only a pointer to the six values, so the array has to outlive the event.
RhEstimatesLoggable::RhEstimatesLoggable(Rh *r, const int64_t est[6]) : RhLoggable(r, LE_ESTIMATES), estimates(est) {}

void RhEstimatesLoggable::Format(StrBuf &out, int logType) {
    if (!CheckType(out, LE_ESTIMATES, LE_ESTIMATES)) return;
    FormatHeader(out, logType);
    FormatCommandFields(nullptr, out, logType);
    for (int i = 0; i < 6; ++i) FormatField(out, logType, OwnFieldName(LE_ESTIMATES, i), estimates[i]);
    FormatTrailer(out, logType);
}

RhNetRouteLoggable::RhNetRouteLoggable(Rh *r, int h, const StrPtr &text)
    : RhLoggable(r, LE_ROUTE), hops(h), route(text) {}

void RhNetRouteLoggable::Format(StrBuf &out, int logType) {
    if (!CheckType(out, LE_ROUTE, LE_ROUTE)) return;
    FormatHeader(out, logType);
    FormatCommandFields(nullptr, out, logType);
    FormatField(out, logType, "f_hops", (int64_t)hops);
    FormatEncodedField(out, logType, "f_route", route);
    FormatTrailer(out, logType);
}

// ---- the handler's calls ----------------------------------------------

void RhAppendOriginHost(Rh *rh, StrBuf &host) {
    // With the tunable at 0 the host is logged without the origin.
    if (Tunables::Get(TN_LOG_ORIGINHOST) == 0) return;
    // "proxy-" and the address an intermediary reported for its client.
    const StrBuf &tag = rh->displayAddress;
    // The first dash ends the tag, so dashes inside the address are kept: "proxy-a-b" adds "/a-b"
    // to the host. A tag without a dash adds nothing.
    const char *dash = (const char *)memchr(tag.Text(), '-', (size_t)tag.Length());
    if (dash) host << "/" << StrRef(dash + 1, (int)(tag.End() - dash - 1));
}

// Each builds its event (a clock read); the settings take no lock and
// format nothing when no log takes the type.
void RhLogCommand(Rh *rh, int type) {
    // A handler without settings has no logs to write to, so the call does nothing, here and in
    // the functions below.
    if (!rh->settings) return;
    // Only types from LE_CMD_START to LE_CMD_END can be formatted by this class.
    RhLoggable ev(rh, type);
    rh->settings->LogEvent(ev);
}

void RhLogError(Rh *rh, const Error *e) {
    if (!rh->settings || e->GetErrorCount() == 0) return;
    RhErrorLoggable ev(rh, e);
    rh->settings->LogEvent(ev);
}

void RhLogTrigger(Rh *rh, int action, const StrPtr &data, int noRotate) {
    if (!rh->settings) return;
    RhTriggerLoggable ev(rh, action, data);
    // A nonzero noRotate writes the entry without marking a log for rotation, even when its file
    // is over the limit.
    rh->settings->LogEvent(ev, noRotate);
}

void RhLogEstimates(Rh *rh, int filesAdded, int filesUpdated, int filesDeleted, int64_t bytesAdded,
                    int64_t bytesUpdated, int64_t bytesDeleted) {
    if (!rh->settings) return;
    // The order has to match the field list of LE_ESTIMATES, because Format writes the values by
    // position. Declared before the event, the array also outlives it.
    const int64_t est[6] = {filesAdded, filesUpdated, filesDeleted, bytesAdded, bytesUpdated, bytesDeleted};
    RhEstimatesLoggable ev(rh, est);
    rh->settings->LogEvent(ev);
}

void RhLogTrack(Rh *rh) {
    if (!rh->settings) return;
    RhTrackLoggable ev(rh);
    rh->settings->LogEvent(ev);
}

void RhLogAudit(Rh *rh, StrDict *vars, const DmrRev &rev, int kind, int viaProxy) {
    if (!rh->settings) return;
    // Each file access is offered as two events, without and with the file size. A log's event
    // mask decides which it gets: "audit" covers type 6 and "audit-size" type 18, and a log that
    // takes both gets two entries for one access.
    RhAuditLoggable a(rh, vars, rev, kind, viaProxy);
    rh->settings->LogEvent(a);
    RhAuditSizeLoggable s(rh, vars, rev, kind, viaProxy);
    rh->settings->LogEvent(s);
}

void RhLogRoute(Rh *rh, int hops, const StrPtr &route) {
    if (!rh->settings) return;
    RhNetRouteLoggable ev(rh, hops, route);
    rh->settings->LogEvent(ev);
}

void RhLogAuth(Rh *rh, const StrPtr &user, const StrPtr *host, const StrPtr &method, int success, const Error *reason) {
    if (!rh->settings) return;
    // This event is not given the handler; user and host come from the arguments.
    DmAuthLoggable ev(user, host, method, success, reason);
    rh->settings->LogEvent(ev);
}

// The plain pointer has to be the Rh that InstallServerLogs registered, as it is cast back
// unchecked. Returns 0 when there are no settings, otherwise what LogEvent returns.
int RhServicesEventSink(void *rh, DmLoggable &event) {
    Rh *r = (Rh *)rh;
    return r->settings ? r->settings->LogEvent(event) : 0;
}

// Connects only the parts the handler already has, so dm, services and settings need to be in
// place before the call. The sink is registered with the bare rh pointer, so rh has to live as
// long as the services may send events.
void InstallServerLogs(Rh *rh) {
    if (rh->dm) rh->dm->SetServerLogDefMaker(MakeServerLogDef);
    if (rh->services) rh->services->SetEventSink(RhServicesEventSink, rh);
    if (rh->settings && rh->dm) {
        // A counter that cannot be read leaves the log numbered from its
        // files; the command goes on.
        Error dropped;
        rh->settings->InstallServerLogCounters(rh->dm, &dropped);
    }
}
