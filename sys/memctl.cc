/*
 * Puts memory settings, addressed by row number, into effect on glibc malloc and the process
 * limits. MemoryControl::Apply raises a negative value to 0, stores it if the row is a sys row,
 * then switches on the row to do the work. Where two rows share one malloc knob, the helper reads
 * both stored values, so storing has to come first. MemoryPools sends rows 222 to 227 down the
 * same path; SetStackSize stands apart and stores nothing.
 */
#include "sys/memctl.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "support/tunables.h"

namespace {

// glibc's documented defaults for the knobs we move.
constexpr int DefaultTrimBytes = 128 * 1024;
constexpr int DefaultTopPadBytes = 128 * 1024;

// Values of the sys rows as applied (process-wide allocator settings).
std::atomic<int> values[MemoryControl::FirstCmdRow - MemoryControl::FirstRow];

// The soft data limit before we first changed it.
std::atomic<bool> savedLimit{false};
rlim_t originalSoft = RLIM_INFINITY;

// Saturates because mallopt takes an int: 2097151 kB still fits, 2097152 kB would overflow and
// gives INT_MAX.
int Bytes(int kb) { return kb > INT_MAX / 1024 ? INT_MAX : kb * 1024; }

int SysValue(int row) { return values[row - MemoryControl::FirstRow].load(); }

// With row 222 at 512 and row 223 at 0 the threshold is 524288 bytes. The default returns only
// when both are 0, so resetting one row leaves the other in force.
void ApplyTrim() {
    int kb = std::max(SysValue(222), SysValue(223));
    mallopt(M_TRIM_THRESHOLD, kb ? Bytes(kb) : DefaultTrimBytes);
}

void ApplyTopPad() {
    int kb = std::max(SysValue(224), SysValue(225));
    mallopt(M_TOP_PAD, kb ? Bytes(kb) : DefaultTopPadBytes);
}

// Soft RLIMIT_DATA in kilobytes; 0 restores the original. Returns the
// limit applied in kilobytes.
int ApplyLimit(int kb) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_DATA, &rl) != 0) return 0;
    // Only the first call to get here captures the soft limit. A later capture would record our
    // own setting, and 0 could no longer restore the original.
    if (!savedLimit.exchange(true)) originalSoft = rl.rlim_cur;
    if (kb == 0) {
        rl.rlim_cur = originalSoft;
        setrlimit(RLIMIT_DATA, &rl);
        return 0;
    }
    rlim_t want = (rlim_t)kb * 1024;
    // The system refuses a soft limit above the hard one. With a hard limit of 1 GiB, a request
    // for 2097152 kB is applied and returned as 1048576.
    if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_DATA, &rl) != 0) return 0;
    return (int)(want / 1024);
}

void Report(StrBuf *report) {
    if (!report) return;
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (!f) return;
    malloc_info(0, f);
    // The close must come before the append, since it flushes the stream and settles buf and len.
    // The buffer is then ours to free.
    fclose(f);
    report->Append(buf, (int)len);
    free(buf);
}

void Totals(StrBuf *report) {
    if (!report) return;
    struct mallinfo2 mi = mallinfo2();
    char line[200];
    snprintf(line, sizeof(line), "memory: in use %zu, free %zu, mapped %zu, arena %zu\n", mi.uordblks, mi.fordblks,
             mi.hblkhd, mi.arena);
    report->Append(line);
}

}   // namespace

int MemoryControl::Value(int row) { return row >= FirstRow && row < FirstCmdRow ? SysValue(row) : 0; }

int MemoryControl::Apply(int row, int value, StrBuf *report) {
    if (!IsMemoryRow(row)) return 0;
    if (value < 0) value = 0;
    if (row < FirstCmdRow) values[row - FirstRow] = value;

    switch (row) {
    case 222:
    case 223: ApplyTrim(); return value;
    case 224:
    case 225: ApplyTopPad(); return value;
    case 226:
        // At least one arena; 0 leaves the choice to the allocator.
        mallopt(M_ARENA_MAX, value);
        return value;
    // Replaces the requested value stored above with the applied one, so Value shows the limit
    // after clamping.
    case 227: values[row - FirstRow] = ApplyLimit(value); return SysValue(row);
    case 228: return value;
    case 229:
    case 230: malloc_trim((size_t)Bytes(value)); return value;
    case 231: return ApplyLimit(value);
    case 232:
        if (value) malloc_trim(0);
        return value;
    case 233:
        if (value) Report(report);
        return value;
    case 234:
        if (value) Totals(report);
        return value;
    }
    return 0;
}

void MemoryControl::Reset(int row) {
    if (row < FirstRow || row >= FirstCmdRow) return;
    Apply(row, 0);
}

void MemoryPools::Apply(const int v[6]) {
    for (int i = 0; i < 6; i++) MemoryControl::Apply(MemoryControl::FirstRow + i, v[i]);
}

void MemoryPools::Apply() {
    int v[6];
    // Relies on the six tunables being numbered consecutively in row order.
    for (int i = 0; i < 6; i++) v[i] = Tunables::Get(TN_SYS_MEMORY_POOLFREE + i);
    Apply(v);
}

int SetStackSize() { return SetStackSize(Tunables::Get(TN_SYS_MEMORY_STACKSIZE)); }

int SetStackSize(int kbytes) {
    if (kbytes <= 0) return 0;
    rlim_t want = (rlim_t)kbytes * 1024;
    // pthread_attr_setstacksize rejects anything smaller.
    if (want < (rlim_t)PTHREAD_STACK_MIN) want = PTHREAD_STACK_MIN;
    struct rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) == 0) {
        if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
        rl.rlim_cur = want;
        setrlimit(RLIMIT_STACK, &rl);
    }
    // New threads take their stack size from the default attributes.
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_setstacksize(&attr, (size_t)want);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    return (int)(want / 1024);
}
