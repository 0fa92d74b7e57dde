/*
 * Stores pairs in an array of chains indexed by the leading bits of the key, each chain sorted by
 * the whole key. Bucket order and chain order agree, so the iterator gets sorted output by walking
 * the array from front to back, and a search can stop at the first larger key. Grow replaces the
 * array, nBuckets and shift together, since BucketOf depends on all three matching.
 */
#include "support/hashmap.h"

#include <cstdlib>
#include <cstring>

HashMap::HashMap(int n) {
    int bits;
    switch (n) {
    case 256: bits = 8; break;
    case 65536: bits = 16; break;
    case 262144: bits = 18; break;
    case 1048576: bits = 20; break;
    default:
        bits = 12;
        n = 4096;
        break;
    }
    nBuckets = n;
    // BucketOf drops the leading bits it does not need: 4096 buckets give a shift of 12, so a key
    // starting AB CD EF goes to bucket 0xABC.
    shift = 24 - bits;
    buckets = (Pair **)calloc((size_t)n, sizeof(Pair *));
    if (!buckets) abort();
}

HashMap::~HashMap() {
    for (int i = 0; i < nBuckets; ++i) {
        Pair *p = buckets[i];
        while (p) {
            Pair *n = p->next;
            free(p);
            p = n;
        }
    }
    free(buckets);
}

int HashMap::BucketOf(const unsigned char *key) const {
    uint32_t lead = (uint32_t)key[0] << 16 | (uint32_t)key[1] << 8 | key[2];
    return (int)(lead >> shift);
}

// Each old bucket's chain is ascending and maps onto consecutive new
// buckets in order, so appending keeps every new chain ascending.
void HashMap::Grow() {
    const int bits = 24 - shift;
    const int next = bits < 12 ? 12 : bits < 16 ? 16 : bits < 18 ? 18 : 20;
    const int n = 1 << next;
    auto **grown = (Pair **)calloc((size_t)n, sizeof(Pair *));
    // tails[b] is the address of the link where the next pair of new bucket b goes, so appending
    // needs no walk.
    auto **tails = (Pair ***)malloc((size_t)n * sizeof(Pair **));
    if (!grown || !tails) abort();
    for (int i = 0; i < n; ++i) tails[i] = &grown[i];
    const int newShift = 24 - next;
    for (int i = 0; i < nBuckets; ++i) {
        for (Pair *p = buckets[i]; p;) {
            Pair *following = p->next;
            const uint32_t lead = (uint32_t)p->key[0] << 16 | (uint32_t)p->key[1] << 8 | p->key[2];
            const int b = (int)(lead >> newShift);
            p->next = nullptr;
            *tails[b] = p;
            tails[b] = &p->next;
            p = following;
        }
    }
    free(tails);
    free(buckets);
    buckets = grown;
    nBuckets = n;
    shift = newShift;
}

bool HashMap::Insert(const unsigned char *key, void *value) {
    if (count >= MaxEntries) return false;
    // Growing must come first, since it frees the array that at points into. With 4096 buckets it
    // happens on the Insert that finds 8192 pairs, even if the key then proves a duplicate.
    if (count >= 2 * nBuckets && nBuckets < 1048576) Grow();
    Pair **at = &buckets[BucketOf(key)];
    for (; *at; at = &(*at)->next) {
        int c = memcmp((*at)->key, key, KeyLength);
        if (!c) return false;
        if (c > 0) break;
    }
    Pair *p = (Pair *)malloc(sizeof(Pair));
    if (!p) abort();
    memcpy(p->key, key, KeyLength);
    p->value = value;
    p->next = *at;
    *at = p;
    ++count;
    return true;
}

void *HashMap::Get(const unsigned char *key) const {
    for (Pair *p = buckets[BucketOf(key)]; p; p = p->next) {
        int c = memcmp(p->key, key, KeyLength);
        if (!c) return p->value;
        if (c > 0) break;
    }
    return nullptr;
}

void *HashMap::Remove(const unsigned char *key) {
    for (Pair **at = &buckets[BucketOf(key)]; *at; at = &(*at)->next) {
        int c = memcmp((*at)->key, key, KeyLength);
        if (c > 0) break;
        if (c) continue;
        Pair *p = *at;
        void *v = p->value;
        *at = p->next;
        free(p);
        --count;
        return v;
    }
    return nullptr;
}

// bucket starts at -1 and is raised before use, so the first call begins at bucket 0. The pair
// last returned must still be in the map on the next call, which reads its next link.
bool HashMap::Iterator::Next(const unsigned char *&key, void *&value) {
    const Pair *p = (const Pair *)pair;
    if (p) p = p->next;
    while (!p && ++bucket < map.nBuckets) p = map.buckets[bucket];
    if (!p) {
        bucket = map.nBuckets;
        pair = nullptr;
        return false;
    }
    pair = p;
    key = p->key;
    value = p->value;
    return true;
}
