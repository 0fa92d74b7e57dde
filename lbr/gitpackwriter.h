// PackFileWriter: writes one git pack (version 2) into a file: the
// 12-byte header, one record per object, the SHA-1 trailer, and names it
// "pack-<trailer hex>.pack". What goes in, and in which order, is the
// concrete writer's (dm/graph/graphsendpack.h); it hands objects here
// as whole contents, as row bodies, or as stored pack entries copied as
// they are (a stored delta kept as an offset delta when its base is
// already in this pack, else as a reference delta).
//
// Record: type and size header (git's: type in bits 6-4 of the first
// byte with the size's low 4 bits, then 7 bits per byte; sizes are
// 64-bit, so an object of 4 GiB or more still gets its true size); the
// base's id (reference delta) or the distance back to the base's record
// (offset delta, git's offset encoding); then the zlib data.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lbr/gitgraph.h"

class FileSys;
class LbrGit;
class LbrGraphPack;
class Sha1;

// One object of a pack being written. Types 1 commit, 2 tree, 3 blob,
// 4 tag; 6 or 7 once copied as a stored delta. offset 0: not written yet
// (no record can start at 0, the header is there).
struct PackEntry {
    int type = 0;
    GraphSha id;
    int64_t offset = 0;
};

class PackFileWriter : public PackWriter {
public:
    // The output file is owned (none: a writer that only selects).
    explicit PackFileWriter(FileSys *output);
    ~PackFileWriter() override;
    PackFileWriter(const PackFileWriter &) = delete;
    PackFileWriter &operator=(const PackFileWriter &) = delete;

    virtual int ObjectCount() = 0;
    virtual PackEntry *FindEntry(const GraphSha &) { return nullptr; }
    // The number of records written.
    virtual int WriteObjects(Error *e) = 0;

    // Header, WriteObjects, trailer, name, then the count check.
    void Write(Error *e);
    // "pack-<hex>.pack" once Write has succeeded.
    const StrBuf &Name() const { return name; }

    bool IsUnwritten(const PackEntry *entry) const { return entry->offset == 0; }
    // The object's content, read through the handle, deflated.
    void WriteWhole(LbrGit *object, PackEntry *entry, Error *e);
    // A stored entry's compressed bytes as they are (the handle in raw
    // mode); base: its delta base, or null for a whole object.
    void WriteStored(LbrGraphPack *object, PackEntry *entry, const GraphSha *base, Error *e);
    // A body held in memory (a commit, tree or tag row), deflated.
    void WriteBody(PackEntry *entry, const StrPtr &body, Error *e);

    // The store's reuse step hands entries over through these.
    bool Want(void *value) override { return IsUnwritten((PackEntry *)value); }
    void WriteContent(LbrGit *h, void *value, Error *e) override { WriteWhole(h, (PackEntry *)value, e); }
    void WriteRaw(LbrGraphPack *h, void *value, const GraphSha *base, Error *e) override {
        WriteStored(h, (PackEntry *)value, base, e);
    }
    int64_t WriteRun(const unsigned char *bytes, int64_t n, Error *e) override;
    void PlaceInRun(void *value, int kind, int64_t offset) override;

    // The encoders: bytes into out (at least 10 for a header, 10 for a
    // distance); their count. Only types 1-4, 6 and 7 fill the type bits.
    static int EncodeHeader(int type, uint64_t size, unsigned char *out);
    static int EncodeDistance(uint64_t distance, unsigned char *out);

    // What went out: records copied as stored (raw), of them deltas by
    // kind, and records deflated here.
    int RawCopies() const { return rawCopies; }
    int OffsetDeltas() const { return offsetDeltas; }
    int ReferenceDeltas() const { return referenceDeltas; }
    int Deflated() const { return deflated; }

protected:
    FileSys *Output() const { return output.get(); }

private:
    void Put(const void *bytes, int n, Error *e);
    // Header bytes; the entry's offset becomes the current position.
    void Begin(PackEntry *entry, int type, uint64_t size, Error *e);

    std::unique_ptr<FileSys> output;
    std::unique_ptr<Sha1> digest;
    StrBuf name;
    int64_t position = 0;
    // One copy buffer for every record: a fresh one per object costs the
    // allocator more than the copy of a small object.
    std::vector<char> buf;
    int rawCopies = 0, offsetDeltas = 0, referenceDeltas = 0, deflated = 0;
};
