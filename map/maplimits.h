// The tunables that bound pattern validation and joins. They are read at
// each use so that a server's settings apply; defaults are the documented
// ones: map.maxwild 10 (1..10), map.joinmax1 10000 (1..200000),
// map.joinmax2 1000000 (at least 1), streamview.dots.low 0.
#pragma once

namespace MapLimits {
int MaxWild();
int JoinMax1();
int JoinMax2();
int StreamViewDotsLow();
}   // namespace MapLimits
