// The unsubmit that "resubmit -i" runs first: the changes by number, or,
// when none is given, the file arguments (only the files of one remote's
// view when remote is given), each step followed by a sync.
#pragma once

#include <vector>

class Error;
class Rh;
class StrPtr;

void RhUnsubmitFirst(Rh *rh, const std::vector<int> &changes, const StrPtr *remote, int argc, const StrPtr *argv,
                     Error *e);
