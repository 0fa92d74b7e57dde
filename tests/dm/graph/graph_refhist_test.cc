// Reference history: whether a repository's history ever held a value.
#include <gtest/gtest.h>

#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

// Stores three history rows for two repositories, then asks HistoryHasValue about six pairs of
// repository and 20-byte id.
struct RefHist : ::testing::Test, DmFixture {};

TEST_F(RefHist, HistoryHasValueOfItsOwnRepositoryOnly) {
    const struct {
        const char *repo;
        unsigned char first;
    } rows[] = {{"//gd/a.git", 1}, {"//gd/a.git", 2}, {"//gd/b.git", 3}};
    for (const auto &k : rows) {
        DmrReferenceHistory h;
        h.RHrepo.Set(k.repo);
        h.RHname.Set("refs/heads/main");
        h.RHdate = k.first;
        h.RHref[0] = k.first;
        DmPutRow(*dm, TBL_REFHIST, &h);
    }
    // Value 3 is stored under b.git alone, so asking a.git for it gives 0. "//gd/a" also gives 0,
    // because the name must match whole and not as a prefix.
    const struct {
        const char *repo;
        unsigned char first;
        int want;
    } cases[] = {{"//gd/a.git", 1, 1}, {"//gd/a.git", 2, 1}, {"//gd/a.git", 3, 0},
                 {"//gd/b.git", 3, 1}, {"//gd/c.git", 1, 0}, {"//gd/a", 1, 0}};
    for (const auto &k : cases) {
        // The bytes after the first are zero here, matching rows that set just RHref[0].
        unsigned char id[20] = {k.first};
        Error e;
        EXPECT_EQ(dm->HistoryHasValue(StrRef(k.repo), id, &e), k.want) << k.repo << " " << (int)k.first;
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

}   // namespace
