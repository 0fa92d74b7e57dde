// A number written in a resolve row's how is refused.
#include "schema/dmrrows.h"

[[maybe_unused]] static void Sound(DmrResolve &r) { r.RShow = HowBranchFrom; }

#ifdef Q9_PLANT
[[maybe_unused]] static void Planted(DmrResolve &r) { r.RShow = 2; }
#endif
