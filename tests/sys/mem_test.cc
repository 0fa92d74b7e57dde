/*
 * Checks MemoryControl and SetStackSize both by the values they return and by what then happens to
 * malloc, the stack limit and new threads. One table walks the memory rows through apply, read
 * back and reset. The tests that need a tight limit or a changed stack size run in a forked child,
 * because such settings belong to the process and would stay in force for later tests.
 */
#include "sys/memctl.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <vector>

#include "support/tunables.h"

namespace {

// Runs body in a forked child; true when it exited 0.
template <class F>
bool InChild(F body) {
    pid_t pid = fork();
    // The child leaves by _exit, so it neither runs the parent's exit handlers nor flushes its
    // copied stdio buffers. A failed EXPECT in the child would not reach the parent, so body
    // reports by its bool alone.
    if (pid == 0) _exit(body() ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}   // namespace

TEST(MemoryControl, EveryRowAppliesAndReports) {
    // Value applied for each row; the limits are below any hard limit here.
    struct {
        int row;
        const char *name;
        // The limit rows count in kilobytes: 64 * 1024 * 1024 is 64 GB, roomy enough for the test
        // process itself.
        int value;
    } rows[] = {
        // clang-format off
        {222, "sys.memory.poolfree", 512},   {223, "sys.memory.procfree", 256},
        {224, "sys.memory.poolgrowinc", 64}, {225, "sys.memory.procgrowinc", 128},
        {226, "sys.memory.subpools", 2},     {227, "sys.memory.limit", 64 * 1024 * 1024},
        {228, "sys.memory.debug", 1},        {229, "cmd.memory.poolfree", 1024},
        {230, "cmd.memory.procfree", 1024},  {231, "cmd.memory.limit", 64 * 1024 * 1024},
        {232, "cmd.memory.flushpool", 1},    {233, "cmd.memory.listpools", 1},
        {234, "cmd.memory.chkpt", 1},
        // clang-format on
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizer's shadow mappings count against a data limit.
        if (r.row == 227 || r.row == 231) continue;
#endif
        EXPECT_EQ(Tunables::Index(StrRef(r.name)), r.row);
        EXPECT_EQ(MemoryControl::Apply(r.row, r.value), r.value);
        bool sys = r.row < MemoryControl::FirstCmdRow;
        EXPECT_EQ(MemoryControl::Value(r.row), sys ? r.value : 0);   // cmd rows are never kept
        MemoryControl::Reset(r.row);
        EXPECT_EQ(MemoryControl::Value(r.row), 0);
    }
    EXPECT_FALSE(MemoryControl::IsMemoryRow(Tunables::Index(StrRef("sys.memory.stacksize"))));
    // 235 is one past the last row of the table; the value 5 is not echoed and 0 comes back.
    EXPECT_EQ(MemoryControl::Apply(235, 5), 0);
}

TEST(MemoryControl, ReportsAndAllocationAfterFlush) {
    StrBuf report;
    EXPECT_EQ(MemoryControl::Apply(233, 1, &report), 1);
    EXPECT_NE(report.View().find("<malloc"), std::string_view::npos);
    report.Clear();
    MemoryControl::Apply(234, 1, &report);
    EXPECT_NE(report.View().find("in use "), std::string_view::npos);

    std::vector<char *> blocks;
    for (int i = 0; i < 2000; i++) blocks.push_back(static_cast<char *>(malloc(4096 + i)));
    for (char *b : blocks) free(b);
    EXPECT_EQ(MemoryControl::Apply(232, 1), 1);
    // The allocator still works after handing memory back.
    for (int round = 0; round < 3; round++) {
        // The pointers still held here were already freed; without the clear, the loop below would
        // free them twice.
        blocks.clear();
        for (int i = 0; i < 2000; i++) {
            char *b = static_cast<char *>(malloc(8192));
            ASSERT_NE(b, nullptr);
            // Writing both ends touches the block's first and last page, so memory that was handed
            // back must be usable again.
            b[0] = b[8191] = (char)i;
            blocks.push_back(b);
        }
        for (char *b : blocks) free(b);
    }
}

TEST(MemoryControl, LimitRefusesLargerAllocations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow mappings count against a data limit";
#endif
    EXPECT_TRUE(InChild([] {
        // 64 MB for this process only: a 256 MB block is refused, a small
        // one still given; unset, the large one fits again.
        if (MemoryControl::Apply(231, 64 * 1024) != 64 * 1024) return false;
        void *big = malloc((size_t)256 << 20);
        void *small = malloc(4096);
        bool ok = big == nullptr && small != nullptr;
        free(small);
        // Zero lifts the limit, and must do so before the second large malloc.
        MemoryControl::Apply(231, 0);
        big = malloc((size_t)256 << 20);
        ok = ok && big != nullptr;
        free(big);
        return ok;
    }));
}

namespace {
// Thread entry: stores the running thread's own stack size in the caller's size_t, which must live
// until the join.
void *StackOf(void *out) {
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, static_cast<size_t *>(out));
    pthread_attr_destroy(&a);
    return nullptr;
}
}   // namespace

TEST(MemoryControl, StackSizeForProcessAndNewThreads) {
    EXPECT_EQ(SetStackSize(0), 0);
    EXPECT_TRUE(InChild([] {
        if (SetStackSize(3072) != 3072) return false;
        struct rlimit rl;
        getrlimit(RLIMIT_STACK, &rl);
        size_t threadStack = 0;
        pthread_t t;
        pthread_create(&t, nullptr, StackOf, &threadStack);
        pthread_join(t, nullptr);
        // 3072 KB is 3145728 bytes. The limit must match exactly, while the thread's stack may be
        // somewhat larger but stays below 4 MB, so a usual 8 MB default fails.
        return rl.rlim_cur == 3072u * 1024 && threadStack >= 3072u * 1024 && threadStack < 4096u * 1024;
    }));
}
