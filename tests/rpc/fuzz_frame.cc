// Fuzz target for the frame header check and the variable decoder: the
// first five bytes are a header, the rest a payload. The same bytes are
// then received by a connection over a socket pair and dispatched to the
// built-in functions (flush1, compress1 with its inflate switch, protocol,
// release ...), as a peer's stream would be.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "net/netfdtransport.h"
#include "rpc/rpc.h"
#include "rpc/rpcframe.h"

namespace {

void Decode(const uint8_t *data, size_t size) {
    if (size < RpcFrame::HeaderSize) return;
    Error e;
    RpcFrame::DecodeHeader(data, &e);
    RpcRecvMessage m;
    m.Payload().Set((const char *)data + RpcFrame::HeaderSize, (int)(size - RpcFrame::HeaderSize));
    e.Clear();
    m.Parse(&e);
    if (e.Test()) return;
    // Walk and look up what was decoded, as a dispatcher would.
    for (int i = 0; i < m.Count(); ++i) {
        const RpcRecvMessage::Var &v = m.At(i);
        StrBuf name(v.name);
        if (m.Get(name) == nullptr && !name.IsEmpty()) __builtin_trap();
    }
    for (int i = 0; i < m.ArgCount(); ++i) (void)m.Arg(i)->Length();
    if (m.Count()) {
        StrBuf first(m.At(0).name);
        m.Remove(first);
    }
    (void)m.Func();
}

void Ignore(Rpc *, Error *) {}

// Unknown names and handler errors end quietly; "echo" is left out, it
// would only copy the input back.
const RpcFuncTable Quiet[] = {{"funcHandler", Ignore}, {"errorHandler", Ignore}, {"echo", Ignore}, {nullptr, nullptr}};

void ThroughConnection(const uint8_t *data, size_t size) {
    if (size > 32768) size = 32768;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) return;
    // The far end: sends the input, then drains whatever comes back.
    std::thread far([&] {
        size_t off = 0;
        while (off < size) {
            ssize_t n = write(sv[1], data + off, size - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
        shutdown(sv[1], SHUT_WR);
        char buf[4096];
        while (read(sv[1], buf, sizeof(buf)) > 0) {}
        close(sv[1]);
    });
    {
        RpcService service;
        service.Dispatcher(Quiet);
        Rpc rpc(&service);
        rpc.Attach(std::make_unique<NetFdTransport>(sv[0], sv[0]));
        for (int i = 0; i < 64 && !rpc.Dropped() && !rpc.IsReleased2(); ++i) rpc.DispatchOne();
        rpc.Disconnect();
    }
    far.join();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Decode(data, size);
    ThroughConnection(data, size);
    return 0;
}
