// The newcomer's commands of the README, run as they are written against a
// fresh q9d (its port and scratch directories put in for 1666 and /tmp):
// the file added and submitted in one workspace is synced into the other.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "tests/e2e/e2e_helper.h"

namespace {

std::string ReplaceAll(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The indented command lines of one README section.
std::vector<std::string> SectionCommands(const std::string &readme, const std::string &title) {
    std::vector<std::string> out;
    std::istringstream in(readme);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inside = line == "## " + title;
            continue;
        }
        if (inside && line.rfind("    ", 0) == 0) out.push_back(line.substr(4));
    }
    return out;
}

// The commands against the port: the server's, or a q9p's in front of it.
void RunFirstChange(int port) {
    std::vector<std::string> cmds = SectionCommands(ReadFileBytes(Q9_SOURCE_DIR "/README.md"), "Your first change");
    ASSERT_EQ(cmds.size(), 4u) << "one set-up line and three q9tc commands";
    ScratchDir tmp("q9e2ereadme");
    for (std::string cmd : cmds) {
        cmd = ReplaceAll(cmd, "/tmp/", tmp.Dir() + "/");
        cmd = ReplaceAll(cmd, "-p 1666", "-p " + std::to_string(port));
        cmd = ReplaceAll(cmd, "build/tests/q9tc", Q9_BINARY_DIR "/tests/q9tc");
        std::string out;
        EXPECT_EQ(RunShell("cd '" + tmp.Dir() + "' && " + cmd + " 2>&1", &out), 0) << cmd << "\n" << out;
    }
    EXPECT_EQ(tmp.Read("ws2/hello.txt"), "hello, world\n");
    EXPECT_EQ(tmp.Read("ws1/hello.txt"), "hello, world\n");
}

TEST(Readme, FirstChangeCommandsWork) {
    e2e::Server srv(e2e::Road::Tcp);
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    RunFirstChange(srv.Port());
}

TEST(Readme, FirstChangeCommandsWorkThroughTheProxy) {
    e2e::Server srv(e2e::Road::Tcp);
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    ScratchDir cache("q9e2ecache");
    kit::ServerProcess proxy;
    ASSERT_TRUE(proxy.Start(cache.Dir(), {"-t", "127.0.0.1:" + std::to_string(srv.Port())}, {}, Q9_BINARY_DIR "/q9p"))
        << proxy.Why();
    RunFirstChange(proxy.Port());
}

TEST(Readme, FirstChangeCommandsWorkThroughTheBroker) {
    e2e::Server srv(e2e::Road::Tcp);
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    ScratchDir home("q9e2ebroker");
    int port = kit::FreePort();
    std::string conf =
        home.Write("broker.conf", "target = 127.0.0.1:" + std::to_string(srv.Port()) +
                                      ";\nlisten = 127.0.0.1:" + std::to_string(port) + ";\ndirectory = " + home.Dir() +
                                      ";\nadmin-name = a;\nadmin-phone = b;\nadmin-email = c;\n");
    kit::ServerProcess broker;
    ASSERT_TRUE(broker.StartProgram(Q9_BINARY_DIR "/q9broker", {"-c", conf}, port)) << broker.Why();
    RunFirstChange(port);
}

// The lines of one README section, as they stand.
std::vector<std::string> SectionLines(const std::string &readme, const std::string &title) {
    std::vector<std::string> out;
    std::istringstream in(readme);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inside = line == "## " + title;
            continue;
        }
        if (inside && !line.empty()) out.push_back(line);
    }
    return out;
}

TEST(Readme, WhatTheSystemDoesNotDoIsShortOneLineEach) {
    std::vector<std::string> lines =
        SectionLines(ReadFileBytes(Q9_SOURCE_DIR "/README.md"), "What the system does not do");
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 30u);
    for (const std::string &l : lines) EXPECT_EQ(l.rfind("- ", 0), 0u) << "not a line of its own: " << l;
}

// The README quotes the server's answer to a command it does not have,
// and the set-up commands are exactly the two.
TEST(Readme, QuotesTheServersUnknownCommandAnswer) {
    const std::string readme = ReadFileBytes(Q9_SOURCE_DIR "/README.md");
    ScratchDir tmp("q9e2ereadme");
    std::string out;
    RunShell("cd '" + tmp.Dir() + "' && " Q9_BINARY_DIR "/tests/q9tc -r '" + tmp.Path("root") + "' nosuchcommand 2>&1",
             &out);
    const std::string prefix = "error: ";
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    std::string answer = out.substr(prefix.size());
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    EXPECT_NE(readme.find("\"" + answer + "\""), std::string::npos) << answer;
    std::vector<std::string> setup = SectionCommands(readme, "On a new machine");
    ASSERT_EQ(setup.size(), 2u);
    EXPECT_EQ(setup[0].rfind("make run ", 0), 0u);
    EXPECT_EQ(setup[1].rfind("make test ", 0), 0u);
}

// The README's q9tc -r example, as written but for its scratch paths, on
// a root that is not there yet.
TEST(Readme, TheRootExampleWorksOnANewRoot) {
    const std::string readme = ReadFileBytes(Q9_SOURCE_DIR "/README.md");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(readme, m, std::regex("`(build/tests/q9tc -r /tmp/root [^`]*)`"))) << readme;
    ScratchDir tmp("q9e2ereadme");
    std::string cmd = ReplaceAll(m[1], "/tmp/", tmp.Dir() + "/");
    cmd = ReplaceAll(cmd, "~/", tmp.Dir() + "/home/");
    cmd = ReplaceAll(cmd, "build/tests/q9tc", Q9_BINARY_DIR "/tests/q9tc");
    std::string out;
    EXPECT_EQ(RunShell("cd '" + tmp.Dir() + "' && " + cmd + " 2>&1", &out), 0) << cmd << "\n" << out;
    EXPECT_TRUE(PathExists(tmp.Path("root/db.rev"))) << out;
}

}   // namespace
