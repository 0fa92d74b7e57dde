#include "dm/dmrpc.h"

DmRpc::DmRpc(RpcService *service, int archiveOpenFlag) : Rpc(service), archiveOpen(archiveOpenFlag) {}

DmRpc::~DmRpc() = default;
