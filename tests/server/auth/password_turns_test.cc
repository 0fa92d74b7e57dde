// Guessing one user's password on many connections of the real q9d at
// once, through the gate's challenge and through login: the shared count
// holds every guess, a check waits until the delay the count asks for has
// passed since the last failure, and a queue of guesses never holds the
// owner's right password back by more than one such delay.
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
// guesses each, all at once, with "dm.user.loginattempts" 13: every guess
// is counted whichever way it came, and the right password waits out the
// delay of 16 failures (4 s) from the last of them.
TEST(PasswordTurns, ParallelGuessesAreAllCounted) {
    const int threshold = 13, connections = 8, guessesEach = 2;
    const int guesses = connections * guessesEach;

    AuthServer s;
    s.PutAuthUser(User, Password);
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", "log", "-v", "dm.user.loginattempts=" + std::to_string(threshold)}))
        << srv.Why();

    std::atomic<int> refused{0};
    // The last guess sent: the server counts each failure after the guess
    // arrives, so its delay runs from no earlier than this.
    std::atomic<Clock::rep> lastSent{0};
    std::vector<std::string> odd(connections);
    std::vector<std::thread> threads;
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
                const Clock::rep sent = Clock::now().time_since_epoch().count();
                for (Clock::rep was = lastSent.load(); was < sent && !lastSent.compare_exchange_weak(was, sent);) {}
                RunResult r = c.Run(viaGate ? "user-depots" : "user-login");
                const char *expected = viaGate ? "invalid or unset" : "Password invalid.";
                if (r.Released() && r.HasMessage(expected)) refused++;
                else odd[(size_t)i] += r.Describe();
            }
        });
    }
    for (std::thread &t : threads) t.join();
    const Clock::time_point lastGuess{Clock::duration(lastSent.load())};
    for (const std::string &o : odd) EXPECT_EQ(o, "");
    EXPECT_EQ(refused.load(), guesses);

    // Every guess counted, whichever way it came.
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    EXPECT_EQ(u.USattempts, guesses);

    // The right password through the gate: the delay of 16 failures (4 s)
    // after the last of them it is accepted, and the count starts again.
    TestClient c;
    c.SetTimeout(60000);
    ASSERT_TRUE(c.Connect(srv.Port()));
    c.SetVar("user", User);
    c.cryptoToken = [](const WireMsg &m) { return PasswordProof(m, Password); };
    RunResult r = c.Run("user-depots");
    EXPECT_GE(Since(lastGuess), LoginDelay(guesses, threshold));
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

// 16 connections guess at once, each waiting out the delay its count asks
// for (2 s: 4 failures with the threshold 3); the owner's right password
// arrives while they wait. Checked one after another, the guesses would
// keep it out for the sum of their growing delays (over a minute); it
// waits one delay, taken while nothing is held.
TEST(PasswordTurns, GuessesInQueueDoNotHoldTheOwnerOut) {
    const int threshold = 3, start = 4, guessers = 16;
    AuthServer s;
    s.PutAuthUser(User, Password);
    DmrUser u;
    ASSERT_TRUE(s.User(User, &u));
    u.USattempts = start;
    s.PutUserRow(u);
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", "log", "-v", "dm.user.loginattempts=" + std::to_string(threshold)}))
        << srv.Why();
    int queued = 0;
    for (int k = start; k < start + guessers; k++) queued += LoginDelay(k, threshold);
    ASSERT_GT(queued, 60);

    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < guessers; i++) {
        threads.emplace_back([&, i] {
            TestClient c;
            c.SetTimeout(120000);
            if (!c.Connect(srv.Port())) return;
            c.SetVar("user", User);
            const std::string wrong = "Wrong" + std::to_string(i) + "x";
            c.cryptoToken = [wrong](const WireMsg &m) { return PasswordProof(m, wrong); };
            RunResult r = c.Run("user-depots");
            if (r.Released() && r.HasMessage("invalid or unset")) refused++;
        });
    }
    // The guesses are in their wait before the owner comes (a late one only
    // makes the owner's case easier).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TestClient owner;
    owner.SetTimeout(120000);
    ASSERT_TRUE(owner.Connect(srv.Port()));
    owner.SetVar("user", User);
    owner.cryptoToken = [](const WireMsg &m) { return PasswordProof(m, Password); };
    const Clock::time_point t0 = Clock::now();
    RunResult r = owner.Run("user-depots");
    const double took = Since(t0);
    for (std::thread &t : threads) t.join();
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    // One delay and the command's own time.
    EXPECT_LE(took, LoginDelay(start, threshold) + 3.0) << "the owner waited " << took << " s";
    EXPECT_EQ(refused.load(), guessers);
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
