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

bool HashMap::Insert(const unsigned char *key, void *value) {
    if (count >= MaxEntries) return false;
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
