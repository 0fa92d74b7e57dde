// dirs through q9d on a depot made by real submits: one line per
// subdirectory however many files it holds, and the usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

struct DirsTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        for (const char *d : {"a", "a/sub", "b", "c-d"}) mkdir(ws.Path(d).c_str(), 0755);
        std::vector<std::string> add;
        for (const char *f : {"a/f1", "a/f2", "a/f3", "a/sub/g", "b/x", "c-d/y", "top"}) {
            ws.Write(f, std::string(f) + "\n");
            add.push_back(f);
        }
        Ok(c.Run("user-add", {}, add));
        Ok(c.Run("user-submit", {}, {"-d", "tree"}));
    }
};

TEST_F(DirsTest, OneLinePerDirectory) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // clang-format off
        {{"//depot/*"}, "//depot/a\n//depot/b\n//depot/c-d"},
        {{"//depot/a/*"}, "//depot/a/sub"},
        {{"//depot/b*"}, "//depot/b"},
        {{"//depot/nosuch/*"}, "//depot/nosuch/* - no such file(s)."},
        {{"//depot/..."}, "Wildcard ... not allowed by 'q9 dirs'.  Use * instead."},
        {{"-i", "-C", "//depot/*"}, "Usage: dirs [-C -D -H] [-S stream] [-i] dirs..."},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-dirs", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Lines(r), k.text) << k.args.back();
    }
    RunResult t = c.Run("user-dirs", {{"tag", ""}}, {"//depot/*"});
    ASSERT_EQ(t.records.size(), 3u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("dir"), "//depot/a");
}

}   // namespace
