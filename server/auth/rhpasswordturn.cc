#include "server/auth/rhpasswordturn.h"

#include <unistd.h>

#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "server/auth/rhauth.h"
#include "server/frame/rh.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "sys/filesys.h"

namespace {

const StrRef LockType("passwordCheck");

}   // namespace

RhPasswordTurn::RhPasswordTurn(Rh *handler, const StrPtr &name, bool delayed) : rh(handler), user(name) {
    StrBuf dir(rh->locks && !rh->locks->IsDisabled() ? rh->locks->Directory() : StrRef("server.locks"));
    Error e;
    lock = std::make_unique<ServerLockFile>(dir, LockType, user, 1, &e);
    if (e.Test() || FileSys::LockFd(lock->Fd(), LOCKF_EX) < 0) {
        // Without the lock file the check still waits its delay.
        if (!e.Test()) e.Sys("lock", lock->Path().Text());
        rh->LogError(&e);
        lock.reset();
    }
    DmrUser row;
    Error ge;
    if (rh->dm && rh->dm->GetUser(user, row, &ge) && !ge.Test()) attempts = row.USattempts;
    delay = delayed ? LoginDelay(attempts) : 0;
    if (delay > 0) sleep((unsigned)delay);
}

RhPasswordTurn::~RhPasswordTurn() {
    if (lock) FileSys::LockFd(lock->Fd(), LOCKF_UN);
}

void RhPasswordTurn::Failed() {
    Error e;
    if (rh->dm) rh->dm->CountLoginFailure(user, &e);
    attempts++;
}

void RhPasswordTurn::Passed() {
    Error e;
    if (attempts > 0 && rh->dm) rh->dm->ClearLoginFailures(user, &e);
    attempts = 0;
}
