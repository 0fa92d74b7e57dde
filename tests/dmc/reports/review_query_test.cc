// The review listing's walk over db.change: bounded by the counter
// "change" and stopped by a termination that arrives mid-walk.
#include <gtest/gtest.h>

#include <climits>

#include "db/keepalive.h"
#include "dmc/reports/dmreview.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/fileargs_helper.h"

namespace {

// A monitor row whose command was terminated: every poll says so.
struct Terminated : DbKeepAlive {
    int polls = 0;
    void CheckLimit(int, int64_t, Error *e) override {
        polls++;
        e->Set(E_FAILED, "terminated");
    }
};

struct ReviewQuery : ::testing::Test, FileArgsFixture {
    // Submitted changes 1..n (owner "alice"), in one write, and the
    // counter "change" at top.
    void Changes(int n, int top) {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
        DbTable *k = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        for (int i = 1; i <= n && !e.Test(); i++) {
            DmrChange c;
            c.CHchange = c.CHkey = i;
            c.CHuser.Set("alice");
            c.CHstatus = 1;
            t->Put(&c, &e);
        }
        DmrCounter ctr;
        ctr.COname.Set("change");
        ctr.COvalue.Set(StrNum(top));
        k->Put(&ctr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
};

TEST_F(ReviewQuery, TheRangeEndsAtTheChangeCounter) {
    Changes(60, 50);
    Start();
    Error e;
    auto args = Bundle(PB_LIST, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DmReviewData data(*args, 45, INT_MAX, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<int> got;
    while (const DmpReview *r = data.Next()) got.push_back(r->change.CHchange);
    EXPECT_EQ(got, (std::vector<int>{45, 46, 47, 48, 49, 50}));
}

TEST_F(ReviewQuery, ATerminationStopsALongWalk) {
    Changes(2500, 2500);
    Start();
    Terminated monitor;
    caller.monitor = &monitor;
    Error e;
    auto args = Bundle(PB_LIST, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DmReviewData data(*args, 1, INT_MAX, &e);
    caller.monitor = nullptr;
    EXPECT_TRUE(e.Test()) << "the walk ran to its end";
    EXPECT_EQ(monitor.polls, 1) << "polled at the first thousand rows, then stopped";
    EXPECT_EQ(data.Next(), nullptr);
}

}   // namespace
