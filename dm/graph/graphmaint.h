// What the graph command's maintenance words read of a repository beyond
// the Dm operations.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;

// The repository's submodule rows in key order (path), under a read lock.
std::vector<DmrSubmodule> DmListSubmodules(Dm &dm, const StrPtr &repo, Error *e);
