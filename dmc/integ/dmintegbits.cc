/*
 * Does set arithmetic on whole 32-bit words, recycles reference-counted triples of sets, and
 * merges half-open revision ranges. A key stays in the pool's circular list from NewKey until its
 * last handle is released; Retire then moves it, with the sets it still holds, to the spare lists
 * that NewSet, NewHandle and NewKey draw from first. The credit ranges share no state with the
 * pool.
 */
#include "dmc/integ/dmintegbits.h"

#include <cstring>

#include "schema/vocabnumbers.h"
#include "support/debug.h"

RevBitSet::RevBitSet(int nbits) : words(new uint32_t[(size_t)(nbits / 32 + 1)]()), nwords(nbits / 32 + 1) {}

RevBitSet::RevBitSet(const RevBitSet &other) : nwords(other.nwords) {
    if (nwords) {
        words = new uint32_t[(size_t)nwords];
        memcpy(words, other.words, sizeof(uint32_t) * (size_t)nwords);
    }
}

RevBitSet::~RevBitSet() { delete[] words; }

void RevBitSet::Assign(const RevBitSet &other) {
    if (this == &other) return;
    if (nwords != other.nwords) {
        delete[] words;
        nwords = other.nwords;
        words = nwords ? new uint32_t[(size_t)nwords] : nullptr;
    }
    if (nwords) memcpy(words, other.words, sizeof(uint32_t) * (size_t)nwords);
}

// A size of 0 keeps the present words and only clears them. Replaced words come uninitialised, so
// the memset has to follow the resize.
void RevBitSet::Reset(int nbits) {
    if (nbits && nbits / 32 + 1 != nwords) {
        delete[] words;
        nwords = nbits / 32 + 1;
        words = new uint32_t[(size_t)nwords];
    }
    if (nwords) memset(words, 0, sizeof(uint32_t) * (size_t)nwords);
}

int RevBitSet::Count() const {
    int n = 0;
    for (int i = 0; i < nwords; i++) n += __builtin_popcount(words[i]);
    return n;
}

bool RevBitSet::Any() const {
    for (int i = 0; i < nwords; i++)
        if (words[i]) return true;
    return false;
}

void RevBitSet::Or(const RevBitSet &o) {
    for (int i = 0; i < nwords; i++) words[i] |= o.words[i];
}

void RevBitSet::And(const RevBitSet &o) {
    for (int i = 0; i < nwords; i++) words[i] &= o.words[i];
}

void RevBitSet::Xor(const RevBitSet &o) {
    for (int i = 0; i < nwords; i++) words[i] ^= o.words[i];
}

// With 40 bits there are two words, so inverting an empty set makes Count return 64, not 40.
void RevBitSet::Invert() {
    for (int i = 0; i < nwords; i++) words[i] = ~words[i];
}

void RevBitSet::Minus(const RevBitSet &o) {
    // The XOR leaves the bits that differ and the AND keeps those set here: 0b110 minus 0b011
    // gives 0b101, then 0b100.
    for (int i = 0; i < nwords; i++) words[i] = (words[i] ^ o.words[i]) & words[i];
}

RevBitSet RevBitSet::operator|(const RevBitSet &b) const {
    RevBitSet r(*this);
    r.Or(b);
    return r;
}

RevBitSet RevBitSet::operator&(const RevBitSet &b) const {
    RevBitSet r(*this);
    r.And(b);
    return r;
}

RevBitSet RevBitSet::operator-(const RevBitSet &b) const {
    RevBitSet r(*this);
    r.Minus(b);
    return r;
}

// Only this set's word count bounds the comparison, so a set without words equals any other.
bool RevBitSet::Equal(const RevBitSet &o) const {
    for (int i = 0; i < nwords; i++)
        if (words[i] != o.words[i]) return false;
    return true;
}

BitKeyPool::~BitKeyPool() {
    // Live keys must reach the spare lists first, since the loops below free only what is spare.
    RetireAll();
    for (int i = 0; i < spareSets.Count(); i++) delete static_cast<RevBitSet *>(spareSets.Get(i));
    for (int i = 0; i < spareHandles.Count(); i++) delete static_cast<BitKeyRef *>(spareHandles.Get(i));
    for (int i = 0; i < spareKeys.Count(); i++) delete static_cast<BitKey *>(spareKeys.Get(i));
}

RevBitSet *BitKeyPool::NewSet() {
    if (int n = spareSets.Count()) {
        auto *s = static_cast<RevBitSet *>(spareSets.Get(n - 1));
        spareSets.SetCount(n - 1);
        return s;
    }
    return new RevBitSet(nbits);
}

BitKeyRef *BitKeyPool::NewHandle(BitKey *key) {
    BitKeyRef *h;
    if (int n = spareHandles.Count()) {
        h = static_cast<BitKeyRef *>(spareHandles.Get(n - 1));
        spareHandles.SetCount(n - 1);
    } else {
        h = new BitKeyRef;
    }
    h->key = key;
    key->refs++;
    return h;
}

BitKeyRef *BitKeyPool::NewKey(RevBitSet *content, RevBitSet *ignored, RevBitSet *deleted) {
    BitKey *k;
    if (int n = spareKeys.Count()) {
        k = static_cast<BitKey *>(spareKeys.Get(n - 1));
        spareKeys.SetCount(n - 1);
    } else {
        k = new BitKey;
    }
    k->content = content;
    k->ignored = ignored;
    k->deleted = deleted;
    // Starts at 0 because NewHandle counts the first handle.
    k->refs = 0;
    k->lowMark = k->highMark = 0;
    k->pool = this;
    if (head) {
        k->next = head;
        k->prev = head->prev;
        head->prev->next = k;
        head->prev = k;
    } else {
        k->next = k->prev = k;
    }
    head = k;
    live++;
    return NewHandle(k);
}

BitKeyRef *BitKeyPool::Share(BitKeyRef *ref) { return NewHandle(ref->key); }

void BitKeyPool::Retire(BitKey *k) {
    if (k->next == k) {
        head = nullptr;
    } else {
        k->prev->next = k->next;
        k->next->prev = k->prev;
        // The head has to move on before the key's links are cleared, or the list would be entered
        // through a retired key.
        if (head == k) head = k->next;
    }
    k->next = k->prev = nullptr;
    for (RevBitSet **s : {&k->content, &k->ignored, &k->deleted}) {
        if (*s) spareSets.Put(*s);
        *s = nullptr;
    }
    spareKeys.Put(k);
    live--;
}

void BitKeyPool::RetireAll() {
    while (head) Retire(head);
}

void BitKeyPool::Release(BitKeyRef *&ref) {
    if (!ref) return;
    BitKey *k = ref->key;
    ref->key = nullptr;
    spareHandles.Put(ref);
    ref = nullptr;
    if (k && --k->refs <= 0) Retire(k);
}

void BitKeyPool::TakeSets(RevBitSet *&content, RevBitSet *&ignored, RevBitSet *&deleted, BitKeyRef *&ref) {
    BitKey *k = ref->key;
    if (k->refs == 1) {
        content = k->content;
        ignored = k->ignored;
        deleted = k->deleted;
        // Nulling the pointers keeps Retire, reached through Release below, from putting sets the
        // caller now owns among the spares.
        k->content = k->ignored = k->deleted = nullptr;
    } else {
        content = NewSet();
        content->Assign(*k->content);
        ignored = NewSet();
        ignored->Assign(*k->ignored);
        deleted = NewSet();
        deleted->Assign(*k->deleted);
    }
    Release(ref);
}

void BitKeyPool::Reset(int n) {
    // Retiring first puts the sets of live keys among the spares, so a change of size frees them
    // too and NewSet cannot hand out one of the old size.
    RetireAll();
    if (n != nbits) {
        for (int i = 0; i < spareSets.Count(); i++) delete static_cast<RevBitSet *>(spareSets.Get(i));
        spareSets.Clear();
    }
    nbits = n;
    live = 0;
}

// Merges the new range with the stored ones it overlaps or touches, then stores the union. With
// (0,2] and (5,8] stored, adding (2,5] absorbs the first to give (0,5], then the second to give
// (0,8], and creditedThrough becomes 8.
int CreditRanges::Add(int lo, int hi) {
    if (hi <= 0) return 0;
    for (int i = 0; i < count;) {
        Range &r = At(i);
        if (lo > r.hi || hi < r.lo) {
            i++;
            continue;
        }
        if (hi <= r.hi && lo >= r.lo) return 0;
        if (r.lo < lo) lo = r.lo;
        if (r.hi > hi) hi = r.hi;
        // The last range fills the freed slot, and the overflow list shrinks only if that range
        // lay there. The scan then restarts, because the widened range may reach ones already
        // passed.
        r = At(count - 1);
        if (--count >= Fixed) extra.pop_back();
        i = 0;
    }
    // Past the fixed slots the range is kept: dropping it would offer
    // revisions already integrated again.
    if (count < Fixed) fixed[count] = {lo, hi};
    else extra.push_back({lo, hi});
    count++;
    if (lo <= 0) creditedThrough = hi;
    return 1;
}

// For (3,5], revisions 4 and 5 give 3, while 3 itself lies outside and comes back unchanged.
int CreditRanges::RangeStart(int rev) const {
    for (int i = 0; i < count; i++) {
        const Range &r = At(i);
        if (r.lo < rev && rev <= r.hi) return r.lo;
    }
    return rev;
}

// Here the low end matches: for (3,5], 3 gives 5 and 5 stays. Passes repeat until none moves rev,
// as the ranges are in no order.
int CreditRanges::CoveredFrom(int rev) const {
    for (bool moved = true; moved;) {
        moved = false;
        for (int i = 0; i < count; i++) {
            const Range &r = At(i);
            if (r.lo <= rev && rev < r.hi) rev = r.hi, moved = true;
        }
    }
    return rev;
}

void CreditRanges::Dump(StrBuf &out) const {
    out.Clear();
    if (!count) out.Append("none");
    for (int i = 0; i < count; i++) {
        if (i) out.Append(";");
        out.Append(&FmtRevRangeSpec(At(i).lo, At(i).hi));
    }
}
