// Power-loss runs of the database engine: lock sets of changes to both
// test tables through the page-file and journal doubles, the power cut at
// one tick (one write or sync of either), then reopen and replay.
#pragma once

#include <cstdint>

// Who commits: one writer's lock sets change both tables; or two writers
// (two environments with their own journal objects on one file, as two
// workers), the first changing the first table and the second the other,
// the second's lock set committed between the first's journal write and
// its journal sync, so that the second's fsync covers the first's blocks.
enum class Writers { One, TwoSharingSyncs };

struct PowerLossRun {
    int64_t ticks = 0;
    int journalFsyncs = 0;   // fsyncs of the journal file
    int tableSyncs = 0;      // syncs of the table files
};

// A whole run of `sets` lock sets without a cut.
PowerLossRun PowerLossTicks(unsigned seed, int sets, Writers writers = Writers::One);

// What the disk holds after the cut: every unsynced write lost (power
// loss); each unsynced page write lost, kept or torn; every write kept
// (the writer killed).
enum class AfterCut { Dropped, TornOrKept, Killed };

// One run cut at the tick, then the checks: every lock set whose end
// returned is in the journal and, after replay, in the tables; none is
// there in part; a table never holds a lock set the journal lacks, and its
// file verifies clean; after the start-up mend every table holds exactly
// the lock sets the journal holds.
void PowerLossAt(unsigned seed, int sets, int64_t cutAt, AfterCut disk, Writers writers = Writers::One);
