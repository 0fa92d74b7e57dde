// Git packs made by hand, for tests that need entries git would never
// write (deltas of a chosen shape, damaged or hostile entries): a version 2
// pack and its version 2 index, object ids from the contents unless given,
// the CRCs and checksums left zero.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kit::handpack {

std::string Be32(uint32_t v);
// 40 hex digits of 20 bytes, and back.
std::string Hex(const unsigned char *b, int n = 20);
std::string Bin(const std::string &hex);
// The id git gives an object of that type word and content.
std::string ObjectId(const std::string &type, const std::string &content);
std::string Deflate(const std::string &s);
// An entry's type and size header, an offset delta's distance and a
// delta's leading sizes, as git encodes them.
std::string EntryHeader(int kind, uint64_t size);
std::string OfsDistance(uint64_t d);
std::string Varint(uint64_t v);
// Delta data: the two sizes, then the instructions as given.
std::string Delta(uint64_t baseSize, uint64_t resultSize, const std::string &ops);

struct HandEntry {
    HandEntry(int k, std::string p, int ofs = -1, std::string ref = "", std::string i = "", std::string r = "")
        : kind(k), payload(std::move(p)), ofsBase(ofs), refBase(std::move(ref)), id(std::move(i)), raw(std::move(r)) {}
    int kind;              // pack kind
    std::string payload;   // inflated content (for deltas, the delta data)
    int ofsBase;           // entry index of an OFS_DELTA base
    std::string refBase;   // 40 hex digits of a REF_DELTA base
    std::string id;        // 40 hex digits; whole objects: from the content
    std::string raw;       // when set, the entry's bytes as they are
};

struct HandPack {
    std::string dir;
    std::string idxPath, packPath;
    std::vector<std::string> ids;
    std::vector<int64_t> offsets;
};

// Writes the pack and its index (trailer false: the pack ends without its
// 20 bytes); ids and offsets of the entries, in order.
HandPack WritePack(const std::string &packPath, const std::string &idxPath, std::vector<HandEntry> entries,
                   bool trailer = true);

}   // namespace kit::handpack
