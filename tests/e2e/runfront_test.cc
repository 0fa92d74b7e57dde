// "make run", "make run-proxy" and "make run-broker" with a scratch root:
// q9d (in the background when a front program is before it), and a q9tc
// info through the front program's port shows its lines; every program
// listens on 127.0.0.1 only unless PORT names an interface; a stop of the
// group stops the programs and leaves none of them running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kit/scratch.h"
#include "kit/serverproc.h"

namespace {

// The local addresses listening on a TCP port, as /proc/net/tcp and tcp6
// show them (hex; 0100007F is 127.0.0.1).
std::set<std::string> Listeners(int port) {
    std::set<std::string> out;
    char want[8];
    snprintf(want, sizeof(want), "%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state;
            f >> slot >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == want)
                out.insert(local.substr(0, colon));
        }
    }
    return out;
}

// Kills what the group left (the programs lead process groups of their
// own): none may outlive the test, whatever failed.
void KillLeft(const ScratchDir &tmp) {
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

// Starts "make TARGET" in a group of its own; its process group.
pid_t StartMake(const std::string &target, const ScratchDir &tmp, const std::string &port) {
    std::string pid;
    EXPECT_EQ(RunShell(std::string("setsid make -s -o deps -o build -C " Q9_SOURCE_DIR " ") + target + " ROOT='" +
                           tmp.Path("root") + "' PORT=" + port + " BUILD=" Q9_BINARY_DIR " >'" + tmp.Path("out") +
                           "' 2>&1 </dev/null & echo $!",
                       &pid),
              0);
    return (pid_t)std::stol(pid);
}

// A port of its own per test process, below the kernel's ephemeral range.
int OwnPort(int offset = 0) { return 10000 + getpid() % 10000 * 2 + offset; }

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
    // The build is the one these tests come from: nothing to make. Ports
    // of its own, not the first free ones from 1666 that a parallel test
    // may be taking at the same moment, and below the kernel's ephemeral
    // range, where another test's outgoing connection could hold the front
    // program's port (make picks the next free one after the server's).
    pid_t group = StartMake(f.target, tmp, std::to_string(OwnPort()));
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
    // make gives the server a few seconds before it starts the front
    // program: a slow machine's server may still be starting.
    for (int i = 0; i < 300 && !(kit::PortListening(serverPort) && kit::PortListening(frontPort)); ++i) usleep(50000);
    std::string info;
    EXPECT_EQ(RunShell(Q9_BINARY_DIR "/tests/q9tc -p " + std::to_string(frontPort) + " info 2>&1", &info), 0)
        << info << ReadFileBytes(out);
    EXPECT_NE(info.find(f.version), std::string::npos) << info;
    EXPECT_NE(info.find(f.address), std::string::npos) << info;
    EXPECT_EQ(Listeners(serverPort), std::set<std::string>{"0100007F"});
    EXPECT_EQ(Listeners(frontPort), std::set<std::string>{"0100007F"});
    EXPECT_TRUE(PathExists(tmp.Path("root/q9d.log")));
    EXPECT_TRUE(PathExists(tmp.Path(std::string("root/") + f.made)));

    kill(-group, SIGTERM);
    for (int i = 0; i < 200 && (kit::PortListening(serverPort) || kit::PortListening(frontPort)); ++i) usleep(50000);
    EXPECT_FALSE(kit::PortListening(serverPort));
    EXPECT_FALSE(kit::PortListening(frontPort));
    kill(-group, SIGKILL);
    KillLeft(tmp);
}

// make run: q9d alone on 127.0.0.1, or on the interface PORT names (here
// another loopback address, 127.0.0.2).
TEST(MakeRun, ListensOnLoopbackUnlessPortNamesAnInterface) {
    struct Case {
        std::string port;
        const char *host, *hex;
    } cases[] = {{std::to_string(OwnPort(1)), "127.0.0.1", "0100007F"},
                 {"127.0.0.2:" + std::to_string(OwnPort(1)), "127.0.0.2", "0200007F"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        ScratchDir tmp("q9e2erun");
        pid_t group = StartMake("run", tmp, c.port);
        const std::regex started(std::string(R"(q9d: root .*, listening on )") + c.host + R"(, port (\d+))");
        std::smatch m;
        std::string text;
        for (int i = 0; i < 300 && !std::regex_search(text, m, started); ++i) {
            usleep(50000);
            text = ReadFileBytes(tmp.Path("out"));
        }
        ASSERT_TRUE(std::regex_search(text, m, started)) << text;
        int port = std::stoi(m[1]);
        EXPECT_EQ(port, OwnPort(1));
        std::set<std::string> seen;
        for (int i = 0; i < 300 && (seen = Listeners(port)).empty(); ++i) usleep(50000);
        EXPECT_EQ(seen, std::set<std::string>{c.hex});
        kill(-group, SIGTERM);
        for (int i = 0; i < 200 && !Listeners(port).empty(); ++i) usleep(50000);
        EXPECT_TRUE(Listeners(port).empty());
        kill(-group, SIGKILL);
        KillLeft(tmp);
    }
}

TEST(MakeRunFront, ProxyStartsBothAndInfoThroughItShowsIt) {
    RunsInFront({"run-proxy", "q9p", "Proxy version: Q9P/", "Proxy address: ", "proxy"});
}

TEST(MakeRunFront, BrokerStartsBothAndInfoThroughItShowsIt) {
    RunsInFront({"run-broker", "q9broker", "Broker version: Q9BROKER/", "Broker address: ", "broker/broker.log"});
}

}   // namespace
