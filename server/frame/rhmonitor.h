// RhMonitor: a running command's handle on its row of db.monitor.
//
// While monitoring is on (the setting "monitor" above 0) every running
// command owns one row, keyed by its process id. Other commands list the
// rows and mark them to terminate (run state 1), pause (2 or 5), finish
// (3); the command polls its own row through CheckLimit and obeys. Every
// row operation holds the monitor table's lock only for its one read or
// write, and does nothing when the lock cannot be had: a command then runs
// unmonitored.
//
// Poll kinds of CheckLimit: 6 is the connection keep-alive (at most every
// max("db.monitor.interval", 10) seconds), 3 the termination poll between
// units of work (at most every 10 seconds); the first poll of each kind
// only starts its clock. Every other kind reads the row at once.
#pragma once

#include <cstdint>

#include "db/keepalive.h"
#include "dm/dmmonitorrows.h"
#include "net/nettransport.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbEnv;

class RhMonitor : public DbKeepAlive {
public:
    enum RunState {
        RS_RUNNING = 0,
        RS_TERMINATE = 1,
        RS_PAUSED = 2,
        RS_FINISH = 3,
        RS_BACKGROUND = 4,
        RS_PAUSED2 = 5,
    };
    enum PollKind { POLL_TERMINATE = 3, POLL_KEEPALIVE = 6 };

    RhMonitor(DbEnv *env, int level, bool enabled);
    ~RhMonitor() override = default;

    // Writes (replaces) the row of id; only the function name and the id
    // are kept when not enabled. An invalid user writes nothing and leaves
    // the validation failure.
    void StartRow(int id, const StrPtr &user, const StrPtr &client, const StrPtr &app, const StrPtr &host,
                  const StrPtr &func, const StrPtr &args, int64_t start, bool background, Error *e);
    // Rows of a function in a run state (0: any); -1 when not enabled or
    // the table cannot be read.
    int CountRows(const StrPtr &func, int runState, Error *e);
    // Rows of a function whose process still runs, as the purge judges
    // them: a killed command's row stays until then and counts for none.
    int CountRunning(const StrPtr &func, Error *e);
    // The id of the first such row, or 0.
    int FindRow(const StrPtr &func, int runState, Error *e);
    // With start, the row's start time too (0 when there is none).
    bool HasRow(int id, Error *e, int64_t *start = nullptr);
    void DeleteRow(int id, Error *e);
    // A background row asks to finish.
    void MarkFinish(int id, Error *e);
    // Deletes the rows of processes that no longer run (enabled or not),
    // also where a later process holds the id.
    void PurgeDeadRows(Error *e);
    void SetLockInfo(const StrPtr &text, Error *e);
    void SetArgs(const StrPtr &text, Error *e);
    bool IsPaused(Error *e);
    void WaitWhilePaused(Error *e);

    // The poll: leaves "Command terminated by 'q9 monitor terminate'." when
    // the own row asks to terminate or finish.
    void CheckLimit(int kind, int64_t count, Error *e) override;
    // The tables a command held, recorded in the row at high levels.
    void ReportLocks(int table, DbLockMode mode, int64_t waitMs, int64_t holdMs) override;

    // The gate, on every later command of the connection.
    void ResetTerminateClock() { terminateClock = 0; }
    void SetEnabled(bool on) { enabled = on; }
    bool Enabled() const { return enabled; }
    int Level() const { return level; }
    int Id() const { return id; }
    const StrPtr &Func() const { return func; }

    // Clock and sleep, replaceable for tests (seconds).
    using ClockFn = int64_t (*)();
    using SleepFn = void (*)(int seconds);
    void SetClock(ClockFn c, SleepFn s) {
        clock = c;
        sleeper = s;
    }

private:
    bool ReadOwn(void *row, Error *e);
    // Seconds since the clock, starting it on first use; true when due.
    bool Due(int64_t &clockAt, int64_t interval);

    DmMonitorRows rows;
    DbEnv *env;
    int level;
    bool enabled;
    int id;
    StrBuf func;
    int64_t terminateClock = 0;
    int64_t pauseClock = 0;
    int64_t keepAliveClock = 0;
    ClockFn clock;
    SleepFn sleeper;
};

// The connection's keep-alive: alive while the command's monitor row does
// not ask it to stop (alive without a row).
class RhKeepAlive : public KeepAlive {
public:
    explicit RhKeepAlive(RhMonitor *m) : monitor(m) {}
    bool IsAlive() override;
    // Forgets the row: every later poll answers alive.
    void Clear() override { monitor = nullptr; }

private:
    RhMonitor *monitor;
};

// Sets a file aside before it is written anew: an empty file is removed, a
// longer one renamed to path.YYYY-MM-DDTHH:MM:SS.N.bak (its modification
// time in local time, N the first of 0-9 whose name is free). Nothing is
// reported; after ten failed tries the file stays.
void BackupExistingFile(const StrPtr &path);
