#include "server/frame/crashpoint.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>

void RhCrashPoint(const char *name) {
    const char *at = getenv("Q9_CRASH_AT");
    if (at && *at && !strcmp(at, name)) raise(SIGKILL);
}

void RhHoldPoint(const char *var) {
    const char *at = getenv(var);
    if (!at || !*at) return;
    if (FILE *f = fopen((std::string(at) + ".held").c_str(), "w")) fclose(f);
    for (int i = 0; i < 6000 && access(at, F_OK) != 0; i++) usleep(10000);
}
