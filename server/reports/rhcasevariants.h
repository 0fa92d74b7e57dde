// The case folding shared by dirs -i and the file reports' -i.
#pragma once

#include "support/strbuf.h"

class DmFileArgs;

// Whether arg (its path part: path) names depot paths, which alone can be
// matched against a lower-cased pattern; probe is left holding path/....
bool RhFoldsInDepotSyntax(DmFileArgs &probe, const StrPtr &arg, const StrPtr &path);
