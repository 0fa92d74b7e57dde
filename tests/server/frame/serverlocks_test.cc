// Server locks: lock-file paths and contents, util-linux flock(1) as the
// outside peer, the order and count rules, marks and kept locks, the
// disabled set, forked workers contending for one lock, and lock timing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/configurables.h"
#include "support/tunables.h"

namespace {

const StrRef kMeta("meta");
const StrRef kEntity("clientEntity");

bool Exists(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

// A lock set over a scratch directory (an absolute lock directory, so the
// tests need not change directory).
struct LockFixture : ::testing::Test {
    ScratchDir scratch{"q9locks"};
    std::string dir = scratch.Path("server.locks");
    ServerSettings settings;

    void SetUp() override {
        Error e;
        settings.Set(StrRef("server.locks.dir"), StrRef(dir.c_str()), &e);
        ASSERT_FALSE(e.Test());
    }
    void TearDown() override {
        Tunables::UnsetAll();
        StrPtr::SetCaseFolding(0);
    }

    std::unique_ptr<ServerLocks> NewSet() { return std::make_unique<ServerLocks>(settings); }
    std::string Path(const char *type, const char *name) {
        StrBuf esc, p;
        ServerLockFile::EscapeName(StrRef(name), esc);
        ServerLockFile::LockPath(StrRef(dir.c_str()), StrRef(type), esc, p);
        return p.Text();
    }
    // Exit status of flock(1) trying a lock without waiting.
    int FlockTry(const std::string &path, const char *mode) {
        return RunShell(std::string("flock -n ") + mode + " '" + path + "' true");
    }
};

// A process holding a lock through flock(1) until it is killed: the shell
// opens the file, flock(1) locks that descriptor, and the shell becomes a
// sleep that is then the lock's only holder. flock(1) shares the lock
// while it lives, and it can be seen locked before flock(1) has exited:
// the holder is ready only once the shell is the sleep, so that killing it
// frees the lock.
struct FlockHolder {
    pid_t pid = -1;
    FlockHolder(const std::string &path, const char *mode) {
        std::string script = "exec 9<>'" + path + "'; flock " + mode + " 9 || exit 1; exec sleep 60";
        pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
            _exit(127);
        }
        const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
        for (int i = 0; i < 2000 && ReadFileBytes(comm) != "sleep\n"; ++i) usleep(5000);
        EXPECT_EQ(ReadFileBytes(comm), "sleep\n") << "the lock holder did not start";
    }
    ~FlockHolder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Polls until a probe of the lock set sees the lock taken by someone
// (bounded; no timing is asserted).
bool WaitTaken(ServerLocks &s, const StrPtr &type, const StrPtr &name) {
    for (int i = 0; i < 2000; ++i) {
        Error e;
        if (!s.TestLock(type, name, 1, &e)) return true;
        usleep(5000);
    }
    return false;
}

}   // namespace

TEST_F(LockFixture, LockFilesLieWhereTheNameAndBucketSayAndHoldTheMarker) {
    auto s = NewSet();
    Error e;
    s->LockDbExclusive(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(ReadFileBytes(dir + "/meta/db"), "Varnholt lockfile");
    s->Lock(kEntity, StrRef("ws1"), 1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string p = dir + "/clientEntity/8,d/ws1";
    EXPECT_EQ(Path("clientEntity", "ws1"), p);
    EXPECT_EQ(ReadFileBytes(p), "Varnholt lockfile");
    s->UnlockAll(&e);
    EXPECT_FALSE(e.Test());
    // Files stay after release; the OS lock, not the file, decides.
    EXPECT_TRUE(Exists(p));
    s->Lock(kEntity, StrRef("ws1"), 1, &e);
    s->Unlock(kEntity, StrRef("ws1"), 1, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists(p));
}

// An exclusive lock leaves exactly the marker in its file whatever the file
// held, and moves the file's time to now (the client backup reads it as the
// workspace's last use), also when the marker is there already; a shared
// lock leaves both as they are.
TEST_F(LockFixture, AnExclusiveLockLeavesTheMarkerAndTheTimeOfTheLock) {
    const std::string p = Path("clientEntity", "ws2");
    const struct {
        const char *what;
        std::string before;
    } cases[] = {
        {"the marker", "Varnholt lockfile"},
        {"nothing", ""},
        {"other bytes of the marker's length", "Varnholt LOCKFILE"},
        {"the marker and more", "Varnholt lockfile and a tail"},
        {"a prefix of the marker", "Varnholt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto s = NewSet();
            Error e;
            s->Lock(kEntity, StrRef("ws2"), 1, &e);   // makes the directories
            s->UnlockAll(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        WriteFileBytes(p, c.before);
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
        struct stat sb;

        auto shared = NewSet();
        Error e;
        shared->Lock(kEntity, StrRef("ws2"), 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(ReadFileBytes(p), c.before);
        ASSERT_EQ(stat(p.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mtim.tv_sec, 1000000000);
        shared->UnlockAll(&e);

        const time_t start = time(nullptr);
        auto s = NewSet();
        s->Lock(kEntity, StrRef("ws2"), 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(ReadFileBytes(p), "Varnholt lockfile");
        ASSERT_EQ(stat(p.c_str(), &sb), 0);
        EXPECT_GE(sb.st_mtim.tv_sec, start);
        int64_t ns = 0;
        EXPECT_TRUE(s->LockTimestamp(kEntity, StrRef("ws2"), ns, &e));
        EXPECT_GE(ns / 1000000000, (int64_t)start);
        s->UnlockAll(&e);
        EXPECT_FALSE(e.Test());
    }
}

TEST_F(LockFixture, PathsOfEscapedCutAndUnbucketedNames) {
    std::string longName(200, 'x');
    struct Case {
        const char *type;
        std::string name;
        int buckets;
        std::string want;
    } cases[] = {
        // clang-format off
        {"clientEntity", "ws1", 99, "/clientEntity/8,d/ws1"},
        {"meta", "db", 99, "/meta/db"},
        {"clients", "ws1", 0, "/clients/ws1"},
        {"labels", "a.b/c", 0, "/labels/a%2Eb%2Fc"},
        {"change", "x:y|z=1;2?\"\\[]<>+%", 0, "/change/x%3Ay%7Cz%3D1%3B2%3F%22%5C%5B%5D%3C%3E%2B%25"},
        {"refs", std::string("a\tb\x01") + "\xc3\xa9", 0, "/refs/a_b_\xc3\xa9"},
        {"labels", longName, 0, "/labels/" + std::string(128, 'x')},
        {"labels", std::string(60, 'x') + ".", 0, "/labels/" + std::string(60, 'x') + "%2E"},
        // clang-format on
    };
    for (const Case &c : cases) {
        Tunables::SetList(StrRef(("spec.hashbuckets=" + std::to_string(c.buckets)).c_str()));
        EXPECT_EQ(Path(c.type, c.name.c_str()), dir + c.want) << c.name;
        auto s = NewSet();
        Error e;
        s->Lock(StrRef(c.type), StrRef(c.name.c_str()), 1, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_TRUE(Exists(dir + c.want)) << c.want;
    }
    // Two long names alike in their first 128 escaped bytes share one lock.
    Tunables::SetList(StrRef("spec.hashbuckets=0"));
    auto a = NewSet(), b = NewSet();
    Error e;
    a->Lock(StrRef("labels"), StrRef((std::string(130, 'y') + "1").c_str()), 1, &e);
    EXPECT_FALSE(b->TestLock(StrRef("labels"), StrRef((std::string(130, 'y') + "2").c_str()), 0, &e));
}

TEST_F(LockFixture, FlockSeesTheWorkersLocks) {
    auto s = NewSet();
    Error e;
    s->LockDbExclusive(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string db = dir + "/meta/db";
    EXPECT_EQ(FlockTry(db, "-s"), 1);
    s->UnlockDb(&e);
    EXPECT_EQ(FlockTry(db, "-s"), 0);
    s->LockDbShared(&e);
    EXPECT_EQ(FlockTry(db, "-s"), 0);
    EXPECT_EQ(FlockTry(db, "-x"), 1);
    s->UnlockDb(&e);
    EXPECT_EQ(FlockTry(db, "-x"), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(LockFixture, LockStateAnswersForAnOutsideHolder) {
    auto s = NewSet();
    Error e;
    // Create the file first so flock(1) and the set use one inode.
    s->Lock(kEntity, StrRef("ws1"), 0, &e);
    s->UnlockAll(&e);
    std::string p = Path("clientEntity", "ws1");
    EXPECT_EQ(s->LockState(kEntity, StrRef("ws1"), &e), DbLockMode::None);
    {
        FlockHolder h(p, "-x");
        ASSERT_TRUE(WaitTaken(*s, kEntity, StrRef("ws1")));
        EXPECT_EQ(s->LockState(kEntity, StrRef("ws1"), &e), DbLockMode::Write);
    }
    {
        FlockHolder h(p, "-s");
        ASSERT_TRUE(WaitTaken(*s, kEntity, StrRef("ws1")));
        EXPECT_EQ(s->LockState(kEntity, StrRef("ws1"), &e), DbLockMode::Read);
        // A shared holder lets another shared lock in, without waiting.
        EXPECT_TRUE(s->TestLock(kEntity, StrRef("ws1"), 0, &e));
    }
    EXPECT_EQ(s->LockState(kEntity, StrRef("ws1"), &e), DbLockMode::None);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // The probes leave the held list alone.
    EXPECT_EQ(s->HeldCount(), 0);
}

TEST_F(LockFixture, OrderViolationIsFatalAndTakesNothing) {
    auto s = NewSet();
    Error e;
    s->LockDbShared(&e);
    s->Lock(StrRef("clients"), StrRef("ws1"), 1, &e);
    ASSERT_TRUE(e.IsFatal());
    EXPECT_TRUE(e.CheckId(MsgServerLocks::OrderFailure));
    EXPECT_EQ(ErrorText(e), "Server locking failure: clients ws1 1 locked after 3!");
    EXPECT_EQ(s->HeldCount(), 1);
    EXPECT_EQ(FlockTry(Path("clients", "ws1"), "-x"), 0);
    // Once the higher lock is given back the lower one may be taken.
    e.Clear();
    s->UnlockDb(&e);
    EXPECT_EQ(s->HighestOrder(), 0);
    s->Lock(StrRef("clients"), StrRef("ws1"), 1, &e);
    s->LockDbShared(&e);
    s->Lock(StrRef("refs"), StrRef("anything"), 1, &e);   // unordered
    s->Lock(kEntity, StrRef("ws1"), 1, &e);
    s->Lock(StrRef("change"), StrRef("12"), 1, &e);
    EXPECT_TRUE(e.CheckId(MsgServerLocks::OrderFailure));
    EXPECT_EQ(ErrorText(e), "Server locking failure: change 12 2 locked after 4!");
    StrBuf held;
    s->ReportLocks(held);
    EXPECT_STREQ(held.Text(), "clientEntity/ws1(W),refs/anything(W),meta/db(R),clients/ws1(W)");
}

TEST_F(LockFixture, EntityCountsMarksAndKeptLocks) {
    auto s = NewSet(), other = NewSet();
    Error e;
    // An entity lock taken twice stays until the second unlock.
    s->Lock(kEntity, StrRef("ws1"), 1, &e);
    s->Lock(kEntity, StrRef("WS1"), 1, &e);   // found ignoring case
    EXPECT_EQ(s->Find(kEntity, StrRef("ws1"), nullptr)->RefCount(), 2);
    s->Unlock(kEntity, StrRef("ws1"), 0, &e);
    EXPECT_FALSE(other->TestLock(kEntity, StrRef("ws1"), 0, &e));
    s->Unlock(kEntity, StrRef("ws1"), 0, &e);
    EXPECT_TRUE(other->TestLock(kEntity, StrRef("ws1"), 0, &e));
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    // Any other lock may be held once.
    s->LockCommitExclusive(&e);
    s->LockCommitExclusive(&e);
    EXPECT_TRUE(e.CheckId(MsgServerLocks::AlreadyLocked));
    EXPECT_EQ(ErrorText(e), "Resource meta#commit is already locked!");
    e.Clear();
    s->MarkLocked(kMeta, StrRef("commit"), &e);
    s->LockCommitExclusive(&e);
    s->UnlockCommit(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(other->TestLock(kMeta, StrRef("commit"), 0, &e));
    s->UnlockAll(&e);
    EXPECT_TRUE(other->TestLock(kMeta, StrRef("commit"), 0, &e));

    // A kept lock outlives UnlockAll, not ReleaseAll(true).
    s->LockJournalShared(&e);
    s->KeepHeld(kMeta, StrRef("journal"), &e);
    s->LockDbShared(&e);
    s->UnlockAll(&e);
    EXPECT_EQ(s->HeldCount(), 1);
    EXPECT_FALSE(other->TestLock(kMeta, StrRef("journal"), 1, &e));
    s->ReleaseAll(true, &e);
    EXPECT_EQ(s->HeldCount(), 0);
    EXPECT_TRUE(other->TestLock(kMeta, StrRef("journal"), 1, &e));

    // The destructor gives back kept locks too.
    s->LockJournalExclusive(&e);
    s->KeepHeld(kMeta, StrRef("journal"), &e);
    s.reset();
    EXPECT_TRUE(other->TestLock(kMeta, StrRef("journal"), 1, &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(LockFixture, UnlockingWhatIsNotHeld) {
    auto s = NewSet();
    Error e;
    s->Unlock(StrRef("labels"), StrRef("a.b"), 0, &e);
    EXPECT_TRUE(e.CheckId(MsgServerLocks::NeverLocked));
    EXPECT_EQ(ErrorText(e), "Resource labels#a%2Eb was never locked!");
    // Into an Error that already failed nothing more is added.
    int before = e.GetErrorCount();
    s->Unlock(StrRef("labels"), StrRef("c"), 0, &e);
    EXPECT_EQ(e.GetErrorCount(), before);
    s->Unlock(StrRef("labels"), StrRef("c"), 0, nullptr);
}

TEST_F(LockFixture, EntityReleaseFreesEntitiesWhateverTheirCount) {
    auto s = NewSet(), other = NewSet();
    Error e;
    s->LockDbShared(&e);
    s->Lock(kEntity, StrRef("ws1"), 1, &e);
    s->Lock(kEntity, StrRef("ws1"), 1, &e);
    s->Lock(StrRef("labelEntity"), StrRef("l1"), 0, &e);
    s->KeepHeld(kEntity, StrRef("ws1"), &e);
    s->UnlockEntities(&e);
    EXPECT_EQ(s->HeldCount(), 1);
    EXPECT_EQ(s->HighestOrder(), 3);
    EXPECT_TRUE(other->TestLock(kEntity, StrRef("ws1"), 1, &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(LockFixture, DisabledSetIsANoOpUnlessPeekingOrDistributed) {
    ScratchDir root("q9locksroot");
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(root.Dir().c_str()), 0);
    Error e;
    settings.Set(StrRef("server.locks.dir"), StrRef("disabled"), &e);
    Tunables::SetList(StrRef("db.peeking=0"));
    {
        ServerLocks s(settings);
        EXPECT_TRUE(s.IsDisabled());
        s.LockDbExclusive(&e);
        s.LockDbExclusive(&e);
        s.Lock(StrRef("clients"), StrRef("ws"), 1, &e);   // no order either
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(s.HeldCount(), 0);
        EXPECT_EQ(s.LockState(kMeta, StrRef("db"), &e), DbLockMode::None);
        EXPECT_FALSE(Exists("server.locks"));
    }
    Tunables::SetList(StrRef("db.peeking=2"));
    {
        ServerLocks s(settings);
        EXPECT_FALSE(s.IsDisabled());
        EXPECT_STREQ(s.Directory().Text(), "server.locks");
        s.LockDbExclusive(&e);
        EXPECT_EQ(ReadFileBytes(root.Path("server.locks/meta/db")), "Varnholt lockfile");
    }
    EXPECT_EQ(chdir(old), 0);
}

TEST_F(LockFixture, ALockDirectoryOtherThanTheDefaultGetsTheServerId) {
    ScratchDir root("q9locksid");
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(root.Dir().c_str()), 0);
    ASSERT_TRUE(WriteFileBytes(root.Path("server.id"), "edge1"));
    ServerSettings s;
    Error e;
    s.ReadServerId(&e);
    s.Set(StrRef("server.locks.dir"), StrRef("shared/locks"), &e);
    EXPECT_STREQ(ServerLocks(s).Directory().Text(), "shared/locks/edge1");
    s.Set(StrRef("server.locks.dir"), StrRef("server.locks"), &e);
    EXPECT_STREQ(ServerLocks(s).Directory().Text(), "server.locks");
    s.Set(StrRef("server.locks.dir"), StrRef(""), &e);
    EXPECT_STREQ(ServerLocks(s).Directory().Text(), "server.locks");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(chdir(old), 0);
}

// On a server that ignores case, two spellings of one client are one lock
// for every worker, not only within one set.
TEST_F(LockFixture, CaseInsensitiveServerSharesOneFilePerName) {
    auto a = NewSet(), b = NewSet();
    Error e;
    // Case-sensitive: two names, two files.
    a->Lock(kEntity, StrRef("WS1"), 1, &e);
    EXPECT_TRUE(b->TestLock(kEntity, StrRef("ws1"), 0, &e));
    StrPtr::SetCaseFolding(1);
    a->Lock(kEntity, StrRef("WS2.x"), 1, &e);
    EXPECT_FALSE(b->TestLock(kEntity, StrRef("ws2.X"), 0, &e));
    EXPECT_TRUE(Exists(Path("clientEntity", "ws2.x")));
    EXPECT_EQ(Path("clientEntity", "WS2.X"),
              dir + "/clientEntity/" + std::to_string(StrPtr::Hash(StrRef("ws2%2Ex"), 99)) + ",d/ws2%2Ex");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(LockFixture, TwoSetsInOneProcessExcludeEachOther) {
    auto a = NewSet(), b = NewSet();
    Error e;
    a->LockDbShared(&e);
    EXPECT_TRUE(b->TestLock(kMeta, StrRef("db"), 0, &e));
    EXPECT_FALSE(b->TestLock(kMeta, StrRef("db"), 1, &e));
    EXPECT_EQ(b->LockState(kMeta, StrRef("db"), &e), DbLockMode::Read);
    int64_t ts = -1;
    EXPECT_TRUE(b->LockTimestamp(kMeta, StrRef("db"), ts, &e));
    EXPECT_GT(ts, 0);
    EXPECT_FALSE(b->LockTimestamp(kMeta, StrRef("nothing"), ts, &e));
    EXPECT_EQ(ts, 0);
}

// Forked workers take one exclusive entity lock in turn; inside it each
// creates a marker with O_EXCL, so a second holder would find it there.
TEST_F(LockFixture, ForkedWorkersNeverShareAnExclusiveLock) {
    std::string marker = scratch.Path("inside");
    const int workers = 6, rounds = 150;
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ServerLocks s(settings);
            int bad = 0;
            for (int r = 0; r < rounds; ++r) {
                Error e;
                s.Lock(kEntity, StrRef("ws1"), 1, &e);
                if (e.Test()) _exit(3);
                int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                if (fd < 0) bad++;
                else close(fd);
                if (r % 7 == 0) usleep(200);
                unlink(marker.c_str());
                s.Unlock(kEntity, StrRef("ws1"), 0, &e);
                if (e.Test()) _exit(4);
                // Readers in between, shared with each other.
                s.Lock(kEntity, StrRef("ws1"), 0, &e);
                if (Exists(marker)) bad++;
                s.Unlock(kEntity, StrRef("ws1"), 0, &e);
            }
            _exit(bad ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t p : pids) {
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "worker status " << st;
    }
}

TEST_F(LockFixture, AKilledHolderReleasesItsLock) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ServerLocks s(settings);
        Error e;
        s.Lock(kEntity, StrRef("ws1"), 1, &e);
        char c = e.Test() ? 'n' : 'y';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto s = NewSet();
    Error e;
    EXPECT_EQ(s->LockState(kEntity, StrRef("ws1"), &e), DbLockMode::Write);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // The file is still there; its lock is gone with the process.
    EXPECT_TRUE(Exists(Path("clientEntity", "ws1")));
    EXPECT_EQ(s->LockState(kEntity, StrRef("ws1"), &e), DbLockMode::None);
    s->Lock(kEntity, StrRef("ws1"), 1, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// ---- timing ----------------------------------------------------------------

namespace {

struct RecordingTracker : TrackReportCallback {
    int level = 0;
    std::vector<std::string> reports;
    int GetLevel() override { return level; }
    void Report(const StrPtr &text) override { reports.push_back(text.Text()); }
};

}   // namespace

TEST_F(LockFixture, ThresholdsOfAnExclusiveHoldOf300Ms) {
    Error e;
    ServerLockFile f(StrRef(dir.c_str()), kMeta, StrRef("db"), 1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    f.AddWait(1000, 1000);
    f.UpdateHeld(1300);
    EXPECT_EQ(f.HeldExclusive(), 300);
    struct Case {
        int level;
        bool over;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}, {5, false}};
    for (const Case &c : cases) EXPECT_EQ(f.Exceeds(c.level), c.over) << c.level;
    StrBuf report;
    f.Report(report);
    EXPECT_STREQ(report.Text(), "--- meta/db(W)\n---   total lock wait+held read/write 0ms+0ms/0ms+300ms\n");

    ServerLockFile g(StrRef(dir.c_str()), StrRef("labels"), StrRef("rel.1"), 0, &e);
    g.AddWait(0, 150);
    g.UpdateHeld(200);
    EXPECT_TRUE(g.Exceeds(2));    // 150 ms shared wait reaches 100
    EXPECT_FALSE(g.Exceeds(3));   // below 1000, and 50 ms held below 100
    g.UpdateHeld(250);
    EXPECT_TRUE(g.Exceeds(3));   // 100 ms held reaches it
    StrBuf times;
    g.FormatTimes(times);
    EXPECT_STREQ(times.Text(), "---   total lock wait+held read/write 150ms+100ms/0ms+0ms\n");
}

TEST_F(LockFixture, ReleaseReportsFollowTheTrackLevel) {
    auto s = NewSet();
    RecordingTracker t;
    s->SetTracker(&t);
    s->StartTiming();
    Error e;
    const std::regex line("--- meta/db\\(R\\)\n---   total lock wait\\+held read/write \\d+ms\\+\\d+ms/0ms\\+0ms\n");

    t.level = 0;
    s->LockDbShared(&e);
    s->UnlockDb(&e);
    EXPECT_TRUE(t.reports.empty());

    t.level = 1;
    s->LockDbShared(&e);
    s->UnlockDb(&e);
    ASSERT_EQ(t.reports.size(), 1u);
    EXPECT_TRUE(std::regex_match(t.reports[0], line)) << t.reports[0];

    // Entity locks report only with "server" at 4 or more.
    s->Lock(kEntity, StrRef("ws1"), 1, &e);
    s->Unlock(kEntity, StrRef("ws1"), 0, &e);
    EXPECT_EQ(t.reports.size(), 1u);
    Tunables::SetList(StrRef("server=4"));
    s->Lock(kEntity, StrRef("ws1"), 1, &e);
    s->Unlock(kEntity, StrRef("ws1"), 0, &e);
    ASSERT_EQ(t.reports.size(), 2u);
    EXPECT_EQ(t.reports[1].rfind("--- clientEntity/ws1(W)\n", 0), 0u);

    // Release operations report nothing.
    s->LockDbShared(&e);
    s->UnlockAll(&e);
    EXPECT_EQ(t.reports.size(), 2u);
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    // Without a tracker the times still reach ReportTimes.
    s->SetTracker(nullptr);
    s->LockDbShared(&e);
    s->Lock(StrRef("refs"), StrRef("r"), 1, &e);
    StrBuf out;
    EXPECT_TRUE(s->AnyOverThreshold(1));
    s->ReportTimes(1, out);
    EXPECT_EQ(std::string(out.Text()).rfind("--- refs/r(W)\n", 0), 0u) << out.Text();
    EXPECT_NE(std::string(out.Text()).find("--- meta/db(R)\n"), std::string::npos);
    StrBuf none;
    EXPECT_FALSE(s->AnyOverThreshold(5));
    s->ReportTimes(5, none);
    EXPECT_TRUE(none.IsEmpty());
}

TEST_F(LockFixture, LogRotateShorthandsReportInsteadOfFailing) {
    auto s = NewSet();
    s->LockLogRotateShared();
    s->LockLogRotateShared();   // already locked: only logged
    EXPECT_EQ(s->HeldCount(), 1);
    auto other = NewSet();
    Error e;
    EXPECT_EQ(other->LockState(kMeta, StrRef("logrotate"), &e), DbLockMode::Read);
    s->UnlockLogRotate();
    s->UnlockLogRotate();   // never locked: only logged
    EXPECT_EQ(s->HeldCount(), 0);
    s->LockLogRotateExclusive();
    EXPECT_EQ(other->LockState(kMeta, StrRef("logrotate"), &e), DbLockMode::Write);
}
