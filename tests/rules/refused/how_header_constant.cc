// A how code named again as an int constant does not go into an
// integration row.
#include "schema/dmrrows.h"

[[maybe_unused]] static void Sound(DmrInteged &i) { i.INhow = HowMovedFrom; }

#ifdef Q9_PLANT
static const int MOVED_FROM = 14;
[[maybe_unused]] static void Planted(DmrInteged &i) { i.INhow = MOVED_FROM; }
#endif
