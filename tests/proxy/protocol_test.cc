// The proxy protocol against a scripted server in the server's place: the
// server levels it serves, the refusals, the variables it adds and the
// messages it keeps to itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/testclient.h"
#include "net/msgnet.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::ScriptedServer;
using kit::TestClient;

namespace {

using pxtest::Scripted;
using pxtest::Take;

struct LevelCase {
    const char *name;
    // Variables the scripted server gives in its protocol reply, from which the proxy judges the
    // server.
    WireVars protocol;
    const char *refusal;   // null: accepted
};

class ServerLevels : public ::testing::TestWithParam<LevelCase> {};

// The row's refusal decides both the server's script and the expectations, so the two branches on
// it have to stay in step.
TEST_P(ServerLevels, AreServedOrRefused) {
    const LevelCase &lc = GetParam();
    Scripted s(lc.protocol);
    // The client's command reaches the server in the refused rows as well, so the script takes it
    // before the two cases part.
    s.srv.Do(Take("protocol")).Do(Take("user-info"));
    // After a refusal the server still releases the command, and the proxy then ends that
    // connection with release2.
    if (lc.refusal) s.srv.Release().Do(Take("release2"));
    else s.srv.Send("client-Message", {{"code0", "285220867"}, {"fmt0", "hello"}}).Release();
    ASSERT_TRUE(s.Start()) << s.proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.proxy.Port()));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    if (lc.refusal) {
        EXPECT_TRUE(r.HasMessage(lc.refusal)) << r.Describe();
        EXPECT_NE(r.Find("release2"), nullptr) << r.Describe();
        // A refused client is not told of a proxy at all, while an accepted one finds the variable
        // in the reply with the value 9.
        EXPECT_EQ(c.ServerVar("proxy"), nullptr);
    } else {
        EXPECT_TRUE(r.HasMessage("hello")) << r.Describe();
        ASSERT_NE(c.ServerVar("proxy"), nullptr);
        EXPECT_EQ(*c.ServerVar("proxy"), "9");
        EXPECT_NE(r.Find("release"), nullptr);
    }
}

// Levels 13 and 14 stand on either side of the limit, and a reply without server2 is treated like
// one that is too old. In the last row level 44 would be accepted, but the proxy variable in the
// reply shows another proxy there, and that is refused.
INSTANTIATE_TEST_SUITE_P(Table, ServerLevels,
                         ::testing::Values(LevelCase{"Level13",
                                                     {{"server", "3"}, {"server2", "13"}},
                                                     "Server is too old for use with Proxy"},
                                           LevelCase{
                                               "NoServer2", {{"server", "3"}}, "Server is too old for use with Proxy"},
                                           LevelCase{"Level14", {{"server", "3"}, {"server2", "14"}}, nullptr},
                                           LevelCase{"ProxyInReply",
                                                     {{"server", "3"}, {"server2", "44"}, {"proxy", "9"}},
                                                     "Proxy servers may not be chained together"}),
                         [](const ::testing::TestParamInfo<LevelCase> &i) { return std::string(i.param.name); });

struct LayoutCase {
    const char *name;
    WireVars protocol;
    // The number expected in the proxy's "revision layout" log line.
    int layout;
};

class RevisionLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RevisionLayouts, FollowTheServerLevel) {
    Scripted s(GetParam().protocol);
    s.srv.Do(Take("protocol")).Do(Take("user-info")).Release();
    // The layout is read from the proxy's log, so the server logging level is raised for this
    // start.
    ASSERT_TRUE(s.Start({"-c", "-v", "server=3"})) << s.proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.proxy.Port()));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    c.End();
    // The newline belongs to the match: without it, an expected 3 would also be found in a layout
    // of 30.
    std::string want = "revision layout " + std::to_string(GetParam().layout) + "\n";
    std::string log;
    // The line may reach the log after the client has finished, so the log is read up to 100
    // times, 20 ms apart.
    for (int i = 0; i < 100 && log.find("revision layout") == std::string::npos; ++i) {
        log = s.Log();
        if (log.find("revision layout") == std::string::npos) usleep(20000);
    }
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

// revver counts from level 18 on. At 17 a revver of 9 is ignored and the layout is 3; at 18
// without one it is 4; at 44 an answered 6 is taken as it is.
INSTANTIATE_TEST_SUITE_P(Table, RevisionLayouts,
                         ::testing::Values(LayoutCase{"Level17IgnoresRevver", {{"server2", "17"}, {"revver", "9"}}, 3},
                                           LayoutCase{"Level18WithoutRevver", {{"server2", "18"}}, 4},
                                           LayoutCase{"RevverAnswered", {{"server2", "44"}, {"revver", "6"}}, 6}),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

TEST(Refusals, AProxyClientIsNotServed) {
    // Nothing listens on this port. The client still gets the chaining refusal and not the
    // communication failure of the next test, so the refusal does not depend on reaching the
    // server.
    kit::ClosedPort nowhere;
    ScratchDir cache("q9pxcache");
    kit::ServerProcess proxy;
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), nowhere.Port())) << proxy.Why();
    TestClient c;
    // Added before the first command, so that it goes out in the client's protocol message and
    // makes the client look like another proxy.
    c.ProtocolVars().push_back({"proxy", "9"});
    ASSERT_TRUE(c.Connect(proxy.Port()));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.HasMessage("Proxy servers may not be chained together")) << r.Describe();
    const WireMsg *end = r.Find("release2");
    ASSERT_NE(end, nullptr) << r.Describe();
    // The variable on release2 asks a proxy in between to hand the message on to its own client;
    // the Release2 test below shows that rule at work.
    EXPECT_NE(end->Get("propigate"), nullptr);
}

TEST(Refusals, AnUnreachableServerIsACommunicationFailure) {
    kit::ClosedPort nowhere;
    ScratchDir cache("q9pxcache");
    kit::ServerProcess proxy;
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), nowhere.Port())) << proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(proxy.Port()));
    RunResult r = c.Run("user-info");
    // The client itself connects without trouble. The failure shows up when the proxy tries the
    // server, and is reported as the answer to the command.
    EXPECT_TRUE(r.HasMessage("Proxy unable to communicate with remote server:")) << r.Describe();
    EXPECT_NE(r.Find("release2"), nullptr);
}

TEST(Refusals, RemoteAccessIsNotRelayed) {
    // A refusal ends the connection, so each function gets its own server, proxy and client.
    for (const char *func : {"rmt-Auth", "rmt-Sequence", "rmt-Journal"}) {
        Scripted s;
        // The script has no step for the function: the server sees the protocol message and then
        // the connection closing. The proxy does reach the server, but keeps the request to
        // itself.
        s.srv.Do(Take("protocol")).ExpectClose();
        ASSERT_TRUE(s.Start()) << s.proxy.Why();
        TestClient c;
        ASSERT_TRUE(c.Connect(s.proxy.Port()));
        RunResult r = c.Run(func);
        EXPECT_TRUE(r.HasMessage("Proxy Does not support caching remote server access.")) << func << r.Describe();
        EXPECT_NE(r.Find("release2"), nullptr) << func;
        EXPECT_TRUE(s.srv.Wait()) << func << ": " << s.srv.Why();
        EXPECT_EQ(s.Sent(func), nullptr) << func;
    }
}

TEST(Refusals, AFirstMessageOtherThanProtocol) {
    kit::ClosedPort nowhere;
    ScratchDir cache("q9pxcache");
    kit::ServerProcess proxy;
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), nowhere.Port())) << proxy.Why();
    // A bare peer is used because the test has to choose the very first message, and TestClient
    // would open with protocol.
    WirePeer peer(wire::ConnectLoopback(proxy.Port()));
    ASSERT_TRUE(peer.Send("user-info"));
    WireMsg m;
    ASSERT_TRUE(peer.WaitFor("client-Message", &m));
    ASSERT_NE(m.Get("fmt0"), nullptr);
    EXPECT_EQ(*m.Get("fmt0"), "Proxy Does not support caching remote server access.");
    EXPECT_TRUE(peer.WaitFor("release2"));
}

struct MessageCase {
    const char *name;
    WireVars message;
    // True when the proxy is to add its own line to the server's message.
    bool gainsLine;
};

class ServerMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ServerMessages, GainTheProxyLineOnlyForCommunicationFailures) {
    Scripted s;
    s.srv.Do(Take("protocol")).Do(Take("user-sync")).Send("client-Message", GetParam().message).Release();
    ASSERT_TRUE(s.Start()) << s.proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.proxy.Port()));
    RunResult r = c.Run("user-sync");
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    // The line is added inside the server's message. A second message would fail this count, and
    // the number of lines tells the two cases apart.
    ASSERT_EQ(r.messages.size(), 1u) << r.Describe();
    const kit::ClientMessage &m = r.messages[0];
    EXPECT_EQ(m.lines.size(), GetParam().gainsLine ? 2u : 1u) << m.Text();
    EXPECT_EQ(r.HasMessage("Proxy unable to communicate with remote server:"), GetParam().gainsLine) << m.Text();
}

// Codes travel as decimal text in the message's variables.
std::string Code(uint32_t c) { return std::to_string(c); }

// The last row is a failure like the first, but from the Server group, so severity alone does not
// bring the line. The warning shows the same for a lesser severity.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerMessages,
    ::testing::Values(
        MessageCase{"ConnectFailed",
                    {{"code0", Code(MsgNet::ConnectFailed.code)},
                     {"fmt0", "TCP connect to %host% failed."},
                     {"host", "elsewhere:1666"}},
                    true},
        MessageCase{"WarningOnly",
                    {{"code0", Code(ErrorCode(E_WARN, 0, EV_EMPTY, MsgGroup::Server, 17))}, {"fmt0", "nothing here"}},
                    false},
        MessageCase{"FailureOfAnotherGroup",
                    {{"code0", Code(ErrorCode(E_FAILED, 0, EV_UNKNOWN, MsgGroup::Server, 17))}, {"fmt0", "no such"}},
                    false}),
    [](const ::testing::TestParamInfo<MessageCase> &i) { return std::string(i.param.name); });

// The added line is localized from the cache's db.message only when the
// server's message names a language.
TEST(ServerMessages, TheProxyLineIsLocalizedInTheMessagesLanguage) {
    const std::string french = "Le proxy ne joint pas le serveur distant :";
    for (bool withLanguage : {false, true}) {
        Scripted s;
        std::string why;
        // The translation is stored before the proxy starts, under the code of the line that the
        // proxy adds.
        ASSERT_TRUE(pxtest::PutMessage(s.cache.Dir(), "fr", MsgNet::ProxyRemote.code, french, &why)) << why;
        WireVars message = {{"code0", Code(MsgNet::ConnectFailed.code)},
                            {"fmt0", "TCP connect to %host% failed."},
                            {"host", "elsewhere:1666"}};
        // This is the one difference between the two passes. The client names French in both,
        // which shows that its own language does not decide.
        if (withLanguage) message.push_back({"language", "fr"});
        s.srv.Do(Take("protocol")).Do(Take("user-sync")).Send("client-Message", message).Release();
        ASSERT_TRUE(s.Start()) << s.proxy.Why();
        TestClient c;
        ASSERT_TRUE(c.Connect(s.proxy.Port()));
        RunResult r = c.Run("user-sync", {{"language", "fr"}});
        EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
        const WireMsg *m = r.Find("client-Message");
        ASSERT_NE(m, nullptr) << r.Describe();
        ASSERT_NE(m->Get("fmt1"), nullptr) << r.Describe();
        // The untranslated text stays in fmt1 in both passes. The translation goes beside it in
        // lfmt1 and does not replace it.
        EXPECT_EQ(*m->Get("fmt1"), "Proxy unable to communicate with remote server:");
        EXPECT_EQ(m->Get("lfmt0"), nullptr) << "the server's own line is the server's to localize";
        const std::string *lfmt = m->Get("lfmt1");
        EXPECT_EQ(lfmt != nullptr, withLanguage) << r.Describe();
        if (lfmt) { EXPECT_EQ(*lfmt, french); }
    }
}

TEST(Release2, EndsTheConnectionAndIsPassedOnOnlyWithPropigate) {
    for (bool propigate : {false, true}) {
        Scripted s;
        WireVars v;
        if (propigate) v.push_back({"propigate", ""});
        // The script ends with release2 in place of the usual release, so nothing else tells the
        // client that its command is over.
        s.srv.Do(Take("protocol")).Do(Take("user-info")).Send("release2", v);
        ASSERT_TRUE(s.Start()) << s.proxy.Why();
        TestClient c;
        c.SetTimeout(10000);
        ASSERT_TRUE(c.Connect(s.proxy.Port()));
        RunResult r = c.Run("user-info");
        EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
        EXPECT_EQ(r.Find("release2") != nullptr, propigate) << r.Describe();
        // Without propigate the client sees no closing message, just the end of the connection.
        // Checking for Closed keeps a timeout from passing as the expected end.
        if (!propigate) { EXPECT_EQ(r.end, kit::RunEnd::Closed) << r.Describe(); }
    }
}

// The window is scaled, and never larger than the receive buffer of the
// proxy's client connection (at most the system's largest).
TEST(Flush, TheWindowTowardsTheClientIsScaled) {
    long largest = 0;
    {
        // The file holds the least, the default and the largest receive buffer; the third is the
        // one wanted.
        std::istringstream in(ReadFileBytes("/proc/sys/net/ipv4/tcp_rmem"));
        long low = 0, normal = 0;
        in >> low >> normal >> largest;
        // The leading 0 keeps stol from throwing when the file cannot be read, and changes no
        // value: 0212992 is still 212992 in base ten. Linux doubles the size a program asks for,
        // hence the factor of two.
        largest = std::max(largest, std::stol("0" + ReadFileBytes("/proc/sys/net/core/rmem_max")) * 2);
    }
    struct Case {
        bool broker;
        const char *himark;
        long scaled;   // 0: capped
    };
    // The window is halved, 2000 to 1000, and with a broker in the server's reply quartered, 2000
    // to 500. The third is far larger than a receive buffer, so the limit applies and no exact
    // value can be expected.
    for (const Case &k : {Case{false, "2000", 1000}, Case{true, "2000", 500}, Case{false, "400000000", 0}}) {
        SCOPED_TRACE(k.himark);
        WireVars protocol = {{"server", "3"}, {"server2", "44"}};
        if (k.broker) protocol.push_back({"broker", "2"});
        Scripted s(protocol);
        s.srv.Do(Take("protocol"))
            .Do(Take("user-info"))
            .Send("flush1", {{"himark", k.himark}, {"fseq", "100"}, {"rseq", "0"}})
            .Do(Take("flush2", {{"fseq", "100"}}))
            .Release();
        ASSERT_TRUE(s.Start()) << s.proxy.Why();
        TestClient c;
        ASSERT_TRUE(c.Connect(s.proxy.Port()));
        RunResult r = c.Run("user-info");
        EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
        const WireMsg *f = r.Find("flush1");
        ASSERT_NE(f, nullptr) << r.Describe();
        // Only himark is rewritten on the way; the sequence number passes unchanged.
        EXPECT_EQ(*f->Get("fseq"), "100");
        const long got = std::stol(*f->Get("himark"));
        if (k.scaled) {
            EXPECT_EQ(got, k.scaled);
            continue;
        }
        EXPECT_GT(got, 0);
        // Half of 400000000 is 200000000, so a smaller value shows that the window was cut down
        // further than the scaling does.
        EXPECT_LT(got, 200000000);
        // Skipped when neither limit could be read and largest is still 0.
        if (largest > 0) { EXPECT_LE(got, largest); }
    }
}

// What the proxy adds to the client's protocol, and what it keeps back.
struct EdgeCase {
    const char *name;
    std::vector<std::string> args;
    // Checked by the scripted server as it takes the protocol message, so a missing variable fails
    // the script and shows up in Wait.
    WireVars mustHave;
    // Names of variables that must not be in the protocol message. The exception is compress1,
    // which is a message of its own and is looked for among those sent.
    std::vector<std::string> absent;
};

class ForwardedProtocol : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ForwardedProtocol, CarriesTheProxysVariables) {
    const EdgeCase &ec = GetParam();
    Scripted s;
    s.srv.Do(Take("protocol", ec.mustHave)).Do(Take("user-info")).Release();
    ASSERT_TRUE(s.Start(ec.args)) << s.proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.proxy.Port()));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    const WireMsg *p = s.Sent("protocol");
    ASSERT_NE(p, nullptr);
    for (const std::string &n : ec.absent) {
        if (n == "compress1") {
            EXPECT_EQ(s.Sent("compress1"), nullptr);
        } else {
            EXPECT_EQ(p->Get(n), nullptr) << n;
        }
    }
}

// A size of 0 counts as no size: -e 0 leaves fileSize out just as a start without -e does, while
// -e 1000 sends it. Each row has -c, which keeps compress1 from being sent.
INSTANTIATE_TEST_SUITE_P(Table, ForwardedProtocol,
                         ::testing::Values(EdgeCase{"Defaults",
                                                    {"-c"},
                                                    {{"ipaddr", "127.0.0.1"}, {"proxy", "9"}, {"revver", "*"}},
                                                    {"fileSize"}},
                                           EdgeCase{"ZeroSize", {"-c", "-e", "0"}, {{"proxy", "9"}}, {"fileSize"}},
                                           EdgeCase{"CacheSize", {"-c", "-e", "1000"}, {{"fileSize", "1000"}}, {}},
                                           EdgeCase{"NoCompression", {"-c"}, {}, {"compress1"}}),
                         [](const ::testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

TEST(ForwardedProtocol, CompressesTowardsTheServerUnlessAsked) {
    Scripted s;
    s.srv.Do(Take("protocol")).Do(Take("user-info")).Release();
    // The list is given as empty on purpose: without -c the proxy asks the server for compression,
    // the opposite of the NoCompression row.
    ASSERT_TRUE(s.Start({})) << s.proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.proxy.Port()));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    EXPECT_NE(s.Sent("compress1"), nullptr);
}

TEST(ClientMessages, TheProxysOwnNeverReachTheServer) {
    Scripted s;
    s.srv.Do(Take("protocol")).Do(Take("user-info")).Release();
    ASSERT_TRUE(s.Start()) << s.proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.proxy.Port()));
    // The protocol message is sent by hand, so that the messages below arrive after it and before
    // the command.
    ASSERT_TRUE(c.SendProtocol());
    ASSERT_TRUE(c.Send("flush1", {{"himark", "0"}, {"fseq", "7"}, {"rseq", "0"}}));
    ASSERT_TRUE(c.Send("echo", {{"confirm", "user-info"}}));
    // A second protocol message, which the proxy has to absorb; the count below allows the server
    // just the first.
    ASSERT_TRUE(c.Send("protocol", {{"client", "83"}}));
    // From here on the client's stream is compressed. The command that follows still has to reach
    // the server, so the proxy must unpack it on its own side.
    ASSERT_TRUE(c.Peer().StartCompression());
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    for (const char *f : {"flush1", "echo", "compress1"}) EXPECT_EQ(s.Sent(f), nullptr) << f;
    int protocols = 0;
    for (const WireMsg &m : s.srv.Received()) protocols += m.func == "protocol";
    EXPECT_EQ(protocols, 1);
    EXPECT_EQ(r.Find("flush2"), nullptr) << "the client's flush1 was answered";
}

}   // namespace

namespace {

TEST(Deliveries, AreFaultedAndTheirFirstAcknowledgementDropped) {
    Scripted s;
    // The proxy takes the delivery itself and asks the server for the content with dm-FaultFile.
    // The acknowledgement that belongs to the delivery comes too early for the client and is
    // dropped; the one after the fault is passed on.
    s.srv.Do(Take("protocol"))
        .Do(Take("user-sync"))
        .Send("px-DeliverFile", {{"path", "/ws/a"},
                                 {"handle", "sync"},
                                 {"confirm", "dm-TookFile"},
                                 {"revRec", "R1"},
                                 {"depotName", "depot"},
                                 {"func2", "T1"},
                                 {"data", "not echoed"}})
        .Send("client-Ack", {{"handle", "sync"}, {"confirm", "dm-TookFile"}})
        .Do(Take("dm-FaultFile", {{"revRec", "R1"}, {"handle", "sync"}, {"func2", "T1"}, {"confirm", "dm-TookFile"}}))
        .Send("client-Ack", {{"handle", "fault"}, {"confirm", "dm-TookFile"}})
        .Release();
    ASSERT_TRUE(s.Start()) << s.proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.proxy.Port()));
    // The handler accepts the acknowledgement and sends nothing back, since the script has no step
    // that takes a dm-TookFile.
    c.SetHandler("client-Ack", [](TestClient &, const WireMsg &) { return true; });
    RunResult r = c.Run("user-sync");
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    EXPECT_EQ(r.Find("px-DeliverFile"), nullptr);
    ASSERT_EQ(r.Count("client-Ack"), 1) << r.Describe();
    // The handles differ so that the one acknowledgement received can be told apart: fault shows
    // that it was the sync one that was dropped.
    EXPECT_EQ(*r.Find("client-Ack")->Get("handle"), "fault");
    const WireMsg *fault = s.Sent("dm-FaultFile");
    ASSERT_NE(fault, nullptr);
    // The fault carries over the variables that identify the revision, but not the delivery's
    // data.
    EXPECT_EQ(fault->Get("data"), nullptr);
}

TEST(Compression, TheServerCanAskForItTowardsTheClient) {
    Scripted s;
    s.srv.Do(Take("protocol"))
        .Do(Take("user-info"))
        .Send("px-ClientCompress")
        .Send("client-Message", {{"code0", "285220867"}, {"fmt0", "after compression"}})
        .Release();
    ASSERT_TRUE(s.Start()) << s.proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.proxy.Port()));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    EXPECT_NE(r.Find("compress1"), nullptr) << r.Describe();
    EXPECT_TRUE(r.HasMessage("after compression")) << r.Describe();
    EXPECT_EQ(r.Find("px-ClientCompress"), nullptr);
}

}   // namespace
