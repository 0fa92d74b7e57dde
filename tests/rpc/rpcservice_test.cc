// Two of our own processes over a real listening service: the compression
// switch both ways, and the service's endpoint handling.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kit/scratch.h"
#include "kit/wirepeer.h"
#include "net/msgnet.h"
#include "net/netendpoint.h"
#include "net/netssl.h"
#include "net/netsslcredentials.h"
#include "net/nettrust.h"
#include "rpc/msgrpc.h"
#include "rpc/rpc.h"
#include "rpctest_helper.h"

namespace {

// Runs in the child: sends the caller's data back as client-Data, then releases, which lets the
// parent's Dispatch return.
void EchoBack(Rpc *r, Error *) {
    r->SetVar("data", *r->GetVar("data"));
    r->Invoke("client-Data");
    r->Release();
}

const RpcFuncTable ChildTable[] = {{"user-echo", EchoBack}, {nullptr, nullptr}};

// Of is an unchecked static_cast, so this table may only serve an Rpc that really is a TestRpc.
void GotData(Rpc *r, Error *) { TestRpc::Of(r)->Log(std::string(r->GetVar("data")->View())); }

const RpcFuncTable ParentTable[] = {{"client-Data", GotData}, {nullptr, nullptr}};

TEST(RpcService, CompressionBetweenTwoProcesses) {
    Error e;
    RpcService listening;
    listening.Dispatcher(ChildTable);
    // Port 0 lets the system choose a free port; the real number can be read only after Listen.
    listening.SetEndpoint("tcp:127.0.0.1:0", &e);
    listening.Listen(&e);
    ASSERT_FALSE(e.Test());
    int port = listening.GetEndpoint()->GetListenPort();

    // Forking after Listen means the child inherits a socket that is already listening, so the
    // parent can connect at once without waiting for the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Rpc server(&listening);
        Error ce;
        server.Connect(&ce);
        // The child leaves through _exit so that it never returns into the test runner it was
        // forked from. Code 2 means the connect failed, 3 an unclean end.
        if (ce.Test()) _exit(2);
        server.Dispatch();
        // Released by the parent's "release2", nothing broken.
        _exit(server.IsReleased2() && !server.Dropped() ? 0 : 3);
    }
    // The child has its own copy of the listening socket, so the parent can give up this one.
    listening.Unlisten();

    std::string data;
    while (data.size() < 300000) data += "the quick brown fox jumps over the lazy dog ";
    RpcService connecting;
    connecting.Dispatcher(ParentTable);
    TestRpc client(&connecting);
    int fd = wire::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    TestTransport *t = new TestTransport(fd);
    // The unique_ptr hands ownership to the client; t is kept only to read the byte counters.
    client.Attach(std::unique_ptr<NetTransport>(t));
    client.StartCompression();
    client.SetVar("data", StrRef(data));
    client.Invoke("user-echo");
    client.Dispatch();   // compress2, the data, release
    EXPECT_TRUE(client.IsReleased());
    client.Release2();
    // Copy the counters here, because t dangles once Disconnect has deleted the transport.
    int64_t wireOut = t->wireOut.load(), wireIn = t->wireIn.load();
    EXPECT_TRUE(client.Disconnect());    // deletes the transport
    EXPECT_FALSE(client.Disconnect());   // nothing left to close

    int status = 0;
    // Wait for the child before judging its exit status; this also reaps it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(client.log.size(), 1u);
    EXPECT_TRUE(client.log[0] == data);
    // Deflated on the wire in both directions.
    EXPECT_LT(wireOut, (int64_t)data.size() / 10);
    // The phrase is 44 bytes, so the loop stops after 6819 copies at 300036 bytes, and each
    // direction must stay below 30003.
    EXPECT_LT(wireIn, (int64_t)data.size() / 10);
}

TEST(RpcService, ConnectWithoutEndpointFails) {
    RpcService s;
    Rpc r(&s);
    Error e;
    r.Connect(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::Unopened));
    r.SetVar("a", "b");
    // Invoke takes no Error, so a failure to send is kept in the Rpc and read through
    // GetSendError.
    r.Invoke("anything");
    EXPECT_TRUE(r.GetSendError()->CheckId(MsgRpc::NotConnected));
}

TEST(RpcService, BadPortKeepsOldEndpoint) {
    RpcService s;
    Error e;
    s.SetEndpoint("tcp:127.0.0.1:1667", &e);
    ASSERT_FALSE(e.Test());
    // A refused address must leave the earlier endpoint in place, not an empty or half-changed
    // service.
    s.SetEndpoint("tcp:host:notaport", &e);
    EXPECT_TRUE(e.Test());
    ASSERT_NE(s.GetEndpoint(), nullptr);
    EXPECT_EQ(s.GetEndpoint()->GetAddress(), "tcp:127.0.0.1:1667");
    EXPECT_FALSE(s.EndpointIsStdio());
}

// A listening TLS service with fresh credentials in a private directory.
struct TlsService {
    ScratchDir scratch{"q9rpc-tls"};   // first: it outlives the service
    RpcService service;
    // Initialised from scratch, so it has to be declared after it.
    std::string dir = scratch.Dir();
    // A constructor cannot return an error: the port stays -1 unless the setup gets through
    // Listen, and tests check for a port above 0 first.
    int port = -1;

    TlsService() {
        Error e;
        NetSslCredentials cred;
        cred.SetDir(StrRef(dir));
        cred.Generate(&e);
        service.SetEndpoint("ssl:127.0.0.1:0", &e);
        if (e.Test()) return;
        // The cast relies on the ssl: prefix above having made a NetSslEndPoint. The directory is
        // set before Listen so that the fresh credentials are the ones used.
        static_cast<NetSslEndPoint *>(service.GetEndpoint())->SetCredentialsDir(StrRef(dir));
        service.Listen(&e);
        if (!e.Test()) port = service.GetEndpoint()->GetListenPort();
    }
};

// Reports the encryption as the server's side sees it, so that the client can check both ends.
void Hello(Rpc *r, Error *) {
    StrBuf enc;
    r->GetEncryptionType(enc);
    r->SetVar("enc", enc);
    r->Invoke("client-Hello");
    r->Release();
}

const RpcFuncTable HelloTable[] = {{"user-hello", Hello}, {nullptr, nullptr}};

void GotHello(Rpc *r, Error *) { TestRpc::Of(r)->Log(std::string(r->GetVar("enc")->View())); }

const RpcFuncTable GotHelloTable[] = {{"client-Hello", GotHello}, {nullptr, nullptr}};

TEST(RpcService, TlsConnectionCarriesMessages) {
    TlsService tls;
    ASSERT_GT(tls.port, 0);
    tls.service.Dispatcher(HelloTable);
    Rpc server(&tls.service);
    // The server needs its own thread because the handshake takes both ends working at the same
    // time.
    std::thread t([&] {
        Error e;
        server.Connect(&e);
        Error peek;
        server.CheckPeekProtocol(&peek);
        if (!e.Test() && !peek.Test()) server.Dispatch();
    });
    RpcService cs;
    cs.Dispatcher(GotHelloTable);
    Error e;
    cs.SetEndpoint(StrBuf("ssl:127.0.0.1:") << tls.port, &e);
    TestRpc client(&cs);
    client.Connect(&e);
    client.DoHandshake(&e);
    ASSERT_FALSE(e.Test());
    client.Invoke("user-hello");
    client.Dispatch();
    client.Release2();
    // Push the release out before joining: the server thread ends only when its Dispatch returns.
    client.FlushTransport();
    t.join();
    ASSERT_EQ(client.log.size(), 1u);
    EXPECT_FALSE(client.log[0].empty());   // the server saw a cipher
    StrBuf enc;
    client.GetEncryptionType(enc);
    EXPECT_FALSE(enc.IsEmpty());
    // Read after the join, so the server thread no longer touches this Rpc.
    EXPECT_TRUE(server.IsReleased2());
}

TEST(RpcService, PlainClientAtTlsAddressIsToldWhy) {
    TlsService tls;
    ASSERT_GT(tls.port, 0);
    int fd = wire::ConnectLoopback(tls.port);
    ASSERT_GE(fd, 0);
    WirePeer peer(fd);
    // One thread is enough here: the system completes the connection and holds these bytes until
    // the server accepts below.
    ASSERT_TRUE(peer.Send("protocol", {{"client", "83"}}));
    Rpc server(&tls.service);
    Error e;
    server.Connect(&e);
    EXPECT_TRUE(e.CheckId(MsgNet::SslPlainClient));
    Error peek;
    server.CheckPeekProtocol(&peek);
    EXPECT_TRUE(peek.CheckId(MsgNet::SslPlainClient));
    // The same Error carries two messages: what went wrong, and the advice about the address
    // prefix.
    EXPECT_TRUE(peek.CheckId(MsgNet::SslAddPrefix));
    // The connection still works in plain mode, to tell the client.
    server.SetVar("fmt0", "Failed client connect, server using SSL.");
    server.InvokeOne("client-Message");
    server.FlushTransport();
    WireMsg m;
    ASSERT_TRUE(peer.WaitFor("client-Message", &m)) << peer.LastError();
    EXPECT_EQ(*m.Get("fmt0"), "Failed client connect, server using SSL.");
}

TEST(RpcService, TlsClientAtPlainAddressIsRefused) {
    Error e;
    RpcService s;
    s.SetEndpoint("tcp:127.0.0.1:0", &e);
    s.Listen(&e);
    ASSERT_FALSE(e.Test());
    int fd = wire::ConnectLoopback(s.GetEndpoint()->GetListenPort());
    ASSERT_GE(fd, 0);
    WirePeer peer(fd);
    // The length is given because the fourth byte is zero and would end a C string early.
    ASSERT_TRUE(peer.SendRaw(std::string("\x16\x03\x01\x00\x10", 5)));
    Rpc server(&s);
    server.Connect(&e);
    ASSERT_FALSE(e.Test());
    // Connect succeeds at a plain address; the mismatch shows only when the first bytes are peeked
    // at.
    server.CheckPeekProtocol(&e);
    EXPECT_TRUE(e.CheckId(MsgRpc::TlsClientOnPlain));
}

TEST(RpcService, VerifyServerKeyAgainstTrustFile) {
    TlsService tls;
    ASSERT_GT(tls.port, 0);
    Rpc server(&tls.service);
    std::thread t([&] {
        Error e;
        server.Connect(&e);
        if (!e.Test()) server.Dispatch();
    });
    RpcService cs;
    Error e;
    cs.SetEndpoint(StrBuf("ssl:127.0.0.1:") << tls.port, &e);
    Rpc client(&cs);
    client.Connect(&e);
    client.DoHandshake(&e);
    ASSERT_FALSE(e.Test());

    StrBuf fp, address;
    ASSERT_TRUE(client.GetTransport()->GetPeerFingerprint(fp));
    // The trust entry is filed under the address the client's own transport reports for the
    // server.
    client.GetTransport()->GetPeerAddress(NAF_PORT, address);
    StrBuf trust(StrRef(tls.dir));
    trust << "/trust.txt";
    StrBuf other("00");
    // Starting at 1 gives 20 pairs in all, 59 characters, a fingerprint that differs from the
    // server's.
    for (int i = 1; i < 20; ++i) other << ":00";

    struct Case {
        const char *what;
        const StrPtr *entry;   // fingerprint stored, null for none
        const ErrorId *want;
    };
    const Case cases[] = {
        // clang-format off
        {"no entry", nullptr, &MsgNet::TrustUnknown},
        {"different key", &other, &MsgNet::TrustChanged},
        {"same key", &fp, nullptr},
        // clang-format on
    };
    // The cases share one trust file, so each sets or removes the entry itself and does not depend
    // on what the last one left.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        NetSslTrust file;
        Error fe;
        file.Load(trust, &fe);
        if (c.entry) file.Set(address, *c.entry);
        else file.Remove(address);
        file.Save(&fe);
        // Load and Save share this Error, so the first pass also requires that loading a file not
        // yet written is no failure.
        ASSERT_FALSE(fe.Test());
        Error ve;
        Rpc::VerifyServerKey(&client, &ve, trust);
        if (c.want) EXPECT_TRUE(ve.CheckId(*c.want));
        else EXPECT_FALSE(ve.Test());
    }
    // The connection is released only now, since every case checks the key of this live peer.
    client.Release2();
    client.FlushTransport();
    t.join();

    // A plain connection has no key to check.
    int a, b;
    ASSERT_TRUE(LoopbackPair(&a, &b));
    // No traffic is needed, so the far end can go at once.
    close(b);
    RpcService ps;
    Rpc plain(&ps);
    plain.Attach(std::make_unique<TestTransport>(a));
    Error pe;
    Rpc::VerifyServerKey(&plain, &pe, trust);
    EXPECT_FALSE(pe.Test());
}

TEST(RpcService, EndpointKinds) {
    struct Case {
        const char *port;
        bool stdio;
    };
    // Every command transport serves a single connection.
    const Case cases[] = {{"rsh", true}, {"jsh", true}, {"rsh:cat", true}, {"tcp:127.0.0.1:1666", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        RpcService s;
        Error e;
        s.SetEndpoint(c.port, &e);
        ASSERT_FALSE(e.Test());
        // A bare rsh or jsh, with no command after it, must count as stdio too.
        EXPECT_EQ(s.EndpointIsStdio(), c.stdio);
    }
}

void Mine(Rpc *r, Error *) { TestRpc::Of(r)->Log(std::string(r->GetVar("x")->View())); }

const RpcFuncTable MineTable[] = {{"mine", Mine}, {nullptr, nullptr}};

// Over a command pipe whose command echoes: our own messages come back,
// the automatic protocol first, and are dispatched like any peer's.
TEST(RpcService, ConnectThroughCommandPipe) {
    RpcService s;
    s.Dispatcher(MineTable);
    Error e;
    s.SetEndpoint("rsh:cat", &e);
    TestRpc r(&s);
    r.Connect(&e);
    ASSERT_FALSE(e.Test());
    r.SetVar("x", "back");
    r.Invoke("mine");
    // The release comes back through the pipe as well, after the message, and ends our own
    // Dispatch.
    r.Release();
    r.Dispatch();
    EXPECT_TRUE(r.IsReleased());
    EXPECT_FALSE(r.Dropped());
    // Comparing the whole log also proves that the message was dispatched exactly once.
    EXPECT_EQ(r.log, std::vector<std::string>{"back"});
    EXPECT_GT(r.GetSendHimark(), 0);   // our own protocol set the marks
}

}   // namespace
