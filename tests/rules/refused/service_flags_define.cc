// A macro for a service flag is a number, not a flag.
#include "server/frame/rh.h"

[[maybe_unused]] static int Sound(Rh *rh, Error *e) { return rh->CheckService(SVCF_META_RW | SVCF_MAY_FORWARD, e); }

#ifdef Q9_PLANT
#define SVC_MAY_FORWARD 0x100
[[maybe_unused]] static int Planted(Rh *rh, Error *e) { return rh->CheckService(SVCF_META_RW | SVC_MAY_FORWARD, e); }
#endif
