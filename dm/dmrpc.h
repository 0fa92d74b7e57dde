// DmRpc: the data-manager side of one RPC connection, the base of the
// server's request handler. It holds the connection's named handles (open
// archive uploads, batches) and the flags that decide how received archive
// files are opened and whether submitted files are cached.
//
// Only the common state lives here so far; the handlers that receive
// archive files ("dm-LbrOpen", "lbr-WriteFile", "dm-SubmitFile",
// "lbr-ForsakeFile") are added with the content paths.
#pragma once

#include "rpc/rpc.h"
#include "support/handlers.h"

class DmRpc : public Rpc {
public:
    // archiveOpenFlag: received archives may be opened here (cleared on a
    // replica that fetches archives on demand).
    DmRpc(RpcService *rpcService, int archiveOpenFlag);
    ~DmRpc() override;

    Handlers &Handles() { return handles; }

    int ArchiveOpen() const { return archiveOpen; }
    void SetArchiveOpen(int on) { archiveOpen = on; }
    int CaseFolding() const { return caseFolding; }
    void SetCaseFolding(int on) { caseFolding = on; }
    int CacheOnSubmit() const { return cacheOnSubmit; }
    void SetCacheOnSubmit(int on) { cacheOnSubmit = on; }

    // A connection whose received archives are passed on first (a proxy
    // or forwarding replica's other side); not owned.
    DmRpc *PairedRpc() const { return pairedRpc; }
    void SetPairedRpc(DmRpc *r) { pairedRpc = r; }

private:
    Handlers handles;
    int archiveOpen;
    int caseFolding = 0;
    int cacheOnSubmit = 0;
    DmRpc *pairedRpc = nullptr;
};
