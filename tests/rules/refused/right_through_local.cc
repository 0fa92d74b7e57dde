// A right is a DmRight: a number held in a local does not become the
// right a file-argument bundle checks.
#include "dm/dmfileargs.h"

[[maybe_unused]] static void Sound(Error *e) {
    DmRight need = PB_WRITE;
    DmFileArgs args(nullptr, nullptr, nullptr, need, e);
}

#ifdef Q9_PLANT
[[maybe_unused]] static void Planted(Error *e) {
    int need = 8;
    DmFileArgs args(nullptr, nullptr, nullptr, need, e);
}
#endif
