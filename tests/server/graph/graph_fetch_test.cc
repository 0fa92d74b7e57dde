// Fetching from a graph repository through the real q9d, with git as the
// judge of what arrives: pack-objects (its stream, its pack, reused
// stored deltas, its failures and its temporary file), lfs-fetch and
// lfs-stat.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

const char *Repo = "//repo/r.git";

std::string Sha256Hex(const std::string &bytes) {
    Sha256 s;
    s.Update(bytes.data(), (int)bytes.size());
    unsigned char d[Sha256::Size];
    s.Final(d);
    StrBuf hex;
    Sha256::FmtHex(d, hex);
    return hex.Text();
}

std::set<std::string> Lines(const std::string &text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.insert(l);
    return out;
}

struct GraphFetch : FormServer {
    GitWork git;                  // the repository served as //repo/r
    GitWork loose;                // served as //repo/m from loose objects only
    GitWork mixed;                // //repo/x: older history packed, newer rows and loose objects
    GitWork trees;                // //repo/t: one kind of tree change a commit, packed
    std::string gone, goneBlob;   // packed in //repo/x, on a branch since deleted
    ScratchDir ws{"q9fetchws"};
    std::string lfsContent = "large file content\n" + std::string(40000, 'L');

    void Configure() override {
        for (const char *name : {"repo", "depot"}) {
            Depot(name, *name == 'r' ? 7 : 0);
            DmrDomain d;
            d.DOname.Set(name);
            d.DOtype = 'd';
            PutRow(TBL_DOMAIN, &d);
        }
        Protect(0, "tester", 255, "//...");
        Protect(1, "ann", 31, "//...");
        Protect(2, "bob", 31, "//depot/...");
        DmrGraphPerm p;
        p.GPname.Set("repo");
        p.GPrepo.Set(Repo);
        p.GPref.Set("*");
        p.GPtype = 1;
        p.GPuser.Set("ann");
        p.GPperm = 1;
        PutRow(TBL_GRAPHPERM, &p);
        MakeHistory();
        LoadGraphRepo(*this, git.GitDir(), Repo, "refs/heads/main", root.Dir());
        // Stored as git packs with long delta chains.
        const std::string pack = root.Path("repo/r.git/objects/pack");
        ASSERT_EQ(RunShell("git --git-dir='" + git.GitDir() + "' repack -q -adf --depth=50 --window=250 && rm -f '" +
                           pack + "'/* && cp '" + git.GitDir() + "'/objects/pack/* '" + pack + "'/"),
                  0);
        // Client rows of a workspace: never part of "-a".
        DmrReference head;
        head.RFrepo.Set(Repo);
        head.RFname.Set("ws");
        head.RFtype = 3;
        head.RFsymref.Set("refs/heads/main");
        PutRow(TBL_REF, &head);

        // //repo/m: loose objects, no pack.
        loose.Commit("a.txt", "alpha\n", "one");
        loose.Commit("d/b.txt", "beta\n", "two");
        LoadGraphRepo(*this, loose.GitDir(), "//repo/m.git");
        ASSERT_EQ(RunShell("mkdir -p '" + root.Path("repo/m.git") + "' && cp -r '" + loose.GitDir() + "/objects' '" +
                           root.Path("repo/m.git") + "/'"),
                  0);
        // //repo/x: the pack holds the first commits and a branch deleted
        // since; the commits after it are rows and loose objects only.
        mixed.Commit("a.txt", "alpha\n", "one");
        mixed.Commit("d/b.txt", "beta\n", "two");
        gone = mixed.Out(
            "git checkout -q -b gone HEAD~1 && printf 'gone\\n' > g.txt && git add g.txt && "
            "git commit -q -m gone && git rev-parse HEAD");
        goneBlob = mixed.Out("git rev-parse HEAD:g.txt");
        const std::string xpack = root.Path("repo/x.git/objects/pack");
        ASSERT_EQ(RunShell("git --git-dir='" + mixed.GitDir() + "' repack -adq && mkdir -p '" + xpack + "' && cp '" +
                           mixed.GitDir() + "'/objects/pack/* '" + xpack + "'/"),
                  0);
        mixed.Out("git checkout -q main && git branch -q -D gone");
        mixed.Commit("d/b.txt", "beta two\n", "three");
        mixed.Commit("e/c.txt", "gamma\n", "four");
        LoadGraphRepo(*this, mixed.GitDir(), "//repo/x.git");
        ASSERT_EQ(RunShell("cd '" + mixed.GitDir() + "/objects' && cp -r [0-9a-f][0-9a-f] '" +
                           root.Path("repo/x.git/objects") + "'/"),
                  0);

        // //repo/t: each commit changes its trees in one way; the walk
        // compares each tree with the one before at its path.
        trees.Out(
            "for n in a b1 c22 d333 e z; do printf \"$n\\n\" > $n; done && mkdir m && printf 'x\\n' > m/x && "
            "printf 'y\\n' > m/y && git add -A && git commit -q -m start");
        for (const char *change : {
                 "printf 1 >> a",                               // the first entry
                 "printf 2 >> z",                               // the last
                 "printf 3 >> a && printf 3 >> z",              // first and last
                 "git mv c22 c22longer",                        // a longer name: the rest shifts
                 "git mv c22longer c",                          // a shorter one
                 "git rm -q a",                                 // the first goes
                 "printf f > 0front",                           // one before all
                 "git rm -q e && mkdir e && printf i > e/in",   // a file becomes a directory
                 "chmod +x b1",                                 // the mode alone
                 "printf 10 >> m/x",                            // below a directory
                 "printf 'z\\n' > z",                           // back to an earlier content
                 "cp b1 t && cp d333 b1 && mv t d333",          // two swap contents
                 "git mv m n",                                  // a directory renamed, same tree
             })
            trees.Out(std::string(change) + " && git add -A && git commit -q -m step");
        LoadGraphRepo(*this, trees.GitDir(), "//repo/t.git", "refs/heads/main", root.Dir());

        // //repo/e: a repository with a workspace's head only.
        DmrRepo empty;
        empty.RPrepo.Set("//repo/e.git");
        empty.RPowner.Set("tester");
        PutRow(TBL_REPO, &empty);
        head.RFrepo.Set("//repo/e.git");
        PutRow(TBL_REF, &head);

        // An LFS object of //repo/r, stored under its lower-case id.
        const std::string oid = Sha256Hex(lfsContent);
        const std::string dir = root.Path("repo/r.git/objects/lfs/" + oid.substr(0, 2) + "/" + oid.substr(2, 2));
        ASSERT_EQ(RunShell("mkdir -p '" + dir + "'"), 0);
        ASSERT_TRUE(WriteFileBytes(dir + "/" + oid.substr(4), lfsContent));
    }
    void Protect(int seq, const char *user, int perm, const char *path) {
        DmrProtect p;
        p.PRseq = seq;
        p.PRuser.Set(user);
        p.PRhost.Set("*");
        p.PRperm = perm;
        p.PRdfile.Set(path);
        PutRow(TBL_PROTECT, &p);
    }
    // Branches, a merge, a submodule entry, and annotated tags of a
    // commit, a tree, a blob and a tag.
    void MakeHistory() {
        git.Out(
            "printf 'a\\n' > a.txt && mkdir -p dir/deep && printf 'b\\n' > dir/b.txt && "
            "printf 'c\\n' > dir/deep/c.txt && printf '#!/bin/sh\\n' > run.sh && chmod +x run.sh && "
            "ln -s a.txt link && git add -A && "
            "git update-index --add --cacheinfo 160000,1234567890123456789012345678901234567890,sub && "
            "head -c 60000 /dev/urandom > noise.bin && seq 1 3000 > big.txt && git add -A && "
            "git commit -q -m first");
        // big.txt changes a little each time: git stores it as deltas.
        for (int i = 0; i < 6; ++i)
            git.Out("printf '" + std::to_string(i) + "\\n' >> a.txt && sed -i '" + std::to_string(100 + 300 * i) +
                    "s/$/ changed/' big.txt && git commit -qam 'main " + std::to_string(i) + "'");
        git.Out(
            "git checkout -q -b feature HEAD~1 && printf 'f\\n' > dir/f.txt && git add dir/f.txt && "
            "git commit -q -m feature && git checkout -q main && git merge -q --no-edit feature -m merge");
        // A name that is a file, then a directory, then a file again, next
        // to names that sort between the two forms.
        git.Out(
            "printf 'x\\n' > x && printf 'y\\n' > x.y && printf 'z\\n' > x-z && git add -A && git commit -q -m x && "
            "git rm -q x && mkdir x && printf '1\\n' > x/1 && git add -A && git commit -q -m x-dir && "
            "git rm -rq x && printf 'x again\\n' > x && git add -A && git commit -q -m x-file");
        git.Out(
            "git tag -a v1 -m 'release one' HEAD~1 && git tag -a treetag -m 'a tree' 'HEAD^{tree}' && "
            "git tag -a blobtag -m 'a blob' HEAD:a.txt && git tag -a tagtag -m 'a tag' v1 && "
            "git tag light HEAD~2");
    }

    RunResult Graph(const std::vector<std::string> &args, const char *user = nullptr, TestClient *on = nullptr) {
        WireVars vars = {{"tag", ""}};
        if (user) vars.emplace_back("user", user);
        return (on ? *on : c).Run("user-graph", vars, args);
    }
    RunResult PackObjects(const std::vector<std::string> &extra, const char *user = nullptr) {
        c.SetWorkspace(ws.Dir(), false);
        std::vector<std::string> args = {"pack-objects", "-n", "//repo/r", "-o", ws.Dir()};
        if (!extra.empty() && extra[0] == "-n") args = {"pack-objects", "-o", ws.Dir()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Graph(args, user);
    }
    static std::string PackName(const RunResult &r) {
        for (const TaggedRecord &t : r.records)
            if (t.Get("packName")) return t.Value("packName");
        return "";
    }
    // Leftover temporary files of the server (TEMP is its root).
    std::vector<std::string> Temps() {
        std::vector<std::string> out;
        if (DIR *d = opendir(root.Dir().c_str())) {
            while (dirent *en = readdir(d))
                if (std::string(en->d_name).rfind("tmp.", 0) == 0) out.push_back(en->d_name);
            closedir(d);
        }
        return out;
    }
    // A new bare repository in ws; git's output.
    std::string InBare(const std::string &name, const std::string &command, int *status = nullptr) {
        std::string out;
        const int rc =
            RunShell("cd '" + ws.Dir() + "' && export GIT_CONFIG_NOSYSTEM=1 HOME='" + ws.Dir() + "' && { [ -d " + name +
                         " ] || git init -q --bare " + name + "; } && cd " + name + " && " + command + " 2>&1",
                     &out);
        if (status) *status = rc;
        else EXPECT_EQ(rc, 0) << command << "\n" << out;
        return out;
    }
};

TEST_F(GraphFetch, AllReferencesArriveWhole) {
    RunResult r = PackObjects({"-a"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string name = PackName(r);
    ASSERT_EQ(name.rfind("pack-", 0), 0u) << r.Describe();
    ASSERT_EQ(name.size(), 5u + 40 + 5);

    // The stream: open, chunks of 16384 bytes (the last shorter), a close
    // with "commit", all under one handle, then the pack's name.
    const std::vector<std::string> funcs = r.Funcs();
    const WireMsg *open = r.Find("client-OpenFile");
    ASSERT_TRUE(open);
    EXPECT_EQ(Val(*open, "handle"), "pack-objects");
    EXPECT_EQ(Val(*open, "type"), "100");   // the client's code of ubinary
    EXPECT_EQ(Val(*open, "path"), ws.Path(name));
    const int writes = r.Count("client-WriteFile");
    ASSERT_GT(writes, 0);
    std::string streamed;
    for (int i = 0; i < writes; ++i) {
        const WireMsg *w = r.Find("client-WriteFile", i);
        EXPECT_EQ(Val(*w, "handle"), "pack-objects");
        if (i + 1 < writes) { EXPECT_EQ(Val(*w, "data").size(), 16384u) << i; }
        streamed += Val(*w, "data");
    }
    const WireMsg *close = r.Find("client-CloseFile");
    ASSERT_TRUE(close);
    EXPECT_TRUE(close->Get("commit"));
    EXPECT_EQ(Val(*close, "handle"), "pack-objects");
    auto at = [&](const char *f) { return std::find(funcs.begin(), funcs.end(), f) - funcs.begin(); };
    EXPECT_LT(at("client-OpenFile"), at("client-WriteFile"));
    EXPECT_LT(at("client-CloseFile"), at("client-FstatInfo"));
    EXPECT_EQ(ReadFileBytes(ws.Path(name)), streamed);
    // With -a the commit set holds ids only: no reference records.
    for (const TaggedRecord &t : r.records) EXPECT_FALSE(t.Get("ref"));
    EXPECT_TRUE(Temps().empty());

    // git takes the pack into an empty repository, and with the
    // references show-ref gives it holds what the source holds.
    InBare("b.git", "git index-pack --strict --stdin < ../" + name);
    RunResult refs = Graph({"show-ref", "-n", "//repo/r"});
    ASSERT_TRUE(refs.Released()) << refs.Describe();
    std::string updates;
    for (const TaggedRecord &t : refs.records)
        if (t.Value("type") != "head" && t.Get("sha"))
            updates += "create " + t.Value("name") + " " + t.Value("sha") + "\n";
    ws.Write("updates", updates);
    InBare("b.git", "git update-ref --stdin < ../updates && git symbolic-ref HEAD refs/heads/main");
    const std::string each = "git for-each-ref --format='%(objectname) %(refname)'";
    EXPECT_EQ(InBare("b.git", each), git.Out(each) + "\n");
    EXPECT_EQ(InBare("b.git", "git log --all --format=%H%n%T"), git.Out("git log --all --format=%H%n%T") + "\n");
    // The tag of a tree and the tag of a tag carry what they name.
    int fsck = 0;
    const std::string out = InBare("b.git", "git fsck --strict --no-dangling", &fsck);
    EXPECT_EQ(fsck, 0) << out;
    EXPECT_EQ(out, "");
}

TEST_F(GraphFetch, PacksOfArgumentsHoldWhatGitListsForThem) {
    const struct {
        std::vector<std::string> args;
        std::string revs;                // git rev-list's arguments
        std::vector<std::string> base;   // what the receiver has first
        const GitWork *from = nullptr;   // the repository git lists (//repo/r's without)
    } cases[] = {
        {{}, "main", {}},
        {{"feature"}, "feature", {}},
        {{"main~2", "feature"}, "main~2 feature", {}},
        {{"feature..main"}, "feature..main", {"feature"}},
        {{"main", "^main~2"}, "main ^main~2", {"main~2"}},
        {{"v1"}, "v1", {}},
        // Packed history under commits that only rows hold, whole and
        // from a have on either side of where the pack ends.
        {{"-n", "//repo/x", "main"}, "main", {}, &mixed},
        {{"-n", "//repo/x", "main~2..main"}, "main~2..main", {"-n", "//repo/x", "main~2"}, &mixed},
        {{"-n", "//repo/x", "main~1..main"}, "main~1..main", {"-n", "//repo/x", "main~1"}, &mixed},
    };
    int round = 0;
    for (const auto &k : cases) {
        std::string shown;
        for (const auto &a : k.args) shown += " " + a;
        RunResult r = PackObjects(k.args);
        ASSERT_TRUE(r.Released()) << shown << r.Describe();
        const std::string name = PackName(r);
        ASSERT_FALSE(name.empty()) << shown;
        // A range's pack is thin on purpose: the receiver has the
        // excluded side first.
        const std::string bare = "c" + std::to_string(round++) + ".git";
        if (!k.base.empty()) {
            RunResult b = PackObjects(k.base);
            ASSERT_TRUE(b.Released()) << b.Describe();
            InBare(bare, "git unpack-objects -q < ../" + PackName(b));
        }
        InBare(bare, "cp ../" + name + " p.pack && git index-pack --strict p.pack");
        std::set<std::string> packed;
        for (const std::string &l : Lines(InBare(bare, "git verify-pack -v p.idx")))
            if (l.size() > 41 && l[40] == ' ') packed.insert(l.substr(0, 40));
        for (const std::string &l : Lines((k.from ? *k.from : git).Out("git rev-list --objects " + k.revs)))
            EXPECT_TRUE(packed.count(l.substr(0, 40))) << shown << " lacks " << l;
        // Unpacked over what the receiver had, every object is whole.
        InBare(bare, "rm p.pack p.idx && git unpack-objects -q < ../" + name);
        int fsck = 0;
        const std::string out = InBare(bare, "git fsck --strict --no-dangling --unreachable", &fsck);
        EXPECT_EQ(fsck, 0) << shown << "\n" << out;
        EXPECT_EQ(out.find("missing"), std::string::npos) << shown << "\n" << out;
    }
    // References named: one record each.
    RunResult r = PackObjects({"main", "v1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::map<std::string, std::string> sent;
    for (const TaggedRecord &t : r.records)
        if (t.Get("ref")) sent[t.Value("ref")] = t.Value("sha");
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent["refs/heads/main"], git.Out("git rev-parse main"));
    EXPECT_EQ(sent["refs/tags/v1"], git.Out("git rev-parse 'v1^{commit}'"));
}

TEST_F(GraphFetch, StoredDeltasGoOutAsStored) {
    RunResult r = PackObjects({"-a"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string name = PackName(r);
    InBare("d.git", "cp ../" + name + " p.pack && git index-pack --strict p.pack");
    // The pack's own record types at the offsets git's index gives: the
    // server computes no delta, so every delta is one the store held;
    // copied in the stored order its base went first, so it goes by
    // offset.
    const std::string pack = ReadFileBytes(ws.Path("d.git/p.pack"));
    std::map<int, int> kinds;
    for (const std::string &l : Lines(InBare("d.git", "git show-index < p.idx"))) {
        const size_t offset = std::stoul(l.substr(0, l.find(' ')));
        ASSERT_LT(offset, pack.size());
        ++kinds[((unsigned char)pack[offset] >> 4) & 7];
    }
    EXPECT_GT(kinds[6], 0);
    EXPECT_EQ(kinds[7], 0);
    int deltas = 0;
    for (const std::string &l : Lines(InBare("d.git", "git verify-pack -v p.idx")))
        if (l.size() > 41 && l[40] == ' ') {
            std::istringstream fields(l);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() == 7) ++deltas;   // depth and base follow
        }
    EXPECT_EQ(deltas, kinds[6] + kinds[7]);
}

// A whole fetch copies the stored pack's records: what arrives is, object
// for object and byte for byte, what the repository holds, and sound to
// git fsck --strict.
TEST_F(GraphFetch, WholeFetchHoldsTheRepositorysObjectsByteForByte) {
    RunResult r = PackObjects({"-a"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string name = PackName(r);
    ASSERT_FALSE(name.empty()) << r.Describe();
    ws.Write("refs", git.Out("git for-each-ref --format='create %(refname) %(objectname)'") + "\n");
    InBare("w.git", "git index-pack --strict --stdin < ../" + name +
                        " && git update-ref --stdin < ../refs && git symbolic-ref HEAD refs/heads/main");
    // Every object reachable from the references, with its content, in
    // id order: one digest on each side.
    const std::string each = "git rev-list --objects --all | cut -c1-40 | sort | git cat-file --batch";
    const std::string count = "git rev-list --objects --all | wc -l";
    EXPECT_EQ(InBare("w.git", each + " | sha1sum"), git.Out(each + " | sha1sum") + "\n");
    EXPECT_EQ(InBare("w.git", count), git.Out(count) + "\n");
    EXPECT_GT(std::stoi(git.Out(count)), 10);
    // Nothing the repository lacks arrived.
    const std::string ids = "git cat-file --batch-all-objects --batch-check='%(objectname)'";
    const std::set<std::string> held = Lines(git.Out(ids));
    for (const std::string &id : Lines(InBare("w.git", ids))) EXPECT_TRUE(held.count(id)) << id;
    int fsck = 0;
    const std::string out = InBare("w.git", "git fsck --strict --no-dangling", &fsck);
    EXPECT_EQ(fsck, 0) << out;
    EXPECT_EQ(out, "");
}

// A whole fetch where the pack ends: what only rows and loose objects
// hold arrives too, and what the pack holds that no reference reaches
// (a deleted branch) stays out. Exactly git's list, sound to git fsck.
TEST_F(GraphFetch, WholeFetchTakesWhatReferencesReachWhereverItIsStored) {
    RunResult r = PackObjects({"-n", "//repo/x", "-a"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string name = PackName(r);
    ASSERT_FALSE(name.empty()) << r.Describe();
    InBare("x.git", "cp ../" + name + " objects/pack/p.pack && git index-pack --strict objects/pack/p.pack");
    std::set<std::string> packed, listed;
    for (const std::string &l : Lines(InBare("x.git", "git verify-pack -v objects/pack/p.idx")))
        if (l.size() > 41 && l[40] == ' ') packed.insert(l.substr(0, 40));
    for (const std::string &l : Lines(mixed.Out("git rev-list --objects --all"))) listed.insert(l.substr(0, 40));
    EXPECT_EQ(packed, listed);
    EXPECT_FALSE(packed.count(gone));
    EXPECT_FALSE(packed.count(goneBlob));
    EXPECT_GT(listed.size(), 10u);
    ws.Write("xrefs", mixed.Out("git for-each-ref --format='create %(refname) %(objectname)'") + "\n");
    int fsck = 0;
    const std::string out = InBare(
        "x.git",
        "git update-ref --stdin < ../xrefs && git symbolic-ref HEAD refs/heads/main && git fsck --strict --no-dangling",
        &fsck);
    EXPECT_EQ(fsck, 0) << out;
    EXPECT_EQ(out, "");
}

// Trees that differ from the tree before at their path in every way a
// commit can change them: the whole fetch still takes every object
// reachable, exactly git's list.
TEST_F(GraphFetch, WholeFetchTakesEveryEntryOfChangedTrees) {
    RunResult r = PackObjects({"-n", "//repo/t", "-a"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string name = PackName(r);
    ASSERT_FALSE(name.empty()) << r.Describe();
    InBare("t.git", "cp ../" + name + " objects/pack/p.pack && git index-pack --strict objects/pack/p.pack");
    std::set<std::string> packed, listed;
    for (const std::string &l : Lines(InBare("t.git", "git verify-pack -v objects/pack/p.idx")))
        if (l.size() > 41 && l[40] == ' ') packed.insert(l.substr(0, 40));
    for (const std::string &l : Lines(trees.Out("git rev-list --objects --all"))) listed.insert(l.substr(0, 40));
    EXPECT_EQ(packed, listed);
    EXPECT_GT(listed.size(), 40u);
}

TEST_F(GraphFetch, MissingBlobIsCountedAndNoTemporaryFileStays) {
    // A blob gone from the store: the pack says how many it wrote.
    const std::string blob = loose.Out("git rev-parse HEAD:d/b.txt");
    ASSERT_EQ(RunShell("rm '" + root.Path("repo/m.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2)) + "'"), 0);
    RunResult r = PackObjects({"-n", "//repo/m"});
    EXPECT_TRUE(r.HasMessage("Pack construction wrote 6 objects rather than the anticipated 7 objects."))
        << r.Describe();
    EXPECT_EQ(r.Count("client-OpenFile"), 0);
    EXPECT_TRUE(Temps().empty());
    RunResult whole = PackObjects({"-n", "//repo/m", "HEAD~1"});
    ASSERT_TRUE(whole.Released()) << whole.Describe();
    EXPECT_TRUE(Temps().empty());

    // A client that goes away in the middle of the stream.
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetWorkspace(ws.Dir(), false);
    other.SetHandler("client-WriteFile", [](TestClient &, const WireMsg &) { return false; });
    RunResult cut = Graph({"pack-objects", "-n", "//repo/r", "-o", ws.Dir(), "-a"}, nullptr, &other);
    EXPECT_FALSE(cut.Released());
    other.Hangup();
    EXPECT_GE(other.WaitChild(), 0);
    EXPECT_TRUE(Temps().empty());
}

TEST_F(GraphFetch, RefusalsAndUsage) {
    const struct {
        std::vector<std::string> args;
        const char *user;
        const char *message;
    } cases[] = {
        {{"pack-objects", "-n", "//repo/r", "-a"}, nullptr, "Usage: pack-objects -n repo [-u user] -o git-pack-dir"},
        {{"pack-objects", "-n", "//repo/r", "-o", "/x", "-a", "main"}, nullptr, "Usage: pack-objects"},
        {{"pack-objects", "-o", "/x", "-a"}, nullptr, "Usage: pack-objects"},
        {{"pack-objects", "-n", "//repo/e", "-o", "/x", "-a"}, nullptr, "//repo/e.git is empty."},
        {{"pack-objects", "-n", "//repo/nosuch", "-o", "/x"}, nullptr, "Repo '//repo/nosuch' doesn't exist."},
        // bob has no right on the repository; ann may read it, but
        // naming its owner lends her none of the owner's rights.
        {{"pack-objects", "-n", "//repo/r", "-o", "/x", "-a"}, "bob", "//repo/r.git - access denied."},
        {{"pack-objects", "-n", "//repo/r", "-o", "/x", "-a", "-u", "tester"}, "ann", "//repo/r.git - access denied."},
    };
    for (const auto &k : cases) {
        RunResult r = Graph(k.args, k.user);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
        EXPECT_EQ(r.Count("client-OpenFile"), 0) << k.message;
    }
    // ann reads for herself.
    c.SetWorkspace(ws.Dir(), false);
    RunResult own = Graph({"pack-objects", "-n", "//repo/r", "-o", ws.Dir(), "main"}, "ann");
    EXPECT_TRUE(own.Released()) << own.Describe();
    EXPECT_EQ(own.Count("client-CloseFile"), 1);

    TestClient old;
    old.ProtocolVars().emplace_back("api", "81");
    ASSERT_TRUE(Spawn(old));
    RunResult r = Graph({"pack-objects", "-n", "//repo/r", "-o", "/x", "-a"}, nullptr, &old);
    EXPECT_TRUE(r.HasMessage("This version of the API is not compatible with GraphDepot.")) << r.AllText();
    EXPECT_TRUE(Temps().empty());
}

TEST_F(GraphFetch, LfsFetchAndStat) {
    const std::string oid = Sha256Hex(lfsContent);
    std::string upper = oid;
    for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
    c.SetWorkspace(ws.Dir(), false);
    for (const std::string &id : {oid, upper}) {
        const std::string target = ws.Path("got-" + id.substr(0, 1));
        RunResult r = Graph({"lfs-fetch", "-n", "//repo/r", "-o", target, "-r", id});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Val(*r.Find("client-OpenFile"), "handle"), "pack-objects");
        EXPECT_EQ(Sha256Hex(ReadFileBytes(target)), oid);
    }
    const std::string absent(64, 'a');
    const struct {
        std::vector<std::string> args;
        const char *user;
        const char *message;
    } refusals[] = {
        {{"lfs-fetch", "-n", "//repo/r", "-o", "/x", "-r", oid},
         "bob",
         "User bob does not have permission to fetch LFS files from repo //repo/r.git."},
        {{"lfs-fetch", "-n", "//repo/r", "-o", "/x", "-r", absent},
         "bob",
         "User bob does not have permission to fetch LFS files from repo //repo/r.git."},
        {{"lfs-fetch", "-n", "//repo/r", "-o", "/x", "-r", absent},
         "ann",
         "LFS Blob file not found in archives for sha-256 aaaa"},
        {{"lfs-fetch", "-n", "//repo/r", "-o", "/x", "-r", "abc"}, nullptr, "abc is not a valid SHA-256 value."},
        {{"lfs-fetch", "-n", "//repo/r", "-o", "/x"}, nullptr, "Usage: lfs-fetch"},
        {{"lfs-stat", "-n", "//repo/r", oid},
         "bob",
         "User bob does not have permission to fetch LFS files from repo //repo/r.git."},
    };
    for (const auto &k : refusals) {
        RunResult r = Graph(k.args, k.user);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
        EXPECT_EQ(r.Count("client-OpenFile"), 0) << k.message;
    }

    RunResult stat = Graph({"lfs-stat", "-n", "//repo/r", oid, absent, upper, "zz", oid});
    EXPECT_TRUE(stat.HasMessage("zz is not a valid SHA-256 value.")) << stat.AllText();
    ASSERT_EQ(stat.records.size(), 3u) << stat.Describe();
    EXPECT_EQ(stat.records[0].Value("oid"), oid);
    EXPECT_EQ(stat.records[0].Value("size"), std::to_string(lfsContent.size()));
    EXPECT_EQ(stat.records[1].Value("oid"), absent);
    EXPECT_FALSE(stat.records[1].Get("size"));
    EXPECT_EQ(stat.records[2].Value("oid"), upper);
    EXPECT_EQ(stat.records[2].Value("size"), std::to_string(lfsContent.size()));
    RunResult none = Graph({"lfs-stat", "-n", "//repo/r"});
    EXPECT_TRUE(none.Released()) << none.Describe();
    EXPECT_TRUE(none.records.empty());
    EXPECT_TRUE(none.messages.empty());
}

}   // namespace
