// Rpc against the independent wire peer: frames both ways, refused and
// truncated frames, dispatch order, flow control, compression.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/allocations.h"
#include "kit/wirepeer.h"
#include "net/faulttransport.h"
#include "net/msgnet.h"
#include "rpc/msgrpc.h"
#include "rpc/rpc.h"
#include "rpctest_helper.h"

namespace {

std::string Func(Rpc *r) {
    StrPtr *f = r->GetVar("func");
    return f ? std::string(f->View()) : "";
}

// A connection attached to one end of a loopback pair, a peer on the other.
struct Pair {
    RpcService service;
    TestRpc rpc{&service};
    TestTransport *transport = nullptr;
    std::unique_ptr<WirePeer> peer;

    explicit Pair(int snd = -1, int rcv = -1) {
        int a, b;
        if (!LoopbackPair(&a, &b)) return;
        transport = new TestTransport(a, snd, rcv);
        rpc.Attach(std::unique_ptr<NetTransport>(transport));
        peer = std::make_unique<WirePeer>(b);
    }
};

void LogUserTest(Rpc *r, Error *) {
    TestRpc *t = TestRpc::Of(r);
    StrRef n, v;
    std::string walk;
    for (int i = 0; r->GetVar(i, n, v); ++i) walk += std::string(n.View()) + "=" + std::string(v.View()) + ";";
    t->Log(walk);
    t->Log("argc=" + std::to_string(r->GetArgc()));
    // Answer with a variable and an argument.
    r->SetVar("", StrRef("reply-arg"));
    r->SetVar("seen", *r->GetVar("client"));
    r->Invoke("client-Reply");
}

const RpcFuncTable UserTable[] = {{"user-test", LogUserTest}, {nullptr, nullptr}};

TEST(Rpc, ExchangesMessagesWithIndependentPeer) {
    Pair p;
    ASSERT_TRUE(p.peer);
    p.service.Dispatcher(UserTable);
    p.service.SetProtocol("server2", "44");
    p.rpc.SetProtocolVar("own", "1");
    ASSERT_TRUE(p.peer->Send("protocol", {{"client", "83"}, {"server2", "7"}, {"server", "3"}}));
    ASSERT_TRUE(p.peer->Send("user-test", {{"client", "ws1"}, {"empty", ""}}, {"a1", "a2"}));
    ASSERT_TRUE(p.peer->Send("release2"));
    p.rpc.Dispatch();
    EXPECT_TRUE(p.rpc.IsReleased2());
    EXPECT_FALSE(p.rpc.Dropped());
    EXPECT_EQ(p.rpc.GetPeerLevel(), 7);   // "server2" wins over "server"
    ASSERT_EQ(p.rpc.log.size(), 2u);
    EXPECT_EQ(p.rpc.log[0], "=a1;=a2;client=ws1;empty=;func=user-test;");
    EXPECT_EQ(p.rpc.log[1], "argc=2");

    // The reply comes after an automatic protocol message.
    WireMsg proto, reply;
    ASSERT_TRUE(p.peer->Receive(&proto));
    EXPECT_EQ(proto.func, "protocol");
    ASSERT_TRUE(proto.Get("server2") && proto.Get("own") && proto.Get("sndbuf") && proto.Get("rcvbuf"));
    EXPECT_EQ(*proto.Get("server2"), "44");
    EXPECT_EQ(proto.vars[0].first, "server2");   // service's first, then own, then sizes
    EXPECT_EQ(proto.vars[1].first, "own");
    EXPECT_GT(std::stoi(*proto.Get("sndbuf")), 0);
    ASSERT_TRUE(p.peer->Receive(&reply));
    EXPECT_EQ(reply.func, "client-Reply");
    EXPECT_EQ(reply.Args(), std::vector<std::string>{"reply-arg"});
    EXPECT_EQ(*reply.Get("seen"), "ws1");
    EXPECT_EQ(reply.vars.back().first, "func");
}

// A file sent in pieces, a message each: the variables of one message
// reuse the storage of the last one's, where each allocated its name and
// value (four allocations a piece, and a piece's worth of bytes, before).
TEST(Rpc, MessagesOfTheSameVariablesReuseTheirStorage) {
    if (!kit::AllocationCount::Available()) GTEST_SKIP() << "a sanitizer's allocator counts nothing";
    Pair p;
    ASSERT_TRUE(p.peer);
    constexpr int Pieces = 200, Warm = 4, Piece = 4096;
    std::vector<std::string> got;
    std::thread reader([&] {
        WireMsg m;
        while ((int)got.size() < Warm + Pieces && p.peer->Receive(&m))
            if (m.func == "dmr-Write") got.push_back(*m.Get("data"));
    });
    long counted = 0;
    for (int i = 0; i < Warm + Pieces; i++) {
        kit::AllocationCount count;
        StrBuf *data = p.rpc.MakeVar("data");
        memset(data->Alloc(Piece), 'a' + i % 26, Piece);
        p.rpc.SetVar("handle", StrNum(i));
        p.rpc.InvokeOne("dmr-Write");
        if (i >= Warm) counted += count.Count();
    }
    p.rpc.FlushTransport();
    reader.join();
    ASSERT_EQ((int)got.size(), Warm + Pieces);
    for (int i = 0; i < Warm + Pieces; i++) ASSERT_EQ(got[(size_t)i], std::string(Piece, (char)('a' + i % 26))) << i;
    EXPECT_LE(counted, Pieces / 10);
}

std::string Minimal() {   // the smallest message: "func" with a one-byte name
    return wire::Frame({{"func", "x"}});
}

TEST(Rpc, RefusesBadFramesAndClosesCleanly) {
    struct Case {
        const char *what;
        std::string bytes;
        bool closeAfter;
        ErrorId want;
    };
    std::string badCheck = wire::Frame({{"func", "some-function"}});
    badCheck[0] = (char)(badCheck[0] ^ 0x40);
    const Case cases[] = {
        // clang-format off
        {"bad check byte", badCheck, false, MsgRpc::BadFrameHeader},
        {"length 10", wire::Header(10) + std::string(10, 'x'), false, MsgRpc::BadFrameLength},
        {"length 0x1fffffff", wire::Header(0x1fffffff) + "xx", false, MsgRpc::BadFrameLength},
        {"damaged payload", wire::Header(11) + "abcdefghijk", false, MsgRpc::BadFramePayload},
        {"no func", wire::Frame({{"a", "bcdefghi"}}), false, MsgRpc::NoFunction},
        {"closed in header", wire::Header(100).substr(0, 3), true, MsgRpc::TruncatedFrame},
        {"closed in payload", wire::Header(100) + std::string(50, 'y'), true, MsgRpc::TruncatedFrame},
        // clang-format on
        // The largest length is accepted: the frame fails only by ending early.
        {"largest length, closed", wire::Header(0x1ffffffe) + std::string(1000, 'z'), true, MsgRpc::TruncatedFrame},
        {"closed between messages", "", true, MsgNet::PartnerExited},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.peer);
        ASSERT_TRUE(p.peer->SendRaw(c.bytes));
        if (c.closeAfter) p.peer->ShutdownWrite();
        p.rpc.Dispatch();
        EXPECT_TRUE(p.rpc.Dropped());
        EXPECT_TRUE(p.rpc.GetRecvError()->CheckId(c.want));
        // Our side closed the connection.
        EXPECT_TRUE(p.peer->WaitClosed());
    }
}

TEST(Rpc, AcceptsSmallestFrame) {
    Pair p;
    ASSERT_TRUE(p.peer);
    static const RpcFuncTable t[] = {{"x", [](Rpc *r, Error *) { TestRpc::Of(r)->Log("x"); }}, {nullptr, nullptr}};
    p.service.Dispatcher(t);
    ASSERT_EQ(Minimal().size(), 5u + 11u);
    ASSERT_TRUE(p.peer->SendRaw(Minimal()));
    p.rpc.DispatchOne();
    EXPECT_FALSE(p.rpc.Dropped());
    EXPECT_EQ(p.rpc.log, std::vector<std::string>{"x"});
}

// --- Dispatch order ----------------------------------------------------------

void First(Rpc *r, Error *) { TestRpc::Of(r)->Log("first:" + Func(r)); }
void Second(Rpc *r, Error *) { TestRpc::Of(r)->Log("second:" + Func(r)); }
void Fails(Rpc *r, Error *e) {
    TestRpc::Of(r)->Log("second:" + Func(r));
    e->Set(MsgRpc::OrderViolated) << "fails";
}
void FuncHandler(Rpc *r, Error *) { TestRpc::Of(r)->Log("funcHandler:" + Func(r)); }
void ErrorHandler(Rpc *r, Error *e) {
    TestRpc::Of(r)->Log(std::string("errorHandler:") + Func(r) + (e->CheckId(MsgRpc::OrderViolated) ? ":id" : ""));
}

const RpcFuncTable FirstTable[] = {
    {"protocol", First}, {"one", First}, {"both", First}, {"funcHandler", FuncHandler}, {"errorHandler", ErrorHandler},
    {nullptr, nullptr},
};
const RpcFuncTable SecondTable[] = {{"both", Second}, {"fails", Fails}, {"", nullptr}};

TEST(Rpc, DispatchOrder) {
    struct Case {
        const char *func;
        std::vector<std::string> log;   // what the handlers saw
        const char *peerGets;           // what the peer receives, if anything
    };
    const Case cases[] = {
        {"echo", {}, "echoed"},                                          // built-in, no table has it
        {"flush1", {}, "flush2"},                                        // built-in
        {"protocol", {"first:protocol"}, nullptr},                       // a table overrides a built-in
        {"one", {"first:one"}, nullptr},                                 // only in the first table
        {"both", {"second:both"}, nullptr},                              // the table added last wins
        {"nosuch", {"funcHandler:nosuch"}, nullptr},                     // unknown name
        {"fails", {"second:fails", "errorHandler:fails:id"}, nullptr},   // handler error
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.func);
        Pair p;
        ASSERT_TRUE(p.peer);
        p.service.Dispatcher(FirstTable);
        p.service.Dispatcher(SecondTable);
        ASSERT_TRUE(p.peer->Send(c.func, {{"confirm", "echoed"}, {"fseq", "5"}}));
        p.rpc.DispatchOne();
        p.rpc.FlushTransport();
        EXPECT_FALSE(p.rpc.Dropped());
        EXPECT_EQ(p.rpc.log, c.log);
        if (c.peerGets) {
            WireMsg m;
            ASSERT_TRUE(p.peer->WaitFor(c.peerGets, &m));
            if (!strcmp(c.peerGets, "flush2")) { EXPECT_EQ(*m.Get("fseq"), "5"); }
        }
    }
}

TEST(Rpc, HandlerErrorKeptWithoutErrorHandler) {
    Pair p;
    ASSERT_TRUE(p.peer);
    ASSERT_TRUE(p.peer->Send("nosuch"));
    p.rpc.DispatchOne();
    EXPECT_FALSE(p.rpc.Dropped());
    EXPECT_TRUE(p.rpc.HandlerError()->CheckId(MsgRpc::UnknownFunction));
}

// --- Flow control -----------------------------------------------------------

// Runs while the sender is stalled: proves callbacks are dispatched during
// the wait, one level down, with the outer handler's message intact.
void Callback(Rpc *r, Error *) {
    TestRpc::Of(r)->Log("callback depth " + std::to_string(r->GetDispatchDepth()));
    r->SetVar("n", *r->GetVar("n"));
    r->InvokeOne("client-CallbackDone");
}

std::atomic<int> sent{0};

void Stream(Rpc *r, Error *) {
    StrBuf chunk;
    for (int i = 0; i < 500; ++i) chunk.Extend('d');
    for (int i = 0; i < 20; ++i) {
        r->SetVar("i", StrNum(i));
        r->SetVar("data", chunk);
        r->InvokeFlowControlled("client-Data");
        ++sent;
    }
    // Still this handler's own message after all the nested dispatching.
    TestRpc::Of(r)->Log("own " + Func(r) + " " + std::string(r->GetVar("tag")->View()));
    r->WaitFlowAcks();
    r->Release();
}

const RpcFuncTable FlowTable[] = {{"user-stream", Stream}, {"dm-Callback", Callback}, {nullptr, nullptr}};

TEST(Rpc, WithheldFlush2StallsAtHimarkWhileCallbacksRun) {
    // Buffers reported as 1000 bytes on both ends: send himark 2000.
    Pair p(1000, 1000);
    ASSERT_TRUE(p.peer);
    p.service.Dispatcher(FlowTable);
    ASSERT_TRUE(p.peer->Send("protocol", {{"sndbuf", "1000"}, {"rcvbuf", "1000"}}));
    ASSERT_TRUE(p.peer->Send("user-stream", {{"tag", "t1"}}));
    p.peer->HoldFlush(true);
    sent = 0;
    std::thread server([&] { p.rpc.Dispatch(); });

    // Read until the sender stops (the first message may be slow to come).
    int64_t dataBytes = 0, flushes = 0;
    WireMsg m;
    ASSERT_TRUE(p.peer->WaitFor("client-Data", &m));
    dataBytes += (int64_t)wire::Frame(m.vars).size();
    while (p.peer->Receive(&m, 500)) {
        if (m.func == "client-Data") dataBytes += (int64_t)wire::Frame(m.vars).size();
        if (m.func == "flush1") ++flushes;
    }
    EXPECT_EQ(p.rpc.GetSendHimark(), 2000);
    int stalledAt = sent.load();
    EXPECT_GT(stalledAt, 0);
    EXPECT_LT(stalledAt, 20);
    EXPECT_GT(flushes, 0);
    // Nothing beyond the window went out: at most the himark plus the
    // message that crossed it.
    EXPECT_LE(dataBytes, 2000 + 600);
    EXPECT_EQ(p.peer->HeldFlushes(), flushes);

    // A callback is served during the stall.
    ASSERT_TRUE(p.peer->Send("dm-Callback", {{"n", "42"}}));
    ASSERT_TRUE(p.peer->WaitFor("client-CallbackDone", &m));
    EXPECT_EQ(*m.Get("n"), "42");
    EXPECT_EQ(sent.load(), stalledAt);

    // Releasing resumes the stream to its end.
    p.peer->HoldFlush(false);
    ASSERT_TRUE(p.peer->ReleaseFlush());
    int lastI = -1;
    while (p.peer->Receive(&m)) {
        if (m.func == "client-Data") lastI = std::stoi(*m.Get("i"));
        if (m.func == "release") break;
    }
    EXPECT_EQ(m.func, "release");
    EXPECT_EQ(lastI, 19);
    ASSERT_TRUE(p.peer->Send("release2"));
    server.join();
    EXPECT_EQ(sent.load(), 20);
    EXPECT_EQ(p.rpc.GetUnacknowledged(), 0);
    ASSERT_EQ(p.rpc.log.size(), 2u);
    EXPECT_EQ(p.rpc.log[0], "callback depth 2");
    EXPECT_EQ(p.rpc.log[1], "own user-stream t1");
}

void AnswerLater(Rpc *r, Error *) { r->InvokeFlowControlled("client-Later"); }

const RpcFuncTable LaterTable[] = {{"dm-Later", AnswerLater}, {nullptr, nullptr}};

// A callback that arrives while acknowledgements are awaited sends a
// request of its own: the wait ends only once that one is acknowledged too.
TEST(Rpc, WaitCoversRequestsSentByCallbacksDuringTheWait) {
    Pair p;
    ASSERT_TRUE(p.peer);
    p.service.Dispatcher(LaterTable);
    p.rpc.SetVar("x", "1");
    p.rpc.InvokeFlowControlled("client-First");
    p.peer->HoldFlush(true);
    std::thread client([&] {
        WireMsg m;
        if (!p.peer->WaitFor("flush1")) return;
        // The callback goes out before the first flush is answered.
        p.peer->Send("dm-Later");
        p.peer->HoldFlush(false);
        p.peer->ReleaseFlush();
        p.peer->WaitFor("client-Later");
        p.peer->WaitFor("flush1");   // answered at once now
    });
    p.rpc.WaitFlowAcks();
    client.join();
    EXPECT_EQ(p.rpc.GetUnacknowledged(), 0);
}

void AnswerWork(Rpc *r, Error *) {
    // The last one starts a stream of data: the mark outlives the wait.
    if (*r->GetVar("n") == "3") r->SetReceiving(true);
    r->SetVar("n", *r->GetVar("n"));
    r->InvokeFlowControlled("client-Done");
}

const RpcFuncTable WorkTable[] = {{"dm-Work", AnswerWork}, {nullptr, nullptr}};

// Callbacks that arrive together while acknowledgements are awaited are
// answered together: one flush1 after the last answer, not one after each
// (each its own send, and on a compressed link its own deflate).
TEST(Rpc, AWaitAnswersTheCallbacksAtHandInOneFlush) {
    Pair p;
    ASSERT_TRUE(p.peer);
    p.service.Dispatcher(WorkTable);
    p.rpc.SetVar("x", "1");
    p.rpc.InvokeFlowControlled("client-First");
    std::string frames;
    for (int i = 1; i <= 3; ++i) frames += wire::Message("dm-Work", {{"n", std::to_string(i)}});
    ASSERT_TRUE(p.peer->SendRaw(frames));
    std::thread client([&] {
        WireMsg m;
        int done = 0;
        while (p.peer->Receive(&m)) {
            if (m.func == "client-Done") ++done;
            if (m.func == "flush1" && done == 3) break;   // answered as it came
        }
    });
    p.rpc.WaitFlowAcks();
    client.join();
    EXPECT_EQ(p.rpc.GetUnacknowledged(), 0);
    EXPECT_TRUE(p.rpc.IsReceiving());
    std::vector<std::string> seen;
    for (const WireMsg &m : p.peer->Transcript())
        if (m.func != "protocol") seen.push_back(m.func);
    const std::vector<std::string> want = {"client-First", "flush1",      "client-Done",
                                           "client-Done",  "client-Done", "flush1"};
    EXPECT_EQ(seen, want);
}

TEST(Rpc, InvokeAndFlushAsksForImmediateAck) {
    Pair p;
    ASSERT_TRUE(p.peer);
    p.rpc.SetVar("x", "1");
    p.rpc.InvokeAndFlush("client-Now");
    p.rpc.FlushTransport();
    WireMsg m;
    ASSERT_TRUE(p.peer->WaitFor("client-Now"));
    ASSERT_TRUE(p.peer->Receive(&m));
    EXPECT_EQ(m.func, "flush1");
    EXPECT_EQ(*m.Get("himark"), "0");
    EXPECT_EQ(std::stoll(*m.Get("fseq")), p.rpc.GetUnacknowledged());
    // The peer's flush2 settles the count.
    p.rpc.WaitFlowAcks();
    EXPECT_EQ(p.rpc.GetUnacknowledged(), 0);
}

// --- Compression ------------------------------------------------------------

void EchoData(Rpc *r, Error *) {
    r->SetVar("data", *r->GetVar("data"));
    r->Invoke("client-Data");
}

const RpcFuncTable EchoTable[] = {{"user-echo", EchoData}, {nullptr, nullptr}};

std::string Compressible(size_t n) {
    std::string s;
    while (s.size() < n) s += "all work and no play makes a dull message ";
    return s.substr(0, n);
}

TEST(Rpc, CompressionWithIndependentPeer) {
    // The peer asks; then we ask on a second connection.
    for (bool peerStarts : {true, false}) {
        SCOPED_TRACE(peerStarts ? "peer sends compress1" : "we send compress1");
        Pair p;
        ASSERT_TRUE(p.peer);
        p.service.Dispatcher(EchoTable);
        std::string data = Compressible(200000);
        if (peerStarts) {
            ASSERT_TRUE(p.peer->StartCompression());
        } else {
            p.rpc.StartCompression();
            p.rpc.FlushTransport();
            // The peer answers "compress2" by itself.
            ASSERT_TRUE(p.peer->WaitFor("compress1"));
            p.rpc.DispatchOne();
        }
        ASSERT_TRUE(p.peer->Send("user-echo", {{"data", data}}));
        p.rpc.DispatchOne();
        if (peerStarts) p.rpc.DispatchOne();
        p.rpc.FlushTransport();
        WireMsg m;
        ASSERT_TRUE(p.peer->WaitFor("client-Data", &m)) << p.peer->LastError();
        EXPECT_EQ(*m.Get("data"), data);
        EXPECT_TRUE(p.peer->SendCompressed());
        EXPECT_TRUE(p.peer->RecvCompressed());
        EXPECT_FALSE(p.rpc.Dropped());
        // Both directions really were deflated on the wire.
        EXPECT_LT(p.transport->wireIn.load(), 20000);
        EXPECT_LT(p.transport->wireOut.load(), 20000);
    }
}

// --- Variables ----------------------------------------------------------------

TEST(Rpc, ReceivedAndOutgoingVariables) {
    Pair p, other;
    ASSERT_TRUE(p.peer && other.peer);
    ASSERT_TRUE(p.peer->Send("dm-Test", {{"client", "ws"}, {"data", "DATA"}, {"charset", "utf8"}}, {"a1", "a2"}));
    p.rpc.DispatchOne();   // funcHandler-less: kept as a handler error
    ASSERT_EQ(p.rpc.GetArgc(), 2);
    EXPECT_EQ(*p.rpc.GetArgv(1), "a2");
    EXPECT_EQ(p.rpc.GetArgv(2), nullptr);
    p.rpc.RemoveVar("charset");
    EXPECT_EQ(p.rpc.GetVar("charset"), nullptr);

    // CopyVars: arguments and variables except "func" and "data".
    p.rpc.CopyVars();
    p.rpc.SetVar("x", "1");
    p.rpc.SetVar("x", "2");   // replaces in place
    p.rpc.MakeVar("data2")->Append("xyz");
    p.rpc.Invoke("client-Copy");
    p.rpc.FlushTransport();
    WireMsg m;
    ASSERT_TRUE(p.peer->WaitFor("client-Copy", &m));
    WireVars want = {{"", "a1"}, {"", "a2"}, {"client", "ws"}, {"x", "2"}, {"data2", "xyz"}, {"func", "client-Copy"}};
    EXPECT_EQ(m.vars, want);

    // ForwardTo: everything but "func", under the same function.
    p.rpc.ForwardTo(&other.rpc);
    other.rpc.FlushTransport();
    ASSERT_TRUE(other.peer->WaitFor("dm-Test", &m));
    want = {{"", "a1"}, {"", "a2"}, {"client", "ws"}, {"data", "DATA"}, {"func", "dm-Test"}};
    EXPECT_EQ(m.vars, want);
}

// ForwardTo sends a message on as it came: the same variables in the same
// order, repeated names, positional arguments among named ones and bytes
// no text has kept. A frame whose "func" is not last is framed anew, with
// "func" last (what was taken from a message: ReceivedAndOutgoingVariables).
struct ForwardCase {
    const char *name;
    WireVars sent;
    WireVars forwarded;
};

class Forwarded : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(Forwarded, AsTheyCame) {
    const ForwardCase &fc = GetParam();
    Pair p, other;
    ASSERT_TRUE(p.peer && other.peer);
    ASSERT_TRUE(p.peer->SendRaw(wire::Frame(fc.sent)));
    p.rpc.DispatchOne();
    p.rpc.ForwardTo(&other.rpc);
    other.rpc.FlushTransport();
    WireMsg m;
    ASSERT_TRUE(other.peer->WaitFor("dm-Test", &m)) << other.peer->LastError();
    EXPECT_EQ(wire::Frame(m.vars), wire::Frame(fc.forwarded));
}

const std::string kBytes("\0\xff", 2);
const WireVars kMixed = {{"", "a1"},       {"x", "1"}, {"", "a2"},         {"x", "2"},
                         {"data", kBytes}, {"e", ""},  {"func", "dm-Test"}};

INSTANTIATE_TEST_SUITE_P(Table, Forwarded,
                         ::testing::Values(ForwardCase{"Mixed", kMixed, kMixed},
                                           ForwardCase{"FuncFirst",
                                                       {{"func", "dm-Test"}, {"x", "1"}, {"", "a"}},
                                                       {{"x", "1"}, {"", "a"}, {"func", "dm-Test"}}}),
                         [](const auto &p) { return std::string(p.param.name); });

// --- Dispatch modes -----------------------------------------------------------

void LogFunc(Rpc *r, Error *) { TestRpc::Of(r)->Log(Func(r) + "@" + std::to_string(r->GetDispatchDepth())); }
void StopHere(Rpc *r, Error *e) {
    LogFunc(r, e);
    r->SetStop();
}
void Nested(Rpc *r, Error *e) {
    LogFunc(r, e);
    r->Dispatch(RPC_DISPATCH_NESTED);
    TestRpc::Of(r)->Log("back in " + Func(r));
}
void EndNested(Rpc *r, Error *e) {
    LogFunc(r, e);
    r->EndDispatch();
}

const RpcFuncTable ModeTable[] = {
    {"m", LogFunc}, {"stop", StopHere}, {"nested", Nested}, {"end", EndNested}, {nullptr, nullptr},
};

TEST(Rpc, DispatchModes) {
    Pair p;
    ASSERT_TRUE(p.peer);
    p.service.Dispatcher(ModeTable);
    for (const char *f : {"m", "stop", "m", "release", "nested", "m", "end", "m", "release"})
        ASSERT_TRUE(p.peer->Send(f));
    p.rpc.Dispatch();   // ends after "stop"
    EXPECT_EQ(p.rpc.log, (std::vector<std::string>{"m@1", "stop@1"}));
    p.rpc.Dispatch();   // ends at "release"
    EXPECT_TRUE(p.rpc.IsReleased());
    p.rpc.log.clear();
    p.rpc.Dispatch();   // the nested loop runs until "end", then to "release"
    EXPECT_EQ(p.rpc.log, (std::vector<std::string>{"nested@1", "m@2", "end@2", "back in nested", "m@1"}));
    EXPECT_TRUE(p.rpc.IsReleased());
    EXPECT_FALSE(p.rpc.Dropped());
}

// The broker's way: switch the receive side at "compress1", answer and
// deflate only later.
void RecvOnly(Rpc *r, Error *) { r->RecvCompressed(); }

const RpcFuncTable DelayedTable[] = {{"compress1", RecvOnly}, {"m", LogFunc}, {nullptr, nullptr}};

TEST(Rpc, DelayedSendCompression) {
    Pair p;
    ASSERT_TRUE(p.peer);
    p.service.Dispatcher(DelayedTable);
    ASSERT_TRUE(p.peer->StartCompression());
    ASSERT_TRUE(p.peer->Send("m", {{"data", Compressible(10000)}}));
    p.rpc.DispatchOne();
    p.rpc.DispatchOne();
    EXPECT_EQ(p.rpc.log, std::vector<std::string>{"m@1"});
    p.rpc.InvokeOne("client-Plain");
    p.rpc.FlushTransport();
    ASSERT_TRUE(p.peer->WaitFor("client-Plain"));
    EXPECT_FALSE(p.peer->RecvCompressed());
    p.rpc.InvokeOne("compress2");
    p.rpc.SendCompressed();
    p.rpc.SetVar("data", StrRef(Compressible(10000)));
    p.rpc.InvokeOne("client-Deflated");
    p.rpc.FlushTransport();
    WireMsg m;
    ASSERT_TRUE(p.peer->WaitFor("client-Deflated", &m)) << p.peer->LastError();
    EXPECT_TRUE(p.peer->RecvCompressed());
    EXPECT_EQ(*m.Get("data"), Compressible(10000));
    EXPECT_LT(p.transport->wireIn.load(), 2000);
}

TEST(Rpc, TrackingReport) {
    Pair p;
    ASSERT_TRUE(p.peer);
    ASSERT_TRUE(p.peer->Send("m", {{"data", std::string(3000, 'x')}}));
    p.rpc.DispatchOne();
    p.rpc.InvokeOne("client-A");
    RpcTrafficStats st;
    p.rpc.GetTrafficStats(&st);
    EXPECT_EQ(st.msgsIn, 1);
    EXPECT_EQ(st.msgsOut, 2);   // the automatic protocol and client-A
    EXPECT_EQ(st.bytesIn, (int64_t)wire::Message("m", {{"data", std::string(3000, 'x')}}).size());

    StrBuf out;
    p.rpc.TrackReport(-1, out);
    EXPECT_TRUE(out.IsEmpty());
    p.rpc.TrackReport(3, out);   // 10 MB at level 3
    EXPECT_TRUE(out.IsEmpty());
    p.rpc.TrackReport(0, out);   // levels 0 and 1 report everything
    EXPECT_TRUE(out.StartsWith("--- rpc msgs/size in+out 1/3K+2/", 32)) << out.Text();
    out.Clear();
    p.rpc.TrackReport(1, out);
    EXPECT_TRUE(out.StartsWith("--- rpc msgs/size in+out 1/3K+2/", 32)) << out.Text();
    EXPECT_EQ(std::string(out.View()).find("error"), std::string::npos);

    // A broken connection adds its error line.
    p.peer->Close();
    p.rpc.DispatchOne();
    out.Clear();
    p.rpc.TrackReport(1, out);
    EXPECT_NE(std::string(out.View()).find("--- rpc receive error: Partner exited unexpectedly."), std::string::npos)
        << out.Text();
    p.rpc.ClearStats();
    p.rpc.GetTrafficStats(&st);
    EXPECT_EQ(st.msgsIn, 0);
}

TEST(Rpc, LargeOutgoingMessageKeepsOrderAndReplaces) {
    Pair p;
    ASSERT_TRUE(p.peer);
    for (int i = 0; i < 100; ++i) p.rpc.SetVar(StrBuf("v") << i, StrNum(i));
    p.rpc.SetVar("v50", "replaced");
    p.rpc.RemoveVar("v10");
    p.rpc.MakeVar("v20")->Append("made");
    p.rpc.SetVar("", StrRef("arg"));
    p.rpc.SetVar("v99", "last");
    p.rpc.InvokeOne("client-Big");
    p.rpc.FlushTransport();
    WireMsg m;
    ASSERT_TRUE(p.peer->WaitFor("client-Big", &m));
    WireVars want;
    for (int i = 0; i < 100; ++i) {
        if (i == 10) continue;
        std::string v = i == 50 ? "replaced" : i == 20 ? "made" : i == 99 ? "last" : std::to_string(i);
        want.emplace_back("v" + std::to_string(i), v);
    }
    want.emplace_back("", "arg");
    want.emplace_back("func", "client-Big");
    EXPECT_EQ(m.vars, want);
}

// Messages are made where they wait to go out: of sizes around the
// send buffer's (64 KiB) and past it, after others still queued, each
// arrives whole and in order (a byte too many or too few in one frame
// and the next would not parse).
TEST(Rpc, MessagesMadeInTheSendQueueArriveAsSent) {
    Pair p;
    ASSERT_TRUE(p.peer);
    const size_t sizes[] = {0, 1, 4095, 65535 - 40, 65536, 65537, 200000, 7, 131072};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string v(sizes[i], (char)('a' + i));
        if (!v.empty()) v[v.size() / 2] = 0;   // a NUL inside a value
        p.rpc.SetVar("n", StrNum((int64_t)i));
        p.rpc.SetVar("data", StrRef(v.data(), (int)v.size()));
        p.rpc.InvokeOne("client-Piece");
    }
    p.rpc.FlushTransport();
    WireMsg proto;
    ASSERT_TRUE(p.peer->Receive(&proto));
    ASSERT_EQ("protocol", proto.func);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        WireMsg m;
        ASSERT_TRUE(p.peer->Receive(&m)) << i << ": " << p.peer->LastError();
        EXPECT_EQ("client-Piece", m.func);
        EXPECT_EQ(std::to_string(i), *m.Get("n"));
        std::string v(sizes[i], (char)('a' + i));
        if (!v.empty()) v[v.size() / 2] = 0;
        EXPECT_TRUE(v == *m.Get("data")) << i;
    }
}

TEST(Rpc, FlowCountsFrameBytesPlusExtra) {
    Pair p(1000, 1000);
    ASSERT_TRUE(p.peer);
    ASSERT_TRUE(p.peer->Send("protocol", {{"sndbuf", "1000"}, {"rcvbuf", "1000"}}));
    p.rpc.DispatchOne();
    ASSERT_TRUE(p.rpc.FlowControlOn());
    // Over the window by the extra bytes alone: flush1 at once, then a
    // wait that the peer's automatic flush2 ends.
    std::thread t([&] {
        p.rpc.SetVar("x", "1");
        p.rpc.InvokeFlowControlled("client-X", 5000);
    });
    WireMsg x, flush;
    ASSERT_TRUE(p.peer->WaitFor("client-X", &x));
    ASSERT_TRUE(p.peer->WaitFor("flush1", &flush));
    t.join();
    EXPECT_EQ(std::stoll(*flush.Get("fseq")), (int64_t)wire::Frame(x.vars).size() + 5000);
    EXPECT_EQ(*flush.Get("himark"), "2000");
    EXPECT_EQ(p.rpc.GetUnacknowledged(), 0);
}

TEST(Rpc, DataTransferMarkOnlyCounts) {
    Pair p(1000, 1000);
    ASSERT_TRUE(p.peer);
    ASSERT_TRUE(p.peer->Send("protocol", {{"sndbuf", "1000"}, {"rcvbuf", "1000"}}));
    p.rpc.DispatchOne();
    EXPECT_FALSE(p.rpc.SetDataTransfer(true));
    // Far past the window, without a single acknowledgement: no wait.
    for (int i = 0; i < 20; ++i) {
        p.rpc.SetVar("data", StrRef(std::string(500, 'd')));
        p.rpc.Invoke("client-Data");
    }
    EXPECT_GT(p.rpc.GetUnacknowledged(), 10000);
    EXPECT_TRUE(p.rpc.SetDataTransfer(false));
    std::thread reader([&] { p.peer->WaitFor("flush1"); });   // answers it
    p.rpc.WaitFlowAcks();
    reader.join();
    EXPECT_EQ(p.rpc.GetUnacknowledged(), 0);
}

// A long receive gives up when the break callback says the requester left.
struct GoneAfter : KeepAlive {
    std::atomic<int> polls{0};
    bool IsAlive() override { return ++polls < 3; }
    int PollInterval() override { return 20; }
};

TEST(Rpc, BreakCallbackEndsLongReceive) {
    Pair p;
    ASSERT_TRUE(p.peer);
    GoneAfter gone;
    p.rpc.SetBreak(&gone);
    p.rpc.DispatchOne();   // the peer never sends
    EXPECT_TRUE(p.rpc.Dropped());
    EXPECT_GE(gone.polls.load(), 3);
}

TEST(Rpc, DamagedDeflateStreamEndsTheConnection) {
    Pair p;
    ASSERT_TRUE(p.peer);
    ASSERT_TRUE(p.peer->Send("compress1"));
    ASSERT_TRUE(p.peer->SendRaw(std::string(64, '\xff')));   // not a deflate stream
    p.rpc.Dispatch();
    EXPECT_TRUE(p.rpc.Dropped());
    EXPECT_TRUE(p.rpc.GetRecvError()->Test());
    EXPECT_TRUE(p.peer->WaitClosed());
}

TEST(Rpc, MessageAfterPauseGoesOutUnflushed) {
    Pair p;
    ASSERT_TRUE(p.peer);
    p.rpc.InvokeOne("client-First");   // no FlushTransport
    ASSERT_TRUE(p.peer->WaitFor("client-First", nullptr, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    p.rpc.InvokeOne("client-Later");
    ASSERT_TRUE(p.peer->WaitFor("client-Later", nullptr, 2000));
}

// --- Repeated names -------------------------------------------------------

const ErrorId kOpened = {ErrorOf(MsgGroup::Server, 990, E_INFO, EV_NONE, 2), "%depotFile% - opened for %action%"};

TEST(Rpc, ErrorMessagesSharingAPlaceholderReachThePeerWithBothValues) {
    Pair p;
    ASSERT_TRUE(p.peer);
    Error e;
    e.Set(kOpened) << "//d/a"
                   << "edit";
    e.Set(kOpened) << "//d/b"
                   << "add";
    e.Marshall1(p.rpc);
    p.rpc.Invoke("client-Message");
    p.rpc.FlushTransport();
    WireMsg m;
    ASSERT_TRUE(p.peer->WaitFor("client-Message", &m)) << p.peer->LastError();
    std::string code = std::to_string(kOpened.code);
    // clang-format off
    WireVars want = {{"code0", code},         {"fmt0", kOpened.fmt}, {"code1", code},     {"fmt1", kOpened.fmt},
                     {"depotFile", "//d/a"}, {"action", "edit"},    {"depotFile", "//d/b"}, {"action", "add"},
                     // clang-format on
                     {"func", "client-Message"}};
    EXPECT_EQ(m.vars, want);

    // And back: the reader gives each message its own values.
    ASSERT_TRUE(p.peer->Send("client-Message", WireVars(want.begin(), want.end() - 1)));
    p.rpc.DispatchOne();
    Error back;
    ASSERT_TRUE(back.UnMarshall1(p.rpc));
    StrBuf text;
    back.Fmt(text, Error::EF_PLAIN);
    EXPECT_STREQ(text.Text(), "//d/b - opened for add\n//d/a - opened for edit");
}

TEST(Rpc, AddVarKeepsRepeatsWhileSetVarReplacesTheFirst) {
    for (int extra : {0, 40}) {   // small messages are searched, large ones indexed
        SCOPED_TRACE(extra);
        Pair p;
        ASSERT_TRUE(p.peer);
        WireVars want;
        for (int i = 0; i < extra; ++i) {
            std::string n = "v" + std::to_string(i);
            p.rpc.SetVar(n.c_str(), "x");
            want.push_back({n, "x"});
        }
        p.rpc.SetVar("name", "one");
        p.rpc.AddVar("name", StrRef("two"));
        p.rpc.AddVar("name", StrRef("three"));
        p.rpc.SetVar("name", "ONE");   // the first of the name
        want.insert(want.end(), {{"name", "ONE"}, {"name", "two"}, {"name", "three"}, {"func", "client-Rep"}});
        p.rpc.InvokeOne("client-Rep");
        p.rpc.FlushTransport();
        WireMsg m;
        ASSERT_TRUE(p.peer->WaitFor("client-Rep", &m));
        EXPECT_EQ(m.vars, want);
    }
}

// --- Dispatch tables ----------------------------------------------------------

void HandlerA(Rpc *, Error *) {}
void HandlerB(Rpc *, Error *) {}

TEST(RpcFuncTables, EveryNameOfALargeTableIsFoundAndLaterTablesWin) {
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) names.push_back("user-cmd" + std::to_string(i));
    std::vector<RpcFuncTable> big;
    for (const auto &n : names) big.push_back({n.c_str(), HandlerA});
    big.push_back({nullptr, nullptr});
    const RpcFuncTable later[] = {{"user-cmd399", HandlerB}, {"user-new", HandlerB}, {nullptr, nullptr}};
    RpcFuncTables t;
    t.Add(RpcBuiltinFuncs);
    t.Add(big.data());
    for (const auto &n : names) EXPECT_EQ(t.Find(n.c_str()), HandlerA) << n;
    EXPECT_NE(t.Find("flush1"), nullptr);
    EXPECT_EQ(t.Find("user-new"), nullptr);
    EXPECT_EQ(t.Find(StrRef("user-cmd1\0x", 11)), nullptr);   // the whole name counts
    EXPECT_EQ(t.Find(""), nullptr);
    t.Add(later);
    EXPECT_EQ(t.Find("user-cmd399"), HandlerB);
    EXPECT_EQ(t.Find("user-cmd398"), HandlerA);
    EXPECT_EQ(t.Find("user-new"), HandlerB);
    EXPECT_EQ(t.Count(), 3);
}

TEST(RpcFuncTables, ATableNamingAFunctionTwiceIsRefusedInDebugBuilds) {
    static const RpcFuncTable twice[] = {
        {"user-x", HandlerA}, {"user-y", HandlerA}, {"user-x", HandlerB}, {nullptr, nullptr}};
#ifdef NDEBUG
    RpcFuncTables t;
    t.Add(twice);
    EXPECT_EQ(t.Find("user-x"), HandlerA);   // the first, as a search in order would find
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RpcFuncTables t;
            t.Add(twice);
        },
        "names 'user-x' twice");
#endif
}

// --- Receiving-data mark ------------------------------------------------------

// An Rpc on one end of an in-memory pipe; the test writes frames into the
// other end and looks at what has reached it so far.
struct MemoryRpc : TestRpc {
    using TestRpc::TestRpc;
    NetTransport *peer = nullptr;
    int PeerHolds() {
        static char buf[1 << 16];
        Error e;
        int n = peer->Peek(buf, (int)sizeof(buf), &e);
        return n < 0 ? 0 : n;
    }
};

// A data chunk: note how much of our output the peer has, then answer.
void DataChunk(Rpc *r, Error *) {
    MemoryRpc *m = static_cast<MemoryRpc *>(r);
    if (r->GetVar("mark")) r->SetReceiving(true);
    m->Log(std::to_string(m->PeerHolds()));
    r->SetVar("n", *r->GetVar("n"));
    r->InvokeOne("client-Ack");
}

const RpcFuncTable ChunkTable[] = {{"dm-Chunk", DataChunk}, {nullptr, nullptr}};

TEST(Rpc, ReceivingMarkHoldsRepliesWhileMoreDataIsAtHand) {
    for (bool mark : {false, true}) {
        SCOPED_TRACE(mark);
        RpcService service;
        service.Dispatcher(ChunkTable);
        MemoryRpc rpc(&service);
        NetTransport *a, *b;
        NetMemoryPipe::Make(&a, &b);
        std::unique_ptr<NetTransport> peer(b);
        rpc.peer = b;
        rpc.Attach(std::unique_ptr<NetTransport>(a));
        WireVars vars = {{"n", "0"}};
        if (mark) vars.push_back({"mark", ""});
        std::string frames;
        for (int i = 1; i <= 3; ++i) {
            vars[0].second = std::to_string(i);
            frames += wire::Message("dm-Chunk", vars);
        }
        Error e;
        ASSERT_TRUE(b->SendAll(frames.data(), (int)frames.size(), &e));
        for (int i = 0; i < 3; ++i) rpc.DispatchOne();
        ASSERT_EQ(rpc.log.size(), 3u);
        // What the peer held when the second and the third chunk came in:
        // without the mark each receive first flushes the answer before it.
        int second = std::stoi(rpc.log[1]), third = std::stoi(rpc.log[2]);
        if (mark) {
            EXPECT_EQ(third, second);
        } else {
            EXPECT_GT(second, 0);
            EXPECT_GT(third, second);
        }

        // With nothing at hand, a receive flushes even with the mark set.
        std::string next = wire::Message("dm-Chunk", {{"n", "4"}});
        int before = rpc.PeerHolds();
        ASSERT_TRUE(b->SendAll(next.data(), (int)next.size(), &e));
        rpc.DispatchOne();
        EXPECT_GT(std::stoi(rpc.log[3]), before);
        rpc.FlushTransport();
        EXPECT_FALSE(rpc.Dropped());
    }
}

// A peer that sends its answers and goes: the server's next send fails
// while the answers wait in its buffer. A wait inside a handler still
// dispatches them, up to one receive window, and ends at the input's end.
void GoneWork(Rpc *r, Error *) {
    r->InvokeFlowControlled("client-One");
    r->InvokeFlowControlled("client-Two");
    r->WaitFlowAcks();
    TestRpc::Of(r)->Log("wait ended");
}

void GoneAck(Rpc *r, Error *) { TestRpc::Of(r)->Log("ack " + std::string(r->GetVar("n")->View())); }

const RpcFuncTable GoneTable[] = {{"user-work", GoneWork}, {"dm-Ack", GoneAck}, {nullptr, nullptr}};

TEST(Rpc, WaitAfterAFailedSendDispatchesWhatTheGonePeerSent) {
    for (int acks : {2, 400}) {
        SCOPED_TRACE(std::to_string(acks) + " answers");
        RpcService service;
        service.Dispatcher(GoneTable);
        TestRpc rpc(&service);
        NetTransport *a, *b;
        NetMemoryPipe::Make(&a, &b);
        rpc.Attach(std::unique_ptr<NetTransport>(a));
        std::string frames = wire::Message("user-work", {});
        size_t ack = 0;
        for (int i = 1; i <= acks; ++i) {
            char n[16];
            snprintf(n, sizeof(n), "%03d", i);   // every answer the same size
            std::string m = wire::Message("dm-Ack", {{"n", n}});
            ack = m.size();
            frames += m;
        }
        Error e;
        ASSERT_TRUE(b->SendAll(frames.data(), (int)frames.size(), &e));
        delete b;   // gone: every send from now on fails
        rpc.Dispatch();
        EXPECT_TRUE(rpc.GetSendError()->Test());
        ASSERT_FALSE(rpc.log.empty());
        EXPECT_EQ(rpc.log.back(), "wait ended");
        size_t dispatched = rpc.log.size() - 1;
        if (acks == 2) {
            EXPECT_EQ(rpc.log, (std::vector<std::string>{"ack 001", "ack 002", "wait ended"}));
        } else {
            // One window of answers after the failed send (and the one
            // read with it), not all of them.
            size_t window = ((size_t)rpc.GetRecvHimark() + ack - 1) / ack;
            EXPECT_GE(dispatched, window);
            EXPECT_LE(dispatched, window + 1);
        }
    }
}

}   // namespace
