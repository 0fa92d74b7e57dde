// A history of 5,000 commits made with git fast-import (three branches,
// merges of two and three parents, lightweight and annotated tags,
// symbolic links, executable files and a submodule entry) pushed with
// receive-pack and fetched back whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Builds a git fast-import stream as one string, has real git turn it into a bare repository,
// pushes that as a pack with a packed-refs file, fetches it back and compares both sides. The
// commits are numbered from 1, and the branches, merges, tags and file changes follow from that
// number, mostly from its remainders, so every run makes the same history. Text goes into the
// stream through Data, whose byte count lets it hold newlines.
std::string Data(const std::string &text) { return "data " + std::to_string(text.size()) + "\n" + text + "\n"; }

// The fast-import stream.
std::string History(int commits) {
    const char *branches[] = {"main", "dev", "feature"};
    int tip[3] = {0, 0, 0};
    std::string s;
    int mark = 0;
    for (int i = 1; i <= commits; i++) {
        // Multiples of 7 go to dev, other multiples of 11 to feature and the rest to main: 7 and
        // 77 are dev, 11 is feature, 12 is main.
        const int b = i % 7 == 0 ? 1 : i % 11 == 0 ? 2 : 0;
        const int me = ++mark;
        s += "commit refs/heads/" + std::string(branches[b]) + "\nmark :" + std::to_string(me) +
             "\ncommitter C O Mitter <c@example.com> " + std::to_string(1500000000 + i * 60) + " +0000\n" +
             Data("commit " + std::to_string(i) + " on " + branches[b]);
        // A branch's first commit starts at main's tip (7 follows 6, 11 follows 10), and the very
        // first commit has no parent. A tip of 0 means no commit yet, which works because marks
        // start at 1.
        if (tip[b]) s += "from :" + std::to_string(tip[b]) + "\n";
        else if (tip[0]) s += "from :" + std::to_string(tip[0]) + "\n";
        // Merges into main: of dev, and now and then of dev and feature.
        if (b == 0 && i % 50 == 0 && tip[1]) s += "merge :" + std::to_string(tip[1]) + "\n";
        // Three parents need a multiple of both 50 and 360, so of 1800: in 5000 commits only 1800
        // and 3600 have them, and with fewer than 1800 the test's check for such merges fails.
        if (b == 0 && i % 360 == 0 && tip[2]) s += "merge :" + std::to_string(tip[2]) + "\n";
        s += "M 100644 inline f" + std::to_string(i % 60) + ".txt\n" +
             Data("content " + std::to_string(i) + "\n" + std::string((size_t)(i % 40) * 10, 'x') + "\n");
        if (i % 97 == 0)
            s += "M 100755 inline bin/run" + std::to_string(i % 5) + ".sh\n" +
                 Data("#!/bin/sh\necho " + std::to_string(i) + "\n");
        if (i % 89 == 0)
            s += "M 120000 inline links/l" + std::to_string(i % 3) + "\n" +
                 Data("../f" + std::to_string(i % 60) + ".txt");
        // The submodule entry names a commit that the repository does not hold; git fsck does not
        // ask for it.
        if (i == 10) s += "M 160000 " + std::string(40, 'a') + " sub\n";
        if (i % 503 == 0) s += "D f" + std::to_string((i + 1) % 60) + ".txt\n";
        // Set after the from and merge lines, which need the parents' marks and not this commit's.
        tip[b] = me;
        if (i % 250 == 0) s += "reset refs/tags/light" + std::to_string(i) + "\nfrom :" + std::to_string(me) + "\n";
        if (i % 400 == 0)
            s += "tag annotated" + std::to_string(i) + "\nfrom :" + std::to_string(me) +
                 "\ntagger T A Gger <t@example.com> " + std::to_string(1500000000 + i * 60) + " +0000\n" +
                 Data("tag of " + std::to_string(i));
    }
    return s;
}

struct GraphPushHistory : FormServer {
    ScratchDir work{"q9pushslow"};
    void Configure() override {
        Depot("repo", 7);
        DmrProtect p;
        p.PRuser.Set("tester");
        p.PRhost.Set("*");
        p.PRperm = 255;
        p.PRdfile.Set("//...");
        PutRow(TBL_PROTECT, &p);
    }
};

TEST_F(GraphPushHistory, FiveThousandCommitsRoundTrip) {
    c.SetTimeout(600000);
    GitFront front(c, work.Dir());
    const std::string src = work.Path("src.git");
    front.WriteFile("stream", History(5000));
    ASSERT_EQ(front.Git(work.Dir(), "git init -q --bare src.git && cd src.git && git fast-import --quiet < ../stream"),
              0);
    ASSERT_EQ(front.GitOut(src, "git rev-list --all | wc -l"), "5000");
    ASSERT_NE(front.GitOut(src, "git rev-list --all --min-parents=3 | wc -l"), "0");

    GitFront::Pack p = front.MakePack(src, "", true);
    ASSERT_TRUE(p.ok);
    // Only the pack is named, yet the last loop also expects its index in the archive.
    RunResult r = front.ReceivePack("//repo/h", {"-i", p.pack, "-p", front.PackedRefs(src, "refs")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LE(r.WorstSeverity(), 1) << r.Describe();

    const std::string bare = work.Path("back.git");
    std::string why;
    ASSERT_TRUE(front.Fetch("//repo/h", bare, &why)) << why;
    std::string out;
    EXPECT_EQ(front.Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    for (const char *cmd : {"git for-each-ref --format='%(refname) %(objectname)'", "git log --all --format=%H%n%T",
                            "git for-each-ref --format='%(refname)' | xargs git rev-parse"})
        EXPECT_EQ(front.GitOut(bare, cmd), front.GitOut(src, cmd)) << cmd;
    const std::string dir = root.Path("repo/h.git/objects/pack/");
    for (const std::string &f : {p.pack, p.index})
        EXPECT_EQ(RunShell("cmp '" + f + "' '" + dir + f.substr(f.rfind('/') + 1) + "'"), 0) << f;
}

}   // namespace
