#include "server/auth/pusher.h"

#include <unistd.h>

#include <cstring>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dmc/archive/dmzip.h"
#include "rpc/msgrpc.h"
#include "rpc/rpc.h"
#include "rpc/rpcforward.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "support/strdict.h"

namespace {

PusherRpc *P(Rpc *r) { return static_cast<PusherRpc *>(r); }

void rplServerId(Rpc *r, Error *) { P(r)->answered = true; }

// A partner that cannot take the request says why; the exchange ends.
void connectMessage(Rpc *r, Error *) {
    Error m;
    if (m.UnMarshall1(*r) && m.GetSeverity() >= E_FAILED) P(r)->partnerError = m;
}

const RpcFuncTable ConnectionFuncs[] = {
    // clang-format off
    {"rpl-ServerID", rplServerId},
    {"client-Message", connectMessage},
    {nullptr, nullptr},
    // clang-format on
};

bool DiffersFromCommandUser(Rh *rh, const StrPtr &remoteUser) {
    const StrPtr *own = rh->caller ? &rh->caller->user.USuser : rh->GetVar("user");
    return !own || StrPtr::SCompare(*own, remoteUser) != 0;
}

// Passes the partner's message on to the client with "user" (and
// "userChanged") as given, every other variable as it came.
void ForwardAs(Rpc *from, Rh *client, const StrPtr &user, bool userChanged) {
    StrPtr *func = from->GetVar("func");
    if (!func) return;
    const StrBuf f(*func);
    StrRef n, v;
    for (int i = 0; from->GetVar(i, n, v); i++)
        if (n != "func" && n != "user" && n != "userChanged") client->AddVar(n, v);
    client->SetVar("user", user);
    if (userChanged) client->SetVar("userChanged", "");
    client->InvokeOne(f.Text());
}

// The partner's ticket challenge goes to the client as one for the remote
// user: the client answers it with its ticket for the partner.
void loginClientCrypto(Rpc *r, Error *e) {
    Pusher *p = P(r)->pusher;
    RelayCrypto(r, p->Handler(), p->Address(), p->RemoteUser(), e);
}

// The partner's ticket for the client, stored under the remote user.
void loginSetPassword(Rpc *r, Error *) {
    Pusher *p = P(r)->pusher;
    StrPtr *user = r->GetVar("user");
    ForwardAs(r, p->Handler(), user ? *user : p->RemoteUser(), DiffersFromCommandUser(p->Handler(), p->RemoteUser()));
}

const RpcFuncTable LoginFuncs[] = {
    // clang-format off
    {"client-SetPassword", loginSetPassword},
    {"client-Crypto", loginClientCrypto},
    {nullptr, nullptr},
    // clang-format on
};

bool Loopback(const StrPtr &a) { return a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1"; }

void Number(RpcService &s, const char *name, int64_t v) { s.SetProtocol(name, StrNum(v)); }

}   // namespace

Pusher::Pusher(Rh *r, const StrPtr &p, const StrPtr &user) : rh(r), port(p), remoteUser(user) {}

Pusher::~Pusher() {
    if (!bundle.empty()) unlink(bundle.c_str());
    exporter.reset();
    if (partner && partner->IsConnected() && !partner->Dropped()) {
        partner->Release2();
        partner->Disconnect();
    }
    partner.reset();
    service.reset();
}

void Pusher::Connect(Error *e) {
    service = std::make_unique<RpcService>();
    service->SetEndpoint(port, e);
    if (e->Test()) {
        service.reset();
        return;
    }
    service->Dispatcher(ConnectionFuncs);
    partner = std::make_unique<PusherRpc>(service.get(), this);
    DialPartner(*service, *partner, port, rh, e);
    if (e->Test()) {
        partner.reset();
        service.reset();
        return;
    }
    AskServerId(*partner, rh, remoteUser);
    while (!partner->answered && !partner->Dropped() && !partner->IsReleased() && !partner->partnerError.Test() &&
           !partner->HandlerError()->Test())
        partner->DispatchOne();
    if (partner->partnerError.Test()) *e = partner->partnerError;
    else if (partner->HandlerError()->Test()) *e = *partner->HandlerError();
    else if (!partner->answered)
        *e = partner->GetRecvError()->Test() ? *partner->GetRecvError() : *partner->GetSendError();
    if (!e->Test() && !partner->answered) e->Set(MsgRpc::NotConnected);
    if (e->Test()) {
        partner.reset();
        service.reset();
        return;
    }
    SetPartnerLimits(*partner, rh);
}

void Pusher::Login(StrDict *request, const char *func, Error *e) {
    Connect(e);
    if (e->Test()) return;
    StrBufDict vars;
    SetPartnerVars(vars, rh, remoteUser, 0);
    // The request's own values, except those that say who this is for: the
    // partner logs in the remote user.
    StrRef n, v;
    for (int i = 0; request->GetVar(i, n, v); i++) {
        if (n.IsEmpty()) vars.AddVar(n, v);
        else if (n != "func" && !vars.GetVar(n)) vars.SetVar(n, v);
    }
    vars.SetVar("func", func);
    {
        RpcForward fwd(rh, partner.get());
        fwd.ServerTables().Add(LoginFuncs);
        // A client that goes away ends the partner's exchange too.
        partner->SetBreak(rh->GetTransport());
        fwd.ForwardVars(&vars);
        fwd.Dispatch();
        partner->SetBreak(nullptr);
    }
    if (partner->GetRecvError()->Test()) *e = *partner->GetRecvError();
    else if (partner->GetSendError()->Test()) *e = *partner->GetSendError();
    if (partner->IsConnected() && !partner->Dropped()) {
        partner->Release2();
        partner->Disconnect();
    }
    partner.reset();
    service.reset();
}

void DialPartner(RpcService &service, Rpc &partner, const StrPtr &port, Rh *rh, Error *e) {
    SetPartnerProtocol(service, partner, port, rh);
    partner.Connect(e);
    if (!e->Test()) partner.DoHandshake(e);
    // An untrusted partner key is asked nothing.
    if (!e->Test()) rh->settings->VerifyServerKey(&partner, e);
}

void AskServerId(Rpc &partner, Rh *rh, const StrPtr &remoteUser) {
    StrPtr *os = rh->GetVar("os");
    StrPtr *cwd = rh->GetVar("cwd");
    StrPtr *client = rh->GetVar("client");
    partner.SetVar("os", os ? *os : StrRef(""));
    partner.SetVar("cwd", cwd ? *cwd : StrRef(""));
    partner.SetVar("client", client ? *client : StrRef(""));
    partner.SetVar("user", remoteUser);
    if (DiffersFromCommandUser(rh, remoteUser)) partner.SetVar("userChanged", "");
    partner.Invoke("rmt-ServerID");
}

void SetPartnerVars(StrDict &d, Rh *rh, const StrPtr &remoteUser, int progress) {
    StrPtr *os = rh->GetVar("os");
    StrPtr *cwd = rh->GetVar("cwd");
    StrPtr *client = rh->GetVar("client");
    d.SetVar("os", os ? *os : StrRef(""));
    d.SetVar("cwd", cwd ? *cwd : StrRef(""));
    d.SetVar("client", client ? *client : StrRef(""));
    const StrBuf &prog = rh->clientProgram;
    d.SetVar("prog", !prog.IsEmpty() && prog != "unknown" ? StrRef(prog) : StrRef("q9d"));
    if (StrPtr *version = rh->GetVar("version")) d.SetVar("version", *version);
    d.SetVar("user", remoteUser);
    if (DiffersFromCommandUser(rh, remoteUser)) d.SetVar("userChanged", "");
    if (rh->settings && rh->settings->Unicode()) d.SetVar("unicode", "");
    if (rh->taggedOutput || rh->GetVar("tag")) d.SetVar("tag", "1");
    if (rh->settings && !rh->settings->ServerId().IsEmpty()) d.SetVar("serverID", rh->settings->ServerId());
    if (progress) d.SetVar("progress", StrNum(progress));
    if (rh->GetVar("autoLogin")) d.SetVar("autoLogin", "");
    d.SetVar("server2", "44");
    StrBuf nocase("C");
    nocase << StrPtr::CaseFolding();
    d.SetVar("nocase", nocase);
}

void SetPartnerProtocol(RpcService &s, Rpc &partner, const StrPtr &port, Rh *rh) {
    if (rh->clientLevel) Number(s, "client", rh->clientLevel);
    else s.SetProtocol("client", "83");
    s.SetProtocol("port", port);
    if (!rh->clientAddress.IsEmpty() && rh->clientAddress != "unknown" && !Loopback(rh->clientAddress))
        s.SetProtocol("ipaddr", rh->clientAddress);
    if (rh->apiLevel != rh->clientLevel) Number(s, "api", rh->apiLevel);
    if (rh->streamsCapable) s.SetProtocol("enableStreams", "");
    if (rh->proxyLevel) {
        Number(s, "proxy", rh->proxyLevel);
        if (rh->proxyFileSize) Number(s, "fileSize", rh->proxyFileSize);
        Number(s, "revver", rh->revLayout);
    }
    if (rh->trackLevel) Number(s, "track", rh->trackLevel);
    if (!rh->appName.IsEmpty()) s.SetProtocol("app", rh->appName);
    if (rh->graphCapable) s.SetProtocol("enableGraph", "");
    if (rh->winGui) Number(s, "wingui", rh->winGui);
    if (rh->tagged) s.SetProtocol("tag", "");
    if (rh->tagJournal) s.SetProtocol("tagjnl", "");
    if (rh->sendSpec) s.SetProtocol("sendspec", "");
    if (rh->specString) s.SetProtocol("specstring", "");
    SetPartnerLimits(partner, rh);
}

void SetPartnerLimits(Rpc &partner, Rh *rh) {
    const DmCaller *c = rh->caller;
    if (!c) return;
    if (c->maxResults) partner.SetVar("maxResults", StrNum(c->maxResults));
    if (c->maxScanRows) partner.SetVar("maxScanRows", StrNum(c->maxScanRows));
    if (c->maxLockTime) partner.SetVar("maxLockTime", StrNum(c->maxLockTime));
}

bool GetRemoteTarget(Rh *rh, StrBuf &address, DmrRemote &spec, const StrPtr &name, StrBuf &user, Error *e) {
    if (!rh->dm->GetRemote(name, spec, 1, e)) return false;
    address.Set(spec.RMaddress);
    user.Set(spec.RMrmtuser);
    if (user.IsEmpty() && rh->caller) user.Set(rh->caller->user.USuser);
    return !address.IsEmpty();
}

void RelayCrypto(Rpc *from, Rh *client, const StrPtr &address, const StrPtr &user, Error *e) {
    StrPtr *named = from->GetVar("serverAddress");
    StrPtr *t = from->GetVar("token");
    // Only a proof for the server this one dialled.
    const bool ours = !named || !named->Compare(address);
    const StrBuf token(ours && t ? StrRef(*t) : StrRef());
    if (RpcForward *f = from->GetForward()) f->GetCryptoInfo().SetChallenge(token, address, e);
    StrRef n, v;
    for (int i = 0; from->GetVar(i, n, v); i++)
        if (n != "func" && n != "user" && n != "userChanged" && n != "token" && n != "serverAddress")
            client->AddVar(n, v);
    client->SetVar("token", token);
    client->SetVar("serverAddress", address);
    client->SetVar("user", user);
    client->InvokeOne("client-Crypto");
}
