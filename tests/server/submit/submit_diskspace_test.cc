// Submits into a depot on a small file system of its own (a 30 MB tmpfs
// mounted over the depot's archive directory): a large file is refused
// while the depot has less than "filesys.depot.min" free, and an archive
// write that runs out of space tells the client and the log why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

struct DiskCase {
    const char *name;
    size_t bytes;
    bool random;            // incompressible bytes (a binary file) rather than text lines
    const char *depotMin;   // null: the default
    bool submitted;
    const char *told;   // in the client's output (and the log when failing)
};

struct SubmitDiskSpace : FormServer, ::testing::WithParamInterface<DiskCase> {
    ScratchDir ws{"q9ws"};
    bool mounted = false;

    void SetUp() override {
        std::string depot = root.Path("depot");
        mkdir(depot.c_str(), 0755);
        if (RunShell("mount -t tmpfs -o size=30m tmpfs " + depot + " 2>/dev/null") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs over the depot (needs root)";
        mounted = true;
        FormServer::SetUp();
    }
    void Configure() override {
        Depot("depot", 0);
        if (GetParam().depotMin) Config("any", "filesys.depot.min", GetParam().depotMin);
    }
    void TearDown() override {
        if (mounted) RunShell("umount -l " + root.Path("depot"));
    }
};

TEST_P(SubmitDiskSpace, LargeFileIntoSmallDepot) {
    const DiskCase &k = GetParam();
    c.SetWorkspace(ws.Dir());
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
    std::string content;
    std::mt19937 rng(7);
    for (size_t line = 0; content.size() < k.bytes; line++)
        content += k.random ? std::string(1, (char)rng()) : "line " + std::to_string(line) + "\n";
    content.resize(k.bytes);
    ws.Write("big", content);
    ASSERT_TRUE(c.Run("user-add", {}, {"big"}).Released());
    RunResult r = c.Run("user-submit", {}, {"-d", "big"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all = r.AllText();
    EXPECT_EQ(all.find("Change 1 submitted.") != std::string::npos, k.submitted) << all;
    if (k.told) {
        EXPECT_NE(all.find(k.told), std::string::npos) << all;
        EXPECT_NE(root.Read("log").find(k.told), std::string::npos) << root.Read("log");
    }
    if (!k.submitted) {
        // Nothing of the refused file stays in the depot.
        EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
        EXPECT_EQ(ShellOutput("find " + root.Path("depot") + " -type f"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubmitDiskSpace,
    ::testing::Values(
        DiskCase{"SmallFileUnchecked", 1000000, false, nullptr, true, nullptr},
        DiskCase{
            "DepotMinimum", 3000001, false, nullptr, false,
            "The filesystem 'depot' has only 30M free, but the server configuration requires at least 250M available."},
        DiskCase{"DepotFull", 40000000, true, "0", false, "No space left on device"}),
    [](const ::testing::TestParamInfo<DiskCase> &i) { return std::string(i.param.name); });

}   // namespace
