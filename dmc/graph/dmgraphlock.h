// The data side of lock and unlock on a graph workspace: the workspace's
// opened files under the current argument (of one change when given),
// each paired with the locked lock row of its depot file, and the state
// that tells what lock or unlock does with it. Nothing is written here.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;

struct MsgGraphLock {
    // clang-format off
    static constexpr ErrorId Locking = {ErrorOf(MsgGroup::GraphData, 494, E_INFO, EV_NONE, 1), "%depotFile% - locking"};
    static constexpr ErrorId AlreadyLocked = {ErrorOf(MsgGroup::GraphData, 495, E_INFO, EV_NONE, 1), "%depotFile% - already locked"};
    static constexpr ErrorId AlreadyLockedBy = {ErrorOf(MsgGroup::GraphData, 496, E_INFO, EV_NONE, 3), "%depotFile% - already locked by %user%@%client%"};
    static constexpr ErrorId NoPermission = {ErrorOf(MsgGroup::GraphData, 497, E_INFO, EV_NONE, 1), "%depotFile% - no permission to lock file"};
    static constexpr ErrorId Unlocking = {ErrorOf(MsgGroup::GraphData, 498, E_INFO, EV_NONE, 1), "%depotFile% - unlocking"};
    static constexpr ErrorId AlreadyUnlocked = {ErrorOf(MsgGroup::GraphData, 499, E_INFO, EV_NONE, 1), "%depotFile% - already unlocked"};
    static constexpr ErrorId LockedBy = {ErrorOf(MsgGroup::GraphData, 500, E_INFO, EV_NONE, 3), "%depotFile% - locked by %user%@%client%"};
    static constexpr ErrorId NotInChange = {ErrorOf(MsgGroup::GraphData, 501, E_WARN, EV_EMPTY, 1), "[%argc% - file(s)|File(s)] not opened in that changelist."};
    // clang-format on
};

// One opened file ("DmpLockGraph"): its graph opened row, the locked lock
// row of its depot file (empty when none) and its state.
struct DmpLockGraph {
    enum State { Unlocked = 0, LockedHere = 1, LockedElsewhere = 2, NoPermission = 3 };
    DmrWorkingG work;
    DmrLocks lock;
    int state = Unlocked;
    // The opened row as the data manager's working-row writes take it.
    DmrWorking AsWorking() const;
};

class DmLockGraphData {
public:
    // The bundle's current argument must be set; hasChange: only the rows
    // of change.
    DmLockGraphData(DmFileArgs &args, bool hasChange, int change, Error *e);

    DmpLockGraph *Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }

    static void LockMessage(const DmpLockGraph &row, Error *e);
    static void UnlockMessage(const DmpLockGraph &row, Error *e);
    // With no row: why, the argument text filling the message.
    void CheckEmpty(const StrPtr &arg, Error *e);

private:
    std::vector<DmpLockGraph> rows;
    size_t cursor = 0;
    const ErrorId *reason = nullptr;   // the opened-file query's own
};
