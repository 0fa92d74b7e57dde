// The operator's guide (docs/*.md) run as it is written: each page's
// ```sh blocks, in order, as one bash script (stopping at the first
// failure; a pipeline by its last command) in a scratch directory (also
// its HOME) with this build's programs on the PATH
// and the page's ports (1666 to 1699) moved to free ones. Whatever the
// page started is stopped afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"

namespace {

std::string PageScript(const std::string &page) {
    std::istringstream in(page);
    std::string line, script;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```sh") inside = true;
        else if (inside && line == "```") inside = false;
        else if (inside) script += line + "\n";
    }
    return script;
}

// Each page port, 1666 to 1699, becomes a free port of this run.
std::string MovePorts(const std::string &script) {
    static const std::regex port(R"(\b(16[6-9][0-9])\b)");
    std::map<std::string, int> moved;
    std::string out;
    auto at = script.cbegin();
    for (std::sregex_iterator it(script.begin(), script.end(), port), end; it != end; ++it) {
        out.append(at, script.cbegin() + it->position());
        int &p = moved[it->str()];
        if (!p) p = kit::FreePort();
        out += std::to_string(p);
        at = script.cbegin() + it->position() + it->length();
    }
    out.append(at, script.cend());
    return out;
}

void StopWhatRunsUnder(const std::string &dir) {
    const std::string find = "pgrep -f 'q9(d|p|broker) .*" + dir + "'";
    for (int round = 0; round < 2; ++round) {
        std::string left = ShellOutput(find);
        std::istringstream pids(left);
        std::string pid;
        while (pids >> pid) kill((pid_t)std::stol(pid), round ? SIGKILL : SIGTERM);
        for (int i = 0; i < 100 && !ShellOutput(find).empty(); ++i) usleep(50000);
    }
    EXPECT_EQ(ShellOutput(find), "") << "a program of the page is still running";
}

class GuidePage : public ::testing::TestWithParam<const char *> {};

TEST_P(GuidePage, CommandsWorkAsWritten) {
    const std::string page = ReadFileBytes(std::string(Q9_SOURCE_DIR "/docs/") + GetParam());
    const std::string script = PageScript(page);
    ASSERT_FALSE(script.empty()) << GetParam() << " has no commands";
    // A port free when picked can be taken by another test before the
    // page's program binds it: then the page runs again on new ports, in
    // a new directory.
    int status = -1;
    std::string out;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ScratchDir tmp("q9guide");
        // HOME is the scratch directory too: a login without Q9TICKETS keeps
        // its ticket in the default file there, not in the tester's own.
        tmp.Write("page.sh", "set -eu\nexport PATH=" Q9_BINARY_DIR ":" Q9_BINARY_DIR
                             "/tests:$PATH\nexport HOME=$PWD\n" +
                                 MovePorts(script));
        // Into a file: the servers the page starts in the background keep
        // what they inherited open.
        status = RunShell("cd '" + tmp.Dir() + "' && timeout 240 bash -x page.sh </dev/null >out 2>&1");
        StopWhatRunsUnder(tmp.Dir());
        out = tmp.Read("out");
        if (status == 0 || ShellOutput("grep -rl 'ddress already in use' '" + tmp.Dir() + "'").empty()) break;
    }
    EXPECT_EQ(status, 0) << GetParam() << ":\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Docs, GuidePage,
                         ::testing::Values("replicas.md", "edges.md", "proxy-and-broker.md", "push-and-fetch.md",
                                           "graph-depots.md", "checkpoints.md", "streams.md"),
                         [](const auto &param) {
                             std::string n = param.param;
                             n = n.substr(0, n.find('.'));
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// Every page of docs/ is run above and listed in its index.
TEST(Guide, EveryPageIsRunAndListed) {
    const std::string index = ReadFileBytes(Q9_SOURCE_DIR "/docs/README.md");
    const std::string pages = ShellOutput("cd " Q9_SOURCE_DIR "/docs && ls *.md | grep -v '^README.md$'");
    std::istringstream in(pages);
    std::string name;
    const std::string tested =
        "replicas.md edges.md proxy-and-broker.md push-and-fetch.md graph-depots.md checkpoints.md streams.md";
    while (in >> name) {
        EXPECT_NE(tested.find(name), std::string::npos) << name << " is not run by this test";
        EXPECT_NE(index.find("(" + name + ")"), std::string::npos) << name << " is not in docs/README.md";
    }
}

}   // namespace
