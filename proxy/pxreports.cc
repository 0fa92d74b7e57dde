// What a Px says: errors in the form of the client's protocol level, the
// error-log lines, the version report and "user-proxy".
#include <sys/stat.h>
#include <unistd.h>

#include "db/table.h"
#include "proxy/msgproxy.h"
#include "proxy/px.h"
#include "proxy/pxservice.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/configurables.h"
#include "support/datetime.h"
#include "support/protolevels.h"
#include "support/tunables.h"

// Looks up each error from index from onward in the message table, under the client's language,
// and attaches the text found as a named argument. The table is tried once per Px: until then each
// call may take a new language, afterwards none is read.
void Px::LocalizeErrors(Error *e, int from) {
    if (StrPtr *lang = GetVar("language"); lang && !messageTableTried) language.Set(*lang);
    if (language.IsEmpty()) return;
    if (!messageTableTried) {
        messageTableTried = true;
        struct stat st;
        const DbTableDesc *desc = &GetTableList()[TBL_MESSAGE];
        StrBuf file("db.");
        file.Append(desc->name);
        if (stat(file.Text(), &st) == 0) {
            messageTable = std::make_unique<DbTable>(desc, nullptr, nullptr);
            Error oe;
            messageTable->Open(0, &oe);
            if (oe.Test()) messageTable.reset();
        }
        // Since language is not read again after the try, clearing it makes later calls return at
        // the empty test above.
        if (!messageTable) language.Clear();
    }
    if (!messageTable) return;
    Error le;
    // Trouble with the table stays in le: e then goes out without the added texts.
    if (!messageTable->Lock(DbTable::READ, true, &le)) return;
    for (int i = from; i < e->GetErrorCount(); ++i) {
        DmrMessage row;
        row.MSlang.Set(language);
        row.MSid = (int)e->GetId(i)->code;
        // A row found for the third error, i = 2, is added as "lfmt2"; an error without a row gets
        // no such argument.
        if (messageTable->Get(&row, &le) == 1 && !le.Test())
            e->AddNamedArg(i, StrRef(StrBuf() << "lfmt" << i), row.MSmsg);
        if (le.Test()) break;
    }
    // The unlock has its own Error because le may still hold the failed read that ended the loop.
    Error ue;
    messageTable->Lock(DbTable::NONE, true, &ue);
}

// Picks one message form by client level and severity, sends e in it and clears e, which lets
// ReportVersion fill the same Error again for its next line. An empty error sends nothing.
void Px::SendError(Error *e) {
    if (e->GetSeverity() == E_EMPTY) return;
    if (e->IsFatal()) {
        // LogError adds the operation and the date to the Error it is given; the copy keeps them
        // out of what the client receives.
        Error logged(*e);
        LogError(&logged);
        SetVar("fatal", "");
    }
    // LevelNone takes this branch too, with the same flag as a client at ErrorFormats or above.
    if (clientLevel == LevelNone || clientLevel >= ClientLevels::ClientMessage) {
        LocalizeErrors(e, 0);
        e->Marshall1(*this, clientLevel == LevelNone || clientLevel >= ClientLevels::ErrorFormats);
        InvokeOne("client-Message");
    } else if (e->IsInfo()) {
        // Tested before BinaryErrors, so information goes as plain text to those clients as well.
        StrBuf data;
        e->Fmt(data, Error::EF_PLAIN);
        SetVar("data", data);
        if (e->GetGeneric()) SetVar("level", StrNum(e->GetGeneric()));
        InvokeOne("client-OutputInfo");
    } else if (clientLevel >= ClientLevels::BinaryErrors) {
        // The form the server sends these clients, which they read.
        StrBuf data;
        e->MarshallText(data);
        SetVar("data", data);
        InvokeOne("client-HandleError");
    } else {
        // "client-OutputError" carries warnings and failures alike; this variable marks the
        // warnings.
        if (e->IsWarning()) SetVar("warning", "");
        StrBuf data;
        e->Fmt(data, Error::EF_NEWLINE);
        SetVar("data", data);
        InvokeOne("client-OutputError");
    }
    e->Clear();
}

// A warning or less returns false and leaves e untouched. Anything worse is sent and thereby
// cleared, so callers must go by the result and not test e afterwards.
bool Px::ReportIfError(Error *e) {
    if (e->GetSeverity() <= E_WARN) return false;
    SendError(e);
    return true;
}

void Px::LogError(Error *e) {
    if (StrPtr *f = GetVar("func")) e->Set(MsgProxy::Operation) << *f;
    char date[DateTime::DateTimeBufSize];
    DateTime::Fmt(DateTime::Now(), date);
    e->Set(MsgProxy::Date) << date;
    errorLog.Report(e, ErrorLog::REPORT_ALL);
}

void Px::LogCompleted() {
    // Without a timer the line reports zero seconds.
    int64_t ms = timer ? timer->Time() : 0;
    char date[DateTime::DateTimeBufSize];
    DateTime::Fmt(DateTime::Now(), date);
    StrBuf text;
    text << date << " pid " << (int)getpid() << " completed ";
    AppendSeconds(text, ms);
    text << "s";
    Error line;
    line.Set(MsgProxy::LogLine) << text;
    errorLog.Report(&line, ErrorLog::REPORT_ALL);
}

// Gathers all parts in one buffer and prints it once, or not at all when it stays empty. The
// command's own figures need both usage and timer; the cache and monitor figures do not.
void Px::TrackReport() {
    int level = Tunables::Get(DT_TRACK);
    StrBuf out;
    if (usage && timer) {
        bool wanted = TrackThresholds::Exceeds(level, TM_ELAPSED_MS, timer->Time()) ||
                      TrackThresholds::Exceeds(level, TM_CPU_MS, usage->CpuTime()) || TrackExceeds(level) ||
                      TrackThresholds::Exceeds(level, TM_FILES_CACHED, CacheOpens()) ||
                      TrackThresholds::Exceeds(level, TM_FILES_GIVEN_UP, CacheForsakes());
        if (wanted) {
            if (TrackThresholds::Exceeds(level, TM_ELAPSED_MS, timer->Time())) {
                out << "--- lapse ";
                AppendSeconds(out, timer->Time());
                out << "s\n";
            }
            if (TrackThresholds::Exceeds(level, TM_CPU_MS, usage->CpuTime())) {
                out << "--- usage ";
                usage->Fmt(out);
                out << "\n";
            }
            // One level lower, so the rpc lines need a higher setting than the rest: at level 0
            // this passes -1, for which Rpc::TrackReport writes nothing.
            Rpc::TrackReport(level - 1, out);
            if (TrackThresholds::Exceeds(level, TM_FILES_CACHED, CacheOpens()) ||
                TrackThresholds::Exceeds(level, TM_FILES_GIVEN_UP, CacheForsakes()))
                out << "--- proxy submit total+fail " << CacheOpens() << "+" << CacheForsakes() << "\n";
        }
    }
    if (server.StatsDue(level)) server.LogCacheStats(out);
    if (level > 0) monitor.TrackStats(level, out);
    if (!out.IsEmpty()) DebugPrintf("%s", out.Text());
}

void Px::ReportVersion(Error *) {
    Error line;
    StrBuf addr;
    GetAddress(NAF_RESOLVE | NAF_PORT, addr);
    line.Set(MsgProxy::ProxyAddress) << addr;
    SendError(&line);
    line.Set(MsgProxy::ProxyVersion) << PxService::VersionId() << PxService::VersionDate();
    SendError(&line);
    StrBuf enc;
    GetEncryptionType(enc);
    if (!enc.IsEmpty()) {
        line.Set(MsgProxy::ProxyEncryption) << enc;
        SendError(&line);
    }
    StrBuf expires;
    service->GetExpiration(expires);
    if (!expires.IsEmpty()) {
        line.Set(MsgProxy::ProxyCertExpires) << expires;
        SendError(&line);
    }
    // Both the broker level and the server's level must be high enough before this is sent.
    if (brokerLevel >= BrokerLevels::Chained && server.serverLevel >= ServerLevels::ChainedReports)
        InvokeOne("px-ReportVersion");
}

void Px::ProxyInfo(Error *e) {
    Error line;
    if (StrPtr *cwd = GetVar("cwd")) {
        line.Set(MsgProxy::CurrentDirectory) << *cwd;
        SendError(&line);
    }
    StrBuf addr;
    GetPeerAddress(NAF_NUMERIC | NAF_PORT, addr);
    line.Set(MsgProxy::ClientAddress) << addr;
    SendError(&line);
    ReportVersion(e);
    // Must follow the report lines: in the RPC layer's built-in table "release" ends the
    // receiver's dispatch loop.
    InvokeOne("release");
    // A send flushes by itself only after a pause, so the last lines could otherwise stay
    // buffered.
    FlushTransport();
}
