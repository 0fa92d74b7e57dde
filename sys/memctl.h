// Memory control: the "sys.memory." and "cmd.memory." tunables applied to
// the C library allocator (glibc malloc, which also serves new and delete).
//
// Sizes are in kilobytes. What each row does here:
//   222 sys.memory.poolfree    free memory kept before trimming: the larger
//   223 sys.memory.procfree      of the two becomes M_TRIM_THRESHOLD
//   224 sys.memory.poolgrowinc growth step of the heap: the larger of the
//   225 sys.memory.procgrowinc   two becomes M_TOP_PAD
//   226 sys.memory.subpools    number of allocation arenas (M_ARENA_MAX)
//   227 sys.memory.limit       soft data-size limit of the process
//                              (RLIMIT_DATA, at most the hard limit)
//   228 sys.memory.debug       kept; the allocator has no debug switch
//   229 cmd.memory.poolfree    trims the heap now, keeping that much free
//   230 cmd.memory.procfree      (malloc_trim)
//   231 cmd.memory.limit       the data-size limit, for this process only
//   232 cmd.memory.flushpool   gives all free memory back now (malloc_trim 0)
//   233 cmd.memory.listpools   the allocator's own report (malloc_info)
//   234 cmd.memory.chkpt       a line of totals (in use, free, mapped)
// The cmd rows act on the running process only and are never kept.
#pragma once

#include "support/strbuf.h"

class MemoryControl {
public:
    static constexpr int FirstRow = 222;
    static constexpr int LastRow = 234;
    static constexpr int FirstCmdRow = 229;

    static bool IsMemoryRow(int row) { return row >= FirstRow && row <= LastRow; }

    // Applies a value (negative counts as 0) and returns the value applied
    // (0 when nothing was). Reports of listpools and chkpt go to report
    // when given.
    static int Apply(int row, int value, StrBuf *report = nullptr);
    // Back to the allocator's own behaviour; the cmd rows are left alone.
    static void Reset(int row);
    // The value a sys row holds now (0 when never applied or reset).
    static int Value(int row);
};

// Applies the six pool rows (222-227) from the tunables table: a row at 0
// is reset. Called at each settings load.
class MemoryPools {
public:
    static void Apply();
    // The same from given values, in row order 222-227.
    static void Apply(const int values[6]);
};

// Applies "sys.memory.stacksize" (kilobytes) when not 0: the soft stack
// limit of the process and the stack size of threads made from now on.
// Returns the size applied in kilobytes (0: nothing done).
int SetStackSize();
int SetStackSize(int kbytes);
