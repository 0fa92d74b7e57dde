// Revisions of the spec depot's form files.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;

// After a new revision of a form file whose type keeps a limited number of
// full revisions: marks the revisions beyond that number purged (action 6)
// and returns them, so that their content can be removed.
std::vector<DmrRev> DmMarkSpecRevsPurged(Dm *dm, const DmrRev &newRev, Error *e);
