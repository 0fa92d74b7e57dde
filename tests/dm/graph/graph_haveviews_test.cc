// Havemaps of graph clients: the old view lines of a synced repository
// are kept when the client's view changes them, and dropped when the
// client syncs that repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "kit/errortext.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

using Lines = std::vector<std::pair<const char *, const char *>>;

struct HaveViews : ::testing::Test, DmFixture {
    const StrRef client{"gc"};
    const StrRef app{"//repos/app.git"}, lib{"//repos/lib.git"}, tool{"//repos/tool.git"};
    const Lines start = {{"//repos/app.git/...", "//gc/app/..."}, {"//repos/lib/...", "//gc/lib/..."}};

    std::unique_ptr<DbArray> Rows(const Lines &lines) {
        auto rows = std::make_unique<DbArray>(*GetSchemas().view);
        for (const auto &[depot, ws] : lines) {
            DmrView r;
            r.VIname = client;
            r.VIdfile = depot;
            r.VIvfile = ws;
            Error e;
            rows->Put(&r, &e);
        }
        return rows;
    }
    void SetView(const Lines &lines) {
        Error e;
        dm->PutView(client, *Rows(lines), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Saves the havemaps for the new view, then stores the view.
    void Change(const Lines &lines) {
        Error e;
        dm->SaveHaveViews(client, *Rows(lines), nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        SetView(lines);
    }
    void Synced(const StrPtr &repo) {
        Error e;
        unsigned char id[20] = {1};
        dm->SetHaveReference(repo, client, id, 0, &e);
        ASSERT_FALSE(e.Test());
    }
    // The stored havemap as "depot ws" lines, sorted.
    std::vector<std::string> Kept(const StrPtr *repo = nullptr) {
        Error e;
        std::unique_ptr<ViewMap> m(dm->GetRepoHaveView(client, repo, nullptr, &e));
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        std::vector<std::string> out;
        for (int i = 0; m && i < m->Count(); ++i)
            out.push_back(std::string(m->GetEntry(i)->Half(LHS).Text().Text()) + " " +
                          m->GetEntry(i)->Half(RHS).Text().Text());
        std::sort(out.begin(), out.end());
        return out;
    }
    using V = std::vector<std::string>;
};

TEST_F(HaveViews, OnlyChangedSyncedRepositoriesAreKept) {
    SetView(start);
    Synced(app);
    // Only lib's lines change (lib has no have reference): nothing kept.
    Change({{"//repos/app.git/...", "//gc/app/..."}, {"//repos/lib/sub/...", "//gc/lib/..."}});
    EXPECT_EQ(Kept(), V{});
    // app's lines change: its old line is kept.
    Change({{"//repos/app.git/src/...", "//gc/app/..."}, {"//repos/lib/sub/...", "//gc/lib/..."}});
    EXPECT_EQ(Kept(), (V{"//repos/app.git/... //gc/app/..."}));
    // A second change before app is synced keeps the first lines.
    Change({{"//repos/app.git/doc/...", "//gc/app/..."}});
    EXPECT_EQ(Kept(), (V{"//repos/app.git/... //gc/app/..."}));
    StrRef other("//repos/none.git");
    EXPECT_EQ(Kept(&other), V{});
}

TEST_F(HaveViews, RemovedAndAddedRepositories) {
    SetView(start);
    Synced(lib);   // viewed as //repos/lib/..., stored with its ".git"
    Change({{"//repos/app.git/...", "//gc/app/..."}, {"//repos/tool/...", "//gc/tool/..."}});
    EXPECT_EQ(Kept(), (V{"//repos/lib/... //gc/lib/..."}));
    EXPECT_EQ(Kept(&tool), V{});
    EXPECT_EQ(Kept(&lib), (V{"//repos/lib/... //gc/lib/..."}));
    // A file argument's cache answers the same, copied per call.
    Error e;
    ViewMap *cache = nullptr;
    DmrRepo r;
    r.RPrepo = lib;
    std::unique_ptr<ViewMap> a(dm->ClientRepoHaveView(client, &r, &cache, &e));
    std::unique_ptr<ViewMap> b(dm->ClientRepoHaveView(client, &r, &cache, &e));
    ASSERT_TRUE(a && b && cache);
    EXPECT_EQ(a->Count(), 1);
    EXPECT_EQ(b->Count(), 1);
    delete cache;
}

TEST_F(HaveViews, SyncDropsOnlyThatRepository) {
    SetView(start);
    Synced(app);
    Synced(lib);
    Change({{"//repos/tool/...", "//gc/tool/..."}});
    EXPECT_EQ(Kept(), (V{"//repos/app.git/... //gc/app/...", "//repos/lib/... //gc/lib/..."}));
    Error e;
    dm->ClearRepoHaveView(client, app, &e);
    EXPECT_EQ(Kept(), (V{"//repos/lib/... //gc/lib/..."}));
    EXPECT_EQ(Kept(&app), V{});
    // Rows handed back instead of stored.
    DbArray rows(*GetSchemas().view);
    dm->SaveHaveViews(client, *Rows({}), &rows, &e);
    EXPECT_EQ(rows.Count(), 1);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(HaveViews, NothingWithoutHaveReferences) {
    SetView(start);
    Change({});
    EXPECT_EQ(Kept(), V{});
    EXPECT_EQ(DmTableRows(*dm, TBL_HAVEVIEW).size(), 0u);
}

}   // namespace
