// The command limits reach the file reports: a scan past maxscanrows stops
// with the limit's message and no "no such file(s)".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

struct LimitsTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        std::vector<std::string> add;
        for (int i = 0; i < 50; i++) {
            std::string f = "f" + std::to_string(100 + i);
            ws.Write(f, f + "\n");
            add.push_back(f);
        }
        Ok(c.Run("user-add", {}, add));
        Ok(c.Run("user-submit", {}, {"-d", "fifty"}));
    }
};

TEST_F(LimitsTest, ScanLimitStopsTheReport) {
    c.UnsetVar("tag");
    RunResult r = c.Run("user-files", {{"maxScanRows", "5"}}, {"//depot/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Too many rows scanned (over 5)")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("no such file")) << r.AllText();
    // Rows stream: those fetched before the limit tripped went out first,
    // at most the ten between two polls of the limit.
    EXPECT_LE(r.messages.size(), 11u) << r.AllText();
    EXPECT_TRUE(r.messages.back().Text().find("Too many rows scanned") != std::string::npos) << r.AllText();
}

TEST_F(LimitsTest, MaxOneGivesOneRow) {
    RunResult r = Untagged("user-files", {"-m", "1", "//depot/..."});
    EXPECT_EQ(Lines(r), "//depot/f100#1 - add change 1 (text)");
}

}   // namespace
