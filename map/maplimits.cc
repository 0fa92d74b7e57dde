/*
 * Thin getters that fetch their tunable afresh on each call and keep no value between calls.
 */
#include "map/maplimits.h"

#include "support/tunables.h"

namespace MapLimits {
int MaxWild() { return Tunables::Get(TN_MAP_MAXWILD); }
int JoinMax1() { return Tunables::Get(TN_MAP_JOINMAX1); }
int JoinMax2() { return Tunables::Get(TN_MAP_JOINMAX2); }
int StreamViewDotsLow() { return Tunables::Get(TN_STREAMVIEW_DOTS_LOW); }
}   // namespace MapLimits
