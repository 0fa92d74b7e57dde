// Process: the per-program hooks a threader calls, and process queries.
#pragma once

#include <cstdint>

class Process {
public:
    virtual ~Process() = default;
    // Runs in a newly forked worker before its unit.
    virtual void Child() {}
    // Runs when a stop or restart request reaches the process-group
    // leader; it may run inside a signal handler, so it must only do
    // async-signal-safe work (closing the listening socket, say).
    virtual void Cancel() {}

    static int GetPid();
    // Whether a process with that id exists (signal 0 succeeds, or fails
    // only for lack of permission).
    static bool IsRunning(int pid);
    // The state letter of a process and when it began, in clock ticks since
    // boot (/proc/<pid>/stat); false when the system does not tell.
    static bool Stat(int pid, char &state, uint64_t &startTicks);
    // When the live process with that id began, in seconds of the wall
    // clock as it reads now (from the process's age, which no setting of
    // the clock moves); false when there is none or it has ended and waits
    // to be reaped. A live process whose age the system does not tell
    // began at 0, before anything.
    static bool StartedAt(int pid, double &began);
    // Whether a process that noted its id at `when` (wall-clock seconds,
    // as a row stores it) may still run under that id: one lives and
    // began by then. A dead process's id is given to later ones.
    static bool RunsSince(int pid, int64_t when);
    // The same for a start StartedAt told (false: none lives).
    static bool BeganBy(bool alive, double began, int64_t when);
    // Seconds by which the wall clock may have been set forward between a
    // row's time and its check (a time service's step) with its writer
    // still counted as running.
    static constexpr int StepAllowance = 10;
};
