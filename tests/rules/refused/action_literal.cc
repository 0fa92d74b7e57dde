// A number written in a row's action is refused.
#include "schema/dmrrows.h"

[[maybe_unused]] static void Sound(DmrRev &row) { row.REaction = ActEdit; }

#ifdef Q9_PLANT
[[maybe_unused]] static void Planted(DmrRev &row) { row.REaction = 1; }
#endif
