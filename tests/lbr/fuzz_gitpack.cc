// Fuzz target: the pack index, pack entry and delta readers.
//
// Input, by its first byte:
//   even: delta data, placed as an OFS_DELTA entry over a 100-byte blob
//         in a pack with a matching index, then read;
//   odd:  a 2-byte little-endian index length L, L bytes of pack index,
//         then the pack file; every entry the index lists is opened and
//         read, as content and raw.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lbr/gitdelta.h"
#include "lbr/gitpack.h"
#include "support/digest.h"
#include "support/hashmap.h"

namespace {

char dirName[] = "/tmp/q9fuzzpack.XXXXXX";

void RemoveDir() {
    std::string f = dirName;
    unlink((f + "/f.idx").c_str());
    unlink((f + "/f.pack").c_str());
    rmdir(dirName);
}

std::string Dir() {
    static bool made = [] {
        if (!mkdtemp(dirName)) abort();
        atexit(RemoveDir);
        return true;
    }();
    (void)made;
    return dirName;
}

void Write(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string Be32(uint32_t v) { return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

std::string Deflate(const std::string &s) {
    uLongf n = compressBound(s.size());
    std::string out(n, 0);
    compress2((Bytef *)out.data(), &n, (const Bytef *)s.data(), s.size(), 1);
    out.resize(n);
    return out;
}

std::string Header(int kind, uint64_t size) {
    std::string h;
    unsigned char c = (unsigned char)(kind << 4 | (size & 15));
    size >>= 4;
    while (size) {
        h += (char)(c | 0x80);
        c = size & 0x7f;
        size >>= 7;
    }
    h += (char)c;
    return h;
}

// A pack of the blob and a delta on it, with its index.
void DeltaPack(const std::string &delta, std::string &pack, std::string &idx) {
    std::string base;
    for (int i = 0; i < 100; ++i) base += (char)('a' + i % 26);
    pack = "PACK" + Be32(2) + Be32(2);
    uint32_t off0 = (uint32_t)pack.size();
    pack += Header(3, base.size()) + Deflate(base);
    uint32_t off1 = (uint32_t)pack.size();
    uint32_t dist = off1 - off0;   // below 128: one byte
    pack += Header(6, delta.size()) + std::string(1, (char)dist) + Deflate(delta);
    pack += std::string(20, '\0');
    // Ids 0x11... for the blob, 0x22... for the delta.
    idx = "\xff\x74\x4f\x63" + Be32(2);
    for (int b = 0; b < 256; ++b) idx += Be32((b >= 0x11) + (b >= 0x22));
    idx += std::string(20, '\x11') + std::string(20, '\x22') + std::string(8, '\0') + Be32(off0) + Be32(off1) +
           std::string(40, '\0');
}

void ReadEverything(const std::string &idxPath, const std::string &packPath) {
    GitPackIndex index{StrRef(idxPath.c_str())};
    Error e;
    index.Open(&e);
    if (e.Test()) return;
    GitPackFile pack{StrRef(packPath.c_str())};
    pack.Open(&e);
    if (e.Test()) return;
    char buf[4096];
    for (int i = 0; i < index.Count() && i < 64; ++i) {
        GitIndexEntry *en = index.Entry(i);
        Error re;
        std::unique_ptr<GitObjectReader> r(pack.OpenObject(en, &index, nullptr, &re));
        if (r) {
            Sha1 sha;
            int n;
            while ((n = r->Read(buf, sizeof(buf), &re)) > 0) sha.Update(buf, n);
            r->FinishDigest(sha);
        }
        LbrGraphPack h(&index, &pack, en);
        GraphSha base;
        Error he;
        h.GetBase(&base);
        if (h.SetRaw() && h.Open(0, &he)) {
            while (h.Read(buf, sizeof(buf), &he) > 0) {}
            h.Close(&he);
        }
        // The same through a cache holding the first entry as a tree.
        HashMap cache;
        GitCachedObject rec;
        rec.id = index.Entry(0)->id;
        rec.type = GitCachedObject::Tree;
        rec.content = "cached base bytes";
        cache.Insert(rec.id.bytes, &rec);
        Error ce;
        std::unique_ptr<GitObjectReader> c(pack.OpenObject(en, &index, &cache, &ce));
        while (c && c->Read(buf, sizeof(buf), &ce) > 0) {}
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string pack, idx;
    const char *p = (const char *)data + 1;
    size_t left = size - 1;
    if (!(data[0] & 1)) {
        DeltaPack(std::string(p, left), pack, idx);
    } else {
        if (left < 2) return 0;
        size_t l = (size_t)(unsigned char)p[0] | (size_t)(unsigned char)p[1] << 8;
        p += 2;
        left -= 2;
        if (l > left) l = left;
        idx.assign(p, l);
        pack.assign(p + l, left - l);
    }
    std::string ip = Dir() + "/f.idx", pp = Dir() + "/f.pack";
    Write(ip, idx);
    Write(pp, pack);
    ReadEverything(ip, pp);
    return 0;
}
