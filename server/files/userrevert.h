// What the revert command and its acknowledgements share: the release
// batch, in which "dm-ReleaseFile" records the opened files the client has
// restored, and the callback tokens that bind the rows the client echoes.
#pragma once

#include <vector>

#include "dmc/files/dmackrows.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Rh;

// Adds a row; every "dm.flushtry" rows the batch is flushed (without
// waiting for busy tables below "dm.flushforce" rows).
void RhAddReleaseBatch(Rh *rh, const DmReleaseAckRow &row, Error *e);
// Removes the batch's opened files, drops their attribute-set references
// and writes the have rows back. mode as DbLockSet::Lock. Failures of a
// row stay in e (the first), the other rows are still applied.
void RhFlushReleaseBatch(Rh *rh, int mode, Error *e);

// The attribute-set reference of an opened row that goes away; the edge
// server's refusal of propagating attributes never stops a revert.
void RhDropTraits(Rh *rh, const DmrWorking &w, bool clearAll, Error *e);
// Removes an opened file's rows at once (resolves, locks row, opened row).
void RhRemoveOpened(Rh *rh, const DmrWorking &w, Error *e);

// A callback name bound to the texts sent with the request (null: not
// sent): the name, "/" and their digest.
StrBuf RhBoundName(const char *callback, const StrPtr *const *parts, int count);

// The token of "dm-ReleaseFile": it covers the packed rows sent with the
// request (null: not sent).
void RhSetReleaseFunc2(Rh *rh, const StrPtr &workRec, const StrPtr *workRec2, const StrPtr *haveRec);
void RhCheckReleaseFunc2(Rh *rh, Error *e);

// The graph workspaces' releases ("dm-ReleaseFileGraph"): rows of the
// graph opened-file layout, removed with their locks and resolve rows.
void RhSetReleaseGraphFunc2(Rh *rh, const StrPtr &workRec);
void RhFlushReleaseGraphBatch(Rh *rh, int mode, Error *e);

// An echoed opened row must be one of the command's client.
bool RhOwnOpenedRow(Rh *rh, const DmrWorking &w, Error *e);

class DmRevertData;
struct DmpRelease;

// The request side of revert: walks the rows the revert procedure chose
// for each argument and acts on each (reports it, deletes, restores or
// leaves the workspace file, removes the opened row or asks the client to
// acknowledge). Also used to revert every opened file of the client (one
// argument of no text, erase set).
class Reverter {
public:
    Reverter(Rh *rh, int argc, const StrPtr *argv);
    ~Reverter();
    Reverter(const Reverter &) = delete;
    Reverter &operator=(const Reverter &) = delete;

    void Run(Error *e);

    bool preview = false;
    bool unchangedOnly = false;
    bool byChange = false;
    bool keep = false;
    bool erase = false;
    StrBuf otherClient;
    int change = 0;
    bool clientCheck = false;
    bool quiet = false;
    StrBuf remote;

private:
    bool WorkspacePath(const DmrWorking &w, StrBuf &out);
    void Output(const DmpRelease &row, const StrPtr &path, bool asDeleted);
    void ActNow(DmpRelease &row, const StrPtr &path);
    void AskClient(DmpRelease &row, const StrPtr &path);
    void OnePhase(DmpRelease &row, const StrPtr &path);
    const char *ActionText(const DmpRelease &row) const;
    bool Tagged() const;
    void WaitAll();

    Rh *rh;
    int argc;
    const StrPtr *argv;
    StrBuf handle;
    DmRevertData *data = nullptr;
    std::vector<StrBuf> exclusive;   // +l files reverted under --remote
};
