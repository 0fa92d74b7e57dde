// Closing a connection whose peer was refused (a message over the limit,
// a command turned away): what was said to the peer is flushed, the write
// side shut, and the peer's input read and dropped for a bounded while, so
// a peer that writes all of its message before it reads still reads why
// instead of meeting a reset. Then the connection is disconnected.
#pragma once

#include <cstdint>

class Rpc;

void RpcCloseRefused(Rpc *rpc, int waitMs, int64_t maxBytes = 1 << 20);
