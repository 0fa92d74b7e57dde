// The exclusive database lock of an archive command that rewrites
// revisions and archives, held to the end of the command.
#pragma once

#include "server/frame/serverlocks.h"

struct DbLockHold {
    ServerLocks *locks = nullptr;
    void Take(ServerLocks *l, Error *e) {
        if (!l) return;
        l->LockDbExclusive(e);
        if (!e->Test()) locks = l;
    }
    ~DbLockHold() {
        if (!locks) return;
        Error ignored;
        locks->UnlockDb(&ignored);
    }
};
