// A lock mode is asked for by its name: a number written in its place
// does not become one.
#include "db/lockset.h"
#include "schema/schemas.h"

[[maybe_unused]] static DbTable *Sound(DbLockSet &ls) { return ls.GetDb(TBL_REV, DbLockSet::WRITE); }

#ifdef Q9_PLANT
[[maybe_unused]] static DbTable *Planted(DbLockSet &ls) { return ls.GetDb(TBL_REV, 3); }
#endif
