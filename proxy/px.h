// Px: the client side of one proxied connection, in the process that
// serves it. It reads the client, answers the few functions the proxy
// handles itself, forwards the rest to the server through its PxClient,
// and reads exactly one side at a time, chosen by the dispatch state.
//
// Flow control towards the client: every server "flush1" adds its "fseq"
// (as RpcWireCount reads it) to flushcnt and sets flushtgt from its "himark" (scaled by himarkFactor);
// while more than flushtgt is unacknowledged the loop reads the client
// until its "flush2"s bring it down. While the server owes this connection
// nothing, a flush the server sent may be one it waits for: then the
// client is read until every flush is answered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dm/remote/dmrpc.h"
#include "proxy/pxclient.h"
#include "proxy/pxmonitor.h"
#include "rpc/rpccrypto.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "support/protolevels.h"
#include "support/timer.h"
#include "sys/resourceusage.h"

class PxService;
class DbTable;
class XferService;
class Xfer;

enum PxState {
    PX_DONE = 0,
    PX_CLIENT = 1,
    PX_SERVER = 2,
    PX_FLUSHING = 5,
    PX_INITIAL = 6,
    PX_RELEASE_FLUSH = 7,
};

class Px;
class Lbr;

// What the server's "client-SendFile" said of one submitted file: the
// archive it may be cached as. The names the client echoes back in its
// answers are never used for the cache.
struct PxSubmitted {
    StrBuf handle;
    StrBuf depotName;   // the archive path in the cache, or
    StrBuf repo;        // a graph repository (its objects directory)
    StrBuf lbrRev;
    int lbrType = 0;
};

// The cache-on-submit hook: the monitor row follows the submitted file.
class PxRpcMonitor : public DmRpcMonitor {
public:
    explicit PxRpcMonitor(Px *p) : px(p) {}
    void FileOpened(const StrPtr &archive) override;
    void DataWritten() override;
    void FileFinished() override;

private:
    Px *px;
};

class Px : public DmRpc {
public:
    Px(PxService *service, int monitorLevel);
    ~Px() override;

    int DebugPrefixIndex() override { return 2; }

    // The whole life of the connection (run by the connection's thread).
    void DispatchLoop();

    // Relays.
    void ForwardToServer() { ForwardTo(&server); }
    // The server message's arguments and variables but "func", invoked on
    // the client as func (the server's own function when null).
    void ForwardToClient(const char *func = nullptr);
    void ForwardDict(StrDict *vars, const char *func = nullptr);

    // Reports (to the client in the form of its level, and to the log).
    void SendError(Error *e);
    bool ReportIfError(Error *e);
    void LogError(Error *e);
    void LogCompleted();
    void TrackReport();
    void ReportVersion(Error *e);
    void ProxyInfo(Error *e);
    // The end of a command: its monitor row goes.
    void MonitorEnd();
    void MonitorCommand();

    Xfer *GetXfer(Error *e);

    // Until the server has accepted a command of this connection the
    // client is held to q9d's limits of a stranger: the message size and
    // the waits of "net.gate.maxmsg", "net.gate.wait" and "net.io.stall".
    void LimitStranger();
    // The server's message func (a client-Message of that severity) while
    // a command runs: anything but a refusal accepts the command.
    void NoteServerAnswer(const StrPtr &func, int severity);
    bool Accepted() const { return accepted; }

    // Cache-on-submit. The server's description of a file it asks for;
    // the client's open, data, completion and forsaking of it; and the
    // end of the command, which checks the completed files in when the
    // server reported no failure (keep) and drops them otherwise.
    void NoteSubmitted(StrDict *server);
    void OpenSubmitted();
    void WriteSubmitted();
    void FinishSubmitted(bool forsake);
    void EndSubmitted(bool keep);
    // A failure the server reported in the running command.
    bool commandFailed = false;

    // A connection has ended: its receive failed, or its send failed with
    // nothing waiting for acknowledgement.
    static bool Ended(Rpc *r);
    // The bytes sent to the client that it has not acknowledged yet: the
    // flush count less a flush of the client's that the proxy holds back
    // (the client has taken those).
    int64_t Unacknowledged();
    // True while the server's next message is (partly) read already.
    bool ServerInputAtHand();
    // Whether what was sent to the server may wait for the next receive
    // from it: more of its input has arrived, and no more than HoldMost
    // of it since the last send waited. FlushServer sends it.
    bool HoldForServer();
    void FlushServer();
    static constexpr int64_t HoldMost = 256 * 1024;

    PxService *service;
    PxClient server;
    int dispatchState = PX_INITIAL;
    int64_t flushcnt = 0;
    int64_t flushtgt = 0;
    // The server may be waiting for every flush it sent (nothing more is
    // owed to this connection): the client is read until all are answered.
    bool drainAcks = false;
    double himarkFactor = 0.5;
    StrBuf peerAddress;
    StrBuf language;
    StrBuf command;
    StrBuf debug;
    int clientLevel = LevelNone;
    int brokerLevel = LevelNone;
    int proxyVerbose = 0;
    int proxyLoad = 0;
    int recvBuffering = 0;
    int monitorLevel;
    PxMonitor monitor;
    PxRpcMonitor rpcMonitor{this};
    RpcCryptoInfo cryptoInfo;
    ErrorLog errorLog;

    // Adds "lfmt" i to each message i from `from` on that db.message in the
    // cache holds in the client's language; the table is opened on first use
    // and given up for the connection when it cannot be.
    void LocalizeErrors(Error *e, int from);
    std::unique_ptr<Timer> timer;
    std::unique_ptr<ResourceUsage> usage;

private:
    std::unique_ptr<DbTable> messageTable;
    bool messageTableTried = false;
    std::unique_ptr<XferService> xferService;
    std::unique_ptr<Xfer> xfer;
    bool accepted = false;
    // The server's input count when what was sent to it began to wait.
    int64_t heldFrom = -1;
    // By the client's path of the file, and the bytes their names hold.
    std::map<std::string, PxSubmitted> submitNamed;
    size_t submitNamedBytes = 0;
    // Written and closed, waiting for the command's end.
    std::vector<std::unique_ptr<Lbr>> submitHeld;

    // Tells the client what it has been sent and reads the rest of its
    // input for up to waitMs (at most maxBytes) before the close.
    void CloseTold(int waitMs, int64_t maxBytes);
};

// The client-side tables: the one used in the initial state alone, and
// the one added to the service.
extern const RpcFuncTable PxInitialTable[];
extern const RpcFuncTable PxClientTable[];
