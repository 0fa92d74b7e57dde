// Nor can it delete one, whichever way it came by the table.
#include "db/lockset.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

[[maybe_unused]] static int Sound(DbTable *t, DmrCounter &row, Error *e) { return t->Get(&row, e); }

#ifdef Q9_PLANT
[[maybe_unused]] static int Planted(DbTable *t, DmrCounter &row, Error *e) { return t->Delete(&row, e); }
#endif
