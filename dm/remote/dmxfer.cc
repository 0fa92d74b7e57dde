/*
 * Registers the server with a transfer master, then signs and sends requests to the transfer
 * service that the master names. XferMaster connects, invokes a function and dispatches until its
 * callback, xferRegback, has stored the secret and port; an XferService copies both, and an Xfer
 * connects to it and sends the requests. The callbacks reach their object by casting the Rpc they
 * are given, so each table must serve only its own Rpc class.
 */
#include "dm/remote/dmxfer.h"

#include "support/digest.h"
#include "support/errorlog.h"

namespace {

const RpcFuncTable masterTable[] = {{"xfer-regback", xferRegback}, {nullptr, nullptr}};
const RpcFuncTable serviceTable[] = {{"ret-token", retToken}, {nullptr, nullptr}};

}   // namespace

XferMaster::XferMaster(const StrPtr &masterAddress, const StrPtr &listen)
    : Rpc(&static_cast<XferMasterService *>(this)->service), address(masterAddress), listenConfig(listen) {
    if (address.IsEmpty()) return;
    RpcService &s = XferMasterService::service;
    s.Dispatcher(masterTable);
    s.SetProtocol("prog", "q9d");
    Error e;
    s.SetEndpoint(address, &e);
    if (e.Test()) return;
    Connect(&e);
    if (e.Test()) {
        // The server goes on without the transfer service.
        ErrorLog::Process().Report(&e);
        return;
    }
    SetVar("confirm", "xfer-regback");
    Invoke("xfer-lock");
    // The call-back, then whatever the master says next.
    DispatchOne();
    if (!Dropped()) DispatchOne();
}

XferMaster::~XferMaster() {
    if (registered && IsConnected()) Release2();
    Disconnect();
}

void xferRegback(Rpc *rpc, Error *) {
    XferMaster *m = static_cast<XferMaster *>(rpc);
    if (StrPtr *s = m->GetVar("secret")) m->secret.Set(*s);
    StrPtr *port = m->GetVar("port");
    // Without a port the master stays unregistered, even if a secret has just been stored.
    if (!port) return;
    m->address.Set(*port);
    // Address and flag must both be set before the XferService below is made: its constructor
    // reads them and sets no endpoint for an unregistered master.
    m->registered = 1;
    if (m->listenConfig.IsEmpty()) return;
    // Tell the service where to listen; what fails here only leaves the
    // service without that configuration.
    Error ignored;
    XferService s(m, &ignored);
    if (ignored.Test()) return;
    Xfer x(&s, &ignored);
    if (ignored.Test()) return;
    x.Listen(m->listenConfig);
}

XferService::XferService(XferMaster *master, Error *e) {
    Dispatcher(serviceTable);
    if (master && master->Registered()) {
        secret.Set(master->Secret());
        SetEndpoint(master->Address(), e);
    }
}

XferService::~XferService() = default;

Xfer::Xfer(XferService *s, Error *e) : Rpc(s), service(s) { Connect(e); }

Xfer::~Xfer() {
    if (IsConnected()) Release2();
    Disconnect();
}

void Xfer::Sign(const StrPtr &text) {
    if (service->Secret().IsEmpty()) return;
    MD5 md5;
    md5.Update(service->Secret());
    md5.Update(text);
    StrBuf hex;
    md5.Final(hex);
    SetVar("func2", hex);
}

void Xfer::Listen(const StrPtr &listenConfig) {
    SetVar("ports", listenConfig);
    // No file is involved here, so the signature covers the ports string instead.
    Sign(listenConfig);
    Invoke("xfer-listen");
    Dispatch();
}

StrBuf Xfer::GetToken(const StrPtr &path, Error *) {
    // Clears the token of an earlier call, so a missing answer gives an empty result and not a
    // stale one.
    token.Clear();
    SetVar("file", path);
    SetVar("confirm", "ret-token");
    Sign(path);
    Invoke("xfer-token");
    Dispatch();
    return token;
}

void Xfer::Transfer(const StrPtr &t, const StrPtr &path, const StrPtr &size) {
    SetVar("token", t);
    SetVar("file", path);
    SetVar("size", size);
    Sign(path);
    Invoke("xfer-transfer");
    Dispatch();
}

void retToken(Rpc *rpc, Error *) {
    Xfer *x = static_cast<Xfer *>(rpc);
    if (StrPtr *t = x->GetVar("token")) x->token.Set(*t);
}
