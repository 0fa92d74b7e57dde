/*
 * Sets and reads signal dispositions through sigaction; one helper makes each change, so its
 * callers differ only in handler and flags.
 */
#include "sys/signaler.h"

#include <csignal>
#include <cstring>

namespace {
void Install(int sig, void (*h)(int), int flags) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = h;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}
}   // namespace

void Signaler::Catch(int sig, Handler h) { Install(sig, h, SA_RESTART); }
void Signaler::Ignore(int sig) { Install(sig, SIG_IGN, 0); }
void Signaler::Default(int sig) { Install(sig, SIG_DFL, 0); }

Signaler::Handler Signaler::Current(int sig) {
    struct sigaction sa;
    // With a null new action sigaction only queries and changes nothing.
    if (sigaction(sig, nullptr, &sa) != 0) return SIG_DFL;
    return sa.sa_handler;
}
