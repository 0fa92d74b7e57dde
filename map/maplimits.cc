#include "map/maplimits.h"

// Until the tunables table is wired in, the documented defaults.
namespace MapLimits {
int MaxWild() { return 10; }
int JoinMax1() { return 10000; }
int JoinMax2() { return 1000000; }
int StreamViewDotsLow() { return 0; }
}  // namespace MapLimits
