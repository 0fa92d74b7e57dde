// The data side of sync for a workspace that maps graph repositories: for
// one argument, file by file, what moves the workspace from the commits it
// has to the commits the argument names. A sync that would move files the
// client has opened anywhere but forward along their branch is refused
// before anything is read.
#pragma once

#include <memory>
#include <vector>

#include "dm/graph/graphtreewalk.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmGraphPipe;
class ViewMap;

struct MsgSyncGraph {
    // clang-format off
    static constexpr ErrorId Added = {ErrorOf(MsgGroup::GraphData, 352, E_INFO, EV_NONE, 2), "%depotFile% - added as %localPath%"};
    static constexpr ErrorId Deleted = {ErrorOf(MsgGroup::GraphData, 353, E_INFO, EV_NONE, 2), "%depotFile% - deleted as %localPath%"};
    static constexpr ErrorId Updating = {ErrorOf(MsgGroup::GraphData, 354, E_INFO, EV_NONE, 2), "%depotFile% - updating %localPath%"};
    static constexpr ErrorId OpenedNotChanged = {ErrorOf(MsgGroup::GraphData, 355, E_INFO, EV_NONE, 1), "%depotFile% - is opened and not being changed"};
    static constexpr ErrorId OpenedForDelete = {ErrorOf(MsgGroup::GraphData, 356, E_INFO, EV_NONE, 1), "%depotFile% - is opened for delete -- not changed"};
    static constexpr ErrorId Refreshing = {ErrorOf(MsgGroup::GraphData, 357, E_INFO, EV_NONE, 2), "%depotFile% - refreshing %localPath%"};
    static constexpr ErrorId MustResolve = {ErrorOf(MsgGroup::GraphData, 358, E_INFO, EV_USAGE, 2), "%depotFile% - must %'resolve'% %revRange% before submitting"};
    static constexpr ErrorId UpToDate = {ErrorOf(MsgGroup::GraphData, 359, E_WARN, EV_EMPTY, 1), "[%argc% - file(s)|File(s)] up-to-date."};
    static constexpr ErrorId OutOfSync = {ErrorOf(MsgGroup::GraphData, 360, E_FAILED, EV_NONE, 0), "Can't sync open files when your workspace is out of sync with your view!"};
    static constexpr ErrorId UnknownBranch = {ErrorOf(MsgGroup::GraphData, 361, E_FATAL, EV_FAULT, 0), "Client has opened files, but is on an unknown branch."};
    static constexpr ErrorId NoHaveRef = {ErrorOf(MsgGroup::GraphData, 362, E_FAILED, EV_NONE, 0), "No have reference, yet open files?"};
    static constexpr ErrorId NotForward = {ErrorOf(MsgGroup::GraphData, 363, E_FAILED, EV_USAGE, 2), "Cannot sync to %target% because it would not be a forward merge from the files opened at %haveCommit%."};
    static constexpr ErrorId OtherBranch = {ErrorOf(MsgGroup::GraphData, 364, E_FAILED, EV_USAGE, 2), "Cannot sync to %target% because this client currently has files opened on branch %branch%."};
    static constexpr ErrorId BadJoin = {ErrorOf(MsgGroup::GraphData, 365, E_FAILED, EV_NONE, 0), "Graph sync: unrecognized join-join code"};
    // clang-format on
};

enum GraphSyncAction {
    GSYNC_ADD = 0,
    GSYNC_DELETE = 1,
    GSYNC_UPDATE = 2,
    GSYNC_OPENED = 3,
    GSYNC_OPENED_DELETE = 4,
    GSYNC_REFRESH = 6,
};

struct DmSyncGraphRow {
    DmpGraphRev rev;   // the want side
    StrBuf cfile, dfile;
    unsigned char bsha[20] = {};
    int slot = 0;
    StrBuf afile;
    int type = 0;
    int action = 0;
};

class DmSyncGraphData : public LastChance {
public:
    // target: the argument text, null without one.
    DmSyncGraphData(DmFileArgs &args, const StrPtr *target, int force, Error *e);
    ~DmSyncGraphData() override;

    const DmSyncGraphRow *Fetch(Error *e);
    static void ReportAction(const DmSyncGraphRow &row, const StrPtr &local, Error *e);
    // Meaningful after an opened row (action 3).
    const DmrResolveG &PendingResolve() const { return resolve; }
    static void ReportResolve(const DmrResolveG &r, Error *e);
    // The blob the workspace has of the last fetched row (zero when none).
    const unsigned char *HaveBlob() const { return haveBlob; }
    void ReportNoRows(const StrPtr &target, Error *e);
    int Count() const { return returned; }
    bool NextRepo(StrBuf &repo, GraphSha &commit, StrBuf &branch, int &cleared);

private:
    void CheckOpenFiles(const StrPtr *target, Error *e);
    void Load(const StrPtr *target, Error *e);

    struct Joined {
        int which = 0;   // 1 want, 2 have, 4 opened
        DmpGraphRev want;
        StrBuf ncfile;
        int nslot = 0;
        DmpGraphHave have;
        DmrWorkingG work;
    };

    DmFileArgs &args;
    int force;
    std::unique_ptr<ViewMap> typeMap;
    std::unique_ptr<DmGraphPipe> pipe;
    std::vector<Joined> rows;
    size_t cursor = 0;
    int returned = 0;
    const ErrorId *emptyReason = nullptr;
    DmSyncGraphRow result;
    DmrResolveG resolve;
    unsigned char haveBlob[20] = {};
};
