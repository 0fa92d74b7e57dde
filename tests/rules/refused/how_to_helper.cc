// The how helpers take a DmIntegHow, and a how they change is one: a
// number, or an int to write back into, is refused.
#include "schema/vocabactions.h"

[[maybe_unused]] static bool Sound(DmIntegHow how) {
    (void)DmvFmtIntegHow(HowMovedFrom, 999);
    return IntegHowUndo(how, 4);
}

#ifdef Q9_PLANT
[[maybe_unused]] static bool Planted() {
    int how = 6;
    return IntegHowUndo(how, 4);
}
#endif
