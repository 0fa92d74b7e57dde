// What the "protocol" handler records from a client's, proxy's or
// replica's first message, and when it refuses the connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "schema/schemas.h"
#include "server/frame/dispatch.h"
#include "server/frame/msgserver.h"
#include "server/frame/serversettings.h"
#include "tests/server/rh_helper.h"

namespace {

// Shared between Protocol, which fills it, and Send, which returns it to the test.
Error handled;

// Runs the real handler with handled in place of the dispatcher's Error, so a refusal can be
// examined after dispatch. The cast relies on Send dispatching on an Rh.
void Protocol(Rpc *rpc, Error *) {
    handled.Clear();
    rhProtocol(static_cast<Rh *>(rpc), &handled);
}

class ProtocolTest : public ::testing::Test {
protected:
    RhFixture fx;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;
    void SetUp() override { rh.reset(fx.NewHandler(&peer)); }
    // The returned reference is to handled, so the next Send overwrites it: check one result
    // before sending again.
    const Error &Send(const WireVars &vars) {
        peer->Send("protocol", vars);
        RhFixture::DispatchOne(rh.get(), "protocol", Protocol);
        return handled;
    }
};

// The "api" value overrides "client" as the API level. Streams are on by default at 80 but not at
// 79; enableStreams turns them on at 70, and "no" turns them off at 83. Graph support has to be
// requested.
TEST_F(ProtocolTest, Capabilities) {
    struct Case {
        WireVars vars;
        int api;
        int streams;
        int graph;
        int tagged;
    } cases[] = {
        // clang-format off
        {{{"client", "83"}}, 83, 1, 0, 0},
        {{{"client", "83"}, {"api", "80"}}, 80, 1, 0, 0},
        {{{"client", "83"}, {"api", "79"}}, 79, 0, 0, 0},
        {{{"client", "70"}, {"enableStreams", ""}}, 70, 1, 0, 0},
        {{{"client", "83"}, {"enableStreams", "no"}}, 83, 0, 0, 0},
        {{{"client", "83"}, {"enableGraph", "yes"}, {"tag", ""}}, 83, 1, 1, 1},
        {{{"client", "83"}, {"enableGraph", "no"}}, 83, 1, 0, 0},
        // clang-format on
    };
    // One handler takes all the messages, so each must reset what the one before it set: the last
    // case expects graph and tagged back at 0 after both were 1.
    for (const Case &c : cases) {
        ASSERT_FALSE(Send(c.vars).Test());
        EXPECT_EQ(rh->apiLevel, c.api);
        EXPECT_EQ(rh->streamsCapable, c.streams) << "api " << c.api;
        EXPECT_EQ(rh->graphCapable, c.graph);
        EXPECT_EQ(rh->tagged, c.tagged);
    }
}

TEST_F(ProtocolTest, RevisionLayoutForProxiesAndReplicas) {
    // Taken from the schema, so the expectations follow when a newer layout is added.
    int newest = GetSchemas().rev->Version();
    // A proxy at 2 gets layout 3 even when it asks for 8. At 3 it gets 4 unless revver names
    // another, and at 4 the newest. A replica's 99 is cut down to the newest.
    struct Case {
        WireVars vars;
        int layout;
    } cases[] = {
        // clang-format off
        {{{"client", "83"}}, newest},
        {{{"proxy", "2"}, {"revver", "8"}}, 3},
        {{{"proxy", "3"}}, 4},
        {{{"proxy", "3"}, {"revver", "5"}}, 5},
        {{{"proxy", "4"}}, newest},
        {{{"replica", "1"}, {"revver", "6"}}, 6},
        {{{"replica", "1"}, {"revver", "99"}}, newest},
        // clang-format on
    };
    for (const Case &c : cases) {
        // The result is not checked, since a replica without a journal is refused; its layout must
        // be recorded all the same.
        Send(c.vars);
        EXPECT_EQ(rh->revLayout, c.layout) << c.vars[0].first << " " << c.vars[0].second;
    }
}

TEST_F(ProtocolTest, TrackingAndIntermediaries) {
    ASSERT_FALSE(Send({{"client", "83"}, {"track", ""}}).Test());
    EXPECT_EQ(rh->trackLevel, 1);
    Send({{"client", "83"}, {"track", "3"}, {"dbstat", ""}});
    EXPECT_EQ(rh->trackLevel, -1) << "dbstat wins over track";
    // An "ipaddr" marks the connection as proxied. The address is kept as sent, and the display
    // form adds the "proxy-" prefix.
    Send({{"client", "83"}, {"ipaddr", "10.1.2.3"}});
    EXPECT_EQ(rh->proxied, 1);
    EXPECT_STREQ(rh->clientAddress.Text(), "10.1.2.3");
    EXPECT_STREQ(rh->displayAddress.Text(), "proxy-10.1.2.3");
}

TEST_F(ProtocolTest, RefusalsAndWhetherTheConnectionEnds) {
    Error e;
    // The server's id must be in the settings before the first Send, as the handler compares the
    // message's serverID with it.
    rh->settings->WriteServerId(StrRef("master1"), &e);
    rh->settings->ReadServerId(&e);
    ASSERT_FALSE(e.Test());

    const Error &self = Send({{"client", "83"}, {"serverID", "master1"}});
    EXPECT_TRUE(self.CheckId(MsgServer::MessageToSelf));
    StrBuf text;
    self.Fmt(text, Error::EF_PLAIN);
    EXPECT_STREQ(text.Text(), "Server master1 may not send a message to itself.");
    EXPECT_TRUE(rh->IsStopped());

    // The refusal above stopped the handler, so the flag is cleared to show that a different id
    // does not set it again.
    rh->SetStop(false);
    EXPECT_FALSE(Send({{"client", "83"}, {"serverID", "replica1"}}).Test());
    EXPECT_FALSE(rh->IsStopped());
    EXPECT_STREQ(rh->peerServerId.Text(), "replica1");

    // Without a journal a replica is told, and the connection goes on.
    const Error &nojournal = Send({{"replica", "1"}});
    EXPECT_TRUE(nojournal.CheckId(MsgServer::ReplicationNeedsJournal));
    EXPECT_FALSE(rh->IsStopped());
}

TEST_F(ProtocolTest, UnknownFunctionsAndForwardedCommands) {
    // These handlers are called directly, without a message from the peer, so each outcome is read
    // from the Error passed in.
    Error e;
    rhFuncHandler(rh.get(), &e);
    EXPECT_TRUE(e.CheckId(MsgServer::UnknownCommand));
    Error fwd;
    fwd.Set(MsgServer::ClientNeedsForwarding);
    rhErrorHandler(rh.get(), &fwd);
    EXPECT_EQ(fwd.GetSeverity(), E_EMPTY) << "a forwarded command reports nothing";
    Error crypto;
    rhCrypto(rh.get(), &crypto);
    EXPECT_TRUE(crypto.CheckId(MsgServer::UnknownCommand)) << "no command has entered the gate";
}

}   // namespace
