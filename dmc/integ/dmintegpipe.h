// The candidate stages of an integration: DmIntegBranch turns the source
// revisions of a branch view into one candidate row per target file (the
// source range and its base), DmIntegCopy joins the source heads with the
// target heads for a copy. Both hand out DmpBranchOut rows.
#pragma once

#include <memory>

#include "schema/dbpipe.h"
#include "schema/dmrrows.h"
#include "support/error.h"

class DbArray;
class DbPipeJoin;
class ViewMap;

// A candidate: the resolve record, the source revision it stands for,
// then the four trailing fields.
struct DmpBranchOut {
    DmrResolve resolve;
    DmrRev rev;
    int32_t birthRev = 0;
    int32_t noMoveAdd = 0;
    int32_t targetRev = 0;
    int32_t contentMatch = 0;
};

// A candidate of the integrate procedure: the name under which the
// target's pending resolve records are kept ("RScfile"), and the engine's
// move fields: the old target path ("RSmfile"), the move's change and the
// move code (27: the move cannot be followed within the view).
struct DmpIntegDebit {
    DmpBranchOut out;
    StrBuf debitFile;
    StrBuf oldTarget;
    int32_t moveChange = 0;
    int32_t moveCode = 0;
};

// A source revision with the target file the view gives it.
struct DmpRevTarget {
    DmrRev rev;
    StrBuf tfile;
};

// Both sides of a copy: the source head with its target name, the target head.
struct DmpCopyJoin {
    DmrRev source;
    StrBuf d2file;
    DmrRev target;
};

class DmIntegBranch : public DbPipeThru {
public:
    // source: revisions grouped by file, newest first (taken over).
    // maxChange, when given, is raised to the newest change seen.
    DmIntegBranch(DbPipe *source, ViewMap *view, int noDefaultBirth, int allRevisions, int *maxChange);
    ~DmIntegBranch() override;
    int Fetch(void *row, Error *e) override;

private:
    DbRecord own;
    DmpRevTarget in;
    int state = 0;   // 0 need a row, 1 row in hand, 2 group open, 3 ended
    int noDefaultBirth, allRevisions;
    int *maxChange;
};

class DmIntegCopy : public DbPipeThru {
public:
    // source and target: head revisions sorted by depot file (taken over).
    DmIntegCopy(DbPipe *source, DbPipe *target, ViewMap *view, int force, int keepTargets);
    ~DmIntegCopy() override;
    int Fetch(void *row, Error *e) override;

    int SourceCount() const { return sourceCount; }
    int FlaggedCount() const { return flaggedCount; }
    const DmrRev &LastTarget() const { return lastTarget; }

private:
    DbRecord own;
    DbPipeJoin *join;
    ViewMap *map;
    int force, keepTargets;
    DmpCopyJoin joined;
    DmrRev lastTarget;
    int sourceCount = 0, flaggedCount = 0;
};

// The base of the integration engines: the history pipe probed by target
// and by pair, the pending resolve records probed by target, and a queue
// of extra results; the engine's per-pair operation runs on every
// upstream row. All pipes given are taken over.
class DmIntegPipe : public DbPipeThru {
public:
    // tweaks below 0: the tunable "dm.integ.tweaks".
    DmIntegPipe(DbPipe *upstream, DbPipe *history, DbPipe *resolves, int indirect, int findBase, int changeLimit,
                int tweaks);
    ~DmIntegPipe() override;

    int Fetch(void *row, Error *e) override;
    int InMemory(Error *e) override;
    // Non-zero when the row is a result.
    virtual int IntegratePair(void *row, Error *e) = 0;

    void AddPending(const void *row);
    void ClearPending();
    int PendingCount() const;

protected:
    DbPipe *integByTarget = nullptr;
    DbPipe *integByPair = nullptr;
    DbPipe *resolveByTarget = nullptr;
    int indirect, findBase;
    DmrInteged changeKey;
    int changeLimit;
    int tweaks;
    int withPending = 0;
    std::unique_ptr<DbArray> pending;
    int pendingNext = 0;
};
