/*
 * Pushes a test repository as a client would, the form first and then the pack with its
 * references, and reduces a command's result to text and lines a test can compare.
 */
#include "tests/server/graph_reports_helper.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kit;

void PushGitRepo(FormServer &server, GitFront &front, const GitWork &git, const std::string &repo) {
    TestClient &c = server.c;
    c.QueueForm("Repo:\t" + repo +
                "\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n\nOptions:\tlfs\n");
    RunResult made = c.Run("user-repo", {}, {"-i"});
    ASSERT_LT(made.WorstSeverity(), 2) << made.Describe();
    GitFront::Pack p = front.MakePack(git.GitDir(), "", true);
    ASSERT_TRUE(p.ok);
    RunResult r = front.ReceivePack(repo, {"-i", p.pack, "-p", front.PackedRefs(git.GitDir(), "refs")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
}

std::string PrintedOutput(const RunResult &r) {
    std::string out;
    for (const WireMsg &m : r.received) {
        // Text data is kept as sent, while a severity 1 message gains a newline. Other severities
        // are dropped, so a test must check them on the result itself.
        if (m.func == "client-OutputText") {
            out += Val(m, "data");
            continue;
        }
        ClientMessage cm;
        if (DecodeOutput(m, &cm) && cm.severity == 1) out += cm.Text() + "\n";
    }
    return out;
}

std::vector<std::string> TextLines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // "a\n\nb" gives a and b; a last line without a newline still counts.
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}
