/*
 * Ties DmRpc to its Rpc base; destruction leaves pairedRpc alone.
 */
#include "dm/dmrpc.h"

DmRpc::DmRpc(RpcService *rpcService, int archiveOpenFlag) : Rpc(rpcService), archiveOpen(archiveOpenFlag) {}

DmRpc::~DmRpc() = default;
