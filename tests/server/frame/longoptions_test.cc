// A command's long options through the real q9d: each long spelling
// ("--name", "--name=VALUE") answers as its short option does, whether the
// command rewrites it before the parse, leaves it to the option parser or
// takes long-only options out beside it.
#include <gtest/gtest.h>

#include <regex>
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
    {"user-integrated", {"-r", "//depot/a"}, {"--reverse", "//depot/a"}},
    {"user-lock", {"-c", "1"}, {"--change=1"}},
    // Read by the option parser, among the leading options.
    {"user-changes", {"-m", "1"}, {"--max", "1"}},
    {"user-changes", {"-m", "1"}, {"--max=1"}},
    {"user-changes", {"-c", "ws"}, {"--client=ws"}},
    {"user-changes", {"-t"}, {"--show-time"}},
    {"user-depots", {"-t", "local"}, {"--type", "local"}},
    {"user-info", {"-s"}, {"--short"}},
    {"user-login", {"-s"}, {"--status"}},
    {"user-counters", {"-m", "1"}, {"--max=1"}},
    {"user-files", {"-e", "//depot/..."}, {"--exists", "//depot/..."}},
    {"user-users", {"-m", "1"}, {"--max-access", "1"}},
    // A name that stands for a letter each command takes: its own.
    {"user-group", {"-a", "g1"}, {"--owner", "g1"}},
    {"user-groups", {"-o", "u1"}, {"--owner", "u1"}},
    // Beside long-only options taken out first.
    {"user-sync", {"-n"}, {"--preview"}},
    {"user-edit", {"-n", "//depot/a"}, {"--preview", "//depot/a"}},
    {"user-integrate", {"-n", "-r", "//depot/a", "//depot/b"}, {"--preview", "--reverse", "//depot/a", "//depot/b"}},
    {"user-unshelve", {"-n", "-s", "1"}, {"--preview", "--shelf=1"}},
    {"user-reconcile", {"-n"}, {"--preview"}},
    {"user-jobs", {"-R"}, {"--rebuild"}},
    {"user-submit", {"-c", "1"}, {"--change=1"}},
    {"user-shelve", {"-d", "-c", "1"}, {"--delete", "--change", "1"}},
    {"user-revert", {"-n", "-c", "1", "//depot/a"}, {"--preview", "--change=1", "//depot/a"}},
};

// What the command answered, the clock's lines aside: the two runs may
// fall in different seconds.
std::string Answer(const RunResult &r) {
    static const std::regex clock("(Server date|Server uptime): [^\n]*");
    return std::regex_replace(r.Describe() + "\n" + r.AllText(), clock, "$1: -");
}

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

// A long option no form of the command names. Most commands leave it to
// the option parser: before the file arguments it is an invalid option,
// after them a file argument. The others refuse it with the usage alone,
// wherever it stands; never is it taken for a file or a name there.
struct OtherLong {
    const char *func;
    std::vector<std::string> args;
    const char *want;
    bool invalidOption;   // the parser's "Invalid option" beside the usage
};

const OtherLong kOthers[] = {
    {"user-resolved", {"--no-such"}, "Usage: resolved", true},
    {"user-unload", {"--no-such"}, "Usage: unload", true},
    {"user-lock", {"--no-such"}, "Usage: lock", true},
    {"user-integrated", {"--no-such", "//depot/a"}, "Usage: integrated", true},
    {"user-integrated", {"//depot/a", "--no-such"}, "--no-such - must create client", false},
    {"user-fetch", {"origin", "--no-such"}, "Usage: fetch", false},
    {"user-changes", {"--no-such"}, "Usage: changes", true},
    {"user-changes", {"--max=x"}, "Usage: changes", false},
    {"user-sync", {"--no-such"}, "Usage: sync", true},
    {"user-submit", {"--no-such"}, "Usage: submit", false},
    {"user-shelve", {"//depot/a", "--no-such"}, "Usage: shelve", false},
};

TEST(LongOptions, AnUnknownLongOptionIsLeftToTheParserOrRefusedWithTheUsage) {
    ScratchDir root{"q9longopts"};
    for (const OtherLong &o : kOthers) {
        TestClient c;
        ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {}, root.Path("stderr")));
        const RunResult r = c.Run(o.func, {}, o.args);
        ASSERT_TRUE(r.Released()) << o.func << ": " << r.Describe();
        const std::string at = std::string(o.func) + " " + o.args[0];
        EXPECT_TRUE(r.HasMessage(o.want)) << at << "\n" << r.AllText();
        EXPECT_EQ(r.HasMessage("Invalid option: --no-such."), o.invalidOption) << at << "\n" << r.AllText();
        // Taken as a file argument, it gets no usage.
        if (std::string(o.want).rfind("Usage:", 0) != 0) { EXPECT_FALSE(r.HasMessage("Usage:")) << at; }
    }
}

// A name the program-wide table gives another command's letter is an
// invalid option where the command takes no such letter.
struct Foreign {
    const char *func;
    const char *option;
    const char *usage;
};

const Foreign kForeign[] = {
    {"user-changes", "--human", "Usage: changes"},         // sizes' -h
    {"user-info", "--owner", "Usage: info"},               // group's -a, groups' -o
    {"user-groups", "--administrator", "Usage: groups"},   // group's -A
};

TEST(LongOptions, AnotherCommandsLongOptionIsInvalid) {
    ScratchDir root{"q9longopts"};
    for (const Foreign &f : kForeign) {
        TestClient c;
        ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {}, root.Path("stderr")));
        const RunResult r = c.Run(f.func, {}, {f.option});
        ASSERT_TRUE(r.Released()) << f.func << ": " << r.Describe();
        EXPECT_TRUE(r.HasMessage(std::string("Invalid option: ") + f.option + ".")) << f.option << "\n" << r.AllText();
        EXPECT_TRUE(r.HasMessage(f.usage)) << f.func << "\n" << r.AllText();
    }
}

}   // namespace
