#include "rpc/rpc.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "net/msgnet.h"
#include "net/netbuffer.h"
#include "net/netendpoint.h"
#include "net/nettrust.h"
#include "rpc/msgrpc.h"
#include "support/configurables.h"
#include "support/debug.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// Milliseconds for the traffic figures, the pause before a flush and the
// message waits: every message reads the clock several times, and the
// coarse clock (exact to a scheduler tick) costs a fraction of the fine one.
int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Sizes read from the wire: negative means none, and sums must not wrap.
int64_t Size(int64_t v) { return v < 0 ? 0 : std::min<int64_t>(v, INT_MAX / 2); }

// A received message buffer above this is given back after its message.
constexpr int LargeMessage = 4 * 1024 * 1024;

const StrRef FuncName("func", 4);
const StrRef DataName("data", 4);

}   // namespace

int64_t RpcWireCount(const StrPtr *v) {
    constexpr int64_t most = INT_MAX / 2;
    if (!v) return 0;
    const char *p = v->Text();
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '-') return 0;
    if (*p == '+') ++p;
    int64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if ((n = n * 10 + (*p - '0')) > most) return most;
    return n;
}

// --- Tables -----------------------------------------------------------------

void RpcFuncTables::Add(const RpcFuncTable *table) {
    tables.push_back(table);
    std::unordered_map<std::string_view, RpcHandler> own;
    for (const RpcFuncTable *f = table; f->name && *f->name; ++f) {
        bool fresh = own.emplace(f->name, f->handler).second;
#ifndef NDEBUG
        if (!fresh) {
            fprintf(stderr, "rpc: dispatch table names '%s' twice\n", f->name);
            abort();
        }
#endif
        (void)fresh;
    }
    // This table's entries override earlier tables'; within it the first
    // of a name counts.
    for (const auto &[name, handler] : own) index[name] = handler;
    auto fallback = index.find("funcHandler");
    if (fallback != index.end()) funcHandler = fallback->second;
}

void RpcFuncTables::AddAll(const RpcFuncTables &other) {
    if (other.base) AddAll(*other.base);
    for (const RpcFuncTable *t : other.tables) Add(t);
}

RpcHandler RpcFuncTables::Find(const StrPtr &name) const {
    auto it = index.find(std::string_view(name.Text(), (size_t)name.Length()));
    if (it != index.end()) return it->second;
    return base ? base->Find(name) : nullptr;
}

// --- Built-in functions -----------------------------------------------------

struct RpcBuiltins {
    static void Protocol(Rpc *r, Error *) {
        StrPtr *s2 = r->GetVar("server2");
        StrPtr *s = r->GetVar("server");
        r->peerLevel = s2 ? s2->Atoi() : s ? s->Atoi() : 0;
        StrPtr *snd = r->GetVar("sndbuf");
        StrPtr *rcv = r->GetVar("rcvbuf");
        if (snd && rcv) r->SetMarks((int)RpcWireCount(snd), (int)RpcWireCount(rcv));
        else r->SetMarks(0, 0);
    }

    // Answers with the function named by "confirm", carrying the other
    // variables back; without "confirm" it only costs the message.
    static void Echo(Rpc *r, Error *) {
        StrPtr *confirm = r->GetVar("confirm");
        if (!confirm || confirm->IsEmpty() || *confirm == "echo") return;
        StrBuf func(*confirm);
        StrRef n, v;
        for (int i = 0; r->GetVar(i, n, v); ++i)
            if (n != FuncName && n != "confirm") r->AddVar(n, v);
        r->InvokeOne(func.Text());
    }

    static void Flush1(Rpc *r, Error *) {
        StrPtr *fseq = r->GetVar("fseq");
        StrPtr *rseq = r->GetVar("rseq");
        r->SetVar("fseq", fseq ? *fseq : StrRef("0"));
        r->SetVar("rseq", rseq ? *rseq : StrRef("0"));
        r->InvokeOne("flush2");
        r->FlushTransport();
    }

    static void Flush2(Rpc *r, Error *) {
        if (StrPtr *fseq = r->GetVar("fseq")) r->inFlight = std::max<int64_t>(0, r->inFlight - RpcWireCount(fseq));
        if (StrPtr *rseq = r->GetVar("rseq")) r->repliesAcked = rseq->Atoi64();
    }

    static void Compress1(Rpc *r, Error *) {
        r->RecvCompressed();
        r->InvokeOne("compress2");
        r->SendCompressed();
    }

    static void Compress2(Rpc *r, Error *) { r->RecvCompressed(); }

    static void Release(Rpc *r, Error *) { r->released = true; }

    static void Release2(Rpc *r, Error *) { r->released2 = true; }
};

const RpcFuncTable RpcBuiltinFuncs[] = {
    // clang-format off
    {"compress1", RpcBuiltins::Compress1},
    {"compress2", RpcBuiltins::Compress2},
    {"echo", RpcBuiltins::Echo},
    {"flush1", RpcBuiltins::Flush1},
    {"flush2", RpcBuiltins::Flush2},
    {"protocol", RpcBuiltins::Protocol},
    {"release", RpcBuiltins::Release},
    {"release2", RpcBuiltins::Release2},
    {nullptr, nullptr},
    // clang-format on
};

// --- Service ----------------------------------------------------------------

RpcService::RpcService() { tables.Add(RpcBuiltinFuncs); }

RpcService::~RpcService() = default;

void RpcService::SetEndpoint(const StrPtr &port, Error *e) {
    std::unique_ptr<NetEndPoint> ep = NetEndPoint::Create(port, e);
    if (e->Test()) return;
    endpoint = std::move(ep);
    listening = false;
}

void RpcService::Listen(Error *e) {
    if (!endpoint) {
        e->Set(MsgRpc::Unopened);
        return;
    }
    endpoint->Listen(e);
    if (e->Test()) {
        e->Set(MsgRpc::ListenFailed) << endpoint->GetAddress();
        return;
    }
    listening = true;
}

void RpcService::Unlisten() {
    if (endpoint) endpoint->Unlisten();
    listening = false;
}

bool RpcService::EndpointIsStdio() const { return endpoint && endpoint->IsStdio(); }

void RpcService::GetExpiration(StrBuf &out) {
    out.Clear();
    if (endpoint) endpoint->GetExpiration(out);
}

// --- Connection -------------------------------------------------------------

int Rpc::HimarkFloor() { return std::max(1, Tunables::Get(TN_RPC_HIMARK)); }

Rpc::Rpc(RpcService *s) : service(s), sendHimark(HimarkFloor()), recvHimark(HimarkFloor()) {}

Rpc::~Rpc() { Disconnect(); }

const char *Rpc::DebugPrefix(int index) {
    static const char *const prefixes[] = {
        "",     "rmt: ", "px: ",    "",      "bgd: ", "pxc: ", "rpl: ",
        "bs: ", "bc: ",  "rauth: ", "sbx: ", "x3: ",  "ukn: ", "dmrpc: ",
    };
    return index >= 0 && index < (int)(sizeof(prefixes) / sizeof(prefixes[0])) ? prefixes[index] : "";
}

void Rpc::Connect(Error *e) {
    NetEndPoint *ep = service->GetEndpoint();
    if (!ep) {
        e->Set(MsgRpc::Unopened);
        return;
    }
    Disconnect();
    std::unique_ptr<NetTransport> t = service->IsListening() ? ep->Accept(e) : ep->Connect(e);
    if (e->Test() || !t) {
        if (!e->Test()) e->Set(MsgRpc::NotConnected);
        return;
    }
    Attach(std::move(t));
    if (service->IsListening()) DoHandshake(e);
}

void Rpc::Attach(std::unique_ptr<NetTransport> t) {
    Disconnect();
    transport = new NetBuffer(t.release());
    if (breakCallback) transport->SetBreak(breakCallback);
    transport->SetWaitLimit(SendWaitLimit());
    transport->SetHandshakeLimit(messageWaitMs);
    sendError.Clear();
    recvError.Clear();
    handlerError.Clear();
    handshakeError.Clear();
    ClearList(sendVars);
    // Nothing of an earlier connection stays readable.
    for (auto &m : recvStack) m->Clear();
    current = nullptr;
    protocolSent = false;
    released = released2 = releaseSeen = false;
    stop = endDispatch = false;
    flowOn = false;
    sendHimark = recvHimark = HimarkFloor();
    pending = inFlight = replies = repliesAcked = 0;
    peerLevel = 0;
    drainFrom = -1;
}

void Rpc::DoHandshake(Error *e) {
    if (!transport) {
        e->Set(MsgRpc::NotConnected);
        return;
    }
    transport->DoHandshake(e);
    if (e->Test()) handshakeError = *e;
}

void Rpc::CheckPeekProtocol(Error *e) {
    if (!transport) {
        e->Set(MsgRpc::NotConnected);
        return;
    }
    if (handshakeError.Test()) {
        *e = handshakeError;
        return;
    }
    NetEndPoint *ep = service->GetEndpoint();
    if (!ep || ep->IsSsl()) return;
    // Every TLS connection starts with a handshake record (0x16).
    char c;
    int n = transport->Peek(&c, 1, e);
    if (n == 0 && !e->Test()) e->Set(MsgNet::PartnerExited);
    if (n == 1 && (unsigned char)c == 0x16) e->Set(MsgRpc::TlsClientOnPlain);
}

bool Rpc::Disconnect() {
    if (!transport) return false;
    if (!Dropped()) FlushTransport();
    bool clean = !sendError.Test();
    transport->Close();
    delete transport;
    transport = nullptr;
    return clean;
}

void Rpc::FlushTransport() {
    if (!transport || sendError.Test()) return;
    int64_t t0 = NowMs();
    transport->Flush(&sendError);
    lastFlushMs = NowMs();
    stats.msSend += lastFlushMs - t0;
}

NetTransport *Rpc::GetTransport() { return transport; }

void Rpc::SetBreak(KeepAlive *ka) {
    breakCallback = ka;
    if (transport) transport->SetBreak(ka);
}

// --- Variables --------------------------------------------------------------

StrPtr *Rpc::VGetVar(const StrPtr &name) { return current ? current->Get(name) : nullptr; }

// Small messages are searched in order; from this size on by name.
static constexpr size_t SendIndexThreshold = 16;

Rpc::SendVar *Rpc::FindSend(const StrPtr &name) {
    if (name.IsEmpty()) return nullptr;
    if (sendVars.size() < SendIndexThreshold) {
        for (auto &v : sendVars)
            if (v.name == name) return &v;
        return nullptr;
    }
    if (sendIndex.empty())
        for (size_t i = sendVars.size(); i-- > 0;)
            if (!sendVars[i].name.IsEmpty()) sendIndex[std::string(sendVars[i].name.View())] = i;
    auto it = sendIndex.find(std::string(name.View()));
    return it == sendIndex.end() ? nullptr : &sendVars[it->second];
}

// Spent variables kept for their storage: as many as a message of a file's
// piece or a row has, each of a size such messages use.
static constexpr size_t SpareVars = 16;
static constexpr int SpareBytes = 256 << 10;

void Rpc::PushSend(const StrPtr &name, const StrPtr &value) {
    if (spare.empty()) {
        sendVars.push_back(SendVar{StrBuf(name), StrBuf(value)});
        return;
    }
    sendVars.push_back(std::move(spare.back()));
    spare.pop_back();
    SendVar &v = sendVars.back();
    v.name.Set(name);
    v.value.Set(value);
}

void Rpc::VSetVar(const StrPtr &name, const StrPtr &value) {
    if (SendVar *v = FindSend(name)) {
        v->value.Set(value);
        return;
    }
    PushSend(name, value);
    if (!sendIndex.empty() && !name.IsEmpty()) sendIndex[std::string(name.View())] = sendVars.size() - 1;
}

void Rpc::VAddVar(const StrPtr &name, const StrPtr &value) {
    PushSend(name, value);
    // Lookups keep finding the first of a name.
    if (!sendIndex.empty() && !name.IsEmpty()) sendIndex.emplace(std::string(name.View()), sendVars.size() - 1);
}

void Rpc::ClearList(SendList &vars) {
    if (&vars == &sendVars) {
        for (SendVar &v : vars)
            if (spare.size() < SpareVars && v.value.Length() <= SpareBytes) spare.push_back(std::move(v));
        sendIndex.clear();
    }
    vars.clear();
}

// Removes from the received message (and from the one being built).
void Rpc::VRemoveVar(const StrPtr &name) {
    if (current) current->Remove(name);
    if (SendVar *v = FindSend(name)) {
        auto it = std::find_if(sendVars.begin(), sendVars.end(), [&](const SendVar &x) { return &x == v; });
        sendVars.erase(it);
        sendIndex.clear();   // positions moved; rebuilt on the next lookup
    }
}

bool Rpc::VGetVarX(int i, StrRef &name, StrRef &value) {
    if (!current || i < 0 || i >= current->Count()) return false;
    name.Set(current->At(i).name);
    value.Set(current->At(i).value);
    return true;
}

const StrPtr *Rpc::SentVar(const char *name) {
    SendVar *v = FindSend(StrRef(name));
    return v ? &v->value : nullptr;
}

StrBuf *Rpc::MakeVar(const char *name) { return MakeVar(StrRef(name)); }

StrBuf *Rpc::MakeVar(const StrPtr &name) {
    if (SendVar *v = FindSend(name)) {
        v->value.Clear();
        return &v->value;
    }
    VSetVar(name, StrRef());
    return &sendVars.back().value;
}

int Rpc::GetArgc() { return current ? current->ArgCount() : 0; }

StrPtr *Rpc::GetArgv(int i) { return current ? current->Arg(i) : nullptr; }

void Rpc::CopyVars() {
    if (!current) return;
    for (int i = 0; i < current->Count(); ++i) {
        const RpcRecvMessage::Var &v = current->At(i);
        if (v.name != FuncName && v.name != DataName) VSetVar(v.name, v.value);
    }
}

// Plain sends: an intermediary relays the flow control of the two ends
// and must not add its own on top.
void Rpc::ForwardTo(Rpc *other) {
    if (!current) return;
    StrPtr *func = current->Func();
    if (!func) return;
    if (other->sendVars.empty() && current->AsReceived()) {
        other->SendPayload(*func, current->Payload());
        return;
    }
    for (int i = 0; i < current->Count(); ++i) {
        const RpcRecvMessage::Var &v = current->At(i);
        if (v.name != FuncName) other->VAddVar(v.name, v.value);
    }
    StrBuf f(*func);
    other->InvokeOne(f.Text());
}

void Rpc::ClearSend() { ClearList(sendVars); }

// --- Sending ----------------------------------------------------------------

bool Rpc::BeginSend(const StrPtr &func, bool *afterPause) {
    if (!transport) {
        if (!sendError.Test()) sendError.Set(MsgRpc::NotConnected);
        return false;
    }
    if (sendError.Test() || !MaySend()) return false;
    *afterPause = NowMs() - lastFlushMs >= FlushIntervalMs;
    if (!protocolSent) {
        protocolSent = true;
        if (func != "protocol") SendAutoProtocol();
    }
    return true;
}

int64_t Rpc::EndSend(const StrPtr &func, int64_t size, int n, int64_t t0, bool afterPause) {
    stats.msSend += NowMs() - t0;
    if (n < 0 || sendError.Test()) {
        if (!sendError.Test()) sendError.Set(MsgNet::SendFailed);
        return 0;
    }
    ++stats.msgsOut;
    stats.bytesOut += size;
    // Bursts are batched; a message after a pause goes out at once, so a
    // sender busy between messages does not hold its output back.
    if (afterPause) FlushTransport();
    if (Tunables::Get(DT_RPC) >= 3)
        DebugPrintf("%sRpc invoking %s (%d bytes)\n", DebugPrefix(DebugPrefixIndex()), StrBuf(func).Text(), (int)size);
    return size;
}

int64_t Rpc::SendMessage(const StrPtr &func, SendList &vars) {
    bool afterPause = false;
    if (!BeginSend(func, &afterPause)) {
        ClearList(vars);
        return 0;
    }
    int64_t size = RpcFrame::HeaderSize + RpcFrame::VarSize(FuncName, func);
    for (const auto &v : vars) size += RpcFrame::VarSize(v.name, v.value);
    if (size - RpcFrame::HeaderSize > RpcFrame::MaxPayload) {
        ClearList(vars);
        sendError.Set(MsgRpc::MessageTooBig) << size;
        return 0;
    }
    if (char *at = transport->SendRoom((size_t)size)) {
        // Made where it waits to go out: the frame is not copied there.
        char *p = at + RpcFrame::HeaderSize;
        for (const auto &v : vars) p = RpcFrame::PutVar(p, v.name, v.value);
        RpcFrame::PutVar(p, FuncName, func);
        ClearList(vars);
        RpcFrame::EncodeHeader((uint32_t)(size - RpcFrame::HeaderSize), (unsigned char *)at);
        int64_t t0 = NowMs();
        int n = transport->SendWritten((size_t)size, &sendError);
        return EndSend(func, size, n, t0, afterPause);
    }
    frame.Clear();
    frame.Alloc(RpcFrame::HeaderSize);
    frame.Reserve((int)size);
    for (const auto &v : vars) RpcFrame::AppendVar(frame, v.name, v.value);
    RpcFrame::AppendVar(frame, FuncName, func);
    ClearList(vars);
    RpcFrame::EncodeHeader((uint32_t)(frame.Length() - RpcFrame::HeaderSize), (unsigned char *)frame.Text());
    int64_t t0 = NowMs();
    int n = transport->Send(frame.Text(), frame.Length(), &sendError);
    return EndSend(func, frame.Length(), n, t0, afterPause);
}

int64_t Rpc::SendPayload(const StrPtr &func, const StrPtr &payload) {
    bool afterPause = false;
    if (!BeginSend(func, &afterPause)) return 0;
    unsigned char header[RpcFrame::HeaderSize];
    RpcFrame::EncodeHeader((uint32_t)payload.Length(), header);
    int64_t t0 = NowMs();
    int n = transport->Send((const char *)header, RpcFrame::HeaderSize, &sendError);
    if (n >= 0 && !sendError.Test()) n = transport->Send(payload.Text(), payload.Length(), &sendError);
    return EndSend(func, RpcFrame::HeaderSize + payload.Length(), n, t0, afterPause);
}

void Rpc::SendAutoProtocol() {
    SendList vars;
    StrRef n, v;
    StrBufDict &sp = service->GetProtocol();
    for (int i = 0; sp.GetVar(i, n, v); ++i) vars.push_back(SendVar{StrBuf(n), StrBuf(v)});
    for (int i = 0; protocolVars.GetVar(i, n, v); ++i) vars.push_back(SendVar{StrBuf(n), StrBuf(v)});
    vars.push_back(SendVar{StrBuf("sndbuf"), StrBuf(StrNum(transport->GetSendBuffering()))});
    vars.push_back(SendVar{StrBuf("rcvbuf"), StrBuf(StrNum(transport->GetRecvBuffering()))});
    SendMessage(StrRef("protocol"), vars);
}

void Rpc::SendFlush1(int himark) {
    SendList vars;
    vars.push_back(SendVar{StrBuf("himark"), StrBuf(StrNum(himark))});
    vars.push_back(SendVar{StrBuf("fseq"), StrBuf(StrNum(pending))});
    vars.push_back(SendVar{StrBuf("rseq"), StrBuf(StrNum(replies))});
    if (Tunables::Get(DT_RPC) >= 5)
        DebugPrintf("%sRpc flush1 himark %d fseq %lld in flight %lld\n", DebugPrefix(DebugPrefixIndex()), himark,
                    (long long)pending, (long long)inFlight);
    inFlight += pending;
    pending = 0;
    SendMessage(StrRef("flush1"), vars);
    FlushTransport();
}

void Rpc::Invoke(const char *func) {
    if (flowOn) InvokeFlowControlled(func);
    else InvokeOne(func);
}

void Rpc::InvokeOne(const char *func) { SendMessage(StrRef(func), sendVars); }

void Rpc::InvokeFlowControlled(const char *func, int64_t extra) {
    int64_t n = SendMessage(StrRef(func), sendVars);
    if (!n) return;
    pending += n + Size(extra);
    if (dataTransfer) return;
    if (pending >= sendHimark / 2) SendFlush1(sendHimark);
    int64_t heldFrom = -1;
    while (pending + inFlight > sendHimark && KeepWaiting()) {
        if (FlushDue(heldFrom)) SendFlush1(sendHimark);
        DispatchAtHand();
    }
}

bool Rpc::KeepWaiting() {
    if (!transport || recvError.Test()) return false;
    if (!sendError.Test() || tolerateSend) return true;
    // The peer may have gone after sending what it had to say (an
    // acknowledgement is in our socket buffer): that much is still
    // dispatched, up to one receive window, and the input's end stops it.
    if (drainFrom < 0) drainFrom = stats.bytesIn;
    return stats.bytesIn - drainFrom < recvHimark;
}

void Rpc::InvokeAndFlush(const char *func) {
    int64_t n = SendMessage(StrRef(func), sendVars);
    if (!n) return;
    pending += n;
    SendFlush1(0);
}

void Rpc::InvokeWithReply(const char *func) {
    ++replies;
    InvokeFlowControlled(func);
}

// Whether a wait sends what is pending, with a "flush1", before it
// dispatches the next message: on its first pass, and after that unless
// the message is already at hand. So the answers to a run of messages at
// hand go out together (one send, and on a compressed link one deflate
// of them all, not one each), up to half the send window or one receive
// window of the run.
bool Rpc::FlushDue(int64_t &heldFrom) const {
    if (!pending) return false;
    if (heldFrom >= 0 && pending < sendHimark / 2 && stats.bytesIn - heldFrom < recvHimark && MessageAtHand())
        return false;
    heldFrom = stats.bytesIn;
    return true;
}

// A wait's dispatch: a receive with more input at hand does not first
// flush what the last handler sent (the flush after the run does). The
// receiving-data mark is the handlers' own, and stays as they set it.
void Rpc::DispatchAtHand() {
    const bool was = inWait;
    inWait = true;
    DispatchOne();
    inWait = was;
}

void Rpc::WaitFlowAcks() {
    // A callback dispatched while waiting may send requests of its own:
    // those are waited for too, so nothing sent is left unacknowledged.
    int64_t heldFrom = -1;
    while (KeepWaiting()) {
        if (!sendError.Test() && FlushDue(heldFrom)) SendFlush1(sendHimark);
        if (inFlight <= 0 && pending <= 0 && !sendError.Test()) break;
        DispatchAtHand();
    }
}

void Rpc::SetMarks(int peerSnd, int peerRcv) {
    int64_t ownSnd = transport ? Size(transport->GetSendBuffering()) : 0;
    int64_t ownRcv = transport ? Size(transport->GetRecvBuffering()) : 0;
    if (peerSnd > 0 && peerRcv > 0) {
        sendHimark = (int)std::max<int64_t>(HimarkFloor(), ownSnd + Size(peerRcv));
        recvHimark = (int)std::max<int64_t>(HimarkFloor(), ownRcv + Size(peerSnd));
        flowOn = true;
    } else {
        sendHimark = recvHimark = HimarkFloor();
        flowOn = false;
    }
    // A peer within its window never has more than that in flight.
    if (transport)
        transport->SetReadAheadLimit(std::max<size_t>(NetBuffer::DefaultReadAheadLimit, (size_t)recvHimark * 4));
    if (Tunables::Get(DT_RPC) >= 3)
        DebugPrintf("%sRpc himarks send %d recv %d\n", DebugPrefix(DebugPrefixIndex()), sendHimark, recvHimark);
}

void Rpc::SetWaits(int messageMs, int stallMs) {
    messageWaitMs = messageMs > 0 ? messageMs : 0;
    stallWaitMs = stallMs > 0 ? stallMs : 0;
    if (!transport) return;
    transport->SetWaitLimit(SendWaitLimit());
    // A peer held to a message wait gets no longer for its handshake.
    transport->SetHandshakeLimit(messageWaitMs);
}

void Rpc::StartCompression() {
    InvokeOne("compress1");
    SendCompressed();
}

void Rpc::SendCompressed() {
    if (transport && !sendError.Test() && !transport->IsSendCompressed()) transport->SendCompressed(&sendError);
}

void Rpc::SetSendBacklog(size_t bytes) {
    if (transport) transport->SetBacklog(bytes);
}

void Rpc::PumpSends() {
    if (transport && !sendError.Test()) transport->Pump(&sendError);
}

void Rpc::RecvCompressed() {
    if (transport && !recvError.Test() && !transport->IsRecvCompressed()) transport->RecvCompressed(&recvError);
    if (recvError.Test()) FailRecv();
}

// --- Receiving and dispatch -------------------------------------------------

void Rpc::FailRecv() {
    if (Tunables::Get(DT_RPC) >= 1 && recvError.Test()) {
        StrBuf msg;
        recvError.Fmt(msg, Error::EF_PLAIN);
        DebugPrintf("%sRpc receive failed: %s\n", DebugPrefix(DebugPrefixIndex()), msg.Text());
    }
    if (transport) transport->Close();
}

bool Rpc::LimitRecvWait(int64_t deadline, bool begun) {
    if (!deadline) {
        transport->SetWaitLimit(begun ? stallWaitMs : 0);
        return true;
    }
    int64_t left = deadline - NowMs();
    if (left > 0) {
        transport->SetWaitLimit((int)std::min<int64_t>(left, INT_MAX));
        return true;
    }
    recvError.Set(MsgRpc::WaitExpired) << (messageWaitMs + 999) / 1000;
    FailRecv();
    return false;
}

// The transport only says that a wait timed out; which limit it was is
// known here.
void Rpc::NameRecvTimeout(int64_t deadline, bool begun) {
    if (!recvError.CheckId(MsgNet::Timeout) || (!deadline && !begun)) return;
    recvError.Clear();
    if (deadline) recvError.Set(MsgRpc::WaitExpired) << (messageWaitMs + 999) / 1000;
    else recvError.Set(MsgRpc::PeerStalled) << (stallWaitMs + 999) / 1000;
}

bool Rpc::MessageAtHand() const {
    unsigned char h[RpcFrame::HeaderSize];
    const int have = transport->RecvPending();
    if (have < RpcFrame::HeaderSize) return false;
    transport->PeekPending((char *)h, RpcFrame::HeaderSize);
    Error e;
    int64_t len = RpcFrame::DecodeHeader(h, &e);
    return len >= 0 && have - RpcFrame::HeaderSize >= len;
}

bool Rpc::ReceiveMessage(RpcRecvMessage *msg) {
    msg->Clear();
    if (!transport) {
        if (!recvError.Test()) recvError.Set(MsgRpc::NotConnected);
        return false;
    }
    if (recvError.Test()) return false;
    // Whatever we said must be out before we wait for the answer; a
    // stream of data already at hand is answered in one flush later.
    if (!(receiving || inWait) || transport->RecvPending() <= 0) FlushTransport();
    if (waitPartner && !MessageAtHand()) waitPartner->FlushTransport();
    int64_t t0 = NowMs();
    const int64_t deadline = messageWaitMs > 0 ? t0 + messageWaitMs : 0;
    unsigned char h[RpcFrame::HeaderSize];
    int got = 0;
    while (got < RpcFrame::HeaderSize) {
        if (!LimitRecvWait(deadline, got > 0)) return false;
        int n = transport->Receive((char *)h + got, RpcFrame::HeaderSize - got, &recvError);
        if (n <= 0) {
            if (n == 0 && !recvError.Test()) recvError.Set(got ? MsgRpc::TruncatedFrame : MsgNet::PartnerExited);
            NameRecvTimeout(deadline, got > 0);
            FailRecv();
            return false;
        }
        got += n;
    }
    int64_t len = RpcFrame::DecodeHeader(h, &recvError);
    if (len < 0) {
        FailRecv();
        return false;
    }
    if (recvLimit && len > recvLimit) {
        // Left open: the owner tells the peer why before it disconnects.
        recvError.Set(MsgRpc::MessageOverLimit) << len << recvLimit;
        return false;
    }
    // Grow with what arrives, never by what the header claims.
    StrBuf &payload = msg->Payload();
    // A buffer that once held a huge message is not kept for small ones.
    if (payload.BufSize() > LargeMessage && len < payload.BufSize() / 4) payload.Reset();
    else payload.Clear();
    int64_t have = 0;
    RpcVarCounter vars;
    // Only a payload that could hold more than the most variables needs
    // counting them as it comes.
    const bool counted = len > RpcFrame::MaxVars * RpcFrame::VarOverhead;
    while (have < len) {
        int chunk = (int)std::min<int64_t>(len - have, std::max<int64_t>(64 * 1024, have));
        if (!LimitRecvWait(deadline, true)) {
            payload.Clear();
            return false;
        }
        char *p = payload.Alloc(chunk);
        int n = transport->Receive(p, chunk, &recvError);
        if (n <= 0) {
            payload.Clear();
            if (n == 0 && !recvError.Test()) recvError.Set(MsgRpc::TruncatedFrame);
            NameRecvTimeout(deadline, true);
            FailRecv();
            return false;
        }
        have += n;
        payload.SetLength((int)have);
        // Counted as they come, so a flood of tiny variables is refused
        // before it is all read.
        if (counted) vars.Advance(payload.Text(), have);
        if (vars.Count() > RpcFrame::MaxVars) {
            msg->Release();
            recvError.Set(MsgRpc::TooManyVars) << RpcFrame::MaxVars;
            FailRecv();
            return false;
        }
    }
    transport->SetWaitLimit(SendWaitLimit());
    msg->Parse(&recvError, vars.Count());
    stats.msRecv += NowMs() - t0;
    if (recvError.Test()) {
        FailRecv();
        return false;
    }
    ++stats.msgsIn;
    stats.bytesIn += RpcFrame::HeaderSize + len;
    return true;
}

void Rpc::DispatchOne(const RpcFuncTables *list) {
    const RpcFuncTables *tables = list ? list : activeTables ? activeTables : &service->Tables();
    while ((int)recvStack.size() <= depth) recvStack.push_back(std::make_unique<RpcRecvMessage>());
    RpcRecvMessage *msg = recvStack[(size_t)depth].get();
    if (!ReceiveMessage(msg)) return;
    StrPtr *f = msg->Func();
    if (!f || f->IsEmpty()) {
        msg->Clear();
        recvError.Set(MsgRpc::NoFunction);
        FailRecv();
        return;
    }
    current = msg;
    // Into the payload, which stays as it is while the handler runs.
    const StrRef func(*f);
    if (Tunables::Get(DT_RPC) >= 3)
        DebugPrintf("%sRpc dispatch %s (depth %d)\n", DebugPrefix(DebugPrefixIndex()), func.Text(), depth + 1);
    const RpcFuncTables *saveTables = activeTables;
    activeTables = tables;
    ++depth;

    Error e;
    RpcHandler h = tables->Find(func);
    if (!h) h = tables->FuncHandler();
    if (h) h(this, &e);
    else { e.Set(MsgRpc::UnknownFunction) << func; }
    if (e.Test() && !quiet) {
        if (RpcHandler eh = tables->Find("errorHandler")) eh(this, &e);
        else handlerError = e;
    }

    --depth;
    activeTables = saveTables;
    // A large message is not held after its handler: the connection may
    // sit idle a long time.
    if (msg->Payload().BufSize() > LargeMessage) msg->Release();
    // Back to the message of the handler that was running (or, at the
    // top, the message just dispatched).
    current = recvStack[(size_t)(depth > 0 ? depth - 1 : 0)].get();
}

void Rpc::Dispatch(int mode, const RpcFuncTables *list) {
    const RpcFuncTables *tables = list ? list : activeTables ? activeTables : &service->Tables();
    switch (mode) {
    case RPC_DISPATCH_ACKS: {
        const RpcFuncTables *save = activeTables;
        activeTables = tables;
        WaitFlowAcks();
        activeTables = save;
        break;
    }
    case RPC_DISPATCH_NESTED:
        endDispatch = false;
        while (!endDispatch && !released2 && KeepWaiting()) DispatchOne(tables);
        endDispatch = false;
        break;
    default:
        // A release that ended an earlier loop is used up; one that came
        // in between (during a wait for acknowledgements) ends this one.
        if (releaseSeen) released = releaseSeen = false;
        while (!released && !released2 && !stop && transport && !Dropped()) DispatchOne(tables);
        if (released) releaseSeen = true;
        stop = false;
        break;
    }
}

// --- Addresses and facts ----------------------------------------------------

void Rpc::GetAddress(int flags, StrBuf &out) {
    out.Clear();
    if (transport) transport->GetAddress(flags, out);
}

void Rpc::GetPeerAddress(int flags, StrBuf &out) {
    out.Clear();
    if (transport) transport->GetPeerAddress(flags, out);
}

void Rpc::GetEncryptionType(StrBuf &out) {
    out.Clear();
    if (transport) transport->GetEncryptionType(out);
}

void Rpc::VerifyServerKey(Rpc *r, Error *e, const StrPtr &trustFile) {
    NetTransport *t = r->GetTransport();
    if (!t) {
        e->Set(MsgRpc::NotConnected);
        return;
    }
    StrBuf fingerprint;
    if (!t->GetPeerFingerprint(fingerprint)) return;
    StrBuf address;
    t->GetPeerAddress(NAF_PORT, address);
    NetSslTrust::Verify(trustFile, address, fingerprint, e);
}

void Rpc::GetExpiration(StrBuf &out) { service->GetExpiration(out); }

int Rpc::GetRecvBuffering() { return transport ? transport->GetRecvBuffering() : 0; }

void Rpc::GetTrafficStats(RpcTrafficStats *out) const {
    *out = stats;
    out->sendHimark = sendHimark;
    out->recvHimark = recvHimark;
}

void Rpc::ClearStats() { stats = RpcTrafficStats(); }

bool Rpc::TrackExceeds(int level) {
    if (level < 0) return false;
    return TrackThresholds::Exceeds(level, TM_NET_BYTES_IN, stats.bytesIn) ||
           TrackThresholds::Exceeds(level, TM_NET_BYTES_OUT, stats.bytesOut) || sendError.Test() || recvError.Test();
}

void Rpc::TrackReport(int level, StrBuf &out) {
    if (!TrackExceeds(level)) return;
    out << "--- rpc msgs/size in+out " << stats.msgsIn << "/";
    StrOps::FmtSize(out, stats.bytesIn, 1024);
    out << "+" << stats.msgsOut << "/";
    StrOps::FmtSize(out, stats.bytesOut, 1024);
    out << "\n--- rpc himarks fwd/rev " << sendHimark << "/" << recvHimark << " time snd/rcv " << stats.msSend << "ms/"
        << stats.msRecv << "ms\n";
    auto errLine = [&](const char *what, const Error &err) {
        if (!err.Test()) return;
        StrBuf text;
        err.Fmt(text, Error::EF_PLAIN);
        out << "--- rpc " << what << " error: " << text << "\n";
    };
    errLine("send", sendError);
    errLine("receive", recvError);
}
