// DmMonitorData: the rows of db.monitor (one per running or idle command)
// for the monitor command, copied under a read lock. For "show" it hands
// the rows out and formats one line per command; for the actions (clear,
// terminate, pause, resume, finish) it changes or deletes each row as it
// hands it out, each under its own write lock, and formats the outcome.
//
// The lock search asks a program of the lsof kind (the setting
// "monitor.lsof") which files a command's process holds locked, in one of
// two output forms: lock lines ("-F pln": p, then l and n pairs) or flag
// lines ("-F pGn": a "G" flag word beginning "0x4" marks a lock). A
// program that is missing, fails or prints something else adds nothing.
#pragma once

#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class DbEnv;
class Dm;
class StrDict;
struct DmrMonitor;

class DmMonitorData {
public:
    enum Action { SHOW = 0, CLEAR = 1, TERMINATE = 2, PAUSE = 3, RESUME = 4, FINISH = 5 };

    struct Options {
        int action = SHOW;
        int id = 0;        // 0: every row
        int64_t now = 0;   // seconds since 1970
        bool arguments = false;
        bool extended = false;   // program, host and client
        bool locks = false;
        bool longOutput = false;
        StrBuf lsof;   // "monitor.lsof"
    };

    DmMonitorData(Dm *dm, const Options &options, Error *e);
    ~DmMonitorData();
    DmMonitorData(const DmMonitorData &) = delete;
    DmMonitorData &operator=(const DmMonitorData &) = delete;

    // The next row, with the action applied when its id matches; null at
    // the end or when the action's lock fails.
    const DmrMonitor *Next(Error *e);
    void Format(const DmrMonitor &row, Error *e);

    // The locks the process holds: "name(c),name(c)", and the entries.
    void FindLocks(int pid);
    const StrPtr &LockText() const { return lockText; }
    // One "lockinfo" variable per lock found.
    void TagLocks(StrDict *vars, int pid);

    // The new run state an action gives (after the 10-second rule).
    static int NewState(int action, int state);
    // The parse of the lock program's output; false when it did not fit
    // the form (the entries found before stay).
    struct Lock {
        char kind;
        StrBuf name;
    };
    static bool ParseLocks(const StrPtr &output, bool flagLines, std::vector<Lock> &out);
    static void ShortName(StrBuf &name);

private:
    void Search(int pid);

    Options opts;
    DbEnv *env;
    std::unique_ptr<DbArray> rows;
    std::unique_ptr<DmrMonitor> current;
    int next = 0;
    int hostWidth = 0;
    StrBuf lockText;
    std::vector<Lock> locks;
};
