// What a call returns as an int is not an action, nor is it one for a
// helper that takes an action.
#include "schema/dmrrows.h"

[[maybe_unused]] static DmAction Edit() { return ActEdit; }
[[maybe_unused]] static void Sound(DmrRev &rev) {
    rev.REaction = Edit();
    (void)DmActionDeletes(rev.REaction);
}

#ifdef Q9_PLANT
[[maybe_unused]] static int EditNumber() { return 1; }
[[maybe_unused]] static void Planted(DmrRev &rev) { rev.REaction = EditNumber(); }
#endif
