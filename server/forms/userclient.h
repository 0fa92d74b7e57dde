// The client, label and branch commands' shared pieces: the makers of the
// domain managers (server/forms/rhspeckinds.cc) and the temporary client of a
// connection.
//
// A temporary client ("client -i -x") is the client that the connection's
// own form created; the connection remembers its name and the user who
// made it, and deletes it when it ends, unless it has meanwhile been
// deleted and made again by someone else.
#pragma once

#include "support/error.h"

class DmSpecMgr;
class Rh;
struct RhSpecMakeArgs;

DmSpecMgr *RhMakeClientMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeLabelMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeBranchMgr(RhSpecMakeArgs &a, Error *e);

// On an edge server (local-opens) or a commit server, a label bound to
// another server is refused (an edge server also refuses unbound labels).
// True when refused, the error set.
bool RhLabelRestricted(Rh *rh, const StrPtr &label, Error *e);

// Called when the request handler ends, with an Error of its own.
void DeleteTemporaryClient(Rh *rh, Error *e);
