// A command's service flags are SvcFlags: a number held in a local does
// not become them on its way to the check.
#include "server/frame/rh.h"

[[maybe_unused]] static int Sound(Rh *rh, Error *e) {
    const SvcFlags need = SVCF_OWN_WORKSPACE | SVCF_META_RW;
    return rh->CheckService(need, e);
}

#ifdef Q9_PLANT
[[maybe_unused]] static int Planted(Rh *rh, Error *e) {
    int need = 0x403;
    return rh->CheckService(need, e);
}
#endif
