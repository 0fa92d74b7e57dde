// A request handler in the test process, talking to a WirePeer over a
// socket pair: for the handler's own services (client output, callback
// tokens, the reject list) without a whole server around it.
//
// The listening service prepares a database in the current directory, so
// the fixture works in a scratch root and goes back when it ends.
#pragma once

#include <memory>
#include <string>

#include "kit/scratch.h"
#include "kit/wirepeer.h"
#include "rpc/rpc.h"
#include "server/frame/rh.h"
#include "server/frame/rhservice.h"

class RhFixture {
public:
    RhFixture();
    ~RhFixture();

    RhService *Service() { return service.get(); }
    // A new handler joined to a new peer; both owned by the caller.
    Rh *NewHandler(std::unique_ptr<WirePeer> *peer);
    // Dispatches one message the peer sent, with the handler named func
    // in a table of its own (the base table's error handler is left out,
    // so a failure stays in the connection's handler error).
    static void DispatchOne(Rh *rh, const char *func, RpcHandler handler);

private:
    ScratchDir root;
    std::string oldDir;
    std::unique_ptr<RhService> service;
};
