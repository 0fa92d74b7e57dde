// The archive cache through the real q9d: the first sync of a revision
// asks the server for it once and fills the cache, later syncs are served
// from the cache, and the cached files are the archive formats outside
// tools read. What reaches q9d is read from its log ("Rpc dispatch").
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "lbr/lbrstatus.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct Kind {
    const char *prefix;
    const char *type;
};

// Text kept as RCS, binary, compressed and full copies.
const Kind Kinds[] = {{"t", "text"}, {"b", "binary"}, {"c", "text+C"}, {"f", "binary+F"}};

std::string Content(const std::string &name, int n) {
    std::string body;
    for (int line = 0; line < 20 + n * 7; ++line) body += name + " line " + std::to_string(line) + "\n";
    if (name[0] == 'b' || name[0] == 'f') body += std::string("\0\x01\xff\x7f", 4) + name;
    return body;
}

int Dispatched(const pxtest::Pair &p, const std::string &func) {
    std::string log = ReadFileBytes(p.root.Path("log"));
    std::string needle = "Rpc dispatch " + func + " ";
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

int PendingRows(const std::string &cache) {
    StrBuf dir(cache.c_str());
    LbrStatus status(1, &dir);
    LbrStatusEntry entry;
    Error e;
    int n = 0;
    while (status.Next(entry, &e) != LS_DONE && !e.Test()) ++n;
    return n;
}

class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(pair.Start(&why, proxyArgs, {"-v", "rpc=3"})) << why;
        ASSERT_TRUE(pair.ConnectDirect(author));
        ASSERT_TRUE(pxtest::MakeWorkspace(author, "src", src.Dir(), &why)) << why;
    }

    // Submits n files of each kind; their names.
    std::vector<std::string> Submit(int n) {
        std::vector<std::string> all;
        for (const Kind &k : Kinds) {
            std::vector<std::string> names;
            for (int i = 0; i < n; ++i) {
                std::string name = std::string(k.prefix) + std::to_string(i);
                src.Write(name, Content(name, i));
                names.push_back(name);
            }
            std::vector<std::string> args = {"-t", k.type};
            args.insert(args.end(), names.begin(), names.end());
            RunResult r = author.Run("user-add", {}, args);
            EXPECT_TRUE(r.Released()) << r.Describe();
            all.insert(all.end(), names.begin(), names.end());
        }
        RunResult r = author.Run("user-submit", {}, {"-d", "files"});
        EXPECT_TRUE(r.HasMessage("submitted")) << r.Describe();
        return all;
    }

    RunResult SyncThrough(const std::string &name, const ScratchDir &ws) {
        TestClient c;
        EXPECT_TRUE(pair.ConnectProxy(c));
        std::string why;
        EXPECT_TRUE(pxtest::MakeWorkspace(c, name, ws.Dir(), &why)) << why;
        return c.Run("user-sync");
    }

    void ExpectSame(const ScratchDir &ws) {
        std::string diff;
        EXPECT_EQ(RunShell("diff -r '" + src.Dir() + "' '" + ws.Dir() + "' 2>&1", &diff), 0) << diff;
    }

    std::vector<std::string> proxyArgs;
    pxtest::Pair pair;
    ScratchDir src{"q9pxsrc"};
    TestClient author;
};

TEST_F(Cache, SecondSyncIsServedFromTheCache) {
    std::vector<std::string> names = Submit(5);
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    RunResult ra = SyncThrough("wa", a);
    ASSERT_TRUE(ra.Released()) << ra.Describe();
    EXPECT_EQ(ra.clientErrors, std::vector<std::string>{});
    ExpectSame(a);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);

    RunResult rb = SyncThrough("wb", b);
    ASSERT_TRUE(rb.Released()) << rb.Describe();
    EXPECT_EQ(rb.clientErrors, std::vector<std::string>{});
    ExpectSame(b);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size()) << pxtest::ProxyLog(pair);
    // Outside tools read the cache as the archive formats they are.
    for (const std::string &n : names) {
        std::string cached = pair.cache.Path("depot/depot/" + n);
        std::string out;
        switch (n[0]) {
        case 't': EXPECT_EQ(RunShell("co -q -p -r1.1 '" + cached + ",v'", &out), 0) << n; break;
        case 'b':
        case 'c':
            EXPECT_EQ(RunShell("gzip -t '" + cached + ",d/1.1.gz'"), 0) << n;
            EXPECT_EQ(RunShell("zcat '" + cached + ",d/1.1.gz'", &out), 0) << n;
            break;
        default:
            EXPECT_EQ(RunShell("cmp '" + cached + ",d/1.1' '" + pair.root.Path("depot/" + n) + ",d/1.1'"), 0) << n;
            out = ReadFileBytes(cached + ",d/1.1");
        }
        EXPECT_EQ(out, Content(n, std::stoi(n.substr(1)))) << n;
    }
}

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
}

}   // namespace
