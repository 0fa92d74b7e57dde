// Request handler: client messages, error reporting, callback tokens, the
// command-start and completion lines, the reject list and the server log.
#include <unistd.h>
#include <cstring>
#include <vector>

#include "db/env.h"
#include "dm/dm.h"
#include "dm/dmlabelcontents.h"
#include "dm/dmservices.h"
#include "net/netendpoint.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhprogress.h"
#include "server/frame/rhservice.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/frame/slogrh.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/timer.h"
#include "support/tunables.h"
#include "sys/resourceusage.h"

void Rh::SendText(const StrPtr &text) {
    SetVar("data", text);
    Invoke("client-OutputText");
}

// Empties e once it is formatted, so a caller that must act on the error has to test it before
// this call.
void Rh::SendErrorText(Error *e) {
    StrBuf data;
    e->Fmt(data, Error::EF_NEWLINE);
    e->Clear();
    SetVar("data", data);
    Invoke("client-OutputText");
}

void Rh::SendErrorPause(Error *e) {
    StrBuf data;
    e->Fmt(data, Error::EF_NEWLINE);
    e->Clear();
    SetVar("data", data);
    Invoke("client-ErrorPause");
}

// Sends e in a form the client's level can take, logs it when it is serious enough, and leaves it
// empty. The worst error is kept before translation adds its arguments, and translation comes
// before formatting, which uses them.
void Rh::ReportError(Error *e) {
    if (e->GetSeverity() == E_EMPTY) return;
    KeepWorstError(e);
    RhLocalizeError(this, e);
    RhLogError(this, e);

    int level = clientLevel;
    // The limit applies to e itself, after RhLogError has seen it whole, so the copy logged
    // further down is taken from the limited error.
    if (level < ClientLevels::ManyMessages) e->LimitMessages(8);
    // Inside this range the client gets one "data" text and one of three callbacks: infos are
    // picked out first, then the level decides between the marshalled and the formatted form.
    // Levels outside it get the error as separate variables with client-Message.
    if (level >= LevelFirst && level < ClientLevels::ClientMessage) {
        StrBuf data;
        if (e->IsInfo()) {
            e->Fmt(data, Error::EF_PLAIN);
            SetVar("data", data);
            if (e->GetGeneric()) SetVar("level", e->GetGeneric());
            Invoke("client-OutputInfo");
        } else if (level >= ClientLevels::BinaryErrors) {
            e->MarshallText(data);
            SetVar("data", data);
            Invoke("client-HandleError");
        } else {
            if (e->IsWarning()) SetVar("warning");
            e->Fmt(data, Error::EF_NEWLINE);
            SetVar("data", data);
            Invoke("client-OutputError");
        }
    } else {
        e->Marshall1(*this, level >= ClientLevels::ErrorFormats);
        Invoke("client-Message");
    }

    // A fatal error is logged and counted for the track report. A failed one is logged only if one
    // of its messages is an EV_FAULT of the MsgServer group, so ordinary command failures stay out
    // of the log. From debug level 4 on, warnings and worse are logged too.
    bool log = false;
    if (e->IsFatal()) {
        log = true;
        fatalErrors++;
    } else if (e->GetSeverity() == E_FAILED) {
        for (int i = 0; i < e->GetErrorCount(); i++) {
            const ErrorId *id = e->GetId(i);
            if (id->Generic() == EV_FAULT && id->Group() == MsgServer::Group) log = true;
        }
    }
    if (e->GetSeverity() >= E_WARN && Tunables::Get(DT_SERVER) >= 4) log = true;
    if (log) {
        // LogError adds its own messages to the error it is given, so it works on a copy.
        Error copy = *e;
        LogError(&copy);
    }
    e->Clear();
}

// Waits until the commits behind the pending message are durable, and answers whether it may go
// out. The flag marks the wait as running: reporting a failure sends a message itself, and a
// nested call then returns true at once instead of waiting again.
bool Rh::MaySend() {
    if (awaitingDurable || !dm) return true;
    Error we;
    awaitingDurable = true;
    dm->Env()->AwaitDurable(&we);
    if (we.Test()) {
        // What the message holds was read from a commit that may be lost.
        Error cause = we;
        // The pending data is dropped before the report is built; done afterwards, this would drop
        // the report too. ReportError empties we, hence the copy in cause, which stays behind as
        // the send error and makes the answer false.
        ClearSend();
        ReportError(&we);
        FlushTransport();
        *GetSendError() = cause;
    }
    awaitingDurable = false;
    return !GetSendError()->Test();
}

// Callers must go by the return value, as e is empty again after a report.
bool Rh::ReportIfError(Error *e) {
    if (!e->Test()) return false;
    ReportError(e);
    return true;
}

// Only sets variables: nothing is invoked, and e is not cleared, so the caller still has to deal
// with it.
void Rh::SetErrorVars(Error *e) {
    if (clientLevel < ClientLevels::ErrorVars) {
        StrBuf data;
        e->Fmt(data, Error::EF_PLAIN);
        SetVar("data", data);
    } else {
        e->Marshall1(*this, true);
    }
}

void Rh::FormatLocalized(const ErrorId &id, StrBuf &out) {
    // The client's language's format from db.message, else the plain one
    // (also when the table cannot be read: the log tells why).
    Error e;
    if (RhLocalizedFormat(this, id, out, &e)) return;
    // Does nothing when the row was merely missing, because e is then unset.
    RhLogLocalizerFailure(this, &e);
    Error::StripLiterals(id.fmt, out);
}

void Rh::SetServerAddressVar() {
    StrBuf addr;
    if (GetServerAddress(addr)) SetVar("serverAddress", addr);
}

// --- Callback tokens --------------------------------------------------

namespace {

// Compares without stopping at the first difference.
bool SameToken(const StrPtr &a, const StrPtr &b) {
    if (a.Length() != b.Length()) return false;
    unsigned char diff = 0;
    // A differing pair leaves bits in diff that later equal pairs cannot clear: 'a' ^ 'b' is 3,
    // and 3 | 0 stays 3.
    for (int i = 0; i < a.Length(); i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

}   // namespace

// Joins the callback's name, the client level, the optional values and the secret in a fixed order
// and hashes them. SetFunc2 and CheckFunc2 both come through here, so a change to the order or the
// pieces changes both sides at once. A text counts only together with a state; extra counts by
// itself.
void Rh::Func2Digest(const char *callback, const StrPtr *state, const StrPtr *text, const StrPtr *extra, StrBuf &out) {
    StrBuf in;
    in.Append(callback);
    in.Append(StrNum(clientLevel));
    if (state) {
        in.Append(*state);
        if (text) in.Append(*text);
    }
    if (extra) in.Append(*extra);
    in.Append(privateId);
    MD5 md5;
    md5.Update(in);
    out.Clear();
    md5.Final(out);
}

// Number 0 stands for no state, and text is then left out of the digest too. With number 7 the
// digest holds "7", so the client has to send back state "7", with the same text as "user" and the
// same extra as "depotRec", for CheckFunc2 to accept the callback.
void Rh::SetFunc2(const char *callback, int number, const StrPtr *text, const StrPtr *extra) {
    StrBuf token;
    StrNum n(number);
    Func2Digest(callback, number ? &n : nullptr, text, extra, token);
    SetVar("func2", token);
}

void Rh::CheckFunc2(const char *callback, Error *e) { CheckFunc2(callback, nullptr, e); }

void Rh::CheckFunc2(const char *callback, const StrPtr *bound, Error *e) {
    // Failures the client reported come first: the callback is refused before its token is even
    // looked at.
    if (clientFailures) {
        e->Set(MsgServer::ClientFailed);
        return;
    }
    StrPtr *func2 = GetVar("func2", e);
    if (e->Test()) return;
    // A bound text carries every value the token covers, a "state" among
    // them when the callback has one.
    StrPtr *state = bound ? nullptr : GetVar("state");
    // Looked up only with a state, matching the rule in Func2Digest that text counts only then.
    StrPtr *user = state ? GetVar("user") : nullptr;
    const StrPtr *extra = bound ? bound : GetVar("depotRec");
    StrBuf expected;
    Func2Digest(callback, state, user, extra, expected);
    // Without a secret no token can be trusted.
    if (privateId.IsEmpty() || !SameToken(expected, *func2)) e->Set(MsgServer::IllegalUsage);
}

// --- Command lifecycle ------------------------------------------------

void Rh::PrepareMonitorRow(bool enabled) {
    int level = settings->Monitor();
    if (level <= 0 || !dm) return;
    if (!monitorRow) {
        monitorRow = new RhMonitor(dm->Env(), level, enabled);
        return;
    }
    monitorRow->ResetTerminateClock();
    monitorRow->SetEnabled(enabled);
}

int Rh::BeginCommand(Error *e) {
    // Has to come first, since LogCommandStart looks at monitorRow to decide whether the command
    // is measured and gets a row.
    PrepareMonitorRow(true);
    LogCommandStart(e);
    return e->Test() ? 1 : 0;
}

// Restarts each measure the track report draws on, so that a later command on the same connection
// is not charged with the work of an earlier one.
void Rh::ResetUsage() {
    fatalErrors = 0;
    failedPasswords = 0;
    if (commandTimer) commandTimer->Start();
    if (commandUsage) commandUsage->Start();
    ClearStats();
    if (dm) dm->Env()->ClearStats();
    if (locks) locks->StartTiming();
    if (services) services->ResetRemoteStats();
}

// Notes the client's program and version, then, if something will use them, starts the timers,
// builds the command's log line and writes its monitor row. User, client and arguments are read
// from the connection's variables here and kept in members for the end of the command.
void Rh::LogCommandStart(Error *e) {
    StrPtr *f = GetVar("func");
    StrBuf func(f ? *f : StrRef("unknown"));
    StrPtr *prog = GetVar("prog");
    StrPtr *version = GetVar("version");
    RhLogCommand(this, LE_CMD_START);
    // The log file system's free space is checked at server debug level
    // above 0 once disk-space checks exist.
    if (prog) clientProgram.Set(*prog);
    if (version) clientVersion.Set(*version);
    else if (clientVersion.IsEmpty()) {
        // Reached only when no version was sent now or earlier on this connection; an API level of
        // 80 gives "v80".
        clientVersion.Set("v");
        clientVersion.Append(StrNum(apiLevel));
    }
    int serverDebug = Tunables::Get(DT_SERVER);
    int serverTrack = settings ? settings->TrackLevel() : 0;
    // With no monitor row, tracking or debug output, nothing is measured. commandTimer then stays
    // null, which is what EndCommand and ReportCompletion test before doing their part.
    if (!monitorRow && trackLevel == 0 && serverTrack == 0 && serverDebug < 1) {
        outerCommand.Set(func);
        return;
    }
    if (!commandTimer) commandTimer = new Timer;
    if (!commandUsage) commandUsage = new ResourceUsage;
    ResetUsage();
    // Must be worked out before outerCommand is overwritten. The second of two "user-export"
    // commands in a row counts as a repeat, while other functions repeat without being marked
    // unless their name starts with "rmt-".
    repeatCommand = func == outerCommand && (func.StartsWith("rmt-", 4) || func == "user-export");
    outerCommand.Set(func);

    StrPtr *c = GetVar("client");
    StrRef clientName = c && !c->IsEmpty() ? StrRef(*c) : StrRef("unknown");
    StrRef hostName = isBackground            ? StrRef("background")
                      : peerAddress.IsEmpty() ? StrRef("unknown")
                                              : StrRef(peerAddress);
    StrPtr *u = GetVar("user");
    StrRef userName = u ? StrRef(*u) : StrRef("unknown");

    char date[DateTime::DateTimeBufSize];
    DateTime::Fmt(DateTime::Now(), date);
    // The finished text reads, after the date, like: pid 41 ann@ws background [prog/v80]
    // 'user-info'. It is kept as a member because ReportCompletion puts it in front of the track
    // text.
    commandText.Clear();
    commandText.Append(date);
    commandText.Append(" pid ");
    commandText.Append(StrNum((int64_t)getpid()));
    commandText.Append(" ");
    commandText.Append(userName);
    commandText.Append("@");
    commandText.Append(clientName);
    commandText.Append(" ");
    commandText.Append(hostName);
    if (proxied) {
        commandText.Append("/");
        commandText.Append(clientAddress);
    }
    StrBuf appText(clientProgram);
    appText.Append("/");
    appText.Append(clientVersion);
    commandText.Append(" [");
    commandText.Append(appText);
    commandText.Append("] '");
    commandText.Append(func);
    int argc = GetArgc();
    // Marks where the arguments begin, so they can be cut out for the monitor row. If the text is
    // 50 long here, the blank takes position 50 and the arguments start at 51; without arguments
    // the cut is empty. The cut is made before the closing quote is added.
    int argStart = commandText.Length();
    if (argc > 0) {
        commandText.Append(" ");
        argStart++;
        // The arguments are replaced in commandText itself, and argText is cut from that, so the
        // log line and the monitor row both show the placeholder.
        if (func.StartsWith("user-passw", 10)) {
            commandText.Append("(hidden)");
        } else {
            StrBuf args;
            std::vector<StrRef> list;
            for (int i = 0; i < argc; i++) list.push_back(StrRef(*GetArgv(i)));
            StrOps::JoinShortened(argc, list.data(), 512, 32, args);
            commandText.Append(args);
        }
    }
    StrBuf argText(commandText.Text() + argStart, commandText.Length() - argStart);
    commandText.Append("'");
    // Debug levels 1 to 3 leave out repeated commands; from 4 on each one is logged.
    if ((serverDebug > 0 && !repeatCommand) || serverDebug > 3) {
        Error line;
        line.Set(MsgServer::PlainText) << commandText;
        settings->GetErrorLog().Report(&line, ErrorLog::REPORT_FULL);
    }
    if (monitorRow) {
        monitorRow->StartRow(getpid(), userName, clientName, StrRef(appText),
                             proxied ? StrRef(clientAddress) : hostName, func, argText, DateTime::Now(),
                             isBackground != 0, e);
        // Kept so that EndCommand can write the idle row with the same identity without reading
        // the connection's variables again.
        monitorUser.Set(userName);
        monitorClient.Set(clientName);
        monitorApp.Set(appText);
        monitorHost.Set(proxied ? StrRef(clientAddress) : hostName);
    }
}

namespace {

// A null timer is written as 0 seconds, and without usage the text ends after the seconds.
void AppendStamp(StrBuf &out, const char *what, const Timer *timer, const ResourceUsage *usage) {
    char date[DateTime::DateTimeBufSize];
    DateTime::Fmt(DateTime::Now(), date);
    out.Append(date);
    out.Append(" pid ");
    out.Append(StrNum((int64_t)getpid()));
    out.Append(what);
    AppendSeconds(out, timer ? timer->Time() : 0);
    out.Append("s ");
    if (usage) usage->Fmt(out);
}

}   // namespace

void Rh::ReportComputeEnd(Error *, const NetEstimates *est) {
    if (Tunables::Get(DT_SERVER) > 2 && commandTimer) {
        StrBuf text;
        AppendStamp(text, " compute end ", commandTimer, commandUsage);
        Error line;
        line.Set(MsgServer::PlainText) << text;
        if (est) {
            line.Set(MsgServer::NetworkEstimates)
                << est->filesAdded << est->filesUpdated << est->filesDeleted << est->bytesAdded << est->bytesUpdated;
        }
        settings->GetErrorLog().Report(&line, ErrorLog::REPORT_FULL);
    }
    // Unlike the line above, these log calls depend neither on the debug level nor on a running
    // timer.
    RhLogCommand(this, LE_CMD_COMPUTE);
    if (est)
        RhLogEstimates(this, est->filesAdded, est->filesUpdated, est->filesDeleted, est->bytesAdded, est->bytesUpdated,
                       0);
}

void Rh::ReportCompletion(Error *) {
    if (!commandTimer) return;
    int s = Tunables::Get(DT_SERVER);
    int64_t elapsed = commandTimer->Time();
    int cpu = commandUsage ? commandUsage->CpuTime() : 0;
    // Matters at debug level 1 only, where a command earns its line by being slow: an elapsed
    // value of 60001 or a cpu value of 1001 is enough, exactly 60000 and 1000 are not.
    bool past = elapsed > 60000 || cpu > 1000;
    bool line = false;
    // Levels above 3 or below -1 log each command, repeats included; levels 0 and -1 log none.
    if (s > 3 || s < -1) line = true;
    else if (s == 2 || s == 3 || (s == 1 && past)) line = !repeatCommand;
    if (line) {
        StrBuf text;
        AppendStamp(text, " completed ", commandTimer, commandUsage);
        Error msg;
        msg.Set(MsgServer::PlainText) << text;
        settings->GetErrorLog().Report(&msg, ErrorLog::REPORT_FULL);
    }
    // The two track levels are judged separately: the report for trackLevel goes to the client,
    // the one for the settings' level to the server log.
    if (trackLevel != 0 && TrackExceeds(trackLevel)) {
        StrBuf text;
        AppendTrackText(trackLevel, text);
        SendText(text);
    }
    int r = settings->TrackLevel();
    if (r != 0 && TrackExceeds(r)) {
        RhLogTrack(this);
        StrBuf text;
        AppendTrackText(r - 1, text);
        Error msg;
        msg.Set(MsgServer::CommandAndText) << commandText << text;
        settings->GetErrorLog().Report(&msg, ErrorLog::REPORT_FULL);
    }
}

// Closes what LogCommandStart opened. The log entry and the label drop happen for each command;
// the rest needs the timer, so a second call, or one for an unmeasured command, ends early.
void Rh::EndCommand(Error *e) {
    RhLogCommand(this, LE_CMD_END);
    // The next command reads autoreload labels afresh.
    if (services) services->Labels().DropAutoreload();
    if (!commandTimer) return;
    if (monitorRow) {
        // A failure to update the row stays in this local error and does not touch the caller's e.
        Error me;
        // Below level 2 the row goes away with the command; from 2 on it is rewritten as "IDLE",
        // so the connection stays listed between commands.
        if (settings->Monitor() < 2) monitorRow->DeleteRow(getpid(), &me);
        else
            monitorRow->StartRow(getpid(), monitorUser, monitorClient, monitorApp, monitorHost, StrRef("IDLE"),
                                 StrRef("none"), DateTime::Now(), isBackground != 0, &me);
    }
    ReportCompletion(e);
    // Only after ReportCompletion, which reads both objects. The null pointer then marks that no
    // measured command is running.
    delete commandTimer;
    commandTimer = nullptr;
    delete commandUsage;
    commandUsage = nullptr;
}

// One measure over its threshold is enough. The base class's test is called with its class name,
// as a plain call would enter this method again.
bool Rh::TrackExceeds(int level) {
    if (level == 0) return false;
    // The thresholds per measure come with the tracking tables; what the
    // connection and the lock set report is known already.
    if (Rpc::TrackExceeds(level)) return true;
    if (dm && dm->Env()->HasTracking(level)) return true;
    if (locks && locks->AnyOverThreshold(level)) return true;
    if (services && services->RemoteStatsExceed(level)) return true;
    return false;
}

// The two counters add one line each, however high they are. It has to run before EndCommand
// deletes the timer and the usage, or their lines are missing.
void Rh::AppendTrackText(int level, StrBuf &out) {
    if (fatalErrors) out.Append("--- exited on fatal server error\n");
    if (failedPasswords) out.Append("--- failed authentication check\n");
    if (commandTimer) {
        out.Append("--- lapse ");
        AppendSeconds(out, commandTimer->Time());
        out.Append("s\n");
    }
    if (commandUsage) {
        out.Append("--- usage ");
        commandUsage->Fmt(out);
        out.Append("\n");
    }
    TrackReport(level, out);
    if (dm) dm->Env()->TrackingText(level, out);
    if (locks) locks->ReportTimes(level, out);
    if (services) services->AppendRemoteStats(level, out);
}

// --- Reject list --------------------------------------------------------

bool Rh::CheckRejectList(const StrPtr &program, const StrPtr *version, Error *e) {
    const StrPtr &list = settings->Text(ST_REJECT_LIST);
    if (list.IsEmpty()) return false;
    // A program named q9d passes whatever the list holds.
    if (!StrPtr::CCompare(program.Text(), "q9d")) return false;
    const char *p = list.Text();
    const char *end = list.End();
    char sep = ',';
    // In "separator=;foo;bar" the character at index 10 becomes the separator and reading starts
    // at index 11, with "foo". A bare "separator=" has no such character and is read as an
    // ordinary entry.
    if (list.StartsWith("separator=", 10) && list.Length() > 10) {
        sep = p[10];
        p += 11;
    }
    auto skipSepsAndBlanks = [&]() {
        while (p < end && (*p == sep || *p == ' ' || *p == '\t')) p++;
    };
    // Ends only at a separator, so blanks inside or after a name remain part of it.
    auto word = [&](StrBuf &out) {
        const char *s = p;
        while (p < end && *p != sep) p++;
        out.Set(s, (int)(p - s));
    };
    bool blocked = false;
    while (p < end && !blocked) {
        while (p < end && (*p == ' ' || *p == '\t')) p++;
        if (p >= end) break;
        StrBuf name;
        word(name);
        skipSepsAndBlanks();
        StrBuf ver;
        bool hasVersion = false;
        // The length test keeps memcmp within the list when fewer than 8 characters are left.
        if (end - p >= 8 && !memcmp(p, "version=", 8)) {
            p += 8;
            while (p < end && (*p == ' ' || *p == '\t')) p++;
            word(ver);
            hasVersion = true;
            skipSepsAndBlanks();
        }
        // Happens when the list starts with a separator. The position has already moved past it,
        // so the loop still advances.
        if (name.IsEmpty()) continue;
        // A client that sent no version is not caught by an entry that asks for one.
        if (hasVersion && !(version && version->Contains(ver))) continue;
        if (program.Contains(name)) blocked = true;
    }
    if (!blocked) return false;
    e->Set(MsgServer::AppBlocked) << program;
    SetStop();
    return true;
}

// --- Server log ---------------------------------------------------------

void Rh::LogError(Error *e) {
    StrPtr *func = GetVar("func");
    if (func) e->Set(MsgServer::OperationFault) << *func;
    StrBuf pid("Pid ");
    pid.Append(StrNum((int64_t)getpid()));
    e->Set(MsgServer::PlainText) << pid;
    char date[DateTime::DateTimeBufSize];
    DateTime::Fmt(DateTime::Now(), date);
    e->Set(MsgServer::DateLine) << date;
    settings->GetErrorLog().Report(e, ErrorLog::REPORT_FULL);
}

// Adds to the caller's e just as LogError does, but without the date.
void Rh::LogInfo(Error *e) {
    StrPtr *func = GetVar("func");
    if (func) e->Set(MsgServer::OperationInfo) << *func;
    StrBuf pid("Pid ");
    pid.Append(StrNum((int64_t)getpid()));
    e->Set(MsgServer::PlainText) << pid;
    settings->GetErrorLog().Report(e, ErrorLog::REPORT_FULL);
}

// The first source that has a value wins, from the address the client gave down to the
// connection's local one; out is left alone when none has.
bool Rh::GetServerAddress(StrBuf &out) {
    if (!clientServerAddress.IsEmpty()) {
        out.Set(clientServerAddress);
        return true;
    }
    // With an authentication server, the address it returned for the
    // caller comes here once the caller context exists.
    if (!settings->Text(ST_AUTH_ID).IsEmpty()) {
        out.Set(settings->Text(ST_AUTH_ID));
        return true;
    }
    if (!settings->ClusterId().IsEmpty()) {
        out.Set(settings->ClusterId());
        return true;
    }
    NetEndPoint *ep = service->GetEndpoint();
    // An endpoint that is only a port, such as 2000, has no ':' and names no host, so the
    // connection's local address is tried instead.
    if (ep && strchr(ep->GetAddress().Text(), ':')) {
        out.Set(ep->GetAddress());
        return true;
    }
    StrBuf local;
    GetAddress(0, local);
    if (!local.IsEmpty()) {
        out.Set(local);
        return true;
    }
    return false;
}
