// What the git object store shares with the graph depots: object ids,
// the import's object cache records and the pack writer interface.
#pragma once

#include <cstring>

#include "support/error.h"
#include "support/strbuf.h"

// A 20-byte binary SHA-1 object id.
struct GraphSha {
    static constexpr int Size = 20;
    unsigned char bytes[Size] = {};

    bool IsSet() const {
        for (unsigned char b : bytes)
            if (b) return true;
        return false;
    }
    void Clear() { memset(bytes, 0, Size); }
    void Set(const unsigned char *b) { memcpy(bytes, b, Size); }
    // Appends 40 lower-case hex digits.
    void Fmt(StrBuf &out) const;
    // 40 hex digits (either case); false (unchanged) otherwise.
    bool FromHex(const StrPtr &hex);
    bool operator==(const GraphSha &o) const { return !memcmp(bytes, o.bytes, Size); }
};

// An id as 40 lower-case hex digits.
StrBuf ShaHex(const GraphSha &id);
StrBuf ShaHex(const unsigned char *id);

// One object the graph import has read from a pack, kept so that later
// deltas of the same pack take their base from here. Type codes: 0 commit,
// 1 tree, 2 tag, 3 blob (content not kept).
struct GitCachedObject {
    enum { Commit = 0, Tree = 1, Tag = 2, Blob = 3 };
    GraphSha id;
    int type = Blob;
    StrBuf content;
};

class LbrGit;
class LbrGraphPack;

// The pack writer: GitObjectStore::CopyPackedObjects hands it every object
// of the wanted map that a pack holds, either as the entry's compressed
// bytes (raw copy) or as a handle to read the content from.
class PackWriter {
public:
    virtual ~PackWriter() = default;
    // Yes while the value is neither written nor excluded.
    virtual bool Want(void *value) = 0;
    // Writes the object from the handle's content (the handle is closed).
    virtual void WriteContent(LbrGit *h, void *value, Error *e) = 0;
    // Copies the entry's compressed bytes, read through the handle in raw
    // mode; base is the delta base id, or null for a whole object.
    virtual void WriteRaw(LbrGraphPack *h, void *value, const GraphSha *base, Error *e) = 0;
    // Records of a pack copied in one piece, as they are stored: a writer
    // that can answers where the piece starts in its output (then each
    // record is placed with PlaceInRun), one that cannot answers -1 and
    // is handed the records one by one.
    virtual int64_t WriteRun(const unsigned char *, int64_t, Error *) { return -1; }
    // A record of the last run: its value, stored kind and output offset.
    virtual void PlaceInRun(void *, int, int64_t) {}
};
