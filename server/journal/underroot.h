// Paths a command names for this server (and its replicas) to write or
// read: under the server root, relative to it or absolute within it, with
// no ".." component.
#pragma once

#include "support/strbuf.h"

bool RhPathUnderRoot(const StrPtr &path, const StrPtr &root);
