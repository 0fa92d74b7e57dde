// A row's action is a DmAction: a number carried in a local does not
// become one.
#include "schema/dmrrows.h"

[[maybe_unused]] static void Sound(DmrRev &rev, DmAction a) { rev.REaction = a; }

#ifdef Q9_PLANT
[[maybe_unused]] static void Planted(DmrRev &rev) {
    int a = 1;
    rev.REaction = a;
}
#endif
