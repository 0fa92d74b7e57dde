// Request handler: construction, the connection's set-up, the message loop
// and teardown.
#include "server/frame/rh.h"
#include "server/forms/userclient.h"
#include "server/frame/rhprogress.h"
#include "server/frame/slogrh.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/remote/dmxfer.h"
#include "lbr/lbrrcsreads.h"
#include "net/msgnet.h"
#include "net/netbuffer.h"
#include "net/netendpoint.h"
#include "net/netfdtransport.h"
#include "rpc/msgrpc.h"
#include "rpc/rpcrefuse.h"
#include "schema/dbpipe.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/msgserver.h"
#include "server/frame/rhgate.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhservice.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/datetime.h"
#include "support/options.h"
#include "support/strops.h"
#include "support/timer.h"
#include "support/tunables.h"
#include "sys/memctl.h"
#include "sys/resourceusage.h"
#include "sys/threader.h"

// Reports the entity locks of the handler (taken or waited for) to its
// error log, under the command text.
class RhEntityLockTracker : public TrackReportCallback {
public:
    explicit RhEntityLockTracker(Rh *handler) : rh(handler) {}
    int GetLevel() override { return rh->settings ? rh->settings->TrackLevel() : 0; }
    void Report(const StrPtr &text) override {
        Error msg;
        msg.Set(MsgServer::CommandAndText) << rh->commandText << text;
        if (rh->settings) rh->settings->GetErrorLog().Report(&msg, ErrorLog::REPORT_FULL);
    }

private:
    Rh *rh;
};

namespace {

// Fills n bytes from the system's random source; false when none works.
bool SystemRandom(unsigned char *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (got == n) return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    close(fd);
    return got == n;
}

}   // namespace

Rh::Rh(RhService *s) : DmRpc(s, 1), service(s), createdInPass(s->PassNumber()) {
    settings = new ServerSettings;
    clientProgram.Set("unknown");
    if (StrPtr::CaseFolding() != 0) SetCaseFolding(1);
    char buf[DateTime::DateTimeBufSize];
    DateTimeHighPrecision now;
    now.Now();
    now.Fmt(buf);
    connectionId.Set(buf);
    // The key of this connection's callback tokens. Made here, so every
    // connection (and every forked worker) has its own.
    unsigned char secret[16];
    if (SystemRandom(secret, sizeof secret)) StrOps::OtoX(secret, (int)sizeof secret, privateId);
}

Rh::~Rh() {
    if (keepAlive) {
        SetBreak(nullptr);
        delete keepAlive;
        keepAlive = nullptr;
    }
    if (!temporaryClient.IsEmpty()) {
        Error dropped;
        DeleteTemporaryClient(this, &dropped);
    }
    EndMonitorRow();
    CloseMasterConnections();
    delete transferConnection;
    transferConnection = nullptr;
    delete transferService;
    transferService = nullptr;
    delete localizer;
    localizer = nullptr;
    if (services) {
        delete services;
        services = nullptr;
    }
    delete dm;
    dm = nullptr;
    delete caller;
    caller = nullptr;
    if (locks) {
        Error e;
        locks->ReleaseAll(true, &e);
        delete locks;
        locks = nullptr;
    }
    delete lockTracker;
    delete pendingPipe;
    delete commandTimer;
    delete commandUsage;
    Disconnect();
    delete settings;
}

bool Rh::CheckServerRunning() {
    Threader *t = CurrentThreader();
    if (t && (t->IsQuit() || t->IsRestart())) {
        Rpc::Release();
        return false;
    }
    return true;
}

void Rh::KeepWorstError(const Error *e) {
    if (e->GetSeverity() > E_WARN && e->GetSeverity() > worstError.GetSeverity()) { worstError = *e; }
}

void Rh::EndMonitorRow() {
    if (monitorRow) {
        Error e;
        monitorRow->DeleteRow(getpid(), &e);
        delete monitorRow;
        monitorRow = nullptr;
    }
    if (commandCleanup) {
        Cleanup *c = commandCleanup;
        commandCleanup = nullptr;
        c->Finish();
        delete c;
    }
}

void Rh::LoadSettings(Error *e) {
    Tunables::ResetAll();
    // The command line's debug and tunable settings stay in force.
    if (Options *opts = service->GetOptions())
        for (int i = 0; const StrPtr *v = opts->GetValue('v', 0, i); i++) Tunables::Set(*v);
    ServerGlobals globals;
    globals.tables = service->Tables();
    settings->Load(service->Settings(), this, globals, service->Environment(), service->GetOptions(), e);
    // Debug lines go to the error log (standard error without one), never
    // to standard output, which is the connection in inetd mode.
    settings->DebugConfig().SetErrorLog(&settings->GetErrorLog());
    if (e->Test()) return;
    if (settings->HasService(ServerSettings::SVC_FORWARDING) && settings->GetDbReplicationMode() == 2)
        e->Set(MsgServer::ForwardingReplicaUpdate);
}

void Rh::LoadLanguage() { RhLoadLanguage(this); }

void Rh::Run() {
    Error e;
    if (!CheckServerRunning()) return;
    connectionId.Append(":");
    connectionId.Append(StrNum(connectionNumber));
    // Until one of its commands passes the gate the peer is a stranger:
    // its messages are small and come in time (the gate lifts this).
    SetRecvLimit(Tunables::Get(TN_NET_GATE_MAXMSG));
    SetWaits(Tunables::Get(TN_NET_GATE_WAIT) * 1000, Tunables::Get(TN_NET_IO_STALL) * 1000);

    // The handshake and the first read run here, on the worker, so a
    // client that connects and stays silent delays nobody else.
    NetEndPoint *ep = service->GetEndpoint();
    if (ep && ep->IsSsl()) DoHandshake(&e);
    e.Clear();
    if (refuseMaxCommands) {
        CheckPeekProtocol(&e);
        if (!e.Test()) e.Set(MsgServer::MaxCommands) << refuseMaxCommands;
        ReportIfError(&e);
        Rpc::Release();
        CloseRefused(1000);
        return;
    }

    LoadSettings(&e);
    if (e.Test()) {
        ReportIfError(&e);
        Rpc::Release();
        return;
    }

    locks = new ServerLocks(*settings);
    peekLocks = Tunables::Get(TN_DB_PEEKING) >= 1 ? locks : nullptr;
    lockTracker = new RhEntityLockTracker(this);
    locks->SetTracker(lockTracker);

    if (settings->GetReplicaFlags() && settings->GetLbrReplicationMode() == 3) SetArchiveOpen(0);

    GetPeerAddress(0, peerAddress);
    displayAddress.Set(peerAddress);
    clientAddress.Set(peerAddress);
    StrBuf peerForm2;
    GetPeerAddress(2, peerForm2);

    // The configured stack, for the process and the threads it makes from
    // now on.
    if (Tunables::Get(TN_SYS_MEMORY_STACKSIZE)) SetStackSize();

    OpenDataManager(peekLocks, &e);
    if (!e.Test()) {
        CheckPeekProtocol(&e);
        if (e.Test()) {
            // Only the plain-client-at-TLS-address failure is worth telling;
            // a client that never says a word is worth a line in the log.
            if (!e.CheckId(MsgNet::SslPlainClient)) {
                if (e.CheckId(MsgNet::Timeout) || e.CheckId(MsgNet::SslHandshakeTimeout)) {
                    Error silent;
                    if (e.CheckId(MsgNet::Timeout)) silent.Set(MsgRpc::WaitExpired) << Tunables::Get(TN_NET_GATE_WAIT);
                    else silent = e;
                    silent.Set(MsgServer::ConnectionBroken) << peerForm2;
                    LogError(&silent);
                }
                Disconnect();
                return;
            }
        }
    }
    if (e.Test()) {
        Release(&e);
        CloseRefused(1000);
        return;
    }

    // At monitor level 3 a connection shows before its first command.
    if (settings->Monitor() > 2 && !monitorRow) {
        monitorRow = new RhMonitor(dm->Env(), settings->Monitor(), true);
        Error me;
        StrRef unknown("unknown");
        monitorRow->StartRow(getpid(), unknown, unknown, unknown, peerAddress, StrRef("Init()"), unknown,
                             DateTime::Now(), isBackground != 0, &me);
    }

    Dispatch(RPC_DISPATCH_RELEASE);
    bool wasConnected = IsConnected();
    Error *recv = GetRecvError();
    // A refused message is answered before the connection goes.
    if (wasConnected && recv->CheckId(MsgRpc::MessageOverLimit)) {
        Error tell = *recv;
        ReportError(&tell);
        // The rest of the message is still coming: a client that writes it
        // all before it reads gets to read why.
        CloseRefused(2000, 64 << 20);
    }
    Disconnect();
    EndMonitorRow();

    Error broken = recv->GetSeverity() > E_WARN ? *recv : *GetSendError();
    // A peer cut off by the limits of the connection is always logged.
    const bool limited = recv->CheckId(MsgRpc::MessageOverLimit) || recv->CheckId(MsgRpc::WaitExpired) ||
                         recv->CheckId(MsgRpc::PeerStalled) || GetSendError()->CheckId(MsgNet::Timeout);
    if (wasConnected && broken.GetSeverity() > E_WARN) {
        if (broken.IsFatal() || limited || Tunables::Get(DT_SERVER) >= 1 || proxied) {
            broken.Set(MsgServer::ConnectionBroken) << peerForm2;
            LogError(&broken);
        }
        Error end;
        EndCommand(&end);
    }
    Error fe;
    dm->JournalFlush(&fe);
}

void Rh::OpenDataManager(ServerLocks *peek, Error *e) {
    dm = new Dm(service->Tables(), nullptr, &settings->StateFile(), peek);
    RhService::SetServerIdentity(settings, dm);
    if (!settings->Journal().IsEmpty()) dm->OpenJournal(settings->Journal().Text(), e);
    if (e->Test()) return;
    DmServicesConfig config;
    RhServicesConfig(*settings, config);
    services = new DmServices(dm, settings, config, e);
    if (!e->Test()) services->SetServerServices(settings->Services());
    if (e->Test()) {
        delete services;
        services = nullptr;
    } else {
        services->SetKeepAlive(&callsAlive);
        services->SetFetchCallback(this, &Rh::ArchiveFetchCallback);
        services->SetGraphFetchCallback(this, &Rh::GraphFetchCallback);
        InstallServerLogs(this);
    }
}

void Rh::CloseRefused(int waitMs, int64_t maxBytes) { RpcCloseRefused(this, waitMs, maxBytes); }

bool Rh::UsesExternalAuth() { return settings->AuthTriggerMask() != 0; }
bool Rh::UsesLdapAuth() { return settings->LdapCount() > 0; }
bool Rh::Uses2faTriggers() { return settings->SecondFactor(); }
bool Rh::UsesExternalOrLdapUser() {
    if (caller && caller->IsLdapUser()) return true;
    int mask = settings->AuthTriggerMask();
    return UsesLdapAuth() ? (mask & ServerSettings::AT_AUTH_CHECK_SSO) != 0 : mask != 0;
}
bool Rh::SecurityAtLeast1() { return settings->Security() > 0 || UsesLdapAuth() || Uses2faTriggers(); }
bool Rh::SecurityAtLeast2() { return settings->Security() > 1 || UsesLdapAuth() || Uses2faTriggers(); }
bool Rh::SecurityAtLeast3() { return settings->Security() > 2 || UsesLdapAuth() || Uses2faTriggers(); }
int Rh::ClientCharset() { return settings->Unicode() ? clientCharset : 0; }

bool IsOperatorCommand(const StrPtr &function) {
    static const char *const names[] = {
        // clang-format off
        "user-admin", "user-dbstat", "user-dbverify", "user-cluster", "user-configure", "user-counter",
        "user-counters", "user-depots", "user-diskspace", "user-jobs", "user-journalcopy",
        "user-journaldbchecksums", "user-lockstat", "user-logappend", "user-logparse", "user-logrotate",
        "user-logschema", "user-logstat", "user-logtail", "user-monitor", "user-pull", "user-servers",
        "user-verify", "user-login", "user-logout", "user-passwd", "user-ping", "user-user",
        // clang-format on
    };
    for (const char *n : names)
        if (function == n) return true;
    return false;
}
