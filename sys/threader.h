// Threaders: how a program runs its units of work (one per connection).
//
// Modes (ThreaderSetup):
//   0 single      each unit inline; SIGHUP raises the restart flag.
//   1 multi       one forked worker per unit; the process becomes a
//                 process-group leader; SIGTERM raises stop, SIGHUP restart.
//                 A worker runs no exec, so it is forked only while its
//                 process has no other thread (waiting a while for them to
//                 end); otherwise the unit runs inline, as after a failed
//                 fork.
//   2 daemon      as 1 after forking once, the parent exiting (detached;
//                 a later setup in the same process, after a restart, does
//                 not detach again).
//   3 threads     one detached thread per unit (no setting selects it).
//   4 daemonsafe  as 2 with descriptors 0-2 reopened on "/dev/null".
//
// A signal that ends a process (SIGINT; SIGTERM in modes 0 and 3 and in a
// worker) first removes the process's registered temporary files
// (FileSys::CleanupRegistered).
//
// Stop and restart: in the process-group leader (or any process of modes 0
// and 3) a request sets the flag and calls Process::Cancel once. A forked
// worker that is asked (admin stop, say) ignores the signal itself and
// sends it to the process group; a worker that receives SIGTERM or SIGHUP
// passes it on to the leader and then ends as the default action would.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <csignal>
#include <vector>

#include "support/error.h"
#include "sys/process.h"
#include "sys/thread.h"

struct MsgThreader {
    // clang-format off
    static constexpr ErrorId ExitedOnSignal = {ErrorOf(MsgGroup::Sys, 300, E_WARN, EV_FAULT, 2),
                                               "Process %pid% exited on a signal %signal%!"};
    static constexpr ErrorId ForkFailed = {ErrorOf(MsgGroup::Sys, 301, E_WARN, EV_FAULT, 0),
                                           "fork() failed,  single threading!"};
    static constexpr ErrorId ThreadFailed = {ErrorOf(MsgGroup::Sys, 302, E_WARN, EV_FAULT, 0),
                                             "pthread_create() failed,  single threading!"};
    static constexpr ErrorId ThreadsLive = {ErrorOf(MsgGroup::Sys, 303, E_WARN, EV_FAULT, 0),
                                            "Other threads still run: no fork beside them, single threading!"};
    // clang-format on
};

enum ThreaderMode {
    TM_SINGLE = 0,
    TM_MULTI = 1,
    TM_DAEMON = 2,
    TM_THREADS = 3,
    TM_DAEMONSAFE = 4,
};

class Threader {
public:
    // Where the threader's warnings go (the program's error log); by
    // default they are written to standard error.
    using LogHook = void (*)(const Error &msg, void *ctx);
    using PreReapHook = void (*)(void *ctx);

    explicit Threader(Process *hooks);
    virtual ~Threader();

    // Runs the unit and deletes it (in single mode, inline).
    virtual void Launch(Thread *t);
    // Stop and restart requests (also what SIGTERM and SIGHUP do).
    virtual void Quit();
    virtual void Restart();
    // Ends every worker and waits for them.
    virtual void Reap();
    // Units started and not yet reaped.
    virtual int GetThreadCount();

    bool IsQuit() const { return quit != 0; }
    bool IsRestart() const { return restart != 0; }
    int Mode() const { return mode; }

    void SetLog(LogHook hook, void *ctx) {
        log = hook;
        logCtx = ctx;
    }
    void SetPreReap(PreReapHook hook, void *ctx) {
        preReap = hook;
        preReapCtx = ctx;
    }

protected:
    void Report(const Error &msg);
    void RunInline(Thread *t);
    // Flag set, hooks cancelled once (async-signal-safe).
    void Flag(volatile sig_atomic_t &flag);
    void RunPreReap() {
        if (preReap) preReap(preReapCtx);
    }

    Process *process;
    int mode = TM_SINGLE;
    volatile sig_atomic_t quit = 0;
    volatile sig_atomic_t restart = 0;
    volatile sig_atomic_t cancelled = 0;
    std::atomic<int> count{0};

private:
    LogHook log = nullptr;
    void *logCtx = nullptr;
    PreReapHook preReap = nullptr;
    void *preReapCtx = nullptr;
};

// Modes 1, 2 and 4: a forked worker per unit in one process group.
class MultiThreader : public Threader {
public:
    MultiThreader(Process *hooks, int mode, Error *e);

    void Launch(Thread *t) override;
    void Quit() override;
    void Restart() override;
    void Reap() override;
    int GetThreadCount() override;

    bool IsLeader() const;
    pid_t LeaderPid() const { return leader; }

private:
    // Collects finished workers without waiting; unless quiet, one that a
    // signal ended is logged.
    void ReapFinished(bool quiet = false);
    void Collected(pid_t pid, int status, bool quiet);

    pid_t leader;
    std::vector<pid_t> workers;
};

// Mode 3: a detached thread per unit.
class PosixThreader : public Threader {
public:
    explicit PosixThreader(Process *hooks);
    void Launch(Thread *t) override;
    // Waits until every thread has finished.
    void Reap() override;

private:
    static void *Start(void *arg);
};

// Makes the process's current threader for a mode (an unknown mode is
// single) and installs its signal handling (SIGPIPE is ignored in every
// mode). The threader belongs to the
// process; a later call replaces (and frees) the earlier one. Errors of the
// daemon fork are set in e and the threader still works undetached.
Threader *ThreaderSetup(int mode, Process *hooks, Error *e);
Threader *CurrentThreader();
