// Trees: built and merged trees get the ids git gives the same trees
// (git write-tree after the same index changes), in git's entry order;
// listing, path lookup and the parse of cut tree text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/msggraphdata.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

// Turns lists of file changes into trees, merges them into stored ones and compares the ids with
// those git write-tree gives for the same change. Rows makes the change rows, Build hangs them in
// a tree, and Store computes the ids and writes the tree objects both to the object table and to
// the git directory, where git can check them. An id can be read from a built tree once Store has
// run. Each tree made here ends in the cache's Intern or Replace; the tests delete no node
// themselves.
constexpr int TEXT = 0x0, XTEXT = 0x20000, SYMLINK = 0x40000;
// The id git gives a tree without entries, expected when a change removes every file.
const char *EmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// One change to a file. The path is relative to the repository's root, and the content goes unused
// when the action is a delete.
struct File {
    const char *path;
    int type;
    DmAction action;
    std::string content;
};

struct Trees : ::testing::Test, DmFixture {
    GraphGitRepo git;

    // The scratch file lies beside the work tree, so "git add -A" never picks it up. The -w stores
    // the blob in git as well, without which fsck would report trees that point at missing blobs.
    std::string BlobOf(const std::string &content) {
        git.Write("blob", content);
        return git.Out("git hash-object -w ../blob");
    }
    // File rows of the change, in the repository //gd/r.git.
    std::vector<DmrWorkingG> Rows(const std::vector<File> &files) {
        std::vector<DmrWorkingG> rows;
        for (const File &f : files) {
            DmrWorkingG w;
            // Files of the repository //gd/r.git live under //gd/r/, without the ".git". AddPath
            // is given the repository's name and has to find the relative path from it.
            w.WOdfile << "//gd/r/" << f.path;
            w.WOtype = f.type;
            w.WOaction = f.action;
            if (f.action != ActDelete) Sha1::FromHex(StrRef(BlobOf(f.content).c_str()), w.WObsha);
            rows.push_back(w);
        }
        return rows;
    }
    // The change tree of the rows (kept alive by the caller).
    GraphTreeNode *Build(GraphCache *cache, const std::vector<DmrWorkingG> &rows, Error *e) {
        // Rows are added one after another and the loop does not stop at an error, so callers look
        // at e afterwards.
        auto *top = new GraphTreeNode;
        for (const DmrWorkingG &w : rows) top->AddPath(cache, w, StrRef("//gd/r.git"), e);
        return top;
    }
    // Ids computed; the rows stored, exported for git, and the id.
    std::string Store(GraphTreeNode *top, Error *e) {
        // ComputeIds fills the array with the tree objects to be stored. Each goes to the table,
        // for later loads by id, and to git's object directory, for fsck and ls-tree.
        DbArray out(*GetSchemas().object);
        top->ComputeIds(out, e);
        for (int i = 0; i < out.Count(); ++i) {
            GraphPutObject(*dm, *(DmrObject *)out.Get(i));
            GraphExportRow(*(DmrObject *)out.Get(i), git.GitDir());
        }
        return GraphHex(top->Id().bytes);
    }
};

// Names that sort differently in byte order and in git's order, modes of
// every kind, nested directories.
TEST_F(Trees, BuiltTreesAreGitsTrees) {
    // Git sorts a directory as if its name ended in "/". The bytes run "-" 2d, "." 2e, "/" 2f, "0"
    // 30, so the directory "a" falls between "a.b" and "a0", where plain byte order would put it
    // first.
    const std::vector<File> files = {
        {"a-b", TEXT, ActEdit, "dash\n"},     {"a/x", TEXT, ActEdit, "in a\n"}, {"a.b", TEXT, ActEdit, "dot\n"},
        {"b", XTEXT, ActEdit, "#!/bin/sh\n"}, {"l", SYMLINK, ActEdit, "a/x"},   {"d/e/f", TEXT, ActEdit, "deep\n"},
        {"a/y/z", TEXT, ActEdit, "in a/y\n"}, {"a0", TEXT, ActEdit, "zero\n"},
    };
    for (const File &f : files) {
        // For "a/y/z" this gives "a/y/". For "b" rfind finds nothing and returns the largest
        // value, so adding 1 wraps to 0 and the directory is empty.
        const std::string dir = std::string(f.path).substr(0, std::string(f.path).rfind('/') + 1);
        if (!dir.empty()) git.Out("mkdir -p " + dir);
        if (f.type == SYMLINK) {
            // Git stores a link's target text as its blob, so making a link to the content yields
            // the same blob id that Rows gets from that content.
            ASSERT_EQ(symlink(f.content.c_str(), git.Path(std::string("r/") + f.path).c_str()), 0);
        } else {
            ASSERT_TRUE(WriteFileBytes(git.Path(std::string("r/") + f.path), f.content));
            if (f.type == XTEXT) git.Out(std::string("chmod +x ") + f.path);
        }
    }
    const std::string expected = git.Out("git add -A && git write-tree");
    Error e;
    GraphCache *cache = dm->GetGraphCache(&e);
    std::vector<DmrWorkingG> rows = Rows(files);
    GraphTreeNode *built = Build(cache, rows, &e);
    const std::string id = Store(built, &e);
    EXPECT_EQ(id, expected);
    std::vector<std::string> names;
    for (int i = 0; i < built->Count(); ++i) names.push_back(built->Entry(i)->name.Text());
    EXPECT_EQ(names, (std::vector<std::string>{"a-b", "a.b", "a", "a0", "b", "d", "l"}));
    // With --strict fsck also complains about wrongly sorted entries. The "|| true" is there
    // because grep exits with 1 when no line is left, which is the good outcome.
    EXPECT_EQ(git.Out("git fsck --strict --no-dangling 2>&1 | grep -v '^notice:' || true"), "");
    cache->Intern(built);

    // The listing of the stored tree, loaded through a new command's cache.
    Dm other(GetTableList(), root.dir.c_str(), &stateName, nullptr);
    GraphSha sha;
    sha.FromHex(StrRef(id.c_str()));
    GraphTreeNode *loaded = other.GetTree(sha, &e);
    ASSERT_TRUE(loaded) << ErrorText(e);
    std::vector<GraphTreeEntry> all;
    // Lists the files of all levels with their full paths, as "ls-tree -r" does; directories
    // themselves get no line.
    loaded->ListAll(other.GetGraphCache(&e), all, StrRef(""), &e);
    std::string listed;
    for (const GraphTreeEntry &en : all)
        listed += std::string(TreeModeFmtOctal(en.mode).Text()) + " " +
                  (TreeModeIsModule(en.mode) ? "commit" : "blob") + " " + GraphHex(en.id.bytes) + "\t" +
                  en.name.Text() + "\n";
    EXPECT_EQ(listed, git.Out("git ls-tree -r " + id) + "\n");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// A change merged into a stored tree gives the tree git writes after the
// same index changes.
TEST_F(Trees, MergedTreesAreGitsTrees) {
    // The names are chosen for the cases below: "a-b" sorts before the directory "a", and "d"
    // holds one file two levels down, so deleting it has to remove "d/e" and "d" too.
    git.Commit("a/x", "x\n", "one");
    git.Commit("a-b", "ab\n", "two");
    git.Commit("d/e/f", "only file of d\n", "three");
    git.Commit("x", "plain\n", "four");
    const std::string base = git.Out("git rev-parse HEAD^{tree}");
    GraphLoadObjects(*dm, git.GitDir());
    const struct {
        const char *name;
        std::vector<File> change;
        std::string index;   // the same change to git's index
    } cases[] = {
        {"mode only", {{"x", XTEXT, ActEdit, "plain\n"}}, "git update-index --chmod=+x x"},
        {"edit beside a clashing name",
         {{"a/x", TEXT, ActEdit, "x2\n"}, {"a-b", TEXT, ActEdit, "ab2\n"}},
         "git update-index --add --cacheinfo 100644,$(printf 'x2\\n' | git hash-object -w --stdin),a/x && "
         "git update-index --add --cacheinfo 100644,$(printf 'ab2\\n' | git hash-object -w --stdin),a-b"},
        {"new directories",
         {{"n/m/k", TEXT, ActEdit, "new\n"}, {"a/n/o", XTEXT, ActEdit, "new2\n"}},
         "git update-index --add --cacheinfo 100644,$(printf 'new\\n' | git hash-object -w --stdin),n/m/k && "
         "git update-index --add --cacheinfo 100755,$(printf 'new2\\n' | git hash-object -w --stdin),a/n/o"},
        {"only file of a directory", {{"d/e/f", TEXT, ActDelete, ""}}, "git rm -q --cached d/e/f"},
        {"a file for a directory",
         {{"a/x", TEXT, ActDelete, ""}, {"a", TEXT, ActEdit, "now a file\n"}},
         "git rm -q --cached a/x && "
         "git update-index --add --cacheinfo 100644,$(printf 'now a file\\n' | git hash-object -w --stdin),a"},
        {"every file",
         {{"a/x", TEXT, ActDelete, ""},
          {"a-b", TEXT, ActDelete, ""},
          {"d/e/f", TEXT, ActDelete, ""},
          {"x", TEXT, ActDelete, ""}},
         "git rm -q --cached -r ."},
    };
    Error e;
    GraphCache *cache = dm->GetGraphCache(&e);
    GraphSha baseSha;
    baseSha.FromHex(StrRef(base.c_str()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets git's index to the base tree, so each case starts from the same state and not
        // from the result of the one before.
        git.Out("git read-tree " + base + " && " + c.index);
        const std::string expected = git.Out("git write-tree");
        std::vector<DmrWorkingG> rows = Rows(c.change);
        // The base is fetched again for each case and must still be the stored tree: a merge that
        // altered it would spoil the cases that follow.
        GraphTreeNode *baseNode = cache->GetTree(baseSha, &e);
        ASSERT_TRUE(baseNode);
        GraphTreeNode *change = Build(cache, rows, &e);
        GraphTreeNode *merged = GraphTreeMerge(baseNode, change, &e);
        // The merge gives null when nothing remains, as in "every file", and an empty node then
        // stands for the tree. Null can also mean failure, which the check of e at the end of the
        // loop catches.
        if (!merged) merged = new GraphTreeNode;
        EXPECT_EQ(Store(merged, &e), expected);
        if (expected == EmptyTree) { EXPECT_EQ(merged->Count(), 0); }
        // The node to use afterwards is the one Replace returns, hence the assignment. Its id must
        // be unchanged.
        merged = cache->Replace(merged, change);
        EXPECT_EQ(GraphHex(merged->Id().bytes), expected);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    EXPECT_EQ(git.Out("git fsck --strict --no-dangling 2>&1 | grep -v '^notice:' || true"), "");
}

TEST_F(Trees, MergeRefusesAMissingBaseSubtree) {
    git.Commit("a/x", "x\n", "one");
    const std::string base = git.Out("git rev-parse HEAD^{tree}");
    const std::string sub = git.Out("git rev-parse HEAD:a");
    GraphLoadObjects(*dm, git.GitDir());
    // Removing the row of subtree "a" from the table leaves a base tree whose entry names an
    // object that cannot be loaded. Git's own copy stays, so git can still compute the expected
    // tree below.
    DmrObject gone;
    Sha1::FromHex(StrRef(sub.c_str()), gone.OBsha);
    kit::DeleteRow(*dm, TBL_OBJECT, gone);
    Error e;
    GraphCache *cache = dm->GetGraphCache(&e);
    GraphSha baseSha;
    baseSha.FromHex(StrRef(base.c_str()));
    GraphTreeNode *baseNode = cache->GetTree(baseSha, &e);
    ASSERT_TRUE(baseNode);
    // The missing child reads as null, though the entry and its id are still in the base.
    EXPECT_EQ(baseNode->Child(0), nullptr);
    std::vector<DmrWorkingG> rows = Rows({{"a/y", TEXT, ActEdit, "y\n"}});
    GraphTreeNode *change = Build(cache, rows, &e);
    // Adding a/y means opening "a". The merge has to fail here, because going on without the
    // subtree would silently lose a/x.
    EXPECT_EQ(GraphTreeMerge(baseNode, change, &e), nullptr);
    cache->Replace(nullptr, change);
    EXPECT_TRUE(e.CheckId(MsgGraphData::TreeNotFound)) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find(sub), std::string::npos);
    // Untouched, the missing subtree is kept as it was.
    e.Clear();
    // "b" lies outside "a", so the merge can carry over a's entry by its id without loading it.
    std::vector<DmrWorkingG> other = Rows({{"b", TEXT, ActEdit, "b\n"}});
    GraphTreeNode *change2 = Build(cache, other, &e);
    GraphTreeNode *merged = GraphTreeMerge(baseNode, change2, &e);
    ASSERT_TRUE(merged);
    git.Out("git read-tree " + base +
            " && git update-index --add --cacheinfo 100644,$(printf 'b\\n' | git hash-object -w --stdin),b");
    EXPECT_EQ(Store(merged, &e), git.Out("git write-tree"));
    cache->Replace(merged, change2);
}

TEST_F(Trees, UnsupportedFileTypeIsNotAdded) {
    Error e;
    GraphCache *cache = dm->GetGraphCache(&e);
    DmrWorkingG w;
    w.WOdfile = "//gd/r/dir/f";
    w.WOtype = 0x10003 | 0x80000;   // binary with a modifier
    auto *top = new GraphTreeNode;
    top->AddPath(cache, w, StrRef("//gd/r.git"), &e);
    EXPECT_TRUE(e.CheckId(MsgGraphVocab::FileTypeUnsupported)) << ErrorText(e);
    // The directory "dir" was already made when the type of "f" was refused, so the tree keeps an
    // empty directory. A caller must therefore check the error before using the tree.
    EXPECT_EQ(top->Count(), 1);
    if (top->Count() == 1) { EXPECT_EQ(top->Child(0)->Count(), 0); }
    cache->Replace(nullptr, top);
}

TEST_F(Trees, BlobAtPathIsGitsRevParse) {
    git.Commit("a/b/c", "c\n", "one");
    const std::string head = git.Commit("top", "t\n", "two");
    GraphLoadObjects(*dm, git.GitDir());
    Error e;
    GraphSha sha;
    sha.FromHex(StrRef(head.c_str()));
    GraphCommit *commit = dm->GetCommit(&sha, &e);
    ASSERT_TRUE(commit);
    // A path that ends at a directory is found as well, and gives the tree's id. A path that goes
    // on below a file, such as top/x, counts as not found and is no error.
    const struct {
        std::vector<const char *> path;
        bool found;
    } cases[] = {
        {{"a", "b", "c"}, true},        {{"top"}, true},       {{"a", "b"}, true}, {{"a"}, true},
        {{"a", "b", "missing"}, false}, {{"top", "x"}, false}, {{"nope"}, false},  {{}, false},
    };
    for (const auto &c : cases) {
        StrArray path;
        std::string joined;
        for (const char *p : c.path) path.Put(StrRef(p)), joined += (joined.empty() ? "" : "/") + std::string(p);
        SCOPED_TRACE(joined);
        GraphSha out;
        EXPECT_EQ(FindBlobAtPath(dm.get(), commit, path, out, &e), c.found ? 1 : 0);
        if (c.found) { EXPECT_EQ(GraphHex(out.bytes), git.Out("git rev-parse " + head + ":" + joined)); }
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(GraphTreeParse, CutTreeText) {
    std::string id(20, '\x11');
    // The zero byte is added as a char because a literal would end at it. The entry is 8 + 1 + 20
    // = 29 bytes long.
    std::string whole = std::string("100644 a") + '\0' + id;
    // In the first case the body is 29 + 8 + 1 + 19 = 57 bytes, so the message must say offset 57.
    // The third, cut within the mode, ends at 29 + 5 = 34.
    const struct {
        std::string body;
        const ErrorId *msg;
        int complete;
    } cases[] = {
        // Each ends where the body ends: the offset is its length.
        {whole + "100644 b" + '\0' + id.substr(0, 19), &MsgGraphData::TreeEofSha, 1},
        {whole + "100644 bc", &MsgGraphData::TreeEofName, 1},
        {whole + "10064", &MsgGraphData::TreeEofMode, 1},
        {std::string("40000 d") + '\0' + id.substr(0, 3), &MsgGraphData::TreeEofSha, 0},
        {whole + whole, nullptr, 2},
    };
    for (const auto &c : cases) {
        DmrObject row;
        row.OBtype = 1;
        row.OBdata.Set(c.body.data(), (int)c.body.size());
        memset(row.OBsha, 0xab, 20);
        Error e;
        GraphTreeNode node(&row, nullptr, &e);
        // The same entry twice is still two entries: the parse does not refuse a repeated name.
        if (!c.msg) {
            EXPECT_FALSE(e.Test());
            EXPECT_EQ(node.Count(), 2);
            continue;
        }
        EXPECT_TRUE(e.CheckId(*c.msg)) << ErrorText(e);
        const std::string text = ErrorText(e);
        EXPECT_NE(text.find("on abababab"), std::string::npos) << text;
        // The full stop after the number keeps a longer offset from matching, such as 570 for 57.
        EXPECT_NE(text.find("at offset " + std::to_string(c.body.size()) + "."), std::string::npos) << text;
        // With no complete entry before the cut, the entry whose id was cut short is still in the
        // node under its name "d".
        EXPECT_EQ(node.Entry(0)->name == StrRef(c.complete ? "a" : "d"), true);
    }
}

}   // namespace
