// A right is compared with rights: a number beside one, or a row's
// levels tested with one, does not compile.
#include "dm/ident/dmprotect.h"

[[maybe_unused]] static bool Sound(DmRight wanted, const DmrProtect &r) {
    return wanted == PB_LIST || DmRowRight(r).Grants(wanted);
}

#ifdef Q9_PLANT
[[maybe_unused]] static bool Planted(DmRight wanted, const DmrProtect &r) {
    return wanted == 1 || DmRowRight(r).Grants(64);
}
#endif
