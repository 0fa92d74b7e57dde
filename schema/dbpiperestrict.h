// Restrict stages: keep the rows whose listed columns compare as wanted
// with a bound key (a two-sided order over the output layout, with the
// match modes of its "=g", "=G", "=l", "=L", "=!" flags).
#pragma once

#include "schema/dbpipe.h"

// The key is the caller's record (borrowed).
class DbPipeRestrict : public DbPipeThru {
public:
    DbPipeRestrict(DbPipe *upstream, const void *key, const char *columns);
    ~DbPipeRestrict() override;

    int Fetch(void *row, Error *e) override;

protected:
    // The subclasses bind an owned key instead.
    DbPipeRestrict(DbPipe *upstream, const char *columns);
    bool Matches(const void *row) const { return !order.Compare(row, key); }

    DbRecord order;
    const void *key;
    void *ownKey = nullptr;
};

// The key is whatever the last Position asked for: a positioned scan
// returns the matching rows from the key on, skipping the others.
class DbPipeRestrictPos : public DbPipeRestrict {
public:
    DbPipeRestrictPos(DbPipe *up, const char *columns) : DbPipeRestrict(up, columns) {}
    void Position(const void *k) override;
};

// As DbPipeRestrictPos, but the first row that does not match ends the
// stage: for upstreams sorted on the listed columns.
class DbPipeRestrictKey : public DbPipeRestrictPos {
public:
    DbPipeRestrictKey(DbPipe *up, const char *columns) : DbPipeRestrictPos(up, columns) {}
    int Fetch(void *row, Error *e) override;
};
