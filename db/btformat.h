// Internal to the b-tree sources and their tests: the file format's
// numbers, named once (btree.h describes the format), with its integer
// and hash helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/strbuf.h"

namespace btfmt {

inline constexpr uint32_t MetaMagic = 0x31544256;    // "VBT1"
inline constexpr uint32_t LeafMagic = 0x464c5442;    // "BTLF"
inline constexpr uint32_t InnerMagic = 0x4e495442;   // "BTIN"
inline constexpr uint32_t FreeMagic = 0x4c465442;    // "BTFL"
// The one format version this code reads and writes.
inline constexpr uint32_t FormatVersion = 1;
inline constexpr int MaxLevels = 40;
inline constexpr int MinPageSize = 512, MaxPageSize = 65536;

// Meta slot (pages 0 and 1 each begin with one).
inline constexpr int MetaBytes = 128;
inline constexpr int MetaHashAt = 0;   // u64 hash of bytes [8, 128)
inline constexpr int MetaMagicAt = 8;
inline constexpr int MetaVersionAt = 12;
inline constexpr int MetaPageSizeAt = 16;
inline constexpr int MetaFlagsAt = 20;
inline constexpr int MetaGenAt = 24;   // u64
inline constexpr int MetaRootAt = 32;
inline constexpr int MetaLevelsAt = 36;
inline constexpr int MetaEndPageAt = 40;
inline constexpr int MetaFreePageAt = 44;
inline constexpr int MetaFreeCountAt = 48;
inline constexpr int MetaChangeAt = 52;
inline constexpr int MetaChecksumAt = 56;   // u64
inline constexpr int MetaRowsAt = 64;       // u64
inline constexpr int MetaUnlockAt = 72;
inline constexpr int MetaPidAt = 76;   // i32
inline constexpr int MetaMarkerAt = 80;
inline constexpr int MetaFileIdAt = 84;   // u64
inline constexpr int MetaBootAt = 92;     // u64
inline constexpr int MetaHeldAt = 100;
// u64 seconds since the epoch when the synced state was made (0 unknown).
inline constexpr int MetaSyncedAtAt = 104;
// Meta flags.
inline constexpr uint32_t FlagNeedsUpgrade = 1;
inline constexpr uint32_t FlagUnsynced = 2;
inline constexpr uint64_t MetaSeed = 0x6d657461;

// Node header (leaf, internal and free-list pages); the node's hash is
// seeded with the page size.
inline constexpr int NodeHeader = 40;
inline constexpr int NodeHashAt = 0;   // u64 hash of bytes [8, end of node)
inline constexpr int NodeMagicAt = 8;
inline constexpr int NodePageAt = 12;     // own page number
inline constexpr int NodeGenAt = 16;      // u64 generation written in
inline constexpr int NodeSpanAt = 24;     // pages spanned
inline constexpr int NodeCountAt = 28;    // cells (free list: page numbers)
inline constexpr int NodeChild0At = 32;   // leftmost child (internal)

// Cells: leaf (key length, data length, key, data); internal (key length,
// child page, key); a free list holds u32 page numbers after the header.
inline constexpr int CellHeader = 8;
inline constexpr int CellKeyLenAt = 0;
inline constexpr int CellDataLenAt = 4;
inline constexpr int CellChildAt = 4;
inline constexpr int FreeEntry = 4;   // bytes of one free-list page number

inline uint32_t Get32(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint64_t Get64(const char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
inline void Put32(char *p, uint32_t v) { memcpy(p, &v, 4); }
inline void Put64(char *p, uint64_t v) { memcpy(p, &v, 8); }

inline uint64_t Mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Stable 64-bit hash (the file format depends on it): four lanes of
// 8-byte words, then the tail, then a final mix.
inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t Lane(uint64_t acc, uint64_t w) {
    return Rotl(acc + w * 0xc2b2ae3d27d4eb4full, 31) * 0x9e3779b97f4a7c15ull;
}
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

// The hash a meta slot or a node of n bytes carries at its start.
inline uint64_t MetaHash(const char *slot) { return Hash64(slot + MetaMagicAt, MetaBytes - MetaMagicAt, MetaSeed); }
inline uint64_t NodeHash(const char *node, size_t n, int pageSize) {
    return Hash64(node + NodeMagicAt, n - NodeMagicAt, (uint64_t)pageSize);
}

}   // namespace btfmt

// Structural checks of the tree after each change, in debug and sanitizer
// builds.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
#define BT_CHECKS 1
#else
#define BT_CHECKS 0
#endif
