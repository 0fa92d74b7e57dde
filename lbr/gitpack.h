// Pack files, version-2 pack indexes and the handles of pack entries.
//
// Pack index, version 2 (numbers big-endian):
//   0     4      magic ff 74 4f 63
//   4     4      version 2
//   8     1024   fan-out: 256 counts, entry i = ids whose first byte <= i;
//                entry 255 is the object count N
//   1032  20N    ids, ascending
//   +20N  4N     CRC-32 of each entry (not read)
//   +24N  4N     offsets; top bit set: the low 31 bits index the
//                large-offset table
//   +28N  8L     large offsets (64-bit)
//   then  40     pack and index checksums (not read)
//
// Pack file: "PACK", version (4 bytes), object count (4 bytes), entries.
// Entry: header byte (bit 7 more, bits 6-4 kind, bits 3-0 size bits 0-3),
// then while bit 7 was set bytes of 7 more size bits each (shift 4, 11,
// 18 ...); OFS_DELTA: the distance back to the base in big-endian 7-bit
// groups, each continuation adding one before the shift; REF_DELTA: the
// base's 20-byte id; then one zlib stream of the entry's content (for a
// delta, the delta data).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "lbr/gitobjectstore.h"
#include "support/vararray.h"
#include "sys/zlstream.h"

class GitDeltaBaseCache;
class Sha1;
class ZLMemInflater;

struct GitIndexEntry {
    GraphSha id;
    int64_t offset = 0;
};

// Index entries ordered by pack offset (the entries belong to the index).
class PackOffsetIndex : public VVarArray {
public:
    int Compare(const void *a, const void *b) const override;
    void Destroy(void *) const override {}
    GitIndexEntry *At(int i) const { return (GitIndexEntry *)Get(i); }
};

class GitPackIndex {
public:
    GitPackIndex(const StrPtr &packDir, const StrPtr &name);
    explicit GitPackIndex(const StrPtr &path);
    ~GitPackIndex();

    // Reads the whole index.
    void Open(Error *e);
    // n = 0: all 20 bytes; else the first entry met whose id begins with
    // the n bytes of key.
    GitIndexEntry *Find(const unsigned char *key, int n = 0);
    GitIndexEntry *Entry(int i) { return i >= 0 && i < (int)count ? &entries[(size_t)i] : nullptr; }
    int Count() const { return (int)count; }

    PackOffsetIndex &SortByOffset();
    GitIndexEntry *EntryAtOffset(int64_t offset);
    // Bytes from offset to the next entry; -1 for the last or none.
    int64_t StoredLength(int64_t offset);

    const StrBuf &Path() const { return path; }
    uint32_t Magic() const { return magic; }
    uint32_t Version() const { return version; }

private:
    void ReadIds(Error *e);
    void ReadOffsets(Error *e);
    void ReadLargeOffsets(Error *e);
    int ReadSome(char *buf, int n, Error *e);

    StrBuf path;
    std::unique_ptr<FileSys> file;
    uint32_t count = 0;
    uint32_t magic = 0;
    uint32_t version = 0;
    // Position in the offset order, -1 when no entry starts there.
    int FindOffset(int64_t offset);

    bool sortedByOffset = false;
    std::vector<int64_t> offsets;   // of byOffset, in its order
    uint32_t fanout[256] = {};
    std::vector<GitIndexEntry> entries;
    PackOffsetIndex byOffset;
    std::vector<std::pair<uint32_t, uint32_t>> largeNotes;   // entry, table index
};

// The content of one object as a byte stream, with its kind, size and id.
class GitObjectReader {
public:
    // A whole pack entry: the stream starts after its header.
    GitObjectReader(ZLibInflater *inf, int kind, int64_t size, const GitIndexEntry *entry, int headerLength, Error *e);
    // Over a stream it takes over: kinds 1-7 as given, 8 content without
    // a header or type name, any other kind: the loose-object header is
    // read from the stream.
    GitObjectReader(ObjStream *s, int kind, const GraphSha *id, int64_t size, Error *e);
    ~GitObjectReader();
    GitObjectReader(const GitObjectReader &) = delete;
    GitObjectReader &operator=(const GitObjectReader &) = delete;

    const StrBuf &TypeName() const { return typeName; }
    int Kind() const { return kind; }
    int64_t Size() const { return size; }
    const GraphSha &Id() const { return id; }
    bool HasId() const { return id.IsSet(); }
    bool AtEnd() const { return stream->AtEnd(); }
    // Up to n bytes; fewer only at the end of the content. Content that
    // ends before its size or runs past it is an error.
    int Read(char *buf, int n, Error *e);
    void FinishDigest(Sha1 &ctx);

private:
    void ParseHeader(Error *e);
    void ReadSize(Error *e);
    // Counts n more bytes (end: the stream has ended) against the size.
    bool Count(int64_t n, bool end, Error *e);

    std::unique_ptr<ObjStream> stream;
    int kind = 0;
    StrBuf typeName;
    GraphSha id;
    int64_t size = 0;
    bool checkSize = false;   // the size is known and binds the content
    int64_t delivered = 0;
};

class GitPackFile;

// Whole contents of the entries of one mapped pack, for reading many
// objects one after another: each entry is inflated once, and a delta is
// applied to its base's content kept from before (the most recent
// contents are kept, up to a limit in bytes). Anything it cannot read
// here (an unmapped pack, a damaged entry, a chain deeper than it goes)
// answers null, for the caller to read it the ordinary way.
//
// Kept contents lie one after another in large blocks, and the oldest
// block goes whole once the limit is passed, its memory taking the next
// contents: a whole fetch reads tens of thousands of small trees, and one
// allocation (and free) for each, or fresh pages for all, cost more than
// their inflation. A few MiB are kept at first, more (up to the limit)
// while dropped bases have to be inflated again.
class GitPackContents {
public:
    GitPackContents(GitPackFile *pack, GitPackIndex *index, int64_t limit);
    ~GitPackContents();
    GitPackContents(const GitPackContents &) = delete;
    GitPackContents &operator=(const GitPackContents &) = delete;

    // The kind (1-4) and content of the entry at offset; the content
    // stays valid until the next call.
    const StrPtr *Read(int64_t offset, int *kind);

private:
    // A kept content; offset 0 marks a free slot (no entry starts there).
    struct Held {
        int64_t offset = 0;
        int kind = 0;
        int length = 0;
        const char *data = nullptr;
    };
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0, used = 0;
        std::vector<int64_t> offsets;   // of the contents in it
    };
    bool Resolve(int64_t offset, int depth, Held &out);
    bool Inflate(int64_t at, uint64_t size, char *to);
    // Room for bytes at the end of the newest block, the oldest blocks
    // dropped while the kept bytes would pass the limit.
    char *Room(size_t bytes);
    // The content just written at Room's place, kept under offset.
    Held Keep(int64_t offset, int kind, int length);
    size_t Slot(int64_t offset) const;
    void Insert(const Held &h);
    void Erase(int64_t offset);

    GitPackFile *pack;
    GitPackIndex *index;
    int64_t ceiling;   // the caller's limit
    int64_t limit;     // what may be kept now
    int64_t held = 0;
    int reads = 0, inflations = 0;   // since the last check
    std::vector<Held> slots;         // open addressing by offset
    size_t slotsUsed = 0;
    std::deque<Block> blocks;        // oldest first
    std::unique_ptr<char[]> spare;   // a dropped block's memory, reused
    size_t spareSize = 0;
    StrBuf delta, applied;
    StrRef view;
    z_stream z{};
    bool zReady = false;
};

class GitPackFile {
public:
    GitPackFile(const GitObjectStore &store, const StrPtr &name);
    explicit GitPackFile(const StrPtr &path);
    ~GitPackFile();

    void Open(Error *e);
    // Header length in bytes, 0 on failure.
    int ReadEntryHeader(ZLibInflater *inf, const GitIndexEntry *entry, int *kind, int64_t *size, Error *e);
    // The entry's reader, owned by the caller, or null.
    GitObjectReader *OpenObject(const GitIndexEntry *entry, GitPackIndex *index, HashMap *cache, Error *e);
    GitObjectReader *OpenOfsDelta(int64_t entrySize, const GitIndexEntry *entry, GitPackIndex *index, int h,
                                  HashMap *cache, Error *e);
    GitObjectReader *OpenRefDelta(int64_t entrySize, const GitIndexEntry *entry, GitPackIndex *index, int h,
                                  HashMap *cache, Error *e);
    // Reads the entry's header and base reference from the file, which is
    // left after them; the header length (0 on failure).
    int Prepare(const GitIndexEntry *entry, GitPackIndex *index, int *kind, int64_t *size, int64_t *stored,
                GraphSha *base, Error *e, int *refLength = nullptr);
    // Up to n bytes of the pack at offset; fewer only at its end.
    int ReadRaw(int64_t offset, char *buf, int n, Error *e);
    // Reads the OFS_DELTA distance at offset (from the map when there is
    // one); its byte count, 0 on failure.
    int ReadOffsetBase(int64_t offset, uint64_t *distance, Error *e);
    // The 20 bytes of a REF_DELTA base at offset; false when cut short.
    bool ReadRefBase(int64_t offset, GraphSha *base, Error *e);

    const StrBuf &Path() const { return path; }
    FileSys *File() { return file.get(); }
    ZLibInflater *Inflater() { return inflater.get(); }
    uint32_t Version() const { return version; }
    uint32_t ObjectCount() const { return objectCount; }
    int64_t FileSize() const { return fileSize; }
    // The whole file in memory when the platform maps it, else null.
    const unsigned char *Mapped() const { return map; }
    // Whether the mapped pack was cut under the bytes read up to the file
    // offset end (another process cut it in place), with the cut in e:
    // what was read from the map must not be trusted then.
    bool CutBefore(int64_t end, Error *e) const { return map && inflater && inflater->CutBefore(end, e); }
    // Inflated delta bases kept between objects, bounded by the tunable
    // lbr.git.deltacache (bytes).
    GitDeltaBaseCache &BaseCache();

    // The largest object the entries opened from now on may give, whole
    // or built by a delta (and the largest delta data they may hold),
    // checked from the headers before anything is read; setting names
    // the limit in the refusal. 0: none.
    void SetObjectLimit(int64_t bytes, const char *setting);
    // Whether size passes the limit; e set (naming the object) when not.
    bool OverLimit(const StrPtr &hexId, int64_t size, Error *e, bool deltaData = false) const;

private:
    // The bytes at offset of a mapped file, else of the file read; false
    // when fewer than n are there.
    bool ReadAt(int64_t offset, unsigned char *buf, int n, bool useMap, Error *e);

    StrBuf path;
    std::unique_ptr<FileSys> file;
    std::unique_ptr<FileSys> inflaterFile;   // the reading inflater's own
    std::unique_ptr<ZLibInflater> inflater;
    std::unique_ptr<GitDeltaBaseCache> baseCache;
    const unsigned char *map = nullptr;
    int64_t fileSize = 0;
    uint32_t version = 0;
    uint32_t objectCount = 0;
    int64_t objectLimit = 0;
    const char *limitSetting = "";
};

// The librarian handle of one pack entry.
class LbrGraphPack : public LbrGit {
public:
    LbrGraphPack(GitPackIndex *index, GitPackFile *pack, const GitIndexEntry *entry);
    ~LbrGraphPack() override;

    int Open(int mode, Error *e) override;
    void Write(const char *, int, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int Exists() override { return 1; }
    void Checkin(Error *e) override;
    int ModTime(Error *e) override;
    void Delete(Error *e) override;
    const char *FileName() override { return file.Text(); }

    int64_t Size() override;
    bool HasBase() override;
    bool GetBase(GraphSha *out) override;
    bool SetRaw() override;
    bool IsPacked() override { return true; }

    void Prepare(Error *e);
    const GitIndexEntry *Entry() const { return entry; }
    // The kind in the entry's header (0 before Prepare).
    int EntryKind() const { return kind; }
    int64_t EntrySize() const { return entrySize; }
    int64_t StoredLength() const { return storedLength; }
    bool IsRaw() const { return raw; }
    // The reader while open (not raw).
    GitObjectReader *Reader() { return reader.get(); }

private:
    GitPackIndex *index;
    GitPackFile *pack;
    std::unique_ptr<GitObjectReader> reader;
    const GitIndexEntry *entry;
    GraphSha base;
    bool prepared = false;
    bool raw = false;
    int64_t storedLength = -1;
    int64_t entrySize = 0;
    int kind = 0;
    int64_t rawPos = 0;   // file offset of the next raw byte
    int64_t rawLeft = 0;
    std::unique_ptr<Sha1> digest;   // of the content read, when verifying
};
