// NetStdioEndPoint: the command transports. A bare "rsh" (or "jsh") is one
// connection on the program's standard input and output; "rsh:command"
// runs the command with its standard input and output as the connection.
// Either serves a single connection: the first Accept or Connect gives it,
// later ones fail.
#pragma once

#include "net/netendpoint.h"

class NetStdioEndPoint : public NetEndPoint {
public:
    explicit NetStdioEndPoint(const NetPortParser &p) { parser = p; }

    void Listen(Error *) override { listening = true; }
    std::unique_ptr<NetTransport> Accept(Error *e) override { return Open(e); }
    std::unique_ptr<NetTransport> Connect(Error *e) override { return Open(e); }
    void Unlisten() override { listening = false; }
    bool IsStdio() const override { return true; }
    bool IsListening() const override { return listening; }
    void GetListenAddress(int flags, StrBuf &out) override;

private:
    std::unique_ptr<NetTransport> Open(Error *e);
    bool used = false;
    bool listening = false;
};
