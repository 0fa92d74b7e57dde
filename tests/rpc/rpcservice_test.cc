// Two of our own processes over a real listening service: the compression
// switch both ways, and the service's endpoint handling.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "kit/wirepeer.h"
#include "net/netendpoint.h"
#include "rpc/msgrpc.h"
#include "rpc/rpc.h"
#include "rpctest_helper.h"

namespace {

void EchoBack(Rpc *r, Error *) {
    r->SetVar("data", *r->GetVar("data"));
    r->Invoke("client-Data");
    r->Release();
}

const RpcFuncTable ChildTable[] = {{"user-echo", EchoBack}, {nullptr, nullptr}};

void GotData(Rpc *r, Error *) { TestRpc::Of(r)->Log(std::string(r->GetVar("data")->View())); }

const RpcFuncTable ParentTable[] = {{"client-Data", GotData}, {nullptr, nullptr}};

TEST(RpcService, CompressionBetweenTwoProcesses) {
    Error e;
    RpcService listening;
    listening.Dispatcher(ChildTable);
    listening.SetEndpoint("tcp:127.0.0.1:0", &e);
    listening.Listen(&e);
    ASSERT_FALSE(e.Test());
    int port = listening.GetEndpoint()->GetListenPort();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Rpc server(&listening);
        Error ce;
        server.Connect(&ce);
        if (ce.Test()) _exit(2);
        server.Dispatch();
        // Released by the parent's "release2", nothing broken.
        _exit(server.IsReleased2() && !server.Dropped() ? 0 : 3);
    }
    listening.Unlisten();

    std::string data;
    while (data.size() < 300000) data += "the quick brown fox jumps over the lazy dog ";
    RpcService connecting;
    connecting.Dispatcher(ParentTable);
    TestRpc client(&connecting);
    int fd = wire::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    TestTransport *t = new TestTransport(fd);
    client.Attach(t);
    client.StartCompression();
    client.SetVar("data", StrRef(data));
    client.Invoke("user-echo");
    client.Dispatch();   // compress2, the data, release
    EXPECT_TRUE(client.IsReleased());
    client.Release2();
    int64_t wireOut = t->wireOut.load(), wireIn = t->wireIn.load();
    client.Disconnect();   // deletes the transport

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(client.log.size(), 1u);
    EXPECT_TRUE(client.log[0] == data);
    // Deflated on the wire in both directions.
    EXPECT_LT(wireOut, (int64_t)data.size() / 10);
    EXPECT_LT(wireIn, (int64_t)data.size() / 10);
}

TEST(RpcService, ConnectWithoutEndpointFails) {
    RpcService s;
    Rpc r(&s);
    Error e;
    r.Connect(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::Unopened));
    r.SetVar("a", "b");
    r.Invoke("anything");
    EXPECT_TRUE(r.GetSendError()->CheckId(MsgRpc::NotConnected));
}

TEST(RpcService, BadPortKeepsOldEndpoint) {
    RpcService s;
    Error e;
    s.SetEndpoint("tcp:127.0.0.1:1667", &e);
    ASSERT_FALSE(e.Test());
    s.SetEndpoint("tcp:host:notaport", &e);
    EXPECT_TRUE(e.Test());
    ASSERT_NE(s.GetEndpoint(), nullptr);
    EXPECT_EQ(s.GetEndpoint()->GetAddress(), "tcp:127.0.0.1:1667");
    EXPECT_FALSE(s.EndpointIsStdio());
}

}  // namespace
