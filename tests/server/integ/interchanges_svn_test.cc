// interchanges against Subversion: one history of edits and added files
// on //depot/main, with rounds that copy main up to some change into
// //depot/rel, is replayed in a Subversion repository (trunk and a branch
// copied from it, the same commit for every change, "svn merge" up to the
// same revision for every copy). After every step the changes
// interchanges names are the revisions "svn mergeinfo --show-revs
// eligible" names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

struct InterchangesSvnTest : FormServer {
    ScratchDir ws{"q9ichsvn"}, svn{"q9ichsvn-repo"};
    std::string url, trunk, branch;
    int change = 0;

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
        url = "file://" + svn.Path("repo");
        trunk = svn.Path("trunk");
        branch = svn.Path("rel");
        ASSERT_EQ(RunShell("svnadmin create " + svn.Path("repo")), 0);
    }
    void Svn(const std::string &args) {
        std::string out;
        ASSERT_EQ(RunShell("svn -q --non-interactive " + args + " 2>&1", &out), 0) << args << "\n" << out;
    }
    void Write(const std::string &file, const std::string &content) {
        const std::string path = ws.Path("main/" + file);
        chmod(path.c_str(), 0644);
        ws.Write("main/" + file, content);
        WriteFileBytes(trunk + "/" + file, content);
    }
    void Submit(const std::string &desc) {
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
        change++;
    }
    // Our pending changes and Subversion's eligible revisions.
    std::string Pending() {
        RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"//depot/main/...", "//depot/rel/..."});
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::string out;
        for (const kit::TaggedRecord &t : r.records) out += "r" + t.Value("change") + "\n";
        return out;
    }
    std::string Eligible() {
        Svn("update " + branch);
        return ShellOutput("cd " + branch + " && svn mergeinfo --show-revs eligible ^/trunk");
    }
};

TEST_F(InterchangesSvnTest, EligibleRevisionsAfterEveryStep) {
    std::vector<std::string> files = {"a", "b", "c"};
    ShellOutput("mkdir -p " + ws.Path("main") + " " + trunk);
    for (const std::string &f : files) Write(f, f + "0\n");
    for (const std::string &f : files) ASSERT_TRUE(c.Run("user-add", {}, {"main/" + f}).Released());
    Submit("files");   // 1
    Svn("import " + trunk + " " + url + "/trunk -m files");
    ASSERT_TRUE(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}).Released());
    change++;   // 2
    Svn("copy --parents " + url + "/trunk " + url + "/branches/rel -m branch");
    ShellOutput("rm -rf " + trunk);
    Svn("checkout " + url + "/trunk " + trunk);
    Svn("checkout " + url + "/branches/rel " + branch);
    EXPECT_EQ(Pending(), Eligible());

    std::mt19937 random(7);
    std::set<int> pending;
    int added = 0;
    for (int step = 0; step < 14; step++) {
        const unsigned kind = random() % 4;
        if (kind == 3 && !pending.empty()) {
            // A round: main up to one of the pending changes into rel.
            std::vector<int> choices(pending.begin(), pending.end());
            const int upTo = choices[random() % choices.size()];
            // Files a submit left writable would not be clobbered.
            ShellOutput("find " + ws.Path("rel") + " -type f -exec chmod a-w {} + 2>/dev/null");
            RunResult r = c.Run("user-copy", {}, {"//depot/main/...@" + std::to_string(upTo), "//depot/rel/..."});
            ASSERT_TRUE(r.Released()) << r.Describe();
            ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
            Submit("copy up to " + std::to_string(upTo));
            Svn("merge " + url + "/trunk@" + std::to_string(upTo) + " " + branch);
            Svn("commit " + branch + " -m merge");
            for (auto it = pending.begin(); it != pending.end() && *it <= upTo;) it = pending.erase(it);
        } else if (kind == 2) {
            const std::string f = "n" + std::to_string(++added);
            Write(f, f + "\n");
            ASSERT_TRUE(c.Run("user-add", {}, {"main/" + f}).Released());
            Svn("add " + trunk + "/" + f);
            files.push_back(f);
            Submit("add " + f);
            Svn("commit " + trunk + " -m add");
            pending.insert(change);
        } else {
            // One or two files edited on main.
            std::set<std::string> edit = {files[random() % files.size()], files[random() % files.size()]};
            for (const std::string &f : edit) {
                ASSERT_TRUE(c.Run("user-edit", {}, {"main/" + f}).Released());
                Write(f, f + " at step " + std::to_string(step) + "\n");
            }
            Submit("edit");
            Svn("commit " + trunk + " -m edit");
            pending.insert(change);
        }
        ASSERT_EQ(Pending(), Eligible()) << "after step " << step
                                         << ShellOutput("svn log -v " + url + " 2>&1; cd " + branch +
                                                        " && svn mergeinfo --show-revs eligible ^/trunk 2>&1");
    }
}

}   // namespace
