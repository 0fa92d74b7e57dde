// Callback tokens: a token binds the callback name, the client level, the
// state, user and depot record the server sent, and a secret of the
// connection that never leaves the server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/frame/msgserver.h"
#include "support/msgsupport.h"
#include "tests/server/rh_helper.h"

namespace {

struct Sent {
    int number;
    const char *text;
    const char *extra;
};

// The token a handler sends for a callback request.
std::string TokenOf(Rh *rh, WirePeer &peer, const char *callback, const Sent &s) {
    StrRef text(s.text ? s.text : ""), extra(s.extra ? s.extra : "");
    rh->SetFunc2(callback, s.number, s.text ? &text : nullptr, s.extra ? &extra : nullptr);
    rh->Invoke("client-Request");
    rh->FlushTransport();
    WireMsg m;
    if (!peer.WaitFor("client-Request", &m)) return "";
    const std::string *t = m.Get("func2");
    return t ? *t : "";
}

Error checked;

void CheckCallback(Rpc *rpc, Error *) {
    checked.Clear();
    static_cast<Rh *>(rpc)->CheckFunc2("dm-OpenFile", &checked);
}

// Sends the callback back with the given variables and reports what the
// check made of it.
const Error &Answer(Rh *rh, WirePeer &peer, const WireVars &vars) {
    checked.Set(MsgSupport::BadErrorData);   // overwritten by the check
    peer.Send("dm-OpenFile", vars);
    RhFixture::DispatchOne(rh, "dm-OpenFile", CheckCallback);
    return checked;
}

class Func2Test : public ::testing::Test {
protected:
    RhFixture fx;
};

TEST_F(Func2Test, TokenIsUpperHexAndDiffersPerConnection) {
    std::unique_ptr<WirePeer> pa, pb;
    std::unique_ptr<Rh> a(fx.NewHandler(&pa)), b(fx.NewHandler(&pb));
    a->clientLevel = b->clientLevel = 83;
    Sent s{3, "bob", "rec"};
    std::string ta = TokenOf(a.get(), *pa, "dm-OpenFile", s);
    std::string tb = TokenOf(b.get(), *pb, "dm-OpenFile", s);
    ASSERT_EQ(ta.size(), 32u);
    EXPECT_EQ(ta.find_first_not_of("0123456789ABCDEF"), std::string::npos) << ta;
    EXPECT_NE(ta, tb) << "the same callback on two connections";
    EXPECT_EQ(a->PrivateId().Length(), 32) << "16 random bytes";
    EXPECT_NE(std::string(a->PrivateId().Text()), std::string(b->PrivateId().Text()));
    EXPECT_EQ(ta, TokenOf(a.get(), *pa, "dm-OpenFile", s)) << "stable within one connection";

    // Nothing the peer received holds the secret.
    for (const WireMsg &m : pa->Transcript())
        for (const auto &v : m.vars) EXPECT_EQ(v.second.find(a->PrivateId().Text()), std::string::npos) << v.first;
}

TEST_F(Func2Test, ATokenOfOneConnectionIsRefusedOnAnother) {
    std::unique_ptr<WirePeer> pa, pb;
    std::unique_ptr<Rh> a(fx.NewHandler(&pa)), b(fx.NewHandler(&pb));
    a->clientLevel = b->clientLevel = 83;
    std::string ta = TokenOf(a.get(), *pa, "dm-OpenFile", {2, "u", nullptr});
    WireVars back = {{"state", "2"}, {"user", "u"}, {"func2", ta}};
    EXPECT_FALSE(Answer(a.get(), *pa, back).Test()) << "its own connection";
    const Error &other = Answer(b.get(), *pb, back);
    EXPECT_TRUE(other.Test());
    EXPECT_TRUE(other.CheckId(MsgServer::IllegalUsage));
}

TEST_F(Func2Test, WhatTheTokenCovers) {
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh(fx.NewHandler(&peer));
    rh->clientLevel = 83;
    std::string withState = TokenOf(rh.get(), *peer, "dm-OpenFile", {7, "alice", "depot-rec"});
    std::string noState = TokenOf(rh.get(), *peer, "dm-OpenFile", {0, "ignored", nullptr});

    struct Case {
        const char *what;
        WireVars vars;
        const ErrorId *refusal;   // null: accepted
    } cases[] = {
        {"as sent", {{"state", "7"}, {"user", "alice"}, {"depotRec", "depot-rec"}, {"func2", withState}}, nullptr},
        {"state changed",
         {{"state", "8"}, {"user", "alice"}, {"depotRec", "depot-rec"}, {"func2", withState}},
         &MsgServer::IllegalUsage},
        {"user changed",
         {{"state", "7"}, {"user", "mallory"}, {"depotRec", "depot-rec"}, {"func2", withState}},
         &MsgServer::IllegalUsage},
        {"depot record changed",
         {{"state", "7"}, {"user", "alice"}, {"depotRec", "other"}, {"func2", withState}},
         &MsgServer::IllegalUsage},
        {"depot record dropped", {{"state", "7"}, {"user", "alice"}, {"func2", withState}}, &MsgServer::IllegalUsage},
        {"token in lower case",
         {{"state", "7"},
          {"user", "alice"},
          {"depotRec", "depot-rec"},
          {"func2",
           [&] {
               std::string t = withState;
               for (char &c : t) c = (char)tolower(c);
               return t;
           }()}},
         &MsgServer::IllegalUsage},
        {"func2 missing", {{"state", "7"}, {"user", "alice"}, {"depotRec", "depot-rec"}}, &MsgSupport::NoParm},
        // Number 0: no state is sent, and a user without a state is not
        // part of the token.
        // clang-format off
        {"no state", {{"func2", noState}}, nullptr},
        {"no state, any user", {{"user", "whoever"}, {"func2", noState}}, nullptr},
        {"a state added", {{"state", "0"}, {"func2", noState}}, &MsgServer::IllegalUsage},
        // clang-format on
    };
    for (const Case &c : cases) {
        const Error &e = Answer(rh.get(), *peer, c.vars);
        if (!c.refusal) {
            EXPECT_FALSE(e.Test()) << c.what;
        } else {
            EXPECT_TRUE(e.CheckId(*c.refusal)) << c.what;
            if (c.refusal == &MsgSupport::NoParm) { EXPECT_TRUE(e.IsFatal()) << c.what; }
        }
    }
}

TEST_F(Func2Test, TheClientLevelIsPartOfTheToken) {
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh(fx.NewHandler(&peer));
    rh->clientLevel = 83;
    std::string t = TokenOf(rh.get(), *peer, "dm-OpenFile", {1, "u", nullptr});
    rh->clientLevel = 82;
    EXPECT_TRUE(
        Answer(rh.get(), *peer, {{"state", "1"}, {"user", "u"}, {"func2", t}}).CheckId(MsgServer::IllegalUsage));
}

TEST_F(Func2Test, AfterAClientFailureEveryCallbackIsRefused) {
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh(fx.NewHandler(&peer));
    rh->clientLevel = 83;
    std::string t = TokenOf(rh.get(), *peer, "dm-OpenFile", {1, "u", nullptr});
    rh->clientFailures = 1;
    const Error &e = Answer(rh.get(), *peer, {{"state", "1"}, {"user", "u"}, {"func2", t}});
    EXPECT_TRUE(e.CheckId(MsgServer::ClientFailed));
    StrBuf text;
    e.Fmt(text, Error::EF_PLAIN);
    EXPECT_STREQ(text.Text(), "Client side operation(s) failed.  Command aborted.");
}

}   // namespace
