// Allocations the calling thread makes while a count runs (malloc, calloc
// and realloc through the C library), for tests that show what an
// operation allocates. A sanitizer build keeps its own allocator: there
// nothing is counted and Available() is false.
#pragma once

namespace kit {

class AllocationCount {
public:
    static bool Available();
    AllocationCount();   // starts counting on this thread
    ~AllocationCount();
    AllocationCount(const AllocationCount &) = delete;
    AllocationCount &operator=(const AllocationCount &) = delete;
    long Count() const;

private:
    long from;
};

}   // namespace kit
