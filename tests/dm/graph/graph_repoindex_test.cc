// The graph index written in batches: small batches write what one batch
// writes, each batch sorted and under its own lock.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmrepoindex.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

// Builds the graph index of one small history three times, with batches of 1, 2 and 1000, under a
// separate index id each time. The rows are then compared across the ids, so the batch size must
// not show in the result. Dropping one index at the end must remove its rows.
struct RepoIndex : ::testing::Test, DmFixture {
    GraphGitRepo git;
};

TEST_F(RepoIndex, BatchesWriteWhatOneBatchWrites) {
    for (int i = 0; i < 7; ++i) git.Commit("d" + std::to_string(i % 3) + "/f" + std::to_string(i), "x\n", "c");
    // Branching three commits back makes the histories diverge, so git writes a real merge commit
    // instead of moving main forward. That gives 7 + 1 + 1 = 9 commits.
    git.Out(
        "git checkout -q -b side HEAD~3 && printf 's\\n' > s && git add s && git commit -q -m s && "
        "git checkout -q main && git merge -q --no-edit side -m m");
    GraphLoadObjects(*dm, git.GitDir());
    GraphSha head;
    head.FromHex(StrRef(git.Out("git rev-parse main").c_str()));
    std::set<std::string> rows[3];
    int files[3] = {};
    for (int batch : {1, 2, 1000}) {
        const int id = batch == 1 ? 1 : batch == 2 ? 2 : 3;
        Error made;
        DmCommitish from(dm.get(), head, &made);
        Error e;
        RepoIndexCounts counts = BuildRepoIndex(dm.get(), nullptr, from, StrRef("//gd/r.git"), id, batch, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(counts.commits, 9);
        files[id - 1] = counts.files;
    }
    // Rows of the three builds share one table, and GIid - 1 picks the set: id 3 goes to rows[2].
    for (const DmrGraphIndex &g : kit::TableRows<DmrGraphIndex>(*dm, TBL_GRAPHINDEX))
        rows[g.GIid - 1].insert(std::string(g.GIname.Text()) + " " + GraphHex(g.GIcommitsha));
    EXPECT_EQ(rows[0], rows[2]);
    EXPECT_EQ(rows[1], rows[2]);
    EXPECT_EQ(files[0], (int)rows[2].size());
    // Seven files from the loop and "s" make the 8 rows.
    EXPECT_EQ(files[1], files[2]);
    // The merge adds the one file new to both of its parents' sides: none.
    EXPECT_EQ(rows[2].size(), 8u);

    Error e;
    DropRepoIndexRows(dm.get(), 2, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    for (const DmrGraphIndex &g : kit::TableRows<DmrGraphIndex>(*dm, TBL_GRAPHINDEX)) EXPECT_NE(g.GIid, 2);
}

}   // namespace
