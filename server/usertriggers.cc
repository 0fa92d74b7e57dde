// The triggers command and its callback.
#include "dm/dmspec.h"
#include "server/rhspec.h"

DmSpecMgr *RhMakeTriggerMgr(RhSpecMakeArgs &, Error *) { return nullptr; }
