// DmLockData: the data side of lock and unlock for one file argument. The
// constructor selects the opened rows concerned (the workspace's own, every
// workspace's locked rows, a shelf's, a remote workspace's, or the
// exclusive-open locks), each with the locked lock row that holds its file,
// and classifies them under one set of read locks. It writes nothing: the
// command writes each lock change itself.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class ViewMap;

// One selected row.
struct DmpLock {
    enum Status {
        Unlocked = 0,      // no locked lock row: can be locked (or is not locked)
        Locked = 1,        // locked by this row's workspace and user (any, when forced)
        LockedOther = 2,   // locked by another workspace or user
        NoPermission = 3,
        Exclusive = 4,   // an exclusive-open lock that can be released
    };
    DmrWorking work;
    DmrLocks locks;   // the locked lock row, when there is one
    int lockStatus = Unlocked;
};

struct DmLockSettings {
    bool force = false;       // -f
    bool hasChange = false;   // -c or -s
    bool shelf = false;       // -s
    int change = 0;
    bool exclusive = false;   // -x
    StrBuf remoteClient;      // -r: the workspace whose rows are taken
};

class DmLockData {
public:
    DmLockData(DmFileArgs &args, const DmLockSettings &settings, Error *e);

    DmpLock *NextRow();
    void Rewind() { cursor = 0; }
    bool IsEmpty() const { return rows.empty(); }

    // Nothing when rows were selected; else why not, the argument text
    // filling the message.
    void ReportNoRows(const StrPtr &argText, bool exclusive, Error *e);

    // The per-file messages; lockedNow: the file has just joined a global
    // lock; unlockedNow: a lock held only globally is about to go.
    static void LockMessage(const DmpLock &row, bool lockedNow, Error *msg);
    static void UnlockMessage(const DmpLock &row, bool unlockedNow, Error *msg);

private:
    std::vector<DmpLock> rows;
    size_t cursor = 0;
    bool shelfMode = false;
    bool reached = false;   // the argument reached an opened row at all
    ViewMap *limit = nullptr;
};
