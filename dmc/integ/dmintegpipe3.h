// Integration engine 3: for each candidate (a source file and revision
// range and a target file) a timeline walk over the history connected to
// both heads decides what the target still owes, follows the files' moves
// to the target's real location and chooses the merge base.
#pragma once

#include "dmc/integ/dmintegpipe.h"

class DmCaller;
class DmInteg3FileQ;
class ViewMap;

class DmIntegPipe3 : public DmIntegPipe {
public:
    // engineHistory: the history the move searches read (the frame's own
    // when null); checkMap: whether a moved target's old path is still
    // mapped; viewMap: target paths into client syntax. The flag words are
    // the integrate command's.
    DmIntegPipe3(DbPipe *upstream, DbPipe *history, DbPipe *engineHistory, DbPipe *resolves, ViewMap *checkMap,
                 ViewMap *viewMap, int indirect, int findBase, int deleteFlags, int integFlags, int copy,
                 int changeLimit, int tweaks, DmCaller *caller);
    ~DmIntegPipe3() override;

    int IntegratePair(void *row, Error *e) override;

    // Raises the outcome and with it the reason reported for dropped rows.
    void NoteOutcome(int level);
    int UpToDate(int copy, int pendingExists, int type, int rev, void *row);
    int Outcome() const { return outcome; }

private:
    void TakeBase(DmInteg3FileQ &q, void *row);

    ViewMap *checkMap, *viewMap;
    int handleMoves, splitRange, singleLineage, pureIsBase, undo, copyMode, targetEmpty;
    int outcome = 0;
    DbPipe *moveHistoryPipe = nullptr;
    DmCaller *caller;
};
