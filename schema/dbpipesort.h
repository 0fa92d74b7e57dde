// Sorting and grouping stages. Sorting is in memory only: the rows are
// held in a DbArray whose checked append enforces the command's result
// limit (through the keep-alive) and the memory reserve.
#pragma once

#include "schema/dbpipe.h"

// Loads its whole input on the first Fetch or Position, releases the
// upstream at once (so a table lock is held only while reading) and
// serves the rows sorted. The output layout is the upstream's with the
// sort order's directions on the listed columns. Equal keys come in no
// particular order.
class DbPipeSort : public DbPipeThru {
public:
    // array: taken over; it must have the upstream's layout. Without one
    // the stage makes its own with the keep-alive.
    DbPipeSort(DbPipe *upstream, const char *columns, DbKeepAlive *keepAlive = nullptr, DbArray *array = nullptr);
    ~DbPipeSort() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Release() override;
    int GetIndex() override { return pos; }

    // Reads and sorts the input.
    virtual void Load();

protected:
    DbArray *array;
    DbRecord sortOrder;
    Error loadError;
    int pos = -1;          // -1: not loaded
    bool reload = false;   // load again from the upstream after the end
    bool released = false;
};

// For input already sorted on leading columns: holds one group (the rows
// equal on the group columns) at a time and sorts it by the wanted order.
// The group columns are the leading columns the two specifications have
// in common.
class DbPipeReSort : public DbPipeSort {
public:
    DbPipeReSort(DbPipe *upstream, const char *inputOrder, const char *wantedOrder, DbKeepAlive *keepAlive = nullptr);
    ~DbPipeReSort() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Load() override;

    // The leading columns two column specifications share.
    static void CommonColumns(const char *a, const char *b, StrBuf &out);

private:
    DbRecord groupOrder;
    void *groupKey;
    void *pending = nullptr;   // first row of the next group
};

// Drops rows whose listed columns repeat the last row returned. The last
// key starts at the lowest values, so a first row that holds exactly those
// is dropped too.
class DbPipeUniq : public DbPipeThru {
public:
    DbPipeUniq(DbPipe *upstream, const char *columns);
    ~DbPipeUniq() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;

private:
    DbRecord keyOrder;
    void *lastKey;
};
