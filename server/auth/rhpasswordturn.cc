#include "server/auth/rhpasswordturn.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "server/auth/rhauth.h"
#include "server/frame/rh.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "sys/filesys.h"

namespace {

const StrRef LockType("passwordCheck");

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}   // namespace

int64_t RhPasswordTurn::WaitMs(int64_t notBeforeMs, int64_t nowMs, int64_t limitMs) {
    if (limitMs <= 0 || notBeforeMs <= nowMs) return 0;
    return notBeforeMs - nowMs < limitMs ? notBeforeMs - nowMs : limitMs;
}

RhPasswordTurn::RhPasswordTurn(Rh *handler, const StrPtr &name, bool delayed) : rh(handler), user(name) {
    StrBuf dir(rh->locks && !rh->locks->IsDisabled() ? rh->locks->Directory() : StrRef("server.locks"));
    Error e;
    lock = std::make_unique<ServerLockFile>(dir, LockType, user, 1, &e);
    if (e.Test()) {
        // Without the lock file the check still waits its delay.
        rh->LogError(&e);
        lock.reset();
    } else {
        timePath.Set(lock->Path());
        timePath << ".next";
    }

    // Only long enough to read the count and the time: the wait holds
    // nothing, so the checks behind it are not queued behind one another.
    int64_t notBefore = 0;
    if (delayed) {
        const bool held = Lock(LOCKF_EX);
        attempts = Attempts();
        notBefore = ReadNotBefore(attempts);
        if (held) Lock(LOCKF_UN);
    }
    const int64_t limit = delayed ? (int64_t)LoginDelay(attempts) * 1000 : 0;
    // Without a time for the count as it is (no file, none written yet, or
    // the count moved otherwise) a check waits the whole delay.
    const int64_t now = NowMs();
    const int64_t wait = notBefore < 0 ? limit : WaitMs(notBefore, now, limit);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    delay = (int)((wait + 999) / 1000);

    Lock(LOCKF_EX);
    attempts = startAttempts = Attempts();
}

// Whatever counted the check (this turn's Failed, or the login's own
// count), the time the next check waits for follows the count it left.
RhPasswordTurn::~RhPasswordTurn() {
    const int after = Attempts();
    if (after > startAttempts) WriteNotBefore(NowMs() + (int64_t)LoginDelay(after) * 1000, after);
    else if (after == 0 && startAttempts > 0) WriteNotBefore(0, 0);
    if (lock) FileSys::LockFd(lock->Fd(), LOCKF_UN);
}

bool RhPasswordTurn::Lock(int how) {
    if (!lock) return false;
    if (FileSys::LockFd(lock->Fd(), how) == 0) return true;
    Error e;
    e.Sys("lock", lock->Path().Text());
    rh->LogError(&e);
    return false;
}

int RhPasswordTurn::Attempts() {
    DmrUser row;
    Error e;
    if (rh->dm && rh->dm->GetUser(user, row, &e) && !e.Test()) return row.USattempts;
    return 0;
}

// -1 when there is no time to read, or it was written for another count.
int64_t RhPasswordTurn::ReadNotBefore(int count) {
    if (timePath.IsEmpty()) return -1;
    const int fd = open(timePath.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    char *end = nullptr;
    const long long v = strtoll(buf, &end, 10);
    if (end == buf || v < 0) return -1;
    char *after = nullptr;
    const long written = strtol(end, &after, 10);
    return after != end && written == count ? (int64_t)v : -1;
}

void RhPasswordTurn::WriteNotBefore(int64_t ms, int count) {
    if (timePath.IsEmpty()) return;
    const int fd = open(timePath.Text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    StrBuf text;
    text << StrNum(ms) << " " << count << "\n";
    if (write(fd, text.Text(), (size_t)text.Length()) != (ssize_t)text.Length()) {
        // A short write leaves a time that does not parse: the next check
        // waits the whole delay.
    }
    close(fd);
}

void RhPasswordTurn::Failed() {
    Error e;
    if (rh->dm) rh->dm->CountLoginFailure(user, &e);
    attempts++;
}

void RhPasswordTurn::Passed() {
    if (attempts == 0) return;
    Error e;
    if (rh->dm) rh->dm->ClearLoginFailures(user, &e);
    attempts = 0;
}
