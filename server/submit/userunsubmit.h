// The unsubmit that "resubmit -i" runs first: the changes by number, or,
// when none is given, the file arguments (only the files of one remote's
// view when remote is given), each step followed by a sync.
#pragma once

#include <vector>

class DmErrorReporter;
class DmFileArgs;
class Error;
class Rh;
class StrPtr;

void RhUnsubmitFirst(Rh *rh, const std::vector<int> &changes, const StrPtr *remote, int argc, const StrPtr *argv,
                     Error *e);

// The unsubmit driver over file arguments: the changes of each argument
// (only the files of one remote's view when remote is given) unsubmitted
// under the exclusive database lock, then the workspace synced, so that
// its have rows name what the depot holds again.
void RhUnsubmitFiles(Rh *rh, DmFileArgs &args, const StrPtr *remote, int argc, const StrPtr *argv, bool preview,
                     DmErrorReporter *reporter, Error *e);
