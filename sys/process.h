// Process: the per-program hooks a threader calls, and process queries.
#pragma once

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
};
