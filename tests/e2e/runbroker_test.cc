// "make run-broker" with a scratch root: q9d in the background, q9broker in
// front of it, and a q9tc info through the broker's port shows the
// broker's lines; a stop of the group stops both programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "kit/scratch.h"
#include "kit/serverproc.h"

namespace {

TEST(MakeRunBroker, StartsBothAndInfoThroughTheBrokerShowsIt) {
    ScratchDir tmp("q9e2erunbr");
    std::string out = tmp.Path("out");
    std::string pid;
    // The build is the one these tests come from: nothing to make. A port
    // of its own, not the first free one from 1666 that a parallel test
    // may be taking at the same moment.
    ASSERT_EQ(RunShell("setsid make -s -o deps -o build -C " Q9_SOURCE_DIR " run-broker ROOT='" + tmp.Path("root") +
                           "' PORT=" + std::to_string(kit::FreePort()) + " BUILD=" Q9_BINARY_DIR " >'" + out +
                           "' 2>&1 </dev/null & echo $!",
                       &pid),
              0);
    pid_t group = (pid_t)std::stol(pid);
    std::smatch m;
    std::string text;
    static const std::regex ports(R"(q9d: .* port (\d+)[\s\S]*q9broker: .* port (\d+), target (\d+))");
    for (int i = 0; i < 300 && !std::regex_search(text, m, ports); ++i) {
        usleep(50000);
        text = ReadFileBytes(out);
    }
    ASSERT_TRUE(std::regex_search(text, m, ports)) << text;
    int serverPort = std::stoi(m[1]), brokerPort = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[3]), serverPort);
    for (int i = 0; i < 300 && !kit::PortListening(brokerPort); ++i) usleep(50000);
    std::string info;
    EXPECT_EQ(RunShell(Q9_BINARY_DIR "/tests/q9tc -p " + std::to_string(brokerPort) + " info 2>&1", &info), 0)
        << info << ReadFileBytes(out);
    EXPECT_NE(info.find("Broker version: Q9BROKER/"), std::string::npos) << info;
    EXPECT_NE(info.find("Broker address: "), std::string::npos) << info;
    EXPECT_TRUE(PathExists(tmp.Path("root/q9d.log")));
    EXPECT_TRUE(PathExists(tmp.Path("root/broker/broker.log")));

    kill(-group, SIGTERM);
    for (int i = 0; i < 200 && (kit::PortListening(serverPort) || kit::PortListening(brokerPort)); ++i) usleep(50000);
    EXPECT_FALSE(kit::PortListening(serverPort));
    EXPECT_FALSE(kit::PortListening(brokerPort));
    kill(-group, SIGKILL);
}

}   // namespace
