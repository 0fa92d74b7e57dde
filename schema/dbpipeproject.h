// Stages that reshape rows: projection onto other columns, and the
// front coding of sorted text columns for transfer. None is positionable
// (a coded value depends on the row before it).
#pragma once

#include <memory>
#include <string>

#include "schema/dbpipe.h"

// Copies the listed source columns into the listed target columns of rows
// of the target layout; without a target layout the output layout holds
// just the source columns, in list order.
class DbPipeProject : public DbPipeThru {
public:
    DbPipeProject(DbPipe *upstream, const char *sourceColumns, const DbRecord *target, const char *targetColumns);
    ~DbPipeProject() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override { DbPipe::Position(key); }

private:
    DbRecord source;
    DbRecord targetList;
    std::unique_ptr<DbRecord> ownLayout;
    const DbRecord *upLayout;
    void *scratch;
};

// Front coding, for one or two text columns each on its own: a value
// becomes two upper-case hex digits of the count of leading characters it
// shares with the previous row's value (at most 255), then the rest.
//     //depot/a/b, //depot/a/x  ->  00//depot/a/b, 0Ax
class DbPipeCompress : public DbPipeThru {
public:
    DbPipeCompress(DbPipe *upstream, const char *column, const char *column2 = nullptr);

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override { DbPipe::Position(key); }

protected:
    struct Column {
        const DbvType *type;
        int offset;
        StrBuf previous;
    };
    int ncols = 0;
    Column cols[2];
    StrBuf scratch;   // the new value, built without allocating per row
};

// Undoes the front coding (hex digits in either case).
class DbPipeUnCompress : public DbPipeCompress {
public:
    DbPipeUnCompress(DbPipe *up, const char *column, const char *column2 = nullptr)
        : DbPipeCompress(up, column, column2) {}

    int Fetch(void *row, Error *e) override;
};
