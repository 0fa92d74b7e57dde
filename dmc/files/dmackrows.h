// The table half of the batched client acknowledgements: the rows a batch
// of confirmed files collected (opened, integrated, synced, released),
// written under one set of table locks. The request side keeps the batch,
// holds the workspace's entity lock around the call and reports what each
// row gave; nothing here talks to the client.
//
// Every writer takes mode as DbLockSet::Lock (1 gives up without an error
// on a busy table, 0 tries then waits, 2 waits) and returns false when the
// tables were not locked: the rows are then left for a later flush.
#pragma once

#include <functional>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;
class DmServices;

// The trait-set step of writing an opened row: the row takes over its set
// with the operation (DmTraits::PassOn, AddHolder); the row's set number is
// rewritten. New sets are numbered by services (the commit server's
// "traits" counter on an edge server); without services by this database.
void DmTakeTraits(Dm *dm, DmServices *services, DmrWorking &row, int op, Error *e);
// The set reference of an opened row that goes away; on an edge server the
// refusal of propagating attributes never stops the removal.
void DmDropTraits(Dm *dm, const DmrWorking &w, bool edge, bool clearAll, Error *e);

// Opened rows: each takes its traits, then is written (checkExclusive: an
// exclusive file opened by another client refuses the row). rowDone gets
// every row with what writing it gave.
bool DmWriteOpenRows(Dm *dm, DmServices *services, std::vector<DmrWorking> &rows, int mode, bool checkExclusive,
                     const std::function<void(const DmrWorking &, Error *)> &rowDone, Error *e);

// An integrated file: the opened row and one or two resolve rows (a second
// row with an empty target is absent).
struct DmIntegAckRow {
    DmrWorking work;
    DmrResolve resolve, resolve2;
};
// The first failing row's error stays in e; the other rows are written.
bool DmWriteIntegRows(Dm *dm, DmServices *services, std::vector<DmIntegAckRow> &rows, int mode, Error *e);

// A have row with its have action (delete-like actions remove the row).
struct DmHaveAckRow {
    DmrHave have;
    DmAction action = ActAdd;
};
// The first failing row's error stays in e; the other rows are written.
bool DmWriteHaveRows(Dm *dm, const std::vector<DmHaveAckRow> &rows, int mode, Error *e);

// A released (reverted) file: the opened row, and for the other half of a
// move its opened row and the have row to write back.
struct DmReleaseAckRow {
    DmrWorking work;
    int hasWork2 = 0;
    DmrWorking work2;
    int hasHave = 0;
    DmrHave have;
};
// What the release depends on of the server: the services queue the
// commit server's lock releases; a distributed master also drops the
// exclusive-lock rows; an edge keeps propagating attributes.
class DbKeepAlive;

struct DmReleaseSite {
    DmServices *services = nullptr;
    bool distributedMaster = false;
    bool edge = false;
};
// Whether the opened row holds an exclusive lock a distributed master
// keeps in db.excl.
bool DmExclusiveRow(const DmrWorking &w);
// Removes the opened files, drops their set references and writes the
// have rows back. The first failing row's error stays in e; the other rows
// are applied.
bool DmWriteReleaseRows(Dm *dm, const DmReleaseSite &site, const std::vector<DmReleaseAckRow> &rows, int mode,
                        Error *e);
// Graph workspaces' releases: the opened rows with their locks and resolve
// rows.
bool DmWriteReleaseGraphRows(Dm *dm, const std::vector<DmrWorkingG> &rows, int mode, Error *e);
// A graph submit's transferred rows, each written over the opened row
// only while that row is as it was offered (change, head, type and
// action); the others are left and listed in `altered`.
bool DmWriteOfferedGraphRows(Dm *dm, DbKeepAlive *caller, const std::vector<DmrWorkingG> &rows,
                             std::vector<const DmrWorkingG *> &altered, Error *e);

// A confirmed move as the client echoed it.
struct DmMoveAckRow {
    DmrWorking work, work2;
    DmrResolve resolve;   // "integRec"
    bool hasResolve = false;
    DmrHave have;   // "haveRec"
    bool hasHave = false;
    StrBuf clientFile, depotFile;   // "move": the new target
    StrBuf action;
    DmrResolve resolve2;   // "integRec2"; absent with an empty target
};

// Applies each row by its action text ("add", "edit", "move", "undo",
// "sync"; any other is skipped). updateTrait: a rename's edits pass their
// propagating attributes on. The services remove the opened rows and queue
// the commit server's lock releases. The first failing row's error stays
// in e; the other rows are applied.
bool DmWriteMoveRows(Dm *dm, DmServices *services, std::vector<DmMoveAckRow> &rows, int mode, bool updateTrait,
                     Error *e);
