// sync and flush of the graph repositories a workspace maps. The ordinary
// sync runs first and, on such a workspace, keeps each argument's error
// for this pass to settle.
#pragma once

#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmParallelSendData;
class DmSyncGraphData;
struct DmSyncGraphRow;
class Rh;
struct DmpGraphRev;

struct MsgUserGraphSync {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::GraphData, 366, E_FAILED, EV_USAGE, 0), "Usage: %'sync [-f -n -q -k] [ commit... ]'%"};
    static constexpr ErrorId MirrorLfs = {ErrorOf(MsgGroup::GraphData, 367, E_FAILED, EV_UNKNOWN, 2), "Mirrored repo '%repo%' is missing some LFS files. Mirroring does not support LFS files.\n'%file%' missing LFS object."};
    // clang-format on
};

struct GraphSyncOptions {
    int quiet = 0, preview = 0, force = 0, haveOnly = 0;
    // The "--parallel" text, or none.
    const StrPtr *parallel = nullptr;
    // One of -L, -m, -r, -s, -p, -N, or a function the graph side does
    // not serve.
    int unsupported = 0;
};

class GraphSyncer {
public:
    explicit GraphSyncer(Rh *rh);
    ~GraphSyncer();

    // The send planner's decision (0 with e set for a bad text).
    int SetupParallel(const StrPtr *text, Error *e);
    void Sync(int argc, const StrPtr *argv, Error *e);
    void UpdateClientState(Error *e);
    // The audit record of a file sent to the workspace (parallel
    // transfers send without a syncer).
    static void AuditFile(Rh *rh, const DmSyncGraphRow &row);

    int quiet = 0, haveOnly = 0, force = 0, preview = 0;
    std::vector<Error> *errors = nullptr;

private:
    void Report(DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local);
    // False when the row's delivery failed (reported).
    bool Deliver(DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local, Error *e);
    void ViaProxy(DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local);
    bool SendBlob(DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local, Error *e);

    // Files queued for the client's transmit connections in this command;
    // written and handed over after each argument.
    void HandOff(Error *e);
    void ClearQueue();

    Rh *rh;
    std::unique_ptr<DmSyncGraphData> data;
    std::unique_ptr<DmParallelSendData> sendData;
    int queued = 0, handedOff = 0;
};

// errors: the ordinary sync's, one per argument, or none.
void usergraphsync(Rh *rh, const GraphSyncOptions &opts, int argc, const StrPtr *argv, Error *e,
                   std::vector<Error> *errors);

// One graph file to the client (shared with the transmit command): its blob
// straight, or an LFS pointer's object; haveBlob (or none) is the blob an
// allwrite workspace without clobber is told it should hold.
bool SendGraphFile(Rh *rh, DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local, int force,
                   const unsigned char *haveBlob, Error *e);
// Through a caching proxy or to a replica: "px-DeliverFile" with the fault
// variables. An LFS pointer never goes this way (the proxy would deliver
// the pointer).
void GraphDeliverViaProxy(Rh *rh, DmFileArgs &args, const DmSyncGraphRow &row, const StrPtr &local, int force);
bool GraphGoesViaProxy(Rh *rh, DmFileArgs &args, const DmSyncGraphRow &row);

// The fault variables of a graph delivery through a proxy or to a
// replica: "revGRec", "depotName", "client", "user" and the token of
// "dm-FaultFile", which binds what was sent.
void SetGraphFaultVars(Rh *rh, const DmpGraphRev &row, const StrPtr *depotName);
// "dm-FaultFile" for a graph row (its token checked): the blob streamed
// under the handle "sync" with "depotName" and "sha".
void GraphFaultFile(Rh *rh, const StrPtr &revGRec, Error *e);
