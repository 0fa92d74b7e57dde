// What an outgoing pack holds: the object selection's edge cases on a
// repository git made, through the data manager over the server's root.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "dm/dmservices.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphsendpack.h"
#include "dm/graph/graphwalker.h"
#include "dm/graph/msggraphdata.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

namespace {

const char *Repo = "//repo/r.git";

struct SendPack : FormServer {
    GitWork git;
    std::string noTree;   // a commit whose root tree is nowhere

    void Configure() override {
        Depot("repo", 7);
        git.Out(
            "printf 'a\\n' > a.txt && git add a.txt && "
            "git update-index --add --cacheinfo 160000,1234567890123456789012345678901234567890,sub && "
            "git commit -q -m one && git commit -q --allow-empty -m same-tree && "
            "git tag -a blobtag -m 'a blob' HEAD:a.txt && printf 'b\\n' > b.txt && git add b.txt && "
            "git commit -q -m two");
        LoadGraphRepo(*this, git.GitDir(), Repo, "refs/heads/main", root.Dir());
        DmrObject row;
        row.OBtype = GOT_COMMIT;
        const std::string body = "tree " + std::string(40, 'e') +
                                 "\nauthor A <a@x> 1700000000 +0000\ncommitter A <a@x> 1700000000 +0000\n\nlost\n";
        row.OBdata.Set(body.data(), (int)body.size());
        GraphSha id;
        GraphObjectId(GOT_COMMIT, row.OBdata, id);
        memcpy(row.OBsha, id.bytes, 20);
        PutRow(TBL_OBJECT, &row);
        StrBuf hex;
        id.Fmt(hex);
        noTree = hex.Text();
    }

    struct Outcome {
        std::set<std::string> ids;
        std::string error;
    };
    // The selection of a commitish (the text), or of one object.
    Outcome Select(const std::string &text, bool object = false, int limit = 0) {
        Outcome out;
        WithDm([&](Dm &dm) {
            DmServicesConfig config;
            config.depotRoot.Set(root.Dir().c_str());
            Error e;
            DmServices services(&dm, nullptr, config, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            {
                SendPackWriter w(&dm, &services, nullptr, StrRef(Repo), nullptr);
                if (limit) w.SetEntryLimit(limit);
                if (object) {
                    GraphSha id;
                    id.FromHex(StrRef(text.c_str()));
                    w.ComputeObject(id, &e);
                } else {
                    const StrRef spec(text.c_str());
                    std::unique_ptr<DmCommitish> cm(dm.GetCommitish(StrRef(Repo), &spec, &e));
                    ASSERT_TRUE(cm) << text << ErrorText(e);
                    GraphWalker walker(&dm, nullptr, cm.get(), 0, &e);
                    w.Compute(cm.get(), &walker, &e);
                }
                out.error = e.Test() ? ErrorText(e) : "";
                if (auto it = w.MakeIterator()) {
                    const unsigned char *k;
                    void *v;
                    while (it->Next(k, v)) {
                        StrBuf hex;
                        ((PackEntry *)v)->id.Fmt(hex);
                        out.ids.insert(hex.Text());
                    }
                }
            }
            dm.DropGraphCache();
        });
        return out;
    }
    std::string Id(const std::string &rev) { return git.Out("git rev-parse '" + rev + "'"); }
};

TEST_F(SendPack, SelectionEdgeCases) {
    // A new commit whose tree is the excluded commit's: the commit only.
    Outcome same = Select("main~2..main~1");
    EXPECT_EQ(same.error, "");
    EXPECT_EQ(same.ids, std::set<std::string>{Id("main~1")});

    // Submodule entries never go; the rest of the tree does.
    Outcome one = Select("main~2");
    EXPECT_EQ(one.ids, (std::set<std::string>{Id("main~2"), Id("main~2^{tree}"), Id("main~2:a.txt")}));
    EXPECT_FALSE(one.ids.count("1234567890123456789012345678901234567890"));

    // A tag of a blob: the tag and the blob.
    Outcome tag = Select("blobtag");
    EXPECT_EQ(tag.error, "");
    EXPECT_EQ(tag.ids, (std::set<std::string>{Id("blobtag"), Id("main:a.txt")}));
    // The tag named as one object follows it too.
    EXPECT_EQ(Select(Id("blobtag"), true).ids, tag.ids);

    // A named blob the store lacks adds nothing; a commit is refused.
    EXPECT_TRUE(Select(std::string(40, 'd'), true).ids.empty());
    Outcome commit = Select(Id("main"), true);
    EXPECT_TRUE(commit.ids.empty());
    EXPECT_NE(commit.error.find("Commit object should not be proceesed"), std::string::npos) << commit.error;

    // A commit whose root tree is missing.
    Outcome lost = Select(noTree);
    EXPECT_NE(lost.error.find("Object  refers to nonexistent child object 0 "), std::string::npos) << lost.error;
}

TEST_F(SendPack, AFullMapSaysSo) {
    Outcome all = Select("main");
    ASSERT_EQ(all.error, "");
    ASSERT_GT(all.ids.size(), 4u);
    // One entry fewer than the pack needs: refused by name, not dropped
    // nor mistaken for a commit met twice.
    Outcome full = Select("main", false, (int)all.ids.size() - 1);
    EXPECT_NE(full.error.find("A pack holds at most " + std::to_string(all.ids.size() - 1) + " objects"),
              std::string::npos)
        << full.error;
    EXPECT_EQ(full.error.find("already present"), std::string::npos) << full.error;
    EXPECT_EQ(Select("main", false, (int)all.ids.size()).error, "");
}

}   // namespace
