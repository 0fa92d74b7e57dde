// The reconcile of a whole workspace for the kinds asked (files added,
// edited, deleted outside the server opened in the default change), as
// switch runs it before it leaves a stream.
#pragma once

class Error;
class Rh;
class StrPtr;

void RhReconcileWorkspace(Rh *rh, bool adds, bool edits, bool deletes, const StrPtr &os, bool quiet, Error *e);
