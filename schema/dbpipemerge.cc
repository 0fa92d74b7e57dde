/*
 * Merges two inputs sorted on the same columns, asking an input for a row only when its state is
 * Want and otherwise comparing the row it already delivered. Between calls a row still waiting
 * sits in rec1 or rec2, not in the caller's buffer, so the caller may change that buffer freely.
 */
#include "schema/dbpipemerge.h"

DbPipeMerge::DbPipeMerge(DbPipe *a, DbPipe *b, const char *columns, int prefer)
    : first(a), second(b), preferFirst(prefer) {
    layout = a->Layout();
    order.SetOrder(*layout, columns);
    rec1 = a->Layout()->NewRecord();
    rec2 = b->Layout()->NewRecord();
}

DbPipeMerge::~DbPipeMerge() {
    first->Layout()->FreeRecord(rec1);
    second->Layout()->FreeRecord(rec2);
    delete first;
    delete second;
}

int DbPipeMerge::Fetch(void *row, Error *e) {
    if (e->Test()) return 0;
    void *r1 = bufferMode == 0 ? row : rec1;
    void *r2 = bufferMode == 0 ? rec2 : row;
    if (state1 == Want) {
        state1 = first->Fetch(r1, e) ? Waiting : Ended;
        if (e->Test()) return 0;
    }
    if (state2 == Want) {
        state2 = second->Fetch(r2, e) ? Waiting : Ended;
        if (e->Test()) return 0;
    }
    if (state1 == Ended && state2 == Ended) return 0;
    // With one input ended there is nothing to compare; c is 0 and the tests for Ended below pick
    // the other input.
    int c = state1 == Waiting && state2 == Waiting ? order.Compare(r1, r2) : 0;
    if (state2 == Ended || (state1 == Waiting && c < 0)) {
        if (bufferMode == 1) {
            layout->CopyRecord(rec2, row);
            layout->CopyRecord(row, rec1);
            bufferMode = 0;
        }
        state1 = Want;
        if (state2 != Ended) state2 = Waiting;
        return 1;
    }
    if (state1 == Ended || c > 0) {
        if (bufferMode == 0) {
            // The first input's row is saved before the buffer is overwritten; the other order
            // would lose it.
            layout->CopyRecord(rec1, row);
            layout->CopyRecord(row, rec2);
            bufferMode = 1;
        }
        state2 = Want;
        if (state1 != Ended) state1 = Waiting;
        return 1;
    }
    // Equal keys: one row, both inputs advance.
    if (bufferMode == 1 && preferFirst) layout->CopyRecord(row, rec1);
    state1 = state2 = Want;
    return 1;
}

void DbPipeMerge::Position(const void *key) {
    first->Position(key);
    second->Position(key);
    // Waiting rows belong to the old place and are dropped. bufferMode can stay, as it only
    // decides which buffer each input fills.
    state1 = state2 = Want;
}

void DbPipeMerge::Release() {
    first->Release();
    second->Release();
    state1 = state2 = Ended;
}
