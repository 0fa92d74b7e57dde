// Keyed lookups over sorted pipes: DbPipeProbe turns a sorted pipe into a
// lookup that can be aimed at one key after another; DbPipeSparse answers
// a key from a first source and falls back to a second one.
#pragma once

#include "schema/dbpipe.h"

// The order is two-sided: its left side lists columns of the probe layout,
// its right side the upstream's. A row matches when the probe key compares
// equal to it; rows below the probe key are skipped and the first row
// above it ends the stage. When the first column's mode is "l", "L" or
// "!" the matching rows do not start at the key, so a Probe leaves the
// upstream where it stands.
class DbPipeProbe : public DbPipeThru {
public:
    DbPipeProbe(const DbRecord &probeLayout, DbPipe *upstream, const char *columns, const void *initialKey = nullptr);
    ~DbPipeProbe() override;

    int Fetch(void *row, Error *e) override;
    // key: a record of the upstream's layout; the scan never starts below
    // the probe key.
    void Position(const void *key) override;
    // key: a record of the probe layout.
    void Probe(const void *key) override;

    const DbRecord &ProbeLayout() const { return probeLayout; }

private:
    bool Positions() const;
    // The probe key's listed columns into the position record.
    void KeyToPosition(const void *from);

    DbRecord probeLayout;
    DbRecord order;
    void *probeKey;
    void *position;
};

// For each key, the first input's rows when it has any, else the second
// input's rows. Both inputs are probe-capable (typically DbPipeProbe).
class DbPipeSparse : public DbPipe {
public:
    DbPipeSparse(DbPipe *first, DbPipe *second, int strict);
    ~DbPipeSparse() override;

    int Fetch(void *row, Error *e) override;
    // key: a record of the first input's layout.
    void Position(const void *key) override;
    void Release() override;
    int InMemory(Error *) override { return 0; }
    const ErrorId *Reason(int wanted) override { return first->Reason(wanted); }

private:
    DbPipe *first, *second;
    void *key;
    int strict;
    bool probed = false;
    bool onSecond = false;
};
