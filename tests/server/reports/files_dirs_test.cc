// dirs through q9d on depots made by real submits: one line per
// subdirectory however many files it holds, deleted directories (-D),
// the have list (-H), a stream's view (-S), case folding (-i) and the
// usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// The workspace t-ws maps //depot into "dep", so client and depot paths
// differ; "gone" holds only a deleted file; "b" is not on the client.
// The stream //s/main excludes "doc" once its files are in.
struct DirsTest : ReportServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }

    void AddAll(const std::vector<std::string> &files) {
        for (const std::string &f : files) {
            std::string p = ws.Path(f);
            for (size_t at = ws.Dir().size() + 1; (at = p.find('/', at)) != std::string::npos; at++)
                mkdir(p.substr(0, at).c_str(), 0755);
            ws.Write(f, f + "\n");
        }
        Ok(c.Run("user-add", {}, files));
        Ok(c.Run("user-submit", {}, {"-d", "tree"}));
    }
    void MainStream(const std::string &paths) {
        c.QueueForm(
            "Stream: //s/main\nOwner: tester\nName: main\nParent: none\nType: mainline\n"
            "Description:\n\tmain\nPaths:\n" +
            paths);
        Ok(c.Run("user-stream", {}, {"-i"}));
    }

    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/dep/...\n");
        Ok(c.Run("user-client", {}, {"-i"}));
        AddAll({"dep/a/f1", "dep/a/f2", "dep/a/f3", "dep/a/sub/g", "dep/A2/h", "dep/A2/Deep/k", "dep/Big/i", "dep/b/x",
                "dep/c-d/y", "dep/gone/z", "dep/top"});
        Ok(c.Run("user-delete", {}, {"dep/gone/z"}));
        Ok(c.Run("user-submit", {}, {"-d", "gone"}));
        Ok(c.Run("user-sync", {}, {"//depot/b/...#none"}));

        MainStream("\tshare ...\n");
        c.SetVar("client", "s-ws");
        c.QueueForm("Client: s-ws\nRoot: " + ws.Path("s") + "\nStream: //s/main\n");
        Ok(c.Run("user-client", {}, {"-i"}));
        AddAll({"s/src/x", "s/doc/y"});
        c.SetVar("client", "t-ws");
        MainStream("\tshare ...\n\texclude doc/...\n");
    }
};

TEST_F(DirsTest, OneLinePerDirectory) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // clang-format off
        {{"//depot/*"}, "//depot/A2\n//depot/Big\n//depot/a\n//depot/b\n//depot/c-d"},
        {{"//depot/a/*"}, "//depot/a/sub"},
        {{"//depot/b*"}, "//depot/b"},
        {{"//t-ws/dep/a*"}, "//depot/a"},
        {{"//depot/nosuch/*"}, "//depot/nosuch/* - no such file(s)."},
        // Only deleted files: listed with -D.
        {{"//depot/g*"}, "//depot/g* - no such file(s)."},
        {{"-D", "//depot/g*"}, "//depot/gone"},
        // The have list: no "b" (synced away) nor "gone"; depot syntax
        // although the client's paths differ.
        {{"-H", "//depot/*"}, "//depot/A2\n//depot/Big\n//depot/a\n//depot/c-d"},
        {{"-H", "//t-ws/dep/*"}, "//depot/A2\n//depot/Big\n//depot/a\n//depot/c-d"},
        {{"-H", "//depot/b*"}, "//depot/b* - no such file(s)."},
        {{"-H", "-D", "//depot/g*"}, "//depot/g* - no such file(s)."},
        // The stream's view holds src only; -C takes the client view instead.
        {{"-S", "//s/main", "//s/main/*"}, "//s/main/src"},
        {{"//s/main/*"}, "//s/main/doc\n//s/main/src"},
        {{"-C", "-S", "//s/main", "//s/main/*"}, "//s/main/* - no such file(s)."},
        {{"-S", "//s/nosuch", "//s/main/*"}, "Stream '//s/nosuch' doesn't exist."},
        {{"//depot/..."}, "Wildcard ... not allowed by 'q9 dirs'.  Use * instead."},
        {{"-i", "-C", "//depot/*"}, "Usage: dirs [-C -D -H] [-S stream] [-i] dirs..."},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-dirs", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Lines(r), k.text) << k.args.front() << " " << k.args.back();
    }
    RunResult t = c.Run("user-dirs", {{"tag", ""}}, {"//depot/*"});
    ASSERT_EQ(t.records.size(), 5u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("dir"), "//depot/A2");
    // A tagged client gets no message for an argument without directories.
    t = c.Run("user-dirs", {{"tag", ""}}, {"//depot/nosuch/*"});
    EXPECT_TRUE(t.records.empty()) << t.Describe();
    EXPECT_TRUE(t.messages.empty()) << t.Describe();
    // Old graphical clients see deleted directories always.
    c.UnsetVar("tag");
    RunResult w = c.Run("user-dirs", {{"wingui", "2"}}, {"//depot/g*"});
    EXPECT_EQ(Lines(w), "//depot/gone");
    w = c.Run("user-dirs", {{"wingui", "4"}}, {"//depot/g*"});
    EXPECT_EQ(Lines(w), "//depot/g* - no such file(s).");
}

// -i on a server that minds case: every case of the argument's names,
// and nothing its wildcard variants reach besides.
TEST_F(DirsTest, IgnoringCase) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // clang-format off
        {{"-i", "//depot/a*"}, "//depot/a\n//depot/A2"},
        {{"//depot/a*"}, "//depot/a"},
        {{"-i", "//depot/B*"}, "//depot/b\n//depot/Big"},
        {{"-i", "//depot/BI*"}, "//depot/Big"},
        {{"-i", "//depot/a2/d*"}, "//depot/A2/Deep"},
        {{"-i", "//depot/A/*"}, "//depot/a/sub"},
        {{"-i", "-H", "//depot/B*"}, "//depot/Big"},
        {{"-i", "-D", "//depot/G*"}, "//depot/gone"},
        {{"-i", "//depot/G*"}, "//depot/G* - no such file(s)."},
        {{"-i", "//depot/Nosuch*"}, "//depot/Nosuch* - no such file(s)."},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-dirs", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Lines(r), k.text) << k.args.back();
    }
}

}   // namespace
