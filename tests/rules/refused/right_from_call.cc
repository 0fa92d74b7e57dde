// What a call returns as a number is not a right, nor does a number
// become one by naming the type.
#include "server/frame/rh.h"

[[maybe_unused]] static DmRight Right(bool admin) { return admin ? PB_ADMIN : PB_OPEN; }

[[maybe_unused]] static bool Sound(Rh *rh, Error *e) { return rh->CheckPerm(Right(true), e); }

#ifdef Q9_PLANT
[[maybe_unused]] static int Number(int bit) { return bit; }

[[maybe_unused]] static bool Planted(Rh *rh, Error *e) {
    return rh->CheckPerm(Number(8), e) && rh->CheckPerm(DmRight(8), e);
}
#endif
