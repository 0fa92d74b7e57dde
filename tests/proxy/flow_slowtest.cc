// Flow control through the proxy: a sync of 200 files of 1 MB to a client
// that answers each "flush1" late. The proxy reads the server only as far
// as the client's window allows, so its connection process stays small,
// and the files arrive whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// Submits the files straight to the server, syncs them through the proxy with a client that delays
// its flush answers, then checks the worker process's peak memory and compares both workspaces
// byte by byte. The peak is the VmHWM line of /proc, the highest resident size in kB, so one
// reading after the sync covers all of it. The worker must still be alive for that reading, so c2
// stays connected until then; without the line the result is -1, which the test's lower bound
// rejects.
long PeakKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(Flow, ASlowClientKeepsTheProxySmall) {
    pxtest::Pair pair;
    std::string why;
    ASSERT_TRUE(pair.Start(&why)) << why;
    ScratchDir ws1("q9pxflow1"), ws2("q9pxflow2");
    TestClient c1;
    ASSERT_TRUE(pair.ConnectDirect(c1));
    ASSERT_TRUE(pxtest::MakeWorkspace(c1, "one", ws1.Dir(), &why)) << why;
    std::vector<std::string> files;
    std::string block;
    // 7919 and 100003 are both prime, so no number repeats within the roughly 96000 lines of a
    // block, and i * 7919 stays near 760 million, inside an int.
    for (int i = 0; block.size() < (1u << 20); ++i) block += "line " + std::to_string(i * 7919 % 100003) + "\n";
    block.resize(1u << 20);
    for (int i = 0; i < 200; ++i) {
        files.push_back("big" + std::to_string(i) + ".txt");
        ws1.Write(files.back(), std::to_string(i) + block);
    }
    ASSERT_TRUE(c1.Run("user-add", {}, files).Released());
    RunResult sub = c1.Run("user-submit", {}, {"-d", "big"});
    ASSERT_TRUE(sub.HasMessage("Change 1 submitted.")) << sub.AllText();

    TestClient c2;
    ASSERT_TRUE(pair.ConnectProxy(c2));
    ASSERT_TRUE(pxtest::MakeWorkspace(c2, "two", ws2.Dir(), &why)) << why;
    // Only c2 has come through the proxy, c1 being direct, so the child found here is the one
    // serving the sync.
    std::string kids = ShellOutput("pgrep -P " + std::to_string(pair.proxy.Pid()));
    ASSERT_FALSE(kids.empty());
    int worker = std::stoi(kids);
    c2.Peer().HoldFlush(true);
    int flushes = 0;
    c2.trace = [&](bool out, const WireMsg &m) {
        if (out || m.func != "flush1") return;
        ++flushes;
        usleep(20000);
        c2.Peer().ReleaseFlush();
    };
    c2.sink = [](const WireMsg &) {};
    RunResult r = c2.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
    EXPECT_GT(flushes, 10);
    long peak = PeakKb(worker);
    EXPECT_GT(peak, 0);
    // The sync carries about 200 MiB, so a worker that buffered what the client has not yet taken
    // would pass 64 MiB.
    EXPECT_LT(peak, 64 * 1024) << "kB";
    for (const std::string &f : files) {
        std::string out;
        EXPECT_EQ(RunShell("cmp '" + ws1.Path(f) + "' '" + ws2.Path(f) + "' 2>&1", &out), 0) << out;
    }
}

}   // namespace
