// A client (the independent peer) -> relay (RpcForward) -> server (our Rpc)
// chain over loopback endpoints.
#include <gtest/gtest.h>

#include <thread>

#include "kit/wirepeer.h"
#include "net/netendpoint.h"
#include "rpc/rpcforward.h"
#include "rpctest_helper.h"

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

TEST(RpcForward, RelayPassesUnknownFunctionsUnchanged) {
    Error e;
    RpcService serverService;
    serverService.Dispatcher(ServerTable);
    serverService.SetProtocol("server2", "44");
    serverService.SetEndpoint("tcp:127.0.0.1:0", &e);
    serverService.Listen(&e);
    ASSERT_FALSE(e.Test());
    int serverPort = serverService.GetEndpoint()->GetListenPort();

    RpcService relayIn;
    relayIn.SetEndpoint("tcp:127.0.0.1:0", &e);
    relayIn.Listen(&e);
    ASSERT_FALSE(e.Test());
    int relayPort = relayIn.GetEndpoint()->GetListenPort();

    TestRpc server(&serverService);
    std::thread serverThread([&] {
        Error se;
        server.Connect(&se);
        if (!se.Test()) server.Dispatch();
    });

    std::thread relayThread([&] {
        Error re;
        Rpc fromClient(&relayIn);
        fromClient.Connect(&re);
        RpcService relayOut;
        relayOut.SetEndpoint(Loopback(serverPort), &re);
        Rpc toServer(&relayOut);
        if (!re.Test()) toServer.Connect(&re);
        if (re.Test()) return;
        RpcForward forward(&fromClient, &toServer);
        forward.ClientTables().Add(RelayTable);
        while (!fromClient.Dropped() && !fromClient.IsReleased2()) fromClient.DispatchOne(&forward.ClientTables());
        toServer.Release2();
    });

    int fd = wire::ConnectLoopback(relayPort);
    ASSERT_GE(fd, 0);
    WirePeer client(fd);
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
    ASSERT_TRUE(client.Send("release2"));
    relayThread.join();
    serverThread.join();

    ASSERT_EQ(server.log.size(), 2u);
    EXPECT_EQ(server.log[0], "=arg1;=arg2;client=ws;x=1;func=user-hello;");
    EXPECT_EQ(server.log[1], "=a;ok=yes;func=dm-Answer;");
    ASSERT_NE(flush.Get("himark"), nullptr);
    EXPECT_EQ(std::stoi(*flush.Get("himark")), server.GetSendHimark() / 2);
    EXPECT_EQ(server.GetUnacknowledged(), 0);
    EXPECT_FALSE(server.Dropped());
    EXPECT_TRUE(server.IsReleased2());
}

}  // namespace
