#include <gtest/gtest.h>

#include <vector>

#include "support/progress.h"

namespace {

struct Recorder : ProgressReport {
    struct Seen {
        int kind, changed, position, total;
    };
    std::vector<Seen> seen;
    void DoReport(int kind) override { seen.push_back({kind, Changed(), GetPosition(), GetTotal()}); }
    // Pretends the last report was longer ago than the interval.
    void Age() { ReportTimer().SetStartMicros(Timer::NowMicros() - (IntervalMs + 1) * 1000); }
};

}   // namespace

TEST(ProgressReport, TicksAreThrottledAndFinalReportsAlwaysGo) {
    Recorder r;
    EXPECT_EQ(r.GetTotal(), -1);
    r.Description(StrRef("files"));
    r.Total(3);
    for (int i = 0; i < 100; ++i) r.Increment(1);
    EXPECT_TRUE(r.seen.empty());   // within 500 ms of the start
    r.Age();
    r.Increment(1);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].kind, ProgressReport::REPORT_TICK);
    EXPECT_EQ(r.seen[0].changed,
              ProgressReport::CH_DESCRIPTION | ProgressReport::CH_TOTAL | ProgressReport::CH_POSITION);
    EXPECT_EQ(r.seen[0].position, 101);
    r.Increment(1);   // the timer restarted at the report
    EXPECT_EQ(r.seen.size(), 1u);
    r.Age();
    r.Position(102);   // same position, but the unreported increment counts
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[1].changed, ProgressReport::CH_POSITION);
    r.Age();
    r.Position(102);   // nothing changed since that report
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[2].changed, 0);
    r.Increment(0, ProgressReport::REPORT_DONE);
    ASSERT_EQ(r.seen.size(), 4u);
    EXPECT_EQ(r.seen[3].kind, ProgressReport::REPORT_DONE);
    EXPECT_EQ(r.Done(), ProgressReport::REPORT_DONE);
    Recorder f;
    f.Increment(0, ProgressReport::REPORT_FAILED);
    ASSERT_EQ(f.seen.size(), 1u);
    EXPECT_EQ(f.seen[0].changed, 0);
    EXPECT_EQ(f.Done(), ProgressReport::REPORT_FAILED);
}
