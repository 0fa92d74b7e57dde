// A cache fill's claim in pdb.lbr names its connection process by id: a
// client asking for the same revision waits while that process runs. A
// killed claimant's id is given to a later process sooner or later (on a
// busy machine within minutes); that process is no claimant, and a client
// must not wait for it. Real q9d and q9p on loopback; the claimant a q9p
// connection process held in its fill and killed, its id then taken by a
// process of the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <thread>

#include "kit/workers.h"
#include "sys/process.h"
#include "tests/proxy/cachefixture.h"

namespace pxcache {
namespace {

class FaultOwner : public Cache {
protected:
    FaultOwner() { proxyArgs = {"-v", "server=2", "-v", "track=1"}; }
};

TEST_F(FaultOwner, AKilledClaimantsIdTakenByAnotherProcessHoldsNoClient) {
    std::string big = BigContent(24 << 20, 'z');
    src.Write("big", big);
    ASSERT_TRUE(author.Run("user-add", {}, {"-t", "binary+F", "big"}).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "big"}).HasMessage("submitted"));
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    TestClient ca, cb;
    std::string why;
    ASSERT_TRUE(pair.ConnectProxy(ca));
    ASSERT_TRUE(pxtest::MakeWorkspace(ca, "wa", a.Dir(), &why)) << why;
    Gate gate;
    gate.Install(ca);
    RunResult ra;
    std::thread ta([&] { ra = ca.Run("user-sync"); });
    struct Joined {
        std::thread &t;
        Gate &g;
        ~Joined() {
            g.Open();
            if (t.joinable()) t.join();
        }
    } joined{ta, gate};
    gate.WaitEntered();
    StrBuf dir(pair.cache.Dir().c_str());
    LbrStatusEntry claim;
    {
        LbrStatus status(1, &dir);
        Error e;
        ASSERT_EQ(status.Next(claim, &e), LS_ACTIVE);
    }
    ASSERT_GT(claim.who, 0);

    ASSERT_EQ(kill(claim.who, SIGKILL), 0);
    gate.Open();
    ta.join();
    // The proxy collects a finished process when it takes a connection.
    auto gone = [&] { return kill(claim.who, 0) != 0 && errno == ESRCH; };
    for (int i = 0; i < 300 && !gone(); i++) {
        TestClient nudge;
        ASSERT_TRUE(pair.ConnectProxy(nudge));
        nudge.Run("user-info");
        usleep(10000);
    }
    ASSERT_TRUE(gone()) << "the claimant is not reaped";
    // The claim's time is in whole seconds, and a process that began up to
    // the clock-step allowance after it still counts as its claimant: the
    // taker begins later than both.
    while (time(nullptr) < (time_t)claim.when + 2 + Process::StepAllowance) usleep(50000);
    kit::workers::PidTaker taker(claim.who);
    if (taker.pid < 0) GTEST_SKIP() << "this test cannot choose a process id here";

    ASSERT_TRUE(pair.ConnectProxy(cb));
    ASSERT_TRUE(pxtest::MakeWorkspace(cb, "wb", b.Dir(), &why)) << why;
    cb.SetTimeout(60000);
    RunResult rb = cb.Run("user-sync");
    ASSERT_TRUE(rb.Released()) << "the sync waited on a dead claimant's id: " << rb.Describe();
    EXPECT_TRUE(ReadFileBytes(b.Path("big")) == big);
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
    // The process under the id was left alone.
    EXPECT_TRUE(taker.Alive());
}

}   // namespace
}   // namespace pxcache
