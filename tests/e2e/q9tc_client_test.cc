// q9tc as a user's client against the real q9d (one "q9d -r ROOT -i" per
// command): what it supplies where the server leaves it to the client
// (resolve's default argument, the diff itself, the answers to ping and
// logout, a password typed at a terminal) and its help.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kit/scratch.h"

namespace {

const std::string Q9tc = Q9_BINARY_DIR "/tests/q9tc";

struct Ran {
    int status;
    std::string out;
};

class Q9tcClient : public ::testing::Test {
protected:
    // HOME is the scratch directory: a login keeps its ticket there.
    Ran Run(const std::string &ws, const std::string &args) {
        Ran r;
        mkdir(tmp.Path(ws).c_str(), 0755);
        r.status = RunShell("cd '" + tmp.Path(ws) + "' && HOME='" + tmp.Dir() + "' " + Q9tc + " -r '" +
                                tmp.Path("root") + "' -u alice -c " + ws + " " + args + " </dev/null 2>&1",
                            &r.out);
        return r;
    }
    // alice with a password: a user of her own first, so that passwd may set it.
    void MakeAlice() {
        std::string out;
        ASSERT_EQ(RunShell("printf 'User: alice\\nEmail: alice@example.com\\nFullName: Alice\\n' | " + Q9tc + " -r '" +
                               tmp.Path("root") + "' -u alice user -i 2>&1",
                           &out),
                  0)
            << out;
        Ok("ws", "-a Secret12x -a Secret12x passwd");
    }
    void Ok(const std::string &ws, const std::string &args) {
        Ran r = Run(ws, args);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.out;
    }
    ScratchDir tmp{"q9tccli"};
};

TEST_F(Q9tcClient, ResolveWithoutAFileResolvesTheWholeWorkspace) {
    mkdir(tmp.Path("ws1").c_str(), 0755);
    tmp.Write("ws1/a.txt", "a1\na2\na3\n");
    tmp.Write("ws1/b.txt", "b1\nb2\nb3\n");
    Ok("ws1", "-w add a.txt b.txt");
    Ok("ws1", "submit -d base");
    Ok("ws2", "-w sync");
    Ok("ws1", "edit a.txt b.txt");
    tmp.Write("ws1/a.txt", "a1\na2\na3\nws1\n");
    tmp.Write("ws1/b.txt", "ws1\nb1\nb2\nb3\n");
    Ok("ws1", "submit -d theirs");
    Ok("ws2", "edit a.txt b.txt");
    tmp.Write("ws2/a.txt", "ws2\na1\na2\na3\n");
    tmp.Write("ws2/b.txt", "b1\nb2\nb3\nws2\n");
    Ok("ws2", "sync");

    // A file named: only that one.
    Ok("ws2", "resolve -am a.txt");
    Ran r = Run("ws2", "submit -d mine");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("b.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("must resolve"), std::string::npos) << r.out;
    // None named: the rest of the workspace.
    r = Run("ws2", "resolve -am");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("b.txt"), std::string::npos) << r.out;
    // The refused submit left its files in change 3.
    Ok("ws2", "submit -c 3");
    EXPECT_EQ(tmp.Read("ws2/a.txt"), "ws2\na1\na2\na3\nws1\n");
    EXPECT_EQ(tmp.Read("ws2/b.txt"), "ws1\nb1\nb2\nb3\nws2\n");
}

TEST_F(Q9tcClient, DiffPrintsTheDifferencesInTheFormAskedFor) {
    mkdir(tmp.Path("ws").c_str(), 0755);
    tmp.Write("ws/a.txt", "one\ntwo\nthree\n");
    tmp.Write("ws/same.txt", "unchanged\n");
    Ok("ws", "-w add a.txt same.txt");
    Ok("ws", "submit -d first");
    Ok("ws", "edit a.txt same.txt");
    tmp.Write("ws/a.txt", "one\n2\nthree\nfour\n");
    struct Case {
        const char *args;
        const char *want;   // a regular expression over the whole output
    } cases[] = {
        {"diff a.txt", R"(^==== //depot/a\.txt#1 - \S+/ws/a\.txt ====\n2c2\n< two\n---\n> 2\n3a4\n> four\n$)"},
        {"diff -du a.txt", R"(@@ -1,3 \+1,4 @@\n one\n-two\n\+2\n three\n\+four\n$)"},
        {"diff -dc a.txt",
         R"(\*\*\* 1,3 \*\*\*\*\n  one\n! two\n  three\n--- 1,4 ----\n  one\n! 2\n  three\n\+ four\n$)"},
        // An unchanged file has its header and no lines.
        {"diff same.txt", R"(^==== //depot/same\.txt#1 - \S+/ws/same\.txt ====\n$)"},
    };
    for (const Case &c : cases) {
        Ran r = Run("ws", c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.want))) << c.args << "\n" << r.out;
    }
    // The workspace file is compared, not changed.
    EXPECT_EQ(tmp.Read("ws/a.txt"), "one\n2\nthree\nfour\n");
}

TEST_F(Q9tcClient, PingLoginAndLogoutAreAnswered) {
    auto answered = [&](const std::string &args) {
        Ran r = Run("ws", args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
        EXPECT_EQ(r.out.find("no answer"), std::string::npos) << args << "\n" << r.out;
        EXPECT_EQ(r.out.find("error"), std::string::npos) << args << "\n" << r.out;
        return r.out;
    };
    EXPECT_NE(answered("ping -c 3").find("for 3 "), std::string::npos);
    EXPECT_NE(answered("logout").find("logged out"), std::string::npos);
    MakeAlice();
    EXPECT_NE(answered("-a Secret12x login").find("logged in"), std::string::npos);
    EXPECT_NE(answered("-a Secret12x login -a").find("logged in"), std::string::npos);
}

// The password typed at a terminal, which q9tc must not echo; the answer
// is read from the terminal, not waited for elsewhere.
TEST_F(Q9tcClient, APasswordPromptReadsTheTerminalWithoutEcho) {
    MakeAlice();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string root = tmp.Path("root");
        setenv("HOME", tmp.Dir().c_str(), 1);
        execl(Q9tc.c_str(), Q9tc.c_str(), "-r", root.c_str(), "-u", "alice", "-c", "ws", "login", (char *)nullptr);
        _exit(127);
    }
    std::string seen;
    auto readUntil = [&](const std::string &what) {
        for (int i = 0; i < 600 && seen.find(what) == std::string::npos; ++i) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0) break;
            seen.append(buf, (size_t)n);
        }
        return seen.find(what) != std::string::npos;
    };
    ASSERT_TRUE(readUntil("Enter password: ")) << seen;
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO) << "the terminal echoes at the password prompt";
    ASSERT_EQ(write(master, "Secret12x\n", 10), 10);
    EXPECT_TRUE(readUntil("User alice logged in.")) << seen;
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
    EXPECT_EQ(seen.find("Secret12x"), std::string::npos) << seen;
}

// Every command -h offers is one the server has, one line each.
TEST(Q9tcHelp, ListsTheCommandsOfAUserThatTheServerHas) {
    std::string out;
    RunShell(Q9tc + " -h 2>&1", &out);
    std::ifstream in(Q9_SOURCE_DIR "/server/frame/dispatch.cc");
    std::stringstream dispatch;
    dispatch << in.rdbuf();
    std::set<std::string> offered;
    std::istringstream lines(out);
    std::string line;
    bool inList = false;
    const std::regex entry(R"(^  ([a-z0-9]+)(, ([a-z0-9]+))?(, ([a-z0-9]+))?[ \[A-Z].*\S$)");
    while (std::getline(lines, line)) {
        if (line.find("The commands most used") != std::string::npos) inList = true;
        std::smatch m;
        if (!inList || !std::regex_match(line, m, entry)) continue;
        for (int g : {1, 3, 5})
            if (m[g].matched) offered.insert(m[g]);
    }
    for (const char *need : {"add", "edit", "delete", "submit", "sync", "resolve", "diff", "revert", "opened",
                             "changes", "describe", "files", "print", "login", "logout", "client", "info", "help"})
        EXPECT_TRUE(offered.count(need) || out.find("\"" + std::string(need) + " ") != std::string::npos)
            << need << " is not offered:\n"
            << out;
    for (const std::string &c : offered)
        EXPECT_NE(dispatch.str().find("\"user-" + c + "\""), std::string::npos) << c << " is offered but not served";
}

TEST(Q9tcRoot, ARootNotThereYetIsMade) {
    ScratchDir tmp("q9tcroot");
    std::string out;
    EXPECT_EQ(RunShell("cd '" + tmp.Dir() + "' && " + Q9tc + " -r '" + tmp.Path("new/root") + "' info 2>&1", &out), 0)
        << out;
    EXPECT_NE(out.find("Server root: "), std::string::npos) << out;
    EXPECT_TRUE(PathExists(tmp.Path("new/root")));
}

}   // namespace
