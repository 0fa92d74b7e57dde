// Messages of the RPC layer. They belong to the network and RPC group
// (group 3, shared with net/msgnet.h); the RPC layer's own messages take
// the unique numbers from 60 up so that the two lists never collide.
#pragma once

#include "support/error.h"

struct MsgRpc {
    static constexpr ErrorId BadFrameHeader = {ErrorOf(3, 60, E_FAILED, EV_COMM, 0),
        "Rpc: received a damaged message header."};
    static constexpr ErrorId BadFrameLength = {ErrorOf(3, 61, E_FAILED, EV_COMM, 1),
        "Rpc: received a message of impossible length %length%."};
    static constexpr ErrorId BadFramePayload = {ErrorOf(3, 62, E_FAILED, EV_COMM, 0),
        "Rpc: received a damaged message."};
    static constexpr ErrorId TruncatedFrame = {ErrorOf(3, 63, E_FAILED, EV_COMM, 0),
        "Rpc: connection closed in the middle of a message."};
    static constexpr ErrorId NoFunction = {ErrorOf(3, 64, E_FAILED, EV_COMM, 0),
        "Rpc: received a message without a function."};
    static constexpr ErrorId UnknownFunction = {ErrorOf(3, 65, E_FAILED, EV_UNKNOWN, 1),
        "Rpc: unknown function '%func%'."};
    static constexpr ErrorId Unopened = {ErrorOf(3, 66, E_FAILED, EV_COMM, 0),
        "Connection attempt on unopened rpc!"};
    static constexpr ErrorId ListenFailed = {ErrorOf(3, 67, E_FAILED, EV_COMM, 1),
        "Listen %address% failed."};
    static constexpr ErrorId NotConnected = {ErrorOf(3, 68, E_FAILED, EV_COMM, 0),
        "Rpc: connection is not open."};
    static constexpr ErrorId MessageTooBig = {ErrorOf(3, 69, E_FAILED, EV_TOOBIG, 1),
        "Rpc: message of %length% bytes is too large to send."};
    static constexpr ErrorId TlsClientOnPlain = {ErrorOf(3, 71, E_FAILED, EV_COMM, 0),
        "Rpc: client attempted an SSL connection to a plain address."};
    static constexpr ErrorId OrderViolated = {ErrorOf(3, 70, E_FATAL, EV_COMM, 1),
        "Rpc: partner violated message ordering rules for %func%."};
};
