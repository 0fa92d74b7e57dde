// Syncer: drives a sync for one command. For every file argument it builds
// the sync procedure, reports each result row, sends file contents and
// deletions, and asks the client to acknowledge each delivered file with
// "dm-TookFile" (which records the have row), or writes the rows itself
// for opened files and for flushes without an exchange.
#pragma once

#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmParallelSendData;
class DmSyncData;
class DmSyncLinks;
struct DmrRev;
struct DmSyncResult;
class Rh;

// Parallel transfer shared by the syncs: the planner's threads trimmed to
// what the server lets transmit commands have (none counted: the plan is
// dropped); and the queue written and handed to the client's connections.
void RhLimitTransmitThreads(Rh *rh, DmParallelSendData &plan);
void RhHandOffQueue(Rh *rh, DmParallelSendData &plan, bool publish, Error *e);

class Syncer {
public:
    Syncer(Rh *rh, int argc, const StrPtr *argv);
    ~Syncer();

    void Deliver(Error *e);
    // Parallel transfer: the planner's decision from the "--parallel" text
    // (none: the tunables); 0 when the text is malformed (in e). Then the
    // threads trimmed to what the server lets transmit commands have.
    int ConfigureParallel(const StrPtr *text, bool allowed, Error *e);
    void LimitParallelThreads(Error *e);

    int flush = 0, update = 0, refresh = 0, force = 0, publish = 0, useList = 0, max = 0, estimates = 0;
    int preview = 0, previewOrFlush = 0, quiet = 0, reopen = 0, ignoreHave = 0;
    // Graph hand-over: each argument's error is kept here (one per
    // argument) instead of being reported.
    std::vector<Error> *keptErrors = nullptr;

    // The callback token that binds an acknowledged have row and action.
    static void SetTookFunc2(Rh *rh, const StrPtr &haveRec, const char *action);
    static void CheckTookFunc2(Rh *rh, const StrPtr &haveRec, const StrPtr &action, Error *e);

private:
    // The safe-sync check: the client compares each file to be changed.
    void DeliverArgs(Error *e);
    void Check(Error *e);
    void ReportResolves(const DmSyncResult &row);
    void Output(DmSyncResult &row, const StrPtr &local, int &tagged, Error *e);
    // False when the row's transfer failed (reported) and the row is done.
    bool Transfer(DmSyncResult &row, const StrPtr &local, Error *e);
    // Through a caching proxy: the proxy serves the file or faults it.
    void ViaProxy(DmSyncResult &row, DmrRev &rev, const StrPtr &local);
    void Acknowledge(DmSyncResult &row, Error *e);
    // On a caching replica, files whose archives are not here yet go after
    // the other rows of their argument.
    void SetupDeferred();
    bool DeferIfNotCached(const DmrRev &rev, Error *e);
    void DeliverDeferred(Error *e);
    void DropMovedResolves(const DmSyncResult &row, Error *e);
    // With -r, one file of a moved pair: the sync becomes a list of both
    // halves, each at its own working revision. True when it did.
    bool WidenMovedPair(DmFileArgs &args, Error *e);
    bool RemovalsLeft(Error *e);

    // Parallel transfer: the planner, whether the current argument uses it,
    // the files queued and whether the current row went to the queue.
    void HandOff(Error *e);
    void ClearQueue();
    std::unique_ptr<DmParallelSendData> sendData;
    bool useParallel = false, rowQueued = false;
    int queued = 0;

    Rh *rh;
    int argc;
    const StrPtr *argv;
    std::unique_ptr<DmSyncData> syncData;
    std::unique_ptr<DmSyncLinks> links;
    // False when the row would write below a symbolic link (reported).
    bool ClearOfLinks(const DmSyncResult &row, Error *e);
    void NoteLink(const DmSyncResult &row);
    // The current argument's acknowledgements carry only the row's index.
    int indexMode = 0;
    // Arguments that delivered a whole view with have-map lines, and the
    // client files they removed: the have map stays while one of those
    // is still had (the client failed to remove it).
    int clearHaveMap = 0;
    StrBuf haveLines;   // digest of the client's have lines as the sync began
    std::vector<StrBuf> removals;
    // Rows of the current argument waiting for their archives (indexes
    // into syncData), when deferring.
    bool deferring = false;
    // The current row went to a proxy, whose fault may acknowledge it.
    bool viaProxy = false;
    // Deliveries sent to a proxy by this command.
    int proxied = 0;
    std::vector<int> deferred;
};
