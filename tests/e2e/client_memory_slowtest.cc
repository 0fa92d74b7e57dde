// The test client streams what it receives: the peak resident size of a
// q9tc process that syncs a whole depot of many files stays near that of
// one that syncs a few hundred, and well below 100 MB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/e2e/e2e_helper.h"

namespace {

constexpr int Files = 20000;

int CountFiles(const std::string &dir) {
    std::string out;
    RunShell("find '" + dir + "' -type f | wc -l", &out);
    return atoi(out.c_str());
}

TEST(ClientMemory, SyncOfManyFilesStaysFlat) {
    e2e::Server srv(e2e::Road::Tcp);
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    ScratchDir ws("q9memws"), few("q9memfew"), all("q9memall");
    kit::TestClient c;
    ASSERT_TRUE(srv.Connect(c, &why)) << why;
    c.SetTimeout(600000);
    c.SetWorkspace(ws.Dir());
    c.SetVar("client", "src");
    c.QueueForm("Client: src\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //src/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
    std::vector<std::string> names;
    std::string line(1023, 'x');
    line += '\n';
    for (int i = 0; i < Files; i++) {
        std::string sub = "d" + std::to_string(i / 500);
        mkdir(ws.Path(sub).c_str(), 0755);
        names.push_back(sub + "/f" + std::to_string(i) + ".txt");
        ASSERT_TRUE(WriteFileBytes(ws.Path(names.back()), line));
    }
    for (size_t at = 0; at < names.size(); at += 1000) {
        std::vector<std::string> part(names.begin() + (long)at,
                                      names.begin() + (long)std::min(names.size(), at + 1000));
        kit::RunResult r = c.Run("user-add", {}, part);
        ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    }
    kit::RunResult s = c.Run("user-submit", {}, {"-d", "many"});
    ASSERT_TRUE(s.HasMessage("Change 1 submitted.")) << s.Describe();

    const std::string q9tc = std::string(Q9_BINARY_DIR) + "/tests/q9tc -p " + std::to_string(srv.Port());
    long fewKb = 0, allKb = 0;
    ASSERT_EQ(RunShellPeak("exec " + q9tc + " -c few -d '" + few.Dir() + "' -w sync //depot/d0/... >/dev/null", &fewKb),
              0);
    ASSERT_EQ(RunShellPeak("exec " + q9tc + " -c all -d '" + all.Dir() + "' -w sync >/dev/null", &allKb), 0);
    EXPECT_EQ(CountFiles(few.Dir()), 500);
    EXPECT_EQ(CountFiles(all.Dir()), Files);
    EXPECT_LT(allKb, 100 * 1024) << "q9tc peak resident size in kB";
    // Forty times the files: at most a few megabytes more.
    EXPECT_LT(allKb, fewKb + 8 * 1024) << "500 files: " << fewKb << " kB, " << Files << " files: " << allKb << " kB";
}

}   // namespace
