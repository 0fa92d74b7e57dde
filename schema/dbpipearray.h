// DbPipeArray: rows of an in-memory array as a pipe.
//
// Ownership modes:
//   0 borrowed: Release and destruction leave the array alone;
//   1 owned: Release frees the rows, destruction destroys the array;
//   2 borrowed, rows released: Release frees the rows;
//   3 consumed while read: each Fetch frees the row returned before it,
//     and destruction frees the rows from the last one returned to the
//     end (the array stays the caller's). Not positionable.
#pragma once

#include <memory>

#include "schema/dbpipe.h"

class DbPipeArray : public DbPipe {
public:
    enum Mode { Borrowed = 0, Owned = 1, ReleaseRows = 2, Consume = 3 };

    // order: a column specification for Position, or null to search by
    // the array's own sort order.
    DbPipeArray(DbArray *array, int mode, const char *order = nullptr);
    ~DbPipeArray() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Release() override;
    int InMemory(Error *) override { return 1; }
    const ErrorId *Reason(int wanted) override;
    int GetIndex() override { return pos; }

    DbArray *Array() const { return array; }

private:
    DbArray *array;
    int mode;
    std::unique_ptr<DbRecord> order;
    int pos = 0;
    int emptied = 0;   // mode 3: rows before this index hold no values
};
