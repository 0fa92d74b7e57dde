// One brokered connection: the client half (accepted on the broker's
// listening service) and the server half (opened to the target or an
// altserver), the relay of a command between them, and the decision of
// what to do with each command.
//
// A connection is served by one process or thread; both halves, the
// forwarder of a relay and the connection's copy of the configuration
// belong to it, so nothing here is locked.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "broker/brokerconfig.h"
#include "broker/brokerpolicy.h"
#include "broker/routetable.h"
#include "rpc/rpc.h"
#include "rpc/rpcforward.h"
#include "support/errorlog.h"
#include "support/protolevels.h"

class BrokerLogFile;
class Enviro;
class Q9DebugConfig;
class ClientHalf;

// Copies the variables of a client's message but "func", of a name given
// twice the first only: the rules read the first, as the server does, so
// a second "user" must not be the name a command runs as. forServer: into
// a message to a server, without positional arguments and the client's
// "version".
void CopyClientVars(StrDict &from, StrDict &to, bool forServer);

// The listening service: the broker's own functions before the built-ins.
// It also holds the dispatch lists of a command's relay, built once for
// the process (every connection's thread only looks names up in them).
class BrokerService : public RpcService {
public:
    BrokerService();

    struct RelayLists {
        // Until the server's protocol is relayed (and for the broker's
        // own queries): only the command's own answers pass.
        RpcFuncTables serverGuard, clientGuard;
        // The command itself; serverInfo when the chain is capable.
        RpcFuncTables server, serverInfo, client;
    };
    const RelayLists &Relay() const { return relay; }

private:
    RelayLists relay;
};

// The connecting service of one server half.
class ServerHalfService : public RpcService {
public:
    ServerHalfService();
};

class BrokerRpc : public Rpc {
public:
    explicit BrokerRpc(RpcService *s) : Rpc(s) {}
};

class ServerHalf : public BrokerRpc {
public:
    ServerHalf(ServerHalfService *s, ClientHalf *owner, const BrokerConfig &cfg);
    int DebugPrefixIndex() override { return 8; }

    // The server's "protocol": its levels and the chain capability.
    void HandleProtocol();
    // The server, and a proxy or broker it announced, take part in a
    // chain's reports.
    bool ChainCapable() const {
        return serverLevel >= ServerLevels::ChainedReports &&
               (!(flags & SF_PROXY) || proxyLevel >= ProxyLevels::BrokerChains) &&
               (!(flags & SF_BROKER) || brokerLevel >= BrokerLevels::Chained);
    }
    // The client user's maximum permission ("user-protects -m"); empty
    // when it is not known (the server's answer went to the client).
    void GetMaxPerm(StrDict &clientVars, StrBuf &perm, Error *e);

    // Router mode: asks the commit server where the request's workspace
    // (or, with user, the user's workspaces) live, and stores the routes.
    void Discover(const RouteRecord &r, StrDict &clientVars, bool user, Error *e);
    void HandleFstatInfo(Error *e);
    void StoreRoutes(StrBufDict &d, int type, Error *e);

    enum { SF_PROXY = 0x01, SF_BROKER = 0x02 };
    ClientHalf *owner;
    int serverLevel = LevelNone, brokerLevel = LevelNone, proxyLevel = LevelNone;
    int flags = 0;
    StrBuf serviceUser;
    StrBuf ticketFile;
    StrBuf query;     // "protects" while the broker asks the server
    StrBuf maxPerm;   // the answer of a permission query
    StrBufDict discoveredClients, discoveredUsers;
};

class ClientKeepAlive : public KeepAlive {
public:
    explicit ClientKeepAlive(ClientHalf *c) : client(c) {}
    bool IsAlive() override;

private:
    ClientHalf *client;
};

class ClientHalf : public BrokerRpc {
public:
    ClientHalf(const BrokerConfig &cfg, BrokerService *s, Enviro *env);
    ~ClientHalf() override;

    enum {
        CF_TAG = 0x01,
        CF_CMD_TAG = 0x02,
        CF_PROXY = 0x10,
        CF_BROKER = 0x20,
        CF_COMPRESS = 0x40,
    };

    void HandleProtocol();
    // A proxy or broker this client is takes part in a chain's reports.
    bool ChainCapable() const {
        return (!(flags & CF_PROXY) || proxyLevel >= ProxyLevels::BrokerChains) &&
               (!(flags & CF_BROKER) || brokerLevel >= BrokerLevels::Chained);
    }
    void ConnectServer(Error *e);
    bool DisconnectServer();
    // 0 go on, 1 server too old (reported), 2 server connection broken.
    int RelayProtocol(Error *e);
    int ForwardCommand(StrDict &vars, const BrokerRequest &r, const BrokerAction &a, Error *e);
    int ReportToClient(Error *e);
    void ReportWithAdmin(Error *e);
    void PrepareOwnProtocol();
    void ForwardCrypto(Error *e);
    // Router mode: the target for a server id; 1 when none (reported).
    int SetRouteTarget(const StrPtr &serverId, Error *e);
    void RouteLookup(RouteRecord &rec, const BrokerRequest &r, StrDict &vars, Error *e, bool force);
    // The forwarder of the current relay, made when missing.
    RpcForward *Forwarder();
    void DropForwarder() { forwarder.reset(); }

    // Until the server has accepted one of its commands the client is held
    // to q9d's limits for a peer not yet trusted: its messages are small
    // and come in time. Lifted once, for the rest of the connection.
    void HoldToGate();
    void LiftGate();
    // A server message of the current relay: the functions it names for
    // the client's answers are noted, and whether it refuses the command.
    void NoteServerMessage(Rpc *server);
    // Whether a client message met while a command is relayed is one of
    // that command's own answers.
    bool RelayCarries(const StrPtr &func) const;

    // A line of the connection log (the command log, limits, trust).
    void LogReport(const Error &m);

    // The addresses of the client's connection, which stay the same while
    // it lasts, looked up once: the peer's (numeric, and with its port),
    // and the broker's own with its host name (the name looked up once
    // for the process).
    enum AddressForm { PEER = 0, PEER_PORT = 1, OWN_NAMED = 2 };
    const StrBuf &ConnectionAddress(AddressForm form);

    int apiLevel = LevelNone, clientLevel = LevelNone, brokerLevel = LevelNone, proxyLevel = LevelNone,
        replicaLevel = LevelNone;
    int protocolReceived = 0;
    int flags = 0;
    int redirectAllowed = 1;
    int connected = 0;
    int protocolRelayed = 0;
    ErrorLog log;
    BrokerLogFile *logFile = nullptr;   // the log's file, kept open; null when not a file
    StrBuf target;
    StrBuf connectedAddress;
    StrBuf clientAddress;
    StrBuf peerAddress;
    StrBuf routeOverride;
    int routeOverrideGiven = 0;
    StrBuf port;
    BrokerConfig config;
    ServerHalfService serverService;
    ServerHalf server;
    ClientKeepAlive keepAlive;
    Enviro *env;
    int unicode = 0;
    std::unique_ptr<Q9DebugConfig> debug;
    std::unique_ptr<RpcForward> forwarder;
    int chainCapable = 0;
    int serverCompressed = 0;   // "compress1" went to the connected server
    RouteRecord route;          // the connection's route (router mode)
    StrBuf routedWorkspace, routedTarget;
    // The command being handled, while it is.
    const BrokerRequest *request = nullptr;
    bool gated = false;
    // Of the current relay: the callbacks the server named, and whether it
    // answered with an error (so it may not have accepted the command).
    // A server names a few dozen; past NamedBound no more are taken, so a
    // server naming without end takes no more memory here.
    static constexpr size_t NamedBound = 1024;
    std::unordered_set<std::string> serverNamed;
    bool serverRefused = false;
    StrBuf relayedFunc;   // the function the server runs

private:
    StrBuf addresses[3];   // by AddressForm, once known
    static void DebugToLog(void *self, const StrPtr &line);
};

class Broker : public ClientHalf {
public:
    // Accepts the next connection on the service.
    Broker(const BrokerConfig &cfg, BrokerService *s, Enviro *env, Error *e);
    int DebugPrefixIndex() override { return 7; }

    void Run();
    void ReloadConfig();
    void HandleCommand(Error *e, bool release);
    void BrokerInfo(Error *e);
    // A client message that the relay of the current command does not
    // carry: not sent on, logged, and the client told.
    void RefuseInRelay();
    // The request the client's current message makes, as the policy reads it.
    BrokerRequest RequestOfThisMessage();

private:
    int Pass(const BrokerRequest &r, BrokerAction &a, Error *e);
    int Reject(const BrokerRequest &r, const BrokerAction &a, Error *e);
    int Redirect(const BrokerRequest &r, const BrokerAction &a, Error *e);
    void CheckClientVersion(const BrokerRequest &r, Error *e);
    int CheckAuth(StrDict &perms, Error *e);
    bool ChainOld() const;
    // Router mode: chooses the target of a pass; 1 when the command was
    // answered instead.
    int Route(const BrokerRequest &r, StrDict &vars, Error *e);
    void ListRoutes(Error *e);
    void LogLine(const StrPtr &line);
    void LogPrefix(const BrokerRequest &r, StrBuf &out);
    void LogConfig(const BrokerRequest &r, const CommandHandler &h);
    void LogAction(const BrokerRequest &r, const BrokerAction &a);
    void LogCompleted();
    // A connection cut off at the limits of a stranger, in the log.
    void LogLimited(const Error &why);
};
