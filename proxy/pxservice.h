// PxService: the proxy's listening service and the settings every client
// connection reads. In the forking models each connection process has its
// own copy, so what a connection changes here (the broker flag, the
// timestamp setting) stays in that process.
#pragma once

#include <cstdint>
#include <memory>

#include "rpc/rpc.h"
#include "support/errorlog.h"
#include "support/strbuf.h"

class Enviro;
class XferMaster;

class PxService : public RpcService {
public:
    PxService(const StrPtr &cacheRoot, const StrPtr &serviceUser);
    ~PxService() override;

    // The identification: a four-character marker, then
    // "Q9P/platform/release/change"; reports skip the marker.
    static const char *VersionMarked();
    static StrRef VersionId();
    static const char *VersionDate();

    // Registers a transfer master; kept only when registration worked.
    void StartTransferMaster(const StrPtr &port, const StrPtr &config);
    XferMaster *TransferMaster() { return transferMaster.get(); }

    int noCompress = 0;
    int noCacheWrite = 0;
    int noFaultCoordination = 0;
    int noTimeCheck = 0;
    int brokerTarget = 0;
    int64_t minCacheSize = 0;
    StrBuf cacheRoot;
    StrBuf serviceUser;
    StrBuf ticketFile;
    ErrorLog errorLog{"Varnholt proxy"};
    Enviro *enviro = nullptr;

private:
    std::unique_ptr<XferMaster> transferMaster;
};
