// TCP endpoints and transports over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/msgnet.h"
#include "net/netbuffer.h"
#include "net/netendpoint.h"
#include "net_helper.h"

namespace {

// One loopback connection: the listener and both of its ends, owned together so that a test can
// still ask the listener for its port or accept again. Connected fills it in the order listen,
// connect, accept. A step that fails leaves its pointer null, which is why the tests assert on
// server, and where needed client, before they use them.
struct Pair {
    std::unique_ptr<NetEndPoint> listener;
    std::unique_ptr<NetTransport> server;
    std::unique_ptr<NetTransport> client;
};

// Connects a client to a fresh listener on addr; "%d" in connectFmt is
// replaced by the listener's port.
Pair Connected(const char *listenAddr, const char *connectFmt) {
    Pair p;
    p.listener = ListenOn(listenAddr);
    // No listener means no port to connect to, so both ends stay null and the caller's assertion
    // ends the test.
    if (!p.listener) return p;
    Error e;
    std::unique_ptr<NetEndPoint> c = EndPointTo(connectFmt, *p.listener, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // for a listening socket by itself. Accept then finds the connection already queued.
    p.client = c->Connect(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    p.server = p.listener->Accept(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return p;
}

TEST(NetTcp, ExchangeAndAddresses) {
    Pair p = Connected("127.0.0.1:0", "127.0.0.1:%d");
    ASSERT_TRUE(p.client && p.server);
    Error e;
    ASSERT_TRUE(p.client->SendAll("hello", 5, &e));
    char buf[5];
    ASSERT_TRUE(p.server->ReceiveAll(buf, 5, &e));
    EXPECT_EQ(std::string(buf, 5), "hello");

    int port = p.listener->GetListenPort();
    StrBuf a;
    // An accepted socket keeps the listener's port as its local port, so the server's own address
    // and the client's peer address are the same text. The client's own port is picked by the
    // system, so the server's view of its peer is compared without a port.
    p.server->GetAddress(NAF_PORT, a);
    EXPECT_EQ(std::string(a.Text()), "127.0.0.1:" + std::to_string(port));
    p.client->GetPeerAddress(NAF_PORT, a);
    EXPECT_EQ(std::string(a.Text()), "127.0.0.1:" + std::to_string(port));
    p.server->GetPeerAddress(NAF_NUMERIC, a);
    EXPECT_STREQ(a.Text(), "127.0.0.1");
    EXPECT_FALSE(p.server->IsSockIPv6());
    EXPECT_GT(p.server->GetRecvBuffering(), 0);
    EXPECT_GT(p.server->GetSendBuffering(), 0);
    StrBuf fp;
    // A plain TCP connection has no peer key and no encryption: the fingerprint call returns false
    // and the encryption type leaves the text empty.
    EXPECT_FALSE(p.server->GetPeerFingerprint(fp));
    p.server->GetEncryptionType(fp);
    EXPECT_TRUE(fp.IsEmpty());
}

TEST(NetTcp, SocketBufferSizesAreApplied) {
    Error e;
    std::unique_ptr<NetEndPoint> l(NetEndPoint::Create(StrRef("127.0.0.1:0"), &e));
    // The sizes are set before Listen, and on the client before Connect. The accepted transport
    // never gets a call of its own, so the checks on it show that the listener's sizes carry over
    // to its connections.
    l->SetBufferSizes(8192, 8192);
    l->Listen(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::unique_ptr<NetEndPoint> c = EndPointTo("127.0.0.1:%d", *l, &e);
    c->SetBufferSizes(8192, 8192);
    std::unique_ptr<NetTransport> client = c->Connect(&e);
    std::unique_ptr<NetTransport> server = l->Accept(&e);
    ASSERT_TRUE(client && server) << ErrorText(e);
    // The system may round up (Linux doubles), but stays well below its
    // defaults of 16 KB send and 128 KB receive and more.
    for (NetTransport *t : {client.get(), server.get()}) {
        EXPECT_GE(t->GetRecvBuffering(), 8192);
        // Doubling 8192 gives 16384, and another 4096 is allowed for rounding, so up to 20480
        // passes. A socket left at a default of 128 KB would fail.
        EXPECT_LE(t->GetRecvBuffering(), 16384 + 4096);
        EXPECT_GE(t->GetSendBuffering(), 8192);
        EXPECT_LE(t->GetSendBuffering(), 16384 + 4096);
    }
}

TEST(NetTcp, IPv6AndDualStack) {
    if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    {
        Pair p = Connected("tcp6:[::1]:0", "tcp6:[::1]:%d");
        ASSERT_TRUE(p.server);
        StrBuf a;
        // Even without a port the IPv6 address is written in brackets.
        p.server->GetPeerAddress(NAF_NUMERIC, a);
        EXPECT_STREQ(a.Text(), "[::1]");
        EXPECT_TRUE(p.server->IsSockIPv6());
    }
    {
        // "tcp64" with no host listens on both families; an IPv4 client
        // shows as IPv4, not as ::ffff:127.0.0.1.
        Pair p = Connected("tcp64::0", "tcp4:127.0.0.1:%d");
        ASSERT_TRUE(p.server);
        StrBuf a;
        p.server->GetPeerAddress(NAF_NUMERIC, a);
        EXPECT_STREQ(a.Text(), "127.0.0.1");
        // The family reported is that of the peer, not of the listening socket, which here serves
        // both.
        EXPECT_FALSE(p.server->IsSockIPv6());
    }
    {
        // "tcp6" is IPv6 only. The same port number is free for IPv4, so
        // another test could be listening there: this one holds it (bound,
        // not listening) for the check.
        std::unique_ptr<NetEndPoint> l;
        int held = -1;
        // Each try takes a new listener, and with it a new port, because another process may hold
        // the IPv4 side of the current one. The test gives up after 20 ports.
        for (int tries = 0; tries < 20 && held < 0; ++tries) {
            l = ListenOn("tcp6::0");
            ASSERT_TRUE(l);
            held = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)l->GetListenPort());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A successful bind also shows that the listener left IPv4 alone: had it taken both
            // families, the port would be in use here on each try and held would stay -1.
            if (bind(held, (sockaddr *)&a, sizeof(a)) != 0) {
                close(held);
                held = -1;
            }
        }
        ASSERT_GE(held, 0);
        Error e;
        std::unique_ptr<NetEndPoint> c = EndPointTo("tcp4:127.0.0.1:%d", *l, &e);
        std::unique_ptr<NetTransport> t = c->Connect(&e);
        // A port that is bound but not listening refuses connections, so this fails at once and
        // cannot reach a stranger's server.
        EXPECT_TRUE(e.Test());
        EXPECT_TRUE(e.CheckId(MsgNet::ConnectFailed));
        close(held);
    }
}

TEST(NetTcp, GetAddrInfoFollowsThePrefix) {
    struct Case {
        const char *port;
        const char *first;   // numeric text of the first address
        bool v6needed;
    } cases[] = {
        // clang-format off
        {"127.0.0.1:5", "127.0.0.1:5", false},
        {"tcp4:localhost:5", "127.0.0.1:5", false},
        {"tcp6:[::1]:5", "[::1]:5", true},
        {"tcp64:[::1]:5", "[::1]:5", true},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        // Only the rows that need IPv6 are skipped on a host without it; the IPv4 rows still run.
        if (c.v6needed && !HaveIPv6Loopback()) continue;
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef(c.port), &e));
        NetAddrInfo ai;
        // Create returns the base type. The cast holds because the ports in the table all name TCP
        // endpoints.
        ASSERT_TRUE(NetTcpEndPoint::GetAddrInfo((NetTcpEndPoint *)ep.get(), 0, 0, &ai, &e)) << ErrorText(e);
        ASSERT_FALSE(ai.entries.empty());
        StrBuf text;
        ai.entries[0].Format(NAF_PORT, text);
        EXPECT_STREQ(text.Text(), c.first);
        // How many addresses follow the first depends on the host's resolver, so the rest are only
        // required to format as real addresses.
        for (const NetAddrInfo::Entry &en : ai.entries) {
            en.Format(NAF_NUMERIC, text);
            EXPECT_NE(std::string(text.Text()), "unknown");
        }
    }
    Error e;
    // An IPv6 literal under an IPv4-only prefix has no usable address. The lookup must fail rather
    // than ignore the prefix.
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef("tcp4:[::1]:5"), &e));
    NetAddrInfo ai;
    EXPECT_FALSE(NetTcpEndPoint::GetAddrInfo((NetTcpEndPoint *)ep.get(), 0, 0, &ai, &e));
    EXPECT_TRUE(e.Test());

    // Accepting on an endpoint that does not listen is an error, not a hang.
    e.Clear();
    std::unique_ptr<NetEndPoint> idle(NetEndPoint::Create(StrRef("127.0.0.1:0"), &e));
    EXPECT_EQ(idle->Accept(&e), nullptr);
    EXPECT_TRUE(e.CheckId(MsgNet::NotListening));
}

TEST(NetTcp, ErrorsCarryTheAddress) {
    std::unique_ptr<NetEndPoint> l = ListenOn("127.0.0.1:0");
    char addr[64];
    snprintf(addr, sizeof(addr), "127.0.0.1:%d", l->GetListenPort());

    Error e;
    std::unique_ptr<NetEndPoint> again(NetEndPoint::Create(StrRef(addr), &e));
    // The first listener still holds this port, so bind fails. The message must name both the
    // operation with its address and the system call that failed.
    again->Listen(&e);
    ASSERT_TRUE(e.Test());
    std::string msg = ErrorText(e);
    EXPECT_NE(msg.find(std::string("Listen ") + addr + " failed."), std::string::npos) << msg;
    EXPECT_NE(msg.find("bind: "), std::string::npos) << msg;

    // With the listener gone nobody answers on the port. The endpoint whose Listen failed is then
    // used to connect, and this time the refusal must name connect and the same address.
    l->Unlisten();
    e.Clear();
    std::unique_ptr<NetTransport> t = again->Connect(&e);
    ASSERT_TRUE(e.Test());
    msg = ErrorText(e);
    EXPECT_NE(msg.find(std::string("Connect to ") + addr + " failed."), std::string::npos) << msg;
    EXPECT_NE(msg.find("connect: "), std::string::npos) << msg;

    e.Clear();
    // The top-level domain "invalid" is reserved and never resolves, so this tests a failed
    // lookup, not a failed connection.
    std::unique_ptr<NetEndPoint> bad(NetEndPoint::Create(StrRef("nosuchhost.invalid:1"), &e));
    t = bad->Connect(&e);
    EXPECT_TRUE(e.CheckId(MsgNet::HostUnknown)) << ErrorText(e);
}

// Known addresses are tried first; when none answers, the host is looked
// up anew and the addresses that answered become the known ones.
TEST(NetTcp, KnownAddressesFirstThenAFreshLookup) {
    std::unique_ptr<NetEndPoint> live = ListenOn("127.0.0.1:0");
    // Both listeners are open at the same time, which guarantees two different ports.
    std::unique_ptr<NetEndPoint> gone = ListenOn("127.0.0.1:0");
    char liveAddr[64], goneAddr[64];
    snprintf(liveAddr, sizeof(liveAddr), "127.0.0.1:%d", live->GetListenPort());
    snprintf(goneAddr, sizeof(goneAddr), "127.0.0.1:%d", gone->GetListenPort());
    Error e;
    // Resolves an address without connecting, to make the lists that the table hands out as known
    // addresses.
    auto lookUp = [&](const char *addr) {
        NetAddrInfo ai;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef(addr), &e));
        EXPECT_TRUE(NetTcpEndPoint::GetAddrInfo((NetTcpEndPoint *)ep.get(), 0, 0, &ai, &e)) << ErrorText(e);
        return ai;
    };
    const NetAddrInfo stale = lookUp(goneAddr), fresh = lookUp(liveAddr), none;
    // Closed only after its port has been read. From here on goneAddr refuses connections, which
    // makes the stale list stale.
    gone->Unlisten();

    struct Case {
        const char *what;
        const char *connectTo;
        const NetAddrInfo &known;
        bool connects;
    } cases[] = {
        {"nothing known: looked up", liveAddr, none, true},
        // The name would lead to the closed port: the known address is used.
        {"known addresses are used first", goneAddr, fresh, true},
        {"a stale known address, the lookup finds the server", liveAddr, stale, true},
        {"a stale known address and nothing else", goneAddr, stale, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        e.Clear();
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef(c.connectTo), &e));
        NetTcpEndPoint *tcp = (NetTcpEndPoint *)ep.get();
        tcp->SetKnownAddresses(c.known);
        std::unique_ptr<NetTransport> t = tcp->Connect(&e);
        // In the third row the known address is refused and the lookup of liveAddr then succeeds.
        // In the last row the known address and the lookup both lead to the closed port, so
        // Connect fails.
        EXPECT_EQ(t != nullptr, c.connects) << ErrorText(e);
        if (!c.connects) {
            EXPECT_TRUE(e.CheckId(MsgNet::ConnectFailed)) << ErrorText(e);
            continue;
        }
        // Taking the connection off the queue proves that this row reached the live listener, and
        // keeps the next row from accepting it instead.
        std::unique_ptr<NetTransport> accepted = live->Accept(&e);
        EXPECT_TRUE(accepted) << ErrorText(e);
        // Whatever the list held before, it now has just the address that answered: the empty list
        // gained it, and the stale entry was replaced.
        ASSERT_EQ(tcp->KnownAddresses().entries.size(), 1u);
        StrBuf now;
        tcp->KnownAddresses().entries[0].Format(NAF_PORT, now);
        EXPECT_STREQ(now.Text(), liveAddr);
    }
}

TEST(NetTcp, PeerGoneAndEndOfInput) {
    Pair p = Connected("127.0.0.1:0", "127.0.0.1:%d");
    ASSERT_TRUE(p.server);
    EXPECT_TRUE(p.server->IsAlive());
    Error e;
    p.client->SendAll("x", 1, &e);
    // Unread data is not a dead peer.
    EXPECT_TRUE(p.server->IsAlive());
    p.client->Close();
    char buf[4];
    // The byte sent before the close is still delivered, and Receive returns 1 without waiting to
    // fill all four.
    EXPECT_EQ(p.server->Receive(buf, 4, &e), 1);
    EXPECT_FALSE(p.server->IsAlive());
    // End of input is 0 without an error for Receive, but ReceiveAll was promised four bytes and
    // reports the missing ones as PartnerExited.
    EXPECT_EQ(p.server->Receive(buf, 4, &e), 0);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(p.server->ReceiveAll(buf, 4, &e));
    EXPECT_TRUE(e.CheckId(MsgNet::PartnerExited));
}

// A requester that goes away after a while.
struct Deadline : KeepAlive {
    std::chrono::steady_clock::time_point end;
    // The steady clock keeps a change of the system time from moving the deadline.
    explicit Deadline(int ms) : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    bool IsAlive() override { return std::chrono::steady_clock::now() < end; }
    // Far shorter than the base class's 500, so a waiting Receive notices the deadline soon after
    // it passes.
    int PollInterval() override { return 20; }
};

TEST(NetTcp, KeepAliveBreaksALongReceive) {
    Pair p = Connected("127.0.0.1:0", "127.0.0.1:%d");
    ASSERT_TRUE(p.server);
    Deadline ka(150);
    p.server->SetBreak(&ka);
    auto start = std::chrono::steady_clock::now();
    Error e;
    char c;
    // The client sends nothing and stays connected, so only the keep-alive can end this wait. The
    // result is -1, distinct from the 0 of end of input.
    EXPECT_EQ(p.server->Receive(&c, 1, &e), -1);
    EXPECT_TRUE(e.CheckId(MsgNet::KeepAliveBroken));
    // The limit is generous next to the 150 ms deadline, so a busy machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // A transport is a keep-alive itself: another wait breaks on it.
    Pair q = Connected("127.0.0.1:0", "127.0.0.1:%d");
    // Closing p.server makes p.client see a dead peer. That breaks the wait on q, although q's own
    // client is still connected.
    q.server->SetBreak(p.client.get());
    p.server->Close();
    e.Clear();
    EXPECT_EQ(q.server->Receive(&c, 1, &e), -1);
    EXPECT_TRUE(e.CheckId(MsgNet::KeepAliveBroken));

    KeepAlive base;
    EXPECT_TRUE(base.IsAlive());
    EXPECT_EQ(base.PollInterval(), 500);
}

TEST(NetTcp, BothSidesWritingLargeAmountsDoNotDeadlock) {
    // Each side writes 8 MB before reading anything: far more than the
    // socket buffers hold. Buffered flushes read while they write.
    Pair p = Connected("127.0.0.1:0", "127.0.0.1:%d");
    ASSERT_TRUE(p.server);
    // 8388608 bytes, which is exactly 128 chunks of 64 KB, so the send loop hits the total without
    // overshooting.
    const int total = 8 << 20;
    auto side = [total](NetTransport *raw, char seed, bool *ok) {
        NetBuffer b(raw);
        std::string chunk(64 * 1024, seed);
        Error e;
        for (int sent = 0; sent < total; sent += (int)chunk.size()) b.Send(chunk.data(), (int)chunk.size(), &e);
        b.Flush(&e);
        std::string got;
        char buf[65536];
        while ((int)got.size() < total && !e.Test()) {
            int n = b.Receive(buf, sizeof(buf), &e);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        // Each side must receive only the other's letter, so bytes that were mixed up or echoed
        // back are caught as well as lost ones.
        char other = seed == 'a' ? 'b' : 'a';
        *ok = !e.Test() && (int)got.size() == total && got.find_first_not_of(other) == std::string::npos;
        b.Close();
        // The buffer owned the transport.
    };
    bool okA = false, okB = false;
    // The two sides must run at the same time, since each one's flush depends on the other
    // reading. The results are looked at only after the join, so the flags need no lock.
    std::thread t([&] { side(p.client.release(), 'a', &okA); });
    side(p.server.release(), 'b', &okB);
    t.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
}

}   // namespace
