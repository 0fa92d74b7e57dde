// The start of a push: the repository and depot looked up, and the row a
// first push makes for a repository that does not exist yet.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dm/graph/graphimport.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/tunables.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

// Seeds the tables straight away, without any push, so that the tests see what a GraphImport finds
// when it is built. The two repositories differ in one thing that matters: //gd/used.git has a
// reference and //gd/bare.git has none. Tests that need a missing repository name one that is not
// seeded, such as //gd/new.git.
struct GraphImportStart : ::testing::Test, DmFixture {
    void SetUp() override {
        const struct {
            const char *name;
            int type;
        } depots[] = {{"gd", 7}, {"classic", 0}};
        for (const auto &k : depots) {
            DmrDepot d;
            d.DPname.Set(k.name);
            d.DPtype = k.type;
            d.DPmap.Set((std::string(k.name) + "/...").c_str());
            DmPutRow(*dm, TBL_DEPOT, &d);
        }
        DmrRepo r;
        r.RPrepo.Set("//gd/bare.git");
        r.RPowner.Set("someone");
        r.RPdesc.Set("made by hand\n");
        r.RPcreated = 5;
        DmPutRow(*dm, TBL_REPO, &r);
        // Only the name changes before the second put, so both repositories share owner,
        // description and creation time.
        r.RPrepo.Set("//gd/used.git");
        DmPutRow(*dm, TBL_REPO, &r);
        DmrReference ref;
        ref.RFrepo.Set("//gd/used.git");
        ref.RFname.Set("refs/heads/main");
        // No object with this id is stored; the reference row alone makes the repository count as
        // not empty.
        ref.RFref[0] = 1;
        DmPutRow(*dm, TBL_REF, &ref);
    }
    // The tunable is set through a static call and does not belong to the fixture. Resetting it
    // here keeps a test that stops early from handing its policy to the next one.
    void TearDown() override { Tunables::SetValue(TN_DM_REPO_NOAUTOCREATE, StrRef("0")); }
    // A missing row is recorded as a test failure, but the function still returns, so later checks
    // in the caller may fail as a consequence.
    DmrRepo Stored(const char *name) {
        DmrRepo row;
        Error e;
        EXPECT_TRUE(dm->GetRepo(StrRef(name), row, 0, &e)) << name << ErrorText(e);
        return row;
    }
};

TEST_F(GraphImportStart, LookupTellsRepoDepotAndEmptiness) {
    const struct {
        const char *depot, *repo;
        bool exists, graph, empty;
    } cases[] = {
        {"gd", "//gd/used.git", true, true, false},
        // A repository without references counts as a first push.
        {"gd", "//gd/bare.git", true, true, true},
        {"gd", "//gd/new.git", false, true, true},
        {"nodepot", "//nodepot/x.git", false, false, true},
    };
    for (const auto &k : cases) {
        Error e;
        GraphImport gi(dm.get(), nullptr, StrRef(k.depot), StrRef(k.repo), StrRef("pusher"), &e);
        ASSERT_FALSE(e.Test()) << k.repo << ErrorText(e);
        EXPECT_EQ(gi.RepoExists(), k.exists) << k.repo;
        EXPECT_EQ(gi.DepotIsGraph(), k.graph) << k.repo;
        EXPECT_EQ(gi.IsEmpty(), k.empty) << k.repo;
    }
    // A depot that exists with another type is an error at construction. The missing depot in the
    // table above is not: there e stays clear and DepotIsGraph answers false.
    Error e;
    GraphImport gi(dm.get(), nullptr, StrRef("classic"), StrRef("//classic/x.git"), StrRef("pusher"), &e);
    EXPECT_EQ(ErrorText(e), "classic is not a graph depot.");
}

TEST_F(GraphImportStart, FirstPushCreatesTheRowUnlessPolicyForbids) {
    {
        Tunables::SetValue(TN_DM_REPO_NOAUTOCREATE, StrRef("1"));
        Error e;
        GraphImport gi(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/new.git"), StrRef("pusher"), &e);
        // The refusal must come before anything is written, which the lookup below confirms by
        // finding no row.
        EXPECT_FALSE(gi.CreateRepo(nullptr, &e));
        EXPECT_NE(ErrorText(e).find("Repo '//gd/new.git' does not exist in this server, and server policy prevents "
                                    "automatic creation of new repos."),
                  std::string::npos)
            << ErrorText(e);
        DmrRepo none;
        Error ge;
        EXPECT_FALSE(dm->GetRepo(StrRef("//gd/new.git"), none, 0, &ge));
        // An existing repository is not the policy's business.
        Error be;
        GraphImport bare(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/bare.git"), StrRef("pusher"), &be);
        EXPECT_TRUE(bare.CreateRepo(nullptr, &be)) << ErrorText(be);
        Tunables::SetValue(TN_DM_REPO_NOAUTOCREATE, StrRef("0"));
    }
    Error e;
    GraphImport gi(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/new.git"), StrRef("pusher"), &e);
    ASSERT_TRUE(gi.CreateRepo(nullptr, &e)) << ErrorText(e);
    // The same object now answers true, so a caller need not build a second GraphImport after
    // creating the row.
    EXPECT_TRUE(gi.RepoExists());
    const DmrRepo made = Stored("//gd/new.git");
    EXPECT_EQ(std::string(made.RPowner.Text()), "pusher");
    EXPECT_EQ(std::string(made.RPdesc.Text()), "Automatically created by the initial push.\n");
    EXPECT_EQ(made.RPoptions, 1);
    // Creating the row does not count as a push: the push time stays 0 until something like
    // SetPushed fills it.
    EXPECT_EQ(made.RPpushed, 0);
    EXPECT_GT(made.RPcreated, 0);
    EXPECT_TRUE(made.RPforked.IsEmpty());

    // An existing repository stays as it was; a fork source is recorded.
    GraphImport bare(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/bare.git"), StrRef("pusher"), &e);
    ASSERT_TRUE(bare.CreateRepo(nullptr, &e)) << ErrorText(e);
    EXPECT_EQ(std::string(Stored("//gd/bare.git").RPowner.Text()), "someone");
    EXPECT_EQ(std::string(Stored("//gd/bare.git").RPdesc.Text()), "made by hand\n");
    GraphImport fork(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/fork.git"), StrRef("pusher"), &e);
    // The fork source goes in by pointer, with null meaning no fork, and is recorded as given,
    // with its .git ending.
    const StrRef source("//gd/used.git");
    ASSERT_TRUE(fork.CreateRepo(&source, &e)) << ErrorText(e);
    EXPECT_EQ(std::string(Stored("//gd/fork.git").RPforked.Text()), "//gd/used.git");
}

}   // namespace

namespace {

// Loose objects from git, imported and stored.
struct GraphImportLoose : ::testing::Test, DmFixture {
    GraphGitRepo git;
    std::vector<std::string> ids;   // every object of the repository
    // Two commits give seven objects: two commits, three trees (two roots and d) and two blobs.
    // The cut drops the path that rev-list prints after the id of a tree or blob.
    void SetUp() override {
        DmrDepot d;
        d.DPname.Set("gd");
        d.DPtype = 7;
        d.DPmap.Set("gd/...");
        DmPutRow(*dm, TBL_DEPOT, &d);
        git.Commit("a.txt", "alpha\n", "one");
        git.Commit("d/b.txt", "beta\n", "two");
        std::stringstream all(git.Out("git rev-list --objects --all | cut -d' ' -f1"));
        for (std::string id; std::getline(all, id);) ids.push_back(id);
    }
    // Git keeps a loose object in a directory named by the first two hex digits, with the other 38
    // as the file name: ab12... is objects/ab/12....
    std::string Loose(const std::string &id) const {
        return git.GitDir() + "/objects/" + id.substr(0, 2) + "/" + id.substr(2);
    }
    static GraphSha Sha(const std::string &hex) {
        GraphSha s;
        EXPECT_TRUE(s.FromHex(StrRef(hex.c_str())));
        return s;
    }
    // Imports every listed object (each twice when asked), then stores.
    void ImportAll(GraphImport &gi, bool twice, Error *e) {
        // ASSERT_TRUE leaves only this helper, before StoreObjects runs, and the calling test goes
        // on. Callers therefore check e right after the call.
        for (const std::string &id : ids)
            for (int n = 0; n < (twice ? 2 : 1); n++)
                ASSERT_TRUE(gi.ImportLoose(Sha(id), StrRef(Loose(id).c_str()), e)) << id << ErrorText(*e);
        gi.StoreObjects(e);
    }
};

TEST_F(GraphImportLoose, StoresCommitsTreesOnceAndByteEqual) {
    Error e;
    GraphImport gi(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/r.git"), StrRef("pusher"), &e);
    ImportAll(gi, true, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::map<std::string, std::string> stored;
    // The length is passed along because a tree body holds raw ids and NUL bytes, which would cut
    // a plain C string short.
    for (const DmrObject &row : kit::TableRows<DmrObject>(*dm, TBL_OBJECT))
        stored[GraphHex(row.OBsha)] = std::string(row.OBdata.Text(), (size_t)row.OBdata.Length());
    int commits = 0, rows = 0;
    for (const std::string &id : ids) {
        const std::string type = git.Out("git cat-file -t " + id);
        EXPECT_TRUE(gi.Contains(Sha(id))) << id;
        // A blob is known to the import, as Contains has just shown, but gets no row in the object
        // table.
        if (type == "blob") {
            EXPECT_EQ(stored.count(id), 0u) << id;
            continue;
        }
        ++rows;
        commits += type == "commit";
        std::string body;
        // Read with Git because Out drops a final newline, and the bodies must match to the byte.
        git.Git("git cat-file " + type + " " + id, &body);
        EXPECT_EQ(stored[id], body) << type << " " << id;
    }
    // For a missing row, stored[id] above adds an empty entry, which the body comparison reports.
    // This size check catches the opposite: rows that git did not list.
    EXPECT_EQ(stored.size(), (size_t)rows);
    EXPECT_EQ(gi.CommitsAdded(), commits);
    EXPECT_EQ(gi.ObjectsAdded(), rows);

    // The same push again stores and counts nothing.
    GraphImport again(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/r.git"), StrRef("pusher"), &e);
    // A new import starts with its own counts and finds the rows of the first one in the table.
    ImportAll(again, false, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(again.CommitsAdded(), 0);
    EXPECT_EQ(again.ObjectsAdded(), 0);
}

TEST_F(GraphImportLoose, RefusesAWrongIdAndAFullMap) {
    // The test reads ids[2] further down.
    ASSERT_GE(ids.size(), 3u);
    Error e;
    GraphImport gi(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/r.git"), StrRef("pusher"), &e);
    // The content of one object is sent under the id of another. The id is worked out from the
    // content, and neither of the two may end up in the map.
    EXPECT_FALSE(gi.ImportLoose(Sha(ids[1]), StrRef(Loose(ids[0]).c_str()), &e));
    EXPECT_NE(ErrorText(e).find("was sent as " + ids[1] + " but its content is " + ids[0]), std::string::npos)
        << ErrorText(e);
    EXPECT_FALSE(gi.Contains(Sha(ids[0])));
    EXPECT_FALSE(gi.Contains(Sha(ids[1])));

    Error full;
    GraphImport small(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/r.git"), StrRef("pusher"), &full);
    small.SetMapLimit(2);
    for (int i = 0; i < 2; i++) ASSERT_TRUE(small.ImportLoose(Sha(ids[i]), StrRef(Loose(ids[i]).c_str()), &full));
    // A repeated id is no new entry; a third one is refused.
    EXPECT_TRUE(small.ImportLoose(Sha(ids[0]), StrRef(Loose(ids[0]).c_str()), &full)) << ErrorText(full);
    EXPECT_FALSE(small.ImportLoose(Sha(ids[2]), StrRef(Loose(ids[2]).c_str()), &full));
    EXPECT_NE(ErrorText(full).find("Too many objects in one push"), std::string::npos) << ErrorText(full);
}

}   // namespace

namespace {

// SetPushed writes the current time when given no source and the source's own push time otherwise.
// A missing row on either side fails and changes nothing; the message names the repository without
// its .git ending.
TEST_F(GraphImportStart, PushTimeIsNowOrTheForkSourcesAndNeedsTheRow) {
    DmrRepo source = Stored("//gd/used.git");
    source.RPpushed = 1234;
    DmPutRow(*dm, TBL_REPO, &source);
    const StrRef used("//gd/used.git"), none("//gd/none.git");
    const struct {
        const char *repo;
        const StrPtr *source;
        const char *error;   // null: done
    } cases[] = {
        {"//gd/bare.git", nullptr, nullptr},
        {"//gd/bare.git", &used, nullptr},
        {"//gd/new.git", nullptr, "Repo '//gd/new' doesn't exist."},
        {"//gd/bare.git", &none, "Repo '//gd/none' doesn't exist."},
    };
    for (const auto &k : cases) {
        Error e;
        GraphImport gi(dm.get(), nullptr, StrRef("gd"), StrRef(k.repo), StrRef("pusher"), &e);
        // The cases share one row. The second leaves 1234 in //gd/bare.git, and the failing cases
        // after it must leave that value alone.
        const int before = Stored("//gd/bare.git").RPpushed;
        EXPECT_EQ(gi.SetPushed(k.source, &e), k.error == nullptr) << k.repo;
        if (k.error) {
            EXPECT_EQ(ErrorText(e), k.error);
            EXPECT_EQ(Stored("//gd/bare.git").RPpushed, before);
            continue;
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        const DmrRepo after = Stored(k.repo);
        // The bound is far above the source's 1234 and below any present clock time in seconds, so
        // it tells "now" from a copied value.
        if (k.source) EXPECT_EQ(after.RPpushed, 1234);
        else EXPECT_GT(after.RPpushed, 1000000000);
        EXPECT_EQ(std::string(after.RPdesc.Text()), "made by hand\n");
    }
}

}   // namespace
