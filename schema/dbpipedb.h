// Table sources: DbPipeDb scans one table of a lock set; DbPipeQuickDb
// reads a small result ahead into memory so that the table can be given
// back early.
#pragma once

#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "schema/dbpipe.h"

// An ordered scan of one table. The constructor only records the lock
// wanted (GetDb); the caller takes the locks (DbLockSet::Lock) before the
// first Fetch. With a keep-alive every 10th row (0, 10, 20 ...) is checked:
// against the scan limit when the scan-limit flag is set, else only
// whether the command should go on.
class DbPipeDb : public DbPipe {
public:
    // keepAlive: the caller record polled while scanning; by default the
    // lock set's own.
    DbPipeDb(DbLockSet *locks, int table, DbLockSet::Mode mode, int scanLimit, DbKeepAlive *keepAlive = nullptr);
    ~DbPipeDb() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    // Gives the table back to the lock set; a second call is fatal.
    void Release() override;
    int InMemory(Error *) override { return 0; }
    const ErrorId *Reason(int wanted) override;

    DbTable *Table() const { return table; }

private:
    DbLockSet *locks;
    int tableNo;
    DbTable *table;
    std::unique_ptr<DbCursor> cursor;
    DbKeepAlive *keepAlive;
    int scanLimit;
    bool positioned = false;
    bool released = false;
};

// Reads at most N rows of its upstream ahead. When fewer came, the whole
// result is in memory and the upstream is released at once; otherwise
// the rows after the N held are fetched from the upstream.
class DbPipeQuickDb : public DbPipeThru {
public:
    DbPipeQuickDb(DbPipe *upstream, const char *order, int n);
    ~DbPipeQuickDb() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Probe(const void *key) override { DbPipe::Probe(key); }
    int InMemory(Error *e) override;
    // Forwarded unless the read-ahead gave the upstream back already.
    void Release() override;

private:
    int Search(const void *key) const;

    DbRecord order;
    int limit;
    DbArray *array = nullptr;
    int pos = 0;
    bool upstreamReleased = false;
};
