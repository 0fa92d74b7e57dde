// Batched client acknowledgements. A callback that confirms one file (the
// client opened it, took it, released it) adds one row to a batch kept
// with the connection; the batch is written in one locked pass every
// "dm.flushtry" rows (without waiting for busy tables until it holds
// "dm.flushforce" rows) and at the end of the command.
//
// Every batch and every per-command procedure of the connection lives in
// one handle, "batches", so that a long connection running many kinds of
// commands never runs out of handle names: the handle table keeps a name
// for the whole connection once it was used.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dmc/files/dmackrows.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class DmOpenData;
class Rh;

class RhBatches : public LastChance {
public:
    // The connection's batches, installed on first use; null with the
    // handle table's error.
    static RhBatches *Of(Rh *rh, Error *e);

    // Opened-file rows waiting for their flush.
    std::vector<DmrWorking> openRows;

    // Integrated files: the opened row and its resolve rows.
    std::vector<DmIntegAckRow> integRows;
    // While an integrate runs: the count of files its client failed to
    // open, read after its final flush.
    bool integActive = false;
    int integFailures = 0;

    // Have rows waiting for their flush, each with its have action.
    std::vector<DmHaveAckRow> syncRows;

    // Confirmed moves waiting for their flush.
    std::vector<DmMoveAckRow> moveRows;

    // The open procedure of a wildcard add while the client walks its
    // directories (not owned), and whether the add has -f.
    DmOpenData *openData = nullptr;
    int openForce = 0;

    // A per-command procedure under a name (replaces one of that name);
    // null removes it.
    void SetProcedure(const std::string &name, std::unique_ptr<LastChance> p);
    LastChance *Procedure(const std::string &name) const;

private:
    std::map<std::string, std::unique_ptr<LastChance>> procedures;
};

// Adds one opened-file row to the open batch and flushes at the add rule's
// multiples.
void RhAddOpenBatch(Rh *rh, const DmrWorking &row, int bypassExclusive, Error *e);
// Writes the open batch. mode: 1 gives up (no error) on a busy table, 0
// tries then waits, 2 waits. Each row's failure is reported to the client
// and cleared; the batch is emptied once its tables were locked.
void RhFlushOpenBatch(Rh *rh, int mode, int bypassExclusive, Error *e);
// The batch's row count (0 when there is none yet).
int RhOpenBatchSize(Rh *rh);

void RhAddIntegBatch(Rh *rh, const DmrWorking &work, const DmrResolve &resolve, const DmrResolve *resolve2, Error *e);
// Failures stay in e (the first one); the other rows are still written.
void RhFlushIntegBatch(Rh *rh, int mode, Error *e);

// Adds one have row with its action (delete-like actions remove the row)
// and flushes at the add rule's multiples.
void RhAddSyncBatch(Rh *rh, DmAction action, const DmrHave &row, Error *e);
// Writes the sync batch into the client's have table. A failing row leaves
// the first failure in e; the other rows are still written.
void RhFlushSyncBatch(Rh *rh, int mode, Error *e);

// Adds one confirmed move and flushes at the add rule's multiples.
void RhAddMoveBatch(Rh *rh, const DmMoveAckRow &row, bool updateTrait, Error *e);
// Writes the move batch under the first row's "clientEntity" lock; once
// the tables were locked the batch is emptied and the commit server's lock
// releases the rows queued are sent. A failing row leaves the first
// failure in e; the other rows are still written.
void RhFlushMoveBatch(Rh *rh, int mode, bool updateTrait, Error *e);

// Callback tokens that cover the rows sent with the request, so the rows
// the client echoes back are the server's own: "dm-OpenFile" with its
// "workRec", the type when the server chose it (a full type, sent as
// "type" or "forceType"), the modifiers it added ("type2") and the bypass
// when granted; RhCheckOpenFunc2 tells which of the echoed types the
// token covers (None: the server chose none; a forced type is the
// client's "type"). "dm-IntegFile" with
// "workRec", "integRec" and "integRec2".
enum class RhOpenTypeBound { None, Type, Type2 };
void RhSetOpenFunc2(Rh *rh, const StrPtr &workRec, const StrPtr *type, const StrPtr *type2, bool bypass);
RhOpenTypeBound RhCheckOpenFunc2(Rh *rh, Error *e);
// A row the client checks: the type the server has for it goes as "type2"
// or "forceType" (the variable given; none when nullptr), bound into the
// token.
void RhSetCheckType(Rh *rh, const StrPtr &workRec, const char *var, int type, bool bypass);
void RhSetIntegFunc2(Rh *rh, const StrPtr &workRec, const StrPtr &integRec, const StrPtr *integRec2);
void RhCheckIntegFunc2(Rh *rh, Error *e);
// "dm-MoveFile": every row and name the request carried ("workRec",
// "workRec2", "integRec", "integRec2", "haveRec", "clientFile",
// "depotFile"), its "action" and whether it granted "updateTrait"; null
// for what the request did not carry.
struct RhMoveVars {
    const StrPtr *workRec = nullptr, *workRec2 = nullptr, *integRec = nullptr, *integRec2 = nullptr, *haveRec = nullptr,
                 *clientFile = nullptr, *depotFile = nullptr, *action = nullptr;
    bool updateTrait = false;
};
void RhSetMoveFunc2(Rh *rh, const RhMoveVars &v);
void RhCheckMoveFunc2(Rh *rh, Error *e);

// The local path of a client file as the client's file system names it:
// the names' encoded "@#%*" written as themselves. False with the error.
bool RhClientToLocal(Rh *rh, const StrPtr &clientFile, StrBuf &out, Error *e);
