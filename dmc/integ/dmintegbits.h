// Small value types the integration engines compute with: RevBitSet, a
// fixed-size set of timeline positions; BitKey, three such sets shared by
// reference count between revisions whose sets are equal; BitKeyPool,
// which recycles the sets, keys and handles of one walk; CreditRanges,
// the revision ranges of one source file found credited in the target.
#pragma once

#include <cstdint>
#include <vector>

#include "support/strbuf.h"
#include "support/vararray.h"

class RevBitSet {
public:
    RevBitSet() = default;
    // n / 32 + 1 zero words: at least one, and a whole spare word when n
    // is a multiple of 32.
    explicit RevBitSet(int nbits);
    RevBitSet(const RevBitSet &other);
    ~RevBitSet();
    RevBitSet &operator=(const RevBitSet &other) {
        Assign(other);
        return *this;
    }

    void Assign(const RevBitSet &other);
    // n other than 0 resizes to n / 32 + 1 words when that differs; then
    // every word is zeroed.
    void Reset(int nbits);

    // i must lie below 32 times the word count (not tested).
    bool Test(int i) const { return (words[i / 32] >> (i % 32)) & 1; }
    void Set(int i) { words[i / 32] |= 1u << (i % 32); }
    int Count() const;
    bool Any() const;

    // Word by word over this set's words (the other has at least as many).
    void Or(const RevBitSet &other);
    void And(const RevBitSet &other);
    void Xor(const RevBitSet &other);
    // Spare bits above the timeline's size are complemented too.
    void Invert();
    // This AND NOT other.
    void Minus(const RevBitSet &other);

    RevBitSet operator|(const RevBitSet &b) const;
    RevBitSet operator&(const RevBitSet &b) const;
    RevBitSet operator-(const RevBitSet &b) const;

    bool Equal(const RevBitSet &other) const;
    bool NotEqual(const RevBitSet &other) const { return !Equal(other); }

    int Words() const { return nwords; }

private:
    uint32_t *words = nullptr;
    int nwords = 0;
};

class BitKeyPool;

struct BitKey {
    RevBitSet *content = nullptr;
    RevBitSet *ignored = nullptr;
    RevBitSet *deleted = nullptr;
    int refs = 0;
    BitKey *prev = nullptr;
    BitKey *next = nullptr;
    BitKeyPool *pool = nullptr;
    int lowMark = 0;   // 0: unset
    int highMark = 0;

    void NoteLow(int v) {
        if (!lowMark || v < lowMark) lowMark = v;
    }
    void NoteHigh(int v) {
        if (v > highMark) highMark = v;
    }
};

// Revisions hold handles, never keys; each handle counts once in refs.
struct BitKeyRef {
    BitKey *key = nullptr;
};

class BitKeyPool {
public:
    BitKeyPool() = default;
    ~BitKeyPool();
    BitKeyPool(const BitKeyPool &) = delete;
    BitKeyPool &operator=(const BitKeyPool &) = delete;

    // A spare set as it was left (the caller assigns or resets it), else
    // a new one of nbits.
    RevBitSet *NewSet();
    // The key owns the three sets from now on.
    BitKeyRef *NewKey(RevBitSet *content, RevBitSet *ignored, RevBitSet *deleted);
    BitKeyRef *Share(BitKeyRef *ref);
    // Nulls the caller's handle; the key is retired with its last handle.
    void Release(BitKeyRef *&ref);
    // Three sets with the key's values, and the handle released: the
    // key's own sets when this was its last handle, else copies.
    void TakeSets(RevBitSet *&content, RevBitSet *&ignored, RevBitSet *&deleted, BitKeyRef *&ref);
    // A set the caller no longer needs goes back to the spares.
    void GiveSet(RevBitSet *set) { spareSets.Put(set); }
    // Retires every live key; spare sets of another size are freed.
    void Reset(int nbits);

    int Live() const { return live; }
    int Bits() const { return nbits; }
    BitKey *Head() const { return head; }
    int SpareSets() const { return spareSets.Count(); }
    int SpareKeys() const { return spareKeys.Count(); }
    int SpareHandles() const { return spareHandles.Count(); }

private:
    BitKeyRef *NewHandle(BitKey *key);
    void Retire(BitKey *key);
    void RetireAll();

    BitKey *head = nullptr;
    int nbits = 0;
    int live = 0;
    VarArray spareSets, spareHandles, spareKeys;
};

// Ranges lo < rev <= hi, unordered. The first 30 live in place, so the
// common case allocates nothing; further disjoint ranges go to an
// overflow list rather than being lost.
class CreditRanges {
public:
    enum { Fixed = 30 };

    // 1 when the range added anything, 0 when nothing changed.
    int Add(int lo, int hi);
    // The lo of the range that holds rev, else rev.
    int RangeStart(int rev) const;
    // The end of the run of credited revisions just after rev (rev
    // when rev + 1 is not credited).
    int CoveredFrom(int rev) const;
    // The ranges as "#1;#3,#5", or "none".
    void Dump(StrBuf &out) const;

    int Count() const { return count; }
    int CreditedThrough() const { return creditedThrough; }
    int Lo(int i) const { return At(i).lo; }
    int Hi(int i) const { return At(i).hi; }
    bool Overflowed() const { return !extra.empty(); }

private:
    struct Range {
        int lo, hi;
    };
    Range &At(int i) { return i < Fixed ? fixed[i] : extra[(size_t)(i - Fixed)]; }
    const Range &At(int i) const { return i < Fixed ? fixed[i] : extra[(size_t)(i - Fixed)]; }

    int count = 0;
    int creditedThrough = 0;
    Range fixed[Fixed] = {};
    std::vector<Range> extra;
};
