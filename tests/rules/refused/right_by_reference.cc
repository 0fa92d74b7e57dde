// A right chosen through a reference is a DmRight: an int filled in by a
// helper is not handed on as one.
#include "server/forms/rhspec.h"

[[maybe_unused]] static void Choose(bool force, DmRight &right) { right = force ? PB_ADMIN : PB_LIST; }

[[maybe_unused]] static void Sound(RhSpec &spec, bool force, Error *e) {
    DmRight right;
    Choose(force, right);
    spec.Edit(nullptr, 0, force, right, nullptr, nullptr, nullptr, nullptr, nullptr, 0, e);
}

#ifdef Q9_PLANT
[[maybe_unused]] static void Planted(RhSpec &spec, bool force, int &right, Error *e) {
    right = force ? 128 : 1;
    spec.Edit(nullptr, 0, force, right, nullptr, nullptr, nullptr, nullptr, nullptr, 0, e);
}
#endif
