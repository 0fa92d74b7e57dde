// Fetcher: one pass of "fetch": the connection to the partner, the
// "rmt-Fetch" request, the import of what the partner answers (through a
// PushHandler in fetch mode), and the operations on the local changes the
// import found in conflict (unsubmit, tangent).
//
//   Fetcher f(rh, port, remoteUser, progress);
//   f.Fetch(args, remote, ..., e);
//   if (f.HasConflicts()) f.TangentConflicts(e); else f.ReportFetched(e);
#pragma once

#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmRpc;
class PushHandler;
class Rh;
class RpcService;

class Fetcher {
public:
    Fetcher(Rh *rh, const StrPtr &port, const StrPtr &remoteUser, bool progress);
    ~Fetcher();
    Fetcher(const Fetcher &) = delete;
    Fetcher &operator=(const Fetcher &) = delete;

    struct Request {
        const StrPtr *remote = nullptr;
        const StrPtr *shelf = nullptr;
        bool preview = false;
        int depth = 0;
        bool integrations = true, archives = true, verbose = false;
        const StrPtr *outputFlags = nullptr;
        bool noFileArg = true;
        const StrPtr *fileArg = nullptr;
    };
    void Fetch(DmFileArgs &args, const Request &request, Error *e);

    bool HasConflicts() const;
    // The next conflicting change as "Conflict: ..."; false when none is
    // left.
    bool NextConflictMessage(Error *e);
    void UnsubmitConflicts(Error *e);
    void TangentConflicts(Error *e);
    void RelocatedMessage(Error *e) const;
    int RelocatedCount() const { return relocated; }
    int LoginFailures() const { return loginFailures; }
    bool Committed() const;
    // The partner refused or failed (it told the client).
    bool Failed() const;
    void ReportFetched(Error *e);
    void PurgeArchiveLimits(Error *e);

    // The partner table's state.
    Rh *Handler() { return rh; }
    const StrPtr &Address() const { return port; }
    const StrPtr &RemoteUser() const { return remoteUser; }
    int loginFailures = 0;
    bool answered = false;
    Error partnerError;

private:
    int LowestConflict();

    Rh *rh;
    StrBuf port, remoteUser;
    bool progress;
    Request req;
    StrBuf remoteName;
    bool preview = false, verbose = false;
    std::unique_ptr<PushHandler> handler;
    std::unique_ptr<RpcService> service;
    std::unique_ptr<DmRpc> partner;
    int relocated = 0;
    StrBuf tangentPath;
    bool conflictsSorted = false;
};

// What the partner arguments of push and fetch point into.
struct RemoteArgText {
    StrBuf stream, address, range;
};

// The partner of push (pushing) or fetch: -S's stream as "stream/..." for
// the file argument; the remote user (--remote-user, else the spec's, else
// the command's), the port (-p, else the spec's address), and without a
// file argument "//...@>" the spec's LastPush or LastFetch. False when no
// partner address is known or the spec does not exist: e says so, followed
// by the command's usage.
bool ReadRemoteArgs(bool pushing, Rh *rh, const StrPtr *stream, const StrPtr *remoteUserOpt, const ErrorId &usage,
                    const StrPtr *&port, const StrPtr *remote, const StrPtr *&fileArg, RemoteArgText &text,
                    StrBuf &remoteUser, Error *e);
