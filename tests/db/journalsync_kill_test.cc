// A process that dies anywhere in the journal's group commit, while it
// waits for another's fsync or while it runs its own, killed (SIGKILL) or
// crashing (SIGSEGV): every other process of the directory still has its
// sync return, and so has one that starts afterwards. Several processes
// are made to wait for one fsync by holding its syncer at a test point
// just before its fsync.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/dbrecord.h"
#include "db/journalfile.h"
#include "db/journalsync.h"
#include "kit/scratch.h"
#include "record_kinds_helper.h"
#include "syncstate_helper.h"
#include "sys/filesys.h"

using namespace testkind;

namespace {

constexpr int DeadlineMs = 30000;

// What a child does at the test points; set in the child after its fork.
struct ChildPlan {
    const char *dieAt = nullptr;   // raises dieSig at this point
    int dieSig = 0;
    int tell = -1;   // its reports to the parent: 'H' held, 'W' waiting
    int hold = -1;   // the syncer waits here for a byte before its fsync
    bool held = false, toldWaiting = false;
} plan;

void Tell(char c) {
    while (write(plan.tell, &c, 1) < 0 && errno == EINTR) {}
}

void AtPoint(const char *where) {
    if (plan.hold >= 0 && !plan.held && !strcmp(where, "sync-unlocked")) {
        plan.held = true;
        Tell('H');
        char c;
        while (read(plan.hold, &c, 1) < 0 && errno == EINTR) {}
    }
    if (!plan.toldWaiting && !strcmp(where, "wait-sleeping")) {
        plan.toldWaiting = true;
        Tell('W');
    }
    if (plan.dieAt && !strcmp(where, plan.dieAt)) raise(plan.dieSig);
}

DbRecord Layout() {
    DbRecord r;
    r.PlaceField(Text(), "TTname");
    r.PlaceField(Int(), "TTnum");
    return r;
}

// One writer's commit: three rows named after it, flushed and synced; 0
// when its sync returned without an error.
int Commit(const StrBuf &path, const std::string &name) {
    DbRecord r = Layout();
    Error e;
    DbJournalFile j(DbJournalFile::Append);
    j.SetName(path);
    j.Open(1, &e);
    void *row = r.NewRecord();
    for (int i = 0; i < 3 && !e.Test(); i++) {
        S(row, r.Field(0).offset) = name.c_str();
        I(row, r.Field(1).offset) = i;
        j.WriteRecord(StrRef("db.test"), r, JNL_PV, row, &e);
    }
    r.FreeRecord(row);
    if (!e.Test()) j.Flush(&e);
    if (!e.Test()) j.Sync(&e);
    j.Close(&e);
    return e.Test() ? 1 : 0;
}

struct Child {
    pid_t pid = -1;
    int from = -1;   // its reports
    int to = -1;     // the syncer's go-on
    std::string name;
    int status = -1;
    bool reaped = false;
};

Child Spawn(const StrBuf &path, const std::string &name, bool holds, const char *dieAt, int sig) {
    int tell[2], hold[2] = {-1, -1};
    if (pipe(tell) != 0 || (holds && pipe(hold) != 0)) return {};
    fflush(nullptr);
    Child c;
    c.name = name;
    c.pid = fork();
    if (c.pid == 0) {
        signal(SIGSEGV, SIG_DFL);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        close(tell[0]);
        if (holds) close(hold[1]);
        plan = ChildPlan();
        plan.tell = tell[1];
        plan.hold = hold[0];
        plan.dieAt = dieAt;
        plan.dieSig = sig;
        DbJournalSync::SetTestPoints(&AtPoint);
        _exit(Commit(path, name));
    }
    close(tell[1]);
    c.from = tell[0];
    if (holds) {
        close(hold[0]);
        c.to = hold[1];
    }
    return c;
}

// Whether the child told c within the deadline.
bool Told(const Child &ch, char want) {
    struct pollfd p = {ch.from, POLLIN, 0};
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(DeadlineMs);
         std::chrono::steady_clock::now() < until;) {
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = read(ch.from, &c, 1);
        if (n <= 0) return false;   // it ended without telling
        if (c == want) return true;
    }
    return false;
}

// Waits until the process sleeps in the kernel (in its wait or its hold).
bool Sleeping(pid_t pid) {
    for (int i = 0; i < DeadlineMs / 5; i++) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S') return true;
        usleep(5000);
    }
    return false;
}

// Reaps the child within the deadline; false when it still runs (then it
// is killed).
bool Reap(Child &c) {
    if (c.reaped) return true;
    for (int i = 0; i < DeadlineMs / 10; i++) {
        if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
            c.reaped = true;
            return true;
        }
        usleep(10000);
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &c.status, 0);
    c.reaped = true;
    return false;
}

int Occurrences(const std::string &text, const std::string &word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
    return n;
}

enum class Who { Waiter, Syncer };

struct Case {
    const char *what;
    Who who;
    // The test point where the victim raises its signal; null: it is
    // killed from outside while it sleeps there (a waiter in its wait, the
    // syncer just before its fsync).
    const char *point;
    int sig;
};

}   // namespace

TEST(JournalSyncKill, AProcessThatDiesInTheGroupCommitStopsNoOther) {
    const Case cases[] = {
        {"a waiter holding the lock as it goes to sleep", Who::Waiter, "wait-locked", SIGKILL},
        {"a waiter asleep in its wait, killed", Who::Waiter, nullptr, SIGKILL},
        {"a waiter asleep in its wait, crashing", Who::Waiter, nullptr, SIGSEGV},
        {"a waiter woken, before it takes the lock", Who::Waiter, "wait-woken", SIGSEGV},
        {"a waiter that took the lock back", Who::Waiter, "wait-relocked", SIGKILL},
        {"the syncer just before its fsync, killed", Who::Syncer, nullptr, SIGKILL},
        {"the syncer just before its fsync, crashing", Who::Syncer, nullptr, SIGSEGV},
        {"the syncer holding the lock after its fsync", Who::Syncer, "sync-relocked", SIGSEGV},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir dir("q9jskill");
        StrBuf path(dir.Path("journal").c_str());
        const bool syncerDies = k.who == Who::Syncer;
        Child syncer = Spawn(path, "syncer", true, syncerDies ? k.point : nullptr, k.sig);
        ASSERT_GT(syncer.pid, 0);
        ASSERT_TRUE(Told(syncer, 'H')) << "the syncer never reached its fsync";
        // The waiters that live wait first; a waiter that dies joins them.
        std::vector<Child> waiters;
        for (int w = 1; w <= (syncerDies ? 3 : 2); w++) {
            waiters.push_back(Spawn(path, "waiter" + std::to_string(w), false, nullptr, 0));
            ASSERT_GT(waiters.back().pid, 0);
            ASSERT_TRUE(Told(waiters.back(), 'W')) << waiters.back().name << " never waited";
        }
        if (!syncerDies) {
            waiters.push_back(Spawn(path, "victim", false, k.point, k.sig));
            ASSERT_GT(waiters.back().pid, 0);
            // One that dies on its way into the wait tells nothing.
            if (!k.point || strcmp(k.point, "wait-locked")) {
                ASSERT_TRUE(Told(waiters.back(), 'W')) << "the victim never waited";
            }
        }
        Child &victim = syncerDies ? syncer : waiters.back();
        if (!k.point) {
            ASSERT_TRUE(Sleeping(victim.pid));
            kill(victim.pid, k.sig);
        }
        // One that dies on its way into the wait is dead before the syncer
        // goes on: else it may find its commit synced and never wait.
        if (k.point && !strcmp(k.point, "wait-locked")) { ASSERT_TRUE(Reap(victim)) << "the victim did not die"; }
        // The syncer goes on (to its end, or to its death after the fsync),
        // unless it was killed just now.
        if (!(syncerDies && !k.point)) { EXPECT_EQ(write(syncer.to, "g", 1), 1); }
        close(syncer.to);
        ASSERT_TRUE(Reap(victim)) << "the victim did not die";
        EXPECT_TRUE(WIFSIGNALED(victim.status) && WTERMSIG(victim.status) == k.sig) << victim.status;

        std::vector<Child *> others;
        if (!syncerDies) others.push_back(&syncer);
        for (Child &w : waiters)
            if (&w != &victim) others.push_back(&w);
        for (Child *c : others) {
            EXPECT_TRUE(Reap(*c)) << c->name << " hung in the group commit";
            EXPECT_TRUE(WIFEXITED(c->status) && WEXITSTATUS(c->status) == 0) << c->name << " " << c->status;
        }
        Child later = Spawn(path, "later", false, nullptr, 0);
        EXPECT_TRUE(Reap(later)) << "a process started after the death hung in the group commit";
        EXPECT_TRUE(WIFEXITED(later.status) && WEXITSTATUS(later.status) == 0) << later.status;
        others.push_back(&later);

        const std::string text = dir.Read("journal");
        for (Child *c : others) EXPECT_EQ(Occurrences(text, "@" + c->name + "@"), 3) << c->name;
        for (Child *c : {&syncer, &later})
            if (c->from >= 0) close(c->from);
        for (Child &w : waiters) close(w.from);
        ForgetSyncState(dir.Dir());
    }
}

// Syncers killed inside their fsyncs of 32 journals of one directory and
// not reaped yet (zombies, as a killed worker is until its server reaps
// it) hold no entry of the shared state: the next journal's sync takes
// one, and its durable end is known, which a replica's pulls of it are
// served up to. A zombie's pid answers a signal: taken for a live syncer,
// every entry stayed held, and the next journal synced alone with no
// durable end ever known.
TEST(JournalSyncKill, EntriesOfDeadSyncersAreTakenAgain) {
    ScratchDir dir("q9jskill");
    std::vector<Child> dead;
    for (int i = 0; i < 32; i++) {
        dead.push_back(Spawn(StrBuf(dir.Path("journal" + std::to_string(i)).c_str()), "dead" + std::to_string(i), false,
                             "sync-unlocked", SIGKILL));
        ASSERT_GT(dead.back().pid, 0);
        siginfo_t info = {};
        ASSERT_EQ(waitid(P_PID, (id_t)dead.back().pid, &info, WEXITED | WNOWAIT), 0);
        ASSERT_EQ(info.si_code, CLD_KILLED) << "it did not die inside its fsync";
    }
    const StrBuf next(dir.Path("journal32").c_str());
    // Held across the commit, as a server's processes hold it.
    DbJournalSync *group = DbJournalSync::Attach(next);
    ASSERT_EQ(Commit(next, "next"), 0);
    {
        std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
        f->Set(next);
        Error e;
        f->Open(FOM_READ, &e);
        ASSERT_FALSE(e.Test());
        int64_t end = -2;
        bool stopped = true, syncing = true;
        ASSERT_TRUE(group->DurableEnd(f.get(), end, stopped, syncing));
        EXPECT_EQ(end, (int64_t)dir.Read("journal32").size()) << "no durable end known";
        EXPECT_FALSE(stopped);
        EXPECT_FALSE(syncing);
        f->Close(&e);
    }
    DbJournalSync::Detach(group);
    for (Child &c : dead) {
        EXPECT_TRUE(Reap(c));
        close(c.from);
    }
    ForgetSyncState(dir.Dir());
}
