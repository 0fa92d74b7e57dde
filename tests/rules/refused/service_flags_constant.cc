// A header's constant of its own for a service flag is a number, not a
// flag.
#include "server/frame/rh.h"

[[maybe_unused]] static int Sound(Rh *rh, Error *e) { return rh->CheckService(SVCF_ARCHIVE_READ, e); }

#ifdef Q9_PLANT
static const int SVC = 0x10;
[[maybe_unused]] static int Planted(Rh *rh, Error *e) { return rh->CheckService(SVC | SVCF_META_READ, e); }
#endif
