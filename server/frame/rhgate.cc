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

constexpr uint64_t SvcBoundClients = 1ull << 3;
constexpr uint64_t SvcDvcsLocal = 1ull << 16;

bool YesUnlessNo(const StrPtr *v) { return v && *v != "no"; }

int LimitRequest(Rh *rh, const char *name) {
    StrPtr *v = rh->GetVarCCompare(name);
    return v && !v->IsEmpty() ? v->Atoi() : 0;
}

bool IsLoginFunction(const StrPtr &func, bool withLogin2) {
    return func == "user-login" || (withLogin2 && func == "user-login2") || func == "user-logout" ||
           func.StartsWith("user-passw", 10);
}

}   // namespace

void Rh::CheckAccess(int kind, int reset, Error *e) {
    // 1. The identity variables of the command.
    StrPtr *clientV = GetVar("client", e);
    StrPtr *cwdV = clientV ? GetVar("cwd", e) : nullptr;
    StrPtr *osV = cwdV ? GetVar("os", e) : nullptr;
    StrPtr *userV = osV ? GetVar("user", e) : nullptr;
    StrPtr *funcV = userV ? GetVar("func", e) : nullptr;
    if (e->Test() || !funcV) return;
    StrBuf clientName(*clientV), workDir(*cwdV), osName(*osV), userName(*userV), func(*funcV);
    StrPtr *hostV = GetVar("host");
    StrBuf hostName(hostV ? StrRef(*hostV) : StrRef(""));
    StrPtr *progV = GetVar("prog");
    StrPtr *versionV = GetVar("version");
    StrPtr *initRootV = settings->HasService(SvcDvcsLocal) ? GetVar("initroot") : nullptr;
    StrBuf initRoot(initRootV ? StrRef(*initRootV) : StrRef(""));
    StrPtr *autoLoginV = GetVar("autoLogin");
    const bool autoLogin = YesUnlessNo(autoLoginV);

    // 2. Maintenance mode is not a state this listening service has.

    // 3. The service user "remote" speaks only server to server.
    if (userName == "remote" && !func.StartsWith("rmt-", 4)) {
        e->Set(MsgGate::RemoteUser);
        return;
    }

    // 4. A client that failed once is not trusted on this connection.
    if (clientFailures) {
        e->Set(MsgServer::ClientFailed);
        return;
    }

    // 5. One command at a time.
    if (func.StartsWith("user-", 5)) {
        if (commandDepth++ > 0 || terminateCount) {
            e->Set(MsgGate::Interrupted) << outerCommand << func;
            clientFailures++;
            return;
        }
        commandsRun++;
    }

    // 6. The level the command line tools announce for themselves.
    if (apiLevel == 99999) {
        if (progV && *progV == "q9") {
            streamsCapable = 1;
            graphCapable = 1;
        } else {
            apiLevel = clientLevel;
        }
    }

    // 7. Old clients.
    if (clientLevel < settings->Number(SN_MIN_CLIENT)) {
        e->Set(MsgGate::ClientTooOld) << settings->Text(ST_MIN_CLIENT_MESSAGE);
        return;
    }
    gateEntered = 1;

    // 8. Blocked applications.
    if (progV && CheckRejectList(*progV, versionV, e)) return;

    // 9. What this command can take.
    taggedOutput = tagged || GetVar("tag");
    StrPtr *v = GetVar("enableStreams");
    streamsEnabled = v ? *v != "no" : streamsCapable;
    v = GetVar("enableGraph");
    graphEnabled = v ? *v != "no" : graphCapable;
    unicodeClient = 0;
    StrPtr *charsetV = GetVar("charset");

    // 10. Unicode servers and clients go together.
    const bool unicodeCommand = GetVar("unicode") != nullptr;
    if (settings->Unicode()) {
        if (!unicodeCommand) {
            e->Set(MsgGate::UnicodeOnly);
            return;
        }
        unicodeClient = 1;
        if (charsetV) clientCharset = charsetV->Atoi();
    } else if (unicodeCommand) {
        e->Set(MsgGate::UnicodeNeedsServer);
        return;
    }

    // 11. A command without a workspace name is known by its address.
    if (clientName.IsEmpty()) clientName.Set(displayAddress);

    // 12. The monitor row; re-checks of batched callbacks write none.
    PrepareMonitorRow(kind != GATE_RECHECK);

    // 13. A caller context per command.
    delete caller;
    caller = new DmCaller(monitorRow, GetTransport());
    callerStale = false;
    if (reset) caller->ResetAccess(false);

    // 14. Command-start bookkeeping.
    LogCommandStart(e);
    if (e->Test()) return;

    // 15. Who the user is.
    DmCallerSettings callerSettings;
    callerSettings.authDefaultMethod = settings->AuthDefaultMethod();
    callerSettings.authServer.Set(settings->Auth());
    if (!callerSettings.authServer.IsEmpty()) {
        callerSettings.remote = RhRemoteSettings(*settings);
        callerSettings.unicode = settings->Unicode();
    }
    auto setup = [&](Error *err) {
        caller->Setup(dm, kind != GATE_AUTH, callerSettings, userName, clientAddress, clientName, appName, func,
                      Mangle::ScrambleTable, settings->AuthTriggerMask(), proxied, SecurityAtLeast1(), err);
    };
    setup(e);
    if (e->Test()) return;

    // 16. The client workspace.
    Error deferred;
    const int mode = kind == GATE_CLIENT                          ? DmCaller::CLIENT_FULL
                     : kind == GATE_RECHECK || kind == GATE_LISTS ? DmCaller::CLIENT_NONE
                                                                  : DmCaller::CLIENT_PLAIN;
    const int bound = settings->HasService(SvcBoundClients) && !settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    caller->LoadClient(dm, mode, clientName, workDir, hostV ? &hostName : nullptr, osName, settings->ServerId(),
                       initRootV ? &initRoot : nullptr, bound, settings->GetReplicaFlags(),
                       settings->Text(ST_CLIENT_RO_DIR), e);
    if (e->Test()) {
        const ErrorId *first = e->GetId(0);
        if (first && first->Is(MsgCaller::NeedsForwarding)) {
            e->Clear();
            ForwardCommand(e);
            if (!e->Test()) e->Set(MsgCaller::NeedsForwarding);
            return;
        }
        // A user who has yet to prove who he is learns nothing of where
        // the workspace belongs.
        if (first && first->Is(MsgDm::Restricted) && !caller->challenge.IsEmpty()) {
            deferred = *e;
            e->Clear();
        } else {
            return;
        }
    }

    // 17. Where the client runs: its host, system and directory.
    host.Set(hostName);
    os.Set(osName);
    cwd.Set(workDir);

    // 18. Operators run operator commands only.
    if (caller->user.UStype == UT_OPERATOR && userName != "remote" && !IsOperatorCommand(func)) {
        e->Set(MsgGate::OperatorNotAllowed) << caller->user.USuser << func;
        return;
    }

    // 19, 20. Streams and graph depots need clients that know them.
    if (!caller->client.DOstream.IsEmpty() && !streamsEnabled) {
        e->Set(MsgGate::NeedsStreams) << caller->client.DOname;
        return;
    }
    const bool usesGraph =
        (caller->client.DOoptions & DmCaller::CLIENT_GRAPH) || (caller->clientKind & DmCaller::KIND_GRAPH);
    if (!Tunables::Get(TN_DM_GRAPH_ENABLED)) {
        graphEnabled = 0;
        if (usesGraph) {
            e->Set(MsgGate::GraphDisabled) << caller->client.DOname;
            return;
        }
    } else if (!graphEnabled && usesGraph) {
        e->Set(MsgGate::NeedsGraphApp) << caller->client.DOname;
        return;
    }

    // 21. Limits.
    caller->ApplyGroupLimits(LimitRequest(this, "maxResults"), LimitRequest(this, "maxScanRows"),
                             LimitRequest(this, "maxLockTime"), LimitRequest(this, "maxOpenFiles"));

    // 22. Compression the workspace asks for.
    if ((caller->client.DOoptions & 0x20) && clientLevel > 5) {
        if (proxyLevel >= 2 || brokerLevel >= 2) Invoke("px-ClientCompress");
        else StartCompression();
    }

    // 23. Depot maps changed since they were read are read again.
    if (depotMapsStale && services) {
        services->LoadDepotMaps(e);
        if (e->Test()) return;
        depotMapsStale = 0;
    }

    // 24. Which way the user is authenticated.
    const bool external = UsesExternalOrLdapUser();
    const bool hasChallenge = !caller->challenge.IsEmpty();
    const bool route =
        !hasChallenge && kind == GATE_AUTH && proxied && (settings->MimCheck() != 0 || settings->Security() > 4);
    bool challengeNow = false, secondFactor = false;
    if (hasChallenge) {
        if (!external && SecurityAtLeast2() && caller->user.USstrength != 1) {
            e->Set(MsgGate::PasswordMustReset);
            return;
        }
        if (authUser == caller->user.USuser) secondFactor = caller->NeedsSecondFactor();
        else challengeNow = true;
    } else if (route) {
        challengeNow = true;
    } else if (kind != GATE_AUTH && !external && (SecurityAtLeast1() || caller->NeedsSecondFactor())) {
        e->Set(MsgGate::PasswordMustBeSet);
        return;
    }

    // 25. The challenge; 26, a client without a valid proof that asked
    // for it logs in within the command, once, and is asked again.
    for (int attempt = 0; challengeNow; attempt++) {
        if (clientLevel <= 4) {
            e->Set(MsgGate::OldPasswordClient);
            return;
        }
        if (attempt) {
            setup(e);
            if (e->Test()) return;
        }
        SetServerAddressVar();
        SetVar("token", caller->challenge);
        SetVar("confirm", "crypto");
        SetVar("user", caller->user.USuser);
        if (clientLevel < 70 && caller->user.USstrength == 1) SetVar("truncate", "");
        Timer t;
        t.Start();
        authState = 0;
        InvokeFlowControlled("client-Crypto");
        WaitFlowAcks();
        cryptoTime = (int)t.Time();
        if (route) {
            if (authState == 5) {
                e->Set(MsgServer::RouteProblem);
                return;
            }
            break;
        }
        if (authUser == caller->user.USuser) {
            secondFactor = caller->NeedsSecondFactor();
            break;
        }
        const bool ticket = authState >= 2 && authState <= 4;
        if (ticket && func == "user-logout") break;   // logging out needs no valid session
        if (caller->passwordTimeLeft < 0) {
            if (func.StartsWith("user-passw", 10)) break;
            e->Set(MsgGate::PasswordExpired);
        } else if (ticket && caller->ticketTimeLeft == 0) {
            e->Set(MsgGate::LoggedOut);
        } else if (ticket && caller->ticketTimeLeft < 0) {
            e->Set(MsgGate::SessionExpired);
        } else {
            e->Set(MsgGate::BadPassword);
            failedPasswords++;
        }
        const bool mayAutoLogin = attempt == 0 && apiLevel > 79 && autoLogin &&
                                  Tunables::Get(TN_AUTH_AUTOLOGINPROMPT) && !caller->challenge.IsEmpty() &&
                                  caller->passwordTimeLeft >= 0 && !IsLoginFunction(func, false);
        if (!mayAutoLogin) return;
        // The refusal goes out as a warning (its messages take no
        // arguments).
        Error warning;
        for (int i = 0; i < e->GetErrorCount(); i++) {
            const ErrorId *id = e->GetId(i);
            warning.Set(ErrorId{(id->code & 0x0FFFFFFFu) | ((uint32_t)E_WARN << 28), id->fmt});
        }
        ReportError(&warning);
        e->Clear();
        RhAutoLogin(this, e);
        if (e->Test()) return;
        WaitFlowAcks();
    }

    // 27. The second factor of the caller's ticket.
    if (secondFactor && !IsLoginFunction(func, true)) {
        RhSecondFactorGate(this, e);
        if (e->Test()) return;
    }

    // 28. Finish.
    if (deferred.Test()) {
        *e = deferred;
        return;
    }
    if (Tunables::Get(TN_DB_MONITOR_INTERVAL) > 0 && !keepAlive && !IsBackground() && settings->Monitor() &&
        monitorRow) {
        keepAlive = new RhKeepAlive(monitorRow);
        SetBreak(keepAlive);
    }
    if (!func.StartsWith("rmt-", 4) || func == "rmt-Push" || func == "rmt-Fetch") {
        StrBuf preName("pre-");
        preName << func;
        RhTrigger pre(this, preName, e);
        if (!e->Test()) pre.RunType(TRIG_COMMAND, e);
        if (e->Test()) return;
    }
    // A command passed: the peer is no longer held to the message size
    // and waits of a stranger. Login and passwd pass without a proof.
    if (kind != GATE_AUTH) {
        SetRecvLimit(0);
        SetWaits(0, Tunables::Get(TN_NET_IO_STALL) * 1000);
    }
}

// --- Permission checks of commands without file arguments -------------------

namespace {

// The bundle's set-up is the protections check: it fails when no
// applicable row grants the bit.
bool Grants(Rh *rh, int bit, std::unique_ptr<DmFileArgs> *keep, Error *e) {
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
bool Rh::CheckPerm(int permission, int recheck, Error *e) {
    CheckAccess(recheck ? GATE_RECHECK : GATE_NO_CLIENT, 0, e);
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

bool Rh::MakePermContext(int permission, DmFileArgs **out, Error *e) {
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
