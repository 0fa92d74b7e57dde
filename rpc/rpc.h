// Rpc: one RPC connection; RpcService: the side that listens or connects;
// RpcFuncTable(s): the dispatch tables.
//
// An Rpc is a StrDict: reads see the variables of the message being
// dispatched, writes build the next message to send. Setting a variable
// with an empty name adds a positional argument; setting an existing name
// replaces its value, while AddVar adds one more variable of that name
// (error arguments sharing a placeholder, relayed messages). Invoke sends
// what was built, with "func" last, and starts the next message empty.
// The wire form is in rpc/rpcframe.h.
//
// Protocol. The first message a connection sends other than "protocol" is
// preceded by an automatic "protocol" message: the service's protocol
// variables in the order set, the connection's own (SetProtocolVar), then
// "sndbuf" and "rcvbuf", the sizes of this end's socket buffers. The
// built-in "protocol" takes the peer's level from "server2", else
// "server" (0 when neither came) and feeds the peer's "sndbuf" and
// "rcvbuf" (0 and 0 unless both came) to SetMarks.
//
// Flow control (all counts in bytes of whole frames):
//   send himark  = max(F, own send buffer + peer's rcvbuf)
//   recv himark  = max(F, own receive buffer + peer's sndbuf)
//   F is the tunable "rpc.himark" (at least 1); both are F until the
//   peer's protocol brings both sizes, and only then does Invoke use flow
//   control.
//   Every flow-controlled send adds its frame size (plus any extra bytes
//   the caller names) to "pending". When pending reaches half the send
//   himark, "flush1" goes out with
//       "himark" = the send himark, "fseq" = pending, "rseq" = the
//       number of replies expected so far (InvokeWithReply);
//   pending moves to "in flight". The peer answers "flush2" with the same
//   "fseq" and "rseq", and in-flight drops by that "fseq". While
//   pending + in flight is above the send himark, the sender flushes what
//   is pending and dispatches incoming messages (so the peer's callbacks
//   run) until it is not; after its first flush a wait dispatches the
//   messages already at hand before it flushes again, so what their
//   handlers send goes out in one burst. So "fseq" is a per-flush byte
//   delta, which an intermediary can add to and subtract from its own
//   count, and it may rewrite "himark" to its own window. "himark" 0 asks
//   for an immediate acknowledgement (InvokeAndFlush). While the
//   data-transfer mark is set (SetDataTransfer) a flow-controlled send
//   only counts, it never waits: the peer is busy streaming data to us.
//
// Compression: StartCompression sends "compress1" and deflates every
// later send. The built-in "compress1" inflates everything received after
// it, answers "compress2" and deflates its own sends from then on; the
// built-in "compress2" inflates everything received after it.
//
// Dispatch. A function name is looked up in the table list from the last
// table added back to the first; the service's list starts with the
// built-in table ("compress1", "compress2", "echo", "flush1", "flush2",
// "protocol", "release", "release2"), so any table added later overrides a
// built-in of the same name. A name no table holds goes to "funcHandler"
// (or, without one, fails with MsgRpc::UnknownFunction); a handler that
// fails has its Error passed to "errorHandler" unless the connection is
// quiet; without an errorHandler the error is kept (HandlerError).
// Messages dispatched inside a handler (nested dispatch while waiting for
// acknowledgements) have their own receive buffer, so the handler's own
// variables stay valid across the wait.
//
// Sending. Messages are buffered and go out before every receive (unless
// input is at hand and the receiving-data mark is set or a wait for
// acknowledgements dispatches), at FlushTransport, Release and
// Disconnect, when the buffer fills, and with the first message sent
// 100 ms or more after the last flush (so output does not
// wait behind a busy sender). While a send waits for the peer to read,
// incoming bytes are read ahead up to a cap of four receive windows (at
// least 16 MiB); past it the send only waits.
//
// Errors. Failures to send or receive are kept in the connection's send
// and receive Errors; a damaged frame, an impossible length or a
// connection closed in the middle of a message sets the receive error and
// closes the transport. Nothing is returned: callers test Dropped().
// A peer that went away after its last messages makes the next send fail
// while those messages wait in our socket buffer: a wait inside a handler
// (for acknowledgements, for room in the window, a nested dispatch) goes
// on dispatching what was received after a send failed, up to one receive
// window of it, and ends at the end of the input.
//
// Limits for a peer not yet trusted (a server sets them on a connection
// until a command has been accepted): SetRecvLimit bounds the payload of
// one received message, checked against its header before a byte of the
// payload is read, so before any of it is inflated; a larger one sets
// MsgRpc::MessageOverLimit and leaves the transport open, so that the
// owner can answer before it disconnects. SetWaits bounds waits for the
// peer: with a message wait every message must arrive whole within that
// long from the start of its wait (MsgRpc::WaitExpired); without one a
// wait between messages has no limit, and once a message has begun no
// single wait may last longer than the stall wait (MsgRpc::PeerStalled).
// A send that waits for the peer to read is bounded by the message wait
// when there is one, else by the stall wait. A TLS handshake takes no
// longer than the message wait either.
//
// One thread uses a connection at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/nettransport.h"
#include "rpc/rpcframe.h"
#include "support/error.h"
#include "support/strdict.h"

class NetBuffer;
class NetEndPoint;
class Rpc;
class RpcForward;

// A handler gets the connection the message came on.
typedef void (*RpcHandler)(Rpc *rpc, Error *e);

// One table: {name, handler} pairs ending with a null or empty name.
struct RpcFuncTable {
    const char *name;
    RpcHandler handler;
};

// An ordered list of tables; later tables are searched first. Names are
// indexed as tables are added, so a lookup costs the same for the first
// and the last of hundreds. A table naming one function twice is a
// mistake a debug build refuses (abort) when it is added.
//
// A list may start from another one built once (a base): its own tables
// come after the base's, and the base is searched only for names they do
// not hold. A list shared so is never added to again: lookups alone are
// safe from several threads.
class RpcFuncTables {
public:
    RpcFuncTables() = default;
    explicit RpcFuncTables(const RpcFuncTables *start) : base(start) {}
    void Add(const RpcFuncTable *table);
    // Adds every table of another list (its base's first), so that a list
    // built once is searched with one lookup.
    void AddAll(const RpcFuncTables &other);
    RpcHandler Find(const StrPtr &name) const;
    RpcHandler Find(const char *name) const { return Find(StrRef(name)); }
    int Count() const { return (int)tables.size() + (base ? base->Count() : 0); }
    // Find("funcHandler"), which every name no table holds costs.
    RpcHandler FuncHandler() const { return funcHandler ? funcHandler : base ? base->FuncHandler() : nullptr; }

private:
    const RpcFuncTables *base = nullptr;
    RpcHandler funcHandler = nullptr;
    std::vector<const RpcFuncTable *> tables;
    // The tables' names are static texts.
    std::unordered_map<std::string_view, RpcHandler> index;
};

// A count a peer sends (a buffer size, a flush sequence number): none
// below 0 and none above INT_MAX / 2, text past 64 bits included, so that
// the sums kept of them never wrap. 0 for none.
int64_t RpcWireCount(const StrPtr *v);

// The built-in functions every connection has.
extern const RpcFuncTable RpcBuiltinFuncs[];

class RpcService {
public:
    // A service in connect mode with the built-in table.
    RpcService();
    virtual ~RpcService();
    RpcService(const RpcService &) = delete;
    RpcService &operator=(const RpcService &) = delete;

    // Replaces the endpoint by one made from a port string.
    void SetEndpoint(const StrPtr &port, Error *e);
    void SetEndpoint(const char *port, Error *e) { SetEndpoint(StrRef(port), e); }
    NetEndPoint *GetEndpoint() { return endpoint.get(); }
    // Listen mode: connections are accepted on the endpoint.
    void Listen(Error *e);
    void Unlisten();
    bool IsListening() const { return listening; }
    bool EndpointIsStdio() const;
    // Expiry of the endpoint's TLS certificate; empty unless TLS.
    void GetExpiration(StrBuf &out);

    // Adds a table, searched before the ones added earlier.
    void Dispatcher(const RpcFuncTable *table) { tables.Add(table); }
    RpcFuncTables &Tables() { return tables; }

    // A protocol variable every connection sends in its first "protocol".
    void SetProtocol(const char *name, const StrPtr &value) { protocol.SetVar(name, value); }
    void SetProtocol(const char *name, const char *value) { protocol.SetVar(name, value); }
    StrBufDict &GetProtocol() { return protocol; }

private:
    std::unique_ptr<NetEndPoint> endpoint;
    bool listening = false;
    RpcFuncTables tables;
    StrBufDict protocol;
};

// Traffic counters of one connection.
struct RpcTrafficStats {
    int64_t msgsIn = 0, msgsOut = 0;
    int64_t bytesIn = 0, bytesOut = 0;
    int sendHimark = 0, recvHimark = 0;
    int64_t msRecv = 0, msSend = 0;
};

enum RpcDispatchMode {
    RPC_DISPATCH_RELEASE = 0,   // until the peer releases or the connection breaks
    RPC_DISPATCH_ACKS = 2,      // until everything sent is acknowledged
    RPC_DISPATCH_NESTED = 4,    // until EndDispatch() (or a break)
};

class Rpc : public StrDict {
public:
    explicit Rpc(RpcService *service);
    ~Rpc() override;
    Rpc(const Rpc &) = delete;
    Rpc &operator=(const Rpc &) = delete;

    // --- Session ---------------------------------------------------------
    // Listening service: accepts the next connection and runs its
    // handshake (a failed handshake is reported, but the connection stays
    // attached so that a plain client at a TLS address can still be told
    // why); connecting service: connects to the endpoint.
    void Connect(Error *e);
    // Uses a transport made elsewhere.
    void Attach(std::unique_ptr<NetTransport> t);
    void DoHandshake(Error *e);
    // Whether the client speaks the endpoint's protocol: a plain client at
    // a TLS address gives the two "server using SSL" lines, a TLS client at
    // a plain address MsgRpc::TlsClientOnPlain.
    void CheckPeekProtocol(Error *e);
    // Flushes, closes and deletes the transport; the object stays usable.
    // True when an open connection was closed with everything sent.
    bool Disconnect();
    void FlushTransport();
    // The transport (buffered), or null. It is a KeepAlive.
    NetTransport *GetTransport();
    bool IsConnected() const { return transport != nullptr; }
    RpcService *GetService() { return service; }

    // Installs the callback long receives poll (not owned).
    void SetBreak(KeepAlive *ka);

    // --- Variables -------------------------------------------------------
    // Starts an outgoing variable (emptied if it exists) whose value the
    // caller writes directly.
    StrBuf *MakeVar(const char *name);
    StrBuf *MakeVar(const StrPtr &name);
    // Positional arguments of the received message (a connection without a
    // peer may take them from elsewhere).
    virtual int GetArgc();
    virtual StrPtr *GetArgv(int i);
    // Copies every received variable except "func" and "data" into the
    // message being built.
    void CopyVars();
    // Sends the received message's arguments and variables (all but
    // "func", repeated names kept) on another connection as the same
    // function, so the frame arrives as it came. When nothing was taken
    // from the message and nothing is being built on the other side, the
    // received bytes go out as they are (the same frame, without copying
    // each variable).
    void ForwardTo(Rpc *other);
    // The connection's own protocol variables.
    void SetProtocolVar(const char *name, const StrPtr &value) { protocolVars.SetVar(name, value); }
    void SetProtocolVar(const char *name, const char *value) { protocolVars.SetVar(name, value); }
    void RemoveProtocolVar(const char *name) { protocolVars.RemoveVar(name); }
    // Drops the message being built.
    void ClearSend();
    // A variable of the message being built, or null.
    const StrPtr *SentVar(const char *name);

    // --- Invoke ----------------------------------------------------------
    // Flow-controlled once the peer has announced its buffers, else plain.
    virtual void Invoke(const char *func);
    // One plain message, never counted.
    void InvokeOne(const char *func);
    void InvokeFlowControlled(const char *func, int64_t extra = 0);
    // Counted, then at once "flush1" with "himark" 0.
    void InvokeAndFlush(const char *func);
    // Counts one expected reply, then flow-controlled.
    void InvokeWithReply(const char *func);
    // Dispatches until every counted byte is acknowledged.
    void WaitFlowAcks();
    void Release() {
        InvokeOne("release");
        FlushTransport();
    }
    void Release2() {
        InvokeOne("release2");
        FlushTransport();
    }

    void StartCompression();
    void SendCompressed();
    void RecvCompressed();

    // Sends may queue up to this many bytes without waiting for the peer
    // (NetBuffer::SetBacklog); PumpSends passes on what the connection
    // takes now. For a sender that works between its sends.
    void SetSendBacklog(size_t bytes);
    void PumpSends();

    // --- Dispatch --------------------------------------------------------
    // Tables default to the ones of the running dispatch, else the
    // service's.
    void Dispatch(int mode = RPC_DISPATCH_RELEASE, const RpcFuncTables *tables = nullptr);
    void DispatchOne(const RpcFuncTables *tables = nullptr);
    // 1 inside the handler of the outermost dispatch, 2 one level down.
    int GetDispatchDepth() const { return depth; }
    // The dispatch loop ends after the current message.
    void SetStop(bool on = true) { stop = on; }
    bool IsStopped() const { return stop; }
    void EndDispatch() { endDispatch = true; }
    void SetQuiet(bool on) { quiet = on; }
    bool IsReleased() const { return released; }
    bool IsReleased2() const { return released2; }
    // The Error of the last failed handler no errorHandler took.
    Error *HandlerError() { return &handlerError; }

    // --- Limits (see above; 0 means none) ---------------------------------
    void SetRecvLimit(int64_t bytes) { recvLimit = bytes > 0 ? bytes : 0; }
    int64_t GetRecvLimit() const { return recvLimit; }
    void SetWaits(int messageMs, int stallMs);

    // --- Flow control ----------------------------------------------------
    void SetMarks(int peerSndBuf, int peerRcvBuf);
    // The tunable "rpc.himark": the smallest window.
    static int HimarkFloor();
    int GetSendHimark() const { return sendHimark; }
    int GetRecvHimark() const { return recvHimark; }
    bool FlowControlOn() const { return flowOn; }
    // Counted bytes not yet acknowledged (pending + in flight).
    int64_t GetUnacknowledged() const { return pending + inFlight; }
    int64_t GetRepliesExpected() const { return replies; }
    bool SetDataTransfer(bool on) {
        bool was = dataTransfer;
        dataTransfer = on;
        return was;
    }
    bool GetDataTransfer() const { return dataTransfer; }
    // The receiving-data mark (a handler taking a stream of data sets
    // it): while it is set and more input is at hand, a receive does not
    // first flush what was sent, so replies to a run of data messages go
    // out together. With nothing at hand the flush happens as always.
    void SetReceiving(bool on) { receiving = on; }
    bool IsReceiving() const { return receiving; }
    // The peer's protocol level ("server2", else "server"; 0 when none).
    int GetPeerLevel() const { return peerLevel; }

    // --- State -----------------------------------------------------------
    Error *GetSendError() { return &sendError; }
    Error *GetRecvError() { return &recvError; }
    // While set, a send error alone does not count as dropped.
    void SetTolerateSendErrors(bool on) { tolerateSend = on; }
    bool Dropped() const { return recvError.Test() || (sendError.Test() && !tolerateSend); }

    // --- Addresses and transport facts -----------------------------------
    virtual void GetAddress(int flags, StrBuf &out);
    virtual void GetPeerAddress(int flags, StrBuf &out);
    void GetEncryptionType(StrBuf &out);
    bool IsSockIPv6() { return transport && GetTransport()->IsSockIPv6(); }
    // Checks the key of the server at the other end of a TLS connection
    // against the trust file's entry for its numeric address and port: a
    // missing entry or a different fingerprint is reported in e. Plain
    // connections pass.
    static void VerifyServerKey(Rpc *connection, Error *e, const StrPtr &trustFile);
    void GetExpiration(StrBuf &out);
    int GetRecvBuffering();

    // --- Tracking --------------------------------------------------------
    void GetTrafficStats(RpcTrafficStats *out) const;
    void ClearStats();
    // Whether the traffic reaches the track thresholds of a level (bytes
    // in or out), or the connection failed; never at level 0 or below.
    bool TrackExceeds(int level);
    // When it does, appends
    //   "--- rpc msgs/size in+out M/S+M/S\n" (sizes with a unit letter),
    //   "--- rpc himarks fwd/rev H/H time snd/rcv Nms/Nms\n",
    //   "--- rpc send error: ...\n", "--- rpc receive error: ...\n" (when set).
    void TrackReport(int level, StrBuf &out);

    // Index into the debug prefix table; 12 ("ukn: ") for a plain Rpc.
    virtual int DebugPrefixIndex() { return 12; }
    static const char *DebugPrefix(int index);

    // The forwarder this connection belongs to, if any.
    RpcForward *GetForward() { return forward; }
    void SetForward(RpcForward *f) { forward = f; }
    // A connection whose output goes out too before this one waits for
    // input (a relay's other side: what was relayed reaches its peer while
    // the relay waits for more, instead of when its buffer fills).
    void SetWaitPartner(Rpc *other) { waitPartner = other; }

protected:
    // Asked before every message goes out; false drops it (a server holds
    // a command's output here until what the command read is durable).
    virtual bool MaySend() { return true; }
    StrPtr *VGetVar(const StrPtr &name) override;
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &name) override;
    bool VGetVarX(int i, StrRef &name, StrRef &value) override;
    void VClear() override { ClearSend(); }
    // A repeated name goes out as a second variable of that name.
    void VAddVar(const StrPtr &name, const StrPtr &value) override;

private:
    friend struct RpcBuiltins;
    struct SendVar {
        StrBuf name;
        StrBuf value;
    };
    typedef std::deque<SendVar> SendList;

    // Frames and sends one message; returns its size, 0 when not sent.
    int64_t SendMessage(const StrPtr &func, SendList &vars);
    // Sends a payload already in wire form ("func" last); the same.
    int64_t SendPayload(const StrPtr &func, const StrPtr &payload);
    // What every send does first (false: the message is not to go), and
    // after the frame went to the transport (n its result).
    bool BeginSend(const StrPtr &func, bool *afterPause);
    int64_t EndSend(const StrPtr &func, int64_t size, int n, int64_t t0, bool afterPause);
    void ClearList(SendList &vars);
    // The outgoing variable of that name, or null.
    SendVar *FindSend(const StrPtr &name);
    void SendAutoProtocol();
    void SendFlush1(int himark);
    // Reads one frame into msg; false (receive error set) on failure.
    bool ReceiveMessage(RpcRecvMessage *msg);
    // Whether the next message is wholly in the receive buffer.
    bool MessageAtHand() const;
    bool FlushDue(int64_t &heldFrom) const;
    void DispatchAtHand();
    void FailRecv();
    RpcRecvMessage *Current() { return current; }
    // Whether a wait inside a handler goes on (see "Errors").
    bool KeepWaiting();
    // The wait limit of sends, and the one of the next receive of a
    // message begun or not (false, with the receive error, when the
    // message's time is up).
    int SendWaitLimit() const { return messageWaitMs > 0 ? messageWaitMs : stallWaitMs; }
    bool LimitRecvWait(int64_t deadline, bool begun);
    void NameRecvTimeout(int64_t deadline, bool begun);

    RpcService *service;
    NetBuffer *transport = nullptr;
    KeepAlive *breakCallback = nullptr;
    RpcForward *forward = nullptr;
    Rpc *waitPartner = nullptr;

    SendList sendVars;
    // Variables of messages sent, kept for their storage: the next
    // messages' variables reuse it (a stream of messages of the same few
    // variables, each piece of a file, then allocates nothing).
    SendList spare;
    void PushSend(const StrPtr &name, const StrPtr &value);
    // Name -> position in sendVars, kept once a message grows large.
    std::unordered_map<std::string, size_t> sendIndex;
    StrBuf frame;
    StrBufDict protocolVars;
    bool protocolSent = false;

    // One receive buffer per dispatch level; current is the one the
    // running handler reads.
    std::vector<std::unique_ptr<RpcRecvMessage>> recvStack;
    RpcRecvMessage *current = nullptr;
    const RpcFuncTables *activeTables = nullptr;

    int depth = 0;
    bool stop = false;
    bool endDispatch = false;
    bool quiet = false;
    bool released = false;
    bool releaseSeen = false;
    bool released2 = false;

    int sendHimark;
    int recvHimark;
    bool flowOn = false;
    int64_t pending = 0;
    int64_t inFlight = 0;
    int64_t replies = 0;
    int64_t repliesAcked = 0;
    bool dataTransfer = false;
    bool receiving = false;
    bool inWait = false;   // dispatching inside a wait for acknowledgements
    int peerLevel = 0;

    Error sendError;
    Error recvError;
    Error handlerError;
    Error handshakeError;
    bool tolerateSend = false;
    int64_t drainFrom = -1;   // bytes in when a send first failed in a wait

    int64_t recvLimit = 0;
    int messageWaitMs = 0;
    int stallWaitMs = 0;

    RpcTrafficStats stats;
    static constexpr int64_t FlushIntervalMs = 100;
    int64_t lastFlushMs = 0;
};
