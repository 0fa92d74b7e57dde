// An action is a DmAction: a number written in its place does not
// become one.
#include "schema/vocabactions.h"

[[maybe_unused]] static DmAction Sound() { return ActEdit; }

#ifdef Q9_PLANT
[[maybe_unused]] static DmAction Planted() {
    int edit = 1;
    return edit;
}
#endif
