// annotate from a task stream's workspace: a file the task stream was
// populated with and left alone has its revision and its branch record
// only in the task stream's own tables, and -i and -I still follow it to
// the mainline's revision.
#include <gtest/gtest.h>

#include <string>

#include "tests/server/task_helper.h"

using kit::RunResult;

namespace {

using AnnotateTaskTest = TaskStreamTest;

TEST_F(AnnotateTaskTest, BranchRecordsOfTheTaskStreamAreFollowed) {
    ASSERT_NO_FATAL_FAILURE(Populate());
    ASSERT_EQ(Revs(TBL_REV, "//s/task/b.txt"), std::vector<std::string>{});
    ASSERT_EQ(Revs(TBL_REVTX, "//s/task/b.txt"), std::vector<std::string>{"//s/task/b.txt#1"});
    struct Case {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        {{"-q", "//s/task/b.txt"}, "1: beta\n"},
        // Change numbers: the line came with the mainline's change 1.
        {{"-q", "-i", "//s/task/b.txt"}, "1: beta\n"},
        {{"-q", "-I", "//s/task/b.txt"}, "1: beta\n"},
        {{"-q", "-c", "//s/task/b.txt"}, "2: beta\n"},
    };
    for (const Case &k : cases) {
        RunResult r = t.Run("user-annotate", {}, k.args);
        std::string text;
        for (const std::string &s : r.texts) text += s;
        EXPECT_EQ(text, k.text) << k.args[1] << "\n" << r.AllText();
        EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    }
    RunResult r = t.Run("user-annotate", {{"tag", ""}}, {"-I", "//s/task/b.txt"});
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(r.records[1].Value("depotFile1"), "//s/main/b.txt") << r.Describe();
}

}   // namespace
