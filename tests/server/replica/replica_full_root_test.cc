// A replica whose root is full: a read that must make a table the replica
// has not made yet fails, and its answer names the cause with the table,
// not only "Database open error". The replica's root is a small tmpfs
// mounted for the test (root only).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;

namespace {

struct FullReplica : ReplicaPair {
    bool mounted = false;
    const char *Services() override { return "replica"; }
    void SetUp() override {
        // What the root holds already goes onto the small file system.
        ScratchDir keep("q9fullkeep");
        const std::string dir = replica.root.Dir();
        ASSERT_EQ(RunShell("cp -a " + dir + "/. " + keep.Dir() + "/"), 0);
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") == 0;
        if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
        ASSERT_EQ(RunShell("cp -a " + keep.Dir() + "/. " + dir + "/"), 0);
        ReplicaPair::SetUp();
        // The free-space minimums would refuse every command first: the
        // space runs out at the writes themselves.
        SetReplica("filesys.Q9ROOT.min", "0");
        SetReplica("filesys.Q9JOURNAL.min", "0");
        StartServers();
    }
    void TearDown() override {
        replicaProc.Stop();
        if (mounted) umount2(replica.root.Dir().c_str(), MNT_DETACH);
    }
    void Fill() {
        FILE *f = fopen(replica.root.Path("filler").c_str(), "wb");
        ASSERT_TRUE(f);
        std::string block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {}
        for (int i = 0; i < 4096 && fwrite("x", 1, 1, f) == 1 && fflush(f) == 0; i++) {}
        fclose(f);
    }
};

TEST_F(FullReplica, AReadThatCannotMakeATableNamesTheCause) {
    ASSERT_TRUE(ToReplica()->Run("user-info").Released());
    ASSERT_NO_FATAL_FAILURE(Fill());
    const struct {
        const char *func;
        std::vector<std::string> args;
    } reads[] = {{"user-changes", {}}, {"user-describe", {"-S", "1"}}, {"user-fstat", {"-Oa", "//..."}}};
    int failed = 0;
    for (const auto &r : reads) {
        SCOPED_TRACE(r.func);
        RunResult out = ToReplica()->Run(r.func, {}, r.args);
        const std::string text = out.AllText(), open = "Database open error on ";
        const size_t at = text.find(open);
        if (at == std::string::npos) continue;
        failed++;
        const std::string table = text.substr(at + open.size(), text.find('!', at) - at - open.size());
        EXPECT_NE(text.find(table + ": No space left on device"), std::string::npos) << text;
    }
    EXPECT_GT(failed, 0) << "no read needed a table the full root could not take";
}

}   // namespace
