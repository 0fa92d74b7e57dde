// The parallel file-transfer planner: option texts and the decision, the
// queue written out under the sender's owner row, and batches taken and
// deleted by transmit commands, also by several processes at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dmc/submit/dmparallel.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"
#include "sys/process.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

// Collects debug lines in the order they come. The object lives on the test's stack, so a test
// calls Uninstall before it goes out of scope.
struct Capture : Q9DebugConfig {
    void Output(const StrPtr &line) override { lines.push_back(line.Text()); }
    std::vector<std::string> lines;
};

// Tunables set for one test, put back after it.
struct Tuned {
    // Values are set in list order, so a later pair for the same tunable wins.
    explicit Tuned(std::vector<std::pair<int, const char *>> values) {
        for (auto &[row, v] : values) Tunables::SetValue(row, StrRef(v));
    }
    // This resets every tunable, not just the listed ones, so values a test sets later with
    // SetValue are put back too. For the same reason two of these must not be nested.
    ~Tuned() { Tunables::ResetAll(); }
};

// Each row of the table is one call of Setup: the option text and tunables go in, and the return
// value, error text, settings and debug lines are compared.
TEST(ParallelPlanner, OptionTextsAndTheDecision) {
    struct Case {
        const char *text;   // null: no option given
        bool clientSend;
        int kind;
        const char *handle;
        const char *max, *syncThreads;   // syncThreads null: unset
        const char *usage;               // "" when the text is good
        // A good text can still leave the planner off: "0" sets no usage error, yet enabled is
        // false.
        bool enabled;
        int threads, batch;
        long long batchSize;
        int min;
        long long minSize;
        std::vector<std::string> lines;   // at dmc 3, without the planner's level-2 and -3 lines
    };
    // The two usage texts differ because a planner made with clientSend true refuses batchsize and
    // minsize, as the rows for "t=2,batchsize=100" and "minsize=100" show.
    const char *send = "Usage: threads=N,batch=N,batchsize=N,min=N,minsize=N";
    const char *recv = "Usage: threads=N,batch=N,min=N";
    // An option left out takes its default: batch 8, batchsize 524288, min 9, minsize 589824. A
    // planner that ends up off reports 0 for these four but keeps the thread count it had read, as
    // "threads=2,batch=0" does with 2. Names may be shortened, so "batchs" and "m" work, while
    // "threadsx" is unknown. The text outranks the thread tunable: "0" turns the planner off
    // although the tunable says 3, and only a null text takes the 3.
    const std::vector<Case> cases = {
        {"4", false, 1, "sync", "10", nullptr, "", true, 4, 8, 524288, 9, 589824, {}},
        {"0", false, 1, "sync", "10", "3", "", false, 0, 0, 0, 0, 0, {}},
        {nullptr, false, 1, "sync", "10", "3", "", true, 3, 8, 524288, 9, 589824, {}},
        {"t=3,b=2", false, 1, "sync", "10", nullptr, "", true, 3, 2, 524288, 9, 589824, {}},
        {"threads=2,batchs=100,mins=5", false, 1, "sync", "10", nullptr, "", true, 2, 8, 100, 9, 5, {}},
        {"threads=2,batch=0", false, 1, "sync", "10", nullptr, send, false, 2, 0, 0, 0, 0, {}},
        {"threads=2,min=0", false, 1, "sync", "10", nullptr, send, false, 2, 0, 0, 0, 0, {}},
        {"threads=2,min=-1", false, 1, "sync", "10", nullptr, send, false, 2, 0, 0, 0, 0, {"-1 is not a number\n"}},
        {"threads", false, 1, "sync", "10", nullptr, send, false, 0, 0, 0, 0, 0, {}},
        {"thread=2", false, 1, "sync", "10", nullptr, "", true, 2, 8, 524288, 9, 589824, {}},
        {"threadsx=2", false, 1, "sync", "10", nullptr, send, false, 0, 0, 0, 0, 0, {"threadsx=2 (len 8) unknown\n"}},
        {"t=2,batchsize=100",
         true,
         2,
         "submit",
         "10",
         nullptr,
         recv,
         false,
         2,
         0,
         0,
         0,
         0,
         {"batchsize=100 (len 9) unknown\n"}},
        {"minsize=100",
         true,
         2,
         "submit",
         "10",
         nullptr,
         recv,
         false,
         0,
         0,
         0,
         0,
         0,
         {"minsize=100 (len 7) unknown\n"}},
        {"t=2,b=2,m=2", true, 2, "submit", "10", nullptr, "", true, 2, 2, 524288, 2, 589824, {}},
        {"8",
         false,
         1,
         "sync",
         "2",
         nullptr,
         "",
         true,
         2,
         8,
         524288,
         9,
         589824,
         {"sync thread count exceeds net.parallel.max: setting to 2\n"}},
        {"4",
         false,
         1,
         "sync",
         "0",
         nullptr,
         "",
         false,
         4,
         0,
         0,
         0,
         0,
         {"Parallel transmission cancelled: net.parallel.max must be set > 0.\n"}},
        {"4", true, 2, "shelve", "0", nullptr, "", false, 4, 0, 0, 0, 0, {}},
    };
    DmFixture f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        // Built anew for each case, so a thread tunable set by one case is gone before the next
        // one runs.
        Tuned t({{TN_NET_PARALLEL_MAX, c.max}, {DT_DMC, "3"}});
        if (c.syncThreads) Tunables::SetValue(TN_NET_PARALLEL_THREADS, StrRef(c.syncThreads));
        Capture cap;
        cap.Install();
        DmParallelSendData p(f.dm.get(), c.clientSend);
        StrRef text(c.text ? c.text : "");
        Error e;
        const int ok = p.Setup(c.text ? &text : nullptr, c.handle, true, c.kind, &e);
        Q9DebugConfig::Uninstall();
        // Setup returns 0 only for a bad text; being switched off by the text or by the maximum
        // still returns 1.
        EXPECT_EQ(ok, *c.usage ? 0 : 1);
        EXPECT_EQ(ErrorText(e), c.usage);
        EXPECT_EQ(p.Enabled(), c.enabled);
        EXPECT_EQ(p.Threads(), c.threads);
        EXPECT_EQ(p.Batch(), c.batch);
        EXPECT_EQ(p.BatchSize(), c.batchSize);
        EXPECT_EQ(p.Min(), c.min);
        EXPECT_EQ(p.MinSize(), c.minSize);
        std::vector<std::string> said;
        // rfind with position 0 returns 0 only when the line starts with the prefix, so a line is
        // kept when it starts with neither. "Parallel transmission cancelled" stays, because it
        // differs from the second prefix after "transmission".
        for (const std::string &l : cap.lines)
            if (l.rfind("Parallel: ", 0) && l.rfind("Parallel transmission for task", 0)) said.push_back(l);
        EXPECT_EQ(said, c.lines);
    }
}

TEST(ParallelPlanner, SizeChecksThreadLimitsAndVariables) {
    DmFixture f;
    Tuned t({{TN_NET_PARALLEL_MAX, "10"}});
    DmParallelSendData p(f.dm.get(), false);
    // Sets a minimum of 3 files and 1000 bytes, the two limits that the estimates below fall on
    // either side of.
    StrRef text("t=6,m=3,mins=1000,batchs=4096");
    Error e;
    ASSERT_EQ(p.Setup(&text, "sync", true, 1, &e), 1) << ErrorText(e);
    // Enough bytes at 5000, but only 2 files of the 3 needed.
    NetworkEstimates small;
    small.filesAdded = 2;
    small.bytesAdded = 5000;
    // Added and updated files count together, so 2 + 1 meets the file minimum, while 999 bytes are
    // one short.
    NetworkEstimates light;
    light.filesAdded = 2;
    light.filesUpdated = 1;
    light.bytesUpdated = 999;
    // One added byte brings the total to 1000, so a total equal to the minimum is enough.
    NetworkEstimates big = light;
    big.bytesAdded = 1;
    EXPECT_FALSE(p.BigEnough(small, false));
    EXPECT_FALSE(p.BigEnough(light, false));
    // With true the byte minimum no longer counts, and three files are enough.
    EXPECT_TRUE(p.BigEnough(light, true));
    EXPECT_TRUE(p.BigEnough(big, false));
    // BigEnough only answers the question; CheckSize below is the call that switches the planner
    // off.
    EXPECT_TRUE(p.Enabled());
    // The second number is taken off the first: 5 - 1 = 4, which lowers the 6 threads asked for.
    p.LimitThreads(5, 1);
    EXPECT_EQ(p.Threads(), 4);
    StrBufDict vars;
    // Called after LimitThreads, so "peer" carries the lowered 4 and not 6. "blockCount" is the
    // default 8, because the text names no batch.
    p.SetVariables(&vars);
    EXPECT_EQ(std::string(vars.GetVar("token")->Text()), std::to_string(Process::GetPid()));
    EXPECT_EQ(std::string(vars.GetVar("blockCount")->Text()), "8");
    EXPECT_EQ(std::string(vars.GetVar("peer")->Text()), "4");
    EXPECT_EQ(std::string(vars.GetVar("scanSize")->Text()), "4096");
    EXPECT_FALSE(vars.GetVar("clientSend"));
    // Even with true the file minimum holds, and two files are too few.
    p.CheckSize(small, true);
    EXPECT_FALSE(p.Enabled());
    // Once off, the planner stays off whatever limit is applied.
    p.LimitThreads(3, 2);
    EXPECT_FALSE(p.Enabled());

    DmParallelSendData r(f.dm.get(), true);
    StrRef four("4");
    ASSERT_EQ(r.Setup(&four, "submit", true, 2, &e), 1);
    // 3 - 2 leaves a single thread, and that turns the planner off.
    r.LimitThreads(3, 2);
    EXPECT_FALSE(r.Enabled());
    StrBufDict rv;
    // A client-send planner gives "clientSend" and no "scanSize", the reverse of the planner
    // above.
    r.SetVariables(&rv);
    EXPECT_TRUE(rv.GetVar("clientSend"));
    EXPECT_FALSE(rv.GetVar("scanSize"));
    // Not capable: off, and nothing queued.
    DmParallelSendData old(f.dm.get(), false);
    // The false argument makes the planner unavailable without an error: Setup still returns 1, so
    // callers have to ask Enabled.
    ASSERT_EQ(old.Setup(&four, "sync", false, 1, &e), 1);
    EXPECT_FALSE(old.Enabled());
    DmrRev rev;
    EXPECT_FALSE(old.Queue(rev, 0, 0, StrRef("//ws/a"), 1, &e));
}

// A sender's queue of files with the given sizes, written out.
void QueueFiles(DmParallelSendData &p, const std::vector<int64_t> &sizes) {
    // The order is Setup, SetOwner, Queue for each file, then Flush. The ASSERT macros return from
    // this helper only, so the calling test goes on after a failure here.
    StrRef text("4");
    Error e;
    ASSERT_EQ(p.Setup(&text, "sync", true, 1, &e), 1) << ErrorText(e);
    p.SetOwner(StrRef("alice"), StrRef("ws"));
    for (size_t i = 0; i < sizes.size(); i++) {
        DmrRev rev;
        // Files are numbered from 1, matching the sequence numbers the tests expect back.
        std::string n = std::to_string(i + 1);
        rev.REdfile.Set(("//depot/f" + n).c_str());
        rev.RErev = 3;
        rev.REtype = 0x1;
        rev.REchange = 12;
        rev.REdate = 1000;
        rev.REmodtime = 999;
        rev.REdigest[0] = 0xab;
        rev.REsize = sizes[i];
        rev.REafile.Set(("//depot/f" + n).c_str());
        rev.REarev.Set("1.12");
        rev.REatype = 0x1;
        unsigned char second[16] = {7};
        // The flags 0x6, client type 0x3 and have revision 2 differ from the type 0x1 and revision
        // 3 in the row, so a mixed-up field shows when it is fetched.
        ASSERT_TRUE(p.Queue(rev, 0x6, 0x3, StrRef(("//ws/f" + n).c_str()), 2, second, &e));
    }
    p.Flush(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

// Plays one transmit command with a planner of its own, so what it gets comes from the table and
// not from the sender's memory. A null batch or size is passed on as null, which is not the same
// as an empty text.
std::vector<int> Take(Dm *dm, const StrPtr &task, const char *batch, const char *size, const char *user = "alice",
                      const char *client = "ws") {
    DmParallelSendData t(dm, false);
    t.SetOwner(StrRef(user), StrRef(client));
    StrRef b(batch ? batch : ""), s(size ? size : "");
    Error e;
    std::vector<int> seqs;
    // A refused batch gives an empty list, which callers read as nothing left or not theirs.
    if (!t.GetBatch(&task, batch ? &b : nullptr, size ? &s : nullptr, &e)) return seqs;
    DmParallelSendItem item;
    while (t.Fetch(item, &e)) seqs.push_back(item.sequence);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return seqs;
}

TEST(ParallelPlanner, BatchesBySizeAndCount) {
    DmFixture f;
    Tuned t({{TN_NET_PARALLEL_MAX, "10"}});
    DmParallelSendData p(f.dm.get(), false);
    QueueFiles(p, {60, 60, 60, 5, 5});
    StrNum task(p.TaskId());
    // The row that reaches the byte limit is the batch's last.
    EXPECT_EQ(Take(f.dm.get(), task, "10", "100"), (std::vector<int>{1, 2}));
    // A batch of "0" still takes one row, so a transmit command moves forward.
    EXPECT_EQ(Take(f.dm.get(), task, "0", nullptr), (std::vector<int>{3}));
    Capture cap;
    // The debug level is raised for the next call only, to catch the line about the missing batch
    // size.
    Tunables::SetValue(DT_DMC, StrRef("3"));
    cap.Install();
    EXPECT_EQ(Take(f.dm.get(), task, nullptr, nullptr), (std::vector<int>{4}));
    Q9DebugConfig::Uninstall();
    Tunables::SetValue(DT_DMC, StrRef("0"));
    EXPECT_NE(std::find(cap.lines.begin(), cap.lines.end(), "Strange batch size NULL, assuming 1\n"), cap.lines.end());
    // Ten are asked for and one is left, so a short batch is no error.
    EXPECT_EQ(Take(f.dm.get(), task, "10", nullptr), (std::vector<int>{5}));
    EXPECT_TRUE(Take(f.dm.get(), task, "10", nullptr).empty());
    // No task: nothing.
    DmParallelSendData none(f.dm.get(), false);
    Error e;
    EXPECT_FALSE(none.GetBatch(nullptr, nullptr, nullptr, &e));
    // Clearing the task also removes the owner row, which is why the table ends up empty.
    p.ClearTask(&e);
    EXPECT_TRUE(DmTableRows(*f.dm, TBL_SENDQ).empty());
}

TEST(ParallelPlanner, FetchGivesTheQueuedRow) {
    DmFixture f;
    Tuned t({{TN_NET_PARALLEL_MAX, "10"}});
    DmParallelSendData p(f.dm.get(), false);
    QueueFiles(p, {42});
    DmParallelSendData x(f.dm.get(), false);
    x.SetOwner(StrRef("alice"), StrRef("ws"));
    StrNum task(p.TaskId());
    Error e;
    // With neither count nor size given, the batch is one row.
    ASSERT_TRUE(x.GetBatch(&task, nullptr, nullptr, &e)) << ErrorText(e);
    DmParallelSendItem it;
    ASSERT_TRUE(x.Fetch(it, &e));
    EXPECT_EQ(std::string(it.have.HAcfile.Text()), "//ws/f1");
    EXPECT_EQ(std::string(it.have.HAdfile.Text()), "//depot/f1");
    // This is the have revision passed to Queue, not the revision 3 being sent.
    EXPECT_EQ(it.have.HArev, 2);
    EXPECT_EQ(it.rev.RErev, 3);
    EXPECT_EQ(it.rev.REchange, 12);
    EXPECT_EQ(it.rev.REdate, 1000);
    EXPECT_EQ(it.rev.REmodtime, 999);
    EXPECT_EQ(it.rev.REdigest[0], 0xab);
    EXPECT_EQ(it.rev.REsize, 42);
    EXPECT_EQ(std::string(it.rev.REarev.Text()), "1.12");
    EXPECT_EQ(std::string(it.handle.Text()), "sync");
    EXPECT_EQ(it.flags, 0x6);
    EXPECT_EQ(it.clientType, 0x3);
    EXPECT_EQ(it.secondDigest[0], 7);
    EXPECT_EQ(it.taskId, p.TaskId());
    // The batch held one row, so the second Fetch reports the end.
    EXPECT_FALSE(x.Fetch(it, &e));
}

// The rows of a task go only to a transmit command of the sender's user
// and client; anyone else's leaves them all in place.
TEST(ParallelPlanner, AnotherOwnerTakesNothing) {
    DmFixture f;
    Tuned t({{TN_NET_PARALLEL_MAX, "10"}});
    DmParallelSendData p(f.dm.get(), false);
    QueueFiles(p, {1, 1, 1});
    StrNum task(p.TaskId());
    EXPECT_TRUE(Take(f.dm.get(), task, "10", nullptr, "mallory", "ws").empty());
    EXPECT_TRUE(Take(f.dm.get(), task, "10", nullptr, "alice", "other").empty());
    // Three queued files and the sender's owner row make four.
    EXPECT_EQ(DmTableRows(*f.dm, TBL_SENDQ).size(), 4u);
    EXPECT_EQ(Take(f.dm.get(), task, "10", nullptr), (std::vector<int>{1, 2, 3}));
}

// Eight transmit processes over one task: every row goes to exactly one.
TEST(ParallelPlanner, ProcessesNeverShareARow) {
    DmFixture f;
    Tuned t({{TN_NET_PARALLEL_MAX, "10"}});
    DmParallelSendData p(f.dm.get(), false);
    // Taken seven at a time, 1000 rows make 142 full batches and one of 6, so a short last batch
    // is covered too.
    QueueFiles(p, std::vector<int64_t>(1000, 10));
    const std::string task = std::to_string(p.TaskId());
    std::string root = f.root.dir;
    std::vector<std::pair<pid_t, int>> kids;
    for (int k = 0; k < 8; k++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Empties the stdio buffers first, so that a child does not inherit pending text it could
        // print a second time.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::string out;
            {
                // Each child opens the database itself instead of using the parent's object across
                // fork. The inner block closes it before _exit, which runs no destructors.
                Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
                StrRef tt(task.c_str());
                while (true) {
                    std::vector<int> got = Take(&dm, tt, "7", nullptr);
                    if (got.empty()) break;
                    for (int s : got) out += std::to_string(s) + "\n";
                }
            }
            // The numbers 1 to 1000 with their newlines take 3893 bytes, so one child's list fits
            // in a pipe even if it took every row. _exit keeps the child from running the parent's
            // fixture teardown or the remaining tests.
            if (write(fds[1], out.data(), out.size()) != (ssize_t)out.size()) _exit(2);
            _exit(0);
        }
        // The parent must close its write end, or the read loop below would never see the end of
        // the data. It also keeps later children from inheriting it.
        close(fds[1]);
        kids.emplace_back(pid, fds[0]);
    }
    std::vector<int> all;
    // Each pipe is read to its end before waitpid, so a child cannot be stuck on a full pipe while
    // the parent waits for it.
    for (auto [pid, fd] : kids) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
        close(fd);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        size_t at = 0;
        while (at < text.size()) {
            // Every number is written with its newline, so find succeeds for each line of a
            // complete text.
            size_t nl = text.find('\n', at);
            all.push_back(std::stoi(text.substr(at, nl - at)));
            at = nl + 1;
        }
    }
    // Which child got which row varies from run to run, so only the sorted union is compared: a
    // row taken twice shows as a repeat and a lost one as a gap.
    std::sort(all.begin(), all.end());
    std::vector<int> want(1000);
    for (int i = 0; i < 1000; i++) want[(size_t)i] = i + 1;
    EXPECT_EQ(all, want);
    // Only the owner row stays, until the sender clears its task.
    EXPECT_EQ(DmTableRows(*f.dm, TBL_SENDQ).size(), 1u);
    Error e;
    p.ClearTask(&e);
    EXPECT_TRUE(DmTableRows(*f.dm, TBL_SENDQ).empty());
}

}   // namespace
