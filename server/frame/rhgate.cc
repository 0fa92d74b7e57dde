// The command gate: every command passes it before it touches data. It
// reads the identity the client sent with the command, checks the client
// program and protocol, makes the command's caller context (user, groups,
// protections, limits, workspace), authenticates the user with one
// challenge per connection and user, and ends with the pre-command
// triggers. Then the permission checks of commands that take no files.
#include "server/frame/rhgate.h"

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/dmusers.h"
#include "dm/msgcaller.h"
#include "dm/msgdm.h"
#include "dm/msgfileargs.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "server/auth/rh2fa.h"
#include "server/auth/rhlogin.h"
#include "server/frame/msggate.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhservice.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "server/replica/rhremote.h"
#include "support/mangle.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/timer.h"
#include "support/tunables.h"

bool RhSameProof(const StrPtr &expected, const StrPtr &given) {
    if (expected.IsEmpty() || expected.Length() != given.Length()) return false;
    unsigned char diff = 0;
    for (int i = 0; i < expected.Length(); i++) diff |= (unsigned char)(expected[i] ^ given[i]);
    return diff == 0;
}

namespace {

bool YesUnlessNo(const StrPtr *v) { return v && *v != "no"; }

int LimitRequest(Rh *rh, const char *name) {
    StrPtr *v = rh->GetVarCCompare(name);
    return v && !v->IsEmpty() ? v->Atoi() : 0;
}

bool IsLoginFunction(const StrPtr &func, bool withLogin2) {
    return func == "user-login" || (withLogin2 && func == "user-login2") || func == "user-logout" ||
           func.StartsWith("user-passw", 10);
}

// What the gate carries from step to step: the identity the client sent
// with the command, the caller's settings and a workspace refusal held
// back until the user has proved who he is.
struct GateCommand {
    StrBuf clientName, workDir, osName, userName, func, hostName, initRoot;
    bool hasHost = false, hasInitRoot = false, autoLogin = false;
    StrPtr *prog = nullptr, *version = nullptr, *charset = nullptr;
    DmCallerSettings callerSettings;
    Error deferred;
};

// How the user is to be authenticated.
struct AuthPath {
    bool route = false, challengeNow = false, secondFactor = false;
};

// The identity variables of the command (a missing one is a usage error).
bool ReadIdentity(Rh &rh, GateCommand &cmd, Error *e) {
    StrPtr *clientV = rh.GetVar("client", e);
    StrPtr *cwdV = clientV ? rh.GetVar("cwd", e) : nullptr;
    StrPtr *osV = cwdV ? rh.GetVar("os", e) : nullptr;
    StrPtr *userV = osV ? rh.GetVar("user", e) : nullptr;
    StrPtr *funcV = userV ? rh.GetVar("func", e) : nullptr;
    if (e->Test() || !funcV) return false;
    cmd.clientName.Set(*clientV);
    cmd.workDir.Set(*cwdV);
    cmd.osName.Set(*osV);
    cmd.userName.Set(*userV);
    cmd.func.Set(*funcV);
    StrPtr *hostV = rh.GetVar("host");
    cmd.hasHost = hostV != nullptr;
    cmd.hostName.Set(hostV ? StrRef(*hostV) : StrRef(""));
    cmd.prog = rh.GetVar("prog");
    cmd.version = rh.GetVar("version");
    StrPtr *initRootV = rh.settings->HasService(SvcDvcsLocal) ? rh.GetVar("initroot") : nullptr;
    cmd.hasInitRoot = initRootV != nullptr;
    cmd.initRoot.Set(initRootV ? StrRef(*initRootV) : StrRef(""));
    cmd.autoLogin = YesUnlessNo(rh.GetVar("autoLogin"));
    return true;
}

// Whether this connection may start the command now: the user "remote"
// speaks only server to server, a client that failed once is not trusted
// again, and one command runs at a time.
bool AdmitOnConnection(Rh &rh, const GateCommand &cmd, Error *e) {
    if (cmd.userName == "remote" && !cmd.func.StartsWith("rmt-", 4)) {
        e->Set(MsgGate::RemoteUser);
        return false;
    }
    if (rh.clientFailures) {
        e->Set(MsgServer::ClientFailed);
        return false;
    }
    if (!cmd.func.StartsWith("user-", 5)) return true;
    if (rh.commandDepth++ > 0 || rh.terminateCount) {
        e->Set(MsgGate::Interrupted) << rh.outerCommand << cmd.func;
        rh.clientFailures++;
        return false;
    }
    rh.commandsRun++;
    return true;
}

// The client program: the level the command line tools announce for
// themselves, old clients, blocked applications.
bool AdmitClientProgram(Rh &rh, const GateCommand &cmd, Error *e) {
    if (rh.apiLevel == ClientLevels::CommandLineTools) {
        if (cmd.prog && *cmd.prog == "q9") {
            rh.streamsCapable = 1;
            rh.graphCapable = 1;
        } else {
            rh.apiLevel = rh.clientLevel;
        }
    }
    if (rh.clientLevel < rh.settings->Number(SN_MIN_CLIENT)) {
        e->Set(MsgGate::ClientTooOld) << rh.settings->Text(ST_MIN_CLIENT_MESSAGE);
        return false;
    }
    rh.gateEntered = 1;
    return !(cmd.prog && rh.CheckRejectList(*cmd.prog, cmd.version, e));
}

// What this command can take; Unicode servers and clients go together.
bool TakeCapabilities(Rh &rh, GateCommand &cmd, Error *e) {
    rh.taggedOutput = rh.tagged || rh.GetVar("tag");
    StrPtr *v = rh.GetVar("enableStreams");
    rh.streamsEnabled = v ? *v != "no" : rh.streamsCapable;
    v = rh.GetVar("enableGraph");
    rh.graphEnabled = v ? *v != "no" : rh.graphCapable;
    rh.unicodeClient = 0;
    cmd.charset = rh.GetVar("charset");
    const bool unicodeCommand = rh.GetVar("unicode") != nullptr;
    if (rh.settings->Unicode()) {
        if (!unicodeCommand) {
            e->Set(MsgGate::UnicodeOnly);
            return false;
        }
        rh.unicodeClient = 1;
        if (cmd.charset) rh.clientCharset = cmd.charset->Atoi();
    } else if (unicodeCommand) {
        e->Set(MsgGate::UnicodeNeedsServer);
        return false;
    }
    return true;
}

// A caller context and a monitor row for this command, and its start
// logged. A command without a workspace name is known by its address;
// re-checks of batched callbacks write no monitor row.
void StartCommand(Rh &rh, GateCommand &cmd, int kind, int reset, Error *e) {
    if (cmd.clientName.IsEmpty()) cmd.clientName.Set(rh.displayAddress);
    rh.PrepareMonitorRow(kind != Rh::GATE_RECHECK);
    delete rh.caller;
    rh.caller = new DmCaller(rh.monitorRow, rh.GetTransport());
    rh.callerStale = false;
    if (reset) rh.caller->ResetAccess(false);
    rh.LogCommandStart(e);
}

// Who the user is.
void SetUpCaller(Rh &rh, const GateCommand &cmd, int kind, Error *e) {
    rh.caller->Setup(rh.dm, kind != Rh::GATE_AUTH, cmd.callerSettings, cmd.userName, rh.clientAddress, cmd.clientName,
                     rh.appName, cmd.func, Mangle::ScrambleTable, rh.settings->AuthTriggerMask(), rh.proxied,
                     rh.SecurityAtLeast1(), e);
}

DmCallerSettings CallerSettingsOf(ServerSettings &settings) {
    DmCallerSettings s;
    s.authDefaultMethod = settings.AuthDefaultMethod();
    s.authServer.Set(settings.Auth());
    if (!s.authServer.IsEmpty()) {
        s.remote = RhRemoteSettings(settings);
        s.unicode = settings.Unicode();
    }
    return s;
}

// The client workspace. A workspace another server owns sends the command
// there; a user who has yet to prove who he is learns nothing of where the
// workspace belongs (the refusal waits for the end of the gate).
bool LoadWorkspace(Rh &rh, GateCommand &cmd, int kind, Error *e) {
    const int mode = kind == Rh::GATE_CLIENT                              ? DmCaller::CLIENT_FULL
                     : kind == Rh::GATE_RECHECK || kind == Rh::GATE_LISTS ? DmCaller::CLIENT_NONE
                                                                          : DmCaller::CLIENT_PLAIN;
    const ServerSettings &settings = *rh.settings;
    const int bound = settings.HasService(SvcBoundClients) && !settings.HasService(ServerSettings::SVC_LOCAL_OPENS);
    rh.caller->LoadClient(rh.dm, mode, cmd.clientName, cmd.workDir, cmd.hasHost ? &cmd.hostName : nullptr, cmd.osName,
                          settings.ServerId(), cmd.hasInitRoot ? &cmd.initRoot : nullptr, bound,
                          settings.GetReplicaFlags(), settings.Text(ST_CLIENT_RO_DIR), e);
    if (!e->Test()) return true;
    const ErrorId *first = e->GetId(0);
    if (first && first->Is(MsgCaller::NeedsForwarding)) {
        e->Clear();
        rh.ForwardCommand(e);
        if (!e->Test()) e->Set(MsgCaller::NeedsForwarding);
        return false;
    }
    if (first && first->Is(MsgDm::Restricted) && !rh.caller->challenge.IsEmpty()) {
        cmd.deferred = *e;
        e->Clear();
        return true;
    }
    return false;
}

// Whether the user and workspace fit this client: operators run operator
// commands only; streams and graph depots need clients that know them.
bool AdmitWorkspace(Rh &rh, const GateCommand &cmd, Error *e) {
    const DmCaller &caller = *rh.caller;
    if (caller.user.UStype == UT_OPERATOR && cmd.userName != "remote" && !IsOperatorCommand(cmd.func)) {
        e->Set(MsgGate::OperatorNotAllowed) << caller.user.USuser << cmd.func;
        return false;
    }
    if (!caller.client.DOstream.IsEmpty() && !rh.streamsEnabled) {
        e->Set(MsgGate::NeedsStreams) << caller.client.DOname;
        return false;
    }
    const bool usesGraph =
        (caller.client.DOoptions & DmCaller::CLIENT_GRAPH) || (caller.clientKind & DmCaller::KIND_GRAPH);
    if (!Tunables::Get(TN_DM_GRAPH_ENABLED)) {
        rh.graphEnabled = 0;
        if (usesGraph) {
            e->Set(MsgGate::GraphDisabled) << caller.client.DOname;
            return false;
        }
    } else if (!rh.graphEnabled && usesGraph) {
        e->Set(MsgGate::NeedsGraphApp) << caller.client.DOname;
        return false;
    }
    return true;
}

// The limits the command asks for within its groups', the compression the
// workspace asks for, and depot maps changed since they were read.
void ApplyWorkspaceSettings(Rh &rh, Error *e) {
    rh.caller->ApplyGroupLimits(LimitRequest(&rh, "maxResults"), LimitRequest(&rh, "maxScanRows"),
                                LimitRequest(&rh, "maxLockTime"), LimitRequest(&rh, "maxOpenFiles"));
    if ((rh.caller->client.DOoptions & 0x20) && rh.clientLevel >= ClientLevels::Compression) {
        if (rh.proxyLevel >= ProxyLevels::ClientCompress || rh.brokerLevel >= BrokerLevels::Chained)
            rh.Invoke("px-ClientCompress");
        else rh.StartCompression();
    }
    if (rh.depotMapsStale && rh.services) {
        rh.services->LoadDepotMaps(e);
        if (e->Test()) return;
        rh.depotMapsStale = 0;
    }
}

// Which way the user is authenticated: a challenge now, a route check
// through an intermediary, a second factor, or a refusal when a password
// must be set or reset first.
bool ChooseAuthPath(Rh &rh, int kind, AuthPath &path, Error *e) {
    const DmCaller &caller = *rh.caller;
    const bool external = rh.UsesExternalOrLdapUser();
    const bool hasChallenge = !caller.challenge.IsEmpty();
    path.route = !hasChallenge && kind == Rh::GATE_AUTH && rh.proxied &&
                 (rh.settings->MimCheck() != 0 || rh.settings->Security() > 4);
    if (hasChallenge) {
        if (!external && rh.SecurityAtLeast2() && caller.user.USstrength != 1) {
            e->Set(MsgGate::PasswordMustReset);
            return false;
        }
        if (rh.authUser == caller.user.USuser) path.secondFactor = rh.caller->NeedsSecondFactor();
        else path.challengeNow = true;
    } else if (path.route) {
        path.challengeNow = true;
    } else if (kind != Rh::GATE_AUTH && !external && (rh.SecurityAtLeast1() || rh.caller->NeedsSecondFactor())) {
        e->Set(MsgGate::PasswordMustBeSet);
        return false;
    }
    return true;
}

// The challenge goes out and the client's proof comes back.
void SendChallenge(Rh &rh) {
    rh.SetServerAddressVar();
    rh.SetVar("token", rh.caller->challenge);
    rh.SetVar("confirm", "crypto");
    rh.SetVar("user", rh.caller->user.USuser);
    if (rh.clientLevel < ClientLevels::LongPasswords && rh.caller->user.USstrength == 1) rh.SetVar("truncate", "");
    Timer t;
    t.Start();
    rh.authState = 0;
    rh.InvokeFlowControlled("client-Crypto");
    rh.WaitFlowAcks();
    rh.cryptoTime = (int)t.Time();
}

// Why a proof that did not match is refused; false when the command needs
// none (logging out with a ticket, changing an expired password).
bool ProofRefused(Rh &rh, const StrPtr &func, Error *e) {
    const bool ticket = rh.authState >= 2 && rh.authState <= 4;
    if (ticket && func == "user-logout") return false;
    if (rh.caller->passwordTimeLeft < 0) {
        if (func.StartsWith("user-passw", 10)) return false;
        e->Set(MsgGate::PasswordExpired);
    } else if (ticket && rh.caller->ticketTimeLeft == 0) {
        e->Set(MsgGate::LoggedOut);
    } else if (ticket && rh.caller->ticketTimeLeft < 0) {
        e->Set(MsgGate::SessionExpired);
    } else {
        e->Set(MsgGate::BadPassword);
        rh.failedPasswords++;
    }
    return true;
}

// A client that asked for it logs in within the command, once; the
// refusal goes out first as a warning (its messages take no arguments).
bool MayAutoLogin(Rh &rh, const GateCommand &cmd, int attempt) {
    return attempt == 0 && rh.apiLevel >= ClientLevels::AutoLoginPrompt && cmd.autoLogin &&
           Tunables::Get(TN_AUTH_AUTOLOGINPROMPT) && !rh.caller->challenge.IsEmpty() &&
           rh.caller->passwordTimeLeft >= 0 && !IsLoginFunction(cmd.func, false);
}

void AutoLogin(Rh &rh, Error *e) {
    Error warning;
    for (int i = 0; i < e->GetErrorCount(); i++) {
        const ErrorId *id = e->GetId(i);
        warning.Set(ErrorId{(id->code & 0x0FFFFFFFu) | ((uint32_t)E_WARN << 28), id->fmt});
    }
    rh.ReportError(&warning);
    e->Clear();
    RhAutoLogin(&rh, e);
    if (e->Test()) return;
    rh.WaitFlowAcks();
}

// The challenge, asked again after an automatic login.
bool Challenge(Rh &rh, GateCommand &cmd, int kind, AuthPath &path, Error *e) {
    if (!path.challengeNow) return true;
    for (int attempt = 0;; attempt++) {
        if (rh.clientLevel < ClientLevels::SetPassword) {
            e->Set(MsgGate::OldPasswordClient);
            return false;
        }
        if (attempt) {
            SetUpCaller(rh, cmd, kind, e);
            if (e->Test()) return false;
        }
        SendChallenge(rh);
        if (path.route) {
            if (rh.authState != 5) return true;
            e->Set(MsgServer::RouteProblem);
            return false;
        }
        if (rh.authUser == rh.caller->user.USuser) {
            path.secondFactor = rh.caller->NeedsSecondFactor();
            return true;
        }
        if (!ProofRefused(rh, cmd.func, e)) return true;
        if (!MayAutoLogin(rh, cmd, attempt)) return false;
        AutoLogin(rh, e);
        if (e->Test()) return false;
    }
}

// The end of the gate: the held-back workspace refusal, the monitor's
// keep-alive, the pre-command triggers; a command passed, so the peer is
// no longer held to the message size and waits of a stranger (login and
// passwd pass without a proof).
void FinishGate(Rh &rh, GateCommand &cmd, int kind, Error *e) {
    if (cmd.deferred.Test()) {
        *e = cmd.deferred;
        return;
    }
    if (Tunables::Get(TN_DB_MONITOR_INTERVAL) > 0 && !rh.keepAlive && !rh.IsBackground() && rh.settings->Monitor() &&
        rh.monitorRow) {
        rh.keepAlive = new RhKeepAlive(rh.monitorRow);
        rh.SetBreak(rh.keepAlive);
    }
    if (!cmd.func.StartsWith("rmt-", 4) || cmd.func == "rmt-Push" || cmd.func == "rmt-Fetch") {
        StrBuf preName("pre-");
        preName << cmd.func;
        RhTrigger pre(&rh, preName, e);
        if (!e->Test()) pre.RunType(TRIG_COMMAND, e);
        if (e->Test()) return;
    }
    if (kind != Rh::GATE_AUTH) {
        rh.SetRecvLimit(0);
        rh.SetWaits(0, Tunables::Get(TN_NET_IO_STALL) * 1000);
    }
}

}   // namespace

void Rh::CheckAccess(int kind, int reset, Error *e) {
    GateCommand cmd;
    if (!ReadIdentity(*this, cmd, e)) return;
    // Maintenance mode is not a state this listening service has.
    if (!AdmitOnConnection(*this, cmd, e) || !AdmitClientProgram(*this, cmd, e) || !TakeCapabilities(*this, cmd, e))
        return;
    StartCommand(*this, cmd, kind, reset, e);
    if (e->Test()) return;
    cmd.callerSettings = CallerSettingsOf(*settings);
    SetUpCaller(*this, cmd, kind, e);
    if (e->Test() || !LoadWorkspace(*this, cmd, kind, e)) return;
    // Where the client runs: its host, system and directory.
    host.Set(cmd.hostName);
    os.Set(cmd.osName);
    cwd.Set(cmd.workDir);
    if (!AdmitWorkspace(*this, cmd, e)) return;
    ApplyWorkspaceSettings(*this, e);
    if (e->Test()) return;
    AuthPath path;
    if (!ChooseAuthPath(*this, kind, path, e) || !Challenge(*this, cmd, kind, path, e)) return;
    if (path.secondFactor && !IsLoginFunction(cmd.func, true)) {
        RhSecondFactorGate(this, e);
        if (e->Test()) return;
    }
    FinishGate(*this, cmd, kind, e);
}

// --- Permission checks of commands without file arguments -------------------

namespace {

// The bundle's set-up is the protections check: it fails when no
// applicable row grants the bit.
bool Grants(Rh *rh, DmRight bit, std::unique_ptr<DmFileArgs> *keep, Error *e) {
    auto args = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, bit, 1, e);
    bool ok = !e->Test();
    if (keep) *keep = std::move(args);
    return ok;
}

bool IsOperator(Rh *rh) { return rh->caller && rh->caller->user.UStype == UT_OPERATOR; }

}   // namespace

bool Rh::CheckSuper(Error *e) {
    CheckAccess(GATE_NO_CLIENT, 0, e);
    if (e->Test()) return false;
    return Grants(this, PB_SUPER, nullptr, e);
}

// The flag asks for the re-check kind of the gate: no client lookup and
// no monitor row. It is what the commands that pass it (counter and
// counters among them) get, so they run without a workspace and do not
// show in the monitor table.
bool Rh::CheckPerm(DmRight permission, int recheck, Error *e) {
    CheckAccess(recheck ? Rh::GATE_RECHECK : GATE_NO_CLIENT, 0, e);
    if (e->Test()) return false;
    if (Grants(this, permission, nullptr, e)) return true;
    if (permission == PB_LIST) return false;
    e->Clear();
    if (!Grants(this, PB_LIST, nullptr, e)) return false;
    if (IsOperator(this)) return true;
    e->Set(MsgFileArgs::NoPermissionForOperation);
    return false;
}

bool Rh::CheckSuperOrOperator(Error *e) { return CheckPerm(PB_SUPER, 0, e); }

bool Rh::MakePermContext(DmRight permission, DmFileArgs **out, Error *e) {
    *out = nullptr;
    CheckAccess(GATE_NO_CLIENT, 0, e);
    if (e->Test()) return false;
    std::unique_ptr<DmFileArgs> args;
    bool ok = Grants(this, permission, &args, e);
    if (!ok && permission != PB_LIST) {
        e->Clear();
        ok = Grants(this, PB_LIST, &args, e);
        if (ok && !IsOperator(this)) {
            e->Set(MsgFileArgs::NoPermissionForOperation);
            ok = false;
        }
    }
    *out = args.release();
    return ok;
}

bool Rh::CheckRepoName(const StrPtr *name, StrBuf *repoName, StrBuf *canonical, StrBuf *depotName, const ErrorId *extra,
                       Error *e) {
    if (!name) {
        if (extra) {
            e->Set(*extra);
            e->Set(MsgGate::BadRepoName) << "";
        }
        return e->GetSeverity() > E_WARN;
    }
    StrBuf repo;
    DmvSetRepoName(repo, *name, e);
    if (e->Test()) return true;
    if (repoName) repoName->Set(repo);
    DmvValidateName(repo, VN_ALLOW_SLASH, e);
    if (e->Test()) return true;
    const DmrDepot *found = services ? services->FindDepot(repo) : nullptr;
    if (found) {
        if (canonical) canonical->Set(found->DPname);
        if (depotName) depotName->Set(found->DPname);
        return false;
    }
    StrBuf depot;
    StrOps::DepotName(repo, depot);
    if (!depot.IsEmpty()) {
        if (canonical) canonical->Set(depot);
        if (depotName) {
            depotName->Set(depot);
            StrBuf checked;
            DmvSetDepotName(checked, depot, e);
            if (e->Test()) return true;
        }
        return false;
    }
    if (extra) {
        e->Set(*extra);
        e->Set(MsgGate::BadRepoName) << *name;
        return true;
    }
    return false;
}
