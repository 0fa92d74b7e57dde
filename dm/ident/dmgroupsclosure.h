// The feedback pair of record pipes that computes a closure: the rows
// reachable from a start set by repeating one step of a pipe chain.
//
//   start -> DbPipeBack1 -> (step: joins, selections ...) -> DbPipeBack2
//
// DbPipeBack2 reads the start rows from DbPipeBack1's input, then feeds
// the rows found last into DbPipeBack1 and runs the chain above it, keeping
// the rows not found before (compared on its key columns), until a pass
// finds nothing new. It then serves every row found, sorted by the key
// columns. Each row is fed back once, so cycles end. A probe gives the
// start rows a new key; the next fetch computes the closure afresh.
#pragma once

#include <memory>

#include "db/dbrecordtree.h"
#include "schema/dbpipe.h"

// The entry of the loop: serves the rows fed to it, one pass at a time.
// It cannot be positioned.
class DbPipeBack1 : public DbPipe {
public:
    explicit DbPipeBack1(DbPipe *upstream);
    ~DbPipeBack1() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Probe(const void *key) override;
    void Release() override { upstream->Release(); }
    int InMemory(Error *) override { return 1; }
    const ErrorId *Reason(int wanted) override { return upstream->Reason(wanted); }

    DbPipe *Upstream() const { return upstream; }
    // The rows of the next pass (the array is taken over).
    void Feed(DbArray *rows);

private:
    DbPipe *upstream;
    std::unique_ptr<DbArray> fed;
    int pos = 0;
};

// The exit of the loop. Owns its upstream (the chain, which owns back1);
// back1 is borrowed. Not positionable.
class DbPipeBack2 : public DbPipe {
public:
    DbPipeBack2(DbPipe *upstream, DbPipeBack1 *back1, const char *keyColumns, DbKeepAlive *keepAlive = nullptr);
    ~DbPipeBack2() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Probe(const void *key) override;
    void Release() override { upstream->Release(); }
    int InMemory(Error *) override { return 1; }
    const ErrorId *Reason(int wanted) override { return upstream->Reason(wanted); }

    // Passes run so far (the last one found nothing).
    int Passes() const { return passes; }

private:
    void Close(Error *e);

    DbPipe *upstream;
    DbPipeBack1 *back1;
    DbKeepAlive *keepAlive;
    StrBuf order;
    std::unique_ptr<DbRecordTree> found;
    const DbRecordTree::Node *next = nullptr;
    bool closed = false;
    int passes = 0;
};
