// DmPipeLazy: which revisions use one archive revision. Positioned with a
// revision row, it returns the db.rev rows whose archive file and archive
// revision equal that row's: the revision itself and its lazy copies.
//
// The candidates come from the lazy-copy map (db.archmap, archive file on
// the left, depot file on the right) with an identity line added, so the
// archive file's own path is always one. Rows read while looking for one
// archive revision are kept for the next Position on the same archive
// file, so each db.rev row is read at most once per archive file.
#pragma once

#include <memory>

#include "map/mappipes.h"
#include "schema/dbpipe.h"

class DbLockSet;
class Dm;

class DmPipeLazy : public DbPipeThru {
public:
    // peek: db.rev and db.archmap read with the peek lock. The map is read
    // at once under a lock set of its own, so the pipe is made before ls
    // takes its locks. A failure to read it is left in e; such a pipe
    // returns no rows.
    DmPipeLazy(DbLockSet &ls, Dm *dm, int peek, Error *e);
    ~DmPipeLazy() override;

    int Fetch(void *row, Error *e) override;
    // key: a db.rev row; its REafile and REarev select the archive revision.
    void Position(const void *key) override;

    // Candidate maps built so far (one per archive file positioned).
    int MapsBuilt() const { return mapsBuilt; }

private:
    bool failed = false;
    std::unique_ptr<ViewMap> lazyMap, current;
    DbPipeMapScan *scan;
    DbPipeMapCheck *check;
    std::unique_ptr<DbArray> waiting;
    StrBuf afile, arev;
    int pos = -1;   // -1: the candidates of afile are still to be made
    int mapsBuilt = 0;
};
