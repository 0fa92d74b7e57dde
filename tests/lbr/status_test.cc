// Archive transfer status with real processes: forked claimers, owners
// killed with SIGKILL, and the state moves of rows.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "db/btfile.h"
#include "db/dbarray.h"
#include "db/table.h"
#include "kit/scratch.h"
#include "lbr/lbrfile.h"
#include "lbr/lbrstatus.h"
#include "lbr/msglbrsvc.h"
#include "schema/schemas.h"
#include "support/tunables.h"
#include "tests/db/btfault_helper.h"

namespace {

constexpr int FullCopy = 0x0101;   // text+F: one full copy per revision
constexpr int RcsText = 0x0000;    // text: all revisions in one RCS file

class StatusTest : public ::testing::Test {
protected:
    void TearDown() override { Tunables::ResetAll(); }
    std::unique_ptr<LbrStatus> Table() {
        StrRef d(dir.c_str());
        return std::make_unique<LbrStatus>(0, &d);
    }
    static LbrStatusEntry Entry(const std::string &file, const char *rev = "1.1", int type = FullCopy, int change = 0) {
        LbrStatusEntry en;
        en.file.Set(file.c_str());
        en.rev.Set(rev);
        en.type = type;
        en.change = change;
        en.size = 100;
        return en;
    }
    // Queues the entry (state 0).
    void Queue(const LbrStatusEntry &en) {
        LbrStatusEntry c = en;
        Error e;
        ASSERT_EQ(Table()->Do(LS_NEW, c, &e), 1);
        ASSERT_FALSE(e.Test());
    }
    // The stored row, or -1 for its state when there is none.
    LbrStatusEntry Stored(const std::string &file, const char *rev = "1.1") {
        LbrStatusEntry en = Entry(file, rev);
        Error e;
        if (!Table()->TransferPending(en, &e)) en.status = -1;
        return en;
    }
    // Sets a stored row's fields directly.
    void Patch(const std::string &file, const char *rev, int status, int retries, int who = 0) {
        const DbTableDesc *d = GetRdbLbrDesc();
        std::string p = dir + "/rdb.lbr";
        DbTable t(p.c_str(), d->key, d->layout);
        Error e;
        ASSERT_TRUE(t.Lock(DbTable::WRITE, true, &e));
        LbrStatusRow r;
        r.LSfile.Set(file.c_str());
        r.LSrev.Set(rev);
        ASSERT_EQ(t.Get(&r, &e), 1);
        r.LSstatus = status;
        r.LSretries = retries;
        if (who) r.LSwho = who;
        t.Put(&r, &e);
        t.Lock(DbTable::NONE, true, &e);
        ASSERT_FALSE(e.Test());
    }

    ScratchDir scratch{"q9status"};
    std::string dir = scratch.Dir();
};

// A process that runs a step on the table, tells us the step's result,
// and stays alive until it is killed or released.
class Owner {
public:
    explicit Owner(const std::function<int()> &step) {
        int up[2], hold[2];
        if (pipe(up) || pipe(hold)) abort();
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(hold[1]);
            char r = (char)step();
            if (write(up[1], &r, 1) != 1) _exit(2);
            char c;
            while (read(hold[0], &c, 1) > 0) {}
            _exit(0);
        }
        close(up[1]);
        close(hold[0]);
        release = hold[1];
        if (read(up[0], &result, 1) != 1) result = -1;
        close(up[0]);
    }
    ~Owner() { Kill9(); }
    void Kill9() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        close(release);
        pid = -1;
    }
    pid_t pid = -1;
    char result = 0;

private:
    int release = -1;
};

TEST_F(StatusTest, ForkedClaimersTakeDisjointRows) {
    const int rows = 60, workers = 5;
    for (int batch : {0, 4}) {   // one row at a time, then in batches
        for (int i = 0; i < rows; ++i) Queue(Entry("//depot/f" + std::to_string(i)));
        std::string file = dir + "/claimed" + std::to_string(batch);
        std::vector<std::unique_ptr<Owner>> procs;
        for (int w = 0; w < workers; ++w)
            procs.push_back(std::make_unique<Owner>([&, w] {
                StrRef d(dir.c_str());
                LbrStatus s(0, &d);
                std::string mine;
                Error e;
                for (;;) {
                    // Claim, "transfer", report done (which deletes the row).
                    if (batch) {
                        std::unique_ptr<DbArray> got(s.NewArray());
                        if (s.ClaimBatch(got.get(), -1, batch, 0, 0, &e) != 1) break;
                        for (int k = 0; k < got->Count(); ++k) {
                            LbrStatusEntry en;
                            en.FromRow(*(LbrStatusRow *)got->Get(k));
                            mine += std::string(en.file.Text()) + "\n";
                            if (s.Do(LS_DONE, en, &e) != 1) return 3;
                        }
                    } else {
                        LbrStatusEntry en;
                        if (s.Claim(en, -1, 0, 0, 0, &e) != 1) break;
                        mine += std::string(en.file.Text()) + "\n";
                        if (s.Do(LS_DONE, en, &e) != 1) return 3;
                    }
                }
                FILE *f = fopen((file + std::to_string(w)).c_str(), "w");
                fputs(mine.c_str(), f);
                fclose(f);
                return e.Test() ? 1 : 0;
            }));
        std::multiset<std::string> all;
        for (int w = 0; w < workers; ++w) {
            ASSERT_EQ(procs[(size_t)w]->result, 0);
            FILE *f = fopen((file + std::to_string(w)).c_str(), "r");
            char line[256];
            while (fgets(line, sizeof(line), f)) all.insert(line);
            fclose(f);
        }
        EXPECT_EQ((int)all.size(), rows) << "batch " << batch;
        EXPECT_EQ((int)std::set<std::string>(all.begin(), all.end()).size(), rows) << "a row was taken twice";

        LbrStatusEntry en;
        Error e;
        EXPECT_EQ(Table()->Next(en, &e), 2);   // every row done
        for (auto &p : procs) p->Kill9();
    }
}

TEST_F(StatusTest, KilledOwnersActiveRowIsTakenOver) {
    Queue(Entry("//depot/k"));
    Owner owner([&] {
        LbrStatusEntry en = Entry("//depot/k");
        Error e;
        return Table()->BecomeOwner(en, &e);
    });
    ASSERT_EQ(owner.result, 1);
    EXPECT_EQ(Stored("//depot/k").status, LS_ACTIVE);
    EXPECT_EQ(Stored("//depot/k").who, owner.pid);

    Error e;
    LbrStatusEntry en = Entry("//depot/k");
    auto t = Table();
    EXPECT_EQ(t->Owner(en, &e), 2);
    EXPECT_EQ(t->BecomeOwner(en, &e), 0);
    EXPECT_EQ(t->Claim(en, -1, 0, 0, 0, &e), 2);
    LbrStatusEntry listed;
    EXPECT_EQ(t->Next(listed, &e), LS_ACTIVE);
    t->Unlock();

    // Done reported here while the live owner has it: cancelled.
    LbrStatusEntry done = Entry("//depot/k");
    EXPECT_EQ(t->Do(LS_DONE, done, &e), 0);
    EXPECT_EQ(Stored("//depot/k").status, LS_CANCELLED);
    Patch("//depot/k", "1.1", LS_ACTIVE, 0);

    owner.Kill9();
    EXPECT_EQ(t->Owner(en, &e), 0);
    EXPECT_EQ(t->Next(listed, &e), LS_NEW);   // an active row of a dead process lists as new
    EXPECT_EQ(t->Next(listed, &e), 2);
    LbrStatusEntry got;
    ASSERT_EQ(t->Claim(got, -1, 0, 0, 0, &e), 1);
    EXPECT_STREQ(got.file.Text(), "//depot/k");
    EXPECT_EQ(Stored("//depot/k").who, getpid());
    EXPECT_EQ(t->Owner(en, &e), 1);
    t->Unlock();
    EXPECT_TRUE(t->OwnedByMe(en, &e));
    ASSERT_FALSE(e.Test());
}

// A transfer whose process was killed: scheduled again (a replay that
// runs again after a restart), its row is due, not a restart that no one
// would end; a batch takes it, as it takes a dead owner's active and
// restart rows, and drops a cancelled one.
TEST_F(StatusTest, KilledTransfersAreDueAgainForBatches) {
    const char *files[] = {"//depot/b0", "//depot/b1", "//depot/b2", "//depot/b3"};
    for (const char *f : files) Queue(Entry(f));
    Owner owner([&] {
        std::unique_ptr<DbArray> rows(Table()->NewArray());
        Error e;
        return Table()->ClaimBatch(rows.get(), -1, 4, 0, 0, &e);
    });
    ASSERT_EQ(owner.result, 1);
    auto t = Table();
    Error e;
    // While the owner lives, scheduling again asks its transfer to start
    // over, and the row stays the owner's.
    LbrStatusEntry again = Entry("//depot/b0");
    ASSERT_EQ(t->Do(LS_NEW, again, &e), 1);
    EXPECT_EQ(Stored("//depot/b0").status, LS_RESTART);
    EXPECT_EQ(Stored("//depot/b0").who, owner.pid);
    Patch("//depot/b3", "1.1", LS_CANCELLED, 0);
    owner.Kill9();

    again = Entry("//depot/b1");
    ASSERT_EQ(t->Do(LS_NEW, again, &e), 1);
    EXPECT_EQ(Stored("//depot/b1").status, LS_NEW);
    std::unique_ptr<DbArray> rows(t->NewArray());
    ASSERT_EQ(t->ClaimBatch(rows.get(), -1, 10, 0, 0, &e), 1);
    std::set<std::string> taken;
    for (int i = 0; i < rows->Count(); i++)
        taken.insert(static_cast<const LbrStatusRow *>(rows->Get(i))->LSfile.Text());
    EXPECT_EQ(taken, (std::set<std::string>{"//depot/b0", "//depot/b1", "//depot/b2"}));
    EXPECT_EQ(Stored("//depot/b3").status, -1);
    for (const char *f : {"//depot/b0", "//depot/b1", "//depot/b2"}) {
        EXPECT_EQ(Stored(f).status, LS_ACTIVE) << f;
        EXPECT_EQ(Stored(f).who, getpid()) << f;
    }
    ASSERT_FALSE(e.Test());
}

TEST_F(StatusTest, RestartAndDoneStates) {
    auto t = Table();
    Error e;
    LbrStatusEntry en = Entry("//depot/r");
    ASSERT_EQ(t->Do(LS_ACTIVE, en, &e), 1);
    EXPECT_EQ(Stored("//depot/r").status, LS_ACTIVE);

    // Queued again while running: restart; its done report makes it new.
    ASSERT_EQ(t->Do(LS_NEW, en, &e), 1);
    EXPECT_EQ(Stored("//depot/r").status, LS_RESTART);
    ASSERT_EQ(t->Do(LS_DONE, en, &e), 1);
    EXPECT_EQ(Stored("//depot/r").status, LS_NEW);

    // A failed transfer: error state with the error kept, caller's error as it was.
    ASSERT_EQ(t->BecomeOwner(en, &e), 1);
    Error failed;
    failed.Set(MsgLbrSvc::RemoteNoDelete) << "//depot/r";
    EXPECT_EQ(t->Do(LS_DONE, en, &failed), 1);
    ASSERT_TRUE(failed.CheckId(MsgLbrSvc::RemoteNoDelete));
    EXPECT_EQ(failed.GetErrorCount(), 1);
    LbrStatusEntry s = Stored("//depot/r");
    EXPECT_EQ(s.status, LS_ERROR);
    ASSERT_TRUE(s.lastError.CheckId(MsgLbrSvc::RemoteNoDelete));
    EXPECT_STREQ(s.lastError.FindArg(StrRef("path"))->Text(), "//depot/r");

    // Retried: the error row is taken with one more retry, and done deletes it.
    ASSERT_EQ(t->BecomeOwner(en, &e), 1);
    EXPECT_EQ(Stored("//depot/r").retries, 1);
    ASSERT_EQ(t->Do(LS_DONE, en, &e), 1);
    EXPECT_EQ(Stored("//depot/r").status, -1);

    // The delete operation.
    Queue(Entry("//depot/gone"));
    LbrStatusEntry g = Entry("//depot/gone");
    EXPECT_EQ(t->Do(LS_DELETE, g, &e), 1);
    EXPECT_EQ(t->Do(LS_DELETE, g, &e), 0);
    ASSERT_FALSE(e.Test());
}

// A commit that fails (its page write refused) is the operation's failure:
// the result says nothing was written, e says why, the row is as before,
// and the handle works again once the disk does.
TEST_F(StatusTest, FailedCommitIsReportedAndChangesNothing) {
    BTFaultFiles files;
    BTFiles::SetDefault(&files);
    struct Reset {
        ~Reset() { BTFiles::SetDefault(nullptr); }
    } reset;
    using Op = std::function<int(LbrStatus &, LbrStatusEntry &, Error *)>;
    const Op claimBatch = [](LbrStatus &t, LbrStatusEntry &, Error *e) {
        std::unique_ptr<DbArray> rows(t.NewArray());
        int r = t.ClaimBatch(rows.get(), -1, 4, 0, 0, e);
        // Rows come back with a claim only.
        return rows->Count() == (r == 1 ? 1 : 0) ? r : -1;
    };
    struct Case {
        const char *file;
        int stored;   // -1: no row; else its state, owned by this process
        Op op;
        int failed, retried;
        bool kept = false;   // the caller's failure stays in e
    } cases[] = {
        {"//depot/queue", -1, [](LbrStatus &t, LbrStatusEntry &en, Error *e) { return t.Do(LS_NEW, en, e); }, 0, 1},
        {"//depot/done", LS_ACTIVE, [](LbrStatus &t, LbrStatusEntry &en, Error *e) { return t.Do(LS_DONE, en, e); }, 0,
         1},
        {"//depot/fail", LS_ACTIVE,
         [](LbrStatus &t, LbrStatusEntry &en, Error *e) {
             e->Set(MsgLbrSvc::RemoteNoDelete) << en.file;
             return t.Do(LS_DONE, en, e);
         },
         0, 1, true},
        {"//depot/delete", LS_NEW, [](LbrStatus &t, LbrStatusEntry &en, Error *e) { return t.Do(LS_DELETE, en, e); }, 0,
         1},
        {"//depot/request", -1, [](LbrStatus &t, LbrStatusEntry &en, Error *e) { return t.Request(en, e); }, 0, 1},
        {"//depot/take", LS_NEW, [](LbrStatus &t, LbrStatusEntry &en, Error *e) { return t.BecomeOwner(en, e); }, -1,
         1},
        {"//depot/claim", LS_NEW,
         [](LbrStatus &t, LbrStatusEntry &en, Error *e) { return t.Claim(en, -1, 0, 0, 0, e); }, 2, 1},
        {"//depot/batch", LS_NEW, claimBatch, 2, 1},
        {"//depot/unclaim", LS_ACTIVE, [](LbrStatus &t, LbrStatusEntry &en, Error *e) { return t.Unclaim(en, e); }, 0,
         1},
        {"//depot/reset", LS_ERROR,
         [](LbrStatus &t, LbrStatusEntry &, Error *e) { return t.ResetRetries(nullptr, nullptr, e); }, 0, 1},
    };
    const auto setUp = [&](const Case &c) {
        Error de;
        LbrStatusEntry gone = Entry(c.file);
        Table()->Do(LS_DELETE, gone, &de);
        ASSERT_FALSE(de.Test());
        if (c.stored < 0) return;
        Queue(Entry(c.file));
        if (c.stored != LS_NEW) Patch(c.file, "1.1", c.stored, 0);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        auto t = Table();
        // The operation's writes, counted where it works (twice: the second
        // finds the file grown as the failing run will): its last is the
        // commit's.
        int writes = 0;
        for (int round = 0; round < 2; ++round) {
            setUp(c);
            LbrStatusEntry en = Entry(c.file);
            Error e;
            const int before = files.writes;
            ASSERT_EQ(c.op(*t, en, &e), c.retried);
            writes = files.writes - before;
        }
        ASSERT_GT(writes, 0);
        setUp(c);
        LbrStatusEntry en = Entry(c.file);
        Error e;
        files.failWriteAt = files.writes + writes;
        EXPECT_EQ(c.op(*t, en, &e), c.failed);
        files.failWriteAt = 0;
        StrBuf text;
        e.Fmt(text);
        EXPECT_TRUE(e.Test());
        EXPECT_NE(strstr(text.Text(), "write"), nullptr) << text.Text();
        EXPECT_EQ(e.CheckId(MsgLbrSvc::RemoteNoDelete), c.kept) << text.Text();
        EXPECT_EQ(Stored(c.file).status, c.stored);

        e.Clear();
        en = Entry(c.file);
        EXPECT_EQ(c.op(*t, en, &e), c.retried);
        EXPECT_EQ(e.Test(), c.kept);
        EXPECT_NE(Stored(c.file).status, c.stored);
        Error de;
        LbrStatusEntry gone = Entry(c.file);
        t->Do(LS_DELETE, gone, &de);
        ASSERT_FALSE(de.Test());
    }
}

// A request writes a new row only where there is none: a transfer that a
// live process runs stays its own, whatever state it is in.
TEST_F(StatusTest, RequestLeavesAnExistingRowAlone) {
    struct Case {
        const char *file;
        int stored;   // -1: no row
        int wrote;
        int after;
    } cases[] = {
        {"//depot/none", -1, 1, LS_NEW},
        {"//depot/active", LS_ACTIVE, 0, LS_ACTIVE},
        {"//depot/error", LS_ERROR, 0, LS_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        if (c.stored >= 0) {
            Queue(Entry(c.file));
            Patch(c.file, "1.1", c.stored, 0, 1);   // pid 1 is alive and not us
        }
        LbrStatusEntry en = Entry(c.file);
        Error e;
        EXPECT_EQ(Table()->Request(en, &e), c.wrote);
        EXPECT_FALSE(e.Test());
        LbrStatusEntry row = Stored(c.file);
        EXPECT_EQ(row.status, c.after);
        EXPECT_EQ(row.who, c.stored >= 0 ? 1 : (int)getpid());
    }
}

TEST_F(StatusTest, ProgressInsideTheIntervalWritesNothingAndUnlocks) {
    ASSERT_TRUE(Tunables::SetValue(Tunables::Index(StrRef("lbr.stat.interval")), StrRef("10")));
    auto t = Table();
    Error e;
    LbrStatusEntry en = Entry("//depot/p");
    ASSERT_EQ(t->Do(LS_ACTIVE, en, &e), 1);
    t->ClearStats();
    EXPECT_EQ(t->Do(LS_ACTIVE, en, &e), 1);
    StrBuf line;
    ASSERT_TRUE(t->Stats(1, line));
    EXPECT_NE(strstr(line.Text(), "puts 0 "), nullptr) << line.Text();

    const DbTableDesc *d = GetRdbLbrDesc();
    std::string p = dir + "/rdb.lbr";
    DbTable other(p.c_str(), d->key, d->layout);
    EXPECT_TRUE(other.Lock(DbTable::WRITE, false, &e));
    other.Lock(DbTable::NONE, true, &e);
    ASSERT_FALSE(e.Test());
}

TEST_F(StatusTest, ClaimPrefersFewestRetries) {
    for (const char *f : {"//depot/a", "//depot/b", "//depot/c", "//depot/d"}) Queue(Entry(f));
    Patch("//depot/a", "1.1", LS_ERROR, 2);
    Patch("//depot/b", "1.1", LS_ERROR, 1);
    Patch("//depot/d", "1.1", LS_ERROR, 50);   // retries used up
    auto t = Table();
    Error e;
    std::vector<std::string> order;
    LbrStatusEntry en;
    while (t->Claim(en, -1, 0, 0, 0, &e) == 1) {
        order.push_back(en.file.Text());
        // Hand it to another live process, as a running transfer would be
        // (this process's own active rows count as free to claim again).
        Patch(en.file.Text(), "1.1", LS_ACTIVE, en.retries, getppid());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"//depot/c", "//depot/b", "//depot/a"}));
    EXPECT_EQ(Stored("//depot/b").retries, 2);
    EXPECT_EQ(Stored("//depot/d").status, LS_ERROR);

    // Resetting retries frees the used-up row; the pattern limits it.
    std::unique_ptr<DbArray> rows(t->NewArray());
    StrRef other("//other/...");
    EXPECT_EQ(t->ResetRetries(rows.get(), &other, &e), 0);
    StrRef mine("//depot/...");
    EXPECT_EQ(t->ResetRetries(rows.get(), &mine, &e), 1);
    ASSERT_EQ(rows->Count(), 1);
    EXPECT_EQ(Stored("//depot/d").status, LS_NEW);
    EXPECT_EQ(Stored("//depot/d").retries, 0);
    ASSERT_FALSE(e.Test());

    // One file named exactly; a name that is no file name is refused.
    Patch("//depot/d", "1.1", LS_ERROR, 50);
    StrRef exact("//depot/d");
    EXPECT_EQ(t->ResetRetries(rows.get(), &exact, &e), 1);
    StrRef bad("//depot/d@1");
    EXPECT_EQ(t->ResetRetries(rows.get(), &bad, &e), 0);
    EXPECT_TRUE(e.Test());
}

TEST_F(StatusTest, ResetRetriesMatchesLikeTheServersMaps) {
    // Pattern, case mode, whether //depot/Sub/File.c is reset.
    struct Case {
        const char *pattern;
        int caseMode;
        bool reset;
    } cases[] = {
        {"//depot/Sub/*.c", 0, true},
        {"//depot/*.c", 0, false},         // "*" stops at "/"
        {"//depot/....c", 0, true},        // "..." does not
        {"//depot/%%1/File.c", 0, true},   // a positional is a "*"
        {"//DEPOT/sub/...", 0, false},
        {"//DEPOT/sub/...", 1, true},   // folded as the server folds
        // clang-format off
        {"//depot/sub/*.C", 1, true},
        {"//depot/Sub/...c", 0, true},
        {"//depot/Sub/...h", 0, false},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        StrPtr::SetCaseFolding(c.caseMode);
        Queue(Entry("//depot/Sub/File.c"));
        Patch("//depot/Sub/File.c", "1.1", LS_ERROR, 50);
        auto t = Table();
        Error e;
        std::unique_ptr<DbArray> rows(t->NewArray());
        StrRef p(c.pattern);
        EXPECT_EQ(t->ResetRetries(rows.get(), &p, &e), c.reset ? 1 : 0);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(Stored("//depot/Sub/File.c").status, c.reset ? LS_NEW : LS_ERROR);
        StrPtr::SetCaseFolding(0);
    }
}

TEST_F(StatusTest, ClaimByChangeAndSize) {
    LbrStatusEntry small = Entry("//depot/s", "1.1", FullCopy, 7), big = Entry("//depot/t", "1.1", FullCopy, 8);
    big.size = 5000;
    Queue(small);
    Queue(big);
    auto t = Table();
    Error e;
    LbrStatusEntry en;
    EXPECT_EQ(t->Claim(en, 9, 0, 0, 0, &e), 2);
    EXPECT_EQ(t->Claim(en, -1, 0, 1000, 0, &e), 1);
    EXPECT_STREQ(en.file.Text(), "//depot/t");
    std::unique_ptr<DbArray> rows(t->NewArray());
    EXPECT_EQ(t->ClaimBatch(rows.get(), 8, 10, 0, 0, &e), 2);   // change 8's row is active now
    EXPECT_EQ(t->ClaimBatch(rows.get(), 7, 10, 0, 0, &e), 1);
    EXPECT_EQ(rows->Count(), 1);
}

TEST_F(StatusTest, OneArchiveRevisionsWaitForEachOther) {
    for (int type : {RcsText, FullCopy}) {
        std::string f = "//depot/rcs" + std::to_string(type);
        Queue(Entry(f, "1.3", type, type + 1));
        Queue(Entry(f, "1.4", type, type + 1));
        Owner owner([&] {
            LbrStatusEntry en = Entry(f, "1.3", type);
            Error e;
            return Table()->BecomeOwner(en, &e);
        });
        ASSERT_EQ(owner.result, 1);
        auto t = Table();
        Error e;
        LbrStatusEntry en;
        LbrStatusEntry r14 = Entry(f, "1.4", type);
        if (type == RcsText) {
            EXPECT_EQ(t->Claim(en, type + 1, 0, 0, 0, &e), 2);
            EXPECT_EQ(t->BecomeOwner(r14, &e), 0);
        } else {
            ASSERT_EQ(t->Claim(en, type + 1, 0, 0, 0, &e), 1);
            EXPECT_STREQ(en.rev.Text(), "1.4");
        }
        owner.Kill9();
    }
}

TEST_F(StatusTest, ReportLine) {
    LbrStatusEntry en = Entry("//depot/rep", "1.2");
    en.status = LS_ERROR;
    en.who = 4321;
    en.retries = 3;
    en.origin = 1;
    en.change = 0;
    en.size = 77;
    en.lastError.Set(MsgLbrSvc::RemoteNoDelete) << "//depot/rep";
    auto t = Table();
    Error out;
    t->Report(en, &out);
    ASSERT_TRUE(out.IsInfo());
    StrBuf text;
    out.Fmt(text, 0);
    std::string s = text.Text();
    EXPECT_EQ(s.rfind("//depot/rep 1.2 ", 0), 0u) << s;
    EXPECT_NE(s.find(" text+F error add "), std::string::npos) << s;
    EXPECT_NE(s.find(" 00000000000000000000000000000000 77 default "), std::string::npos) << s;
    EXPECT_NE(s.find(" 4321 "), std::string::npos) << s;
    EXPECT_NE(s.find(" 1 3 //depot/rep - can't delete remote file!"), std::string::npos) << s;
}

TEST_F(StatusTest, ProxyTableIsItsOwnFile) {
    StrRef d(dir.c_str());
    LbrStatus proxy(1, &d);
    LbrStatusEntry en = Entry("//depot/px");
    Error e;
    ASSERT_EQ(proxy.Do(LS_NEW, en, &e), 1);
    EXPECT_EQ(access((dir + "/pdb.lbr").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/rdb.lbr").c_str(), F_OK), 0);
    EXPECT_EQ(Stored("//depot/px").status, -1);   // not in the server's table
    EXPECT_EQ(proxy.TransferPending(en, &e), 1);
    proxy.RemoveTable(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_NE(access((dir + "/pdb.lbr").c_str(), F_OK), 0);
}

TEST_F(StatusTest, FillEntryFromHandle) {
    LbrBinary h(StrRef("/archive/file"), StrRef("1.5"));
    LbrStatusEntry en;
    en.size = 9;
    en.digest[3] = 1;
    LbrStatus::FillStatusEntry(&h, en);
    EXPECT_STREQ(en.rev.Text(), "1.5");
    EXPECT_EQ(en.size, -1);
    EXPECT_EQ(en.digest[3], 0);
    EXPECT_EQ(en.action, 0);
}

}   // namespace

// The table's figures go to the log under the command, from its process id
// on after the date, once they pass the tracking level's thresholds.
TEST_F(StatusTest, TrackingReportUnderTheCommand) {
    std::unique_ptr<LbrStatus> st = Table();
    for (int i = 0; i < 3; i++) {
        LbrStatusEntry en = Entry("//depot/t" + std::to_string(i));
        Error e;
        st->Do(LS_NEW, en, &e);
        ASSERT_FALSE(e.Test());
    }
    st->Unlock();
    ScratchDir logs("q9lbrtrack");
    ErrorLog log("Tracking");
    log.SetLog(logs.Path("log").c_str());
    const StrRef command("tester@ws 127.0.0.1 [q9/1] 'user-pull' pid 4242 user-pull -i 1");
    // Level 0 is no tracking; at level 3 three rows pass no threshold.
    for (int level : {0, 3}) st->ReportTracking(level, command, log);
    EXPECT_EQ(logs.Read("log"), "") << "nothing below the thresholds";
    st->ReportTracking(1, command, log);
    const std::string text = logs.Read("log");
    EXPECT_NE(text.find(" pid 4242 user-pull -i 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("tester@ws"), std::string::npos) << text;
    EXPECT_NE(text.find("rdb.lbr"), std::string::npos) << text;
    EXPECT_NE(text.find("puts 3"), std::string::npos) << text;
}
