// RpcForward: the relay between a client-side and a server-side
// connection, as intermediaries (proxy, broker) use it.
//
// Each side has a table list: the built-in functions, then the
// forwarder's own, then whatever the owner adds (searched first):
//   client side: "compress2", "flush2", "protocol", "crypto", "funcHandler"
//   server side: "compress1", "flush1", "protocol", "client-Crypto",
//                "funcHandler"
// "funcHandler" passes a message on to the other side unchanged
// (Rpc::ForwardTo: arguments, every variable but "func", same function,
// sent plainly: the two ends run the flow control, the relay adds none).
//
// What one side relayed goes out to the other before the relay waits for
// more input (Rpc::SetWaitPartner), so the two ends work at the same time.
//
// Flow control through the relay: a server "flush1" goes to the client
// with its "himark" scaled by the adjustment (percent, default 50), and
// the relay then reads the client, passing its messages to the server,
// until the client's "flush2" has been passed on too. So the client's
// answers to what the server sent reach the server before the server's
// acknowledgement, and the relay reads only one side at a time.
//
// "compress1" from the server and "compress2" from the client switch that
// connection's own receive side (and, for "compress1", answer and switch
// the send side), as the built-ins do; they are never relayed.
#pragma once

#include "rpc/rpc.h"
#include "rpc/rpccrypto.h"

class RpcForward {
public:
    static constexpr int DefaultAdjustment = 50;

    RpcForward(Rpc *client, Rpc *server);
    ~RpcForward();
    RpcForward(const RpcForward &) = delete;
    RpcForward &operator=(const RpcForward &) = delete;

    // The lists used for messages from the client and from the server.
    RpcFuncTables &ClientTables() { return clientTables; }
    RpcFuncTables &ServerTables() { return serverTables; }
    // The forwarder's own part of those (the built-ins and the functions
    // above), built once for the process: an owner that relays many
    // commands builds its lists on them once and hands them to UseTables
    // instead of adding to a new forwarder's lists for every command.
    static const RpcFuncTables &ClientBase();
    static const RpcFuncTables &ServerBase();
    // Lists to dispatch with in place of the forwarder's own (null: its
    // own); they must outlive the forwarder's use of them.
    void UseTables(const RpcFuncTables *client, const RpcFuncTables *server);
    const RpcFuncTables *ClientList() const { return clientList; }
    const RpcFuncTables *ServerList() const { return serverList; }

    // Percent applied to the "himark" of forwarded "flush1" messages.
    void SetAdjustment(int percent) { adjustment = percent < 0 ? 0 : percent; }
    int GetAdjustment() const { return adjustment; }

    // The service user and ticket file the relay vouches for its hop with:
    // a server's "client-Crypto" is recorded (challenge, server address,
    // the user's ticket for it) and passed on; the client's "crypto" answer
    // goes to the server with this hop's entries (RpcCryptoInfo).
    void SetCredentials(const StrPtr &user, const StrPtr &ticketFile) { crypto.SetUserTicket(user, ticketFile); }
    RpcCryptoInfo &GetCryptoInfo() { return crypto; }

    // Copies every variable of vars except "func" into the server side's
    // message and invokes the "func" value there.
    void ForwardVars(StrDict *vars);

    // Dispatches the server side until the server releases or either side
    // breaks; every message no table handles goes to the client.
    void Dispatch();
    void DispatchServerOne();

    Rpc *Client() { return client; }
    Rpc *Server() { return server; }

private:
    friend struct RpcForwardFuncs;

    Rpc *client;
    Rpc *server;
    RpcFuncTables clientTables;
    RpcFuncTables serverTables;
    const RpcFuncTables *clientList = &clientTables;
    const RpcFuncTables *serverList = &serverTables;
    int adjustment = DefaultAdjustment;
    bool awaitingFlush2 = false;
    RpcCryptoInfo crypto;
};
