// The transfer service: large archive files can be moved by a separate
// file-transfer program instead of through a command's connection. The
// server registers once at start-up with the transfer master ("xfer-lock",
// answered by "xfer-regback" with the service's port and a signing
// secret) and then, for each large file, asks the transfer service for a
// one-use token ("xfer-token", answered by "ret-token"); the receiver
// fetches the file with that token. Requests to the service are signed:
// "func2" is the MD5 of the secret followed by the request's file path;
// without a secret no "func2" is sent.
//
// XferMaster lives with the listening service (made on the main thread);
// each request handler makes its own XferService and Xfer on first need.
#pragma once

#include "rpc/rpc.h"
#include "support/error.h"
#include "support/strbuf.h"

// Holds the connecting service of an XferMaster, built before its Rpc.
struct XferMasterService {
    RpcService service;
};

class XferMaster : private XferMasterService, public Rpc {
public:
    // Registers with the master at masterAddress when it is not empty; a
    // master that cannot be reached is logged to the error log and leaves
    // the object unregistered.
    XferMaster(const StrPtr &masterAddress, const StrPtr &listenConfig);
    ~XferMaster() override;

    int DebugPrefixIndex() override { return 11; }

    bool Registered() const { return registered; }
    const StrPtr &Secret() const { return secret; }
    // The transfer service's port once registered.
    const StrPtr &Address() const { return address; }
    const StrPtr &ListenConfig() const { return listenConfig; }

    friend void xferRegback(Rpc *rpc, Error *e);

private:
    int registered = 0;
    StrBuf secret;
    StrBuf address;
    StrBuf listenConfig;
};

class XferService : public RpcService {
public:
    // With a registered master: its secret, and its service port as the
    // endpoint (errors to e).
    XferService(XferMaster *master, Error *e);
    ~XferService() override;
    const StrPtr &Secret() const { return secret; }

private:
    StrBuf secret;
};

class Xfer : public Rpc {
public:
    // Connects to the service's endpoint.
    Xfer(XferService *service, Error *e);
    ~Xfer() override;

    // "func2" over text, when the service has a secret.
    void Sign(const StrPtr &text);
    void Listen(const StrPtr &listenConfig);
    // A one-use token for the file at path (empty when none came).
    StrBuf GetToken(const StrPtr &path, Error *e);
    void Transfer(const StrPtr &token, const StrPtr &path, const StrPtr &size);

    friend void retToken(Rpc *rpc, Error *e);

private:
    XferService *service;
    StrBuf token;
};

void xferRegback(Rpc *rpc, Error *e);
void retToken(Rpc *rpc, Error *e);
