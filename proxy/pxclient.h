// PxClient: a client connection's connection to the server (the target).
// What the server sends is relayed to the client unless the table of
// PxClient::Table handles it; the handlers steer the owning Px's dispatch
// state (which side the loop reads next).
#pragma once

#include <cstdint>

#include "rpc/rpc.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbSchema;
class Px;

class PxClient : public Rpc {
public:
    PxClient();
    ~PxClient() override;

    int DebugPrefixIndex() override { return 5; }

    // Links the connection to its client side: the client's transport
    // becomes the break callback of long waits for the server.
    void SetContext(Px *px);
    Px *Context() { return context; }
    RpcService &Service() { return service; }

    // Cache paths fold case ("lbr.proxy.case"; 2 follows the server).
    bool CaseInsensitive();

    // Faults in flight (cache fill) and deliveries held back by fault
    // coordination. The cache decision of every delivery is a fault
    // here, relayed as the server answers it, so nothing is ever held.
    int FaultsInFlight() const { return 0; }
    bool HasDeferred() const { return false; }
    // One round of fault coordination: false when another process is
    // fetching a held file.
    bool CoordinateFault(Error *) { return true; }
    // Traffic for the monitor row.
    void UpdateMonitor();

    // The table the proxy answers on the server connection.
    static const RpcFuncTable Table[];

    StrBuf pendingAckHandle;
    StrBuf heldFlushSeq;
    int nocase = 0;
    int serverLevel = 0;
    int revLayoutNumber = 0;
    int64_t faults = 0;
    const DbSchema *revLayout = nullptr;
    const DbSchema *graphRevLayout = nullptr;
    int64_t flushes = 0;

private:
    Px *context = nullptr;
    RpcService service;
};

// Messages of the network and RPC group mapped to the relay's line.
struct ErrorIdMap;
const ErrorIdMap *PxCommErrorMap();
