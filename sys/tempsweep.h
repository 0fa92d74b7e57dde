// The temporary files a process killed mid-write leaves beside the files
// it writes: each new file is written as "tmp.PID.N" in its directory and
// renamed into place, so a kill between the two leaves the temporary file
// behind for good.
#pragma once

#include <cstdint>
#include <string>

// Removes, below dir, every regular file of such a name whose writer no
// longer runs (no process holds its id, or the one that does began after
// the file last changed) and that was last written before `before`
// (seconds since 1970); the number removed. Links are not followed.
int SweepDeadTemps(const std::string &dir, int64_t before);
