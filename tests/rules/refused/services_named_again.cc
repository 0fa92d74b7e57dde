// A name of its own for a services bit is a number: it does not test a
// mask.
#include "dm/dmservices.h"

[[maybe_unused]] static bool Sound(const DmServices &s) { return bool(s.ServerServices() & SvcDistributedMaster); }

#ifdef Q9_PLANT
constexpr uint64_t SvcCommitServer = 0x2000;
[[maybe_unused]] static bool Planted(const DmServices &s) { return bool(s.ServerServices() & SvcCommitServer); }
#endif
