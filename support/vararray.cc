#include "support/vararray.h"

#include <cstdlib>
#include <vector>

VarArray::~VarArray() { free(elems); }

void VarArray::Grow() {
    int m = (max * 3 + 150) / 2;
    void **p = (void **)realloc(elems, sizeof(void *) * (size_t)m);
    if (!p) abort();
    elems = p;
    max = m;
}

void **VarArray::New() {
    if (count == max) Grow();
    return &elems[count++];
}

// ---- VVarArray -----------------------------------------------------------

void VVarArray::Clear() {
    for (int i = 0; i < Count(); ++i) Destroy(Get(i));
    VarArray::Clear();
}

void VVarArray::Sort(int start, int n) {
    if (start < 0) start = 0;
    if (start + n > Count()) n = Count() - start;
    if (n < 2) return;
    void **a = Elems() + start;
    // Iterative quicksort (median of three, smaller side first), insertion
    // sort for short runs. Every index stays within [lo, hi] even if
    // Compare is inconsistent.
    struct Range {
        int lo, hi;
    };
    std::vector<Range> stack;
    stack.push_back({0, n - 1});
    while (!stack.empty()) {
        Range r = stack.back();
        stack.pop_back();
        int lo = r.lo, hi = r.hi;
        while (hi - lo > 12) {
            int mid = lo + (hi - lo) / 2;
            if (Compare(a[mid], a[lo]) < 0) std::swap(a[mid], a[lo]);
            if (Compare(a[hi], a[lo]) < 0) std::swap(a[hi], a[lo]);
            if (Compare(a[hi], a[mid]) < 0) std::swap(a[hi], a[mid]);
            void *pivot = a[mid];
            int i = lo, j = hi;
            while (i <= j) {
                while (i <= hi && Compare(a[i], pivot) < 0) ++i;
                while (j >= lo && Compare(a[j], pivot) > 0) --j;
                if (i <= j) {
                    std::swap(a[i], a[j]);
                    ++i;
                    --j;
                }
            }
            // An inconsistent Compare can leave one side empty: finish
            // this range by insertion instead of looping on it.
            if (j >= hi || i <= lo) break;
            // [lo, j] and [i, hi]: push the larger, loop on the smaller.
            if (j - lo < hi - i) {
                if (i < hi) stack.push_back({i, hi});
                hi = j;
            } else {
                if (lo < j) stack.push_back({lo, j});
                lo = i;
            }
        }
        for (int i = lo + 1; i <= hi; ++i) {
            void *v = a[i];
            int j = i - 1;
            while (j >= lo && Compare(a[j], v) > 0) {
                a[j + 1] = a[j];
                --j;
            }
            a[j + 1] = v;
        }
    }
}

int VVarArray::Search(const void *key) const {
    int lo = 0, hi = Count() - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = Compare(Get(mid), key);
        if (!c) return mid;
        if (c < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return -1;
}

void VVarArray::Uniq() {
    int n = Count();
    if (n < 2) return;
    void **a = Elems();
    int kept = 1;
    for (int i = 1; i < n; ++i) {
        if (!Compare(a[kept - 1], a[i])) Destroy(a[i]);
        else a[kept++] = a[i];
    }
    SetCount(kept);
}

int StrVarArray::Compare(const void *a, const void *b) const {
    return StrPtr::SCompare(*(const StrBuf *)a, *(const StrBuf *)b);
}
