// Command handling: each client command is matched against the handlers
// of the connection's configuration and its actions carried out; the
// command log; the broker's own information lines.

#include <unistd.h>

#include "broker/broker.h"
#include "broker/msgbroker.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// The identification of the program (without the what-string marker).
const char kIdent[] = "Q9BROKER/LINUX26X86/2026.2/1";

// The "pid" of the command log: the thread that serves the connection (the
// process id itself where a process serves one connection), so the lines
// of concurrent connections stay apart.
int64_t ConnectionId() { return (int64_t)gettid(); }

}   // namespace

// The new configuration replaces config only after a complete load into a separate object. When
// both tries fail, the error and the collected diagnostics are dropped and config stays as it was;
// its stamps are untouched too, so a later call tries again while the file still differs.
void Broker::ReloadConfig() {
    if (!config.Changed()) return;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (attempt) usleep(100 * 1000);
        BrokerConfig fresh;
        StrBuf discarded;
        fresh.SetDiagnostics(&discarded);
        Error e;
        if (fresh.LoadFrom(config.configFile, &e)) {
            // The pointer aims at the local buffer and would be copied with the rest of the
            // object, so it is cleared first; otherwise config would keep the address of a
            // destroyed buffer.
            fresh.SetDiagnostics(nullptr);
            config = fresh;
            return;
        }
    }
}

// Refuses a client only when at least one altserver is configured: protocol 60 then sets e, while
// 61 passes. Without altservers any protocol passes.
void Broker::CheckClientVersion(const BrokerRequest &r, Error *e) {
    if (!config.altservers.Get(0) || r.clientProtocol > 60) return;
    PrepareOwnProtocol();
    e->Set(MsgBroker::ClientTooOld) << "2007.2";
}

bool Broker::ChainOld() const { return !server.ChainCapable() || !ChainCapable(); }

// Returns 1 only when the server gave a permission, stored as GotMaxPerm for ActionsFor. Both 0
// exits, an error and an empty permission, have already called Release, so the caller just stops.
int Broker::CheckAuth(StrDict &perms, Error *e) {
    StrBufDict vars;
    CopyClientVars(*this, vars, false);
    ConnectServer(e);
    StrBuf perm;
    if (!e->Test()) server.GetMaxPerm(vars, perm, e);
    if (e->Test()) {
        ReportToClient(e);
        Release();
        return 0;
    }
    if (!perm.IsEmpty()) {
        perms.SetVar("GotMaxPerm", perm);
        return 1;
    }
    Release();
    return 0;
}

int Broker::Pass(const BrokerRequest &r, BrokerAction &a, Error *e) {
    if (config.router && replicaLevel <= LevelNone) {
        StrBufDict vars;
        CopyClientVars(*this, vars, false);
        // A nonzero result from Route ends the command here, with or without an error: nothing is
        // forwarded below and no Action line is logged. Otherwise the vars that Route was given
        // are forwarded instead of this object.
        if (Route(r, vars, e)) {
            if (e->Test()) ReportToClient(e);
            return 0;
        }
        LogAction(r, a);
        // Under selective redirection (0) this makes HandleCommand turn a later redirect into a
        // pass.
        redirectAllowed = 0;
        return ForwardCommand(vars, r, a, e);
    }
    LogAction(r, a);
    redirectAllowed = 0;
    return ForwardCommand(*this, r, a, e);
}

// Serves BA_RESPOND as well; only the message template differs. The 0 result keeps HandleCommand
// from adding the broker's own lines when this was the last action.
int Broker::Reject(const BrokerRequest &r, const BrokerAction &a, Error *) {
    LogAction(r, a);
    PrepareOwnProtocol();
    Error m;
    if (a.code == BA_REJECT) m.Set(MsgBroker::Reason) << a.message;
    else m.Set(MsgBroker::Message) << a.message;
    ReportToClient(&m);
    return 0;
}

int Broker::Redirect(const BrokerRequest &r, const BrokerAction &a, Error *e) {
    // On a router, a redirect that names no altserver goes to the configured target, even if the
    // action carries an address. The target is set again because an earlier action may have
    // changed it.
    if (a.altserver.IsEmpty() && config.router) {
        target.Set(config.target);
        LogAction(r, a);
        return ForwardCommand(*this, r, a, e);
    }
    // A matching altserver wins over the address. An unknown name falls back to the address if
    // there is one, except "random" on a router, which is reported as an error.
    const AltServer *alt = config.altservers.Choose(a.altserver);
    StrBuf to;
    if (alt) {
        to.Set(alt->target);
    } else if ((config.router && a.altserver == "random") || a.address.IsEmpty()) {
        // A router with no altserver at all has nowhere to send "random".
        Error m;
        if (config.router && a.altserver == "random") m.Set(MsgBroker::NoWorkspaceServers);
        else m.Set(MsgBroker::NoSuchAltServer) << a.altserver;
        ReportWithAdmin(&m);
        return 0;
    } else {
        to.Set(a.address);
    }
    // LogAction prints target, so it has to be set first. A failed choice has returned above with
    // target unchanged and no Action line.
    target.Set(to);
    LogAction(r, a);
    return ForwardCommand(*this, r, a, e);
}

// The request and target are set up before the first check or log line, and the broker's own lines
// come after the last action. The request member points at the local r, so every return after that
// assignment clears it; a new exit must do the same.
void Broker::HandleCommand(Error *e, bool release) {
    StrPtr *func = GetVar("func", e);
    if (!func) return;
    bool routing = config.router && *func == "user-routing";
    bool brokerCommand = *func == "user-broker" || routing;
    bool infoCommand = *func == "user-info";
    unicode = GetVar("unicode") != nullptr;
    flags &= ~CF_CMD_TAG;
    if (GetVar("tag")) flags |= CF_CMD_TAG;

    BrokerRequest r = RequestOfThisMessage();
    request = &r;
    // Redirect may have moved target for an earlier command, so each command starts from the
    // configured server.
    target.Set(config.target);

    CheckClientVersion(r, e);
    if (e->Test()) {
        ReportToClient(e);
        Release();
        request = nullptr;
        return;
    }

    std::vector<CommandHandler> handlers = config.Match(r);
    // Match supplies a pass handler when nothing matches, so handlers[0] exists. Only this first
    // match gets a Config line, even when BA_CONTINUE leads on to others.
    LogConfig(r, handlers[0]);
    // With this starting value the loop ends if the first handler yields no actions; starting from
    // BA_CONTINUE would try the next handler.
    int lastCode = BA_REJECT;
    int lastResult = 0;
    for (const CommandHandler &h : handlers) {
        StrBufDict perms;
        if (h.checkauth && !CheckAuth(perms, e)) {
            request = nullptr;
            return;
        }
        std::vector<BrokerAction> actions = config.ActionsFor(h, r, &perms, e);
        if (e->Test()) {
            ReportToClient(e);
            Release();
            request = nullptr;
            return;
        }
        for (BrokerAction &a : actions) {
            // Pedantic redirection (1) keeps every redirect, while selective (0) keeps one only as
            // long as redirectAllowed is set. The action is changed in place, so the log shows
            // PASS as well.
            if (a.code == BA_REDIRECT && config.redirection == 0 && !redirectAllowed) {
                a.code = BA_PASS;
                a.message.Clear();
            }
            lastCode = a.code;
            switch (a.code) {
            case BA_PASS:
            case BA_ROUTE:
            case BA_REWRITE:
                // For user-broker and user-routing nothing is forwarded; this 1 stands in for a
                // successful forward and lets the broker answer after the loop.
                lastResult = 1;
                if (!brokerCommand) lastResult = Pass(r, a, e);
                break;
            case BA_REJECT:
            case BA_RESPOND: lastResult = Reject(r, a, e); break;
            case BA_REDIRECT:
                lastResult = 1;
                if (!brokerCommand) lastResult = Redirect(r, a, e);
                break;
            default: break;
            }
        }
        // The last action decides: PASS then CONTINUE goes on to the next handler, CONTINUE then
        // PASS stops here.
        if (lastCode != BA_CONTINUE) break;
    }
    // For user-info the broker adds its lines here only if the server or the client side lacks
    // chain support.
    if (lastResult == 1 && !routing && (brokerCommand || (infoCommand && ChainOld()))) BrokerInfo(e);
    else if (lastResult == 1 && routing) ListRoutes(e);
    LogCompleted();
    request = nullptr;
    // The release argument governs this normal end alone; the failure exits above release the
    // connection whatever its value.
    if (release) Release();
}

// Reads the message currently held along with the connection's state, so it must run while that
// message is still current.
BrokerRequest Broker::RequestOfThisMessage() {
    std::vector<StrRef> args;
    for (int i = 0; i < GetArgc(); i++) args.emplace_back(*GetArgv(i));
    return BrokerRequest(*this, args, ConnectionAddress(PEER), clientLevel, apiLevel, proxyLevel, brokerLevel,
                         clientAddress, peerAddress, port.IsEmpty() ? nullptr : &port);
}

// The line names two commands: LogPrefix gives the refused one, relayedFunc the one in progress,
// with target as the server of that relay. The refused message is neither matched against handlers
// nor forwarded here.
void Broker::RefuseInRelay() {
    BrokerRequest r = RequestOfThisMessage();
    // Logged whatever the debug level: a client tried to slip a message
    // past the policy.
    StrBuf line;
    LogPrefix(r, line);
    line.Append("Refused: sent while '");
    line.Append(relayedFunc);
    line.Append("' was relayed to [");
    line.Append(target);
    line.Append("] ");
    LogLine(line);
    Error m;
    m.Set(MsgBroker::RelayRefused) << r.function << relayedFunc;
    ReportToClient(&m);
}

// ---- the broker's own lines ----

void Broker::BrokerInfo(Error *e) {
    bool brokerCommand = request && request->function == "user-broker";
    if (brokerCommand) {
        // Plain arguments of any number; any option is a usage error, and
        // then no information follows.
        for (const StrBuf &a : request->argv) {
            // A lone "-" or an empty string is too short to be an option and counts as a plain
            // argument, while "-s" gets the usage error.
            if (a.Length() < 2 || a.Text()[0] != '-') continue;
            Error u;
            u.Set(MsgBroker::BrokerUsage);
            PrepareOwnProtocol();
            ReportToClient(&u);
            return;
        }
    }
    PrepareOwnProtocol();
    StrBuf encryption, expires;
    const StrBuf &address = ConnectionAddress(OWN_NAMED);
    const StrBuf &peer = ConnectionAddress(PEER_PORT);
    GetEncryptionType(encryption);
    GetExpiration(expires);
    StrBuf cwd;
    if (request) cwd.Set(request->cwd);

    bool serverCapable = server.ChainCapable();
    bool capableProxy = (flags & CF_PROXY) && proxyLevel >= ProxyLevels::BrokerChains;
    bool capableBroker = (flags & CF_BROKER) && brokerLevel >= BrokerLevels::Chained;
    bool viaInfoStat = serverCapable && (capableProxy || capableBroker);
    bool plainClient = !(flags & (CF_PROXY | CF_BROKER));
    // The server's fields go to a plain client or to a chain-capable proxy or broker. Behind an
    // older proxy alone, both this and viaInfoStat are false, so only the broker's own fields are
    // sent.
    bool passServer = serverCapable && (plainClient || capableProxy || capableBroker);

    if (flags & (CF_TAG | CF_CMD_TAG)) {
        if (brokerCommand) {
            SetVar("cwd", cwd);
            SetVar("clientAddress", peer);
        }
        SetVar("brokerAddress", address);
        if (!encryption.IsEmpty()) SetVar("brokerEncryption", encryption);
        if (!expires.IsEmpty()) SetVar("brokerCertExpire", expires);
        SetVar("brokerVersion", StrRef(kIdent));
        if (passServer && !brokerCommand) {
            StrRef name, value;
            // The server's func is left out because Invoke below names the call being made.
            for (int i = 0; server.GetVar(i, name, value); i++)
                if (name != "func") SetVar(name, value);
        }
        Invoke(viaInfoStat ? "px-InfoStat" : "client-FstatInfo");
        return;
    }
    Error m;
    if (brokerCommand) {
        if (!cwd.IsEmpty()) {
            m.Set(MsgBroker::InfoDir) << cwd;
            ReportToClient(&m);
        }
        m.Set(MsgBroker::InfoClient) << peer;
        ReportToClient(&m);
    }
    m.Set(MsgBroker::InfoAddress) << address;
    ReportToClient(&m);
    if (!encryption.IsEmpty()) {
        m.Set(MsgBroker::InfoEncryption) << encryption;
        ReportToClient(&m);
    }
    if (!expires.IsEmpty()) {
        m.Set(MsgBroker::InfoCertExpires) << expires;
        ReportToClient(&m);
    }
    m.Set(MsgBroker::InfoVersion) << kIdent;
    ReportToClient(&m);
    // A chain-capable proxy or broker in front gets this closing call; for a plain client the
    // version line is the last.
    if (viaInfoStat) Invoke("px-ReportVersion");
    (void)e;
}

// ---- the command log ----

void Broker::LogLine(const StrPtr &line) {
    Error m;
    m.Set(MsgBroker::LogEntry) << line;
    LogReport(m);
}

namespace {

// A client's text in the log: control bytes and "%" encoded, so a name
// with a newline cannot make a line of its own, and a literal "%0A" stays
// apart from an encoded newline.
void AppendEncoded(StrBuf &out, const StrPtr &text) { StrOps::EncodeNonPrintable(text, out, true); }

}   // namespace

// Replaces what out held and ends in a quote and a space, after which callers append their text.
// User ann in workspace ws running user-sync on a.c gives: date pid 4711 ann@ws, the client
// address, [prog/version] 'user-sync a.c'.
void Broker::LogPrefix(const BrokerRequest &r, StrBuf &out) {
    char date[DateTime::DateTimeBufSize];
    DateTime::Fmt(DateTime::Now(), date);
    out.Set(date);
    out.Append(" pid ");
    out.Append((int64_t)ConnectionId());
    out.Extend(' ');
    AppendEncoded(out, r.user);
    out.Extend('@');
    AppendEncoded(out, r.workspace);
    out.Extend(' ');
    AppendEncoded(out, r.clientAddress);
    out.Append(" [");
    AppendEncoded(out, r.prog);
    out.Extend('/');
    AppendEncoded(out, r.version);
    out.Append("] '");
    AppendEncoded(out, r.function);
    if (r.Argc()) {
        // The argv vector keeps raw pointers into these strings, so they are created at full count
        // first; growing the vector later could move them and leave the pointers dangling.
        std::vector<StrBuf> encoded(r.argv.size());
        std::vector<const char *> argv;
        for (size_t i = 0; i < r.argv.size(); i++) {
            AppendEncoded(encoded[i], r.argv[i]);
            argv.push_back(encoded[i].Text());
        }
        StrBuf joined;
        StrOps::JoinShortened(joined, r.Argc(), argv.data(), 512, ' ', nullptr);
        out.Extend(' ');
        out.Append(joined);
    }
    out.Append("' ");
}

// Runs before any action, so it shows the configured server and the action from the file.
// LogAction shows what was carried out: Config [REDIRECT] can be followed by Action [PASS].
void Broker::LogConfig(const BrokerRequest &r, const CommandHandler &h) {
    if (Tunables::Get(DT_SERVER) < 1) return;
    StrBuf line;
    LogPrefix(r, line);
    line.Append("Config: [");
    line.Append(BrokerActionName(h.action));
    line.Append("] [");
    line.Append(target);
    line.Append("] ");
    LogLine(line);
}

void Broker::LogAction(const BrokerRequest &r, const BrokerAction &a) {
    if (Tunables::Get(DT_SERVER) < 1) return;
    StrBuf line;
    LogPrefix(r, line);
    line.Append("Action: [");
    line.Append(BrokerActionName(a.code));
    line.Append("] [");
    line.Append(target);
    line.Append("] ");
    LogLine(line);
}

// Carries no request details; the pid ties it to the command's earlier lines. Commands that leave
// HandleCommand early get no such line.
void Broker::LogCompleted() {
    if (Tunables::Get(DT_SERVER) < 1) return;
    char date[DateTime::DateTimeBufSize];
    DateTime::Fmt(DateTime::Now(), date);
    StrBuf line(date);
    line.Append(" pid ");
    line.Append((int64_t)ConnectionId());
    line.Append(" completed.");
    LogLine(line);
}
