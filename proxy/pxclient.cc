#include "proxy/pxclient.h"

#include <cmath>
#include <vector>

#include "db/dbschema.h"
#include "net/msgnet.h"
#include "proxy/msgproxy.h"
#include "proxy/px.h"
#include "proxy/pxservice.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/msgsupport.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

PxClient *Conn(Rpc *r) { return static_cast<PxClient *>(r); }

// The revision-record layouts the proxy reads, newest first.
int OwnHighestLayout() { return GetSchemas().rev->Version(); }

void ServerProtocol(Rpc *rpc, Error *) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    Error refusal;
    StrPtr *s2 = c->GetVar("server2");
    c->serverLevel = s2 ? s2->Atoi() : LevelNone;
    if (!s2 || c->serverLevel < ServerLevels::ForProxy) {
        refusal.Set(MsgProxy::ServerTooOld);
    } else if (c->GetVar("proxy")) {
        refusal.Set(MsgProxy::Chained);
    } else {
        int layout = 3;
        if (c->serverLevel >= ServerLevels::RevisionLayouts) {
            StrPtr *revver = c->GetVar("revver");
            layout = revver ? revver->Atoi() : 4;
            if (layout > OwnHighestLayout()) layout = OwnHighestLayout();
        }
        c->revLayout = DbSchema::FindVersion(GetSchemas().rev, layout);
        c->revLayoutNumber = layout;
        if (Tunables::Get(DT_SERVER) >= 3) DebugPrintf("server level %d, revision layout %d\n", c->serverLevel, layout);
        px->SetVar("proxy", "9");
        px->ForwardToClient("protocol");
    }
    if (c->GetVar("unicode")) StrPtr::SetUnicode(true);
    if (c->GetVar("nocase")) c->nocase = 1;
    if (c->CaseInsensitive()) px->SetCaseFolding(1);
    if (c->serverLevel >= ServerLevels::NoTimeCheck) px->service->noTimeCheck = 1;
    if (c->GetVar("broker")) {
        px->service->brokerTarget = 1;
        px->himarkFactor = 0.25;
    }
    if (refusal.Test()) {
        px->SendError(&refusal);
        px->Release2();
        c->Release2();
        px->dispatchState = PX_DONE;
    }
}

// Anything the table does not name goes to the client unchanged.
void Relay(Rpc *rpc, Error *) { Conn(rpc)->Context()->ForwardToClient(); }

void ServerFlush1(Rpc *rpc, Error *e) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    c->flushes++;
    StrBufDict copy;
    StrRef n, v;
    for (int i = 0; c->GetVar(i, n, v); ++i)
        if (n != "func") copy.SetVar(n, v);
    // The client is sent the count the proxy keeps, and echoes it.
    const int64_t fseq = RpcWireCount(c->GetVar("fseq"));
    if (c->GetVar("fseq")) copy.SetVar("fseq", StrNum(fseq));
    px->flushcnt += fseq;
    if (StrPtr *himark = c->GetVar("himark")) {
        int64_t tgt = (int64_t)std::llround((double)himark->Atoi64() * px->himarkFactor);
        if (px->recvBuffering > 0 && tgt > px->recvBuffering) tgt = px->recvBuffering;
        px->flushtgt = tgt;
    }
    copy.SetVar("himark", StrNum(px->flushtgt));
    if (Tunables::Get(DT_RPC) >= 5)
        DebugPrintf("flush1 cnt %lld tgt %lld\n", (long long)px->flushcnt, (long long)px->flushtgt);
    c->CoordinateFault(e);
    // The server may wait for this flush's acknowledgement before it
    // sends anything more (its wait at the end of a command, or for the
    // answers to its requests): the client is read until every flush sent
    // is answered. While faults of this connection are unanswered the
    // server still owes their files, so the proxy reads on and the client
    // writes one file while the next one is filled.
    bool mayWait = fseq > 0 && px->Unacknowledged() > 0 && !c->OwesFiles();
    if (mayWait) px->drainAcks = true;
    if (px->flushtgt < px->Unacknowledged() || mayWait) px->dispatchState = PX_FLUSHING;
    px->ForwardDict(&copy, "flush1");
}

void ServerFlush2(Rpc *, Error *) {}

void ServerRelease(Rpc *rpc, Error *) {
    Px *px = Conn(rpc)->Context();
    // The command is over: what was submitted through it is cached only
    // when the server reported no failure.
    px->EndSubmitted(!px->commandFailed);
    Conn(rpc)->FlushFills();
    if (px->flushcnt <= 0) {
        px->dispatchState = PX_CLIENT;
    } else {
        px->flushtgt = 0;
        px->dispatchState = PX_RELEASE_FLUSH;
    }
    px->MonitorEnd();
    px->ForwardToClient("release");
    px->FlushTransport();
}

void ServerRelease2(Rpc *rpc, Error *) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    c->FlushFills();
    if (c->GetVar("propigate")) {
        px->ForwardToClient("release2");
        px->FlushTransport();
    }
    px->dispatchState = PX_DONE;
}

void ServerErrorHandler(Rpc *rpc, Error *e) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    px->commandFailed = true;
    px->SendError(e);
    px->Release2();
    c->Release2();
    px->dispatchState = PX_DONE;
}

void ServerMessage(Rpc *rpc, Error *) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    StrRef n, v;
    StrBuf func("client-Message");
    for (int i = 0; c->GetVar(i, n, v); ++i) {
        if (n == "func") {
            func.Set(v);
            break;
        }
        px->AddVar(n, v);
    }
    // The severity is read from the codes alone: most messages are a
    // file's line of a sync, and only a failure is read whole (to map it).
    const int severity = Error::MarshalledSeverity(*c);
    Error carried;
    const bool unmarshalled = severity > E_WARN && carried.UnMarshall1(*c);
    if (severity >= E_FAILED) px->commandFailed = true;
    if (unmarshalled && carried.MapId(PxCommErrorMap())) {
        int at = carried.GetErrorCount();
        px->SetVar(StrRef(StrBuf() << "code" << at), StrNum((int64_t)MsgNet::ProxyRemote.code));
        px->SetVar(StrRef(StrBuf() << "fmt" << at), StrRef(MsgNet::ProxyRemote.fmt));
        if (StrPtr *lang = c->GetVar("language"); lang && !lang->IsEmpty()) {
            carried.Set(MsgNet::ProxyRemote);
            px->LocalizeErrors(&carried, at);
            StrBuf name("lfmt");
            name << at;
            if (const StrPtr *lfmt = carried.FindArg(name)) px->SetVar(name, *lfmt);
        }
    }
    px->InvokeOne(func.Text());
    // Only once the message has gone: the fault it ends may release the
    // client's held flush, which would carry the message's variables.
    if (severity >= E_FAILED) c->FaultAnsweredWithFailure();
}

void ServerInfoStat(Rpc *rpc, Error *) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    StrBuf v(PxService::VersionId());
    v << " (" << PxService::VersionDate() << ")";
    px->SetVar("proxyVersion", v);
    StrBuf addr;
    px->GetAddress(NAF_PORT, addr);
    px->SetVar("proxyAddress", addr);
    StrBuf enc;
    px->GetEncryptionType(enc);
    if (!enc.IsEmpty()) px->SetVar("proxyEncryption", enc);
    StrBuf expires;
    px->service->GetExpiration(expires);
    if (!expires.IsEmpty()) px->SetVar("proxyCertExpires", expires);
    px->SetVar("proxyRoot", px->service->cacheRoot);
    bool broker = px->brokerLevel >= BrokerLevels::Chained && c->serverLevel >= ServerLevels::ChainedReports;
    px->ForwardToClient(broker ? "px-InfoStat" : "client-FstatInfo");
}

void ServerReportVersion(Rpc *rpc, Error *e) { Conn(rpc)->Context()->ReportVersion(e); }

void ServerClientCompress(Rpc *rpc, Error *) {
    Px *px = Conn(rpc)->Context();
    if (px->brokerLevel >= BrokerLevels::Chained) px->InvokeOne("px-ClientCompress");
    else px->StartCompression();
}

void ServerCompress1(Rpc *rpc, Error *) {
    PxClient *c = Conn(rpc);
    c->RecvCompressed();
    c->Context()->StartCompression();
}

void ServerDeliverFile(Rpc *rpc, Error *e) {
    PxClient *c = Conn(rpc);
    c->FaultDecision(c, false, e);
}

void ServerDeleteFile(Rpc *rpc, Error *) {
    Px *px = Conn(rpc)->Context();
    if (!px->proxyLoad) px->ForwardToClient();
}

void ServerAck(Rpc *rpc, Error *e) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    if (!c->GetVar("confirm")) {
        e->Set(MsgSupport::NoParm) << "confirm";
        return;
    }
    StrPtr *handle = c->GetVar("handle");
    if (handle && !c->pendingAckHandle.IsEmpty() && *handle == c->pendingAckHandle) {
        // A faulted delivery is acknowledged by the fault's answer; a held
        // one after it is served from the cache.
        c->pendingAckHandle.Clear();
        if (PxDeferredFault *entry = c->pendingAckEntry) {
            c->pendingAckEntry = nullptr;
            c->KeepAckFor(entry);
        }
        return;
    }
    if (!px->proxyLoad) {
        px->ForwardToClient();
        return;
    }
    StrBuf func(*c->GetVar("confirm"));
    if (handle && px->Handles().AnyErrors(*handle)) {
        StrPtr *decline = c->GetVar("decline");
        func.Set(decline ? *decline : StrRef(""));
    }
    if (func.IsEmpty()) return;
    c->CopyVars();
    c->InvokeOne(func.Text());
}

void ServerCrypto(Rpc *rpc, Error *) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    StrPtr *token = c->GetVar("token");
    StrPtr *address = c->GetVar("serverAddress");
    Error te;
    if (token) px->cryptoInfo.SetChallenge(*token, address ? *address : StrRef(""), &te);
    px->ForwardToClient();
}

// The server's request for a submitted file names its archive.
void ServerSendFile(Rpc *rpc, Error *) {
    PxClient *c = Conn(rpc);
    c->Context()->NoteSubmitted(c);
    c->Context()->ForwardToClient();
}

void ServerId(Rpc *rpc, Error *) {
    Px *px = Conn(rpc)->Context();
    px->ForwardToClient();
    px->dispatchState = PX_CLIENT;
    px->MonitorEnd();
}

// Every server message first tells the client side whether the running
// command got past the server's gate.
template <RpcHandler Handler>
void Noted(Rpc *rpc, Error *e) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    if (px && !px->Accepted()) {
        StrPtr *f = c->GetVar("func");
        StrBuf func(f ? StrRef(*f) : StrRef(""));
        int severity = 0;
        if (func == "client-Message") {
            Error carried;
            if (carried.UnMarshall1(*c)) severity = carried.GetSeverity();
        }
        px->NoteServerAnswer(func, severity);
    }
    Handler(rpc, e);
}

}   // namespace

const RpcFuncTable PxClient::Table[] = {
    // clang-format off
    {"client-Ack", Noted<ServerAck>},
    {"client-SendFile", Noted<ServerSendFile>},
    {"funcHandler", Noted<Relay>},
    {"px-DeliverFile", Noted<ServerDeliverFile>},
    {"px-xfer3", Noted<PxXfer3>},
    {"client-OpenFile", Noted<PxOpenFile>},
    {"client-WriteFile", Noted<PxWriteFile>},
    {"client-CloseFile", Noted<PxCloseFile>},
    {"px-ReportVersion", Noted<ServerReportVersion>},
    {"px-ClientCompress", Noted<ServerClientCompress>},
    {"px-InfoStat", Noted<ServerInfoStat>},
    {"flush1", Noted<ServerFlush1>},
    {"flush2", Noted<ServerFlush2>},
    {"client-DeleteFile", Noted<ServerDeleteFile>},
    {"compress1", Noted<ServerCompress1>},
    {"release", Noted<ServerRelease>},
    {"release2", Noted<ServerRelease2>},
    {"protocol", Noted<ServerProtocol>},
    {"errorHandler", ServerErrorHandler},
    {"client-Crypto", Noted<ServerCrypto>},
    {"rpl-ServerID", Noted<ServerId>},
    {"client-Message", Noted<ServerMessage>},
    {nullptr, nullptr},
    // clang-format on
};

PxClient::PxClient() : Rpc(&service) { service.Dispatcher(Table); }

PxClient::~PxClient() {
    // The connection's end: what it filled is made durable before its
    // claims go (the process may live on for the next connection).
    if (fills) {
        Error fe;
        fills->Flush(&fe);
    }
}

PxFillBatch &PxClient::Fills() {
    // Without a connection the fill's lines go to the process's log: the
    // proxy never prints to standard output.
    if (!fills)
        fills = std::make_unique<PxFillBatch>(&Status(), context ? StrRef(context->debug) : StrRef(""),
                                              context ? &context->errorLog : &ErrorLog::Process());
    return *fills;
}

PxFillBatch::Reporter PxClient::FillReporter() {
    return [px = context](const Error &failure, const StrPtr *notCached) {
        if (!px) return;
        if (failure.Test()) {
            Error logged(failure);
            px->LogError(&logged);
        }
        if (notCached) {
            Error warn;
            warn.Set(MsgProxy::CacheNotUpdated) << *notCached;
            px->SendError(&warn);
        }
    };
}

void PxClient::FlushFills() {
    if (!fills) return;
    Error fe;
    fills->Flush(&fe, FillReporter());
    // Those files are not cached; their revisions are fetched anew.
    if (fe.Test()) context->LogError(&fe);
}

void PxClient::CollectFills() {
    if (!fills) return;
    Error ce;
    fills->Collect(FillReporter(), &ce);
    if (ce.Test()) context->LogError(&ce);
}

bool PxClient::FillWaiting(const char *archive) const { return fills && fills->Waiting(archive); }

void PxClient::SetContext(Px *px) {
    context = px;
    SetBreak(px->GetTransport());
}

bool PxClient::CaseInsensitive() {
    switch (int v = Tunables::Get(TN_LBR_PROXY_CASE)) {
    case 1: return true;
    case 2: return nocase != 0;
    case 3: return false;
    default: DebugPrintf("Unexpected value of lbr.proxy.case: %d\n", v); return true;
    }
}

void PxClient::UpdateMonitor() {
    if (!context) return;
    RpcTrafficStats toClient, toServer;
    context->GetTrafficStats(&toClient);
    GetTrafficStats(&toServer);
    Error e;
    context->monitor.UpdateTraffic(FaultsInFlight(), (int)faultMegabytes, toClient.msgsOut, toClient.msgsIn,
                                   toServer.msgsOut, toServer.msgsIn, &e);
}

const ErrorIdMap *PxCommErrorMap() {
    static const std::vector<ErrorIdMap> map = [] {
        std::vector<ErrorIdMap> m;
        for (int i = 0; i < MsgNet::AllCount; ++i) m.push_back(ErrorIdMap{*MsgNet::All[i], MsgNet::ProxyRemote});
        m.push_back(ErrorIdMap{ErrorId{0, ""}, ErrorId{0, ""}});
        return m;
    }();
    return map.data();
}
