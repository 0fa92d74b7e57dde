// graph collect through q9d, with git as the oracle: after a branch and a
// tag are deleted and another branch is moved back, the garbage listed is
// what `git fsck --unreachable --no-reflogs` finds on a copy of the
// repository, the age keeps young commits with their history, the rows go
// with -A and what is left still makes a whole pack. A command holding the
// objects lock keeps a collection waiting.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

std::set<std::string> Lines(const std::string &text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.insert(l);
    return out;
}

struct GraphCollectCmd : FormServer {
    GitWork git;
    ScratchDir ws{"q9collectws"};
    std::string young;    // the young commit on "gone"
    std::string forced;   // the commit "forced" was moved away from

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester", "ann"});
        const std::string old = "GIT_AUTHOR_DATE=\"$(($(date +%s) - 30 * 86400)) +0000\" ";
        git.Commit("a.txt", "alpha\n", "one");
        git.Commit("d/b.txt", "beta\n", "two");
        git.Out("git checkout -q -b gone && printf 'old\\n' > old.txt && git add old.txt && " + old +
                "git commit -q -m old && git tag -a t1 -m 'on old' HEAD && printf 'young\\n' > young.txt && "
                "git add young.txt && git commit -q -m young");
        young = git.Out("git rev-parse HEAD");
        // main names the old commit of "gone" as a submodule's: that keeps
        // nothing.
        git.Out(
            "git checkout -q main && git update-index --add --cacheinfo 160000,$(git rev-parse gone~1),sub && "
            "git commit -q -m sub");
        // Two files of one content: the blob is named twice by one tree.
        git.Out(
            "git checkout -q -b forced main && printf 'f\\n' > d/f.txt && cp d/f.txt d/g.txt && "
            "git add d/f.txt d/g.txt && " +
            old + "git commit -q -m forced");
        forced = git.Out("git rev-parse HEAD");
        git.Out("git checkout -q main");
        // The branch deleted, the tag deleted, the other branch moved back.
        git.Out("git branch -D -q gone && git tag -d t1 >/dev/null && git update-ref refs/heads/forced main");
        LoadGraphRepo(*this, git.GitDir(), "//repo/r.git", "refs/heads/main", root.Dir());
    }
    RunResult Graph(const std::vector<std::string> &args, const char *user = nullptr, TestClient *on = nullptr) {
        WireVars vars = {{"tag", ""}};
        if (user) vars.emplace_back("user", user);
        return (on ? *on : c).Run("user-graph", vars, args);
    }
    // "<sha> <type>" of each garbage record.
    static std::set<std::string> Garbage(const RunResult &r) {
        std::set<std::string> out;
        for (const TaggedRecord &t : r.records)
            if (t.Get("sha")) out.insert(t.Value("sha") + " " + t.Value("type"));
        return out;
    }
    // A copy of the repository without index and reflogs, where git says
    // what nothing reaches.
    std::set<std::string> Unreachable() {
        const std::string out = git.Out(
            "rm -rf ../copy.git && cp -r .git ../copy.git && rm -rf ../copy.git/index "
            "../copy.git/logs && git --git-dir=../copy.git fsck --unreachable "
            "--no-reflogs 2>/dev/null | awk '{print $3 \" \" $2}'");
        return Lines(out);
    }
    std::set<std::string> StoredObjects() {
        std::set<std::string> out;
        for (const DmrObject &o : Rows<DmrObject>(TBL_OBJECT)) {
            StrBuf hex;
            Sha1::FmtHex(o.OBsha, hex);
            out.insert(hex.Text());
        }
        return out;
    }
};

TEST_F(GraphCollectCmd, ListsWhatGitFindsUnreachable) {
    const std::set<std::string> unreachable = Unreachable();
    // The two commits of "gone", the forced one, the tag, trees and blobs.
    ASSERT_GE(unreachable.size(), 8u);
    const std::set<std::string> before = StoredObjects();
    RunResult r = Graph({"collect", "-n", "-t", "0"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Garbage(r), unreachable);
    ASSERT_GE(r.records.size(), 1u);
    const TaggedRecord &counts = r.records[0];
    EXPECT_EQ(counts.Value("objectsRead"), std::to_string(before.size()));
    EXPECT_EQ(counts.Value("garbageCount"), std::to_string(unreachable.size()));
    EXPECT_EQ(counts.Value("refsRead"), git.Out("git for-each-ref | wc -l"));
    EXPECT_EQ(StoredObjects(), before);

    // By author time: the young commit stays with its history (the old
    // commit below it, their trees and blobs); the forced commit and the
    // tag object go.
    std::set<std::string> keptByAge = Lines(git.Out("git rev-list --objects " + young + " | cut -c1-40"));
    std::set<std::string> expected;
    for (const std::string &u : unreachable)
        if (!keptByAge.count(u.substr(0, 40))) expected.insert(u);
    RunResult aged = Graph({"collect", "-n", "-t", "14"});
    ASSERT_TRUE(aged.Released()) << aged.Describe();
    EXPECT_EQ(Garbage(aged), expected);
    EXPECT_LT(expected.size(), unreachable.size());

    // -A deletes the rows: what is left is what git reaches.
    RunResult collected = Graph({"collect", "-A", "-t", "0"});
    ASSERT_TRUE(collected.Released()) << collected.Describe();
    EXPECT_EQ(Garbage(collected), unreachable);
    std::set<std::string> reachable =
        Lines(git.Out("git --git-dir=../copy.git rev-list --objects --all | cut -c1-40 | git --git-dir=../copy.git "
                      "cat-file --batch-check='%(objectname) %(objecttype)' | grep -v ' blob$' | cut -c1-40"));
    EXPECT_EQ(StoredObjects(), reachable);

    // A whole pack of every reference still comes out, and git finds
    // nothing wrong with it.
    c.SetWorkspace(ws.Dir(), false);
    RunResult pack = Graph({"pack-objects", "-n", "//repo/r", "-o", ws.Dir(), "-a"});
    ASSERT_TRUE(pack.Released()) << pack.Describe();
    std::string name;
    for (const TaggedRecord &t : pack.records)
        if (t.Get("packName")) name = t.Value("packName");
    ASSERT_FALSE(name.empty()) << pack.Describe();
    std::string refs;
    for (const DmrReference &ref : Rows<DmrReference>(TBL_REF)) {
        StrBuf hex;
        Sha1::FmtHex(ref.RFref, hex);
        refs += "git update-ref " + std::string(ref.RFname.Text()) + " " + hex.Text() + " && ";
    }
    std::string out;
    EXPECT_EQ(RunShell("cd '" + ws.Dir() + "' && export GIT_CONFIG_NOSYSTEM=1 HOME='" + ws.Dir() +
                           "' && git init -q --bare b && cd b && git unpack-objects -q < ../" + name + " && " + refs +
                           "git fsck --strict --no-dangling 2>&1",
                       &out),
              0)
        << out;
}

TEST_F(GraphCollectCmd, OptionsRightsAndTheBlobArchive) {
    EXPECT_TRUE(Graph({"collect", "-n", "-A"}).HasMessage("Usage: collect [ -n -A -t days ]"));
    EXPECT_TRUE(Graph({"collect", "-n", "x"}).HasMessage("Usage: collect"));
    const std::set<std::string> before = StoredObjects();
    // Every repository's rows: super only.
    RunResult refused = Graph({"collect", "-A", "-t", "0"}, "ann");
    EXPECT_TRUE(refused.HasMessage("You don't have permission for this operation.")) << refused.AllText();
    EXPECT_EQ(StoredObjects(), before);
    // Neither -n nor -A: the rows go, then the blob archive is refused.
    RunResult plain = Graph({"collect", "-t", "0"});
    EXPECT_TRUE(plain.HasMessage("Blob archive collection is not implemented yet")) << plain.AllText();
    EXPECT_TRUE(plain.records.empty());
    EXPECT_LT(StoredObjects().size(), before.size());
    // No run file is left behind.
    EXPECT_EQ(ShellOutput("find '" + root.Dir() + "/runs' -type f 2>/dev/null"), "");
}

struct EmptyCollect : FormServer {
    void Configure() override { Depot("repo", 7); }
};

TEST_F(EmptyCollect, CountsNothing) {
    RunResult r = c.Run("user-graph", {{"tag", ""}}, {"collect", "-n", "-t", "0"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    for (const char *var : {"objectsRead", "refsRead", "tempRecs", "mergeCount", "garbageCount"})
        EXPECT_EQ(r.records[0].Value(var), "0") << var;
}

// A command that has stored objects and not yet written its references
// holds the objects lock shared: a collection waits for it, and then sees
// the references.
TEST_F(GraphCollectCmd, CollectionWaitsForACommandBetweenObjectsAndReferences) {
    // The tag word takes the lock: its file is there afterwards.
    RunResult made = Graph({"tag", "-n", "//repo/r", "-c", "note", "n1", git.Out("git rev-parse main")});
    ASSERT_TRUE(made.HasMessage("Tag refs/tags/n1 saved.")) << made.AllText();
    const std::string lockFile = ShellOutput("find '" + root.Dir() + "/server.locks/graph' -type f | head -1");
    ASSERT_FALSE(lockFile.empty());
    const int fd = open(lockFile.substr(0, lockFile.size() - 1).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);

    // The forced commit is unreachable now; a reference written while
    // collect waits makes it reachable again.
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    RunResult collected;
    std::thread t([&] { collected = Graph({"collect", "-A", "-t", "0"}, nullptr, &other); });
    // Until its lock request is waiting in the kernel.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
        const std::string locks = ReadFileBytes("/proc/locks");
        std::istringstream in(locks);
        for (std::string l; std::getline(in, l);)
            if (l.find("->") != std::string::npos && l.find(inode) != std::string::npos) waiting = true;
        if (!waiting) usleep(5000);
    }
    EXPECT_TRUE(waiting);
    RunResult moved = Graph({"tag", "-n", "//repo/r", "keep", forced});
    EXPECT_TRUE(moved.Released()) << moved.Describe();
    flock(fd, LOCK_UN);
    close(fd);
    t.join();
    ASSERT_TRUE(collected.Released()) << collected.Describe();
    for (const std::string &g : Garbage(collected)) EXPECT_NE(g.substr(0, 40), forced) << g;
    EXPECT_TRUE(StoredObjects().count(forced));
}

}   // namespace
