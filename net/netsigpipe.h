// NetNoSigPipe: while one lives, a write to a closed pipe or socket in
// this thread fails with EPIPE instead of raising SIGPIPE. Needed where we
// cannot pass MSG_NOSIGNAL: pipes, and OpenSSL's own socket writes. A
// SIGPIPE that was already pending before stays pending.
#pragma once

#include <signal.h>

class NetNoSigPipe {
public:
    NetNoSigPipe();
    ~NetNoSigPipe();
    NetNoSigPipe(const NetNoSigPipe &) = delete;
    NetNoSigPipe &operator=(const NetNoSigPipe &) = delete;

private:
    sigset_t pipeSet;
    sigset_t old;
    bool wasPending;
};
