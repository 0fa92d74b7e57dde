// A test switch for crash tests: a worker whose environment names one of
// its points in "Q9_CRASH_AT" kills itself there (SIGKILL), as a crash
// between two lock sets would. Off unless the variable is set when the
// server starts; no client request can set or change it.
#pragma once

void RhCrashPoint(const char *name);
