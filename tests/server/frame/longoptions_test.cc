// A command's long options through the real q9d: each long spelling
// ("--name", "--name=VALUE") answers as its short option does, for the
// commands whose long forms are rewritten before the parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"

using namespace kit;

namespace {

struct Spelling {
    const char *func;
    std::vector<std::string> shortForm, longForm;
};

const Spelling kSpellings[] = {
    {"user-resolved", {"-o"}, {"--output-base"}},
    {"user-unload", {"-c", "ws"}, {"--client", "ws"}},
    {"user-unload", {"-c", "ws"}, {"--client=ws"}},
    {"user-reload", {"-c", "ws"}, {"--client", "ws"}},
    {"user-fetch", {"-n"}, {"--preview"}},
    {"user-push", {"-n"}, {"--preview"}},
    {"user-unzip", {"-i", "none.zip"}, {"--input-file=none.zip"}},
    {"user-property", {"-l"}, {"--status"}},
    {"user-property", {"-l", "-n", "x"}, {"--status", "--name=x"}},
    {"user-fixes", {"-c", "1"}, {"--change", "1"}},
    {"user-fixes", {"-c", "1"}, {"--change=1"}},
    {"user-fix", {"-c", "1", "job1"}, {"--change=1", "job1"}},
};

std::string Answer(const RunResult &r) { return r.Describe() + "\n" + r.AllText(); }

TEST(LongOptions, EachLongSpellingAnswersAsItsShortOption) {
    ScratchDir root{"q9longopts"};
    for (const Spelling &s : kSpellings) {
        TestClient c;
        ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {}, root.Path("stderr")));
        const RunResult brief = c.Run(s.func, {}, s.shortForm);
        ASSERT_TRUE(brief.Released()) << s.func << ": " << brief.Describe();
        TestClient d;
        ASSERT_TRUE(d.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {}, root.Path("stderr")));
        const RunResult spelled = d.Run(s.func, {}, s.longForm);
        EXPECT_EQ(Answer(spelled), Answer(brief)) << s.func << " " << s.longForm[0];
    }
}

// A long option the command does not know is refused with its usage, not
// taken for a file or a name.
TEST(LongOptions, AnUnknownLongOptionIsRefusedWithTheUsage) {
    ScratchDir root{"q9longopts"};
    TestClient c;
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {}, root.Path("stderr")));
    const RunResult r = c.Run("user-fetch", {}, {"--no-such-option"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Usage: fetch")) << r.AllText();
}

}   // namespace
