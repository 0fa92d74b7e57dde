// DbArray: an in-memory array of rows of one layout. The array is itself
// the layout (a copy of the one it was built from, which may be extended
// before rows are added); Count() is the number of rows, Fields() the
// number of columns. The rows belong to the array.
//
// Sort sets the array's sort order; Search, Find and the two-array
// operations need that same order and end the process when given another
// ("DbArray::%method%() called with mismatched sort order!", or "...
// mismatched keys!" when the other array is sorted otherwise).
#pragma once

#include <vector>

#include "db/dbrecord.h"
#include "db/keepalive.h"

struct MsgDbArray {
    // clang-format off
    static constexpr ErrorId TooLarge = {ErrorOf(MsgGroup::Db, 50, E_FATAL, EV_TOOBIG, 0), "Request too large for server memory (try later?)."};
    static constexpr ErrorId BadOrder = {ErrorOf(MsgGroup::Db, 51, E_FATAL, EV_FAULT, 1), "DbArray::%method%() called with mismatched sort order!"};
    static constexpr ErrorId BadKeys = {ErrorOf(MsgGroup::Db, 52, E_FATAL, EV_FAULT, 1), "DbArray::%method%() called with mismatched keys!"};
    // clang-format on
};

// Whether n bytes could be allocated now.
bool DbMemoryAvailable(size_t n);

class DbArray : public DbRecord {
public:
    explicit DbArray(const DbRecord &layout, DbKeepAlive *ka = nullptr);
    ~DbArray() override;
    DbArray(const DbArray &) = delete;
    DbArray &operator=(const DbArray &) = delete;

    int Count() const { return (int)rows.size(); }
    int Fields() const { return DbRecord::Count(); }

    // Appends a copy of the row (an empty row when none); no checks.
    void *New(const void *row = nullptr);
    // Appends an empty row under the keep-alive and memory checks; null
    // at once when e has failed, or when a check fails.
    void *NewChecked(Error *e);
    void *Put(const void *row, Error *e);

    void *Get(int i) const { return i >= 0 && i < Count() ? rows[(size_t)i] : nullptr; }
    int GetCopy(void *row, int i) const;
    void RemoveLast();
    void Clear(int from = 0);
    void Swap(int i, int j);

    // Sorts by the order (all columns when null); mode 1 compares text
    // in natural order, 2 folded.
    void Sort(const DbRecord *order, int mode = 0);
    void Sort(const DbRecord &order, int mode = 0) { Sort(&order, mode); }
    // Index of the first row not below the key (Count() when none).
    int Search(const void *key, const DbRecord &order, int mode = 0) const;
    // The row with an equal key, or null.
    void *Find(const void *key, const DbRecord &order, int mode = 0) const;
    // Drops each row whose key equals its predecessor's (the sort order
    // when none is given).
    void Uniq(const DbRecord *order = nullptr, int mode = 0);

    // Both arrays sorted by the order. Merge moves the other's rows in
    // (the other's row replaces one with an equal key); false with e set
    // when the memory cannot be had.
    bool Merge(DbArray &other, const DbRecord &order, Error *e, int mode = 0);
    // Keeps the rows whose key the other has.
    void Intersect(const DbArray &other, const DbRecord &order, int mode = 0);
    // Frees from both the rows whose key is in both.
    void RemoveCommon(DbArray &other, const DbRecord &order, int mode = 0);
    // Appends copies of the other's rows; TakeAll moves them, leaving it
    // empty.
    void CopyFrom(const DbArray &other);
    void TakeAll(DbArray &other);

    bool Sorted() const { return sorted; }
    const DbRecord &SortOrder() const { return sortOrder; }

    // Memory check figures: rows between checks and bytes to keep free
    // (the tunables "dbarray.putcheck" and "dbarray.reserve" when built).
    void SetMemoryCheck(int every, int64_t bytes) {
        putCheck = every;
        reserve = bytes;
    }

private:
    void CheckOrder(const char *method, const DbRecord &order, int mode) const;
    void CheckOther(const char *method, const DbArray &other, const DbRecord &order, int mode) const;

    std::vector<void *> rows;
    DbKeepAlive *keepAlive;
    DbRecord sortOrder;
    int sortMode = 0;
    bool sorted = false;
    int putCheck;
    int64_t reserve;
};
