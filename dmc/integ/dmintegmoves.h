// Common ancestors and moved files over the integration history graph:
// the branch and copy ancestry of a revision, whether two revisions share
// a root and through how many moves they differ, the moves that took a
// file elsewhere or brought it where it is, and the match search that
// finds which file an integration between two paths should really reach.
#pragma once

#include <memory>
#include <vector>

#include "dmc/integ/dmintegfile.h"

// One move found by a search.
struct MovePair {
    MovePair(DmIntegRev *far, DmIntegRev *near);

    DmIntegRev *far;                  // the side the search moves to
    DmIntegRev *near;                 // the side it started from
    DmIntegFile *file = nullptr;      // reached by translating a path across the move
    DmIntegFile *oldFile = nullptr;   // the file that was translated
    int commonLen = 0;                // the names' shared start
    StrRef farTail, nearTail;         // the rest of each name
};

class MoveSearch {
public:
    // history: loaded from while searching (null: no exploring);
    // moveHistory: what the move walks load (the history pipe when null).
    MoveSearch(DmIntegFileQ &queue, DbPipe *history, DbPipe *moveHistory, Error *e);
    ~MoveSearch();
    MoveSearch(const MoveSearch &) = delete;
    MoveSearch &operator=(const MoveSearch &) = delete;

    DmIntegRev *BranchRoot(DmIntegRev *rev, int &moves, std::vector<DmIntegRev *> &path);
    DmIntegRev *CopyRoot(DmIntegRev *rev, int &moves, std::vector<DmIntegRev *> &path);
    int CommonAncestor(DmIntegRev *a, DmIntegRev *b, int &disparity);
    MovePair *FindMoveAway(DmIntegRev *rev, int load);
    MovePair *FindMoveInto(DmIntegRev *rev, int load);
    // The path with the pair's near tail replaced by its far tail.
    bool Translate(const MovePair &pair, StrBuf &out, const StrPtr &path);
    // sourceRev: the source revision to start from (its last when 0 or
    // less); set to the source revision of the best match.
    DmIntegFile *FindMatch(const StrPtr &sourceName, const StrPtr &targetName, int &sourceRev);

    // i = 0 is the newest; null past the oldest.
    MovePair *PairFromNewest(int i) const;
    int Pairs() const { return (int)pairs.size(); }
    const std::vector<DmIntegRev *> &Path1() const { return path1; }
    const std::vector<DmIntegRev *> &Path2() const { return path2; }

    enum { MaxSteps = 10001, MaxPairs = 10000 };

private:
    bool Failed() const;
    void Load(DbPipe *pipe, DmIntegFile *f);
    MovePair *NewPair(DmIntegRev *far, DmIntegRev *near);

    DmIntegFileQ &queue;
    Error *err;
    DbPipe *historyPipe;
    DbPipe *moveHistoryPipe;
    std::vector<std::unique_ptr<MovePair>> pairs;
    std::vector<DmIntegRev *> path1, path2;
};
