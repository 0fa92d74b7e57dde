#include "proxy/px.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "db/table.h"
#include "dm/remote/dmxfer.h"
#include "net/msgnet.h"
#include "net/netbuffer.h"
#include "net/netendpoint.h"
#include "net/netfdtransport.h"
#include "proxy/msgproxy.h"
#include "proxy/pxservice.h"
#include "rpc/msgrpc.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "support/protolevels.h"
#include "support/tunables.h"
#include "sys/ticketfile.h"

namespace {

Px *ClientOf(Rpc *r) { return static_cast<Px *>(r); }

bool NameIs(const StrPtr &n, const char *want) {
    int len = (int)strlen(want);
    if (n.Length() != len) return false;
    for (int i = 0; i < len; ++i)
        if (tolower((unsigned char)n[i]) != want[i]) return false;
    return true;
}

void RefuseRemote(Rpc *rpc, Error *) {
    Px *px = ClientOf(rpc);
    Error refusal;
    refusal.Set(MsgProxy::NoRemoteAccess);
    px->SendError(&refusal);
    px->Release2();
    px->dispatchState = PX_DONE;
}

void InitialError(Rpc *rpc, Error *e) {
    Px *px = ClientOf(rpc);
    px->SendError(e);
    px->Release2();
    px->dispatchState = PX_DONE;
}

void ClientError(Rpc *rpc, Error *e) {
    Px *px = ClientOf(rpc);
    px->SendError(e);
    px->Release2();
    px->server.Release2();
    px->dispatchState = PX_DONE;
}

// The client's first message: the server connection is made, and the
// client's protocol goes on to the server with the proxy's additions.
void ClientProtocol(Rpc *rpc, Error *) {
    Px *px = ClientOf(rpc);
    PxService *svc = px->service;
    Error e;
    if (px->GetVar("proxy")) e.Set(MsgProxy::Chained);
    StrRef n, v;
    if (StrPtr *c = px->GetVar("client")) px->clientLevel = c->Atoi();
    if (StrPtr *b = px->GetVar("broker")) px->brokerLevel = b->Atoi();
    for (int i = 0; px->GetVar(i, n, v); ++i) {
        if (NameIs(n, "proxyverbose")) px->proxyVerbose = 1;
        if (NameIs(n, "proxyload")) px->proxyLoad = 1;
    }
    if (StrPtr *d = px->GetVar("debug")) {
        px->debug.Set(*d);
        // This connection's levels only (the thread's overrides).
        Tunables::SetDebugLevels(*d);
    }
    PxClient &server = px->server;
    if (!e.Test()) server.Connect(&e);
    if (!e.Test()) server.DoHandshake(&e);
    if (!e.Test()) {
        StrBuf trust;
        HomeFiles::TrustFile(&trust, svc->enviro);
        Rpc::VerifyServerKey(&server, &e, trust);
        if (e.Test()) {
            Error logged(e);
            px->LogError(&logged);
            e.Clear();
            e.Set(MsgNet::TrustForward) << "Proxy (q9p)";
        }
    }
    if (!e.Test()) {
        server.SetContext(px);
        px->dispatchState = PX_CLIENT;
        px->recvBuffering = px->GetRecvBuffering();
    }
    if (!e.Test()) {
        // A client names its own address only when it is a broker: the
        // server's address-based protections rely on "ipaddr".
        bool keepAddress = px->brokerLevel > LevelNone && px->GetVar("ipaddr");
        for (int i = 0; px->GetVar(i, n, v); ++i) {
            if (n == "func" || n == "proxy" || n == "revver" || n == "fileSize") continue;
            if (n == "ipaddr" && !keepAddress) continue;
            server.AddVar(n, v);
        }
        if (!keepAddress) server.SetVar("ipaddr", px->peerAddress);
        server.SetVar("proxy", "9");
        server.SetVar("revver", StrNum(GetSchemas().rev->Version()));
        if (svc->minCacheSize > 0) server.SetVar("fileSize", StrNum(svc->minCacheSize));
        server.InvokeOne("protocol");
        if (!svc->noCompress) server.StartCompression();
        server.FlushTransport();
        return;
    }
    if (e.MapId(PxCommErrorMap())) e.Set(MsgNet::ProxyRemote);
    px->ReportIfError(&e);
    px->SetVar("propigate", "");
    px->Release2();
    px->dispatchState = PX_DONE;
}

void ClientFunc(Rpc *rpc, Error *) {
    Px *px = ClientOf(rpc);
    if (px->dispatchState == PX_CLIENT && px->command.IsEmpty()) px->commandFailed = false;
    px->MonitorCommand();
    if (StrPtr *lang = px->GetVar("language"); lang && *lang != px->language) px->language.Set(*lang);
    px->ForwardToServer();
    if (px->dispatchState == PX_CLIENT) px->dispatchState = PX_SERVER;
}

void ClientCrypto(Rpc *rpc, Error *e) {
    Px *px = ClientOf(rpc);
    px->cryptoInfo.ForwardCrypto(px, &px->server, e);
}

// A client's own flow-control request is not answered.
void ClientFlush1(Rpc *, Error *) {}

void ClientFlush2(Rpc *rpc, Error *) {
    Px *px = ClientOf(rpc);
    PxClient &server = px->server;
    StrPtr *fseq = px->GetVar("fseq");
    const int64_t acked = RpcWireCount(fseq);
    px->flushcnt -= acked;
    if (Tunables::Get(DT_SERVER) >= 2)
        DebugPrintf("flush2 tgt %lld cnt %lld inflight %d\n", (long long)px->flushtgt, (long long)px->flushcnt,
                    server.FaultsInFlight());
    // The client has taken everything: while faults are outstanding its
    // acknowledgement is held, and deliveries waiting for other processes
    // are served before it goes on, so the server keeps the command open
    // until the cache has served every delivery. The server's last flush
    // of a command looks like any other, so this is done at every flush
    // that finds the client idle; one flush is held at a time, so the
    // server's window never closes on it.
    bool idle = px->flushcnt == 0 && (px->flushtgt == 0 || server.FaultsInFlight() > 0 || server.HasDeferred());
    if (idle && server.heldFlushSeq.IsEmpty() && !px->service->noFaultCoordination && fseq) {
        for (;;) {
            if (server.FaultsInFlight() > 0 && !px->service->brokerTarget) {
                server.heldFlushSeq.Set(StrNum(acked));
                px->dispatchState = PX_SERVER;
                px->flushcnt += acked;
                return;
            }
            if (server.FaultsInFlight() > 0 || !server.HasDeferred()) break;
            Error ce;
            if (server.CoordinateFault(&ce) >= 0) {
                if (server.FaultsInFlight() > 0) continue;
                px->SetVar("himark", "0");
                px->SetVar("fseq", StrNum(acked));
                px->SetVar("rseq", "0");
                px->InvokeOne("flush1");
                px->dispatchState = PX_FLUSHING;
                px->flushcnt += acked;
                return;
            }
            if (Tunables::Get(DT_SERVER) >= 2) DebugPrintf("CheckDelay sleep for other proxy\n");
            if (Px::Ended(px)) break;
            sleep(1);
        }
    }
    // Held faults at their bound: the server sends no more deliveries
    // until it has answered enough of them.
    if (server.AcksWait() && !px->service->brokerTarget) {
        server.KeepAck(acked, px->GetVar("rseq"));
    } else {
        server.ReleaseAcks();
        px->ForwardToServer();
        // The server's window waits on this: it goes at once, never held
        // behind input at hand as faults are.
        px->FlushServer();
    }
    bool drained = !px->drainAcks || px->Unacknowledged() <= 0;
    if (px->Unacknowledged() <= px->flushtgt && drained) {
        px->dispatchState = px->dispatchState == PX_RELEASE_FLUSH ? PX_CLIENT : PX_SERVER;
        px->drainAcks = false;
    }
}

void ClientRelease(Rpc *rpc, Error *) {
    Px *px = ClientOf(rpc);
    px->Release2();
    px->dispatchState = PX_SERVER;
    px->server.Release();
}

void ClientRelease2(Rpc *rpc, Error *) {
    Px *px = ClientOf(rpc);
    px->server.SetBreak(nullptr);
    px->server.Release2();
    px->dispatchState = PX_DONE;
}

void UserProxy(Rpc *rpc, Error *e) {
    Px *px = ClientOf(rpc);
    int argc = px->GetArgc();
    for (int i = 0; i < argc; ++i) {
        const StrPtr *a = px->GetArgv(i);
        if ((a && a->StartsWith("-", 1) && a->Length() > 1) || (i == 0 && a && *a != "info")) {
            e->Set(MsgProxy::UserProxyUsage);
            return;
        }
    }
    px->ProxyInfo(e);
}

// Cache-on-submit: the message goes to the server first, as any other (one
// sent outside a command is answered by the server's refusal); the cache
// takes only what the server's own request named (a file the cache cannot
// take is logged and left out, and the submit goes on).
void SubmitOpen(Rpc *rpc, Error *e) {
    ClientFunc(rpc, e);
    ClientOf(rpc)->OpenSubmitted();
}

void SubmitWrite(Rpc *rpc, Error *e) {
    ClientFunc(rpc, e);
    ClientOf(rpc)->WriteSubmitted();
}

void SubmitDone(Rpc *rpc, Error *e) {
    ClientFunc(rpc, e);
    ClientOf(rpc)->FinishSubmitted(false);
}

void SubmitForsake(Rpc *rpc, Error *e) {
    ClientFunc(rpc, e);
    ClientOf(rpc)->FinishSubmitted(true);
}

}   // namespace

const RpcFuncTable PxInitialTable[] = {
    {"funcHandler", RefuseRemote},
    {"errorHandler", InitialError},
    {"protocol", ClientProtocol},
    {nullptr, nullptr},
};

const RpcFuncTable PxClientTable[] = {
    // clang-format off
    {"errorHandler", ClientError},
    {"funcHandler", ClientFunc},
    {"lbr-WriteFile", SubmitWrite},
    {"dm-LbrOpen", SubmitOpen},
    {"dm-SubmitFile", SubmitDone},
    {"dm-SubmitFileGraph", SubmitDone},
    {"lbr-ForsakeFile", SubmitForsake},
    {"crypto", ClientCrypto},
    {"flush1", ClientFlush1},
    {"flush2", ClientFlush2},
    {"release", ClientRelease},
    {"release2", ClientRelease2},
    {"rmt-Auth", RefuseRemote},
    {"rmt-Sequence", RefuseRemote},
    {"rmt-Journal", RefuseRemote},
    {"user-proxy", UserProxy},
    {nullptr, nullptr},
    // clang-format on
};

void PxRpcMonitor::FileOpened(const StrPtr &archive) {
    Error e;
    px->monitor.StartFile(archive, &e);
}

void PxRpcMonitor::DataWritten() { px->server.UpdateMonitor(); }

void PxRpcMonitor::FileFinished() {
    Error e;
    px->monitor.EndFile(&e);
}

Px::Px(PxService *s, int level)
    : DmRpc(s, s->noCacheWrite ? 0 : 1), service(s), monitorLevel(level), monitor(level), errorLog(s->errorLog) {
    SetPairedRpc(&server);
    SetMonitor(&rpcMonitor);
    cryptoInfo.SetUserTicket(s->serviceUser, s->ticketFile);
    if (Tunables::Get(DT_SERVER) > 0 || Tunables::Get(DT_TRACK) > 0) timer = std::make_unique<Timer>();
    if (Tunables::Get(DT_TRACK) > 0) usage = std::make_unique<ResourceUsage>();
}

Px::~Px() {
    Disconnect();
    server.Disconnect();
}

bool Px::Ended(Rpc *r) {
    return r->GetRecvError()->Test() || (r->GetSendError()->Test() && r->GetUnacknowledged() == 0);
}

int64_t Px::Unacknowledged() {
    int64_t held = server.heldFlushSeq.IsEmpty() ? 0 : server.heldFlushSeq.Atoi64();
    return flushcnt - held;
}

bool Px::ServerInputAtHand() {
    NetBuffer *b = dynamic_cast<NetBuffer *>(server.GetTransport());
    return b && b->RecvPending() > 0;
}

bool Px::HoldForServer() {
    NetBuffer *b = dynamic_cast<NetBuffer *>(server.GetTransport());
    if (!b) return false;
    RpcTrafficStats in;
    server.GetTrafficStats(&in);
    if (heldFrom < 0) heldFrom = in.bytesIn;
    if (in.bytesIn - heldFrom < HoldMost && b->TakeArrived()) return true;
    heldFrom = -1;
    return false;
}

void Px::FlushServer() {
    heldFrom = -1;
    server.FlushTransport();
}

void Px::ForwardToClient(const char *func) {
    if (!func) {
        server.ForwardTo(this);
        return;
    }
    StrRef n, v;
    for (int i = 0; server.GetVar(i, n, v); ++i)
        if (n != "func") AddVar(n, v);
    InvokeOne(func);
}

void Px::ForwardDict(StrDict *vars, const char *func) {
    StrRef n, v;
    StrBuf f;
    for (int i = 0; vars->GetVar(i, n, v); ++i) {
        if (n == "func") f.Set(v);
        else AddVar(n, v);
    }
    InvokeOne(func ? func : f.Text());
}

void Px::MonitorCommand() {
    if (command.IsEmpty() && dispatchState == PX_CLIENT) {
        if (StrPtr *f = GetVar("func")) command.Set(*f);
        Error e;
        monitor.StartCommand(getpid(), peerAddress, command, DateTime::Now(), &e);
    } else if (monitorLevel == 3) {
        server.UpdateMonitor();
    }
}

void Px::MonitorEnd() {
    command.Clear();
    Error e;
    monitor.EndCommand(getpid(), &e);
}

void Px::LimitStranger() {
    SetRecvLimit(Tunables::Get(TN_NET_GATE_MAXMSG));
    SetWaits(Tunables::Get(TN_NET_GATE_WAIT) * 1000, Tunables::Get(TN_NET_IO_STALL) * 1000);
}

void Px::NoteServerAnswer(const StrPtr &func, int severity) {
    if (accepted || command.IsEmpty()) return;
    // Login and passwd pass the server's gate without a proof.
    for (const char *auth : {"user-login", "user-passwd", "user-user"})
        if (command == auth) return;
    // What the server may say while it still refuses the command.
    for (const char *gate : {"flush1", "flush2", "compress1", "client-Crypto", "protocol", "release2"})
        if (func == gate) return;
    if ((func == "client-Message" && severity >= E_FAILED) || commandFailed) return;
    accepted = true;
    SetRecvLimit(0);
    SetWaits(0, Tunables::Get(TN_NET_IO_STALL) * 1000);
}

Xfer *Px::GetXfer(Error *e) {
    XferMaster *master = service->TransferMaster();
    if (!master) return nullptr;
    if (!xferService) xferService = std::make_unique<XferService>(master, e);
    if (e->Test()) return nullptr;
    if (!xfer) xfer = std::make_unique<Xfer>(xferService.get(), e);
    return e->Test() ? nullptr : xfer.get();
}

// Closing at once would reset the connection under what the client has
// not read: it is told first, and the rest of its input read for a while.
void Px::CloseTold(int waitMs, int64_t maxBytes) {
    FlushTransport();
    NetBuffer *b = dynamic_cast<NetBuffer *>(GetTransport());
    NetTcpTransport *tcp = b ? dynamic_cast<NetTcpTransport *>(b->GetTransport()) : nullptr;
    if (!tcp || tcp->GetFd() < 0) return;
    int fd = tcp->GetFd();
    shutdown(fd, SHUT_WR);
    int64_t deadline = Timer::NowMicros() / 1000 + waitMs;
    char buf[4096];
    for (int64_t total = 0; total < maxBytes;) {
        int64_t left = deadline - Timer::NowMicros() / 1000;
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        total += n;
    }
}

void Px::DispatchLoop() {
    Error e;
    monitor.Open(&e);
    if (e.Test()) {
        ReportIfError(&e);
        Disconnect();
        return;
    }
    e.Clear();
    if (timer) timer->Start();
    if (usage) {
        usage->Start();
        ClearStats();
    }
    GetPeerAddress(NAF_NUMERIC, peerAddress);
    flushcnt = flushtgt = 0;
    drainAcks = false;
    himarkFactor = 0.5;
    LimitStranger();
    // Files from the cache queue for the client while the next one is
    // checked, instead of the proxy waiting for the client to read each.
    SetSendBacklog(PxCachedCopy::SendBacklog);

    // The TLS handshake runs here, in the connection's own process, so a
    // slow client never holds up the accept loop.
    NetEndPoint *ep = service->GetEndpoint();
    if (ep && ep->IsSsl()) DoHandshake(&e);
    e.Clear();
    CheckPeekProtocol(&e);
    if (e.Test()) {
        if (e.CheckId(MsgNet::SslPlainClient)) {
            SendError(&e);
            CloseTold(1000, 1 << 20);
        } else if (e.CheckId(MsgNet::Timeout) || e.CheckId(MsgNet::SslHandshakeTimeout)) {
            // A client that never says a word is worth a line in the log.
            Error silent;
            if (e.CheckId(MsgNet::Timeout)) silent.Set(MsgRpc::WaitExpired) << Tunables::Get(TN_NET_GATE_WAIT);
            else silent = e;
            silent.Set(MsgProxy::ConnectionBroken) << peerAddress;
            LogError(&silent);
        }
        Disconnect();
        return;
    }

    RpcFuncTables initial;
    initial.Add(PxInitialTable);
    while (dispatchState != PX_DONE) {
        switch (dispatchState) {
        case PX_INITIAL:
            if (Ended(this)) {
                dispatchState = PX_DONE;
                break;
            }
            if (Tunables::Get(DT_RPC) >= 5) DebugPrintf("Dispatching Initial Service\n");
            DispatchOne(&initial);
            break;
        case PX_RELEASE_FLUSH:
        case PX_FLUSHING:
        case PX_CLIENT:
            if (dispatchState == PX_RELEASE_FLUSH && Tunables::Get(DT_SERVER) >= 2)
                DebugPrintf("Release-flush (flushcnt %lld flushtgt %lld)\n", (long long)flushcnt, (long long)flushtgt);
            if (dispatchState == PX_FLUSHING && Tunables::Get(DT_RPC) >= 5)
                DebugPrintf("Flushing (flushcnt %lld flushtgt %lld)\n", (long long)flushcnt, (long long)flushtgt);
            if (Ended(this)) {
                server.Release2();
                dispatchState = PX_DONE;
                break;
            }
            if (Tunables::Get(DT_RPC) >= 5) DebugPrintf("Dispatching Service\n");
            DispatchOne(&service->Tables());
            break;
        case PX_SERVER:
            if (Ended(&server)) {
                Error *why = server.GetSendError()->Test() ? server.GetSendError() : server.GetRecvError();
                if (why->Test()) {
                    Error copy(*why);
                    if (copy.MapId(PxCommErrorMap())) copy.Set(MsgNet::ProxyRemote);
                    Error logged(copy);
                    LogError(&logged);
                    SendError(&copy);
                }
                Release2();
                dispatchState = PX_DONE;
                break;
            }
            if (Tunables::Get(DT_RPC) >= 5) DebugPrintf("Dispatching Client\n");
            // What is relayed goes out before the proxy waits on the server;
            // while the server's next message is already at hand it waits
            // for the flush that follows (one send per burst, not per file).
            if (!ServerInputAtHand()) FlushTransport();
            // So too towards the server: the faults and flushes answering
            // a run of its messages at hand go out together, once that
            // run is read (or has gone on for a while), not one send each.
            server.SetReceiving(HoldForServer());
            server.DispatchOne(&server.Service().Tables());
            server.SetReceiving(false);
            server.ReleaseAcks();
            // The client is read next: the server must have all it was sent.
            if (dispatchState != PX_SERVER) FlushServer();
            break;
        default: dispatchState = PX_DONE; break;
        }
    }
    if (Tunables::Get(DT_RPC) >= 5) DebugPrintf("Out of dispatcher\n");
    if ((Tunables::Get(DT_SERVER) >= 2 && GetVar("func")) ||
        (Tunables::Get(DT_SERVER) >= 1 && timer && timer->Time() > 60000) || usage)
        LogCompleted();
    TrackReport();
    server.Disconnect();
    EndSubmitted(false);
    // A refused message is answered before the connection goes; the rest
    // of it is still coming, and a client that writes it all before it
    // reads gets to read why.
    if (GetRecvError()->CheckId(MsgRpc::MessageOverLimit)) {
        Error tell(*GetRecvError());
        SendError(&tell);
        CloseTold(2000, (int64_t)64 << 20);
    }
    bool broken = GetSendError()->Test() || GetRecvError()->Test();
    Error why(GetSendError()->Test() ? *GetSendError() : *GetRecvError());
    Disconnect();
    Error me;
    monitor.EndCommand(getpid(), &me);
    if (broken) {
        why.Set(MsgProxy::ConnectionBroken) << peerAddress;
        LogError(&why);
    }
}
