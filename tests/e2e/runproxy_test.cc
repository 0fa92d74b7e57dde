// "make run-proxy" with a scratch root: q9d in the background, q9p in
// front of it, and a q9tc info through the proxy's port answers with the
// proxy's lines; a stop of the group stops both programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "kit/scratch.h"
#include "kit/serverproc.h"

namespace {

TEST(MakeRunProxy, StartsBothAndInfoThroughTheProxyShowsIt) {
    ScratchDir tmp("q9e2erunpx");
    std::string out = tmp.Path("out");
    std::string pid;
    // The build is the one these tests come from: nothing to make. A port
    // of its own, not the first free one from 1666 that a parallel test
    // may be taking at the same moment.
    ASSERT_EQ(RunShell("setsid make -s -o deps -o build -C " Q9_SOURCE_DIR " run-proxy ROOT='" + tmp.Path("root") +
                           "' PORT=" + std::to_string(kit::FreePort()) + " BUILD=" Q9_BINARY_DIR " >'" + out +
                           "' 2>&1 </dev/null & echo $!",
                       &pid),
              0);
    pid_t group = (pid_t)std::stol(pid);
    std::smatch m;
    std::string text;
    static const std::regex ports(R"(q9d: .* port (\d+)[\s\S]*q9p: .* port (\d+), target (\d+))");
    for (int i = 0; i < 300 && !std::regex_search(text, m, ports); ++i) {
        usleep(50000);
        text = ReadFileBytes(out);
    }
    ASSERT_TRUE(std::regex_search(text, m, ports)) << text;
    int serverPort = std::stoi(m[1]), proxyPort = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[3]), serverPort);
    for (int i = 0; i < 300 && !kit::PortListening(proxyPort); ++i) usleep(50000);
    std::string info;
    EXPECT_EQ(RunShell(Q9_BINARY_DIR "/tests/q9tc -p " + std::to_string(proxyPort) + " info 2>&1", &info), 0)
        << info << ReadFileBytes(out);
    EXPECT_NE(info.find("Proxy version: Q9P/"), std::string::npos) << info;
    EXPECT_NE(info.find("Proxy address: "), std::string::npos) << info;
    EXPECT_TRUE(PathExists(tmp.Path("root/q9d.log")));
    EXPECT_TRUE(PathExists(tmp.Path("root/proxy")));

    kill(-group, SIGTERM);
    for (int i = 0; i < 200 && (kit::PortListening(serverPort) || kit::PortListening(proxyPort)); ++i) usleep(50000);
    EXPECT_FALSE(kit::PortListening(serverPort));
    EXPECT_FALSE(kit::PortListening(proxyPort));
    kill(-group, SIGKILL);
    // The programs lead process groups of their own: none may outlive the
    // test, whatever failed above.
    std::string find = "pgrep -f 'q9[dp] -r " + tmp.Path("root") + "'";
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

}   // namespace
