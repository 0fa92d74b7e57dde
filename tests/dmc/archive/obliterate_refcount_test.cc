// The obliterate engine's archive scan: an archive revision is purged only
// when every revision using it goes, and the lazy-copy lookup reads at
// most one revision more than the group it counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"

#include "dmc/archive/dmobliterate.h"
#include "kit/errortext.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

struct RefCountFixture : ::testing::Test, SubmitFixture {
    RefCountFixture() { Start("ws", "/home/ws"); }
    // //depot/f#1..revisions, each with a lazy copy in every copy file,
    // written under one lock set.
    void Build(int revisions, const std::vector<const char *> &copies) {
        DbLockSet ls(dm->Env());
        DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        for (int n = 1; n <= revisions; n++) {
            DmrRev r;
            r.REdfile.Set("//depot/f");
            r.RErev = n;
            r.REaction = ActEdit;
            r.REchange = n;
            r.REafile.Set("//depot/f");
            r.REarev << "1." << n;
            rev->Put(&r, &e);
            for (const char *copy : copies) {
                DmrRev l = r;
                l.REdfile.Set(copy);
                l.REaction = ActBranch;
                l.REalazy = 1;
                rev->Put(&l, &e);
            }
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    std::unique_ptr<DmObliterateData> Scan(const char *arg, Error *e) {
        args = Bundle(PB_WRITE, e);
        StrRef a(arg);
        args->SetArg(&a, 9, e);
        return std::make_unique<DmObliterateData>(*args, false, false, false, e);
    }
};

TEST_F(RefCountFixture, LookupIsBoundedAndSharedArchivesStay) {
    const int revisions = 1000;
    Build(revisions, {"//depot/c1/f", "//depot/c2/f", "//depot/c3/f"});
    ViewMap shared;
    for (const char *copy : {"//depot/c1/f", "//depot/c2/f", "//depot/c3/f"})
        shared.InsertPathPair(StrRef(copy), StrRef("//depot/f"), MapInclude);
    Error e;
    dm->PutArchMap(&shared, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    std::unique_ptr<DmObliterateData> data = Scan("//depot/f", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(data->NextPurge(), nullptr);
    // Groups of one: two rows read for each archive revision, never four.
    EXPECT_EQ(data->LazyRowsRead(), 2 * revisions);

    // The file and all three copies of #7 go: #7's archive revision with them.
    data = Scan("//depot/...#7", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const DmrRev *p = data->NextPurge();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->REarev.Text(), "1.7");
    EXPECT_STREQ(p->REafile.Text(), "//depot/f");
    EXPECT_EQ(data->NextPurge(), nullptr);
}

}   // namespace
