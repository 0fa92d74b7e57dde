// "make run-proxy" and "make run-broker" with a scratch root: q9d in the
// background, the front program before it, and a q9tc info through the
// front program's port shows its lines; a stop of the group stops both
// programs and leaves none of them running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "kit/scratch.h"
#include "kit/serverproc.h"

namespace {

struct Front {
    const char *target;    // the make target
    const char *program;   // its start line's name
    const char *version;   // info lines through it
    const char *address;
    const char *made;   // a path below the root it makes
};

void RunsInFront(const Front &f) {
    ScratchDir tmp("q9e2erunfront");
    std::string out = tmp.Path("out");
    std::string pid;
    // The build is the one these tests come from: nothing to make. Ports
    // of its own, not the first free ones from 1666 that a parallel test
    // may be taking at the same moment, and below the kernel's ephemeral
    // range, where another test's outgoing connection could hold the front
    // program's port (make picks the next free one after the server's).
    ASSERT_EQ(RunShell(std::string("setsid make -s -o deps -o build -C " Q9_SOURCE_DIR " ") + f.target + " ROOT='" +
                           tmp.Path("root") + "' PORT=" + std::to_string(10000 + getpid() % 10000 * 2) +
                           " BUILD=" Q9_BINARY_DIR " >'" + out + "' 2>&1 </dev/null & echo $!",
                       &pid),
              0);
    pid_t group = (pid_t)std::stol(pid);
    std::smatch m;
    std::string text;
    const std::regex ports(std::string(R"(q9d: .* port (\d+)[\s\S]*)") + f.program +
                           R"(: .* port (\d+), target (\d+))");
    for (int i = 0; i < 300 && !std::regex_search(text, m, ports); ++i) {
        usleep(50000);
        text = ReadFileBytes(out);
    }
    ASSERT_TRUE(std::regex_search(text, m, ports)) << text;
    int serverPort = std::stoi(m[1]), frontPort = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[3]), serverPort);
    for (int i = 0; i < 300 && !kit::PortListening(frontPort); ++i) usleep(50000);
    std::string info;
    EXPECT_EQ(RunShell(Q9_BINARY_DIR "/tests/q9tc -p " + std::to_string(frontPort) + " info 2>&1", &info), 0)
        << info << ReadFileBytes(out);
    EXPECT_NE(info.find(f.version), std::string::npos) << info;
    EXPECT_NE(info.find(f.address), std::string::npos) << info;
    EXPECT_TRUE(PathExists(tmp.Path("root/q9d.log")));
    EXPECT_TRUE(PathExists(tmp.Path(std::string("root/") + f.made)));

    kill(-group, SIGTERM);
    for (int i = 0; i < 200 && (kit::PortListening(serverPort) || kit::PortListening(frontPort)); ++i) usleep(50000);
    EXPECT_FALSE(kit::PortListening(serverPort));
    EXPECT_FALSE(kit::PortListening(frontPort));
    kill(-group, SIGKILL);
    // The programs lead process groups of their own: none may outlive the
    // test, whatever failed above.
    std::string find = "pgrep -f 'q9(d|p|broker) .*" + tmp.Path("root") + "'";
    std::string left = ShellOutput(find);
    for (int i = 0; i < 200 && !left.empty(); ++i) {
        usleep(50000);
        left = ShellOutput(find);
    }
    for (size_t at = 0; at < left.size();) {
        size_t end = left.find('\n', at);
        if (end == std::string::npos) end = left.size();
        if (end > at) kill((pid_t)std::stol(left.substr(at, end - at)), SIGKILL);
        at = end + 1;
    }
    EXPECT_EQ(left, "");
}

TEST(MakeRunFront, ProxyStartsBothAndInfoThroughItShowsIt) {
    RunsInFront({"run-proxy", "q9p", "Proxy version: Q9P/", "Proxy address: ", "proxy"});
}

TEST(MakeRunFront, BrokerStartsBothAndInfoThroughItShowsIt) {
    RunsInFront({"run-broker", "q9broker", "Broker version: Q9BROKER/", "Broker address: ", "broker/broker.log"});
}

}   // namespace
