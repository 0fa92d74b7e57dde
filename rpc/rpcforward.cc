/*
 * Relays messages between two connections by giving each a function table whose fallback entry
 * passes the message to the other side. Dispatch reads the server; when a flush1 arrives, its
 * handler reads the client in a nested loop until the flush2 has gone through, with awaitingFlush2
 * as the signal between the two handlers. The login challenge is recorded on its way to the
 * client, and the answer gains this hop's entries on its way back.
 */
#include "rpc/rpcforward.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "support/debug.h"
#include "support/tunables.h"

struct RpcForwardFuncs {
    // Null once the forwarder has been destroyed, so handlers test the result before using it.
    static RpcForward *Of(Rpc *r) { return r->GetForward(); }

    // --- From the client ---
    static void ClientFunc(Rpc *r, Error *) {
        if (RpcForward *f = Of(r)) r->ForwardTo(f->server);
    }

    static void ClientFlush2(Rpc *r, Error *) {
        RpcForward *f = Of(r);
        if (!f) return;
        r->ForwardTo(f->server);
        f->awaitingFlush2 = false;
    }

    static void ClientCompress2(Rpc *r, Error *) { r->RecvCompressed(); }

    static void ClientCrypto(Rpc *r, Error *e) {
        if (RpcForward *f = Of(r)) f->crypto.ForwardCrypto(r, f->server, e);
    }

    // --- From the server ---
    static void ServerFunc(Rpc *r, Error *) {
        if (RpcForward *f = Of(r)) r->ForwardTo(f->client);
    }

    static void ServerCompress1(Rpc *r, Error *) {
        r->RecvCompressed();
        // The answer has to leave before the send side is switched, because the peer starts to
        // expect compressed data only after it has read compress2.
        r->InvokeOne("compress2");
        r->SendCompressed();
    }

    static void ServerFlush1(Rpc *r, Error *) {
        RpcForward *f = Of(r);
        if (!f) return;
        Rpc *c = f->client;
        StrRef n, v;
        for (int i = 0; r->GetVar(i, n, v); ++i) {
            if (n == "func") continue;
            if (n == "himark") {
                // A wire value: clamped first, so the scaling cannot overflow.
                int64_t w = std::clamp<int64_t>(v.Atoi64(), 0, INT_MAX);
                // Both factors lie between 0 and INT_MAX, so the product fits in 64 bits. The
                // division truncates: 1001 at 50 percent gives 500, and a negative himark has
                // already become 0.
                StrNum h(w * f->adjustment / 100);
                c->SetVar(n, h);
            } else {
                c->AddVar(n, v);
            }
        }
        if (Tunables::Get(DT_RPC) >= 5)
            DebugPrintf("%sforward flush1 himark %s\n", Rpc::DebugPrefix(r->DebugPrefixIndex()),
                        r->GetVar("himark") ? r->GetVar("himark")->Text() : "none");
        c->InvokeOne("flush1");
        // ClientFlush2 lowers this flag from inside the loop below. A list given to UseTables must
        // therefore keep that handler for flush2: with the fallback in its place the message would
        // be relayed but the flag would stay up, and the loop would end only on a drop or release.
        f->awaitingFlush2 = true;
        while (f->awaitingFlush2 && !c->Dropped() && !r->Dropped() && !c->IsReleased2()) c->DispatchOne(f->clientList);
        f->awaitingFlush2 = false;
    }

    static void ServerClientCrypto(Rpc *r, Error *e) {
        RpcForward *f = Of(r);
        if (!f) return;
        StrPtr *t = r->GetVar("token");
        StrPtr *a = r->GetVar("serverAddress");
        // Recorded before the challenge goes on, so it is in place when the client answers. A
        // missing variable counts as empty, and an empty address means no ticket lookup.
        f->crypto.SetChallenge(t ? *t : StrRef(), a ? *a : StrRef(), e);
        r->ForwardTo(f->client);
    }
};

namespace {

const RpcFuncTable ForwardClientFuncs[] = {
    // clang-format off
    {"compress2", RpcForwardFuncs::ClientCompress2},
    {"flush2", RpcForwardFuncs::ClientFlush2},
    {"protocol", RpcForwardFuncs::ClientFunc},
    {"crypto", RpcForwardFuncs::ClientCrypto},
    {"funcHandler", RpcForwardFuncs::ClientFunc},
    {nullptr, nullptr},
    // clang-format on
};

const RpcFuncTable ForwardServerFuncs[] = {
    // clang-format off
    {"compress1", RpcForwardFuncs::ServerCompress1},
    {"flush1", RpcForwardFuncs::ServerFlush1},
    {"protocol", RpcForwardFuncs::ServerFunc},
    {"client-Crypto", RpcForwardFuncs::ServerClientCrypto},
    {"funcHandler", RpcForwardFuncs::ServerFunc},
    {nullptr, nullptr},
    // clang-format on
};

// Built before main, so no thread or forked child ever sees them half made.
const RpcFuncTables ClientBaseTables = [] {
    RpcFuncTables t;
    // The built-ins go in first because later tables take precedence, which lets the forwarder's
    // flush1 and compress1 win.
    t.Add(RpcBuiltinFuncs);
    t.Add(ForwardClientFuncs);
    return t;
}();

const RpcFuncTables ServerBaseTables = [] {
    RpcFuncTables t;
    t.Add(RpcBuiltinFuncs);
    t.Add(ForwardServerFuncs);
    return t;
}();

}   // namespace

const RpcFuncTables &RpcForward::ClientBase() { return ClientBaseTables; }
const RpcFuncTables &RpcForward::ServerBase() { return ServerBaseTables; }

RpcForward::RpcForward(Rpc *c, Rpc *s)
    : client(c), server(s), clientTables(&ClientBaseTables), serverTables(&ServerBaseTables) {
    // The connections are borrowed, not owned, and must outlive this object, since the destructor
    // calls both.
    client->SetForward(this);
    server->SetForward(this);
    client->SetWaitPartner(server);
    server->SetWaitPartner(client);
}

void RpcForward::UseTables(const RpcFuncTables *c, const RpcFuncTables *s) {
    clientList = c ? c : &clientTables;
    serverList = s ? s : &serverTables;
}

RpcForward::~RpcForward() {
    if (client->GetForward() == this) client->SetForward(nullptr);
    if (server->GetForward() == this) server->SetForward(nullptr);
    client->SetWaitPartner(nullptr);
    server->SetWaitPartner(nullptr);
}

void RpcForward::ForwardVars(StrDict *vars) {
    StrRef n, v;
    StrBuf func;
    for (int i = 0; vars->GetVar(i, n, v); ++i) {
        // Held back until the loop ends, since func may stand anywhere among the variables and the
        // invoke must come after all of them.
        if (n == "func") func.Set(v);
        else server->AddVar(n, v);
    }
    if (func.IsEmpty()) {
        server->ClearSend();
        return;
    }
    server->InvokeOne(func.Text());
}

void RpcForward::Dispatch() { server->Dispatch(RPC_DISPATCH_RELEASE, serverList); }

void RpcForward::DispatchServerOne() { server->DispatchOne(serverList); }
