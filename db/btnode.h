// Internal to the b-tree sources: the in-memory node and the file's
// integer and hash helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/strbuf.h"

namespace btfmt {
inline constexpr uint32_t MetaMagic = 0x31544256;   // "VBT1"
inline constexpr uint32_t LeafMagic = 0x464c5442;   // "BTLF"
inline constexpr uint32_t InnerMagic = 0x4e495442;  // "BTIN"
inline constexpr uint32_t FreeMagic = 0x4c465442;   // "BTFL"
inline constexpr int MetaBytes = 128;
inline constexpr int NodeHeader = 40;
inline constexpr int MaxLevels = 40;

inline uint32_t Get32(const char *p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline uint64_t Get64(const char *p) { uint64_t v; memcpy(&v, p, 8); return v; }
inline void Put32(char *p, uint32_t v) { memcpy(p, &v, 4); }
inline void Put64(char *p, uint64_t v) { memcpy(p, &v, 8); }

inline uint64_t Mix(uint64_t h) {
    h ^= h >> 33; h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33; h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Stable 64-bit hash (the file format depends on it): four lanes of
// 8-byte words, then the tail, then a final mix.
inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t Lane(uint64_t acc, uint64_t w) { return Rotl(acc + w * 0xc2b2ae3d27d4eb4full, 31) * 0x9e3779b97f4a7c15ull; }
inline uint64_t Hash64(const char *p, size_t n, uint64_t seed) {
    uint64_t h = seed ^ (n * 0x9e3779b97f4a7c15ull);
    if (n >= 32) {
        uint64_t a = seed + 1, b = seed + 2, c = seed + 3, d = seed + 4;
        while (n >= 32) {
            a = Lane(a, Get64(p));
            b = Lane(b, Get64(p + 8));
            c = Lane(c, Get64(p + 16));
            d = Lane(d, Get64(p + 24));
            p += 32;
            n -= 32;
        }
        h ^= Mix(a) ^ Rotl(Mix(b), 17) ^ Rotl(Mix(c), 29) ^ Rotl(Mix(d), 43);
    }
    while (n >= 8) {
        h = Lane(h, Get64(p));
        p += 8;
        n -= 8;
    }
    uint64_t t = 0;
    memcpy(&t, p, n);
    h ^= Mix(t ^ n);
    return Mix(h);
}

inline uint64_t RowHash(const StrPtr &k, const StrPtr &d) {
    uint64_t h = Hash64(k.Text(), (size_t)k.Length(), 0x6b6579);
    return Mix(h ^ Hash64(d.Text(), (size_t)d.Length(), 0x646174));
}

bool PRead(int fd, char *buf, size_t n, long off);
bool PWrite(int fd, const char *buf, size_t n, long off);
}  // namespace btfmt

using namespace btfmt;

// In memory a node keeps its cells in one heap, in key order by offset.
struct BTNode {
    uint32_t pgno = 0, npages = 1;
    uint64_t gen = 0;
    bool leaf = true;
    bool dirty = false, fresh = false;
    uint32_t child0 = 0;
    std::string heap;
    std::vector<uint32_t> off;
    size_t bytes = NodeHeader;   // serialized size
    BTNode *prev = nullptr, *next = nullptr;

    int Count() const { return (int)off.size(); }
    StrRef Key(int i) const {
        const char *c = heap.data() + off[i];
        return StrRef(c + 8, (int)Get32(c));
    }
    StrRef Data(int i) const {
        const char *c = heap.data() + off[i];
        return StrRef(c + 8 + Get32(c), (int)Get32(c + 4));
    }
    uint32_t Child(int i) const {   // i = -1 is the leftmost child
        if (i < 0) return child0;
        return Get32(heap.data() + off[i] + 4);
    }
    void SetChild(int i, uint32_t c) {
        if (i < 0) child0 = c;
        else Put32(&heap[off[i] + 4], c);
    }
    size_t CellBytes(int i) const {
        const char *c = heap.data() + off[i];
        return 8 + Get32(c) + (leaf ? Get32(c + 4) : 0);
    }
    size_t Garbage() const { return heap.size() - (bytes - NodeHeader); }
    void Compact() {
        std::string h;
        h.reserve(bytes);
        for (auto &o : off) {
            const char *c = heap.data() + o;
            size_t n = 8 + Get32(c) + (leaf ? Get32(c + 4) : 0);
            uint32_t no = (uint32_t)h.size();
            h.append(c, n);
            o = no;
        }
        heap.swap(h);
    }
    void Insert(int at, const StrPtr &k, const StrPtr &d) {
        char hd[8];
        Put32(hd, (uint32_t)k.Length());
        Put32(hd + 4, (uint32_t)d.Length());
        uint32_t o = (uint32_t)heap.size();
        heap.append(hd, 8);
        heap.append(k.Text(), (size_t)k.Length());
        heap.append(d.Text(), (size_t)d.Length());
        off.insert(off.begin() + at, o);
        bytes += 8 + (size_t)k.Length() + (size_t)d.Length();
    }
    void InsertInner(int at, const StrPtr &k, uint32_t child) {
        char hd[8];
        Put32(hd, (uint32_t)k.Length());
        Put32(hd + 4, child);
        uint32_t o = (uint32_t)heap.size();
        heap.append(hd, 8);
        heap.append(k.Text(), (size_t)k.Length());
        off.insert(off.begin() + at, o);
        bytes += 8 + (size_t)k.Length();
    }
    void Remove(int at) {
        bytes -= CellBytes(at);
        off.erase(off.begin() + at);
        if (Garbage() > bytes) Compact();
    }
    // Moves cells [from, end) into an empty node n.
    void MoveTail(int from, BTNode *n) {
        for (int i = from; i < Count(); i++) {
            const char *c = heap.data() + off[i];
            size_t len = CellBytes(i);
            n->off.push_back((uint32_t)n->heap.size());
            n->heap.append(c, len);
            n->bytes += len;
            bytes -= len;
        }
        off.resize((size_t)from);
        Compact();
    }
};

