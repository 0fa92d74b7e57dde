// HashMap: a table keyed by 20-byte binary ids (object ids, digests).
//
// The bucket of a key is its leading 8, 12, 16, 18 or 20 bits for 256,
// 4096, 65536, 262144 or 1048576 buckets (any other request gives 4096),
// and each bucket keeps its keys in ascending byte order, so iteration
// yields the keys in ascending id order. A map holding more than twice
// its buckets grows to the next of those sizes, so lookups stay short
// whatever the size asked at construction; an Insert may therefore move
// every pair, and an iterator does not survive one. The map owns its
// pairs, not the values.
#pragma once

#include <cstdint>

class HashMap {
public:
    static constexpr int KeyLength = 20;
    static constexpr int MaxEntries = 10485759;

    explicit HashMap(int buckets = 4096);
    ~HashMap();
    HashMap(const HashMap &) = delete;
    HashMap &operator=(const HashMap &) = delete;

    // False (nothing stored) for a key already present or a full map.
    bool Insert(const unsigned char *key, void *value);
    void *Get(const unsigned char *key) const;
    void *Find(const unsigned char *key) const { return Get(key); }
    // Unlinks the key's pair; its value, or null when absent.
    void *Remove(const unsigned char *key);
    int Count() const { return count; }
    int Buckets() const { return nBuckets; }

    class Iterator {
    public:
        explicit Iterator(const HashMap &m) : map(m) {}
        // The next pair in ascending key order; false at the end.
        bool Next(const unsigned char *&key, void *&value);

    private:
        const HashMap &map;
        int bucket = -1;
        const void *pair = nullptr;
    };

private:
    struct Pair {
        Pair *next;
        void *value;
        unsigned char key[KeyLength];
    };
    int BucketOf(const unsigned char *key) const;
    void Grow();

    Pair **buckets;
    int nBuckets;
    int shift;   // 24 - bits of the bucket number
    int count = 0;
};
