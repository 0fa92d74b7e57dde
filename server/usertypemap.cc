// The typemap command and its callback.
#include "dm/dmspec.h"
#include "server/rhspec.h"

DmSpecMgr *RhMakeTypeMapMgr(RhSpecMakeArgs &, Error *) { return nullptr; }
