// A number reached through a reference does not pass for service flags.
#include "server/frame/rh.h"

[[maybe_unused]] static int Sound(Rh *rh, const SvcFlags &flags, Error *e) { return rh->CheckService(flags, e); }

#ifdef Q9_PLANT
[[maybe_unused]] static int Planted(Rh *rh, const int &flags, Error *e) { return rh->CheckService(flags, e); }
#endif
