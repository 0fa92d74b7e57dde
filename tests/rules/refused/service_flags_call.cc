// A number a call returns does not pass for service flags, neither to
// the check nor to a gate that hands them on.
#include "server/forms/rhspec.h"
#include "server/frame/rh.h"

[[maybe_unused]] static SvcFlags Need(bool writes) { return writes ? SVCF_META_RW : SVCF_META_READ; }
[[maybe_unused]] static bool Sound(Rh *rh, Error *e) { return RhSpecGate(rh, Need(true), e); }

#ifdef Q9_PLANT
[[maybe_unused]] static int Planted(bool writes) { return writes ? 0x03 : 0x01; }
[[maybe_unused]] static bool Gated(Rh *rh, Error *e) { return RhSpecGate(rh, Planted(true), e); }
#endif
