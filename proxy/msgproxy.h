// Messages of the caching proxy (group 14). The relay's own line for
// failures of the server connection is the network group's (MsgNet::
// ProxyRemote), since peers map that whole group.
#pragma once

#include "support/error.h"

struct MsgProxy {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Proxy, 1, E_FAILED, EV_USAGE, 0),
        "Usage: %'q9p -h for usage.'%"};
    static constexpr ErrorId BadCacheDir = {ErrorOf(MsgGroup::Proxy, 2, E_FAILED, EV_ADMIN, 0),
        "Proxy Cache directory (set with %'$Q9PCACHE'% or %'-r'% flag) invalid."};
    static constexpr ErrorId UnknownCommand = {ErrorOf(MsgGroup::Proxy, 3, E_FAILED, EV_USAGE, 0),
        "Unknown command.  Try '%'q9 help'%' for info."};
    static constexpr ErrorId HandshakeFailed = {ErrorOf(MsgGroup::Proxy, 4, E_FAILED, EV_COMM, 0),
        "Handshake failed."};
    static constexpr ErrorId ServerTooOld = {ErrorOf(MsgGroup::Proxy, 5, E_FAILED, EV_UPGRADE, 0),
        "Server is too old for use with Proxy"};
    static constexpr ErrorId Chained = {ErrorOf(MsgGroup::Proxy, 6, E_FAILED, EV_ILLEGAL, 0),
        "Proxy servers may not be chained together"};
    static constexpr ErrorId NoRemoteAccess = {ErrorOf(MsgGroup::Proxy, 7, E_FAILED, EV_ILLEGAL, 0),
        "Proxy Does not support caching remote server access."};
    static constexpr ErrorId ConnectionBroken = {ErrorOf(MsgGroup::Proxy, 8, E_FAILED, EV_COMM, 1),
        "Connection from %peerAddress% broken."};
    static constexpr ErrorId Operation = {ErrorOf(MsgGroup::Proxy, 9, E_INFO, EV_NONE, 1),
        "Operation: %command%"};
    static constexpr ErrorId Date = {ErrorOf(MsgGroup::Proxy, 10, E_INFO, EV_NONE, 1),
        "Date %date%:"};
    static constexpr ErrorId ProxyAddress = {ErrorOf(MsgGroup::Proxy, 11, E_INFO, EV_NONE, 1),
        "Proxy address: %clientAddr%"};
    static constexpr ErrorId ProxyVersion = {ErrorOf(MsgGroup::Proxy, 12, E_INFO, EV_NONE, 2),
        "Proxy version: %id% (%idDate%)"};
    static constexpr ErrorId ProxyEncryption = {ErrorOf(MsgGroup::Proxy, 13, E_INFO, EV_NONE, 1),
        "Proxy encryption: %proxyEncryption%"};
    static constexpr ErrorId ProxyCertExpires = {ErrorOf(MsgGroup::Proxy, 14, E_INFO, EV_NONE, 1),
        "Proxy cert expires: %proxyCertExpire%"};
    static constexpr ErrorId CurrentDirectory = {ErrorOf(MsgGroup::Proxy, 15, E_INFO, EV_NONE, 1),
        "Current directory: %dirName%"};
    static constexpr ErrorId ClientAddress = {ErrorOf(MsgGroup::Proxy, 16, E_INFO, EV_NONE, 1),
        "Client address: %clientAddr%"};
    static constexpr ErrorId UserProxyUsage = {ErrorOf(MsgGroup::Proxy, 17, E_FAILED, EV_USAGE, 0),
        "Usage: %'proxy'%"};
    static constexpr ErrorId LogLine = {ErrorOf(MsgGroup::Proxy, 18, E_INFO, EV_NONE, 1),
        "%text%"};
    static constexpr ErrorId TransferSummary = {ErrorOf(MsgGroup::Proxy, 19, E_INFO, EV_NONE, 4),
        "File transfers: %transfersActive% active/%transfersTotal% total, bytes: %bytesActive% active/%bytesTotal% total."};
    static constexpr ErrorId CacheDigestMismatch = {ErrorOf(MsgGroup::Proxy, 100, E_FATAL, EV_FAULT, 6),
        "digest mismatch on %lbr% %rev% sz %sz% vs %esz% (%a% vs %b%)"};
    static constexpr ErrorId CacheNotUpdated = {ErrorOf(MsgGroup::Proxy, 101, E_WARN, EV_ADMIN, 1),
        "Proxy could not update its cache.  File is %file%"};
    static constexpr ErrorId DeliveredFromProxy = {ErrorOf(MsgGroup::Proxy, 102, E_INFO, EV_NONE, 1),
        "File %path% delivered from proxy server"};
    static constexpr ErrorId CheckoutFailed = {ErrorOf(MsgGroup::Proxy, 103, E_FAILED, EV_FAULT, 1),
        "Librarian checkout %lbrFile% failed."};
    static constexpr ErrorId ServerPastWindow = {ErrorOf(MsgGroup::Proxy, 104, E_FAILED, EV_COMM, 1),
        "Server sent deliveries past its flow window: more than %kb% KB of unanswered faults held."};
    // clang-format on
};
