// A macro's number is a number: it does not go into a lock row's action.
#include "schema/dmrrows.h"

[[maybe_unused]] static void Sound(DmrLocks &l) { l.LOaction = ActEdit; }

#ifdef Q9_PLANT
#define ACT_EDIT 1
[[maybe_unused]] static void Planted(DmrLocks &l) { l.LOaction = ACT_EDIT; }
#endif
