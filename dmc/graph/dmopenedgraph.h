// The data side of opened, revert and reopen for a workspace of graph
// repositories: each object reads, for one file argument, the workspace's
// rows of db.workingg (with their db.locksg rows where the command needs
// them) into memory under one set of table locks, hands them out row by
// row and formats the per-file message. None writes; the commands write
// or remove the opened rows after talking to the client.
#pragma once

#include <functional>
#include <vector>

#include "dm/graph/graphtreewalk.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class DmFileArgs;
class EntityLocks;

struct MsgOpenedGraph {
    // clang-format off
    static constexpr ErrorId NotOpenedAnywhere = {ErrorOf(MsgGroup::GraphData, 400, E_WARN, EV_EMPTY, 1), "[%argc% - file(s)|File(s)] not opened anywhere."};
    static constexpr ErrorId NotOpened = {ErrorOf(MsgGroup::GraphData, 401, E_WARN, EV_EMPTY, 1), "[%argc% - file(s)|File(s)] not opened on this client."};
    static constexpr ErrorId NotOpenedInChange = {ErrorOf(MsgGroup::GraphData, 402, E_WARN, EV_EMPTY, 1), "[%argc% - file(s)|File(s)] not opened in that changelist."};
    static constexpr ErrorId OutOfSync = {ErrorOf(MsgGroup::GraphData, 403, E_FATAL, EV_FAULT, 0), "Working and locked tables out of sync!"};
    static constexpr ErrorId LongOtherLocked = {ErrorOf(MsgGroup::GraphData, 404, E_INFO, EV_NONE, 7), "%depotFile%%workRev% - %action% %change% (%type%) by %user%@%client% *locked*"};
    static constexpr ErrorId LongOtherExcl = {ErrorOf(MsgGroup::GraphData, 405, E_INFO, EV_NONE, 7), "%depotFile%%workRev% - %action% %change% (%type%) by %user%@%client% *exclusive*"};
    static constexpr ErrorId LongOther = {ErrorOf(MsgGroup::GraphData, 406, E_INFO, EV_NONE, 7), "%depotFile%%workRev% - %action% %change% (%type%) by %user%@%client%"};
    static constexpr ErrorId LongOwnLocked = {ErrorOf(MsgGroup::GraphData, 407, E_INFO, EV_NONE, 5), "%depotFile%%workRev% - %action% %change% (%type%) *locked*"};
    static constexpr ErrorId LongOwnExcl = {ErrorOf(MsgGroup::GraphData, 408, E_INFO, EV_NONE, 5), "%depotFile%%workRev% - %action% %change% (%type%) *exclusive*"};
    static constexpr ErrorId LongOwn = {ErrorOf(MsgGroup::GraphData, 409, E_INFO, EV_NONE, 5), "%depotFile%%workRev% - %action% %change% (%type%)"};
    static constexpr ErrorId ShortOtherLocked = {ErrorOf(MsgGroup::GraphData, 410, E_INFO, EV_NONE, 5), "%depotFile% - %action% %change% by %user%@%client% *locked*"};
    static constexpr ErrorId ShortOtherExcl = {ErrorOf(MsgGroup::GraphData, 411, E_INFO, EV_NONE, 5), "%depotFile% - %action% %change% by %user%@%client% *exclusive*"};
    static constexpr ErrorId ShortOther = {ErrorOf(MsgGroup::GraphData, 412, E_INFO, EV_NONE, 5), "%depotFile% - %action% %change% by %user%@%client%"};
    static constexpr ErrorId ShortOwnLocked = {ErrorOf(MsgGroup::GraphData, 413, E_INFO, EV_NONE, 3), "%depotFile% - %action% %change% *locked*"};
    static constexpr ErrorId ShortOwnExcl = {ErrorOf(MsgGroup::GraphData, 414, E_INFO, EV_NONE, 3), "%depotFile% - %action% %change% *exclusive*"};
    static constexpr ErrorId ShortOwn = {ErrorOf(MsgGroup::GraphData, 415, E_INFO, EV_NONE, 3), "%depotFile% - %action% %change%"};
    static constexpr ErrorId Reverted = {ErrorOf(MsgGroup::GraphData, 416, E_INFO, EV_NONE, 3), "%depotFile%%haveRev% - was %action%, reverted"};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::GraphData, 417, E_INFO, EV_NONE, 3), "%depotFile%%haveRev% - was %action%, deleted"};
    static constexpr ErrorId Abandoned = {ErrorOf(MsgGroup::GraphData, 418, E_INFO, EV_NONE, 3), "%depotFile%%haveRev% - was %action%, abandoned"};
    static constexpr ErrorId Reopened = {ErrorOf(MsgGroup::GraphData, 419, E_INFO, EV_NONE, 5), "%depotFile%%workRev% - reopened[; user %user%][; type %type%][; %change%]"};
    static constexpr ErrorId NothingChanged = {ErrorOf(MsgGroup::GraphData, 420, E_INFO, EV_NONE, 5), "%depotFile%%workRev% - nothing changed[; user %user%][; type %type%][; %change%]"};
    // clang-format on
};

struct DmOpenedGraphOptions {
    bool all = false;                 // -a
    bool given = false;               // the argument is not "//..."
    const StrPtr *client = nullptr;   // -C
    const StrPtr *user = nullptr;     // -u
    bool changeGiven = false;         // -c
    int change = 0;
    int max = 0;   // -m (0: no limit)
    bool shortForm = false;
    // The server locks: in peeking mode the listing of one client runs
    // under its "clientEntity" lock.
    EntityLocks *locks = nullptr;
};

class DmOpenedGraphData {
public:
    DmOpenedGraphData(DmFileArgs &args, const DmOpenedGraphOptions &opts, Error *e);

    const DmrWorkingG *Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
    // The row's line; typeFull: the type's full form (api above 78).
    // Severity info.
    void Report(const DmrWorkingG &row, int clientLevel, bool shortForm, int typeFull, Error *e) const;
    // With no row collected, the argument's empty reason.
    void ReportNoRows(const StrPtr &arg, Error *e);
    // Whether the row is the caller's own (user and client).
    bool Own(const DmrWorkingG &row) const;

private:
    DmFileArgs &args;
    std::vector<DmrWorkingG> rows;
    size_t cursor = 0;
    const ErrorId *empty = &MsgOpenedGraph::NotOpened;
    bool ownPlan = false;
    StrBuf ownUser, ownClient;
};

// Revert outcomes.
enum { GREVERT_ABANDONED = 0, GREVERT_REVERTED = 1, GREVERT_DELETED = 2 };

struct DmpReleaseGraph {
    DmrWorkingG work;
    DmrLocks locks;
    // The file of the workspace's own commit (REdfile empty when the
    // commit has none, as for an add).
    DmpGraphRev rev;
    int outcome = GREVERT_ABANDONED;
};

class DmRevertGraphData {
public:
    // change: with changeGiven, only the files of that change. erase:
    // added files are deleted from the workspace ("-w").
    DmRevertGraphData(DmFileArgs &args, bool changeGiven, int change, bool erase, Error *e);

    DmpReleaseGraph *Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
    static void Report(const DmpReleaseGraph &row, int clientLevel, Error *e);
    void ReportNoRows(const StrPtr &arg, Error *e);

private:
    DmFileArgs &args;
    std::vector<DmpReleaseGraph> rows;
    size_t cursor = 0;
    bool byChange;
};

struct DmpReopenGraph {
    enum { Change = 0x1, User = 0x4 };
    DmrWorkingG work;
    DmrLocks locks;
    DmrWorkingG next;
    int mask = 0;
};

class DmReopenGraphData {
public:
    // change: the new change when changeGiven.
    DmReopenGraphData(DmFileArgs &args, bool changeGiven, int change, Error *e);

    DmpReopenGraph *Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
    // Masks other than 0, 1, 4 and 5 report nothing.
    static void Report(const DmpReopenGraph &row, Error *e);
    void ReportNoRows(const StrPtr &arg, Error *e);

private:
    DmFileArgs &args;
    std::vector<DmpReopenGraph> rows;
    size_t cursor = 0;
};

// Visits the db.workingg rows of one client ("//client/..."; every client's
// when client is empty) under a read lock until visit returns false.
void DmScanOpenedGraph(Dm *dm, DmCaller *caller, const StrPtr &client, const std::function<bool(DmrWorkingG &)> &visit,
                       Error *e);
