// A resolve row's how is a DmIntegHow: a number carried in a local does
// not become one.
#include "schema/dmrrows.h"

[[maybe_unused]] static void Sound(DmrResolve &r, DmIntegHow how) { r.RShow = how; }

#ifdef Q9_PLANT
[[maybe_unused]] static void Planted(DmrResolve &r) {
    int how = 2;
    r.RShow = how;
}
#endif
