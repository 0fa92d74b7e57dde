// RhPasswordTurn: one check of a user's password, taken in turn with every
// other check of the same user on any connection of the server.
//
// Each check holds an exclusive server lock ("passwordCheck", named by the
// user) from before its delay until its result is counted, and its delay
// is the one the user's failed attempts ask for (LoginDelay), read from the
// user's row once the turn has come. Parallel connections therefore guess
// one user's password no faster than one connection can, and each guess
// sees the count every earlier guess left. The lock is taken even where
// server locks are switched off: it guards the count, not the tables.
#pragma once

#include <memory>

#include "support/strbuf.h"

class Rh;
class ServerLockFile;

class RhPasswordTurn {
public:
    // Waits for the turn, then sleeps the delay (none when delayed is
    // false, or the user has no row).
    RhPasswordTurn(Rh *rh, const StrPtr &user, bool delayed = true);
    ~RhPasswordTurn();
    RhPasswordTurn(const RhPasswordTurn &) = delete;
    RhPasswordTurn &operator=(const RhPasswordTurn &) = delete;

    // Seconds slept before the check.
    int Delay() const { return delay; }
    // The check failed: one more failed attempt in the user's row.
    void Failed();
    // The check passed: the failed attempts start again from 0.
    void Passed();

private:
    Rh *rh;
    StrBuf user;
    std::unique_ptr<ServerLockFile> lock;
    int attempts = 0;
    int delay = 0;
};
