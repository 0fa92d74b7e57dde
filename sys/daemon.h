// Start-up helpers of the server programs: standard descriptors and
// detaching from the terminal.
#pragma once

class Error;

// Makes sure descriptors 0, 1 and 2 are open: a closed one is reopened on
// "/dev/null" (read for 0, write for 1 and 2).
void EnsureStdFds();

// Points descriptors 0, 1 and 2 at "/dev/null".
void NullStdFds();

// Detaches from the terminal: forks once, the parent exits with status 0
// and the child becomes a session (and process-group) leader. On a failed
// fork the Error is set and the caller goes on undetached.
void Daemonize(Error *e);
