/*
 * Blocks SIGPIPE in the calling thread while the object lives, and takes out one raised meanwhile
 * before the old mask returns.
 */
#include "net/netsigpipe.h"

#include <pthread.h>
#include <time.h>

NetNoSigPipe::NetNoSigPipe() {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
}

NetNoSigPipe::~NetNoSigPipe() {
    if (!wasPending) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero = {0, 0};
            // A zero timeout takes the pending signal without waiting.
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
