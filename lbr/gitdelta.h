// Pack deltas: an entry built from another object of the same pack.
//
// Delta data (the entry's inflated content):
//   base size, result size: little-endian groups of 7 bits, bit 7 set on
//       all but the last byte
//   instructions to the end:
//     1xxxxxxx copy: bits 0-3 say which of 4 offset bytes follow (byte k is
//       bits 8k..8k+7), bits 4-6 which of 3 size bytes follow; missing
//       bytes are 0, a size of 0 means 0x10000
//     0nnnnnnn insert: n bytes follow (0 inserts nothing)
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "lbr/gitpack.h"

class MaterializableObject {
public:
    explicit MaterializableObject(ObjStream *s) : stream(s) {}
    virtual ~MaterializableObject() = default;
    // Appends the whole content to out.
    virtual void Materialize(StrBuf &out, Error *e);

protected:
    MaterializableObject() = default;
    std::unique_ptr<ObjStream> stream;
};

// A base taken from the graph import's cache.
class MaterializableCachedObject : public MaterializableObject {
public:
    explicit MaterializableCachedObject(GitCachedObject *r) : rec(r) {}
    void Materialize(StrBuf &out, Error *e) override;

private:
    GitCachedObject *rec;
};

// Whole contents of pack entries that were bases of deltas, by entry
// offset, the least recently used dropped first once they pass the limit
// in bytes. Contents are shared: a reader keeps what it holds after it is
// dropped here.
class GitDeltaBaseCache {
public:
    explicit GitDeltaBaseCache(int64_t bytes) : limit(bytes) {}
    std::shared_ptr<const StrBuf> Get(int64_t offset, int *kind);
    void Put(int64_t offset, int kind, std::shared_ptr<const StrBuf> content);
    int64_t Held() const { return held; }
    int64_t Limit() const { return limit; }
    size_t Count() const { return items.size(); }

private:
    struct Item {
        std::shared_ptr<const StrBuf> content;
        int kind;
        std::list<int64_t>::iterator use;
    };
    int64_t limit;
    int64_t held = 0;
    std::unordered_map<int64_t, Item> items;
    std::list<int64_t> uses;   // most recent first
};

// One instruction, read where it lies in the delta data: a copy of size
// bytes of the base from offset, or size bytes inserted from bytes.
struct DeltaOp {
    bool copy = false;
    uint32_t size = 0;
    uint32_t offset = 0;
    const char *bytes = nullptr;
};

class DeltaObject {
public:
    enum { REF_DELTA = 1, OFFSET_DELTA = 2 };
    // The longest chain of deltas followed.
    static constexpr int MaxDepth = 4096;

    // A delta with its instructions read and its base found, or null with
    // the error set. above: the delta that wants this one as its base.
    static DeltaObject *Create(GitPackFile *pack, ZLibInflater *inf, int deltaKind, int64_t entrySize,
                               const GitIndexEntry *entry, GitPackIndex *index, int h, HashMap *cache, Error *e,
                               const DeltaObject *above = nullptr);
    ~DeltaObject();

    // A reader over this delta, which it then owns.
    GitObjectReader *Reader(Error *e);
    // The result byte by byte or in pieces. A result larger than the
    // pack's base cache would keep is made as it is read, never held.
    int GetChar(bool *end, Error *e);
    int Read(char *buf, int n, bool *end, Error *e);
    void Materialize(Error *e);
    void Apply(const StrPtr &base, Error *e);
    // The whole result (after Materialize), shared with the base cache.
    std::shared_ptr<const StrBuf> SharedResult(Error *e);
    // Hands the whole result over (after Materialize).
    void TakeResult(StrBuf &out, Error *e);

    int ResolvedKind() const { return resolvedKind; }
    int64_t ResultSize() const { return resultSize; }
    int64_t BaseSize() const { return baseSize; }

private:
    DeltaObject() = default;
    void ReadInstructions(Error *e);
    // The base and result sizes at the start of the data read so far;
    // false (e set) when the data is damaged or the result too large.
    bool ReadSizes(const unsigned char *&p, const unsigned char *stop, Error *e);
    // The next instruction from p (inserts of nothing passed over); false
    // at the end, or with e set when the data is cut short.
    bool NextOp(const unsigned char *&p, const unsigned char *stop, DeltaOp &op, Error *e) const;
    void ResolveBase(Error *e);
    bool OnChain(int64_t offset) const;
    // The base's whole content (plain: read from the pack here).
    std::shared_ptr<const StrBuf> TakeBase(bool *plain, Error *e);
    // That the instructions build the announced result from this base.
    bool Check(const StrPtr &base, Error *e);
    bool StartStream(Error *e);
    int StreamRead(char *buf, int n, bool *end, Error *e);

    GitPackFile *pack = nullptr;
    int deltaKind = 0;
    StrBuf hexId;
    GraphSha id;
    int64_t entryOffset = 0;
    int64_t entrySize = 0;
    uint64_t baseSize = 0;
    uint64_t resultSize = 0;
    int baseRefLength = 0;
    int resolvedKind = 0;
    GitPackIndex *index = nullptr;
    HashMap *cache = nullptr;
    ZLibInflater *inflater = nullptr;
    bool atEnd = false;
    uint64_t baseDistance = 0;
    GraphSha baseId;
    std::unique_ptr<MaterializableObject> baseObject;
    std::unique_ptr<DeltaObject> baseDelta;     // a base that is a delta itself
    std::shared_ptr<const StrBuf> sharedBase;   // a base from the pack's cache
    int64_t baseOffset = -1;                    // of a plain base, to keep it in the cache
    int baseKind = 0;
    bool noBase = false;     // a cached blob base: never read
    StrBuf data;             // the delta data, until applied
    int opsStart = 0;        // where its instructions begin
    uint64_t opsTotal = 0;   // the bytes they make
    std::shared_ptr<StrBuf> result;
    int64_t readPos = 0;
    bool materialized = false;
    // Streaming: the base, the next instruction and how much of it went.
    bool streaming = false;
    std::shared_ptr<const StrBuf> streamBase;
    const unsigned char *streamPos = nullptr;
    DeltaOp streamOp;
    uint32_t streamIn = 0;
    int64_t dataOffset = 0;
    const DeltaObject *above = nullptr;
    int depth = 0;
};

class DeltaStream : public ObjStream {
public:
    explicit DeltaStream(DeltaObject *d) : delta(d) {}
    int GetChar(Error *e) override;
    int Read(char *buf, int n, Error *e) override;
    void TakeAll(StrBuf &out, Error *e) override;

private:
    std::unique_ptr<DeltaObject> delta;
};
