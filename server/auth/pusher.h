// Pusher: this server's connection to a partner server named by a remote
// spec, on which it runs a command while its own client watches. The
// partner's messages go to the client and the client's answers back, so
// that the client authenticates at the partner as the remote user.
//
// Only the login to a remote server uses it so far:
//   Pusher p(rh, address, remoteUser);
//   p.Login(&requestVars, "user-login", e);
#pragma once

#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

class Rh;
class Rpc;
class RpcService;
class StrDict;
class PusherRpc;
struct DmrRemote;

class Pusher {
public:
    Pusher(Rh *rh, const StrPtr &port, const StrPtr &remoteUser);
    ~Pusher();
    Pusher(const Pusher &) = delete;
    Pusher &operator=(const Pusher &) = delete;

    // Opens the partner connection and exchanges server ids.
    void Connect(Error *e);
    // Runs func on the partner for the client: the variables describing
    // this server and its client, then the request's (positional entries,
    // empty names, are the command's arguments).
    void Login(StrDict *request, const char *func, Error *e);

    const StrPtr &RemoteUser() const { return remoteUser; }
    Rh *Handler() { return rh; }

private:
    Rh *rh;
    StrBuf port;
    StrBuf remoteUser;
    std::unique_ptr<RpcService> service;
    std::unique_ptr<PusherRpc> partner;
};

// The variables that describe this server and its client to a partner.
void SetPartnerVars(StrDict &target, Rh *rh, const StrPtr &remoteUser, int progress);
// The protocol values (before the first message) and the command limits
// (on the next message).
void SetPartnerProtocol(RpcService &service, Rpc &partner, const StrPtr &port, Rh *rh);
void SetPartnerLimits(Rpc &partner, Rh *rh);

// The remote spec of that name, the partner address and the user it names
// (the command's user when it names none). False when there is no such
// spec (the error says so) or it names no address.
bool GetRemoteTarget(Rh *rh, StrBuf &address, DmrRemote &spec, const StrPtr &name, StrBuf &user, Error *e);
