// The graph file pipe's commit choice per repository, with the head,
// have and change-view state of a client written through the data
// manager, on repositories git made; the graph have pipe; the file types
// of graph repositories.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/graph/dbpiperepouniq.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/graph/graphtreewalk.h"
#include "kit/errortext.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "support/digest.h"
#include "tests/dm/fileargs_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

const StrRef Client("ws");

struct GraphPipes : ::testing::Test {
    FileArgsFixture f;
    GraphGitRepo git;
    std::string c1, c2, c3, side;

    GraphPipes() {
        c1 = git.Commit("a.txt", "one\n", "c1");
        c2 = git.Commit("b.txt", "two\n", "c2");
        git.Out("git checkout -q -b side " + c1);
        side = git.Commit("s.txt", "side\n", "s");
        git.Out("git checkout -q main");
        c3 = git.Commit("c.txt", "three\n", "c3");
        git.Out("git branch old " + c2);
        GraphLoadObjects(*f.dm, git.GitDir());
        f.AddDepot("gd", 7);
        // r: main and its branches; m: its default branch is missing;
        // fresh: no references at all.
        Repo("//gd/r.git", "refs/heads/main", true);
        Repo("//gd/m.git", "refs/heads/missing", true);
        Repo("//gd/fresh.git", "", false);
        f.Protect({"super //..."});
    }
    void Repo(const char *name, const char *branch, bool refs) {
        DmrRepo r;
        r.RPrepo.Set(name);
        r.RPbranch.Set(branch);
        Error e;
        f.dm->PutRepo(r, &e);
        std::istringstream in(refs ? git.Out("git for-each-ref --format='%(objectname) %(refname)'") : "");
        for (std::string line; std::getline(in, line);) {
            unsigned char id[20];
            Sha1::FromHex(StrRef(line.substr(0, 40).c_str()), id);
            int type = 5;
            StrBuf ref(line.substr(41).c_str());
            RefTypeOfName(type, ref, &e);
            f.dm->PutReference(StrRef(name), ref, id, type, &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    void Workspace(const std::vector<MapLine> &view) {
        f.AddClient("ws", "/home/ws", view);
        f.Start("ws", "/home/ws");
    }
    void Have(const char *repo, const std::string &id) {
        unsigned char b[20];
        Sha1::FromHex(StrRef(id.c_str()), b);
        Error e;
        f.dm->SetHaveReference(StrRef(repo), Client, b, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    void Head(const char *repo, const char *branch) {
        Error e;
        f.dm->PutSymbolicReference(StrRef(repo), Client, StrRef(branch), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // The files of the commit git names, under the repository's path.
    std::string GitFiles(const std::string &rev, const std::string &prefix) {
        std::istringstream in(git.Out("git ls-tree -r --name-only " + rev));
        std::string out;
        for (std::string l; std::getline(in, l);) out += prefix + "/" + l + "\n";
        return out;
    }

    struct Result {
        std::string files;     // "depot slot" lines
        std::string commits;   // "repo id branch [cleared]" lines
        std::string error;
    };
    Result Load(const char *arg, const char *rev, int flags) {
        Result out;
        Error e;
        std::unique_ptr<DmFileArgs> b = f.Bundle(PB_LIST, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        // No argument: the whole client, without repository limits.
        StrRef a(arg ? arg : "");
        b->SetArg(arg ? &a : nullptr, arg ? 15 : 1, &e);
        if (e.Test()) {
            out.error = ErrorText(e);
            return out;
        }
        StrRef r(rev ? rev : "");
        DmGraphPipe pipe(f.dm.get(), *b, Client, rev ? &r : nullptr, flags, &e);
        out.error = ErrorText(e);
        DmpGraphRev row;
        Error fe;
        while (pipe.Fetch(&row, &fe)) out.files += std::string(row.REdfile.Text()) + "\n";
        StrBuf repo, branch;
        GraphSha id;
        int cleared = 0;
        while (pipe.NextRepoCommit(repo, id, branch, cleared)) {
            StrBuf hex;
            id.Fmt(hex);
            out.commits +=
                std::string(repo.Text()) + " " + hex.Text() + " " + branch.Text() + (cleared ? " cleared" : "") + "\n";
        }
        return out;
    }
};

TEST_F(GraphPipes, CommitChoice) {
    Workspace({"//gd/... //ws/..."});
    const std::string main = "refs/heads/main";
    const std::string zero(40, '0');
    // Without head or have references: the default branch.
    Result plain = Load("//gd/r/...", nullptr, DmGraphRepoPipe::AllRepos);
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(plain.files, GitFiles(c3, "//gd/r"));

    // A repository whose default branch is missing, and one without
    // references.
    EXPECT_EQ(Load("//gd/m/...", nullptr, DmGraphRepoPipe::AllRepos).error,
              "Reference refs/heads/missing does not exist.");
    Result fresh = Load("//gd/fresh/...", nullptr, DmGraphRepoPipe::AllRepos);
    EXPECT_EQ(fresh.error, "");
    EXPECT_EQ(fresh.files, "");

    // A head reference that names a missing branch gives nothing, and no
    // error.
    Head("//gd/m.git", "refs/heads/gone");
    Result gone = Load("//gd/m/...", nullptr, DmGraphRepoPipe::AllRepos);
    EXPECT_EQ(gone.error, "");
    EXPECT_EQ(gone.files, "");

    // A head on another branch; an explicit revision is recorded with its
    // branch; "#none" is recorded as cleared.
    Head("//gd/r.git", "refs/heads/side");
    EXPECT_EQ(Load("//gd/r/...", nullptr, DmGraphRepoPipe::AllRepos).files, GitFiles(side, "//gd/r"));
    Result sync = Load("//gd/r/...@old", nullptr, DmGraphRepoPipe::NeedMatch);
    EXPECT_EQ(sync.error, "");
    EXPECT_EQ(sync.files, GitFiles(c2, "//gd/r"));
    EXPECT_NE(sync.commits.find("//gd/r.git " + c2 + " refs/heads/old\n"), std::string::npos) << sync.commits;
    Result none = Load("//gd/r/...#none", nullptr, DmGraphRepoPipe::NeedMatch);
    EXPECT_EQ(none.files, "");
    EXPECT_EQ(none.commits, "//gd/r.git " + zero + " refs/heads/side cleared\n");

    // The have commit, with flag 1 and no revision.
    Have("//gd/r.git", c1);
    EXPECT_EQ(Load("//gd/r/...", nullptr, DmGraphRepoPipe::HaveStart).files, GitFiles(c1, "//gd/r"));
}

// A repository the user may not read is left aside: its error shows only
// when no repository loaded.
TEST_F(GraphPipes, AccessDeniedIsPerRepository) {
    f.Protect({"write //..."});
    f.GraphPerm("//gd/r.git", 1);
    Workspace({"//gd/... //ws/..."});
    Result both = Load("//gd/...", nullptr, DmGraphRepoPipe::AllRepos);
    EXPECT_EQ(both.error, "");
    EXPECT_EQ(both.files, GitFiles(c3, "//gd/r"));
    EXPECT_EQ(Load("//gd/m/...", nullptr, DmGraphRepoPipe::AllRepos).error, "//gd/m.git - access denied.");
}

TEST_F(GraphPipes, ChangeViewLimits) {
    Workspace({"//gd/... //ws/...", "@//gd/r/... " + c2 + "//gd/r/..."});
    const struct {
        std::string rev;
        std::string error;
        std::string files;
    } cases[] = {
        // Limited to c2: the head branch gives c2, an ancestor is allowed,
        // a descendant and a diverged commit are refused.
        {"", "", GitFiles(c2, "//gd/r")},
        {"@" + c1, "", GitFiles(c1, "//gd/r")},
        {"@" + c3, "Can't sync to a future sha when limited by changeview", ""},
        {"@" + side, "Can't sync to a different branch when limited by changeview", ""},
    };
    for (const auto &k : cases) {
        const std::string arg = "//gd/r/..." + k.rev;
        Result r = Load(arg.c_str(), nullptr, DmGraphRepoPipe::AllRepos);
        EXPECT_EQ(r.error, k.error) << k.rev;
        EXPECT_EQ(r.files, k.files) << k.rev;
    }
    // The change view's line stands for the have commit only when the have
    // commit lies within it; a have id that is no commit counts as none.
    Have("//gd/r.git", c1);
    EXPECT_EQ(Load("//gd/r/...#have", nullptr, DmGraphRepoPipe::AllRepos).files, GitFiles(c1, "//gd/r"));
    Have("//gd/r.git", c3);
    EXPECT_EQ(Load("//gd/r/...#have", nullptr, DmGraphRepoPipe::AllRepos).files, GitFiles(c2, "//gd/r"));
    Have("//gd/r.git", std::string(40, 'e'));
    Result stale = Load("//gd/r/...#have", nullptr, DmGraphRepoPipe::AllRepos);
    EXPECT_EQ(stale.error, "");
    EXPECT_EQ(stale.files, "");
}

TEST_F(GraphPipes, PathLimitsFallBackToTheHaveCommit) {
    Workspace({"//gd/... //ws/..."});
    Have("//gd/r.git", c1);
    // c.txt is only in c3: with flag 4 the repository falls back to the
    // have commit, without it the repository drops out.
    const std::string arg = "//gd/r/c.txt@" + c1;
    Result back = Load(arg.c_str(), nullptr, DmGraphRepoPipe::NeedMatch | DmGraphRepoPipe::ImplicitHave);
    EXPECT_EQ(back.files, GitFiles(c1, "//gd/r"));
    EXPECT_EQ(back.commits, "");
    Result gone = Load(arg.c_str(), nullptr, DmGraphRepoPipe::NeedMatch);
    EXPECT_EQ(gone.files, "");
    EXPECT_EQ(gone.commits, "");
    Result kept = Load(("//gd/r/c.txt@" + c3).c_str(), nullptr, DmGraphRepoPipe::NeedMatch);
    EXPECT_EQ(kept.files, GitFiles(c3, "//gd/r"));
}

TEST_F(GraphPipes, TwoRepositoriesGiveOneDepotFile) {
    GraphGitRepo outer;
    outer.Commit("y/a.txt", "outer\n", "o");
    GraphLoadObjects(*f.dm, outer.GitDir());
    DmrRepo p;
    p.RPrepo.Set("//gd/p.git");
    p.RPbranch.Set("refs/heads/main");
    Error e;
    f.dm->PutRepo(p, &e);
    unsigned char id[20];
    Sha1::FromHex(StrRef(outer.Out("git rev-parse main").c_str()), id);
    f.dm->PutBranch(StrRef("//gd/p.git"), StrRef("refs/heads/main"), id, &e);
    Repo("//gd/p/y.git", "refs/heads/main", true);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    Workspace({"//gd/... //ws/..."});
    std::unique_ptr<DmFileArgs> b = f.Bundle(PB_LIST, &e);
    StrRef arg("//gd/p/y/a.txt");
    b->SetArg(&arg, 15, &e);
    DmGraphPipe pipe(f.dm.get(), *b, Client, nullptr, DmGraphRepoPipe::AllRepos, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<int> slots;
    DmpGraphRev row;
    while (pipe.Fetch(&row, &e))
        if (row.REdfile == "//gd/p/y/a.txt") slots.push_back(row.RErslot);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_NE(slots[0], slots[1]);

    // The have pipe: one repository's have commit through the view.
    Have("//gd/p.git", outer.Out("git rev-parse main"));
    DmGraphHave have(*b, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(have.Rows().Count(), 1);
    const auto &h = *(const DmpGraphHave *)have.Rows().Get(0);
    EXPECT_EQ(std::string(h.HAcfile.Text()), "//ws/p/y/a.txt");
    EXPECT_EQ(std::string(DmGraphHave::RepoName(*b, h.HArslot).Text()), "//gd/p.git");
    EXPECT_EQ(std::string(DmGraphHave::RepoName(*b, -1).Text()), "//unknown");
    EXPECT_EQ(std::string(DmGraphHave::RepoName(*b, 99).Text()), "//unknown");
}

// Overlapping repositories give one row per file: the deeper repository's.
TEST(GraphRepoUniq, TheDeeperRepositoryWins) {
    FileArgsFixture f;
    f.AddDepot("d", 7);
    for (const char *r : {"//d/a.git", "//d/a/sub.git", "//d/b.git", "//d/ab.git"}) f.AddRepo(r);
    f.Protect({"super //..."});
    f.AddClient("ws", "/home/ws", {"//d/... //ws/..."});
    f.Start("ws", "/home/ws");
    Error e;
    std::unique_ptr<DmFileArgs> b = f.Bundle(PB_LIST, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The slots of the client's list by name.
    auto slot = [&](const char *name) {
        for (int i = 0; i < b->ClientRepos()->Count(); i++)
            if (((const DmrRepo *)b->ClientRepos()->Get(i))->RPrepo == name) return i;
        return -1;
    };
    const int a = slot("//d/a.git"), sub = slot("//d/a/sub.git"), other = slot("//d/b.git"), ab = slot("//d/ab.git");
    ASSERT_TRUE(a >= 0 && sub >= 0 && other >= 0 && ab >= 0);
    const struct {
        std::vector<std::pair<const char *, int>> in;   // key, slot
        std::string out;                                // "key slot" lines
    } cases[] = {
        {{{"//ws/f", a}, {"//ws/f", sub}}, "//ws/f " + std::to_string(sub) + "\n"},
        {{{"//ws/f", sub}, {"//ws/f", a}}, "//ws/f " + std::to_string(sub) + "\n"},
        // Unrelated or equal repositories: the first row read stays, also
        // for a name that only begins like the other.
        {{{"//ws/f", a}, {"//ws/f", other}, {"//ws/f", ab}}, "//ws/f " + std::to_string(a) + "\n"},
        {{{"//ws/f", ab}, {"//ws/f", a}}, "//ws/f " + std::to_string(ab) + "\n"},
        {{{"//ws/e", a}, {"//ws/f", a}, {"//ws/f", a}, {"//ws/g", other}},
         "//ws/e " + std::to_string(a) + "\n//ws/f " + std::to_string(a) + "\n//ws/g " + std::to_string(other) + "\n"},
        // A slot outside the list ends the pipe.
        {{{"//ws/f", a}, {"//ws/f", 99}, {"//ws/g", a}}, ""},
    };
    for (const auto &k : cases) {
        DbArray in(GraphHaveLayout());
        for (const auto &[key, s] : k.in) {
            DmpGraphHave h;
            h.HAcfile.Set(key);
            h.HArslot = s;
            in.New(&h);
        }
        DbPipeRepoUniq uniq(new DbPipeArray(&in, DbPipeArray::Borrowed), *b, "HAcfile", "HArslot");
        std::string out;
        DmpGraphHave row;
        Error fe;
        while (uniq.Fetch(&row, &fe)) out += std::string(row.HAcfile.Text()) + " " + std::to_string(row.HArslot) + "\n";
        EXPECT_FALSE(fe.Test());
        EXPECT_EQ(out, k.out) << k.in.size();
    }
    // After a Position the pipe starts afresh, without the row it held.
    DbArray in(GraphHaveLayout());
    for (const auto &[key, s] :
         std::vector<std::pair<const char *, int>>{{"//ws/f", a}, {"//ws/f", sub}, {"//ws/g", a}}) {
        DmpGraphHave h;
        h.HAcfile.Set(key);
        h.HArslot = s;
        in.New(&h);
    }
    DbRecord order;
    order.SetOrder(in, "HAcfile");
    in.Sort(order);
    DbPipeRepoUniq uniq(new DbPipeArray(&in, DbPipeArray::Borrowed), *b, "HAcfile", "HArslot");
    DmpGraphHave row;
    ASSERT_TRUE(uniq.Fetch(&row, &e));
    DmpGraphHave key;
    key.HAcfile.Set("//ws/f");
    uniq.Position(&key);
    std::string again;
    while (uniq.Fetch(&row, &e)) again += std::string(row.HAcfile.Text()) + " " + std::to_string(row.HArslot) + "\n";
    EXPECT_EQ(again, "//ws/f " + std::to_string(sub) + "\n//ws/g " + std::to_string(a) + "\n");
}

TEST(GraphFileTypes, WhatGraphRepositoriesTake) {
    const struct {
        int type;
        bool ok;
    } cases[] = {
        {0x0, true},     {0x20000, true}, {0x10003, true},  {0x30003, true},    {0x10001, true},
        {0x30001, true}, {0x40000, true}, {0x80000, false}, {0x1080000, false}, {0x10000, false},
    };
    for (const auto &k : cases) {
        Error e;
        EXPECT_EQ(IsGraphFileType(k.type, &e), k.ok) << std::hex << k.type;
        EXPECT_EQ(e.Test(), !k.ok) << std::hex << k.type;
    }
    Error e;
    IsGraphFileType(0x1080000, &e);
    EXPECT_EQ(ErrorText(e), "File type utf16 is not currently supported.");
}

TEST_F(GraphPipes, TypesOfOpenedFiles) {
    Workspace({"//gd/... //ws/..."});
    Error e;
    std::unique_ptr<DmFileArgs> b = f.Bundle(PB_LIST, &e);
    ViewMap typeMap;
    typeMap.Insert("//gd/r/....txt", "utf16");
    typeMap.Insert("//gd/r/....bin", "binary+x");
    const struct {
        const char *file;
        int type;
        const int *forced;
        int open;
        int want;
        const char *error;
    } cases[] = {
        // Modifiers go; a forced type holds; the type map decides, and a
        // type graph repositories do not take is refused.
        {"//gd/r/a.c", 0x30003, nullptr, 1, 0x20000, ""},
        {"//gd/r/a.txt", 0, nullptr, 0, 0x1080000, "File type utf16 is not currently supported."},
        {"//gd/r/a.bin", 0, nullptr, 0, 0x30003, ""},
    };
    for (const auto &k : cases) {
        DmrWorkingG w;
        w.WOdfile.Set(k.file);
        w.WOtype = k.type;
        Error te;
        EXPECT_EQ(b->GraphFileType(&w, nullptr, k.forced, &typeMap, &te), k.open) << k.file;
        EXPECT_EQ(w.WOtype, k.want) << k.file;
        EXPECT_EQ(ErrorText(te), k.error) << k.file;
    }
    const int forced = 0x40000;
    DmrWorkingG w;
    w.WOdfile.Set("//gd/r/a.txt");
    EXPECT_EQ(b->GraphFileType(&w, nullptr, &forced, &typeMap, &e), 0);
    EXPECT_EQ(w.WOtype, 0x40000);
    // A symlink's object is not read: its type stays whatever it names.
    DmpGraphRev link;
    link.REtype = 0x40000;
    link.REafile.Set("//gd/nowhere.git/l");
    EXPECT_EQ(b->GraphFileType(nullptr, &link, nullptr, nullptr, &e), 0);
    EXPECT_EQ(link.REtype, 0x40000);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

}   // namespace
