/*
 * Builds a pack and its index in memory and writes both files at the end. WritePack encodes the
 * entries in the given order and records each id and offset, then lays out the index from those
 * records sorted by id. The small encoders keep no state, so a test can also call them to build a
 * delta payload or raw entry bytes.
 */
#include "kit/handpack.h"

#include <zlib.h>

#include <algorithm>

#include "kit/scratch.h"
#include "support/digest.h"

namespace kit::handpack {

// The braces make a string of exactly four characters, zero bytes included.
std::string Be32(uint32_t v) { return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

std::string Hex(const unsigned char *b, int n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// A last odd digit is dropped, and a pair that does not start as a hex number makes std::stoi
// throw.
std::string Bin(const std::string &hex) {
    std::string b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return b;
}

// The hash covers a header and then the content: for the blob "hello" that is "blob 5", a NUL and
// "hello".
std::string ObjectId(const std::string &type, const std::string &content) {
    std::string h = type + " " + std::to_string(content.size());
    h.push_back('\0');
    Sha1 s;
    s.Update(h.data(), (int)h.size());
    s.Update(content.data(), (int)content.size());
    unsigned char d[20];
    s.Final(d);
    return Hex(d);
}

std::string Deflate(const std::string &s) {
    // compressBound gives the largest possible size; compress2 then sets n to the real one, and
    // the string is cut to it.
    uLongf n = compressBound(s.size());
    std::string out(n, 0);
    compress2((Bytef *)out.data(), &n, (const Bytef *)s.data(), s.size(), 6);
    out.resize(n);
    return out;
}

// The first byte holds the kind and the low four bits of the size, later bytes seven bits each,
// and the high bit says that more follow. Kind 3 with size 100 gives b4 06.
std::string EntryHeader(int kind, uint64_t size) {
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

std::string OfsDistance(uint64_t d) {
    std::string b(1, (char)(d & 0x7f));
    while (d >>= 7) {
        // Each further byte stores one less, as git's decoder adds it back. A distance of 300
        // gives 81 2c.
        --d;
        b.insert(b.begin(), (char)(0x80 | (d & 0x7f)));
    }
    return b;
}

// Low seven bits come first: 300 gives ac 02, and 0 still gives one byte.
std::string Varint(uint64_t v) {
    std::string b;
    do {
        unsigned char c = v & 0x7f;
        v >>= 7;
        if (v) c |= 0x80;
        b += (char)c;
    } while (v);
    return b;
}

std::string Delta(uint64_t baseSize, uint64_t resultSize, const std::string &ops) {
    return Varint(baseSize) + Varint(resultSize) + ops;
}

namespace {

const char *KindWord(int k) { return k == 1 ? "commit" : k == 2 ? "tree" : k == 3 ? "blob" : "tag"; }

}   // namespace

HandPack WritePack(const std::string &packPath, const std::string &idxPath, std::vector<HandEntry> entries,
                   bool trailer) {
    HandPack hp;
    hp.packPath = packPath;
    hp.idxPath = idxPath;
    std::string pack = "PACK" + Be32(2) + Be32((uint32_t)entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        HandEntry &en = entries[i];
        // Kinds other than 1 to 4 have no content to hash here, so they get an id made from their
        // position.
        if (en.id.empty())
            en.id = en.kind >= 1 && en.kind <= 4 ? ObjectId(KindWord(en.kind), en.payload)
                                                 : ObjectId("blob", "entry" + std::to_string(i));
        hp.ids.push_back(en.id);
        hp.offsets.push_back((int64_t)pack.size());
        // Raw bytes replace header, base and payload, but the entry keeps its id and offset in the
        // index.
        if (!en.raw.empty()) {
            pack += en.raw;
            continue;
        }
        pack += EntryHeader(en.kind, en.payload.size());
        // The base must be an earlier entry, as only offsets up to this one are known. A base at
        // 12 and an entry at 60 give a distance of 48.
        if (en.kind == 6) pack += OfsDistance((uint64_t)(hp.offsets.back() - hp.offsets[(size_t)en.ofsBase]));
        if (en.kind == 7) pack += Bin(en.refBase);
        pack += Deflate(en.payload);
    }
    if (trailer) pack += std::string(20, '\0');
    // Index version 2: fan-out, ids ascending, CRCs, offsets.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Comparing hex text matches byte order only if all ids use the same letter case.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return hp.ids[a] < hp.ids[b]; });
    uint32_t below[256] = {};
    for (const std::string &id : hp.ids) below[std::stoi(id.substr(0, 2), nullptr, 16)]++;
    std::string idx = "\xff\x74\x4f\x63" + Be32(2);
    uint32_t n = 0;
    // Each slot counts the ids whose first byte is at most b: first bytes 00, 00 and 02 give 2, 2,
    // 3, and 3 from there on.
    for (int b = 0; b < 256; ++b) idx += Be32(n += below[b]);
    for (size_t i : order) idx += Bin(hp.ids[i]);
    for (size_t i = 0; i < order.size(); ++i) idx += Be32(0);
    for (size_t i : order) idx += Be32((uint32_t)hp.offsets[i]);
    idx += std::string(40, '\0');
    WriteFileBytes(hp.packPath, pack);
    WriteFileBytes(hp.idxPath, idx);
    return hp;
}

}   // namespace kit::handpack
