// Connections' workers of real q9d daemons killed while submitters commit
// through the journal's group commit: single workers (SIGKILL or SIGSEGV),
// and one of two daemons serving one root with all its workers. After
// each kill every command still answers, and in the end no commit a
// client was told of is lost.
#pragma once

// Kills one connection's worker of a daemon, alternating SIGKILL and
// SIGSEGV, `kills` times under eight submitters.
void KillSingleWorkers(int kills);

// Two daemons on one root, four submitters on each; one of them is killed
// with its workers and started again, `rounds` times, the two by turns.
void KillOneOfTwoDaemons(int rounds);
