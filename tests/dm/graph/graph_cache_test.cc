// The command's graph object cache: each id read from db.object once,
// abbreviated ids compared over the digits given, the chained cache of
// pending objects, submodules; and the rows a pack import makes of a
// git pack's objects.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "dm/graph/graphcache.h"
#include "dm/graph/graphpackobject.h"
#include "dm/graph/msggraphdata.h"
#include "kit/errortext.h"
#include "lbr/gitpack.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "support/strdict.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

struct Cache : ::testing::Test, DmFixture {
    GraphGitRepo git;
};

GraphSha Sha(const std::string &hex) {
    GraphSha s;
    EXPECT_TRUE(s.FromHex(StrRef(hex.c_str())));
    return s;
}

TEST_F(Cache, EachIdIsReadOnce) {
    git.Commit("a/b/c", "c\n", "one");
    const std::string head = git.Commit("a/d", "d\n", "two");
    GraphLoadObjects(*dm, git.GitDir());
    Error e;
    GraphCache *cache = dm->GetGraphCache(&e);
    ASSERT_EQ(cache, dm->GetGraphCache(&e));
    GraphSha id = Sha(head);
    GraphCommit *c = dm->GetCommit(&id, &e);
    ASSERT_TRUE(c);
    EXPECT_EQ(cache->RowsFetched(), 1);
    EXPECT_EQ(dm->GetCommit(&id, &e), c);
    EXPECT_EQ(dm->GetCommit(nullptr, &e), nullptr);
    // The root tree loads whole: root, a, a/b.
    GraphTreeNode *top = GetCommitTree(cache, c, &e);
    ASSERT_TRUE(top);
    EXPECT_EQ(cache->RowsFetched(), 4);
    ASSERT_TRUE(top->Child(0) && top->Child(0)->Child(0));
    EXPECT_TRUE(top->Child(0)->Child(0)->Child(0)->IsBlob());
    GraphSha a = top->Entry(0)->id;
    EXPECT_EQ(dm->GetTree(a, &e), top->Child(0));
    EXPECT_EQ(cache->GetRecord(id, 1, &e), c->Row());
    EXPECT_EQ(cache->GetTreeRecord(a, &e), top->Child(0)->Row());
    EXPECT_EQ(cache->RowsFetched(), 4);
    EXPECT_EQ(cache->GetAnyRecord(a, &e), top->Child(0)->Row());
    // A commit id asked as a tree is no tree.
    EXPECT_EQ(dm->GetTree(id, &e), nullptr);
    // The next command starts with an empty cache.
    dm->DropGraphCache();
    GraphCache *next = dm->GetGraphCache(&e);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->RowsFetched(), 0);
    ASSERT_TRUE(dm->GetCommit(&id, &e));
    EXPECT_EQ(next->RowsFetched(), 1);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Rows under made-up ids (the cache trusts db.object's keys).
TEST_F(Cache, AbbreviatedIds) {
    const char *body =
        "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a> 1 +0000\ncommitter A <a> 1 +0000\n\nx";
    const struct {
        const char *id;
        int type;
    } rows[] = {
        {"abcd120000000000000000000000000000000001", 0},   // the only abcd...
        {"ab12010000000000000000000000000000000000", 0},   // a commit before a tree
        {"ab12990000000000000000000000000000000000", 1},
        {"ab34010000000000000000000000000000000000", 1},   // a tree before a commit
        {"ab34990000000000000000000000000000000000", 0},
        {"cd55000000000000000000000000000000000007", 0},   // the only cd...
    };
    for (const auto &r : rows) {
        DmrObject o;
        Sha1::FromHex(StrRef(r.id), o.OBsha);
        o.OBtype = r.type;
        o.OBdata.Set(r.type ? "" : body);
        GraphPutObject(*dm, o);
    }
    const struct {
        const char *given;
        const char *found;   // the commit shown, or null
        bool ambiguous;
    } cases[] = {
        {"abcd12", "abcd120000000000000000000000000000000001", false},
        {"abcd", "abcd120000000000000000000000000000000001", false},
        {"ab12", nullptr, true},
        {"ab34", nullptr, false},
        {"cd", "cd55000000000000000000000000000000000007", false},
        {"abcd00", nullptr, false},
        {"cd5500", "cd55000000000000000000000000000000000007", false},
        {"cd55000000000000000000000000000000000007", "cd55000000000000000000000000000000000007", false},
        {"ab12990000000000000000000000000000000000", nullptr, false},   // a tree
        {"ab", nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        Error e;
        StrBufDict out;
        dm->TagCommitBySha(StrRef(c.given), &out, &e);
        if (c.ambiguous) {
            EXPECT_TRUE(e.CheckId(MsgGraphData::CommitPrefix)) << ErrorText(e);
            EXPECT_NE(ErrorText(e).find(std::string(c.given) + std::string(40 - strlen(c.given), '0')),
                      std::string::npos);
        } else {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        }
        const StrPtr *shown = out.GetVar("commit");
        EXPECT_STREQ(shown ? shown->Text() : nullptr, c.found);
    }
    // The tree lookup says the same of the tree it finds first.
    Error e;
    GraphCache *cache = dm->GetGraphCache(&e);
    GraphId prefix;
    ASSERT_TRUE(GraphParseId(StrRef("ab34"), prefix, &e));
    EXPECT_EQ(cache->GetTree(prefix, &e), nullptr);
    EXPECT_TRUE(e.CheckId(MsgGraphData::TreePrefix)) << ErrorText(e);
    e.Clear();
    for (const char *bad : {"abc", "xy", "", "abcd1200000000000000000000000000000000011"}) {
        EXPECT_FALSE(GraphParseId(StrRef(bad), prefix, &e)) << bad;
        e.Clear();
    }
}

// A push's new commit, its new tree and a new subtree of it: all found in
// the pending map, not in db.object; stored ids go to the command's cache.
TEST_F(Cache, ChainedCacheAnswersPendingIds) {
    git.Commit("old/f", "f\n", "stored");
    const std::string stored = git.Out("git rev-parse HEAD");
    GraphLoadObjects(*dm, git.GitDir());
    git.Commit("new/dir/g", "g\n", "pending");
    const std::string pendingHead = git.Out("git rev-parse HEAD");
    std::map<std::string, std::string> kinds;
    std::vector<std::unique_ptr<DmrObject>> rows;
    HashMap pending(65536);
    {
        // Only the objects the new commit brings: read, not stored.
        std::string fresh = git.Out("git rev-list --objects " + pendingHead + " --not " + stored);
        DmFixture scratch;
        std::map<std::string, std::string> all = GraphLoadObjects(*scratch.dm, git.GitDir());
        Error re;
        GraphCache *sc = scratch.dm->GetGraphCache(&re);
        for (auto &[id, kind] : all) {
            if (fresh.find(id) == std::string::npos) continue;
            auto row = std::make_unique<DmrObject>();
            GraphSha sha = Sha(id);
            const DmrObject *got = sc->GetAnyRecord(sha, &re);
            ASSERT_TRUE(got);
            *row = *got;
            kinds[id] = kind;
            pending.Insert(row->OBsha, row.get());
            rows.push_back(std::move(row));
        }
    }
    ASSERT_EQ(kinds.size(), 4u);   // commit, root, new, new/dir
    Error e;
    GraphCache *command = dm->GetGraphCache(&e);
    ChainedGraphCache chained(dm.get(), pending, &e);
    ASSERT_EQ(chained.Parent(), command);
    GraphSha head = Sha(pendingHead);
    GraphCommit *c = chained.GetCommit(head, &e);
    ASSERT_TRUE(c);
    EXPECT_EQ(chained.GetCommit(head, &e), c);
    GraphTreeNode *top = GetCommitTree(&chained, c, &e);
    ASSERT_TRUE(top) << ErrorText(e);
    // Only the stored subtree "old" came from db.object.
    EXPECT_EQ(command->RowsFetched(), 1);
    // new/dir/g is whole; old/f comes from db.object.
    GraphTreeEntry *fresh = top->Find(StrRef("new"));
    ASSERT_TRUE(fresh && fresh->node);
    ASSERT_TRUE(fresh->node->Child(0));
    EXPECT_TRUE(fresh->node->Child(0)->Child(0)->IsBlob());
    GraphTreeEntry *old = top->Find(StrRef("old"));
    ASSERT_TRUE(old && old->node);
    EXPECT_EQ(command->RowsFetched(), 1);
    EXPECT_EQ(chained.GetTreeRecord(fresh->id, &e), (DmrObject *)pending.Get(fresh->id.bytes));
    EXPECT_EQ(chained.GetAnyRecord(old->id, &e), old->node->Row());
    GraphSha storedId = Sha(stored);
    GraphCommit *parent = chained.GetCommit(storedId, &e);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent, command->GetCommit(storedId, &e));
    // Pending objects are the chained cache's alone.
    EXPECT_EQ(command->GetCommit(head, &e), nullptr);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(Cache, SubmodulesByRepositoryAndPath) {
    for (const char *p : {"lib/a", "lib/b"}) {
        DmrSubmodule s;
        s.SMrepo = "//gd/r.git";
        s.SMpath = p;
        s.SMsubrepo << "//gd/" << (p + 4) << ".git";
        Error e;
        dm->PutSubmodule(s, &e);
        ASSERT_FALSE(e.Test());
    }
    Error e;
    GraphCache *cache = dm->GetGraphCache(&e);
    StrBuf sub;
    EXPECT_EQ(cache->FindSubmodule(StrRef("//gd/r.git"), StrRef("lib/b"), sub, &e), 1);
    EXPECT_STREQ(sub.Text(), "//gd/b.git");
    EXPECT_EQ(cache->FindSubmodule(StrRef("//gd/r.git"), StrRef("lib"), sub, &e), 0);
    EXPECT_EQ(cache->FindSubmodule(StrRef("//gd/other.git"), StrRef("lib/a"), sub, &e), 0);
    // Read once per command: a row added later is not seen.
    DmrSubmodule later;
    later.SMrepo = "//gd/r.git";
    later.SMpath = "lib/c";
    later.SMsubrepo = "//gd/c.git";
    dm->PutSubmodule(later, &e);
    EXPECT_EQ(cache->FindSubmodule(StrRef("//gd/r.git"), StrRef("lib/c"), sub, &e), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// A byte stream over a string, as an incoming object arrives.
class StringStream : public ObjStream {
public:
    explicit StringStream(std::string s) : text(std::move(s)) {}
    int GetChar(Error *) override {
        if (at >= text.size()) {
            atEnd = true;
            return 0;
        }
        return (unsigned char)text[at++];
    }

private:
    std::string text;
    size_t at = 0;
};

// Every commit, tree and tag of a pack with deltas comes out of the
// holder as git's object, under git's id.
TEST_F(Cache, PackObjectsReadAsGitsObjects) {
    std::string big;
    for (int i = 0; i < 300; ++i) big += "line " + std::to_string(i) + "\n";
    for (int i = 0; i < 6; ++i) {
        git.Commit("d/f" + std::to_string(i % 3), big + std::to_string(i) + "\n", "change " + std::to_string(i));
        git.Commit("long/path/" + std::to_string(i), "x\n",
                   "commit with a long message that repeats " + big.substr(0, 200));
    }
    git.Out("git tag -a -m 'annotated' v1 && git -c advice.nestedTag=false tag -a -m 'of a tag' v1-again v1");
    git.Out("git repack -adf -q --window=50 --depth=50");
    const std::string idx = git.Out("ls .git/objects/pack/*.idx");
    GitPackIndex index{StrRef(git.Path("r/" + idx).c_str())};
    GitPackFile pack{StrRef(git.Path("r/" + idx.substr(0, idx.size() - 3) + "pack").c_str())};
    Error e;
    index.Open(&e);
    pack.Open(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    int checked = 0;
    for (int i = 0; i < index.Count(); ++i) {
        GraphPackObject holder(pack.OpenObject(index.Entry(i), &index, nullptr, &e));
        ASSERT_TRUE(holder.Reader()) << ErrorText(e);
        const std::string id = GraphHex(index.Entry(i)->id.bytes);
        const std::string kind = git.Out("git cat-file -t " + id);
        ASSERT_EQ(holder.IsCommit(), kind == "commit") << id;
        ASSERT_EQ(holder.IsTree(), kind == "tree");
        ASSERT_EQ(holder.IsTag(), kind == "tag");
        if (kind == "blob") continue;
        DmrObject row;
        holder.ReadBody(row, kind == "commit" ? 0 : kind == "tree" ? 1 : 2, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(GraphHex(row.OBsha), id);
        std::string want;
        ASSERT_EQ(git.Git("git cat-file " + kind + " " + id, &want), 0);
        EXPECT_EQ(std::string(row.OBdata.Text(), (size_t)row.OBdata.Length()), want) << id;
        // The same body arriving without an id gets git's id.
        GraphPackObject bare(new GitObjectReader(new StringStream(want),
                                                 kind == "commit" ? 1
                                                 : kind == "tree" ? 2
                                                                  : 4,
                                                 nullptr, (int64_t)want.size(), &e));
        EXPECT_FALSE(bare.HasId());
        DmrObject again;
        bare.ReadBody(again, row.OBtype, &e);
        EXPECT_EQ(GraphHex(again.OBsha), id);
        ++checked;
    }
    EXPECT_GT(checked, 20);
    std::string deltas;
    git.Git("git verify-pack -v " + idx + " | grep -c 'chain length'", &deltas);
    EXPECT_NE(deltas, "0\n");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

}   // namespace
