#include "net/netstdio.h"

#include "net/msgnet.h"
#include "net/netfdtransport.h"

void NetStdioEndPoint::GetListenAddress(int, StrBuf &out) { out.Set(parser.Text()); }

std::unique_ptr<NetTransport> NetStdioEndPoint::Open(Error *e) {
    if (used) {
        e->Set(MsgNet::StdioOnce) << parser.Text();
        return nullptr;
    }
    used = true;
    if (parser.IsStdio()) return std::make_unique<NetStdioTransport>();
    return std::unique_ptr<NetTransport>(NetStdioTransport::RunCommand(parser.Command(), e));
}
