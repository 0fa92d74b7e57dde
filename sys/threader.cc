#include "sys/threader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sys/daemon.h"
#include "sys/filesys.h"
#include "sys/signaler.h"

namespace {

Process defaultHooks;

// The process's current threader, read by the signal handlers (a lock-free
// atomic load is async-signal-safe).
std::atomic<Threader *> current{nullptr};

void OnTerm(int) {
    if (Threader *t = current.load()) t->Quit();
}

void OnHup(int) {
    if (Threader *t = current.load()) t->Restart();
}

// A signal that ends the process: its registered temporary files are
// removed first, then it ends as by default.
void OnEndingSignal(int sig) {
    int saved = errno;
    FileSys::CleanupRegistered();
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
}

// A worker that receives a stop or restart passes it to the leader (the
// process-group id is the leader's pid), then ends.
void OnWorkerSignal(int sig) {
    pid_t leader = getpgrp();
    if (leader != getpid()) kill(leader, sig);
    OnEndingSignal(sig);
}

void SleepMs(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// The threads of this process, as the kernel counts them (the field after
// the state's seventeen in /proc/self/stat); 0 when it cannot tell.
int ThreadsNow() {
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n;
    do n = read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // The name may hold anything, ")" too: the fields follow the last one.
    const char *p = strrchr(buf, ')');
    for (int field = 2; p && field < 20; field++) p = strchr(p + 1, ' ');
    return p ? atoi(p + 1) : 0;
}

// A child forked beside another live thread keeps any lock that thread
// held (malloc's, or one of ours) held for ever, so a fork that is not
// followed by an exec waits for the process to be down to this thread. The
// threads that outlive their work (a link's compression threads) end
// within some tens of milliseconds of their last piece; one still running
// after ForkWaitMs means the unit runs inline.
constexpr int ForkWaitMs = 2000;
bool AloneToFork() {
    for (int waited = 0;; waited++) {
        const int n = ThreadsNow();
        if (n <= 1) return true;
        if (waited >= ForkWaitMs) return false;
        SleepMs(1);
    }
}

}   // namespace

// --- Threader: single mode -------------------------------------------------

Threader::Threader(Process *hooks) : process(hooks ? hooks : &defaultHooks) {}

Threader::~Threader() {
    Threader *self = this;
    current.compare_exchange_strong(self, nullptr);
}

void Threader::Report(const Error &msg) {
    if (log) {
        log(msg, logCtx);
        return;
    }
    StrBuf text;
    msg.Fmt(text, Error::EF_NEWLINE);
    fputs(text.Text(), stderr);
    fflush(stderr);
}

void Threader::RunInline(Thread *t) {
    t->Run();
    delete t;
}

void Threader::Launch(Thread *t) {
    count++;
    RunInline(t);
    count--;
}

void Threader::Flag(volatile sig_atomic_t &flag) {
    flag = 1;
    if (!cancelled) {
        cancelled = 1;
        process->Cancel();
    }
}

void Threader::Quit() { Flag(quit); }
void Threader::Restart() { Flag(restart); }
void Threader::Reap() { RunPreReap(); }
int Threader::GetThreadCount() { return count.load(); }

// --- MultiThreader: forked workers ----------------------------------------

namespace {
// A restart sets the threader up again in the same process, which must not
// detach a second time.
bool detached = false;
}   // namespace

MultiThreader::MultiThreader(Process *hooks, int m, Error *e) : Threader(hooks) {
    mode = m;
    if ((mode == TM_DAEMON || mode == TM_DAEMONSAFE) && !detached) {
        Daemonize(e);
        detached = !e->Test();
        if (mode == TM_DAEMONSAFE) NullStdFds();
    }
    // Already a group leader after setsid (setpgid then fails harmlessly).
    if (getpgrp() != getpid()) setpgid(0, 0);
    leader = getpid();
}

bool MultiThreader::IsLeader() const { return getpid() == leader; }

void MultiThreader::Collected(pid_t pid, int status, bool quiet) {
    auto it = std::find(workers.begin(), workers.end(), pid);
    if (it == workers.end()) return;
    workers.erase(it);
    count--;
    if (WIFSIGNALED(status) && !quiet) {
        Error msg;
        msg.Set(MsgThreader::ExitedOnSignal) << (int)pid << WTERMSIG(status);
        Report(msg);
    }
}

void MultiThreader::ReapFinished(bool quiet) {
    // Only our own workers: other children's statuses belong to whoever
    // started them.
    std::vector<pid_t> live = workers;
    for (pid_t pid : live) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) Collected(pid, status, quiet);
        else if (r < 0 && errno == ECHILD) {
            workers.erase(std::find(workers.begin(), workers.end(), pid));
            count--;
        }
    }
}

void MultiThreader::Launch(Thread *t) {
    ReapFinished();
    if (!AloneToFork()) {
        Error msg;
        msg.Set(MsgThreader::ThreadsLive);
        Report(msg);
        Threader::Launch(t);
        return;
    }
    fflush(nullptr);   // buffered output must not be written twice
    pid_t pid = fork();
    if (pid < 0) {
        Error msg;
        msg.Set(MsgThreader::ForkFailed);
        Report(msg);
        Threader::Launch(t);
        return;
    }
    if (pid == 0) {
        // The leader's list and count are not this worker's.
        workers.clear();
        count = 0;
        process->Child();
        Signaler::Catch(SIGTERM, OnWorkerSignal);
        Signaler::Catch(SIGHUP, OnWorkerSignal);
        Signaler::Default(SIGCHLD);
        t->Run();
        delete t;
        // The leader's exit handlers (pid file, cleanup lists) are not
        // the worker's to run.
        fflush(nullptr);
        _exit(0);
    }
    workers.push_back(pid);
    count++;
    delete t;
}

void MultiThreader::Quit() {
    if (IsLeader()) {
        Flag(quit);
        return;
    }
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
}

void MultiThreader::Restart() {
    if (IsLeader()) {
        Flag(restart);
        return;
    }
    signal(SIGHUP, SIG_IGN);
    kill(0, SIGHUP);
}

int MultiThreader::GetThreadCount() {
    ReapFinished();
    return count.load();
}

void MultiThreader::Reap() {
    RunPreReap();
    if (!IsLeader()) {
        // A worker waits for the workers it started itself; the group is
        // the leader's to signal.
        while (!workers.empty()) {
            ReapFinished();
            if (!workers.empty()) SleepMs(50);
        }
        return;
    }
    // Workers ended here by our own SIGTERM are not worth a log line each.
    Signaler::Ignore(SIGTERM);
    while (!workers.empty()) {
        kill(0, SIGTERM);
        SleepMs(50);
        ReapFinished(true);
    }
}

// --- PosixThreader: detached threads --------------------------------------

namespace {
struct ThreadStart {
    PosixThreader *threader;
    Thread *unit;
    std::atomic<int> *count;
};
}   // namespace

PosixThreader::PosixThreader(Process *hooks) : Threader(hooks) { mode = TM_THREADS; }

void *PosixThreader::Start(void *arg) {
    ThreadStart *s = static_cast<ThreadStart *>(arg);
    std::atomic<int> *count = s->count;
    Thread *t = s->unit;
    delete s;
    t->Run();
    delete t;
    (*count)--;
    return nullptr;
}

void PosixThreader::Launch(Thread *t) {
    count++;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    ThreadStart *s = new ThreadStart{this, t, &count};
    int rc = pthread_create(&id, &attr, Start, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete s;
        Error msg;
        msg.Set(MsgThreader::ThreadFailed);
        Report(msg);
        RunInline(t);
        count--;
    }
}

void PosixThreader::Reap() {
    RunPreReap();
    while (count.load() > 0) SleepMs(50);
}

// --- Setup -----------------------------------------------------------------

namespace {
// Owned here: a replaced threader is freed after the handlers see the new.
Threader *owned = nullptr;
}   // namespace

Threader *ThreaderSetup(int mode, Process *hooks, Error *e) {
    Threader *t;
    switch (mode) {
    case TM_MULTI:
    case TM_DAEMON:
    case TM_DAEMONSAFE: t = new MultiThreader(hooks, mode, e); break;
    case TM_THREADS: t = new PosixThreader(hooks); break;
    default: t = new Threader(hooks); break;
    }
    Threader *old = owned;
    owned = t;
    current.store(t);
    delete old;

    // A write to a connection that went away fails with EPIPE instead of
    // ending the process (child commands get the default back).
    Signaler::Ignore(SIGPIPE);
    Signaler::Catch(SIGINT, OnEndingSignal);
    if (t->Mode() == TM_SINGLE || t->Mode() == TM_THREADS) {
        // SIGTERM ends these modes at once.
        Signaler::Catch(SIGTERM, OnEndingSignal);
        Signaler::Catch(SIGHUP, OnHup);
    } else {
        Signaler::Catch(SIGTERM, OnTerm);
        Signaler::Catch(SIGHUP, OnHup);
    }
    return t;
}

Threader *CurrentThreader() { return current.load(); }
