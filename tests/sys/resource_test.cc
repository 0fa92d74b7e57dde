#include "sys/resourceusage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace {
// Spends ms of processor time (not wall time: a loaded machine must not
// make the test fail).
long CpuNowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
void BurnCpu(int ms) {
    long until = CpuNowMs() + ms;
    volatile unsigned x = 1;
    while (CpuNowMs() < until)
        for (int i = 0; i < 10000; i++) x = x * 1103515245u + 12345u;
}
}   // namespace

TEST(ResourceUsage, CpuTimeCountsFromTheSnapshot) {
    ResourceUsage u;
    BurnCpu(200);
    EXPECT_GE(u.CpuTime(), 150);
    u.Start();
    EXPECT_LT(u.CpuTime(), 100);
}

TEST(ResourceUsage, FmtGivesEveryCounter) {
    ResourceUsage u;
    BurnCpu(20);
    StrBuf out("usage ");
    u.Fmt(out);
    long long us, sy, in, ou, mr, ms, rss, pf;
    char tail = 0;
    ASSERT_EQ(sscanf(out.Text(), "usage %lld+%lldus %lld+%lldio %lld+%lldnet %lldk %lldpf%c", &us, &sy, &in, &ou, &mr,
                     &ms, &rss, &pf, &tail),
              9)
        << out.Text();
    EXPECT_EQ(tail, ' ');
    EXPECT_GT(rss, 0);   // the current resident maximum, never a difference
    EXPECT_GE(us + sy, 0);
}
