// Pusher: this server's connection to a partner server named by a remote
// spec, on which it runs a command while its own client watches. The
// partner's messages go to the client and the client's answers back, so
// that the client authenticates at the partner as the remote user.
//
// The login to a remote server and push use it:
//   Pusher p(rh, address, remoteUser);
//   p.Login(&requestVars, "user-login", e);
// The push half (PushFiles, the push table's handlers) is in
// server/dvcs/pushsender.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/rpc.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmZipData;
class Pusher;
class Rh;
class RpcService;
class StrDict;
class ViewMap;
struct DmrRemote;

// The connection to the partner, with the way back to its Pusher.
class PusherRpc : public Rpc {
public:
    PusherRpc(RpcService *s, Pusher *p) : Rpc(s), pusher(p) {}
    Pusher *pusher;
    bool answered = false;
    Error partnerError;
};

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
    const StrPtr &Address() const { return port; }
    Rh *Handler() { return rh; }

    // --- Push -----------------------------------------------------------
    void SetModes(bool isPreview, bool isVerbose, bool wantsProgress) {
        preview = isPreview;
        verbose = isVerbose;
        progress = wantsProgress;
    }
    // The whole push: connect, select, write the bundle, "rmt-Push",
    // serve the partner, advance the remote spec.
    void PushFiles(DmFileArgs &args, const StrPtr *shelf, const StrPtr *fileArg, const StrPtr *remote,
                   bool integrations, bool noFileArg, const StrPtr *outputFlags, Error *e);
    bool Committed() const { return committed; }
    int LoginFailures() const { return loginFailures; }

    // --- An answered fetch ----------------------------------------------
    // On the connection the "rmt-Fetch" came on (this Pusher has no
    // partner connection of its own): the selection as a bundle, sent with
    // "push-ZipOpen" ("fetchResponse"). The partner's later
    // "push-SendArchives" and "push-FetchComplete" find this Pusher in the
    // connection's handles. depotMap (taken over) maps this server's paths
    // to the partner's.
    void AnswerFetch(std::unique_ptr<DmFileArgs> args, const StrPtr *shelf, const StrPtr *fileArg, bool integrations,
                     int maxRevisions, int partnerLevel, ViewMap *depotMap, Error *e);
    bool Answering() const { return answering; }
    // The handle name of an answered fetch's Pusher on its connection.
    static const char *const HandleName;   // "PusherHandle"
    // The answered fetch's Pusher of that connection, or null.
    static Pusher *OfConnection(Rh *rh);
    // Makes p (taken over) that Pusher, in place of one left there.
    static void InstallAnswering(Rh *rh, Pusher *p, Error *e);
    // "Resource usage: ..." from the stamps.
    void ReportUsage(Error *e) const;

    // The push table's state.
    void Stamp(int i);
    DmZipData *Exporter() { return exporter.get(); }
    const std::string &BundlePath() const { return bundle; }
    bool preview = false, verbose = false, progress = false;
    bool committed = false;
    int loginFailures = 0;
    int64_t zipBytes = 0, archiveBytes = 0;
    // The selection's bundle (the user's read access), while PushFiles runs.
    DmFileArgs *readArgs = nullptr;
    DateTimeHighPrecision stamps[9];

private:
    void Push(const StrPtr *outputFlags, Error *e);
    void UpdateRemoteSpec(Error *e);
    bool Select(DmFileArgs &args, const StrPtr *shelf, const StrPtr *fileArg, Error *e);
    // The shelf's selection, under a shared "change" lock on it.
    int LoadShelf(const StrPtr &shelf, Error *e);
    void WriteBundle(bool integrations, Error *e);

    Rh *rh;
    StrBuf port;
    StrBuf remoteUser;
    std::unique_ptr<RpcService> service;
    std::unique_ptr<PusherRpc> partner;
    std::unique_ptr<DmZipData> exporter;
    std::string bundle;
    StrBuf remoteName;
    int highestChange = 0;
    bool answering = false;
    // An answered fetch's selection access (the partner user's read).
    std::unique_ptr<DmFileArgs> fetchArgs;
};

// A partner's "client-Crypto" (the message being dispatched on from) to
// the client as a challenge for user at the address this server dialled;
// one naming another address goes with an empty token.
void RelayCrypto(Rpc *from, Rh *client, const StrPtr &address, const StrPtr &user, Error *e);

// A partner's message as a login outcome: -1 its automatic login attempt,
// 1 a failed login, 0 anything else.
int ClassifyLoginMessage(const Error &m);

// Connects to the partner (the protocol values first) and checks its key.
void DialPartner(RpcService &service, Rpc &partner, const StrPtr &port, Rh *rh, Error *e);
// "rmt-ServerID" with the command's identity as the remote user.
void AskServerId(Rpc &partner, Rh *rh, const StrPtr &remoteUser);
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
