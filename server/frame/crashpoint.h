// Test switches. Off unless their variable is set when the server starts;
// no client request can set or change them.
#pragma once

// A worker whose environment names one of its points in "Q9_CRASH_AT"
// kills itself there (SIGKILL), as a crash between two lock sets would.
void RhCrashPoint(const char *name);
// With the variable var naming a file in the environment, creates that
// name with ".held" appended and waits (up to a minute) for the file
// itself, so that a test can change things at that point.
void RhHoldPoint(const char *var);
