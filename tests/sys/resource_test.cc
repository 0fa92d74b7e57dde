#include "sys/resourceusage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace {
void BurnCpu(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    volatile unsigned x = 1;
    while (std::chrono::steady_clock::now() < until)
        for (int i = 0; i < 10000; i++) x = x * 1103515245u + 12345u;
}
}  // namespace

TEST(ResourceUsage, CpuTimeCountsFromTheSnapshot) {
    ResourceUsage u;
    BurnCpu(250);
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
    ASSERT_EQ(sscanf(out.Text(), "usage %lld+%lldus %lld+%lldio %lld+%lldnet %lldk %lldpf%c", &us, &sy, &in, &ou,
                     &mr, &ms, &rss, &pf, &tail), 9)
        << out.Text();
    EXPECT_EQ(tail, ' ');
    EXPECT_GT(rss, 0);   // the current resident maximum, never a difference
    EXPECT_GE(us + sy, 0);
}
