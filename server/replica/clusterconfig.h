// What the cluster's takeovers share of a server's setup (rmtconvert.cc).
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class Rh;

// The id of the server spec whose services make it the depot master (the
// journal's owner), empty when there is none.
StrBuf DepotMasterOwner(Rh *rh);
// Removes a server's start-up commands ("startup.1", ... up to the first
// unset) and its replica settings ("Q9TARGET", "db.replication",
// "lbr.replication", "statefile"): it no longer follows a master.
void UnsetReplicaConfig(Dm *dm, const StrPtr &server, Error *e);
