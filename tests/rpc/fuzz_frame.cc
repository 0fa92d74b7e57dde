// Fuzz target for the frame header check and the variable decoder: the
// first five bytes are a header, the rest a payload.
#include <cstddef>
#include <cstdint>

#include "rpc/rpcframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < RpcFrame::HeaderSize) return 0;
    Error e;
    RpcFrame::DecodeHeader(data, &e);
    RpcRecvMessage m;
    m.Payload().Set((const char *)data + RpcFrame::HeaderSize, (int)(size - RpcFrame::HeaderSize));
    e.Clear();
    m.Parse(&e);
    if (e.Test()) return 0;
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
    return 0;
}
