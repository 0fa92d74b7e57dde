// DbPipeMerge: the union of two inputs sorted on the same key, in that
// order. Rows with equal keys come once, both inputs advancing; the row
// returned is the one already in the caller's buffer unless prefer-first
// asks for the first input's always.
#pragma once

#include "schema/dbpipe.h"

class DbPipeMerge : public DbPipe {
public:
    DbPipeMerge(DbPipe *first, DbPipe *second, const char *columns, int preferFirst);
    ~DbPipeMerge() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Release() override;
    int InMemory(Error *) override { return 0; }
    const ErrorId *Reason(int wanted) override { return first->Reason(wanted); }

private:
    enum State { Want = 0, Waiting = 1, Ended = 2 };

    DbPipe *first, *second;
    DbRecord order;
    void *rec1, *rec2;
    int state1 = Want, state2 = Want;
    // 0: the first input fetches into the caller's row, the second into
    // rec2; 1: the first's waiting row is in rec1 and the second fetches
    // into the caller's row.
    int bufferMode = 0;
    int preferFirst;
};
