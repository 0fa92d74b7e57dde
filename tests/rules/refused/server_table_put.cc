// A server-layer file, built as cmake/Layers.cmake builds server/ (no
// Q9_TABLE_WRITES), reads and locks a table but cannot write a row: rows
// change through the data manager.
#include "db/lockset.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

[[maybe_unused]] static int Sound(DbLockSet &ls, DmrCounter &row, Error *e) {
    DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    return t && ls.Lock(e) ? t->Get(&row, e) : 0;
}

#ifdef Q9_PLANT
[[maybe_unused]] static void Planted(DbLockSet &ls, DmrCounter &row, Error *e) {
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE)->Put(&row, e);
}
#endif
