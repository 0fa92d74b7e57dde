// DmCaller: the data manager's view of the running command: who runs it,
// from where, in which client workspace, with which protections, graph
// permissions and limits. The command gate makes one per command; long
// scans poll it as their keep-alive; file arguments read the client, the
// protections and the graph repositories from it and translate local
// paths through it.
//
// Setup fills the identity (user row, groups, protections, graph
// permissions, ticket) and the authentication challenge with the proofs a
// client must answer with; LoadClient reads and checks the workspace. A
// proof is the MD5 of the challenge and the secret scrambled under the
// user name, so the secret itself never crosses the wire.
#pragma once

#include <memory>

#include "db/dbarray.h"
#include "db/keepalive.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "sys/pathsys.h"

class Dm;
class NetTransport;

struct DmRemoteSettings;

// What Setup reads of the server's settings.
struct DmCallerSettings {
    int authDefaultMethod = 0;   // "auth.default.method": 0 password, 1 LDAP
    StrBuf authServer;           // "Q9AUTH": a central authentication server
    // How to reach it (without them it cannot be asked).
    std::shared_ptr<const DmRemoteSettings> remote;
    int unicode = 0;
};

class DmCaller : public DbKeepAlive {
public:
    // Client option bits read here.
    enum : int32_t {
        CLIENT_LOCKED = 0x8,
        CLIENT_READONLY = 0x10000,
        CLIENT_STREAM_SPEC_OPEN = 0x40000,
        CLIENT_GRAPH = 0x80000,
    };
    // Client kind bits: what depots the client's view reaches.
    enum { KIND_OTHER = 1, KIND_GRAPH = 2 };

    enum Kill { KILL_NONE, KILL_RESULTS, KILL_SCAN, KILL_LOCKTIME, KILL_OPENFILES, KILL_MONITOR, KILL_DISCONNECT };
    // Bits of the configured external-check triggers.
    enum { TRIG_AUTH_CHECK = 1, TRIG_AUTH_CHECK_SSO = 2, TRIG_SERVICE_CHECK = 4 };
    // Client modes of LoadClient.
    enum { CLIENT_PLAIN = 0, CLIENT_FULL = 2, CLIENT_NONE = 3 };

    DmCaller();
    // The monitor row and the transport stay the request handler's.
    DmCaller(DbKeepAlive *monitorRow, NetTransport *connection);
    ~DmCaller() override;
    DmCaller(const DmCaller &) = delete;
    DmCaller &operator=(const DmCaller &) = delete;

    // The user, the groups, the protections from the client's host, the
    // graph permissions, the ticket, the challenge and its proofs. validate:
    // check (and auto-create) the user row and the service-user rule.
    // table: the scramble table (8 bytes). triggers: TRIG_ bits.
    void Setup(Dm *dm, int validate, const DmCallerSettings &settings, const StrPtr &userName,
               const StrPtr &clientAddress, const StrPtr &clientName, const StrPtr &app, const StrPtr &func,
               const unsigned char *table, int triggers, int proxiedConnection, int passwordsRequired, Error *e);
    // Reads the client row in a mode (CLIENT_); mode 2 adds the workspace
    // checks (locked, host, server binding). boundClients: this server
    // keeps bound clients without local opens; replicaFlags 0 on a server
    // that is no replica.
    void LoadClient(Dm *dm, int mode, const StrPtr &clientName, const StrPtr &workDir, const StrPtr *clientHost,
                    const StrPtr &os, const StrPtr &serverId, const StrPtr *initRoot, int boundClients,
                    int replicaFlags, const StrPtr &readonlyDir, Error *e);
    void CheckServiceUserCommand(const StrPtr &func, Error *e);
    // Forgets the user row (and the rows of the arrays when asked).
    void ResetAccess(bool newArrays);
    void TakeUserType(const DmrUser &row);
    // The expected proofs of a client that sent the address it dialled.
    void BindProofsToAddress(const StrPtr &addr);
    // The command's limits from its groups and the client's requests (0:
    // none requested).
    void ApplyGroupLimits(int requestResults, int requestScanRows, int requestLockTime, int requestOpenFiles);
    static int UserTimeout(Dm *dm, const StrPtr &userName, Error *e);
    // Identity, protections and proofs as the central authorization
    // server gives them.
    void SetupFromAuthServer(Dm *dm, int validate, const DmCallerSettings &settings, const StrPtr &clientName,
                             const StrPtr &app, const StrPtr &func, Error *e);
    bool IsLdapUser() const { return (user.USauth & 0xf) == 1; }
    bool NeedsSecondFactor() const { return (user.USauth & 0x10) != 0; }

    // The keep-alive.
    void CheckLimit(int kind, int64_t count, Error *e) override;
    void ReportLocks(int table, DbLockMode mode, int64_t waitMs, int64_t holdMs) override;
    // Whether the client is still there and the command not terminated,
    // whatever "dm.isalive" says: for walks that poll on their own count.
    void CheckAlive(Error *e) { Poll(Termination, 0, e); }
    // The connection, then the monitor row.
    void Poll(int kind, int64_t count, Error *e);
    void ClearKill() { killReason = KILL_NONE; }
    bool IsKilled() const { return killReason != KILL_NONE; }
    const char *KillReasonName() const;

    // The client row and its path syntax for os; clientPrefix and root
    // follow (root: the row's first root). False with the path syntax's
    // error for an unknown os.
    bool SetClient(const DmrDomain &row, const StrPtr &os, Error *e);
    bool HasClient() const { return pathSyntax != nullptr; }
    const StrPtr &ClientName() const { return client.DOname; }

    // "//" text passes unchanged; a local path (relative to cwd) under
    // the root becomes clientPrefix and its relative part.
    bool LocalToClientPath(const StrPtr &arg, StrBuf &out, Error *e);
    // The local path of a client path (valid until the next call), or
    // null with an error; a path that would not lie below the root is
    // refused.
    const StrPtr *ClientToLocal(const StrPtr &clientPath, Error *e);

    // The client name when the client has the spec of its own stream (or
    // of stream, when given) open for edit; else null.
    const StrPtr *OpenStreamSpec(const StrPtr *stream) const;
    // The client's stream is in depot syntax and names a change ("@").
    bool StreamAtChange() const;
    bool InGroup(const StrPtr &group) const;

    // Identity and place.
    StrBuf address, host, cwd;
    // The address protections are evaluated for ("proxy-" and the address
    // for a proxied connection).
    StrBuf protectHost;
    DmrTicket ticket;

    // Authentication: the challenge (empty: no proof is needed) and the
    // proofs the client's answer must equal (32 hex digits each).
    StrBuf challenge, passwordProof, ticketProof2, ticketProof3, ticketProof4;
    StrBuf authServerAddress;
    int64_t ticketTimeLeft = 0;
    int64_t passwordTimeLeft = 0;   // -1 expired, 0 no expiry

    // Limits (0 none).
    int maxResults = 0, maxScanRows = 0, maxLockTime = 0, maxOpenFiles = 0, timeout = 0;
    DbKeepAlive *monitor = nullptr;
    NetTransport *transport = nullptr;
    int killReason = KILL_NONE;
    DmrDomain client;
    StrBuf clientPrefix;
    std::unique_ptr<PathSys> pathSyntax;
    StrBuf root;
    DmrUser user;
    std::unique_ptr<DbArray> groups, protections, graphPerms;

    // What the client's stream view reaches (KIND_ bits, 0 until known).
    int clientKind = 0;

    // Readable graph repositories (rows of db.repo), with the map of their
    // names (name "/..." both sides) and of their names without ".git";
    // reposBuilt once made, hasRepos when db.repo has rows at all.
    std::unique_ptr<DbArray> repos;
    std::unique_ptr<ViewMap> repoMap, repoStripMap;
    int reposBuilt = 0;
    int hasRepos = 0;
};
