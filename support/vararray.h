// Growable pointer arrays.
//
// VarArray holds pointers and frees only its slot block, never what the
// slots point to. VVarArray adds an order (Compare) and ownership (Destroy)
// for sorting and searching.
#pragma once

#include "support/strbuf.h"

class VarArray {
public:
    VarArray() = default;
    ~VarArray();
    VarArray(const VarArray &) = delete;
    VarArray &operator=(const VarArray &) = delete;

    // The address of the next free slot at the end, counted; the block
    // grows to (max * 3 + 150) / 2 slots when full.
    void **New();
    void *Put(void *e) {
        *New() = e;
        return e;
    }
    void *Get(int i) const { return i >= 0 && i < count ? elems[i] : nullptr; }
    void Set(int i, void *e) {
        if (i >= 0 && i < count) elems[i] = e;
    }
    int Count() const { return count; }
    // Forgets the elements (does not free them); the block is kept.
    void Clear() { count = 0; }
    void SetCount(int n) {
        if (n >= 0 && n <= count) count = n;
    }
    void **Elems() const { return elems; }

private:
    void Grow();
    int max = 0;
    int count = 0;
    void **elems = nullptr;
};

class VVarArray : public VarArray {
public:
    VVarArray() = default;
    // Does not destroy the elements: Destroy is gone by then. A subclass
    // that owns its elements calls Clear() in its own destructor.
    virtual ~VVarArray() = default;

    virtual int Compare(const void *a, const void *b) const = 0;
    virtual void Destroy(void *e) const = 0;

    // Destroys every element and empties the array.
    void Clear();
    void Sort() { Sort(0, Count()); }
    // Quicksort of count elements from start by Compare.
    void Sort(int start, int count);
    // Binary search of a sorted array: the index of an element comparing
    // equal to key, else -1.
    int Search(const void *key) const;
    // Destroys and removes every element that compares equal to the
    // element kept before it (a sorted array then holds no duplicates).
    void Uniq();
};

// Owned texts ordered under the server case mode.
class StrVarArray : public VVarArray {
public:
    ~StrVarArray() override { Clear(); }
    StrBuf *Put(const StrPtr &s) {
        StrBuf *b = new StrBuf(s);
        VarArray::Put(b);
        return b;
    }
    StrBuf *Get(int i) const { return (StrBuf *)VarArray::Get(i); }
    int Compare(const void *a, const void *b) const override;
    void Destroy(void *e) const override { delete (StrBuf *)e; }
};
