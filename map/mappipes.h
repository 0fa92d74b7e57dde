// Record-pipe stages that bring view maps into a query: a map scan reads
// only the ranges of a sorted table under a map's fixed leading strings;
// a map check keeps the rows whose path the map maps; a map translation
// adds the path's translation; a map explosion returns one row per
// translation (ditto lines); map sets keep the groups of rows whose map,
// built from the group, matches something.
//
// The maps are borrowed: the caller keeps them alive while a stage uses
// them. Text columns hold StrBuf values.
#pragma once

#include <memory>

#include "map/viewmap.h"
#include "schema/dbpipe.h"

struct MsgMapPipe {
    // clang-format off
    static constexpr ErrorId TooManyRejected = {ErrorOf(MsgGroup::Map, 80, E_FAILED, EV_TOOBIG, 0),
                                                "%'MapCheck'% rejected too many rows."};
    // clang-format on
};

class DbPipeMap : public DbPipeThru {
public:
    DbPipeMap(DbPipe *up, ViewMap *m, int s) : DbPipeThru(up), map(m), side(s) {}
    const ErrorId *Reason(int wanted) override;

protected:
    StrBuf &Text(void *row, int field) const { return *(StrBuf *)layout->Value(row, field); }
    ViewMap *map;
    int side;
    bool keep = false;
};

class DbPipeMapCheck : public DbPipeMap {
public:
    DbPipeMapCheck(DbPipe *upstream, const char *column, ViewMap *map, int side);
    void SetMap(ViewMap *m) { map = m; }
    // While fewer than `threshold` rows have passed, at most `budget` rows
    // may be rejected (a threshold of -1 turns the budget off).
    void SetBudget(int b, int t) {
        budget = b;
        threshold = t;
    }
    int Fetch(void *row, Error *e) override;

protected:
    int column;
    int budget = 0;
    int threshold = -1;
};

// Output layout: the upstream's columns, the target column, then the
// optional index and flag columns ("intr").
class DbPipeMapTrans : public DbPipeMap {
public:
    DbPipeMapTrans(DbPipe *upstream, const char *source, ViewMap *map, int side, const char *target,
                   const char *indexColumn, const char *flagColumn, bool keep);
    int Fetch(void *row, Error *e) override;

protected:
    void Fill(void *row, const StrPtr &text, int index, int flag);
    std::unique_ptr<DbRecord> out;
    int source, target, indexCol = -1, flagCol = -1;
};

class DbPipeMapExplode : public DbPipeMapTrans {
public:
    using DbPipeMapTrans::DbPipeMapTrans;
    ~DbPipeMapExplode() override;
    int Fetch(void *row, Error *e) override;

private:
    std::unique_ptr<MapMatchList> list;
    int given = 0;
    void *saved = nullptr;
};

class DbPipeMapScan : public DbPipeMap {
public:
    DbPipeMapScan(DbPipe *upstream, const char *column, ViewMap *map, int side);
    ~DbPipeMapScan() override;
    void SetMap(ViewMap *m);
    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;

private:
    enum { FILL, POSITION, FETCH, COMPARE, WHICH, REFILL, COMPARE2, WHICH2, EMPTY };
    bool NextPrefix();

    int column;
    std::unique_ptr<MapStrings> strings;
    int index = -1;
    int deeper = 0;
    StrRef prefix;
    void *posRecord = nullptr;
    void *scratch = nullptr;
    DbRecord prefixOrder;
    int state = EMPTY;
    int lastCompare = 0;
};

class DbPipeMapSets : public DbPipeThru {
public:
    // First form: a group is kept when its map matches a row of `second`
    // on `secondColumn`.
    DbPipeMapSets(DbPipe *upstream, DbPipe *second, const char *groupSpec, const char *pathColumn,
                  const char *typeColumn, const char *secondColumn);
    // Second form: kept when its map covers a line of `other`.
    DbPipeMapSets(DbPipe *upstream, ViewMap *other, const char *groupSpec, const char *pathColumn,
                  const char *typeColumn);
    ~DbPipeMapSets() override;
    int Fetch(void *row, Error *e) override;

private:
    void Init(const char *groupSpec, const char *pathColumn, const char *typeColumn);
    void *pending = nullptr;
    bool havePending = false;
    DbRecord groupOrder;
    int pathCol = 0, typeCol = 0;
    ViewMap groupMap;
    DbPipeMapScan *scan = nullptr;           // first form (owned by check)
    std::unique_ptr<DbPipeMapCheck> check;   // first form
    void *secondRow = nullptr;
    ViewMap *other = nullptr;   // second form
};
