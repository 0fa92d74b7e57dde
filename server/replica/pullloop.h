// The loop pieces that "pull" and "journalcopy" share: sleeping in steps
// that notice a stopping server, a fresh master connection after a
// failure, and the probe for archives shared with the master unawares.
#pragma once

#include <cstdint>
#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

class Rh;
class RhMasterConnection;

// Sleeps ms in steps of 100 ms, ending early when the command is
// terminated.
void PullSleep(Rh *rh, int64_t ms);
// A fresh connection to the master (or to target when it is not empty).
void PullReconnect(Rh *rh, std::unique_ptr<RhMasterConnection> &master, const StrPtr &target);
// A failed cycle: told on the monitor row and in the log and cleared,
// then a fresh connection and the back-off.
void PullErrorPause(Rh *rh, std::unique_ptr<RhMasterConnection> &master, const StrPtr &target, int64_t ms, Error *e);
// False when this server's archives are the master's own files (the
// fatal refusal) or the probe failed; unreachable: the master could not
// be asked.
bool CheckSharedArchives(Rh *rh, std::unique_ptr<RhMasterConnection> &master, const StrPtr &target, bool &unreachable,
                         Error *e);
