// The resource report of a push or an answered fetch: each interval from
// two stamps, in whole seconds, milliseconds under one second, or "0s"
// when either stamp is unset.
#include <gtest/gtest.h>

#include "kit/errortext.h"
#include "server/auth/pusher.h"

namespace {

TEST(PushUsage, IntervalsAndSizes) {
    Pusher p(nullptr, StrRef("x:1"), StrRef("u"));
    const int64_t base = 1700000000;
    p.stamps[0].Set(base, 0);
    p.stamps[1].Set(base + 1, 500000000);   // 1.5 s
    p.stamps[2].Set(base + 1, 750000000);   // 0.25 s
    // t3, t4 unset; t5 set: db = t2..t5
    p.stamps[5].Set(base + 3, 750000000);
    // t7 unset: arch and fin "0s"
    p.stamps[8].Set(base + 10, 0);
    p.zipBytes = 1536;
    p.archiveBytes = 0;
    Error e;
    p.ReportUsage(&e);
    EXPECT_EQ(ErrorText(e), "Resource usage: qry/zip/db/arch/fin/tot=1s/250ms/2s+1.5K/0s+0B/0s/10s");
}

}   // namespace
