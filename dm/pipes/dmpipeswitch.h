// DbPipeSwitch: rows of several sources, one per line of a map, in key
// order, each row taken from the source of the line its column's path
// matches. The revision pipe over all depots uses it: every depot row has
// its line in the depot map and its source (the local revision table, a
// remote depot's server, the spec revisions).
//
// A line's source sees paths in the line's right-side syntax (a remote
// depot's rows come in its server's names): keys are translated left to
// right through the line, and every row's path back.
//
// The lines' fixed prefixes ("//depot/") give their order: the scan takes
// the lines in prefix order and reads each line's source from its prefix
// while the rows it gives translate back through that line. A source may
// serve several lines.
#pragma once

#include <memory>
#include <vector>

#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipe.h"

class DbPipeSwitch : public DbPipe {
public:
    // sources: one per line of map, in line order (repeats allowed); the
    // pipe owns each distinct one. map is copied; column names a text
    // column of the sources' layout.
    DbPipeSwitch(const std::vector<DbPipe *> &sources, const char *column, const ViewMap &map);
    ~DbPipeSwitch() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Release() override;
    int InMemory(Error *) override { return 0; }
    const ErrorId *Reason(int wanted) override;

private:
    // Starts the line at order[next]: positions its source at the pending
    // key, else at the line's prefix.
    void StartLine();
    StrBuf &Path(void *row) { return *(StrBuf *)layout->Value(row, column); }

    std::vector<DbPipe *> sources;
    std::vector<std::unique_ptr<DbPipe>> owned;
    ViewMap map;
    int column;
    std::vector<ViewMapEntry *> lines;    // of map, by line position
    std::vector<int> order;               // line positions by prefix
    std::vector<StrBuf> prefixes;         // by line position, left side
    std::vector<StrBuf> sourcePrefixes;   // the same, right side
    size_t next = 0;
    int current = -1;             // line being read
    void *pendingKey = nullptr;   // an explicit position, translated
    void *scratch = nullptr;
    StrBuf translated;
};

// A pipe of a layout that gives no rows (a depot the query leaves out).
class DbPipeDummy : public DbPipe {
public:
    explicit DbPipeDummy(const DbRecord *l) { layout = l; }
    int Fetch(void *, Error *) override { return 0; }
    void Position(const void *) override {}
    void Release() override {}
    int InMemory(Error *) override { return 1; }
    const ErrorId *Reason(int) override { return emptyReason; }
};

// A map scan on "REdfile" over its own copy of a map (the services' maps
// are rebuilt when a lookup misses, while pipes made from them go on).
struct DmOwnedMap {
    ViewMap ownedMap;
};
class DmPipeDepotScan : private DmOwnedMap, public DbPipeMapScan {
public:
    DmPipeDepotScan(DbPipe *up, const ViewMap &m) : DmOwnedMap{m}, DbPipeMapScan(up, "REdfile", &ownedMap, LHS) {}
};
