// Messages of the RPC layer. They belong to the network and RPC group
// (group 3, shared with net/msgnet.h); the RPC layer's own messages take
// the unique numbers from 60 up so that the two lists never collide.
#pragma once

#include "support/error.h"

struct MsgRpc {
    // clang-format off
    static constexpr ErrorId BadFrameHeader = {ErrorOf(MsgGroup::Net, 60, E_FAILED, EV_COMM, 0),
        "Rpc: received a damaged message header."};
    static constexpr ErrorId BadFrameLength = {ErrorOf(MsgGroup::Net, 61, E_FAILED, EV_COMM, 1),
        "Rpc: received a message of impossible length %length%."};
    static constexpr ErrorId BadFramePayload = {ErrorOf(MsgGroup::Net, 62, E_FAILED, EV_COMM, 0),
        "Rpc: received a damaged message."};
    // An end of input before the first header byte is reported as MsgNet::PartnerExited instead.
    static constexpr ErrorId TruncatedFrame = {ErrorOf(MsgGroup::Net, 63, E_FAILED, EV_COMM, 0),
        "Rpc: connection closed in the middle of a message."};
    static constexpr ErrorId NoFunction = {ErrorOf(MsgGroup::Net, 64, E_FAILED, EV_COMM, 0),
        "Rpc: received a message without a function."};
    // Set only when neither the name nor a "funcHandler" fallback is found; the connection stays
    // open.
    static constexpr ErrorId UnknownFunction = {ErrorOf(MsgGroup::Net, 65, E_FAILED, EV_UNKNOWN, 1),
        "Rpc: unknown function '%func%'."};
    static constexpr ErrorId Unopened = {ErrorOf(MsgGroup::Net, 66, E_FAILED, EV_COMM, 0),
        "Connection attempt on unopened rpc!"};
    // Added to the error that the endpoint's own Listen has already set.
    static constexpr ErrorId ListenFailed = {ErrorOf(MsgGroup::Net, 67, E_FAILED, EV_COMM, 1),
        "Listen %address% failed."};
    static constexpr ErrorId NotConnected = {ErrorOf(MsgGroup::Net, 68, E_FAILED, EV_COMM, 0),
        "Rpc: connection is not open."};
    // The length reported includes the header, though the limit is checked on the payload alone.
    static constexpr ErrorId MessageTooBig = {ErrorOf(MsgGroup::Net, 69, E_FAILED, EV_TOOBIG, 1),
        "Rpc: message of %length% bytes is too large to send."};
    static constexpr ErrorId TlsClientOnPlain = {ErrorOf(MsgGroup::Net, 71, E_FAILED, EV_COMM, 0),
        "Rpc: client attempted an SSL connection to a plain address."};
    // The one fatal entry here; the others are E_FAILED.
    static constexpr ErrorId OrderViolated = {ErrorOf(MsgGroup::Net, 70, E_FATAL, EV_COMM, 1),
        "Rpc: partner violated message ordering rules for %func%."};
    static constexpr ErrorId TooManyVars = {ErrorOf(MsgGroup::Net, 72, E_FAILED, EV_TOOBIG, 1),
        "Rpc: received message holds more than %max% variables."};
    // Unlike the other receive errors raised in ReceiveMessage, this leaves the transport open so
    // that the owner can tell the peer why.
    static constexpr ErrorId MessageOverLimit = {ErrorOf(MsgGroup::Net, 73, E_FAILED, EV_TOOBIG, 2),
        "Rpc: refused a message of %length% bytes; until a command has been accepted a connection may send at most %max% bytes in one message."};
    // The deadline covers the whole message and is not extended by arriving data. Milliseconds are
    // rounded up: 1500 is shown as 2 seconds.
    static constexpr ErrorId WaitExpired = {ErrorOf(MsgGroup::Net, 74, E_FAILED, EV_COMM, 1),
        "Rpc: no complete message from the peer within %seconds% seconds; connection closed."};
    // Applies when no message deadline is set and part of a message has arrived; the limit is set
    // anew before each receive, so a slow but steady peer passes.
    static constexpr ErrorId PeerStalled = {ErrorOf(MsgGroup::Net, 75, E_FAILED, EV_COMM, 1),
        "Rpc: the peer stopped in the middle of a message for %seconds% seconds; connection closed."};
    // clang-format on
};
