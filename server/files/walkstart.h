// The working directory a wildcard walk of the workspace starts from must
// itself make a valid pattern.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

// False with the reason in e when cwd is no valid start of a walk.
bool CheckWalkStart(const StrPtr &cwd, Error *e);
