// The cache under load and failure: many clients faulting the same
// revisions at once, a fetching process that dies, and fills broken off
// in the middle of large files.
#include "tests/proxy/cachefixture.h"

using namespace pxcache;

namespace {

// Eight clients ask for the same missing revisions at once, each served
// by its own connection process: every revision is asked of the server
// once, the others wait for the cache and are served from it.
TEST_F(Cache, ConcurrentSyncsFaultEachRevisionOnce) {
    std::vector<std::string> names = Submit(125);
    constexpr int Clients = 8;
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < Clients; ++i) {
        dirs.push_back(std::make_unique<ScratchDir>("q9pxcc"));
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(pair.ConnectProxy(*clients[i]));
        std::string why;
        ASSERT_TRUE(pxtest::MakeWorkspace(*clients[i], "w" + std::to_string(i), dirs[i]->Dir(), &why)) << why;
    }
    std::vector<RunResult> runs(Clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i) threads.emplace_back([&, i] { runs[i] = clients[i]->Run("user-sync"); });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < Clients; ++i) {
        ASSERT_TRUE(runs[i].Released()) << i << " " << runs[i].Describe();
        EXPECT_EQ(runs[i].clientErrors, std::vector<std::string>{}) << i;
        ExpectSame(*dirs[i]);
    }
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
    // Deliveries that waited for another process were acknowledged by the
    // proxy after them, and the server recorded every file: a second sync
    // has nothing to send.
    int proxyAcks = 0;
    for (const RunResult &r : runs)
        for (const WireMsg &m : r.received)
            proxyAcks += m.func == "client-Ack" && m.Get("handle") && *m.Get("handle") == "proxy";
    EXPECT_GT(proxyAcks, 0);
    for (int i = 0; i < Clients; ++i) {
        RunResult again = clients[i]->Run("user-sync");
        ASSERT_TRUE(again.Released()) << again.Describe();
        EXPECT_EQ(again.Count("client-OpenFile"), 0) << i;
    }
}

class CacheTracked : public Cache {
protected:
    CacheTracked() { proxyArgs = {"-v", "server=2", "-v", "track=1"}; }
};

// A second client asking for a revision another connection is fetching
// waits for it; when the fetching connection process dies, the waiter
// takes the fault over.
TEST_F(CacheTracked, WaiterTakesOverTheFaultOfADeadProcess) {
    std::string big = BigContent(40 << 20, 'x');
    src.Write("big", big);
    ASSERT_TRUE(author.Run("user-add", {}, {"-t", "binary+F", "big"}).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "big"}).HasMessage("submitted"));
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    TestClient ca, cb;
    Gate gate;
    std::string why;
    ASSERT_TRUE(pair.ConnectProxy(ca));
    ASSERT_TRUE(pxtest::MakeWorkspace(ca, "wa", a.Dir(), &why)) << why;
    ASSERT_TRUE(pair.ConnectProxy(cb));
    ASSERT_TRUE(pxtest::MakeWorkspace(cb, "wb", b.Dir(), &why)) << why;
    gate.Install(ca);
    RunResult ra, rb;
    std::thread ta([&] { ra = ca.Run("user-sync"); });
    gate.WaitEntered();
    int owner = ClaimOwner(pair.cache.Dir());
    ASSERT_GT(owner, 0);
    std::thread tb([&] { rb = cb.Run("user-sync"); });
    EXPECT_TRUE(WaitForLog(pair, "making deferred"));
    // The waiting connection's listing shows the transfer.
    std::string listing;
    RunShell("cd '" + pair.cache.Dir() + "' && '" + pxtest::ProxyProgram() + "' -r . -l -s 2>&1", &listing);
    EXPECT_NE(listing.find("File transfers: 1 active/1 total"), std::string::npos) << listing;
    kill(owner, SIGKILL);
    gate.Open();
    ta.join();
    tb.join();
    ASSERT_TRUE(rb.Released()) << rb.Describe();
    EXPECT_TRUE(ReadFileBytes(b.Path("big")) == big);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), 2);
    cb.End();
    EXPECT_TRUE(WaitForLog(pair, " other 1 flushes ")) << [&] {
        std::string out, log = pxtest::ProxyLog(pair);
        for (size_t at = log.find("---"); at != std::string::npos; at = log.find("---", at + 1))
            out += log.substr(at, log.find('\n', at) - at) + "\n";
        return out;
    }();
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
}

struct Broken {
    const char *name;
    const char *type;
    const char *cached;   // the archive file or directory in the cache
};

class CacheBrokenFill : public Cache, public ::testing::WithParamInterface<Broken> {};

// q9d's connection process dies in the middle of a large file: the cache
// keeps what it had (the older revision) and holds no partial file; the
// next sync gets the right bytes.
TEST_P(CacheBrokenFill, LeavesTheCacheAsItWas) {
    const Broken &bf = GetParam();
    src.Write("x", "the first revision\n");
    ASSERT_TRUE(author.Run("user-add", {}, {"-t", bf.type, "x"}).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted"));
    ScratchDir a{"q9pxa"}, b{"q9pxb"}, c{"q9pxc"};
    ASSERT_TRUE(SyncThrough("wa", a).Released());
    ASSERT_TRUE(author.Run("user-edit", {}, {"x"}).Released());
    src.Write("x", BigContent(50 << 20, 'y'));
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "two"}).HasMessage("submitted"));
    auto snapshot = [&] {
        std::string out;
        RunShell("cd '" + pair.cache.Dir() + "' && find . -type f ! -name log ! -name 'pdb.*' | sort | xargs md5sum",
                 &out);
        return out;
    };
    std::string before = snapshot();
    ASSERT_NE(before.find(bf.cached), std::string::npos) << before;

    TestClient cb;
    ASSERT_TRUE(pair.ConnectProxy(cb));
    std::string why;
    ASSERT_TRUE(pxtest::MakeWorkspace(cb, "wb", b.Dir(), &why)) << why;
    int pieces = 0;
    int server = pair.server.Pid();
    cb.SetHandler("client-WriteFile", [&](TestClient &tc, const WireMsg &m) {
        if (++pieces == 200) kill(NewestChild(server), SIGKILL);
        return TestClient::DefaultHandler("client-WriteFile")(tc, m);
    });
    RunResult rb = cb.Run("user-sync");
    EXPECT_GE(pieces, 200);
    EXPECT_EQ(snapshot(), before);

    RunResult rc = SyncThrough("wc", c);
    ASSERT_TRUE(rc.Released()) << rc.Describe();
    ExpectSame(c);
}

INSTANTIATE_TEST_SUITE_P(Table, CacheBrokenFill,
                         ::testing::Values(Broken{"Rcs", "text", "x,v"}, Broken{"FullCopy", "binary+F", "x,d/"},
                                           Broken{"Compressed", "binary", "x,d/"}),
                         [](const auto &p) { return std::string(p.param.name); });

}   // namespace
