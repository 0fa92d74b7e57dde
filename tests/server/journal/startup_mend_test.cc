// A writer killed after the journal ended its lock set and after one of
// the set's tables committed, but before the other did: the real q9d mends
// the other table from the journal before a checkpoint (-jc) and before it
// serves.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/testclient.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

// The killed writer: "mended" = 42 in db.counters and db.nameval in one
// lock set; db.counters commits, the process dies before db.nameval does.
void KilledBetweenTwoCommits(const JRoot &root) {
    root.SetCounter("seed", "1");
    pid_t c = fork();
    if (c == 0) {
        auto dm = root.Open();
        DbLockSet ls(dm->Env());
        DbTable *counters = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
        DbTable *nameval = ls.GetDb(TBL_NAMEVAL, DbLockSet::WRITE);
        Error e;
        if (!ls.Lock(&e, 2)) _exit(2);
        DmrCounter row;
        row.COname.Set("mended");
        row.COvalue.Set("42");
        counters->Put(&row, &e);
        nameval->Put(&row, &e);
        dm->JournalFlush(&e);   // the lock set is whole in the journal
        counters->Flush(&e);    // one table committed, the other not
        _exit(e.Test() ? 3 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(c, &st, 0), c);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

std::string NameVal(const JRoot &root, const char *name) {
    auto dm = root.Open(false);
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_NAMEVAL, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e, 2));
    DmrCounter row;
    row.COname.Set(name);
    return t->Get(&row, &e) ? std::string(row.COvalue.View()) : "(none)";
}

}   // namespace

TEST(StartupMend, CheckpointMendsFirst) {
    JRoot root("q9mendc");
    KilledBetweenTwoCommits(root);
    ASSERT_EQ(root.Counter("mended"), "42");
    ASSERT_EQ(NameVal(root, "mended"), "(none)") << "the writer was to stop between the two commits";
    Ran run = root.Q9("-jc");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(NameVal(root, "mended"), "42");
    // The checkpoint holds the whole lock set.
    Ran rows = root.Sh("cat checkpoint.* | grep -c '@mended@ @42@'");
    EXPECT_EQ(rows.out, "2\n") << rows.out;
}

TEST(StartupMend, ServerMendsBeforeItServes) {
    JRoot root("q9mends");
    KilledBetweenTwoCommits(root);
    ASSERT_EQ(NameVal(root, "mended"), "(none)");
    kit::TestClient c;
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-J", "journal", "-L", root.Path("log")}, {}, root.Path("stderr")));
    kit::RunResult r = c.Run("user-keys", {}, {});
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("mended = 42")) << r.Describe();
    c.Hangup();
    c.WaitChild();
    EXPECT_EQ(NameVal(root, "mended"), "42");
    // The mend is logged.
    EXPECT_NE(root.Read("log").find("Table db.nameval mended from journal"), std::string::npos) << root.Read("log");
    // A clean start mends nothing.
    kit::TestClient again;
    ASSERT_TRUE(again.SpawnServer(root.Dir(), {"-J", "journal", "-L", root.Path("log2")}, {}, root.Path("stderr")));
    EXPECT_TRUE(again.Run("user-keys", {}, {}).Released());
    again.Hangup();
    again.WaitChild();
    EXPECT_EQ(root.Read("log2").find("mended"), std::string::npos) << root.Read("log2");
}
