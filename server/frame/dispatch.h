// The server's dispatch tables: which handler serves each function name.
//
// The tables are installed on the listening service once per pass, in this
// order (a name is looked up in the most recently added table first):
//   1. the main table: every command ("user-"), data-manager callback
//      ("dm-") and server callback ("server-") the server knows, 268 names;
//   2. the base table: "errorHandler", "funcHandler", "crypto", "protocol";
//   3. the archive-merge table ("lbr-");
//   4. the server-to-server table ("rmt-", "push-");
//   5. at most one forwarding table: the cluster authentication table when
//      the settings forward logins, else the authentication-server table
//      when "Q9AUTH" is set; its names take precedence over the main
//      table's;
//   6. the shelf-transfer table ("rpl-").
//
// Every name is registered from the start. A name whose handler is not
// built yet is served by RhNotAvailable, which answers one clear
// "not available" message (and, through the error handler, "release").
// A function no table holds goes to "funcHandler": "Unknown command.".
//
// Adding a command: write the handler
//     void userCounters(Rh *rh, Error *e);
// (the names are declared in server/frame/rhhandlers.h, lower camel case of the
// function name), and change its one line in dispatch.cc from
//     {"user-counters", RhNotAvailable},
// to
//     {"user-counters", RH(userCounters)},
// Names served by one shared handler point at the same function.
#pragma once

#include "rpc/rpc.h"
#include "server/frame/rh.h"

class RhService;
class ServerSettings;

// A handler of the server: the connection is always the request handler.
using RhFunc = void (*)(Rh *rh, Error *e);

template <RhFunc F>
void RhCall(Rpc *rpc, Error *e) {
    F(static_cast<Rh *>(rpc), e);
}
#define RH(fn) (&RhCall<fn>)

// Placeholders: the function's handler is not built yet.
void RhNotAvailable(Rpc *rpc, Error *e);

extern const RpcFuncTable RhMainTable[];
extern const RpcFuncTable RhBaseTable[];
extern const RpcFuncTable RhLbrTable[];
extern const RpcFuncTable RhRmtTable[];
extern const RpcFuncTable RhClusterAuthTable[];
extern const RpcFuncTable RhAuthServerTable[];
extern const RpcFuncTable RhShelfTable[];

// Number of pairs in a table.
int RhTableSize(const RpcFuncTable *table);

// Installs the tables in their order; the forwarding table is chosen from
// the settings (forwardsLogin: the cluster table; else a non-empty authServer:
// the authentication-server table).
void InstallDispatchTables(RpcService *service, bool forwardsLogin, const StrPtr &authServer);

// The base handlers (connection protocol handlers).
void rhProtocol(Rh *rh, Error *e);
void rhErrorHandler(Rh *rh, Error *e);
void rhFuncHandler(Rh *rh, Error *e);
void rhCrypto(Rh *rh, Error *e);
