// A client (the independent peer) -> relay (RpcForward) -> server (our Rpc)
// chain over loopback endpoints.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <climits>
#include <map>
#include <thread>

#include "kit/scratch.h"
#include "kit/wirepeer.h"
#include "net/netendpoint.h"
#include "rpc/rpcforward.h"
#include "rpctest_helper.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "sys/ticketfile.h"

namespace {

std::string Walk(Rpc *r) {
    StrRef n, v;
    std::string s;
    for (int i = 0; r->GetVar(i, n, v); ++i) s += std::string(n.View()) + "=" + std::string(v.View()) + ";";
    return s;
}

// The server: one command that sends the client a function the relay does
// not know, waits for the acknowledgement (the client's callback arrives
// meanwhile), then releases.
void UserHello(Rpc *r, Error *) {
    TestRpc::Of(r)->Log(Walk(r));
    r->SetVar("", StrRef("g-arg"));
    r->SetVar("greeting", "hi");
    r->SetVar("bin", StrRef("\0\1\2", 3));
    r->InvokeFlowControlled("client-Greeting");
    r->WaitFlowAcks();
    r->Release();
}

void DmAnswer(Rpc *r, Error *) { TestRpc::Of(r)->Log(Walk(r)); }

const RpcFuncTable ServerTable[] = {{"user-hello", UserHello}, {"dm-Answer", DmAnswer}, {nullptr, nullptr}};

// The relay's client side: pass every unknown message to the server; a
// command ("user-") is then relayed until the server releases it.
void RelayCommand(Rpc *r, Error *) {
    RpcForward *f = r->GetForward();
    r->ForwardTo(f->Server());
    StrPtr *func = r->GetVar("func");
    if (func && func->StartsWith("user-", 5)) {
        f->Dispatch();
        r->Release();
    }
}

const RpcFuncTable RelayTable[] = {{"funcHandler", RelayCommand}, {nullptr, nullptr}};

StrBuf Loopback(int port) {
    StrBuf s("tcp:127.0.0.1:");
    s << port;
    return s;
}

// Server, relay and a peer client, each end on its own thread.
struct Chain {
    RpcService serverService;
    RpcService relayIn;
    TestRpc server{&serverService};
    std::thread serverThread, relayThread;
    std::unique_ptr<WirePeer> client;
    int serverPort = -1, relayPort = -1;
    std::string user, ticketFile;

    bool Start(const RpcFuncTable *serverTable) {
        Error e;
        serverService.Dispatcher(serverTable);
        serverService.SetProtocol("server2", "44");
        serverService.SetEndpoint("tcp:127.0.0.1:0", &e);
        serverService.Listen(&e);
        relayIn.SetEndpoint("tcp:127.0.0.1:0", &e);
        relayIn.Listen(&e);
        if (e.Test()) return false;
        serverPort = serverService.GetEndpoint()->GetListenPort();
        relayPort = relayIn.GetEndpoint()->GetListenPort();
        serverThread = std::thread([this] {
            Error se;
            server.Connect(&se);
            if (!se.Test()) server.Dispatch();
        });
        relayThread = std::thread([this] { Relay(); });
        int fd = wire::ConnectLoopback(relayPort);
        if (fd < 0) return false;
        client = std::make_unique<WirePeer>(fd);
        return true;
    }

    void Relay() {
        Error re;
        Rpc fromClient(&relayIn);
        fromClient.Connect(&re);
        RpcService relayOut;
        relayOut.SetEndpoint(Loopback(serverPort), &re);
        Rpc toServer(&relayOut);
        if (!re.Test()) toServer.Connect(&re);
        if (re.Test()) return;
        RpcForward forward(&fromClient, &toServer);
        forward.SetCredentials(StrRef(user), StrRef(ticketFile));
        forward.ClientTables().Add(RelayTable);
        while (!fromClient.Dropped() && !fromClient.IsReleased2()) fromClient.DispatchOne(&forward.ClientTables());
        toServer.Release2();
    }

    void Finish() {
        if (client) client->Send("release2");
        if (relayThread.joinable()) relayThread.join();
        if (serverThread.joinable()) serverThread.join();
    }
    ~Chain() { Finish(); }
};

// A command that sends one message, then waits (until the test has seen
// that message at the client) before it releases.
std::atomic<bool> partSeen{false};

void UserPart(Rpc *r, Error *) {
    r->InvokeOne("client-Part");
    r->FlushTransport();
    for (int i = 0; i < 1000 && !partSeen; i++) usleep(10000);
    r->Release();
}

const RpcFuncTable PartTable[] = {{"user-part", UserPart}, {nullptr, nullptr}};

// What the relay passed on reaches the client while the relay waits for the
// server's next message, not only once its buffer fills or the command ends.
TEST(RpcForward, RelayedMessagesGoOutBeforeTheRelayWaits) {
    partSeen = false;
    Chain c;
    ASSERT_TRUE(c.Start(PartTable));
    WirePeer &client = *c.client;
    ASSERT_TRUE(client.Send("protocol", {{"client", "83"}}));
    ASSERT_TRUE(client.Send("user-part"));
    WireMsg m;
    EXPECT_TRUE(client.WaitFor("client-Part", &m, 5000)) << client.LastError();
    partSeen = true;
    EXPECT_TRUE(client.WaitFor("release", &m, 15000)) << client.LastError();
}

TEST(RpcForward, RelayPassesUnknownFunctionsUnchanged) {
    Chain c;
    ASSERT_TRUE(c.Start(ServerTable));
    WirePeer &client = *c.client;
    ASSERT_TRUE(client.Send("protocol", {{"client", "83"}, {"sndbuf", "1000"}, {"rcvbuf", "1000"}}));
    ASSERT_TRUE(client.Send("user-hello", {{"client", "ws"}, {"x", "1"}}, {"arg1", "arg2"}));

    WireMsg m;
    ASSERT_TRUE(client.Receive(&m)) << client.LastError();
    EXPECT_EQ(m.func, "protocol");   // the server's, relayed
    ASSERT_NE(m.Get("server2"), nullptr);
    EXPECT_EQ(*m.Get("server2"), "44");

    ASSERT_TRUE(client.WaitFor("client-Greeting", &m)) << client.LastError();
    WireVars want = {{"", "g-arg"}, {"greeting", "hi"}, {"bin", std::string("\0\1\2", 3)}, {"func", "client-Greeting"}};
    EXPECT_EQ(m.vars, want);
    ASSERT_TRUE(client.Send("dm-Answer", {{"ok", "yes"}}, {"a"}));

    // The server's flush1 arrives with its himark halved; the peer answers
    // it, the relay passes the answer back, the server releases.
    WireMsg flush;
    ASSERT_TRUE(client.WaitFor("flush1", &flush));
    ASSERT_TRUE(client.WaitFor("release")) << client.LastError();

    // A second command on the same relay: the first release is used up.
    ASSERT_TRUE(client.Send("user-hello", {{"n", "2"}}));
    ASSERT_TRUE(client.WaitFor("client-Greeting", &m)) << client.LastError();
    ASSERT_TRUE(client.WaitFor("release")) << client.LastError();
    c.Finish();

    TestRpc &server = c.server;
    ASSERT_EQ(server.log.size(), 3u);
    EXPECT_EQ(server.log[0], "=arg1;=arg2;client=ws;x=1;func=user-hello;");
    EXPECT_EQ(server.log[1], "=a;ok=yes;func=dm-Answer;");
    EXPECT_EQ(server.log[2], "n=2;func=user-hello;");
    ASSERT_NE(flush.Get("himark"), nullptr);
    EXPECT_EQ(std::stoi(*flush.Get("himark")), server.GetSendHimark() / 2);
    EXPECT_EQ(server.GetUnacknowledged(), 0);
    EXPECT_FALSE(server.Dropped());
    EXPECT_TRUE(server.IsReleased2());
}

// --- Repeated names through the relay -------------------------------------------

// The server echoes what it got with every name twice, built with AddVar.
void UserDup(Rpc *r, Error *) {
    TestRpc::Of(r)->Log(Walk(r));
    StrRef n, v;
    for (int i = 0; r->GetVar(i, n, v); ++i) {
        if (n == "func") continue;
        r->AddVar(n, v);
        r->AddVar(n, v);
    }
    r->Invoke("client-Dup");
    r->Release();
}

const RpcFuncTable DupTable[] = {{"user-dup", UserDup}, {nullptr, nullptr}};

TEST(RpcForward, RelayedMessagesArriveAsTheyWereSent) {
    Chain c;
    ASSERT_TRUE(c.Start(DupTable));
    WirePeer &client = *c.client;
    ASSERT_TRUE(client.Send("protocol", {{"client", "83"}}));
    // Repeated names, positional arguments between them, an empty value.
    WireVars sent = {{"", "a1"}, {"k", "1"}, {"k", "2"}, {"", "a2"}, {"e", ""}, {"k", "3"}, {"func", "user-dup"}};
    ASSERT_TRUE(client.SendRaw(wire::Frame(sent)));
    WireMsg m;
    ASSERT_TRUE(client.WaitFor("client-Dup", &m)) << client.LastError();
    WireVars want;
    for (size_t i = 0; i + 1 < sent.size(); ++i) want.insert(want.end(), {sent[i], sent[i]});
    want.push_back({"func", "client-Dup"});
    EXPECT_EQ(wire::Frame(m.vars), wire::Frame(want));   // byte for byte
    ASSERT_TRUE(client.WaitFor("release")) << client.LastError();
    c.Finish();
    ASSERT_EQ(c.server.log.size(), 1u);
    EXPECT_EQ(c.server.log[0], "=a1;k=1;k=2;=a2;e=;k=3;func=user-dup;");
}

// --- The login challenge through the relay --------------------------------------

const char Challenge[] = "CHALLENGE-0042";
const char Ticket[] = "0123456789ABCDEF0123456789ABCDEF";

void UserLogin(Rpc *r, Error *) {
    r->SetVar("token", Challenge);
    r->SetVar("serverAddress", "master:1666");
    r->SetVar("confirm", "crypto");
    r->InvokeFlowControlled("client-Crypto");
    r->WaitFlowAcks();
    r->Release();
}

void Crypto(Rpc *r, Error *) { TestRpc::Of(r)->Log(Walk(r)); }

const RpcFuncTable LoginTable[] = {{"user-login", UserLogin}, {"crypto", Crypto}, {nullptr, nullptr}};

// What a server computes for hop 0 from the entries it received, written
// here apart from RpcCryptoInfo: MD5 over ["caddr"], the service user, the
// ticket proof, the challenge and daddr0.
std::string Dhash0(const std::string &ticket, const std::string &user, const std::string &host,
                   const std::string &daddr0, bool attack) {
    Mangle m;
    StrBuf scrambled, proof, out;
    Error e;
    m.DoIt(StrRef(ticket), StrRef(user), scrambled, 0, true, &e);
    MD5 p;
    p.Update(scrambled);
    p.Update(StrRef(host));
    p.Final(proof);
    MD5 d;
    if (attack) d.Update(StrRef("caddr"));
    d.Update(StrRef(user));
    d.Update(proof);
    d.Update(StrRef(Challenge));
    d.Update(StrRef(daddr0));
    d.Final(out);
    return std::string(out.View());
}

std::map<std::string, std::string> Vars(const std::string &walk) {
    std::map<std::string, std::string> m;
    size_t at = 0;
    while (at < walk.size()) {
        size_t eq = walk.find('=', at), semi = walk.find(';', at);
        m[walk.substr(at, eq - at)] = walk.substr(eq + 1, semi - eq - 1);
        at = semi + 1;
    }
    return m;
}

TEST(RpcForward, CryptoAnswerCarriesTheHopsEntries) {
    for (bool forged : {false, true}) {
        SCOPED_TRACE(forged ? "client sent its own caddr" : "honest client");
        ScratchDir scratch("q9rpc-crypto");
        std::string dir = scratch.Dir();
        Chain c;
        c.user = "svc";
        c.ticketFile = dir + "/tickets";
        {
            TicketFile tf{StrRef(c.ticketFile)};
            Error e;
            tf.ReplaceTicket(StrRef("master:1666"), StrRef("svc"), StrRef(Ticket), &e);
            ASSERT_FALSE(e.Test());
        }
        ASSERT_TRUE(c.Start(LoginTable));
        WirePeer &client = *c.client;
        ASSERT_TRUE(client.Send("protocol", {{"client", "83"}}));
        ASSERT_TRUE(client.Send("user-login", {{"user", "bob"}}));
        WireMsg m;
        ASSERT_TRUE(client.WaitFor("client-Crypto", &m)) << client.LastError();
        EXPECT_EQ(*m.Get("token"), Challenge);
        std::string dialled = "127.0.0.1:" + std::to_string(c.relayPort);
        WireVars answer = {{"token", "client-proof"}, {"daddr", dialled}};
        if (forged) answer.emplace_back("caddr", "10.9.9.9");
        ASSERT_TRUE(client.Send("crypto", answer));
        ASSERT_TRUE(client.WaitFor("release")) << client.LastError();
        c.Finish();

        ASSERT_EQ(c.server.log.size(), 1u);
        auto v = Vars(c.server.log[0]);
        std::string daddr0 = "127.0.0.1:" + std::to_string(c.serverPort);
        EXPECT_EQ(v["token"], "client-proof");
        EXPECT_EQ(v["daddr"], dialled);
        EXPECT_EQ(v["caddr"], "127.0.0.1");   // the relay's own view, never the client's claim
        EXPECT_EQ(v["daddr0"], daddr0);
        EXPECT_EQ(v["svrname0"], "svc");
        EXPECT_EQ(v.count("attack"), forged ? 1u : 0u);
        if (forged) { EXPECT_EQ(v["attack"], "10.9.9.9"); }
        EXPECT_EQ(v["dhash0"], Dhash0(Ticket, "svc", "127.0.0.1", daddr0, forged));
        // One changed ticket byte no longer passes the server's check.
        std::string other = Ticket;
        other[5] = 'F';
        EXPECT_NE(v["dhash0"], Dhash0(other, "svc", "127.0.0.1", daddr0, forged));
    }
}

// A server's flush1 with a himark past any real buffer size: the relay's
// scaled copy for the client stays a sane positive size.
TEST(RpcForward, HugeServerHimarkIsClampedNotWrapped) {
    int serverPort = 0;
    int listenFd = wire::ListenLoopback(&serverPort);
    ASSERT_GE(listenFd, 0);
    RpcService relayIn;
    Error e;
    relayIn.SetEndpoint("tcp:127.0.0.1:0", &e);
    relayIn.Listen(&e);
    ASSERT_FALSE(e.Test());
    int relayPort = relayIn.GetEndpoint()->GetListenPort();
    std::thread relay([&] {
        Error re;
        Rpc fromClient(&relayIn);
        fromClient.Connect(&re);
        RpcService relayOut;
        relayOut.SetEndpoint(Loopback(serverPort), &re);
        Rpc toServer(&relayOut);
        if (!re.Test()) toServer.Connect(&re);
        if (re.Test()) return;
        RpcForward forward(&fromClient, &toServer);
        forward.DispatchServerOne();
    });
    int cfd = wire::ConnectLoopback(relayPort);
    ASSERT_GE(cfd, 0);
    WirePeer client(cfd);
    int sfd = wire::AcceptOne(listenFd, 5000);
    close(listenFd);
    ASSERT_GE(sfd, 0);
    WirePeer server(sfd);
    ASSERT_TRUE(server.Send("flush1", {{"himark", "9223372036854775807"}, {"fseq", "0"}, {"rseq", "0"}}));
    WireMsg flush;
    bool got = client.WaitFor("flush1", &flush);
    relay.join();
    ASSERT_TRUE(got) << client.LastError();
    ASSERT_NE(flush.Get("himark"), nullptr);
    long long h = std::stoll(*flush.Get("himark"));
    EXPECT_GT(h, 0);
    EXPECT_LE(h, (long long)INT_MAX);
}

}   // namespace
