// A constant of a header or file of its own, written as a number, is not
// a right a form's access check takes.
#include "server/forms/rhspec.h"

static const DmRight Sound = PB_WRITE;

[[maybe_unused]] static void Check(RhSpec &spec, Error *e) { spec.CheckAccess(Sound, e); }

#ifdef Q9_PLANT
static const int R = 16;

[[maybe_unused]] static void Planted(RhSpec &spec, Error *e) { spec.CheckAccess(R, e); }
#endif
