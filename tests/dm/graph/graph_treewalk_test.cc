// Tree walks and tree diff against git: the diff of random edit sequences
// (file and directory swaps, symlinks, executable bits) equals
// git diff-tree -r --no-renames, the file walk git ls-tree -r, the
// directory walk git's trees; the submodule gate; empty and missing
// subtrees.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/graph/msggraphdata.h"
#include "kit/errortext.h"
#include "map/viewmap.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "support/tunables.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

// Builds small git repositories, loads their objects into a dm's database and checks that
// TreeDiff, FilesWalk, DirsWalk and HaveWalk report what git's own commands print. In the fixture,
// Tree turns a hex id into a loaded node, while Diff and GitDiff bring rows and git output to one
// line format, so that string equality decides. Objects have to be loaded after git has written
// them and before a tree is asked for. The deep-tree test puts its own rows into the object table
// instead and runs the walks on a thread with a small stack.
const char *EmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Compares the whole type value, not single bits: a value other than these two reads as text, so
// it shows up as a mismatch only where git says otherwise.
std::string TypeWord(int type) { return type == 0x40000 ? "symlink" : type == 0x20000 ? "text+x" : "text"; }
// The same three words from git's octal mode, so both sides of a comparison use one vocabulary.
std::string TypeOfMode(const std::string &mode) {
    return mode == "120000" ? "symlink" : mode == "100755" ? "text+x" : "text";
}

struct TreeWalks : ::testing::Test, DmFixture {
    GraphGitRepo git;

    // A failed load is recorded but does not stop the test, and null is returned; a caller that
    // would dereference the node has to assert on it first.
    GraphTreeNode *Tree(const std::string &hex) {
        Error e;
        GraphSha sha;
        sha.FromHex(StrRef(hex.c_str()));
        GraphTreeNode *node = dm->GetTree(sha, &e);
        EXPECT_TRUE(node) << hex << " " << ErrorText(e);
        return node;
    }
    // The diff's rows as git diff-tree's lines: "A|M|D path old new type".
    std::string Diff(const std::string &from, const std::string &to, const char *repo = "//gd/r.git") {
        DbArray out(GraphRevLayout());
        Error e;
        // An empty id becomes a null root, which is how TreeDiff is told that this side has no
        // tree at all.
        TreeDiff(from.empty() ? nullptr : Tree(from), to.empty() ? nullptr : Tree(to), StrRef(repo), StrRef(""), out,
                 nullptr, nullptr, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        std::string text;
        for (int i = 0; i < out.Count(); ++i) {
            const auto &r = *(const DmpGraphRev *)out.Get(i);
            EXPECT_EQ(r.RErev, 1);
            EXPECT_EQ(std::string(r.REafile.Text()).substr(0, 11), "//gd/r.git/");
            // REdfile starts with "//gd/r/", 7 characters, without the ".git" that REafile keeps;
            // cutting them leaves the path as git prints it.
            text += std::string(r.REaction == 0   ? "A"
                                : r.REaction == 1 ? "M"
                                                  : "D") +
                    " " + std::string(r.REdfile.Text()).substr(7) + " " + GraphHex(r.REpbsha) + " " +
                    GraphHex(r.REbsha) + " " + TypeWord(r.REtype) + "\n";
        }
        return text;
    }
    std::string GitDiff(const std::string &from, const std::string &to) {
        // git needs a real tree on both sides, so the empty tree's id takes the place of a missing
        // one.
        std::istringstream in(git.Out("git diff-tree -r --no-renames " + (from.empty() ? EmptyTree : from) + " " +
                                      (to.empty() ? EmptyTree : to)));
        std::string text;
        for (std::string l; std::getline(in, l);) {
            // ":100644 100755 old new M\tpath"
            std::istringstream f(l.substr(1));
            std::string om, nm, o, n, st, path;
            f >> om >> nm >> o >> n >> st;
            path = l.substr(l.find('\t') + 1);
            // git reports a file that became a symlink as T. The rows know only add, edit and
            // delete, so anything but A and D counts as an edit.
            const std::string act = st == "A" ? "A" : st == "D" ? "D" : "M";
            // A deleted file has no new mode (git prints 000000), so its type comes from the old
            // one.
            text += act + " " + path + " " + o + " " + n + " " + TypeOfMode(act == "D" ? om : nm) + "\n";
        }
        return text;
    }
};

// Random edits of a small tree whose names sort differently in byte order
// and in git's order; every step is committed.
TEST_F(TreeWalks, DiffEqualsGitDiffTreeOverRandomEdits) {
    namespace fs = std::filesystem;
    // A fixed seed, and plain remainders in pick instead of a library distribution, keep the edit
    // sequence the same from run to run.
    std::mt19937 g(41);
    // git compares a directory as if its name ended in a slash. '-' (0x2D) and '.' (0x2E) sort
    // before '/' (0x2F), so the file a comes before a-b and a.b, but the directory a comes after
    // both.
    const std::vector<std::string> names = {"a", "a.b", "a-b", "b", "c0", "x.y"};
    auto pick = [&](size_t n) { return (size_t)(g() % n); };
    std::map<std::string, int> files;   // path to 0 text, 1 exec, 2 symlink
    // True when p is already a file, is a directory above a file, or lies below a file. With "a/b"
    // present, "a" conflicts because the first two characters are "a/"; with only "a.b" present it
    // does not.
    auto conflicts = [&](const std::string &p) {
        for (const auto &[f, t] : files) {
            if (f == p) return true;
            if (f.size() > p.size() && f.compare(0, p.size() + 1, p + "/") == 0) return true;
            if (p.size() > f.size() && p.compare(0, f.size() + 1, f + "/") == 0) return true;
        }
        return false;
    };
    // Puts a file or symlink on disk and records it in files. A failed ASSERT leaves only this
    // lambda, before the record is made.
    auto write = [&](const std::string &p, int type) {
        const std::string full = git.Path("r/" + p);
        fs::create_directories(fs::path(full).parent_path());
        // symlink() fails on a name that exists. A directory can also be in the way without files
        // knowing: deleting a/b leaves an empty a on disk, which conflicts() does not see when a
        // new file a is chosen.
        fs::remove_all(full);
        // Only five contents exist, so blobs recur under different paths and an edit may leave a
        // file as it was.
        const std::string content = "v" + std::to_string(g() % 5) + "\n";
        if (type == 2) {
            ASSERT_EQ(symlink(content.c_str(), full.c_str()), 0);
        } else {
            ASSERT_TRUE(WriteFileBytes(full, content));
            chmod(full.c_str(), type == 1 ? 0755 : 0644);
        }
        files[p] = type;
    };
    // Takes a file, or a directory with everything under it, off the disk and out of files, so
    // that the map goes on matching what git add will see.
    auto remove = [&](const std::string &p) {
        fs::remove_all(git.Path("r/" + p));
        // erase returns the next iterator, so the loop steps forward only when it keeps an entry.
        // The slash in the prefix keeps "a.b" when "a" is removed.
        for (auto it = files.begin(); it != files.end();)
            it = it->first == p || it->first.rfind(p + "/", 0) == 0 ? files.erase(it) : std::next(it);
    };
    std::vector<std::string> trees;
    for (int step = 0; step < 80; ++step) {
        for (int k = 0; k < 3; ++k) {
            // A copy of the names, made anew for each edit. f below is a copy too, so it stays
            // valid when remove erases the map entry it came from.
            std::vector<std::string> have;
            for (const auto &[f, t] : files) have.push_back(f);
            // 0 makes a new file, 1 to 5 are the cases below and 6 falls to default. With no files
            // left, whatever is drawn makes a new one.
            const unsigned op = g() % 7;
            if (have.empty() || op == 0) {
                std::string p = names[pick(names.size())];
                // Adds up to two more components, giving paths such as "a", "a/b" or "a/b/c0".
                for (int d = (int)pick(3); d > 0; --d) p += "/" + names[pick(names.size())];
                if (!conflicts(p)) write(p, (int)pick(3));
                continue;
            }
            const std::string f = have[pick(have.size())];
            switch (op) {
            case 1: write(f, files[f]); break;                                         // edit
            case 2: remove(f); break;                                                  // delete
            case 3: write(f, files[f] == 1 ? 0 : 1); break;                            // the executable bit
            case 4: write(f, files[f] == 2 ? 0 : 2); break;                            // to or from a symlink
            case 5: remove(f), write(f + "/" + names[pick(names.size())], 0); break;   // file to directory
            default: {                                                                 // directory to file
                // Only the top directory is replaced: for "a/b/c0" the whole of a goes and a file
                // or symlink a takes its place. A file at the root has no directory, so nothing
                // changes.
                const size_t slash = f.find('/');
                if (slash == std::string::npos) break;
                const std::string dir = f.substr(0, slash);
                remove(dir);
                write(dir, (int)pick(3));
            }
            }
        }
        // Three edits can cancel out or change nothing. --allow-empty still makes a commit then,
        // so trees gets one entry for each step.
        git.Out("git add -A && git commit -q --allow-empty -m s");
        trees.push_back(git.Out("git rev-parse HEAD^{tree}"));
    }
    GraphLoadObjects(*dm, git.GitDir());
    int swaps = 0;
    for (size_t i = 0; i < trees.size(); ++i) {
        // Neighbouring trees differ by at most three edits, trees seven steps apart by many more.
        // Both are compared in both directions, which turns adds into deletes.
        for (size_t j : {i + 1, i + 7}) {
            if (j >= trees.size()) continue;
            const std::string want = GitDiff(trees[i], trees[j]);
            EXPECT_EQ(Diff(trees[i], trees[j]), want) << i << " to " << j;
            EXPECT_EQ(Diff(trees[j], trees[i]), GitDiff(trees[j], trees[i])) << j << " to " << i;
            // Counts pairs where the file a went away and files under a/ came in. The space in "D
            // a " matches the exact path, not a.b or a/b. Without this count, a change of seed or
            // names could quietly stop the swaps from being tested.
            swaps += want.find("D a ") != std::string::npos && want.find("A a/") != std::string::npos;
        }
    }
    EXPECT_GT(swaps, 0) << "the edits made no file-directory swap";
    // Against nothing: one add (or delete) row per file, in entry order.
    EXPECT_EQ(Diff("", trees.back()), GitDiff("", trees.back()));
    EXPECT_EQ(Diff(trees.back(), ""), GitDiff(trees.back(), ""));
    // Equal ids on both sides must give no row.
    EXPECT_EQ(Diff(trees.back(), trees.back()), "");

    // The file walk of the last tree is git ls-tree -r.
    DbArray rows(GraphRevLayout());
    Error e;
    const std::string head = git.Out("git rev-parse HEAD");
    GraphSha headId;
    headId.FromHex(StrRef(head.c_str()));
    GraphCommit *commit = dm->GetCommit(&headId, &e);
    ASSERT_TRUE(commit) << ErrorText(e);
    // With a commit given, its id and author time go into the rows; the 3 must come back in
    // RErslot.
    FilesWalk(Tree(trees.back()), nullptr, dm->GetGraphCache(&e), StrRef("//gd/r.git"), StrRef("//gd/r.git"), nullptr,
              StrRef(""), rows, commit, 3, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string listed;
    for (int i = 0; i < rows.Count(); ++i) {
        const auto &r = *(const DmpGraphRev *)rows.Get(i);
        const std::string path = std::string(r.REdfile.Text()).substr(7);
        EXPECT_EQ(std::string(r.REafile.Text()), "//gd/r.git/" + path);
        EXPECT_EQ(r.RErslot, 3);
        EXPECT_EQ(std::string(r.REarev.Text()), head);
        EXPECT_EQ(GraphHex(r.REcsha), head);
        EXPECT_EQ(r.REdate, commit->AuthorTime(&e));
        listed += GraphHex(r.REbsha) + " " + TypeWord(r.REtype) + " " + path + "\n";
    }
    std::string want;
    std::istringstream in(git.Out("git ls-tree -r " + trees.back()));
    // A line reads "100644 blob <id>", a tab, then the path. The mode and its space fill 7
    // characters, so a search from index 7 finds the space before the 40-digit id.
    for (std::string l; std::getline(in, l);)
        want += l.substr(l.find(' ', 7) + 1, 40) + " " + TypeOfMode(l.substr(0, 6)) + " " + l.substr(l.find('\t') + 1) +
                "\n";
    EXPECT_EQ(listed, want);
}

// Directories: the repository's leading names, then git's trees in order;
// the have walk through a view map gives the mapped client paths.
TEST_F(TreeWalks, DirectoriesAndHaves) {
    git.Commit("top", "t\n", "one");
    git.Commit("a/x", "x\n", "two");
    git.Commit("a/b/y", "y\n", "three");
    // a.b sits beside the directory a to check the order: git lists a.b first, because a compares
    // as "a/".
    git.Commit("a.b/z", "z\n", "four");
    git.Commit("c/d/e/f", "f\n", "five");
    const std::string tree = git.Out("git rev-parse HEAD^{tree}");
    GraphLoadObjects(*dm, git.GitDir());
    Error e;
    // The directories above the repository and the repository itself come first, also when the
    // tree holds nothing.
    const std::vector<std::string> lead = {"//graph", "//graph/team", "//graph/team/repo"};
    // Both spellings of the repository must give the same names: ".git" does not appear in a
    // directory path.
    for (const char *repo : {"//graph/team/repo.git", "//graph/team/repo"}) {
        StrArray dirs;
        DirsWalk(Tree(tree), nullptr, dm->GetGraphCache(&e), StrRef(repo), nullptr, dirs, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::vector<std::string> got, want = lead;
        for (int i = 0; i < dirs.Count(); ++i) got.push_back(dirs.Get(i)->Text());
        std::istringstream in(git.Out("git ls-tree -r -d --name-only " + tree));
        for (std::string l; std::getline(in, l);) want.push_back("//graph/team/repo/" + l);
        EXPECT_EQ(got, want) << repo;

        StrArray empty;
        // git knows the empty tree's id without storing the object. It has to be written out and
        // loaded for GetTree to find a row for it.
        git.Out("git hash-object -t tree -w /dev/null");
        GraphLoadObjects(*dm, git.GitDir());
        DirsWalk(Tree(EmptyTree), nullptr, dm->GetGraphCache(&e), StrRef(repo), nullptr, empty, &e);
        std::vector<std::string> names;
        for (int i = 0; i < empty.Count(); ++i) names.push_back(empty.Get(i)->Text());
        EXPECT_EQ(names, lead) << repo;
    }

    ViewMap view;
    view.Insert("//graph/team/repo/a/...", "//ws/src/...");
    // Comes after the line for a/... and takes a/b out of it again. Of the five files only a/x and
    // top are left, since a.b and c are not mapped at all.
    view.Insert("//graph/team/repo/a/b/...", "//ws/src/b/...", MapExclude);
    view.Insert("//graph/team/repo/top", "//ws/top");
    DbArray haves(GraphHaveLayout());
    GraphSha commit;
    commit.FromHex(StrRef(git.Out("git rev-parse HEAD").c_str()));
    // The repository is named without ".git" here, unlike in the other walks. The 2 and the commit
    // id must come back in each row.
    HaveWalk(Tree(tree), StrRef("//graph/team/repo"), &view, haves, 2, commit, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string got;
    for (int i = 0; i < haves.Count(); ++i) {
        const auto &h = *(const DmpGraphHave *)haves.Get(i);
        EXPECT_EQ(h.HArslot, 2);
        EXPECT_EQ(GraphHex(h.HAcsha), git.Out("git rev-parse HEAD"));
        got += std::string(h.HAcfile.Text()) + " " + h.HAdfile.Text() + " " + GraphHex(h.HAbsha) + "\n";
    }
    // Client path, depot path, blob: a/x is renamed by the view to src/x, and the rows keep the
    // tree's order.
    EXPECT_EQ(got, "//ws/src/x //graph/team/repo/a/x " + git.Out("git rev-parse HEAD:a/x") +
                       "\n//ws/top //graph/team/repo/top " + git.Out("git rev-parse HEAD:top") + "\n");
}

// A gitlink is followed when its commit is known, a submodule row names its
// repository, and that repository's path passes the map.
TEST_F(TreeWalks, SubmoduleGate) {
    // The submodule's commit is made in the same git repository as the tree that links to it, so
    // one load makes both known. The commit is therefore known in each case below, and only the
    // row and the map vary.
    const std::string sub = git.Commit("lib.c", "int f;\n", "sub");
    const std::string subTree = git.Out("git rev-parse HEAD^{tree}");
    const std::string file = git.Out("printf 'main\\n' | git hash-object -w --stdin");
    // Mode 160000 is a gitlink: the entry names a commit, not a tree. mktree writes the tree
    // straight from this listing, with no checkout or submodule setup.
    const std::string top =
        git.Out("printf '100644 blob " + file + "\\tmain.c\\n160000 commit " + sub + "\\tlib\\n' | git mktree");
    GraphLoadObjects(*dm, git.GitDir());
    const struct {
        const char *name;
        bool row;
        const char *mapLine;   // the map given, or none
        bool walked;
    } cases[] = {
        {"inside the view", true, "//graph/sub.git/...", true},
        {"outside the view", true, "//graph/other.git/...", false},
        {"no map", true, nullptr, true},
        {"no submodule row", false, "//graph/sub.git/...", false},
    };
    for (const auto &c : cases) {
        // A database for each case, so a submodule row put by an earlier case cannot reach the
        // last one, which needs it absent.
        DmFixture fresh;
        GraphLoadObjects(*fresh.dm, git.GitDir());
        Error e;
        if (c.row) {
            DmrSubmodule s;
            s.SMrepo.Set("//graph/top.git");
            s.SMpath.Set("lib");
            s.SMsubrepo.Set("//graph/sub.git");
            fresh.dm->PutSubmodule(s, &e);
        }
        // The line maps the path to itself; only whether a path is inside matters. A case without
        // a map passes a null pointer, not this empty map.
        ViewMap map;
        if (c.mapLine) map.Insert(c.mapLine, c.mapLine);
        GraphSha id;
        id.FromHex(StrRef(top.c_str()));
        GraphTreeNode *top0 = fresh.dm->GetTree(id, &e);
        ASSERT_TRUE(top0) << ErrorText(e);
        DbArray rows(GraphRevLayout());
        FilesWalk(top0, nullptr, fresh.dm->GetGraphCache(&e), StrRef("//graph/top.git"), StrRef("//graph/top.git"),
                  c.mapLine ? &map : nullptr, StrRef(""), rows, nullptr, 0, &e);
        StrArray dirs;
        DirsWalk(top0, nullptr, fresh.dm->GetGraphCache(&e), StrRef("//graph/top.git"), c.mapLine ? &map : nullptr,
                 dirs, &e);
        ASSERT_FALSE(e.Test()) << c.name << ": " << ErrorText(e);
        std::string got;
        for (int i = 0; i < rows.Count(); ++i) {
            const auto &r = *(const DmpGraphRev *)rows.Get(i);
            got += std::string(r.REdfile.Text()) + " " + r.REafile.Text() + "\n";
        }
        // A followed file gets its depot path under the parent's name but its REafile under the
        // submodule's repository. main.c is listed even when the map does not cover
        // //graph/top.git, so the map decides only about submodules.
        EXPECT_EQ(got, std::string(c.walked ? "//graph/top/lib/lib.c //graph/sub.git/lib/lib.c\n" : "") +
                           "//graph/top/main.c //graph/top.git/main.c\n")
            << c.name;
        // //graph and //graph/top, and then lib only if the gitlink is followed: an unfollowed one
        // does not count as a directory.
        EXPECT_EQ(dirs.Count(), c.walked ? 3 : 2) << c.name;
        if (c.walked) { EXPECT_STREQ(dirs.Get(2)->Text(), "//graph/top/lib") << c.name; }
        (void)subTree;
    }
}

// An empty subtree gives no row to any walk (git lists no file there); a
// subtree missing from db.object fails each walk.
TEST_F(TreeWalks, EmptyAndMissingSubtrees) {
    const std::string empty = git.Out("git hash-object -t tree -w /dev/null");
    const std::string file = git.Out("printf 'f\\n' | git hash-object -w --stdin");
    // An ordinary commit would not contain an empty directory, so mktree is used to write one.
    const std::string withEmpty =
        git.Out("printf '040000 tree " + empty + "\\thollow\\n100644 blob " + file + "\\tf\\n' | git mktree");
    const std::string plain = git.Out("printf '100644 blob " + file + "\\tf\\n' | git mktree");
    const std::string lost = "1234567890123456789012345678901234567890";
    // --missing lets mktree accept an entry whose object does not exist; without it git would
    // refuse to write this tree.
    const std::string missing =
        git.Out("printf '040000 tree " + lost + "\\tgone\\n100644 blob " + file + "\\tf\\n' | git mktree --missing");
    GraphLoadObjects(*dm, git.GitDir());
    Error e;
    GraphCache *cache = dm->GetGraphCache(&e);
    ViewMap view;
    // The view covers the whole repository, so the number of have rows depends on the tree alone.
    view.Insert("//gd/r/...", "//ws/...");

    DbArray files(GraphRevLayout()), haves(GraphHaveLayout());
    StrArray dirs;
    FilesWalk(Tree(withEmpty), nullptr, cache, StrRef("//gd/r.git"), StrRef("//gd/r.git"), nullptr, StrRef(""), files,
              nullptr, 0, &e);
    HaveWalk(Tree(withEmpty), StrRef("//gd/r"), &view, haves, 0, GraphSha(), &e);
    DirsWalk(Tree(withEmpty), nullptr, cache, StrRef("//gd/r.git"), nullptr, dirs, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(files.Count(), 1);
    EXPECT_EQ(haves.Count(), 1);
    // Just //gd and //gd/r: hollow is a tree entry, yet it is not listed as a directory.
    EXPECT_EQ(dirs.Count(), 2);
    // The two roots have different ids, so the diff cannot stop at the top; it has to look into
    // hollow and find nothing to add.
    EXPECT_EQ(Diff(plain, withEmpty), "");
    EXPECT_EQ(Diff(plain, withEmpty), GitDiff(plain, withEmpty));

    const std::string lostMessage = "Tree record not found in db for sha " + lost + ".";
    // Loading the root succeeds although its child is missing. The error appears when a walk tries
    // to go into gone.
    GraphTreeNode *broken = Tree(missing);
    ASSERT_TRUE(broken);
    // Each walk is wrapped to take just an Error, so one loop can hold them to the same message.
    // The output arrays are local because only the error matters.
    const std::vector<std::pair<const char *, std::function<void(Error *)>>> walks = {
        {"files",
         [&](Error *err) {
             DbArray out(GraphRevLayout());
             FilesWalk(broken, nullptr, cache, StrRef("//gd/r.git"), StrRef("//gd/r.git"), nullptr, StrRef(""), out,
                       nullptr, 0, err);
         }},
        {"haves",
         [&](Error *err) {
             DbArray out(GraphHaveLayout());
             HaveWalk(broken, StrRef("//gd/r"), &view, out, 0, GraphSha(), err);
         }},
        {"dirs",
         [&](Error *err) {
             StrArray out;
             DirsWalk(broken, nullptr, cache, StrRef("//gd/r.git"), nullptr, out, err);
         }},
    };
    for (const auto &[name, run] : walks) {
        Error err;
        run(&err);
        EXPECT_EQ(ErrorText(err), lostMessage) << name;
    }
    Error err;
    DbArray out(GraphRevLayout());
    // gone exists on one side only, so the diff must open it to list its files as added. TreeDiff
    // words the failure differently from the walks.
    TreeDiff(Tree(plain), broken, StrRef("//gd/r.git"), StrRef(""), out, nullptr, nullptr, &err);
    EXPECT_EQ(ErrorText(err), "Tree node " + lost + " has no children, it might be corrupted or unreachable.");
}

// Trees nested deeper than any walk recursing per level would get through
// on a small stack: the loader, each walk (down to a file whose path is
// too long to name), the listing and a merge into the tree run on a
// thread of 256 KiB. The loader refuses such a tree under the push's depth
// limit, and takes it once the limit is raised past it.
TEST_F(TreeWalks, DeepTreesWalkOffTheThreadStack) {
    // More than the default limit of 4096, so the same tree can be refused first and accepted
    // later.
    constexpr int Levels = 6000;
    // One entry of a raw git tree: mode, space, name, a zero byte, then the id in binary. The zero
    // is pushed separately because appending a string literal would stop in front of it.
    auto body = [](const char *mode, const char *name, const std::string &hex) {
        GraphSha id;
        id.FromHex(StrRef(hex.c_str()));
        std::string b = std::string(mode) + " " + name;
        b.push_back('\0');
        return b + std::string((const char *)id.bytes, GraphSha::Size);
    };
    // Two chains alike but for the blob of the file at the bottom, put
    // under one lock.
    DbLockSet ls(dm->Env());
    // The table is requested from the set before Lock, which then locks what was requested.
    DbTable *table = ls.GetDb(TBL_OBJECT, DbLockSet::WRITE);
    Error le;
    ASSERT_TRUE(ls.Lock(&le)) << ErrorText(le);
    // Writes a chain from the bottom up, since a parent's bytes contain its child's id, and
    // returns the root's id.
    auto chain = [&](const std::string &blob) {
        std::string below = body("100644", "f.txt", blob), id;
        // Runs Levels + 1 times: the first tree holds f.txt and the other 6000 hold a single
        // directory d each.
        for (int i = 0; i <= Levels; ++i) {
            DmrObject row;
            row.OBtype = GOT_TREE;
            row.OBdata.Set(below.data(), (int)below.size());
            GraphSha sha;
            GraphObjectId(GOT_TREE, row.OBdata, sha);
            memcpy(row.OBsha, sha.bytes, GraphSha::Size);
            table->Put(&row, &le);
            id = GraphHex(sha.bytes);
            below = body("40000", "d", id);
        }
        return id;
    };
    // No blob with these ids is ever stored. The trees only name them, so nothing here may depend
    // on reading file content.
    const std::string blobA(40, 'a'), blobB(40, 'b');
    const std::string rootA = chain(blobA), rootB = chain(blobB);
    ASSERT_FALSE(le.Test()) << ErrorText(le);
    // The rows are complete, so the write lock is given up before the dm starts to read them.
    ls.UnlockAll();
    // 6000 times "d/" and "f.txt" make 12005 bytes, far over the 1024 a depot path may have.
    std::string path;
    for (int i = 0; i < Levels; ++i) path += "d/";
    path += "f.txt";

    Error e;
    GraphSha idA;
    idA.FromHex(StrRef(rootA.c_str()));
    EXPECT_FALSE(dm->GetTree(idA, &e));
    EXPECT_EQ(ErrorText(e), "Tree " + rootA + " nests deeper than 4096 levels (dm.graph.maxtreedepth).");
    const int row = Tunables::Index(StrRef("dm.graph.maxtreedepth"));
    ASSERT_GE(row, 0);
    ASSERT_TRUE(Tunables::SetValue(row, StrRef("100000")));

    // Runs on the small thread. It captures this function's locals by reference, so they must
    // outlive the thread.
    std::function<void()> walks = [&] {
        Error we;
        GraphCache *cache = dm->GetGraphCache(&we);
        GraphTreeNode *a = Tree(rootA), *b = Tree(rootB);
        ASSERT_TRUE(a && b);
        // Each walk goes down to the file, whose name is then too long for
        // a depot path, and says so.
        ViewMap view;
        view.Insert("//gd/r/...", "//ws/...");
        // Each entry returns its number of rows, so the loop can check that a failed walk left
        // none. The directory walk returns 0 instead of a count, so only its message is checked.
        const std::vector<std::pair<const char *, std::function<int(Error *)>>> named = {
            {"files",
             [&](Error *err) {
                 DbArray out(GraphRevLayout());
                 FilesWalk(a, nullptr, cache, StrRef("//gd/r.git"), StrRef("//gd/r.git"), nullptr, StrRef(""), out,
                           nullptr, 0, err);
                 return out.Count();
             }},
            {"haves",
             [&](Error *err) {
                 DbArray out(GraphHaveLayout());
                 HaveWalk(a, StrRef("//gd/r"), &view, out, 0, GraphSha(), err);
                 return out.Count();
             }},
            {"diff",
             [&](Error *err) {
                 DbArray out(GraphRevLayout());
                 // The roots differ in nothing but the bottom blob, which changes the id at each
                 // level and leads the diff down the whole chain.
                 TreeDiff(a, b, StrRef("//gd/r.git"), StrRef(""), out, nullptr, nullptr, err);
                 return out.Count();
             }},
            {"dirs",
             [&](Error *err) {
                 StrArray out;
                 DirsWalk(a, nullptr, cache, StrRef("//gd/r.git"), nullptr, out, err);
                 return 0;
             }},
        };
        for (const auto &[name, run] : named) {
            Error err;
            EXPECT_EQ(run(&err), 0) << name;
            // Compares the 67 characters of the fixed sentence, leaving open what the message adds
            // after it.
            EXPECT_EQ(ErrorText(err).substr(0, 67),
                      "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8.")
                << name;
        }
        std::vector<GraphTreeEntry> all;
        // The listing builds paths relative to the root and has no 1024-byte limit, so it returns
        // the whole path where the walks fail.
        a->ListAll(cache, all, StrRef(""), &we);
        ASSERT_EQ(all.size(), 1u) << ErrorText(we);
        EXPECT_EQ(std::string(all[0].name.Text()), path);
        // The bottom file changed in a: b's tree, every level built anew.
        DmrWorkingG change;
        change.WOdfile << "//gd/r/" << path.c_str();
        Sha1::FromHex(StrRef(blobB.c_str()), change.WObsha);
        // A sparse tree: AddPath creates only the nodes leading to the changed file, and
        // CommitTree then lays them over a.
        auto top = std::make_unique<GraphTreeNode>();
        top->AddPath(cache, change, StrRef("//gd/r.git"), &we);
        DbArray objects(*GetSchemas().object);
        GraphTreeNode *merged = cache->CommitTree(a, top, objects, &we);
        ASSERT_TRUE(merged) << ErrorText(we);
        // A tree's id follows from its content, so putting blobB at the bottom of a must give
        // exactly the id of rootB.
        EXPECT_EQ(GraphHex(merged->Id().bytes), rootB);
        // The cache returns the node already loaded for that id, not a second one with the same
        // content.
        EXPECT_EQ(merged, b);
        // One row for each rebuilt tree: the 6000 directories d and the root, 6001 in all.
        EXPECT_EQ(objects.Count(), Levels + 1);
        EXPECT_FALSE(we.Test()) << ErrorText(we);
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 262144 bytes over 6000 levels leave about 43 bytes a level, too little for a call frame at
    // each, so recursion by depth would overflow the stack.
    pthread_attr_setstacksize(&attr, 256 << 10);
    pthread_t thread;
    // pthread_create takes a plain function pointer, so a lambda without captures is passed and
    // the real work travels through the void pointer.
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *f) -> void * {
                      (*(std::function<void()> *)f)();
                      return nullptr;
                  },
                  &walks),
              0);
    // Must come before the function returns: the thread uses walks, path and the root ids, which
    // live in this frame.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // The tunable belongs to the process, not to this fixture; left raised, it would still apply
    // to later tests.
    Tunables::ResetAll();
}

}   // namespace
