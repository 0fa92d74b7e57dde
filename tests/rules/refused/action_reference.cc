// A reference to an int is an int: it neither fills an action nor binds
// where an action is written back.
#include "schema/dmrrows.h"

[[maybe_unused]] static void Sound(DmrRev &rev, const StrPtr &word, Error *e) {
    DmAction &a = rev.REaction;
    DmvParseAction(a, word, e);
}

#ifdef Q9_PLANT
[[maybe_unused]] static void Planted(DmrRev &rev, const StrPtr &word, Error *e) {
    int n = 0;
    int &a = n;
    DmvParseAction(a, word, e);
    rev.REaction = a;
}
#endif
