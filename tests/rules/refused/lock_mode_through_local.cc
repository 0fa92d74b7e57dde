// A number carried in a local is no lock mode either; a mode is held in
// a local of its own type.
#include "db/lockset.h"
#include "schema/schemas.h"

[[maybe_unused]] static DbTable *Sound(DbLockSet &ls, bool write) {
    const DbLockSet::Mode m = write ? DbLockSet::WRITE : DbLockSet::READ;
    return ls.GetDb(TBL_REV, m);
}

#ifdef Q9_PLANT
[[maybe_unused]] static DbTable *Planted(DbLockSet &ls) {
    int m = 3;
    return ls.GetDb(TBL_REV, m);
}
#endif
