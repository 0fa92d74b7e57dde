// Guessing one user's password on many connections of the real q9d at
// once, through the gate's challenge and through login: the guesses take
// turns, each after the delay the shared count of failures asks for, so
// together they are no faster than one connection; the count holds every
// guess; the right password still gets in after its delay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/serverproc.h"
#include "server/auth/rhauth.h"
#include "tests/server/login_helper.h"

using namespace kit;

namespace {

const char User[] = "tester";
const char Password[] = "Secret123";

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string PasswordProof(const WireMsg &m, const std::string &password) {
    const std::string *token = m.Get("token");
    return GateServer::Proof(token ? *token : "", User, GateServer::StoredPassword(User, password));
}

}   // namespace

// 8 connections, 4 guessing through the gate and 4 through login, 2
// guesses each, all at once. With "dm.user.loginattempts" 13 one
// connection needs at least 1 + 2 + 3 = 6 seconds for 16 guesses (the
// 14th, 15th and 16th wait 1, 2 and 3 seconds); so must the 8 together.
TEST(PasswordTurns, ParallelGuessesAreNoFasterThanOneConnection) {
    const int threshold = 13, connections = 8, guessesEach = 2;
    const int guesses = connections * guessesEach;
    int oneConnection = 0;
    for (int k = 0; k < guesses; k++) oneConnection += LoginDelay(k, threshold);
    ASSERT_EQ(oneConnection, 6);

    AuthServer s;
    s.PutAuthUser(User, Password);
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", "log", "-v", "dm.user.loginattempts=" + std::to_string(threshold)}))
        << srv.Why();

    std::atomic<int> refused{0};
    std::vector<std::string> odd(connections);
    std::vector<std::thread> threads;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < connections; i++) {
        threads.emplace_back([&, i] {
            TestClient c;
            c.SetTimeout(120000);
            if (!c.Connect(srv.Port())) {
                odd[(size_t)i] = "no connection";
                return;
            }
            c.SetVar("user", User);
            const bool viaGate = i % 2 == 0;
            const std::string wrong = "Wrong" + std::to_string(i) + "x";
            if (viaGate) c.cryptoToken = [wrong](const WireMsg &m) { return PasswordProof(m, wrong); };
            else AnswerLogin(c, User, wrong);
            for (int g = 0; g < guessesEach; g++) {
                RunResult r = c.Run(viaGate ? "user-depots" : "user-login");
                const char *expected = viaGate ? "invalid or unset" : "Password invalid.";
                if (r.Released() && r.HasMessage(expected)) refused++;
                else odd[(size_t)i] += r.Describe();
            }
        });
    }
    for (std::thread &t : threads) t.join();
    const double took = Since(t0);
    for (const std::string &o : odd) EXPECT_EQ(o, "");
    EXPECT_EQ(refused.load(), guesses);
    EXPECT_GE(took, oneConnection) << guesses << " guesses took " << took << " s";

    // Every guess counted, whichever way it came.
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(u.USattempts, guesses);

    // The right password through the gate: after the delay of 16 failures
    // (4 s) it is accepted, and the count starts again.
    TestClient c;
    c.SetTimeout(60000);
    ASSERT_TRUE(c.Connect(srv.Port()));
    c.SetVar("user", User);
    c.cryptoToken = [](const WireMsg &m) { return PasswordProof(m, Password); };
    t0 = Clock::now();
    RunResult r = c.Run("user-depots");
    EXPECT_GE(Since(t0), LoginDelay(guesses, threshold));
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(u.USattempts, 0);

    // And a login with it on another connection, now without a wait.
    TestClient l;
    ASSERT_TRUE(l.Connect(srv.Port()));
    l.SetVar("user", User);
    std::vector<std::string> tickets;
    AnswerLogin(l, User, Password, nullptr, &tickets);
    r = l.Run("user-login");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(tickets.size(), 1u) << r.AllText();
}

// A wrong old password of passwd is a guess like any other: counted in
// the same row, after the same delay. The client proves itself with a
// ticket, so the gate checks no password.
TEST(PasswordTurns, PasswdOldPasswordIsCountedAndDelayed) {
    const std::string secret = "0123456789ABCDEF0123456789ABCDEF";
    AuthServer s;
    s.PutAuthUser(User, Password, 0, 0, secret);
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    u.USattempts = 4;
    s.PutUserRow(u);
    auto c = s.TicketClient(User, Md5Text(secret));
    AnswerPrompts(*c, [](const WireMsg &m) -> std::optional<std::string> {
        return PasswordAnswer(m, User, PromptText(m).find("old") != std::string::npos ? "NotIt123" : "NewSecret456");
    });
    // 4 failures with the threshold 3: 2 seconds.
    Clock::time_point t0 = Clock::now();
    RunResult r = c->Run("user-passwd");
    EXPECT_GE(Since(t0), 2.0);
    EXPECT_TRUE(r.HasMessage("Password invalid.")) << r.AllText();
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(u.USattempts, 5);
}
