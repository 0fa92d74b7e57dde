// "help" through the real q9d: the banner, page names with and without the
// graph prefix, environment variable names, and the answers for names no
// page has.
#include <gtest/gtest.h>

#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// The first line of each answer that has text (pages begin with a blank
// line); failures as they are.
std::vector<std::string> Heads(const RunResult &r) {
    std::vector<std::string> out;
    for (const std::string &t : Texts(r)) {
        size_t at = t.find_first_not_of("\n ");
        if (at == std::string::npos) at = 0;
        out.push_back(t.substr(at, t.find('\n', at) - at));
    }
    return out;
}

}   // namespace

TEST(Help, PagesAndAnswers) {
    GateServer s;
    auto c = s.Client();
    const std::string banner = "Varnholt help: 'q9 help' followed by a topic or a command name.";
    struct Case {
        const char *func;
        std::vector<std::string> args;
        std::vector<std::string> heads;
    } cases[] = {
        // clang-format off
        {"user-help", {}, {banner}},
        {"user-help", {"varnholt"}, {banner}},
        {"user-help", {"q9"}, {banner}},
        {"user-help", {"-t", "graph", "add"}, {"graph-add -- Open new files of a graph depot repository for adding"}},
        {"user-help", {"graph-add"}, {"graph-add -- Open new files of a graph depot repository for adding"}},
        {"user-help", {"-t", "graph", "graph-add"}, {"graph-add -- Open new files of a graph depot repository for adding"}},
        {"user-help", {"-t", "graph"}, {"graph-depot -- Graph depots hold repositories of content-addressed commits; run 'q9 help -t graph commands' for their commands."}},
        {"user-help", {"-t", "graph", "xyz"}, {"No graph specific help for xyz."}},
        {"user-help", {"-t", "graph", "graph-xyz"}, {"No graph specific help for graph-xyz."}},
        {"user-help-graph", {"-t", "other", "add"}, {"graph-add -- Open new files of a graph depot repository for adding"}},
        {"user-help", {"-t", "graph", "repo"}, {"repo -- Create, change or delete a repository of a graph depot"}},
        {"user-help", {"ping", "nosuch"}, {"ping -- Measure the network between the server and the client", "No help for nosuch."}},
        {"user-help", {"integrate", "integ3"}, {"integ -- Open files for branching or merging", "integ -- Open files for branching or merging"}},
        {"user-help", {"Q9PORT"}, {"environment -- Environment variables: Q9CLIENT, Q9PORT, Q9USER, Q9PASSWD, Q9CHARSET, Q9CONFIG, Q9EDITOR, Q9TICKETS and the others 'q9 set' lists."}},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = c->Run(k.func, {}, k.args);
        std::string what = std::string(k.func) + " " + ::testing::PrintToString(k.args);
        ASSERT_TRUE(r.Released()) << what << r.Describe();
        EXPECT_EQ(Heads(r), k.heads) << what;
    }
    // The banner names this server's release and build; "q9" leaves both out.
    RunResult r = c->Run("user-help");
    EXPECT_NE(r.AllText().find("Server 2017.2/"), std::string::npos) << r.AllText();
    EXPECT_EQ(r.AllText().find("Server 2017.2/."), std::string::npos) << r.AllText();
    r = c->Run("user-help", {}, {"q9"});
    EXPECT_NE(r.AllText().find("Server /."), std::string::npos) << r.AllText();
    // The unknown name fails; the command still ends normally.
    r = c->Run("user-help", {}, {"nosuch"});
    EXPECT_TRUE(r.Released());
    EXPECT_EQ(r.WorstSeverity(), 3);
    r = c->Run("user-help", {}, {"-x"});
    EXPECT_TRUE(r.HasMessage("Usage: help [command ...]")) << r.Describe();
}
