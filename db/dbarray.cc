/*
 * Keeps rows as pointers to separately allocated records, so sorting, merging and removing move
 * pointers, not row contents. The array inherits its layout, which builds, copies, compares and
 * frees the rows. Sort records the order used; Search, Find, Merge, Intersect and RemoveCommon
 * check it first, then rely on it for a binary search or a single walk down both arrays. A row has
 * one owner, so a move between arrays must drop the pointer on the giving side without freeing it.
 */
#include "db/dbarray.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "support/tunables.h"

namespace {

// No user address space on the 64-bit hosts reaches this far.
constexpr size_t addressLimit = (size_t)1 << 47;

}   // namespace

bool DbMemoryAvailable(size_t n) {
    if (n >= addressLimit) return false;
    void *p = malloc(n ? n : 1);
    if (!p) return false;
    free(p);
    return true;
}

DbArray::DbArray(const DbRecord &layout, DbKeepAlive *ka)
    : DbRecord(layout),
      keepAlive(ka),
      putCheck(Tunables::Get(TN_DBARRAY_PUTCHECK)),
      reserve(Tunables::Get(TN_DBARRAY_RESERVE)) {}

DbArray::~DbArray() { Clear(0); }

void *DbArray::New(const void *row) {
    void *r = NewRecord();
    if (row) CopyRecord(r, row);
    rows.push_back(r);
    return r;
}

void *DbArray::NewChecked(Error *e) {
    if (e->Test()) return nullptr;
    size_t n = rows.size();
    // The limit is consulted at counts 0, 10, 20 and so on, which spares the nine inserts between
    // them the call.
    if (keepAlive && n % 10 == 0) {
        keepAlive->CheckLimit(DbKeepAlive::Results, (int64_t)n, e);
        if (e->Test()) return nullptr;
    }
    // With putCheck 1000, a row size of 64, a capacity of 1024 and 8-byte pointers, the growth is
    // 1024 * 8 + 1000 * 64 = 72192 bytes on top of the reserve. A putCheck of zero or less turns
    // the check off; a negative reserve fails it whenever it runs.
    if (putCheck > 0 && n && n % (size_t)putCheck == 0) {
        // The reserve plus the next growth of the array must still fit.
        size_t grow = rows.capacity() * sizeof(void *) + (size_t)putCheck * (size_t)(Size() ? Size() : 1);
        if (reserve < 0 || !DbMemoryAvailable((size_t)reserve + grow)) {
            e->Set(MsgDbArray::TooLarge);
            return nullptr;
        }
    }
    return New();
}

void *DbArray::Put(const void *row, Error *e) {
    void *r = NewChecked(e);
    if (r) CopyRecord(r, row);
    return r;
}

int DbArray::GetCopy(void *row, int i) const {
    void *r = Get(i);
    if (!r) return 0;
    CopyRecord(row, r);
    return 1;
}

void DbArray::RemoveLast() {
    if (rows.empty()) return;
    FreeRecord(rows.back());
    rows.pop_back();
}

void DbArray::Clear(int from) {
    if (from < 0) from = 0;
    while ((int)rows.size() > from) RemoveLast();
}

void DbArray::Swap(int i, int j) {
    if (i < 0 || j < 0 || i >= Count() || j >= Count()) return;
    std::swap(rows[(size_t)i], rows[(size_t)j]);
}

void DbArray::Sort(const DbRecord *order, int mode) {
    // Without an order: every column, in its own direction.
    sortOrder = order ? *order : *static_cast<const DbRecord *>(this);
    sortMode = mode;
    sorted = true;
    // Comparing through the stored copy means the caller's order need not outlive this call.
    // std::sort leaves rows with equal keys in no particular order.
    const DbRecord &o = sortOrder;
    std::sort(rows.begin(), rows.end(), [&o, mode](void *a, void *b) { return o.Compare(a, b, mode) < 0; });
}

void DbArray::CheckOrder(const char *method, const DbRecord &order, int mode) const {
    // An empty array passes with any order, so one that was never sorted can still be searched or
    // merged into.
    if (rows.empty()) return;
    if (!sorted || mode != sortMode || !order.SameOrder(sortOrder)) {
        Error e;
        e.Set(MsgDbArray::BadOrder) << method;
        DbAbort(e);
    }
}

void DbArray::CheckOther(const char *method, const DbArray &other, const DbRecord &order, int mode) const {
    CheckOrder(method, order, mode);
    if (other.rows.empty()) return;
    if (!other.sorted || other.sortMode != mode || !order.SameOrder(other.sortOrder)) {
        Error e;
        e.Set(MsgDbArray::BadKeys) << method;
        DbAbort(e);
    }
}

int DbArray::Search(const void *key, const DbRecord &order, int mode) const {
    CheckOrder("Search", order, mode);
    auto it = std::lower_bound(rows.begin(), rows.end(), key,
                               [&order, mode](void *r, const void *k) { return order.Compare(r, k, mode) < 0; });
    return (int)(it - rows.begin());
}

void *DbArray::Find(const void *key, const DbRecord &order, int mode) const {
    CheckOrder("Find", order, mode);
    int i = Search(key, order, mode);
    if (i < Count() && !order.Compare(rows[(size_t)i], key, mode)) return rows[(size_t)i];
    return nullptr;
}

void DbArray::Uniq(const DbRecord *order, int mode) {
    const DbRecord &o = order ? *order : sortOrder;
    if (!order) mode = sortMode;
    if (rows.size() < 2) return;
    // rows[out - 1] is the last row kept: keys 1 1 2 2 3 become 1 2 3, and the first row of a run
    // survives. Equal rows must already be neighbours.
    size_t out = 1;
    for (size_t i = 1; i < rows.size(); ++i) {
        if (!o.Compare(rows[out - 1], rows[i], mode)) FreeRecord(rows[i]);
        else rows[out++] = rows[i];
    }
    rows.resize(out);
}

bool DbArray::Merge(DbArray &other, const DbRecord &order, Error *e, int mode) {
    CheckOther("Merge", other, order, mode);
    // Reserving the full size first means no push_back below has to allocate, so a shortage is
    // reported while both arrays are still untouched.
    std::vector<void *> merged;
    try {
        merged.reserve(rows.size() + other.rows.size());
    } catch (const std::bad_alloc &) {
        e->Set(MsgDbArray::TooLarge);
        return false;
    }
    size_t i = 0, j = 0;
    while (i < rows.size() && j < other.rows.size()) {
        int c = order.Compare(rows[i], other.rows[j], mode);
        if (c < 0) {
            merged.push_back(rows[i++]);
        } else if (c > 0) {
            merged.push_back(other.rows[j++]);
        } else {
            // Keys 1 3 merged with 3 4 give 1 3 4, the 3 being the other's row. Both indexes
            // advance, so equal keys pair off one for one.
            FreeRecord(rows[i++]);
            merged.push_back(other.rows[j++]);
        }
    }
    while (i < rows.size()) merged.push_back(rows[i++]);
    while (j < other.rows.size()) merged.push_back(other.rows[j++]);
    rows.swap(merged);
    // The pointers now belong to this array; emptying the vector keeps the other's destructor from
    // freeing them.
    other.rows.clear();
    if (!sorted) {
        sortOrder = order;
        sortMode = mode;
        sorted = true;
    }
    return true;
}

void DbArray::Intersect(const DbArray &other, const DbRecord &order, int mode) {
    CheckOther("Intersect", other, order, mode);
    size_t out = 0, j = 0;
    // j does not move past a match, so several rows here with one key are all kept: 1 2 2 3
    // against 2 leaves 2 2.
    for (size_t i = 0; i < rows.size(); ++i) {
        while (j < other.rows.size() && order.Compare(other.rows[j], rows[i], mode) < 0) ++j;
        if (j < other.rows.size() && !order.Compare(other.rows[j], rows[i], mode)) rows[out++] = rows[i];
        else FreeRecord(rows[i]);
    }
    rows.resize(out);
}

void DbArray::RemoveCommon(DbArray &other, const DbRecord &order, int mode) {
    CheckOther("RemoveCommon", other, order, mode);
    // Mark the keys found in both, then compact each side.
    std::vector<char> dropA(rows.size(), 0), dropB(other.rows.size(), 0);
    size_t i = 0, j = 0;
    while (i < rows.size() && j < other.rows.size()) {
        int c = order.Compare(rows[i], other.rows[j], mode);
        if (c < 0) {
            ++i;
            continue;
        }
        if (c > 0) {
            ++j;
            continue;
        }
        // Both runs of the equal key are marked whole before either index moves: 1 2 2 against 2 3
        // leaves 1 here and 3 there.
        size_t i2 = i, j2 = j;
        while (i2 < rows.size() && !order.Compare(rows[i2], other.rows[j], mode)) dropA[i2++] = 1;
        while (j2 < other.rows.size() && !order.Compare(rows[i], other.rows[j2], mode)) dropB[j2++] = 1;
        i = i2;
        j = j2;
    }
    auto compact = [](DbArray &a, const std::vector<char> &drop) {
        size_t out = 0;
        for (size_t k = 0; k < a.rows.size(); ++k) {
            if (drop[k]) a.FreeRecord(a.rows[k]);
            else a.rows[out++] = a.rows[k];
        }
        a.rows.resize(out);
    };
    compact(*this, dropA);
    compact(other, dropB);
}

void DbArray::CopyFrom(const DbArray &other) {
    rows.reserve(rows.size() + other.rows.size());
    // New copies through this array's layout, so the other's rows must have the same columns at
    // the same offsets.
    for (void *r : other.rows) New(r);
}

void DbArray::TakeAll(DbArray &other) {
    rows.insert(rows.end(), other.rows.begin(), other.rows.end());
    other.rows.clear();
}
