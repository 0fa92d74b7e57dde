// RhPasswordTurn: one check of a user's password, counted with every other
// check of the same user on any connection of the server.
//
// A failed check sets the user's "not before" time: its end plus the delay
// the failures counted so far ask for (LoginDelay). A later check waits
// until that time, never longer than one such delay, and without holding
// anything, so a queue of guesses cannot hold the owner's right answer back
// by more than one delay. The check itself (the comparison and its count)
// holds an exclusive server lock ("passwordCheck", named by the user), so
// each check sees the count every earlier one left. The lock is taken even
// where server locks are switched off: it guards the count, not the tables.
#pragma once

#include <cstdint>
#include <memory>

#include "support/strbuf.h"

class Rh;
class ServerLockFile;

class RhPasswordTurn {
public:
    // Waits until the user's "not before" time (not at all when delayed is
    // false), then holds the user's check lock until destroyed.
    RhPasswordTurn(Rh *rh, const StrPtr &user, bool delayed = true);
    ~RhPasswordTurn();
    RhPasswordTurn(const RhPasswordTurn &) = delete;
    RhPasswordTurn &operator=(const RhPasswordTurn &) = delete;

    // Seconds waited before the check (rounded up).
    int Delay() const { return delay; }
    // The check failed: one more failed attempt in the user's row. Ending
    // the turn, the next check of the user is set to wait the delay the
    // count then asks for (whoever counted the failure).
    void Failed();
    // The check passed: the failed attempts start again from 0.
    void Passed();

    // The milliseconds a check arriving at nowMs waits: until notBeforeMs,
    // but at most limitMs (a time from a clock set back, or a damaged
    // file, holds no check longer than the delay itself).
    static int64_t WaitMs(int64_t notBeforeMs, int64_t nowMs, int64_t limitMs);

private:
    bool Lock(int how);
    int Attempts();
    // The time is kept with the count it was set for ("ms count").
    int64_t ReadNotBefore(int count);
    void WriteNotBefore(int64_t ms, int count);

    Rh *rh;
    StrBuf user;
    std::unique_ptr<ServerLockFile> lock;
    StrBuf timePath;   // the "not before" time, next to the lock file
    int attempts = 0;
    int startAttempts = 0;   // the count when the check began
    int delay = 0;
};
