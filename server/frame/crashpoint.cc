#include "server/frame/crashpoint.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

void RhCrashPoint(const char *name) {
    const char *at = getenv("Q9_CRASH_AT");
    if (at && *at && !strcmp(at, name)) raise(SIGKILL);
}
