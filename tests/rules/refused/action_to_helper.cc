// The action helpers take a DmAction: a number handed to one is refused.
#include "schema/vocabactions.h"

[[maybe_unused]] static bool Sound() { return DmActionDeletes(ActMoveDelete); }

#ifdef Q9_PLANT
[[maybe_unused]] static bool Planted() { return DmActionDeletes(7); }
#endif
