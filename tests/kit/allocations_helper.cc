#include "kit/allocations.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define Q9_KIT_COUNTS 0
#else
#define Q9_KIT_COUNTS 1
#endif

namespace {

// The thread's own: a count on one thread sees nothing of another's.
thread_local long allocations = 0;
thread_local int counting = 0;

}   // namespace

#if Q9_KIT_COUNTS
// The C library's allocator under its own names, counted on the way.
extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);

void *malloc(size_t n) noexcept {
    if (counting) ++allocations;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) noexcept {
    if (counting) ++allocations;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) noexcept {
    if (counting) ++allocations;
    return __libc_realloc(p, n);
}
}
#endif

namespace kit {

bool AllocationCount::Available() { return Q9_KIT_COUNTS != 0; }

AllocationCount::AllocationCount() : from(allocations) { ++counting; }

AllocationCount::~AllocationCount() { --counting; }

long AllocationCount::Count() const { return allocations - from; }

}   // namespace kit
