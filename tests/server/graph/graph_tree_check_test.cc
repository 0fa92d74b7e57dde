// Trees a push may not bring, through q9d with real git: entries named
// "..", ".", ".git" in any case, empty, with a "/" or a control character,
// two entries of one name, and a symbolic link that points out of the
// repository. Each is refused naming the entry, and nothing is stored; a
// sound tree of the same shape is accepted. git fsck --strict tells which
// trees git itself holds sound.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

struct Entry {
    std::string mode, name, id;
};

struct GraphTreeCheck : FormServer {
    ScratchDir work{"q9tree"};
    std::unique_ptr<GitFront> front;
    GitWork git;
    int made = 0;
    // The objects each made tree or commit names, for packs that list
    // their objects: git's own walk refuses some of these trees.
    std::map<std::string, std::vector<std::string>> names;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester"});
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
    }
    std::string Blob(const std::string &content) {
        const std::string f = work.Path("blob" + std::to_string(made++));
        WriteFileBytes(f, content);
        return git.Out("git hash-object -w '" + f + "'");
    }
    // A tree written as given, unchecked (git hash-object --literally).
    std::string Tree(const std::vector<Entry> &entries) {
        std::string body;
        for (const Entry &en : entries) {
            body += en.mode + " " + en.name + '\0';
            for (size_t i = 0; i < 40; i += 2) body += (char)std::stoi(en.id.substr(i, 2), nullptr, 16);
        }
        const std::string f = work.Path("tree" + std::to_string(made++));
        WriteFileBytes(f, body);
        const std::string id = git.Out("git hash-object -t tree --literally -w '" + f + "'");
        for (const Entry &en : entries) names[id].push_back(en.id);
        return id;
    }
    std::string Commit(const std::string &tree) {
        const std::string id = git.Out("git commit-tree " + tree + " -m c");
        names[id] = {tree};
        return id;
    }
    void Closure(const std::string &id, std::set<std::string> &out) {
        if (!out.insert(id).second) return;
        for (const std::string &n : names[id]) Closure(n, out);
    }
    // git fsck --strict over the commit's objects alone, in a repository
    // of their own.
    bool FsckSound(const std::string &commit, const GitFront::Pack &p) {
        const std::string bare = work.Path("fsck" + std::to_string(made++) + ".git");
        std::string out;
        const int rc =
            RunShell("git init -q --bare '" + bare + "' && git --git-dir='" + bare + "' unpack-objects -q < '" +
                         p.pack + "' && git --git-dir='" + bare + "' update-ref refs/heads/main " + commit +
                         " && git --git-dir='" + bare + "' fsck --strict --no-dangling 2>&1",
                     &out);
        return rc == 0;
    }
    // A pack of the commit and everything below it, and its index.
    GitFront::Pack Pack(const std::string &commit) {
        std::set<std::string> ids;
        Closure(commit, ids);
        std::string list;
        for (const std::string &id : ids) list += id + "\n";
        const std::string base = work.Path("p" + std::to_string(made++));
        WriteFileBytes(base + ".list", list);
        GitFront::Pack p;
        p.pack = base + ".pack";
        p.index = base + ".idx";
        git.Out("git pack-objects -q --stdout < '" + base + ".list' > '" + p.pack + "' && git index-pack -o '" +
                p.index + "' '" + p.pack + "'");
        p.ok = true;
        return p;
    }
    RunResult Push(const std::string &repo, const std::string &commit, const GitFront::Pack &p) {
        return front->ReceivePack(repo, {"-i", p.pack, "-r", "main=" + commit});
    }
    int RefsOf(const std::string &repo) {
        int n = 0;
        for (const DmrReference &r : Rows<DmrReference>(TBL_REF))
            if (std::string(r.RFrepo.Text()) == repo + ".git" && r.RFtype == 0) n++;
        return n;
    }
    bool Stored(const std::string &commit) {
        for (const DmrObject &o : Rows<DmrObject>(TBL_OBJECT)) {
            StrBuf hex;
            Sha1::FmtHex(o.OBsha, hex);
            if (commit == hex.Text()) return true;
        }
        return false;
    }
};

TEST_F(GraphTreeCheck, HostileEntriesAreRefusedASoundShapeIsTaken) {
    const std::string file = Blob("file\n");
    const std::string sub = Tree({{"100644", "f.txt", file}});
    const std::string out1 = Blob("../outside");
    const std::string out2 = Blob("../../outside");
    const std::string in = Blob("../f.txt");
    const std::string abs = Blob("/etc/passwd");
    const std::string deep = Tree({{"120000", "lnk", out2}});
    struct Case {
        const char *what;
        std::vector<Entry> root;
        std::string message;   // empty: accepted
        bool gitSound;         // git fsck --strict holds it sound
    } cases[] = {
        {"dot-dot", {{"40000", "..", sub}}, "holds an entry named '..'", false},
        {"dot", {{"100644", ".", file}}, "holds an entry named '.'", false},
        {"dot-git", {{"40000", ".git", sub}}, "holds an entry named '.git'", false},
        {"dot-git in another case", {{"40000", ".GiT", sub}}, "holds an entry named '.GiT'", false},
        {"empty", {{"100644", "", file}}, "holds an entry named ''", false},
        {"a slash", {{"100644", "a/b", file}}, "holds an entry named 'a/b'", false},
        {"a newline", {{"100644", "a\nb", file}}, "holds an entry named 'a\\x0ab'", true},
        {"a file and a directory of one name",
         {{"100644", "d", file}, {"40000", "d", sub}},
         "holds two entries named 'd'",
         false},
        {"a link out of the root", {{"120000", "lnk", out1}}, "Symbolic link 'lnk' of commit", true},
        {"a link out of a subtree", {{"40000", "s", deep}}, "Symbolic link 's/lnk' of commit", true},
        {"an absolute link", {{"120000", "lnk", abs}}, "Symbolic link 'lnk' of commit", true},
        {"the sound shape", {{"40000", "dotdot", Tree({{"100644", "f.txt", file}, {"120000", "lnk", in}})}}, "", true},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string commit = Commit(Tree(k.root));
        // The oracle: what git itself makes of the tree.
        const GitFront::Pack p = Pack(commit);
        EXPECT_EQ(FsckSound(commit, p), k.gitSound);
        const std::string repo = "//repo/t" + std::to_string(n++);
        RunResult r = Push(repo, commit, p);
        ASSERT_TRUE(r.Released()) << r.Describe();
        if (k.message.empty()) {
            EXPECT_LE(r.WorstSeverity(), 1) << r.Describe();
            EXPECT_EQ(RefsOf(repo), 1);
            EXPECT_TRUE(Stored(commit));
            continue;
        }
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        EXPECT_EQ(RefsOf(repo), 0) << r.AllText();
        EXPECT_FALSE(Stored(commit));
    }
}

// update-ref names a commit the store already holds (here loaded before
// these checks): its tree is judged as a pushed one would be.
TEST_F(GraphTreeCheck, UpdateRefToAHostileStoredCommitIsRefused) {
    const std::string good = git.Commit("a.txt", "alpha\n", "one");
    const std::string bad = Commit(Tree({{"40000", ".git", Tree({{"100644", "config", Blob("[core]\n")}})}}));
    ASSERT_LE(Push("//repo/u", good, front->MakePack(git.GitDir(), good + "\n", false)).WorstSeverity(), 1);
    // The hostile commit's objects straight into the tables and the store.
    LoadGraphRepo(*this, git.GitDir(), "//repo/v");
    RunResult refused = c.Run("user-graph", {}, {"update-ref", "-n", "//repo/u", "-r", "side=" + bad});
    ASSERT_TRUE(refused.Released()) << refused.Describe();
    EXPECT_TRUE(refused.HasMessage("holds an entry named '.git'")) << refused.AllText();
    EXPECT_EQ(RefsOf("//repo/u"), 1) << refused.AllText();
    RunResult r = c.Run("user-graph", {}, {"update-ref", "-n", "//repo/u", "-r", "side=" + good});
    EXPECT_LE(r.WorstSeverity(), 1) << r.AllText();
    EXPECT_EQ(RefsOf("//repo/u"), 2);
}

}   // namespace
