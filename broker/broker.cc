// The brokered connection: its two halves, the protocol exchange on both
// sides, the server connection and the relay of one command.

#include "broker/broker.h"

#include <netdb.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "broker/brokerlog.h"
#include "broker/msgbroker.h"
#include "net/msgnet.h"
#include "net/netendpoint.h"
#include "rpc/msgrpc.h"
#include "rpc/rpcrefuse.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/tunables.h"
#include "sys/ticketfile.h"

namespace {

// The built-in handler of a function, for handlers that do more.
RpcHandler Builtin(const char *name) {
    for (const RpcFuncTable *t = RpcBuiltinFuncs; t->name && *t->name; t++)
        if (!strcmp(t->name, name)) return t->handler;
    return nullptr;
}

Broker *BrokerOf(Rpc *rpc) { return static_cast<Broker *>(rpc); }

// The addresses of the servers connections go to, looked up once for the
// process instead of by every connection (a name-service lookup costs more
// than the connect), shared by the connections' threads.
class KnownTargets {
public:
    static void Use(const StrPtr &target, NetTcpEndPoint *ep) {
        Table &t = Get();
        std::string key(target.Text(), (size_t)target.Length());
        {
            std::lock_guard<std::mutex> g(t.lock);
            auto it = t.known.find(key);
            if (it != t.known.end()) {
                ep->SetKnownAddresses(it->second);
                return;
            }
        }
        NetAddrInfo ai;
        Error e;
        if (!NetTcpEndPoint::GetAddrInfo(ep, 0, AI_ADDRCONFIG, &ai, &e)) return;
        ep->SetKnownAddresses(ai);
        std::lock_guard<std::mutex> g(t.lock);
        t.known[key] = ai;
    }
    // After a connect: the addresses it ended up using (a fresh lookup's,
    // when the known ones no longer answer).
    static void Remember(const StrPtr &target, const NetTcpEndPoint *ep) {
        if (ep->KnownAddresses().entries.empty()) return;
        Table &t = Get();
        std::lock_guard<std::mutex> g(t.lock);
        t.known[std::string(target.Text(), (size_t)target.Length())] = ep->KnownAddresses();
    }
    static void Forget(const StrPtr &target) {
        Table &t = Get();
        std::lock_guard<std::mutex> g(t.lock);
        t.known.erase(std::string(target.Text(), (size_t)target.Length()));
    }

private:
    struct Table {
        std::mutex lock;
        std::map<std::string, NetAddrInfo> known;
    };
    static Table &Get() {
        static Table t;
        return t;
    }
};

// The host names of the broker's own addresses, looked up once for the
// process (a reverse lookup for every "info" would cost more than the
// command), shared by the connections' threads.
class OwnNames {
public:
    static void Name(NetTransport *t, StrBuf &out) {
        StrBuf numeric;
        t->GetAddress(NAF_PORT, numeric);
        std::string key(numeric.Text(), (size_t)numeric.Length());
        Table &tab = Get();
        {
            std::lock_guard<std::mutex> g(tab.lock);
            auto it = tab.names.find(key);
            if (it != tab.names.end()) {
                out.Set(StrRef(it->second.data(), (int)it->second.size()));
                return;
            }
        }
        t->GetAddress(NAF_RESOLVE | NAF_PORT, out);
        std::lock_guard<std::mutex> g(tab.lock);
        tab.names[key] = std::string(out.Text(), (size_t)out.Length());
    }

private:
    struct Table {
        std::mutex lock;
        std::map<std::string, std::string> names;
    };
    static Table &Get() {
        static Table t;
        return t;
    }
};

// A message arriving on the server half (directly or through the
// forwarder) belongs to that half's client.
ServerHalf *ServerOf(Rpc *rpc) { return static_cast<ServerHalf *>(rpc); }

// ---- the client's functions ----

void ClientProtocol(Rpc *rpc, Error *e) {
    if (RpcHandler b = Builtin("protocol")) b(rpc, e);
    BrokerOf(rpc)->HandleProtocol();
}

void ClientCompress1(Rpc *rpc, Error *) {
    ClientHalf *c = BrokerOf(rpc);
    c->RecvCompressed();
    c->flags |= ClientHalf::CF_COMPRESS;
}

void ClientRelease2(Rpc *rpc, Error *e) {
    BrokerOf(rpc)->DisconnectServer();
    if (RpcHandler b = Builtin("release2")) b(rpc, e);
}

void ClientFunc(Rpc *rpc, Error *e) { BrokerOf(rpc)->HandleCommand(e, true); }
void ClientServerId(Rpc *rpc, Error *e) { BrokerOf(rpc)->HandleCommand(e, false); }

const RpcFuncTable kBrokerFuncs[] = {
    {"compress1", ClientCompress1}, {"protocol", ClientProtocol},     {"funcHandler", ClientFunc},
    {"release2", ClientRelease2},   {"rmt-ServerID", ClientServerId}, {nullptr, nullptr},
};

// ---- the server's functions, outside a relay ----

void ServerProtocol(Rpc *rpc, Error *e) {
    if (RpcHandler b = Builtin("protocol")) b(rpc, e);
    ServerOf(rpc)->HandleProtocol();
}

void ServerFstatInfo(Rpc *rpc, Error *e) {
    ServerHalf *s = ServerOf(rpc);
    if (s->query == "clients") {
        s->HandleFstatInfo(e);
        return;
    }
    if (s->query != "protects") return;
    StrPtr *perm = rpc->GetVar("permMax");
    s->maxPerm.Set(perm ? StrRef(*perm) : StrRef("error"));
}

// The permission query's messages: an empty protections table means
// everyone is super; any other error goes to the client.
void ServerMessage(Rpc *rpc, Error *) {
    ServerHalf *s = ServerOf(rpc);
    if (s->query != "protects") return;
    Error msg;
    msg.UnMarshall1(*rpc);
    // The data manager's "Protections table is empty." (group 6, 808).
    const ErrorId *first = msg.GetId(0);
    if (first && first->UniqueCode() == (MsgGroup::Dm << 10 | 808)) {
        s->maxPerm.Set("super");
        return;
    }
    s->maxPerm.Set("error");
    ClientHalf *c = s->owner;
    StrRef name, value;
    for (int i = 0; rpc->GetVar(i, name, value); i++)
        if (name != "func" && name != "version") c->AddVar(name, value);
    c->Invoke("client-Message");
}

void ServerCrypto(Rpc *rpc, Error *e) { ServerOf(rpc)->owner->ForwardCrypto(e); }

void ServerFunc(Rpc *rpc, Error *) {
    if (Tunables::Get(DT_SERVER) > 3) {
        StrPtr *f = rpc->GetVar("func");
        DebugPrintf("Handle Command! %s\n", f ? f->Text() : "unknown");
    }
}

const RpcFuncTable kServerHalfFuncs[] = {
    {"protocol", ServerProtocol},    {"client-FstatInfo", ServerFstatInfo}, {"client-Message", ServerMessage},
    {"client-Crypto", ServerCrypto}, {"funcHandler", ServerFunc},           {nullptr, nullptr},
};

// ---- the forwarder's additions ----

void RelayInfo(Rpc *rpc, Error *e) { static_cast<Broker *>(ServerOf(rpc)->owner)->BrokerInfo(e); }

void RelayClientCompress(Rpc *rpc, Error *) {
    ClientHalf *c = ServerOf(rpc)->owner;
    if (c->flags & ClientHalf::CF_PROXY) c->Invoke("px-ClientCompress");
    else c->StartCompression();
    c->flags |= ClientHalf::CF_COMPRESS;
}

void RelayClientCompress2(Rpc *rpc, Error *) {
    ClientHalf *c = static_cast<ClientHalf *>(rpc);
    c->RecvCompressed();
    c->flags |= ClientHalf::CF_COMPRESS;
}

// A relay's server messages: noted, then passed to the client.
void RelayServerFunc(Rpc *rpc, Error *) {
    ClientHalf *c = ServerOf(rpc)->owner;
    c->NoteServerMessage(rpc);
    rpc->ForwardTo(c);
}

// A relay's client messages: only the command's own answers reach the
// server. Anything else would run there without the policy's judgement.
void RelayClientFunc(Rpc *rpc, Error *) {
    Broker *b = BrokerOf(rpc);
    StrPtr *func = rpc->GetVar("func");
    if (func && b->RelayCarries(*func)) {
        rpc->ForwardTo(&b->server);
        return;
    }
    b->RefuseInRelay();
}

// Login and password changes pass q9d's gate without proving the peer.
bool IsLoginFunction(const StrPtr &func) {
    return func == "user-login" || func == "user-login2" || func == "user-logout" || func.StartsWith("user-passw", 10);
}

const RpcFuncTable kRelayServerGuard[] = {{"funcHandler", RelayServerFunc}, {nullptr, nullptr}};
const RpcFuncTable kRelayClientGuard[] = {
    {"protocol", RelayClientFunc}, {"funcHandler", RelayClientFunc}, {nullptr, nullptr}};
const RpcFuncTable kRelayProtocol[] = {{"protocol", ServerProtocol}, {nullptr, nullptr}};
const RpcFuncTable kRelayInfo[] = {{"px-ReportVersion", RelayInfo}, {"px-InfoStat", RelayInfo}, {nullptr, nullptr}};
const RpcFuncTable kRelayCompress[] = {{"px-ClientCompress", RelayClientCompress}, {nullptr, nullptr}};
const RpcFuncTable kRelayClient[] = {{"compress2", RelayClientCompress2}, {nullptr, nullptr}};

}   // namespace

BrokerService::BrokerService() {
    SetProtocol("server2", "99");
    Dispatcher(kBrokerFuncs);
    for (RpcFuncTables *t : {&relay.serverGuard, &relay.server, &relay.serverInfo}) {
        t->AddAll(RpcForward::ServerBase());
        t->Add(kRelayServerGuard);
    }
    for (RpcFuncTables *t : {&relay.clientGuard, &relay.client}) {
        t->AddAll(RpcForward::ClientBase());
        t->Add(kRelayClientGuard);
    }
    for (RpcFuncTables *t : {&relay.server, &relay.serverInfo}) {
        t->Add(kRelayProtocol);
        if (t == &relay.serverInfo) t->Add(kRelayInfo);
        t->Add(kRelayCompress);
    }
    relay.client.Add(kRelayClient);
}

ServerHalfService::ServerHalfService() { Dispatcher(kServerHalfFuncs); }

// ---- server half ----

ServerHalf::ServerHalf(ServerHalfService *s, ClientHalf *o, const BrokerConfig &cfg) : BrokerRpc(s), owner(o) {
    serviceUser.Set(cfg.serviceUser);
    ticketFile.Set(cfg.ticketFile);
}

void ServerHalf::HandleProtocol() {
    StrPtr *v = GetVar("server2");
    serverLevel = v ? v->Atoi() : LevelNone;
    ClientHalf *c = owner;
    // The facts of the chain as they were before this message.
    if (ChainCapable() && c->ChainCapable()) c->chainCapable = 1;
    if (StrPtr *p = GetVar("proxy")) {
        flags |= SF_PROXY;
        proxyLevel = p->Atoi();
    }
    if (StrPtr *b = GetVar("broker")) {
        flags |= SF_BROKER;
        brokerLevel = b->Atoi();
    }
    if (Tunables::Get(DT_SERVER) > 3) DebugPrintf("HandleProtocol! serverlevel %d\n", serverLevel);
}

void ServerHalf::GetMaxPerm(StrDict &clientVars, StrBuf &perm, Error *e) {
    perm.Clear();
    // A failed query is not remembered: the next check asks again.
    if (!maxPerm.IsEmpty() && maxPerm != "error") {
        perm.Set(maxPerm);
        return;
    }
    maxPerm.Clear();
    CopyClientVars(clientVars, *this, true);
    SetVar("tag", StrRef(""));
    SetVar(StrRef(""), StrRef("-m"));
    query.Set("protects");
    Invoke("user-protects");
    if (owner->RelayProtocol(e)) {
        query.Clear();
        return;
    }
    Dispatch(RPC_DISPATCH_RELEASE, &GetService()->Tables());
    query.Clear();
    if (maxPerm.IsEmpty() || maxPerm == "error") {
        maxPerm.Clear();
        return;
    }
    perm.Set(maxPerm);
}

bool ClientKeepAlive::IsAlive() {
    NetTransport *t = client->GetTransport();
    return t && t->IsAlive() && !client->GetSendError()->Test();
}

// ---- client half ----

ClientHalf::ClientHalf(const BrokerConfig &cfg, BrokerService *s, Enviro *e)
    : BrokerRpc(s), log("Varnholt Broker"), config(cfg), server(&serverService, this, cfg), keepAlive(this), env(e) {
    if (!config.logFile.IsEmpty()) {
        logFile = BrokerLogFile::For(config.logFile);
        if (logFile) log = logFile->Prototype();
        else log.SetLog(config.logFile.Text());
        // Installed by the thread that serves the connection (Run).
        debug = std::make_unique<Q9DebugConfig>();
        if (logFile) debug->SetOutput(DebugToLog, this);
        else debug->SetErrorLog(&log);
    }
}

void ClientHalf::LogReport(const Error &m) {
    if (!logFile) {
        log.Report(&m, ErrorLog::REPORT_ALL);
        return;
    }
    StrBuf text;
    log.FmtReport(&m, ErrorLog::REPORT_ALL, text);
    if (!logFile->Write(text)) log.LogWrite(text);
}

const StrBuf &ClientHalf::ConnectionAddress(AddressForm form) {
    StrBuf &known = addresses[form];
    if (!known.IsEmpty()) return known;
    NetTransport *t = GetTransport();
    if (!t) return known;   // empty, as Rpc gives it without a connection
    if (form == OWN_NAMED) OwnNames::Name(t, known);
    else t->GetPeerAddress(form == PEER ? NAF_NUMERIC : NAF_PORT, known);
    return known;
}

void ClientHalf::DebugToLog(void *self, const StrPtr &line) {
    ClientHalf *c = static_cast<ClientHalf *>(self);
    if (!c->logFile->Write(line)) c->log.LogWrite(line);
}

ClientHalf::~ClientHalf() {
    DisconnectServer();
    forwarder.reset();
}

void ClientHalf::HandleProtocol() {
    // The protocol the server is sent keeps the last of a name given
    // twice: the broker judges the levels and the address by the same.
    StrBufDict sent;
    StrRef name, value;
    for (int i = 0; GetVar(i, name, value); i++)
        if (name != "func" && !name.IsEmpty()) sent.SetVar(name, value);
    struct {
        const char *name;
        int *level;
        int flag;
    } levels[] = {{"client", &clientLevel, 0},
                  {"api", &apiLevel, 0},
                  {"proxy", &proxyLevel, CF_PROXY},
                  {"broker", &brokerLevel, CF_BROKER},
                  {"replica", &replicaLevel, 0}};
    for (const auto &l : levels) {
        if (StrPtr *v = sent.GetVar(l.name)) {
            *l.level = v->Atoi();
            flags |= l.flag;
        }
    }
    if (sent.GetVar("tag")) flags |= CF_TAG;
    if (sent.GetVar("replica") && Tunables::Get(DT_SERVER) > 3)
        DebugPrintf("connection from a replica! level %d\n", replicaLevel);
    clientAddress.Set(ConnectionAddress(PEER));
    peerAddress.Set(clientAddress);
    if (StrPtr *r = sent.GetVar("route")) {
        routeOverride.Set(*r);
        routeOverrideGiven = 1;
    }
    if (StrPtr *p = sent.GetVar("port")) port.Set(*p);

    for (int i = 0; i < sent.GetCount(); i++) {
        // Only an intermediary may name the address of the client behind
        // it; anyone else would choose what the server's IP protections
        // see.
        if (sent.NameAt(i) == "ipaddr" && !(flags & (CF_PROXY | CF_BROKER))) continue;
        serverService.SetProtocol(sent.NameAt(i).Text(), sent.ValueAt(i));
    }
    StrPtr *ip = sent.GetVar("ipaddr");
    if (ip && (flags & (CF_PROXY | CF_BROKER))) clientAddress.Set(*ip);
    else serverService.SetProtocol("ipaddr", clientAddress);
    if (StrPtr *d = sent.GetVar("debug")) Tunables::SetDebugLevels(*d);
    protocolReceived = 1;
}

void ClientHalf::ConnectServer(Error *e) {
    if (connected) {
        if (connectedAddress == target) return;
        DisconnectServer();
    }
    connectedAddress.Set(target);
    serverService.SetEndpoint(target, e);
    NetTcpEndPoint *tcp = dynamic_cast<NetTcpEndPoint *>(serverService.GetEndpoint());
    if (!e->Test() && tcp) KnownTargets::Use(target, tcp);
    if (!e->Test()) server.Connect(e);
    if (!e->Test()) server.DoHandshake(e);
    if (!e->Test()) {
        StrBuf trust;
        HomeFiles::TrustFile(&trust, env);
        Error te;
        Rpc::VerifyServerKey(&server, &te, trust);
        if (te.Test()) {
            LogReport(te);
            e->Set(MsgBroker::TrustFailed) << "Broker (q9broker)";
        }
    }
    if (e->Test()) {
        // Looked up again by the next connection to it: it may have moved.
        KnownTargets::Forget(target);
        e->Set(MsgBroker::ConnectFailed) << target;
        server.Disconnect();
        connectedAddress.Clear();
        return;
    }
    if (tcp) KnownTargets::Remember(target, tcp);
    connected++;
    server.SetBreak(&keepAlive);
}

bool ClientHalf::DisconnectServer() {
    bool ok = false;
    if (connected && server.IsConnected()) {
        if (!server.GetRecvError()->Test() && !server.GetSendError()->Test()) {
            server.SetBreak(nullptr);
            server.Release2();
        }
        ok = server.Disconnect();
    }
    connectedAddress.Clear();
    protocolRelayed = 0;
    connected = 0;
    serverCompressed = 0;
    return ok;
}

int ClientHalf::RelayProtocol(Error *e) {
    if (protocolRelayed) return 0;
    server.DispatchOne(&serverService.Tables());
    if (server.Dropped()) return 2;
    if (server.serverLevel && server.serverLevel < ServerLevels::ForBroker) {
        e->Set(MsgBroker::ServerTooOld) << target << "2007.2";
        ReportWithAdmin(e);
        DisconnectServer();
        forwarder.reset();
        return 1;
    }
    SetVar("broker", "2");
    StrRef name, value;
    for (int i = 0; server.GetVar(i, name, value); i++)
        if (name != "func") SetVar(name, value);
    InvokeOne("protocol");
    protocolRelayed++;
    if (flags & CF_COMPRESS) {
        InvokeOne("compress2");
        SendCompressed();
    }
    return 0;
}

RpcForward *ClientHalf::Forwarder() {
    if (!forwarder) {
        forwarder = std::make_unique<RpcForward>(this, &server);
        forwarder->SetAdjustment(config.himarkAdjustment);
        forwarder->SetCredentials(server.serviceUser, server.ticketFile);
        const BrokerService::RelayLists &lists = static_cast<BrokerService *>(GetService())->Relay();
        forwarder->UseTables(&lists.clientGuard, &lists.serverGuard);
        serverNamed.clear();
        serverRefused = false;
    }
    return forwarder.get();
}

void ClientHalf::HoldToGate() {
    SetRecvLimit(Tunables::Get(TN_NET_GATE_MAXMSG));
    SetWaits(Tunables::Get(TN_NET_GATE_WAIT) * 1000, Tunables::Get(TN_NET_IO_STALL) * 1000);
    gated = true;
}

void ClientHalf::LiftGate() {
    if (!gated) return;
    SetRecvLimit(0);
    SetWaits(0, Tunables::Get(TN_NET_IO_STALL) * 1000);
    gated = false;
}

namespace {

// The variables through which the server names the functions the client
// answers with; the index of the name, or -1. Every variable of every
// relayed message is looked at: lengths first.
const StrRef kCarriers[] = {StrRef("confirm"),      StrRef("confirm2"),     StrRef("decline"), StrRef("ignore"),
                            StrRef("mergeConfirm"), StrRef("mergeDecline"), StrRef("open"),    StrRef("write")};
constexpr int kOpen = 6, kWrite = 7;

int CarrierIndex(const StrPtr &name) {
    for (int i = 0; i < (int)(sizeof kCarriers / sizeof kCarriers[0]); i++)
        if (name.Length() == kCarriers[i].Length() && !memcmp(name.Text(), kCarriers[i].Text(), (size_t)name.Length()))
            return i;
    return -1;
}

}   // namespace

void CopyClientVars(StrDict &from, StrDict &to, bool forServer) {
    std::unordered_set<std::string_view> seen;
    StrRef name, value;
    for (int i = 0; from.GetVar(i, name, value); i++) {
        if (name == "func" || (forServer && (name.IsEmpty() || name == "version"))) continue;
        if (!name.IsEmpty() && !seen.insert(name.View()).second) continue;
        to.SetVar(name, value);
    }
}

void ClientHalf::NoteServerMessage(Rpc *s) {
    // One pass over the message (every server message of a relay comes
    // here); of a name given twice, the first counts.
    unsigned seen = 0;
    bool warning = false;
    StrRef name, value;
    for (int i = 0; s->GetVar(i, name, value); i++) {
        if (name.Length() == 7 && !memcmp(name.Text(), "warning", 7)) warning = true;
        int c = CarrierIndex(name);
        if (c < 0 || (seen & (1u << c))) continue;
        seen |= 1u << c;
        if (!value.IsEmpty() && value.Length() < 128 && serverNamed.size() < NamedBound)
            serverNamed.emplace(value.Text(), (size_t)value.Length());
    }
    const bool asksContent = seen & (1u << kOpen | 1u << kWrite);
    StrPtr *func = s->GetVar("func");
    if (!func) return;
    if (*func == "client-Message") {
        // Judged by its codes; the message itself goes on as it came.
        if (Error::MarshalledSeverity(*s) > E_WARN) serverRefused = true;
    } else if (*func == "client-OutputError" && !warning) {
        serverRefused = true;
    }
    // A server asking for a file's content has taken the command.
    if (gated && asksContent && !IsLoginFunction(relayedFunc)) LiftGate();
}

bool ClientHalf::RelayCarries(const StrPtr &func) const {
    // Callbacks of the data manager and the archives: the server checks
    // them against its command itself, and no policy ever judges them.
    if (func.StartsWith("dm-", 3) || func.StartsWith("lbr-", 4)) return true;
    return serverNamed.count(std::string(func.Text(), (size_t)func.Length())) != 0;
}

int ClientHalf::ForwardCommand(StrDict &vars, const BrokerRequest &r, const BrokerAction &a, Error *e) {
    Forwarder();
    ConnectServer(e);
    if (e->Test()) {
        // A routed workspace server that is gone: the commit server may
        // have moved the workspace meanwhile.
        if (config.router && target != config.target && !routedWorkspace.IsEmpty() &&
            route.RIwhen < (int32_t)DateTime::Now()) {
            target.Set(config.target);
            RouteRecord fresh;
            Error fe;
            StrBufDict copy;
            CopyClientVars(vars, copy, false);
            RouteLookup(fresh, r, copy, &fe, true);
            if (fresh.RIserverID != route.RIserverID) {
                e->Clear();
                e->Set(MsgBroker::ClientMoved);
            }
        }
        ReportToClient(e);
        forwarder.reset();
        return 0;
    }
    // Once per server connection: a second "compress1" would make the
    // server inflate twice.
    if (config.compress && !serverCompressed) {
        server.StartCompression();
        serverCompressed = 1;
    }
    for (const StrBuf &arg : a.args) server.AddVar(StrRef(""), arg);
    CopyClientVars(vars, server, true);
    StrBuf version(r.version);
    version.Append(" (brokered)");
    server.SetVar("version", version);
    relayedFunc.Set(a.command);
    // Sent plainly, as the forwarder sends the client's other messages: a
    // flow-controlled send of a large command would wait for the server's
    // acknowledgement here and read the command's own answers with the
    // wrong tables (swallowing its output and its "release").
    server.InvokeOne(a.command.Text());

    int relayed = RelayProtocol(e);
    if (relayed == 1) return 0;
    if (relayed == 0) {
        if (!a.message.IsEmpty()) {
            Error m;
            m.Set(MsgBroker::Message) << a.message;
            ReportToClient(&m);
        }
        if (a.command == "rmt-ServerID") {
            forwarder->DispatchServerOne();
            forwarder.reset();
            return 1;
        }
        const BrokerService::RelayLists &lists = static_cast<BrokerService *>(GetService())->Relay();
        forwarder->UseTables(&lists.client, chainCapable ? &lists.serverInfo : &lists.server);
        forwarder->Dispatch();
    }
    if (server.Dropped()) {
        Error failed;
        failed = server.GetSendError()->Test() ? *server.GetSendError() : *server.GetRecvError();
        ReportToClient(&failed);
        DisconnectServer();
        forwarder.reset();
        return 0;
    }
    // The server ran the command without refusing it: the client has
    // passed its gate.
    if (!serverRefused && !IsLoginFunction(a.command)) LiftGate();
    forwarder.reset();
    return 1;
}

int ClientHalf::ReportToClient(Error *e) {
    if (e->GetSeverity() == E_EMPTY) return 0;
    if (protocolReceived && clientLevel >= ClientLevels::ClientMessage) {
        e->Marshall1(*this);
        Invoke("client-Message");
    } else {
        StrBuf text;
        switch (e->GetSeverity()) {
        case E_INFO:
            e->Fmt(text, Error::EF_PLAIN);
            SetVar("data", text);
            Invoke("client-OutputData");
            break;
        default:
            if (e->GetSeverity() == E_WARN) SetVar("warning", StrRef(""));
            if (e->GetSeverity() == E_FATAL) SetVar("fatal", StrRef(""));
            e->Fmt(text, Error::EF_INDENT);
            SetVar("data", text);
            Invoke("client-OutputError");
            break;
        }
    }
    e->Clear();
    return 1;
}

void ClientHalf::ReportWithAdmin(Error *e) {
    ReportToClient(e);
    Error admin;
    admin.Set(MsgBroker::AdminContact) << config.adminName << config.adminPhone << config.adminEmail;
    ReportToClient(&admin);
}

void ClientHalf::PrepareOwnProtocol() {
    if (protocolRelayed) return;
    if (unicode) SetProtocolVar("unicode", "1");
    protocolRelayed = 1;
}

void ClientHalf::ForwardCrypto(Error *) {
    RpcForward *f = Forwarder();
    // The forwarder records the challenge and vouches for this hop.
    if (RpcHandler h = f->ServerTables().Find("client-Crypto")) {
        Error ce;
        h(&server, &ce);
    }
    f->DispatchServerOne();
}

// ---- the connection ----

Broker::Broker(const BrokerConfig &cfg, BrokerService *s, Enviro *environment, Error *e)
    : ClientHalf(cfg, s, environment) {
    serverService.SetProtocol("broker", "2");
    // Only the accept happens here; the TLS handshake waits for the
    // connection's own worker, so a silent client delays nobody else.
    NetEndPoint *ep = s->GetEndpoint();
    if (!ep) {
        e->Set(MsgRpc::Unopened);
        return;
    }
    std::unique_ptr<NetTransport> t = ep->Accept(e);
    if (t) Attach(std::move(t));
    else if (!e->Test()) e->Set(MsgRpc::NotConnected);
}

void Broker::LogLimited(const Error &why) {
    Error m = why;
    m.Set(MsgBroker::ConnectionBroken) << ConnectionAddress(PEER_PORT);
    LogReport(m);
}

void Broker::Run() {
    // A thread serves one connection after another: the debug levels an
    // earlier client asked for are not this one's.
    Tunables::ClearDebugLevels();
    if (debug) debug->Install();
    ReloadConfig();
    HoldToGate();
    Error e;
    NetEndPoint *ep = GetService()->GetEndpoint();
    if (ep && ep->IsSsl()) DoHandshake(&e);
    e.Clear();
    CheckPeekProtocol(&e);
    if (e.Test()) {
        if (e.CheckId(MsgNet::SslPlainClient)) ReportToClient(&e);
        else if (e.CheckId(MsgNet::Timeout)) {
            Error silent;
            silent.Set(MsgRpc::WaitExpired) << Tunables::Get(TN_NET_GATE_WAIT);
            LogLimited(silent);
        }
        Disconnect();
        return;
    }
    Dispatch(RPC_DISPATCH_RELEASE, &GetService()->Tables());
    Error *recv = GetRecvError();
    if (recv->CheckId(MsgRpc::MessageOverLimit)) {
        // Told before the connection goes; the rest of the message may
        // still be coming.
        Error tell = *recv;
        LogLimited(tell);
        ReportToClient(&tell);
        RpcCloseRefused(this, 2000, 64 << 20);
        return;
    }
    if (recv->CheckId(MsgRpc::WaitExpired) || recv->CheckId(MsgRpc::PeerStalled) ||
        GetSendError()->CheckId(MsgNet::Timeout))
        LogLimited(recv->Test() ? *recv : *GetSendError());
    if (recv->Test() || GetSendError()->Test()) return;
    Disconnect();
}
