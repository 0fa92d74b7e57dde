// Client output of the request handler: the function and form an error
// takes at each client level, the message limit of older clients, the text
// functions, and the reject list.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/clientmsg.h"
#include "server/frame/msgserver.h"
#include "server/frame/serversettings.h"
#include "tests/server/rh_helper.h"

namespace {

// clang-format off
constexpr ErrorId Quoted = {ErrorOf(MsgGroup::Server, 899, E_FAILED, EV_USAGE, 1),
                            "Try '%'q9 help'%' for %topic%."};
// clang-format on

Error Make(int severity) {
    // The id is copied first, so the shared Quoted keeps its own code. "info" becomes the argument
    // for %topic%.
    Error e;
    ErrorId id = Quoted;
    // The top four bits of a code hold its severity. The mask clears the E_FAILED that Quoted was
    // built with, as the bits of both severities would otherwise be mixed.
    id.code = (id.code & 0x0fffffff) | ((uint32_t)severity << 28);
    e.Set(id) << "info";
    return e;
}

// Each test gets its own handler and the peer that reads what the handler sends. Members are
// destroyed in reverse order, so the handler goes before the peer and the fixture that made it.
class OutputTest : public ::testing::Test {
protected:
    RhFixture fx;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;
    void SetUp() override { rh.reset(fx.NewHandler(&peer)); }

    // Reports the error at a level; the one message the client got.
    WireMsg Report(int level, Error e) {
        // The level is set before the report because it selects the form of the message. The error
        // comes in by value, so emptying it leaves the caller's copy alone.
        rh->clientLevel = level;
        rh->ReportError(&e);
        EXPECT_EQ(e.GetSeverity(), E_EMPTY) << "ReportError leaves the error empty";
        // Flushed before the peer reads, so that the wait below is not for bytes the handler still
        // holds.
        rh->FlushTransport();
        WireMsg m;
        // The handler's own "protocol" message may come first and is skipped. When nothing arrives
        // the result is a blank message, which fails the caller's checks.
        do {
            if (!peer->Receive(&m, 2000)) return WireMsg{};
        } while (m.func == "protocol");
        return m;
    }
};

// The levels sit on the edges where the form changes. Information goes from client-OutputInfo at
// 53 to client-Message at 54; warnings and failures go from client-OutputError at 6 to
// client-HandleError at 7. Level 0 is answered like 54 and above.
TEST_F(OutputTest, FunctionByLevelAndSeverity) {
    struct Case {
        int level;
        int severity;
        const char *func;
    } cases[] = {
        // clang-format off
        {0, E_INFO, "client-Message"},    {0, E_FAILED, "client-Message"},
        {54, E_INFO, "client-Message"},   {54, E_WARN, "client-Message"},   {83, E_FATAL, "client-Message"},
        {1, E_INFO, "client-OutputInfo"}, {53, E_INFO, "client-OutputInfo"},
        {7, E_FAILED, "client-HandleError"}, {53, E_WARN, "client-HandleError"}, {53, E_FATAL, "client-HandleError"},
        {1, E_FAILED, "client-OutputError"}, {6, E_WARN, "client-OutputError"},
        // clang-format on
    };
    for (const Case &c : cases) {
        WireMsg m = Report(c.level, Make(c.severity));
        EXPECT_EQ(m.func, c.func) << "level " << c.level << " severity " << c.severity;
        // This form has no severity of its own in the checks: the presence of "warning" tells the
        // E_WARN at level 6 from the E_FAILED at level 1.
        if (m.func == "client-OutputError") { EXPECT_EQ(m.Get("warning") != nullptr, c.severity == E_WARN); }
    }
}

TEST_F(OutputTest, QuotingIsKeptOnlyAboveSeventySix) {
    WireMsg m = Report(76, Make(E_FAILED));
    ASSERT_NE(m.Get("fmt0"), nullptr);
    // Each '%' mark has become a plain quote, but %topic% is still a placeholder, because the
    // format and its arguments travel separately.
    EXPECT_EQ(*m.Get("fmt0"), "Try 'q9 help' for %topic%.");
    m = Report(77, Make(E_FAILED));
    ASSERT_NE(m.Get("fmt0"), nullptr);
    EXPECT_EQ(*m.Get("fmt0"), "Try '%'q9 help'%' for %topic%.");
    ASSERT_NE(m.Get("topic"), nullptr);
    EXPECT_EQ(*m.Get("topic"), "info");
    ASSERT_NE(m.Get("code0"), nullptr);
    // The code travels as decimal text. Make(E_FAILED) puts back the severity Quoted already had,
    // so the two codes are equal.
    EXPECT_EQ(std::stoul(*m.Get("code0")), Quoted.code);
}

TEST_F(OutputTest, OldClientsGetAtMostEightMessages) {
    // Each Set adds a message to the same Error, so it ends up with twelve, their topics running
    // from 0 to 11.
    auto twelve = [] {
        Error e;
        for (int i = 0; i < 12; i++) e.Set(Quoted) << std::to_string(i).c_str();
        return e;
    };
    // Counts fmt0, fmt1 and so on up to the first one missing; fmt0 to fmt7 give 8.
    auto count = [](const WireMsg &m) {
        int n = 0;
        while (m.Get("fmt" + std::to_string(n))) n++;
        return n;
    };
    EXPECT_EQ(count(Report(75, twelve())), 8);
    EXPECT_EQ(count(Report(76, twelve())), 12);
}

TEST_F(OutputTest, OldFormsCarryTheExpandedText) {
    // Both older forms send finished text in "data", with the topic filled in and the quote marks
    // reduced. Only the level 3 error form ends in a newline; the level 20 information form does
    // not.
    WireMsg info = Report(20, Make(E_INFO));
    ASSERT_NE(info.Get("data"), nullptr);
    EXPECT_EQ(*info.Get("data"), "Try 'q9 help' for info.");
    WireMsg old = Report(3, Make(E_FAILED));
    ASSERT_NE(old.Get("data"), nullptr);
    EXPECT_EQ(*old.Get("data"), "Try 'q9 help' for info.\n");
    // A failure at level 20 uses client-HandleError, so it is read through the decoder, which must
    // give back both the severity and the expanded text.
    WireMsg handle = Report(20, Make(E_FAILED));
    kit::ClientMessage cm;
    ASSERT_TRUE(kit::DecodeOutput(handle, &cm));
    EXPECT_EQ(cm.severity, E_FAILED);
    EXPECT_EQ(cm.Text(), "Try 'q9 help' for info.");
}

TEST_F(OutputTest, ReportIfErrorLeavesInfoAndWarnings) {
    rh->clientLevel = 83;
    // A warning is not reported: the call returns false and the warning stays in the caller's
    // Error.
    Error w = Make(E_WARN);
    EXPECT_FALSE(rh->ReportIfError(&w));
    EXPECT_EQ(w.GetSeverity(), E_WARN);
    Error f = Make(E_FAILED);
    EXPECT_TRUE(rh->ReportIfError(&f));
    EXPECT_EQ(f.GetSeverity(), E_EMPTY);
    EXPECT_EQ(rh->worstError.GetSeverity(), E_FAILED) << "kept as the command's worst";
}

// Everything is sent first and flushed once, then read back in the order it was sent.
TEST_F(OutputTest, TextFunctions) {
    rh->SendText("hello");
    Error e = Make(E_FAILED);
    rh->SendErrorPause(&e);
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);
    // SetErrorVars fills variables for the next Invoke and leaves the error in place, so v serves
    // twice. At 82 the client gets expanded text in "data", at 83 the raw format in fmt0.
    rh->clientLevel = 82;
    Error v = Make(E_FAILED);
    rh->SetErrorVars(&v);
    rh->Invoke("client-Vars82");
    rh->clientLevel = 83;
    rh->SetErrorVars(&v);
    rh->Invoke("client-Vars83");
    rh->FlushTransport();
    WireMsg m;
    ASSERT_TRUE(peer->WaitFor("client-OutputText", &m));
    EXPECT_EQ(*m.Get("data"), "hello");
    ASSERT_TRUE(peer->WaitFor("client-ErrorPause", &m));
    EXPECT_EQ(*m.Get("data"), "Try 'q9 help' for info.\n");
    ASSERT_TRUE(peer->WaitFor("client-Vars82", &m));
    EXPECT_EQ(*m.Get("data"), "Try 'q9 help' for info.");
    ASSERT_TRUE(peer->WaitFor("client-Vars83", &m));
    ASSERT_NE(m.Get("fmt0"), nullptr);
    EXPECT_EQ(*m.Get("fmt0"), "Try '%'q9 help'%' for %topic%.");
}

// An entry matches inside a longer program name, as gui does in mygui. The version narrows the
// tool entry: 2.1.3 is blocked, while 2.0 or no version passes. The last program passes although
// the list names it exactly.
TEST_F(OutputTest, RejectList) {
    struct Case {
        const char *list;
        const char *program;
        const char *version;   // null: none sent
        bool blocked;
    } cases[] = {
        // clang-format off
        {"", "gui", nullptr, false},
        {"separator=;tool;version=2.1;gui", "mygui", nullptr, true},
        {"separator=;tool;version=2.1;gui", "mytool", "2.1.3", true},
        {"separator=;tool;version=2.1;gui", "mytool", "2.0", false},
        {"separator=;tool;version=2.1;gui", "mytool", nullptr, false},
        {"tool, other thing", "an other thing app", nullptr, true},
        {"tool", "q9d", nullptr, false},
        {"Q9D", "Q9D", nullptr, false},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error e;
        rh->settings->Set("rejectList", c.list, &e);
        ASSERT_FALSE(e.Test());
        StrRef prog(c.program), ver(c.version ? c.version : "");
        // The handler is shared by all cases, and a blocked one leaves it stopped; without the
        // reset the next allowed case would fail its IsStopped check.
        rh->SetStop(false);
        bool blocked = rh->CheckRejectList(prog, c.version ? &ver : nullptr, &e);
        EXPECT_EQ(blocked, c.blocked) << c.list << " / " << c.program;
        EXPECT_EQ(e.CheckId(MsgServer::AppBlocked), c.blocked);
        EXPECT_EQ(rh->IsStopped(), c.blocked) << "a blocked client's connection ends";
    }
}

TEST(Operators, TheOperatorCommandList) {
    for (const char *f : {"user-admin", "user-dbstat", "user-monitor", "user-user", "user-ping", "user-login"})
        EXPECT_TRUE(IsOperatorCommand(StrRef(f))) << f;
    // The whole name has to match: user-users only begins like user-user, and admin lacks the
    // prefix.
    for (const char *f : {"user-sync", "user-submit", "user-users", "admin", ""})
        EXPECT_FALSE(IsOperatorCommand(StrRef(f))) << f;
}

}   // namespace
