// The start of a push: the repository and depot looked up, and the row a
// first push makes for a repository that does not exist yet.
#include <gtest/gtest.h>

#include <string>

#include "dm/graph/graphimport.h"
#include "dm16_helper.h"
#include "dm_helper.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/tunables.h"

namespace {

// gtest builds a new fixture for each test, so both start from these rows: a depot of type 7,
// which counts as a graph depot, one of type 0, which does not, and two repositories that differ
// only in name and in having a reference.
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
        r.RPrepo.Set("//gd/used.git");
        DmPutRow(*dm, TBL_REPO, &r);
        DmrReference ref;
        ref.RFrepo.Set("//gd/used.git");
        ref.RFname.Set("refs/heads/main");
        // One reference row is enough to make used.git non-empty; no object with this id is
        // stored.
        ref.RFref[0] = 1;
        DmPutRow(*dm, TBL_REF, &ref);
    }
    // The tunable outlives the fixture, so it is put back here even when a test stops early;
    // otherwise the refusal to create repositories would leak into later tests.
    void TearDown() override { Tunables::SetValue(TN_DM_REPO_NOAUTOCREATE, StrRef("0")); }
    // Uses EXPECT because gtest's ASSERT macros need a void function. A missing repository
    // therefore fails the test, but the caller still gets a row and goes on.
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
        // A depot that is not found gives graph false without an error, unlike a depot of another
        // type, which the constructor reports as an error below. empty is also true when the
        // repository does not exist.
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
    Error e;
    GraphImport gi(dm.get(), nullptr, StrRef("classic"), StrRef("//classic/x.git"), StrRef("pusher"), &e);
    EXPECT_EQ(ErrorText(e), "classic is not a graph depot.");
}

TEST_F(GraphImportStart, FirstPushCreatesTheRowUnlessPolicyForbids) {
    {
        Tunables::SetValue(TN_DM_REPO_NOAUTOCREATE, StrRef("1"));
        Error e;
        GraphImport gi(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/new.git"), StrRef("pusher"), &e);
        EXPECT_FALSE(gi.CreateRepo(nullptr, &e));
        EXPECT_NE(ErrorText(e).find("Repo '//gd/new.git' does not exist in this server, and server policy prevents "
                                    "automatic creation of new repos."),
                  std::string::npos)
            << ErrorText(e);
        DmrRepo none;
        // gi's error already holds the refusal, so the lookups that follow get errors of their
        // own.
        Error ge;
        EXPECT_FALSE(dm->GetRepo(StrRef("//gd/new.git"), none, 0, &ge));
        // An existing repository is not the policy's business.
        Error be;
        GraphImport bare(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/bare.git"), StrRef("pusher"), &be);
        EXPECT_TRUE(bare.CreateRepo(nullptr, &be)) << ErrorText(be);
        // Switched back before the same name is tried again. The refused attempt left no row, so
        // the next one still counts as a first push.
        Tunables::SetValue(TN_DM_REPO_NOAUTOCREATE, StrRef("0"));
    }
    Error e;
    GraphImport gi(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/new.git"), StrRef("pusher"), &e);
    ASSERT_TRUE(gi.CreateRepo(nullptr, &e)) << ErrorText(e);
    // The same object answers differently now: CreateRepo updates what the constructor's lookup
    // had found.
    EXPECT_TRUE(gi.RepoExists());
    const DmrRepo made = Stored("//gd/new.git");
    EXPECT_EQ(std::string(made.RPowner.Text()), "pusher");
    EXPECT_EQ(std::string(made.RPdesc.Text()), "Automatically created by the initial push.\n");
    EXPECT_EQ(made.RPoptions, 1);
    EXPECT_EQ(made.RPpushed, 0);
    EXPECT_GT(made.RPcreated, 0);
    EXPECT_TRUE(made.RPforked.IsEmpty());

    // An existing repository stays as it was; a fork source is recorded.
    GraphImport bare(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/bare.git"), StrRef("pusher"), &e);
    ASSERT_TRUE(bare.CreateRepo(nullptr, &e)) << ErrorText(e);
    // Success above means that the repository is there, not that a row was written: the owner
    // stays "someone" instead of becoming "pusher".
    EXPECT_EQ(std::string(Stored("//gd/bare.git").RPowner.Text()), "someone");
    EXPECT_EQ(std::string(Stored("//gd/bare.git").RPdesc.Text()), "made by hand\n");
    GraphImport fork(dm.get(), nullptr, StrRef("gd"), StrRef("//gd/fork.git"), StrRef("pusher"), &e);
    // The pointer is what records a fork source; with null, as for new.git, RPforked stays empty.
    const StrRef source("//gd/used.git");
    ASSERT_TRUE(fork.CreateRepo(&source, &e)) << ErrorText(e);
    EXPECT_EQ(std::string(Stored("//gd/fork.git").RPforked.Text()), "//gd/used.git");
}

}   // namespace
