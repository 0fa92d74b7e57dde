// Power-loss runs of the database engine: lock sets of changes to both
// test tables through the page-file and journal doubles, the power cut at
// one tick (one write or sync of either), then reopen and replay.
#pragma once

#include <cstdint>

// The ticks of a whole run of `sets` lock sets without a cut.
int64_t PowerLossTicks(unsigned seed, int sets);

// One run cut at the tick, then the checks: every lock set whose end
// returned is in the journal and, after replay, in the tables; none is
// there in part; a table never holds a lock set the journal lacks, and its
// file verifies clean. Without tear every unsynced write is lost; with it
// each unsynced page write is lost, kept, or torn.
void PowerLossAt(unsigned seed, int sets, int64_t cutAt, bool tearAndKeepSome);
