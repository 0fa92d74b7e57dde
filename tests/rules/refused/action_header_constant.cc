// A constant of its own for an action, as a header might give one, does
// not go into a workspace row.
#include "schema/dmrrows.h"

[[maybe_unused]] static void Sound(DmrWorking &w) { w.WOaction = ActEdit; }

#ifdef Q9_PLANT
static const int EDIT_ACTION = 1;
[[maybe_unused]] static void Planted(DmrWorking &w) { w.WOaction = EDIT_ACTION; }
#endif
