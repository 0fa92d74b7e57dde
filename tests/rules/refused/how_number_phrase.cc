// A how code's phrase is asked for by its name, not its number.
#include "schema/vocabactions.h"

[[maybe_unused]] static StrPtr &Sound() { return DmvFmtIntegHow(HowBranchFrom, 999); }

#ifdef Q9_PLANT
[[maybe_unused]] static StrPtr &Planted() { return DmvFmtIntegHow(2, 999); }
#endif
