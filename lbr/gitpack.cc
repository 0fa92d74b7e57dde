/*
 * Reads Git pack files through their indexes and copies the stored objects on to a pack writer.
 * The index is loaded whole into memory and turns an id into an offset in the pack; from there the
 * entry header gives kind and size, and the content comes either through an object reader or, for
 * a mapped pack, through a bounded store of inflated objects that rebuilds delta chains itself. An
 * index or pack must be opened before it is searched or read, and a packed entry must be prepared
 * before its compressed bytes can be passed on unchanged. Copying prefers one run over a whole
 * pack, then raw records, then content written anew.
 */
#include "lbr/gitpack.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "db/keepalive.h"
#include "lbr/gitdelta.h"
#include "lbr/msggit.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/hashmap.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

// The casts come before the shifts: as a plain int, a first byte of 0x80 or more would be shifted
// into the sign bit. The bytes 00 00 01 02 give 258.
uint32_t Be32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t Be64(const unsigned char *p) { return (uint64_t)Be32(p) << 32 | Be32(p + 4); }

bool Graph(int level) { return Tunables::Get(DT_GRAPH) >= level; }

// Reads until n bytes or the end; the count.
int ReadFull(FileSys *f, char *buf, int n, Error *e) {
    int got = 0;
    while (got < n) {
        int k = f->Read(buf + got, n - got, e);
        // An error and the plain end both leave the loop with the bytes so far, so callers look at
        // e first and then compare the count with what they asked for.
        if (e->Test() || k <= 0) break;
        got += k;
    }
    return got;
}

}   // namespace

// ---- GitPackIndex -------------------------------------------------------------

int PackOffsetIndex::Compare(const void *a, const void *b) const {
    // Compared rather than subtracted: the difference of two 64-bit offsets need not fit the int
    // result, and 4294967296 - 0 cut to 32 bits would read as equal.
    int64_t x = ((const GitIndexEntry *)a)->offset, y = ((const GitIndexEntry *)b)->offset;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Puts the path together but opens nothing; the tables stay unread until Open.
GitPackIndex::GitPackIndex(const StrPtr &packDir, const StrPtr &name) : file(FileSys::Create(FST_BINARY)) {
    path.Set(packDir);
    path << "/" << name;
    file->Set(path);
}

GitPackIndex::GitPackIndex(const StrPtr &p) : path(p), file(FileSys::Create(FST_BINARY)) { file->Set(path); }

GitPackIndex::~GitPackIndex() = default;

// Loads the index in file order: fanout, ids, offsets, then the 8-byte offsets where some entry
// needs one. The file is closed again before returning, so later searches work from memory alone.
void GitPackIndex::Open(Error *e) {
    file->Open(FOM_READ, e);
    if (e->Test()) return;
    // Eight bytes of magic and version, then 256 counts of four bytes: 8 + 1024 = 1032. The seeks
    // further down start from the same figure.
    unsigned char head[1032];
    int got = ReadFull(file.get(), (char *)head, (int)sizeof(head), e);
    if (!e->Test() && got < (int)sizeof(head)) e->Set(MsgGit::FanoutRead) << path;
    if (!e->Test()) {
        magic = Be32(head);
        version = Be32(head + 4);
        if (magic != 0xff744f63 && Graph(1)) DebugPrintf("Magic number was %x, not %x\n", magic, 0xff744f63);
        if (version != 2 && Graph(1)) DebugPrintf("Version number was %d\n", (int)version);
        for (int i = 0; i < 256; ++i) {
            fanout[i] = Be32(head + 8 + 4 * i);
            // Each count covers the ones before it; a search range must
            // never run backwards.
            if (i && fanout[i] < fanout[i - 1]) {
                e->Set(MsgGit::FanoutBad) << path;
                break;
            }
        }
    }
    if (!e->Test()) {
        // The last count covers ids with any first byte, which makes it the number of objects.
        count = fanout[255];
        entries.clear();
        byOffset.Clear();
        offsets.clear();
        sortedByOffset = false;
        ReadIds(e);
    }
    if (!e->Test()) {
        // byOffset gets the addresses of elements of entries, so this waits until ReadIds has
        // finished growing the vector. The offsets are still to come; they are filled in place,
        // and sorting waits for SortByOffset.
        for (auto &en : entries) byOffset.Put(&en);
    }
    if (!e->Test()) ReadOffsets(e);
    if (!e->Test() && !largeNotes.empty()) ReadLargeOffsets(e);
    largeNotes.clear();
    // A separate Error, so that trouble in closing neither hides an earlier failure nor spoils a
    // good load.
    Error ce;
    file->Close(&ce);
    // A failed load leaves an empty index rather than half of one: with count and fanout at zero,
    // Find has an empty range for any key and returns null.
    if (e->Test()) {
        count = 0;
        entries.clear();
        byOffset.Clear();
        offsets.clear();
        memset(fanout, 0, sizeof(fanout));
    }
}

void GitPackIndex::ReadIds(Error *e) {
    // Entries grow with the ids actually read, so a count that the file
    // cannot hold costs no memory.
    int64_t size = file->GetSize();
    // The reservation is the smaller of the stated count and the ids that could fit behind the
    // header: a 3032-byte file reserves at most (3032 - 1032) / 20 = 100 entries, whatever its
    // count says.
    if (size > 1032) entries.reserve((size_t)std::min<int64_t>(count, (size - 1032) / 20));
    std::vector<char> buf(200 * 20);
    while (entries.size() < count) {
        int want = (int)std::min<uint64_t>(count - entries.size(), 200) * 20;
        int got = ReadFull(file.get(), buf.data(), want, e);
        if (e->Test() || got <= 0) {
            e->Set(MsgGit::ShaEof) << path;
            return;
        }
        // ReadFull stops short just at the end of the file, so a remainder means that the file
        // ends inside an id.
        if (got % 20) {
            e->Set(MsgGit::ShaPartial) << path;
            return;
        }
        for (int k = 0; k < got / 20; ++k) {
            entries.emplace_back();
            entries.back().id.Set((const unsigned char *)buf.data() + 20 * k);
        }
    }
}

void GitPackIndex::ReadOffsets(Error *e) {
    // Past the header come 20 bytes of id and 4 of checksum for each object, and then the offsets.
    // With 100 objects the table starts at 1032 + 2400 = 3432.
    file->Seek(1032 + 24 * (int64_t)count, e);
    if (e->Test()) return;
    std::vector<char> buf(1000 * 4);
    uint32_t done = 0;
    while (done < count) {
        int want = (int)std::min<uint32_t>(count - done, 1000) * 4;
        int got = ReadFull(file.get(), buf.data(), want, e);
        if (e->Test() || got <= 0) {
            e->Set(MsgGit::OffsetEof) << path;
            return;
        }
        if (got % 4) {
            e->Set(MsgGit::OffsetPartial) << path;
            return;
        }
        for (int k = 0; k < got / 4; ++k, ++done) {
            uint32_t v = Be32((const unsigned char *)buf.data() + 4 * k);
            // A set top bit means that the other 31 bits are a position in the table of 8-byte
            // offsets: 0x80000002 points to its element 2. That table lies further on, so the pair
            // of entry and position is noted for ReadLargeOffsets.
            if (v & 0x80000000u) largeNotes.emplace_back(done, v & 0x7fffffffu);
            else entries[done].offset = v;
        }
    }
}

void GitPackIndex::ReadLargeOffsets(Error *e) {
    // Keeps the byte count within the int that ReadFull takes: 52428799 * 8 = 419430392.
    if (largeNotes.size() > 52428799) {
        e->Set(MsgGit::IndexTooLarge);
        return;
    }
    // Ids, checksums and short offsets take 20 + 4 + 4 = 28 bytes an object; the large offsets
    // follow them.
    file->Seek(1032 + 28 * (int64_t)count, e);
    if (e->Test()) return;
    size_t want = largeNotes.size() * 8;
    std::vector<char> buf(want);
    int got = ReadFull(file.get(), buf.data(), (int)want, e);
    if (e->Test() || got <= 0) {
        e->Set(MsgGit::LargeEof) << path;
        return;
    }
    if (got % 8) {
        e->Set(MsgGit::LargePartial) << path;
        return;
    }
    // The table holds one offset for each note.
    uint32_t table = (uint32_t)(got / 8);
    for (auto &n : largeNotes) {
        // The position comes from the file, so it is held against what was really read. A table
        // that ends early fails here too, as soon as a note points past its end.
        if (n.second >= table) {
            e->Set(MsgGit::LargeIndexBad) << (int64_t)n.second << path;
            return;
        }
        entries[n.first].offset = (int64_t)Be64((const unsigned char *)buf.data() + 8 * (size_t)n.second);
    }
}

// Binary search by the first n bytes of key; an n outside 1 to 20 means the full id. The fanout
// narrows the range first: for a first byte of 5 it runs from fanout[4] up to, not including,
// fanout[5]. With a short prefix the result is some matching entry, not necessarily the first. The
// index keeps ownership of the entry, and another Open invalidates the pointer.
GitIndexEntry *GitPackIndex::Find(const unsigned char *key, int n) {
    if (n <= 0 || n > GraphSha::Size) n = GraphSha::Size;
    uint32_t lo = key[0] ? fanout[key[0] - 1] : 0, hi = fanout[key[0]];
    if (hi > count) hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = memcmp(key, entries[mid].id.bytes, (size_t)n);
        if (!c) return &entries[mid];
        if (c > 0) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

// Sorts at the first request after an Open and not again, so an index used for id searches alone
// never pays for it. Positions in byOffset and offsets match from here on.
PackOffsetIndex &GitPackIndex::SortByOffset() {
    if (!sortedByOffset) {
        byOffset.Sort();
        sortedByOffset = true;
        // The offsets side by side: a search then reads one array rather
        // than an entry per step (a pack write asks for every entry).
        offsets.resize((size_t)byOffset.Count());
        for (int i = 0; i < byOffset.Count(); ++i) offsets[(size_t)i] = byOffset.At(i)->offset;
    }
    return byOffset;
}

// The position in offset order of an entry that starts exactly at offset, or -1; an offset inside
// an entry does not count as found.
int GitPackIndex::FindOffset(int64_t offset) {
    SortByOffset();
    auto at = std::lower_bound(offsets.begin(), offsets.end(), offset);
    return at == offsets.end() || *at != offset ? -1 : (int)(at - offsets.begin());
}

GitIndexEntry *GitPackIndex::EntryAtOffset(int64_t offset) {
    int i = FindOffset(offset);
    return i < 0 ? nullptr : byOffset.At(i);
}

// Measures an entry by the start of the next one, header and base reference included. With offsets
// 12, 150 and 400, the entry at 12 has 138 bytes. The last entry has no successor in the index, so
// its length is -1, the same as for an unknown offset.
int64_t GitPackIndex::StoredLength(int64_t offset) {
    int i = FindOffset(offset);
    if (i < 0 || i + 1 >= (int)offsets.size()) return -1;
    return offsets[(size_t)i + 1] - offset;
}

// ---- GitObjectReader --------------------------------------------------------------

GitObjectReader::GitObjectReader(ZLibInflater *inf, int k, int64_t sz, const GitIndexEntry *entry, int h, Error *e)
    : kind(k), size(sz) {
    // The compressed data starts h bytes into the entry, behind the kind and size that the caller
    // has already decoded.
    stream.reset(new ZFileStream(inf->File(), inf, entry->offset + h, e));
    typeName = GitKindName(kind);
    id = entry->id;
    checkSize = true;
}

// Takes ownership of s. A kind from 1 to 7 is believed together with sz; GK_CONTENT is passed
// through without a size check; any other value means the stream starts with a loose object
// header, which then supplies kind and size in place of the arguments.
GitObjectReader::GitObjectReader(ObjStream *s, int k, const GraphSha *i, int64_t sz, Error *e)
    : stream(s), kind(k), size(sz) {
    if (i) id = *i;
    if (kind >= 1 && kind <= 7) typeName = GitKindName(kind);
    else if (kind != GK_CONTENT) ParseHeader(e);
    checkSize = kind != GK_CONTENT;
}

GitObjectReader::~GitObjectReader() = default;

// Reads one character at a time and stops right after a full word, so that ReadSize finds the
// blank next. No word is the start of another, so the first full match is final, while "t" still
// leaves both tree and tag open.
void GitObjectReader::ParseHeader(Error *e) {
    // The type word, compared as it comes.
    static const struct {
        const char *word;
        int kind;
    } words[] = {{"blob", GK_BLOB}, {"tree", GK_TREE}, {"tag", GK_TAG}, {"commit", GK_COMMIT}};
    char got[8];
    int n = 0;
    int match = -1;
    // Six characters are the length of the longest word, "commit".
    while (n < 6) {
        int c = stream->GetChar(e);
        if (e->Test()) return;
        if (stream->AtEnd()) break;
        got[n++] = (char)c;
        bool prefix = false;
        for (int w = 0; w < 4; ++w) {
            int len = (int)strlen(words[w].word);
            if (n <= len && !memcmp(words[w].word, got, (size_t)n)) {
                prefix = true;
                if (n == len) match = w;
            }
        }
        if (!prefix || match >= 0) break;
    }
    if (match < 0) {
        e->Set(MsgGit::UnknownType);
        return;
    }
    kind = words[match].kind;
    typeName = words[match].word;
    ReadSize(e);
}

// Expects a blank, decimal digits and a zero byte: " 12" and the zero give 12. It consumes exactly
// that much, leaving the stream at the first byte of content. A missing blank, no digits or an
// early end is an error.
void GitObjectReader::ReadSize(Error *e) {
    int c = stream->GetChar(e);   // the blank
    uint64_t v = 0;
    int digits = 0;
    bool ok = c == ' ';
    while (ok && !e->Test()) {
        c = stream->GetChar(e);
        if (stream->AtEnd()) {
            ok = false;
            break;
        }
        if (c == 0) break;
        // Digits only, and no more than a 64-bit size holds.
        if (c < '0' || c > '9' || ++digits > 18) {
            ok = false;
            break;
        }
        v = v * 10 + (uint64_t)(c - '0');
    }
    if (!e->Test() && (!ok || !digits)) {
        StrBuf hex;
        id.Fmt(hex);
        e->Set(MsgGit::BadObjectHeader) << hex;
    }
    size = (int64_t)v;
}

// Adds n to the running total and holds it against the stated size. With a size of 10, a total of
// 11 fails at once, but a total of 8 fails only when end is set. Without a size check the result
// just tells whether e is clear.
bool GitObjectReader::Count(int64_t n, bool end, Error *e) {
    if (!checkSize || e->Test()) return !e->Test();
    delivered += n;
    if (delivered > size || (end && delivered != size)) {
        StrBuf hex;
        id.Fmt(hex);
        // More than the size is known as soon as it comes; less at the end.
        e->Set(MsgGit::SizeMismatch) << hex << StrNum(delivered) << StrNum(size);
        checkSize = false;
        return false;
    }
    return true;
}

// Fewer bytes than asked for count as the end, so the stream has to fill each request until it
// runs out. On a wrong size the result is 0, even though buf has been written to.
int GitObjectReader::Read(char *buf, int n, Error *e) {
    int got = stream->Read(buf, n, e);
    if (!Count(got, got < n || stream->AtEnd(), e)) return 0;
    return got;
}

// The digest becomes the reader's id, replacing one given at construction.
void GitObjectReader::FinishDigest(Sha1 &ctx) { ctx.Final(id.bytes); }

// ---- GitPackFile ----------------------------------------------------------------

GitPackFile::GitPackFile(const GitObjectStore &store, const StrPtr &name) : file(FileSys::Create(FST_BINARY)) {
    path.Set(store.PackDir());
    path << "/" << name;
    file->Set(path);
}

GitPackFile::GitPackFile(const StrPtr &p) : path(p), file(FileSys::Create(FST_BINARY)) { file->Set(path); }

// The inflater may work on the file or its mapping, so it is released before the file is closed. A
// failing close has nobody to report to and its error is dropped.
GitPackFile::~GitPackFile() {
    baseCache.reset();
    inflater.reset();
    Error e;
    file->Close(&e);
}

// Checks the 12-byte header, then picks how the entries are read: from a mapping if there is one,
// otherwise through a streaming inflater.
void GitPackFile::Open(Error *e) {
    file->Open(FOM_READ, e);
    if (e->Test()) return;
    unsigned char head[12];
    int got = ReadFull(file.get(), (char *)head, 12, e);
    if (e->Test()) return;
    if (got < 12) {
        e->Set(MsgGit::PackHeaderRead) << path;
        return;
    }
    if (memcmp(head, "PACK", 4)) {
        e->Set(MsgGit::PackHeaderBad) << path;
        return;
    }
    version = Be32(head + 4);
    objectCount = Be32(head + 8);
    fileSize = file->GetSize();
    // Failing to map is no failure of Open, hence an Error that the caller does not see.
    Error me;
    auto *mem = new ZLMemInflater(file.get(), &me);
    if (me.Test() || !mem->MappedData()) {
        delete mem;
        // The streaming inflater gets a handle of its own, so that header and raw reads, which
        // seek in file, do not move its position.
        inflaterFile = FileSys::Create(FST_BINARY);
        inflaterFile->Set(path);
        inflater.reset(new ZLInflater(inflaterFile.get()));
    } else {
        map = (const unsigned char *)mem->MappedData();
        // The range checks below use fileSize before touching the map, so it has to be the size
        // that was mapped.
        fileSize = mem->MappedSize();
        inflater.reset(mem);
    }
}

// Made at the first use, with the limit that the tunable has at that moment; a later change of the
// tunable does not reach it.
GitDeltaBaseCache &GitPackFile::BaseCache() {
    if (!baseCache) baseCache = std::make_unique<GitDeltaBaseCache>(Tunables::Get(TN_LBR_GIT_DELTACACHE));
    return *baseCache;
}

void GitPackFile::SetObjectLimit(int64_t bytes, const char *setting) {
    objectLimit = bytes;
    limitSetting = setting ? setting : "";
}

// Sets the error itself when it returns true. A size equal to the limit passes, and a limit of
// zero or less turns the check off.
bool GitPackFile::OverLimit(const StrPtr &hexId, int64_t size, Error *e, bool deltaData) const {
    if (objectLimit <= 0 || size <= objectLimit) return false;
    e->Set(deltaData ? MsgGit::DeltaDataTooLarge : MsgGit::ObjectTooLarge)
        << hexId << StrNum(size) << StrNum(objectLimit) << limitSetting;
    return true;
}

namespace {
// Bytes of a pack one at a time, from the map or from the file.
struct PackCursor {
    FileSys *file;
    const unsigned char *map;
    int64_t size;
    int64_t pos;
    // One seek serves the whole walk, since each read moves the file on by itself. Nothing else
    // may move the file while a cursor is in use.
    bool seeked = false;

    bool Next(unsigned char *c, Error *e) {
        // The end of the pack gives false without an error; the callers add a message saying which
        // byte was missing.
        if (pos < 0 || pos >= size) return false;
        if (map) {
            *c = map[pos++];
            return true;
        }
        if (!seeked) {
            file->Seek(pos, e);
            if (e->Test()) return false;
            seeked = true;
        }
        char ch;
        if (file->Read(&ch, 1, e) != 1 || e->Test()) return false;
        *c = (unsigned char)ch;
        ++pos;
        return true;
    }
};
}   // namespace

// Decodes kind and size and returns the number of header bytes, or 0 on failure. The first byte
// holds a continuation bit, three bits of kind and the low four bits of the size; each further
// byte adds seven higher bits. The bytes B5 0A give kind 3 and size 5 + (10 << 4) = 165, with a
// result of 2.
int GitPackFile::ReadEntryHeader(ZLibInflater *inf, const GitIndexEntry *entry, int *kind, int64_t *size, Error *e) {
    PackCursor cur{file.get(), inf && inf->MappedData() ? map : nullptr, fileSize, entry->offset};
    unsigned char c;
    if (!cur.Next(&c, e)) {
        e->Set(MsgGit::TypeByte) << path;
        return 0;
    }
    int n = 1;
    *kind = (c >> 4) & 7;
    uint64_t v = c & 15;
    int shift = 4;
    while (c & 0x80) {
        if (!cur.Next(&c, e)) {
            e->Set(MsgGit::SizeByte) << path << n;
            return 0;
        }
        ++n;
        // Shifting by 64 or more is undefined, so bytes beyond that are still consumed and counted
        // but add nothing to the size.
        if (shift < 64) v |= (uint64_t)(c & 0x7f) << shift;
        shift += 7;
    }
    // A mapped pack that was cut short can show zeros where bytes are gone, so the header counts
    // only if no cut lies before its end.
    if (cur.map && CutBefore(cur.pos, e)) return 0;
    *size = (int64_t)v;
    return n;
}

// Decodes how far back the base of an offset delta starts and returns the number of bytes used, or
// 0 on failure. Unlike the size in the entry header, the high bits come first.
int GitPackFile::ReadOffsetBase(int64_t offset, uint64_t *distance, Error *e) {
    PackCursor cur{file.get(), inflater && inflater->MappedData() ? map : nullptr, fileSize, offset};
    unsigned char c;
    if (!cur.Next(&c, e)) {
        e->Set(MsgGit::DeltaOffset) << offset;
        return 0;
    }
    int n = 1;
    uint64_t v = c & 0x7f;
    while (c & 0x80) {
        if (!cur.Next(&c, e)) {
            e->Set(MsgGit::DeltaOffsetCont) << n;
            return 0;
        }
        ++n;
        // The added one keeps encodings of different lengths from overlapping: a single byte
        // reaches 127, and the smallest pair, 80 00, gives (0 + 1) << 7 = 128. The pair 81 00
        // gives 256.
        v = ((v + 1) << 7) | (c & 0x7f);
    }
    *distance = v;
    return n;
}

bool GitPackFile::ReadRefBase(int64_t offset, GraphSha *base, Error *e) {
    if (!ReadAt(offset, base->bytes, GraphSha::Size, true, e)) {
        if (!e->Test()) e->Set(MsgGit::RefShort) << offset;
        return false;
    }
    return true;
}

// All n bytes or nothing. A range outside the pack and a short file return false without setting
// e, so the caller has to supply the message, as ReadRefBase does.
bool GitPackFile::ReadAt(int64_t offset, unsigned char *buf, int n, bool useMap, Error *e) {
    // Written as a subtraction so that a huge offset cannot overflow in offset + n.
    if (offset < 0 || offset > fileSize - n) return false;
    if (useMap && map && inflater && inflater->MappedData()) {
        memcpy(buf, map + offset, (size_t)n);
        return !CutBefore(offset + n, e);
    }
    file->Seek(offset, e);
    if (e->Test()) return false;
    return ReadFull(file.get(), (char *)buf, n, e) == n && !e->Test();
}

// Unlike ReadAt, this shortens the request at the end of the pack: with 1000 bytes in the file, 64
// bytes from offset 990 become 10. At or past the end the result is 0 without an error.
int GitPackFile::ReadRaw(int64_t offset, char *buf, int n, Error *e) {
    if (offset < 0 || offset >= fileSize) return 0;
    if (n > fileSize - offset) n = (int)(fileSize - offset);
    if (map) {
        memcpy(buf, map + offset, (size_t)n);
        return CutBefore(offset + n, e) ? 0 : n;
    }
    file->Seek(offset, e);
    if (e->Test()) return 0;
    return ReadFull(file.get(), buf, n, e);
}

// Returns a reader that the caller owns, or null. The kind in the entry header decides: whole
// objects are inflated directly, while deltas go through a DeltaObject, which is handed the index
// for their bases.
GitObjectReader *GitPackFile::OpenObject(const GitIndexEntry *entry, GitPackIndex *index, HashMap *cache, Error *e) {
    int kind = 0;
    int64_t size = 0;
    int h = ReadEntryHeader(inflater.get(), entry, &kind, &size, e);
    if (!h) return nullptr;
    switch (kind) {
    case GK_COMMIT:
    case GK_TREE:
    case GK_BLOB:
    case GK_TAG: {
        // Tested on the stated size, before anything is inflated.
        if (objectLimit > 0 && size > objectLimit) {
            StrBuf hex;
            entry->id.Fmt(hex);
            OverLimit(hex, size, e);
            return nullptr;
        }
        auto *r = new GitObjectReader(inflater.get(), kind, size, entry, h, e);
        if (e->Test()) {
            delete r;
            return nullptr;
        }
        return r;
    }
    // For a delta, size is that of the delta data and not of the finished object, so the check
    // above is not applied to it here.
    case GK_OFS_DELTA: return OpenOfsDelta(size, entry, index, h, cache, e);
    case GK_REF_DELTA: return OpenRefDelta(size, entry, index, h, cache, e);
    default: e->Set(MsgGit::NoObjectKind) << entry->offset << path << kind; return nullptr;
    }
}

GitObjectReader *GitPackFile::OpenOfsDelta(int64_t entrySize, const GitIndexEntry *entry, GitPackIndex *index, int h,
                                           HashMap *cache, Error *e) {
    DeltaObject *d =
        DeltaObject::Create(this, inflater.get(), DeltaObject::OFFSET_DELTA, entrySize, entry, index, h, cache, e);
    return d ? d->Reader(e) : nullptr;
}

GitObjectReader *GitPackFile::OpenRefDelta(int64_t entrySize, const GitIndexEntry *entry, GitPackIndex *index, int h,
                                           HashMap *cache, Error *e) {
    DeltaObject *d =
        DeltaObject::Create(this, inflater.get(), DeltaObject::REF_DELTA, entrySize, entry, index, h, cache, e);
    return d ? d->Reader(e) : nullptr;
}

// Finds out what a raw copy needs without inflating anything. The result is the header length, or
// 0 on failure; stored becomes the length of the compressed data alone. An entry at 400 followed
// by one at 520, with 2 header bytes and 2 bytes of base distance, has 120 - 2 - 2 = 116. For a
// delta, base gets the id of its base if that can be found.
int GitPackFile::Prepare(const GitIndexEntry *entry, GitPackIndex *index, int *kind, int64_t *size, int64_t *stored,
                         GraphSha *base, Error *e, int *refLength) {
    base->Clear();
    *stored = -1;
    if (refLength) *refLength = 0;
    // The mapped pack when there is one: a raw copy then reads no file.
    int h = ReadEntryHeader(inflater.get(), entry, kind, size, e);
    if (!h) return 0;
    if (Graph(5)) DebugPrintf("prepare type %d extra %d\n", *kind, h);
    int64_t l = index->StoredLength(entry->offset);
    // Without a known length nothing can be copied raw, so the base is not looked up either: the
    // last entry of a pack shows no base even when it is a delta.
    if (l <= 0) {
        *stored = l;
        return h;
    }
    *stored = l - h;
    if (*kind == GK_OFS_DELTA) {
        uint64_t d = 0;
        int n = ReadOffsetBase(entry->offset + h, &d, e);
        if (!n) {
            // ReadOffsetBase may have reported this message already; it is added only if some
            // other error came first.
            if (!e->CheckId(MsgGit::DeltaOffset)) e->Set(MsgGit::DeltaOffset) << entry->offset + h;
            *stored = -1;
            return 0;
        }
        *stored -= n;
        if (refLength) *refLength = n;
        if (Graph(5)) DebugPrintf("prepare offset %ld obj off %ld\n", (long)d, (long)entry->offset);
        // A distance of zero would make the entry its own base, and one larger than its offset
        // would point before the file. Those, and a distance that meets no entry start, leave base
        // clear without an error.
        GitIndexEntry *b =
            d && d <= (uint64_t)entry->offset ? index->EntryAtOffset(entry->offset - (int64_t)d) : nullptr;
        if (b) {
            *base = b->id;
            if (Graph(5)) DebugPrintf("prepare offset found base off %ld\n", (long)b->offset);
        } else if (Graph(5)) {
            DebugPrintf("prepare offset NOT FOUND base off %ld\n", (long)((uint64_t)entry->offset - d));
        }
    } else if (*kind == GK_REF_DELTA) {
        if (!ReadRefBase(entry->offset + h, base, e)) {
            base->Clear();
            *stored = -1;
            return 0;
        }
        *stored -= GraphSha::Size;
        if (refLength) *refLength = GraphSha::Size;
    } else if (Graph(5)) {
        DebugPrintf("prepare non-delta size compressed %ld\n", (long)*stored);
    }
    if (Graph(5)) {
        if (*kind >= GK_COMMIT && *kind <= GK_TAG)
            DebugPrintf("switch type %d uncomp size %ld comp size %ld hasbase %d\n", *kind, (long)*size, (long)*stored,
                        base->IsSet() ? 1 : 0);
        else if (*kind == GK_OFS_DELTA || *kind == GK_REF_DELTA)
            DebugPrintf("switch delta type %d uncomp size %ld comp size %ld has base %d\n", *kind, (long)*size,
                        (long)*stored, base->IsSet() ? 1 : 0);
    }
    return h;
}

// ---- LbrGraphPack -----------------------------------------------------------------

LbrGraphPack::LbrGraphPack(GitPackIndex *i, GitPackFile *p, const GitIndexEntry *en)
    : LbrGit(p->Path()), index(i), pack(p), entry(en) {}

LbrGraphPack::~LbrGraphPack() = default;

// Runs once, whatever the outcome. A failure is remembered as a storedLength of -1, and later
// calls return without reporting it again.
void LbrGraphPack::Prepare(Error *e) {
    if (prepared) return;
    prepared = true;
    int refLength = 0;
    int h = pack->Prepare(entry, index, &kind, &entrySize, &storedLength, &base, e, &refLength);
    if (!h || e->Test()) {
        storedLength = -1;
        return;
    }
    // Raw reading starts behind the header and the base reference, so Read hands out nothing but
    // the entry's compressed data.
    rawPos = entry->offset + h + refLength;
    rawLeft = storedLength;
}

// A raw entry needs no reader. Otherwise the result tells whether one could be opened, and with
// verify set a digest is started to be compared with the id at the end of reading.
int LbrGraphPack::Open(int, Error *e) {
    if (raw) return isOpen = 1;
    reader.reset(pack->OpenObject(entry, index, nullptr, e));
    digest.reset();
    if (reader && verify) {
        // The id covers the loose form: type, size and the content.
        digest = std::make_unique<Sha1>();
        StrBuf head(reader->TypeName());
        head << " " << reader->Size();
        head.Extend('\0');
        digest->Update(head);
    }
    return isOpen = reader ? 1 : 0;
}

int LbrGraphPack::Read(char *buffer, int n, Error *e) {
    if (raw) {
        // Bounds raw reading to this entry; the next record follows directly in the pack.
        if (n > rawLeft) n = (int)rawLeft;
        if (n <= 0) return 0;
        int got = pack->ReadRaw(rawPos, buffer, n, e);
        if (!e->Test() && got <= 0) {
            // The pack ends inside the entry.
            StrBuf hex;
            entry->id.Fmt(hex);
            e->Set(MsgGit::PackRead) << kind << hex << entrySize << entry->offset << pack->Path();
            return 0;
        }
        if (!e->Test()) {
            rawPos += got;
            rawLeft -= got;
        }
        return got;
    }
    // With a digest pending, a reader already at its end is still let through, so that an empty
    // object is checked against its id too.
    if (!reader || (reader->AtEnd() && !digest)) return 0;
    int got = reader->AtEnd() ? 0 : reader->Read(buffer, n, e);
    if (!scanned) ScanContent(buffer, got);
    if (digest && !e->Test()) {
        digest->Update(buffer, got);
        // The end shows as a short read or by the reader saying so. The digest is dropped after
        // the comparison, which therefore happens once. Earlier blocks have gone to the caller by
        // then, so the content counts as verified only when reading has ended without an error.
        if (got < n || reader->AtEnd()) {
            GraphSha actual;
            digest->Final(actual.bytes);
            digest.reset();
            if (memcmp(actual.bytes, entry->id.bytes, GraphSha::Size)) {
                StrBuf want, have;
                entry->id.Fmt(want);
                actual.Fmt(have);
                e->Set(MsgGit::IdMismatch) << want << have;
                return 0;
            }
        }
    }
    // Adds which entry of which pack was being read to the error from below.
    if (e->Test()) {
        StrBuf hex;
        entry->id.Fmt(hex);
        e->Set(MsgGit::PackRead) << kind << hex << entrySize << entry->offset << pack->Path();
    }
    return got;
}

void LbrGraphPack::Close(Error *) {
    reader.reset();
    isOpen = 0;
}

// Before Open this is the size from the entry header, known once Prepare has run; for a delta that
// is the size of the delta data.
int64_t LbrGraphPack::Size() { return reader ? reader->Size() : entrySize; }

// The error from Prepare is dropped, so an entry that cannot be read looks like one without a
// base.
bool LbrGraphPack::HasBase() {
    Error pe;
    Prepare(&pe);
    return base.IsSet();
}

bool LbrGraphPack::GetBase(GraphSha *out) {
    Error pe;
    Prepare(&pe);
    if (!base.IsSet()) return false;
    *out = base;
    return true;
}

// Relies on the length that Prepare finds, so HasBase or GetBase has to come first. Entries of
// unknown length, such as the last one of a pack, stay in content mode, and the result says which
// mode holds.
bool LbrGraphPack::SetRaw() {
    if (storedLength >= 0) raw = true;
    return raw;
}

// Pack entries are read-only through this class: the operations that would change a file, and the
// time query, report an error.
void LbrGraphPack::Write(const char *, int, Error *e) { e->Set(MsgGit::PackBadOp) << "Write"; }
void LbrGraphPack::Checkin(Error *e) { e->Set(MsgGit::PackBadOp) << "Checkin"; }
void LbrGraphPack::Delete(Error *e) { e->Set(MsgGit::PackBadOp) << "Delete"; }
int LbrGraphPack::ModTime(Error *e) {
    e->Set(MsgGit::PackBadOp) << "ModTime";
    return 0;
}

// ---- GitPackContents -------------------------------------------------------------

namespace {

// A delta's leading sizes: 7 bits a byte, low bits first.
bool DeltaSize(const unsigned char *&p, const unsigned char *end, uint64_t &v) {
    v = 0;
    // Moves the caller's p past the bytes used. The bytes 90 4E give 16 + (78 << 7) = 10000.
    // Running out of data, or ten bytes that all ask for more, is malformed.
    for (int shift = 0; p < end && shift < 64; shift += 7) {
        const unsigned char c = *p++;
        v |= (uint64_t)(c & 0x7f) << shift;
        if (!(c & 0x80)) return true;
    }
    return false;
}

// A delta's result size and where its operations start; false when its
// sizes are malformed or its base size is not base's.
bool DeltaResult(const StrPtr &base, const StrPtr &delta, uint64_t &resultSize, const unsigned char *&ops) {
    const unsigned char *p = (const unsigned char *)delta.Text(), *end = p + delta.Length();
    uint64_t baseSize = 0;
    if (!DeltaSize(p, end, baseSize) || !DeltaSize(p, end, resultSize)) return false;
    // A base of another length cannot be the one that the delta was made from. The result must fit
    // the int lengths used for buffers.
    if (baseSize != (uint64_t)base.Length() || resultSize >= INT32_MAX) return false;
    ops = p;
    return true;
}

// The delta's operations from p applied to base into to (resultSize
// bytes); false on anything malformed.
bool ApplyDelta(const StrPtr &base, const unsigned char *p, const unsigned char *end, char *to, uint64_t resultSize) {
    const uint64_t baseSize = (uint64_t)base.Length();
    const char *from = base.Text();
    uint64_t at = 0;
    while (p < end) {
        const unsigned char op = *p++;
        uint64_t off = 0, n = 0;
        // The high bit marks a copy from the base: the low four bits tell which offset bytes
        // follow and the next three which length bytes, absent ones being zero. The bytes 91 0A 05
        // copy 5 bytes from base offset 10. Without the high bit, op itself is the number of
        // literal bytes that follow.
        if (op & 0x80) {
            for (int i = 0; i < 4; ++i)
                if (op & (1 << i)) {
                    if (p >= end) return false;
                    off |= (uint64_t)*p++ << (8 * i);
                }
            for (int i = 0; i < 3; ++i)
                if (op & (0x10 << i)) {
                    if (p >= end) return false;
                    n |= (uint64_t)*p++ << (8 * i);
                }
            // A copy of nothing would be pointless, so length zero stands for 65536.
            if (!n) n = 0x10000;
            // The offset has at most 32 bits and the length 24, so these 64-bit sums cannot wrap
            // and the comparisons hold for any input.
            if (off + n > baseSize || at + n > resultSize) return false;
            memcpy(to + at, from + off, (size_t)n);
        } else {
            n = op;
            // An op of zero has no meaning here and is refused along with literals that run past
            // the delta or the result.
            if (!n || (uint64_t)(end - p) < n || at + n > resultSize) return false;
            memcpy(to + at, p, (size_t)n);
            p += n;
        }
        at += n;
    }
    // A result that is too short is as malformed as one that is too long.
    return at == resultSize;
}

}   // namespace

namespace {

// Room past an entry's size for inflating it: a longer stream shows as
// more output, and zlib takes its fast path only with this much room.
constexpr int InflateSlack = 258;

// What is kept at first, below the caller's limit: a walk from the
// newest commits finds each delta's base among what it read last, and
// recycled blocks cost less than fresh memory for every object of a long
// history. Reads that inflate more than they ask for (bases dropped too
// early) double it, up to the limit.
constexpr int64_t KeptAtFirst = 8 << 20;
constexpr int ReadsPerCheck = 4096;

}   // namespace

// Borrows pack and index, which must outlive it. The number of slots has to stay a power of two,
// because Slot uses slots.size() - 1 as a bit mask.
GitPackContents::GitPackContents(GitPackFile *p, GitPackIndex *i, int64_t l)
    : pack(p), index(i), ceiling(l), limit(std::min(l, KeptAtFirst)), slots(4096) {}

GitPackContents::~GitPackContents() {
    if (zReady) inflateEnd(&z);
}

// Inflates one entry's data in a single call; to must have room for size + InflateSlack bytes. The
// zlib state is set up once and reset for each further entry. False covers every failure without
// saying which, since the caller falls back to a reader that reports it.
bool GitPackContents::Inflate(int64_t at, uint64_t size, char *to) {
    // Entries end before the 20-byte trailer.
    const int64_t avail = pack->FileSize() - 20 - at;
    if (avail <= 0 || size >= INT32_MAX - InflateSlack) return false;
    if (!zReady) {
        if (inflateInit(&z) != Z_OK) return false;
        zReady = true;
    } else if (inflateReset(&z) != Z_OK) {
        return false;
    }
    z.next_in = (Bytef *)(pack->Mapped() + at);
    // The input may run on into later entries; zlib stops at the end of its own stream. The cap
    // keeps the count within the 32 bits of avail_in.
    z.avail_in = (uInt)std::min<int64_t>(avail, INT32_MAX);
    z.next_out = (Bytef *)to;
    z.avail_out = (uInt)size + InflateSlack;
    const int rc = inflate(&z, Z_FINISH);
    // Zeros in a cut's place are not the entry: the ordinary read then
    // tells the cut.
    return rc == Z_STREAM_END && z.total_out == size && !pack->CutBefore(at + (int64_t)z.total_in, nullptr);
}

// Returns the slot that holds offset, or the free one where it belongs. Offset 0 marks a free
// slot, which works because entries start behind the 12-byte pack header. The probing ends because
// Insert keeps at least half of the slots free.
size_t GitPackContents::Slot(int64_t offset) const {
    const size_t mask = slots.size() - 1;
    size_t i = (size_t)(((uint64_t)offset * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (slots[i].offset && slots[i].offset != offset) i = (i + 1) & mask;
    return i;
}

void GitPackContents::Insert(const Held &h) {
    // Doubles the table before it would be more than half full: with 4096 slots, the 2049th entry
    // makes it 8192. Positions depend on the mask, so the old entries are placed anew; their data
    // pointers lead into blocks and stay good.
    if ((slotsUsed + 1) * 2 > slots.size()) {
        std::vector<Held> old(slots.size() * 2);
        old.swap(slots);
        for (const Held &o : old)
            if (o.offset) slots[Slot(o.offset)] = o;
    }
    Held &s = slots[Slot(h.offset)];
    if (!s.offset) ++slotsUsed;
    s = h;
}

// Forgetting an absent offset does nothing. A slot just emptied would end the probe for entries
// that had been pushed past it, and they would seem lost; hence the second pass over the run.
void GitPackContents::Erase(int64_t offset) {
    const size_t mask = slots.size() - 1;
    size_t i = Slot(offset);
    if (!slots[i].offset) return;
    slots[i] = Held();
    --slotsUsed;
    // Close the gap: later members of the run move up where their probe
    // would find them.
    for (size_t j = (i + 1) & mask; slots[j].offset; j = (j + 1) & mask) {
        const Held h = slots[j];
        slots[j] = Held();
        slots[Slot(h.offset)] = h;
    }
}

// Gives space for bytes at the end of the newest block but does not claim it; Keep does, and no
// other Room call may come between. Making room can drop the oldest blocks, after which any Held
// that points into them is dead.
char *GitPackContents::Room(size_t bytes) {
    if (blocks.empty() || blocks.back().size - blocks.back().used < bytes) {
        // A sixteenth of the limit, between 64 KiB and 4 MiB: a limit of 8 MiB gives blocks of 512
        // KiB. A larger object gets a block of its own size.
        const size_t usual = (size_t)std::clamp<int64_t>(limit / 16, 64 << 10, 4 << 20);
        Block &b = blocks.emplace_back();
        b.size = std::max(bytes, usual);
        if (spare && spareSize >= b.size) {
            b.data = std::move(spare);
            b.size = spareSize;
            spareSize = 0;
        } else {
            b.data.reset(new char[b.size]);
        }
    }
    // Drops whole blocks, oldest first, together with their table entries. The newest block stays
    // whatever its size, so an object larger than the limit can still be read.
    while (blocks.size() > 1 && held + (int64_t)bytes > limit) {
        Block &old = blocks.front();
        for (int64_t o : old.offsets) Erase(o);
        held -= (int64_t)old.used;
        // The largest dropped block makes the next one.
        if (old.size > spareSize) {
            spare = std::move(old.data);
            spareSize = old.size;
        }
        blocks.pop_front();
    }
    Block &b = blocks.back();
    return b.data.get() + b.used;
}

// Claims the bytes just written at the place that Room returned. Only length bytes are taken, so
// the slack asked for while inflating is free again for the next object.
GitPackContents::Held GitPackContents::Keep(int64_t offset, int kind, int length) {
    Block &b = blocks.back();
    Held h;
    h.offset = offset;
    h.kind = kind;
    h.length = length;
    h.data = b.data.get() + b.used;
    b.used += (size_t)length;
    b.offsets.push_back(offset);
    held += length;
    Insert(h);
    return h;
}

// Finds the object at offset among those held, or inflates it and, for a delta, its chain of bases
// first. The pointer in out is good until a later Room call drops its block. False carries no
// message; ReadPacked then reads the object the ordinary way to get one.
bool GitPackContents::Resolve(int64_t offset, int depth, Held &out) {
    const Held &found = slots[Slot(offset)];
    if (found.offset) {
        out = found;
        return true;
    }
    ++inflations;
    // The depth limit bounds the recursion and also ends a ring of reference deltas. Entries lie
    // between the 12-byte header and the 20-byte trailer.
    if (depth > 1000 || offset < 12 || offset >= pack->FileSize() - 20) return false;
    const unsigned char *map = pack->Mapped(), *end = map + pack->FileSize() - 20, *p = map + offset;
    unsigned char c = *p++;
    const int kind = (c >> 4) & 7;
    uint64_t size = c & 15;
    for (int shift = 4; c & 0x80; shift += 7) {
        // The last shift let through is 60, which keeps it below the width of size.
        if (p >= end || shift > 60) return false;
        c = *p++;
        size |= (uint64_t)(c & 0x7f) << shift;
    }
    if (kind >= GK_COMMIT && kind <= GK_TAG) {
        if (size >= INT32_MAX - InflateSlack || !Inflate(p - map, size, Room((size_t)size + InflateSlack)))
            return false;
        out = Keep(offset, kind, (int)size);
        return true;
    }
    int64_t baseOffset = -1;
    if (kind == GK_OFS_DELTA) {
        if (p >= end) return false;
        c = *p++;
        uint64_t d = c & 0x7f;
        while (c & 0x80) {
            // Bounds d before the shift by seven, so that the value cannot overflow 64 bits.
            if (p >= end || d > ((uint64_t)1 << 55)) return false;
            c = *p++;
            d = ((d + 1) << 7) | (c & 0x7f);
        }
        if (!d || d > (uint64_t)offset) return false;
        baseOffset = offset - (int64_t)d;
    } else if (kind == GK_REF_DELTA) {
        if (end - p < GraphSha::Size) return false;
        // The base is looked up in this pack's own index; one that lies elsewhere makes the read
        // fail here.
        const GitIndexEntry *b = index->Find(p);
        p += GraphSha::Size;
        if (!b) return false;
        baseOffset = b->offset;
    } else {
        return false;
    }
    Held base;
    if (!Resolve(baseOffset, depth + 1, base) || size >= INT32_MAX - InflateSlack) return false;
    // The delta buffer is shared by all levels of the recursion, so it is filled only after the
    // base is complete. Inflating into it takes no room in the blocks, so the base just found
    // stays where it is.
    delta.Clear();
    if (!Inflate(p - map, size, delta.Alloc((int)size + InflateSlack))) return false;
    delta.SetLength((int)size);
    const StrRef from(base.data, base.length);
    uint64_t result;
    const unsigned char *ops;
    if (!DeltaResult(from, delta, result, ops)) return false;
    const unsigned char *opsEnd = (const unsigned char *)delta.End();
    // Made in place unless making room would drop blocks, the base's
    // among them perhaps: then aside first.
    if (held + (int64_t)result <= limit) {
        if (!ApplyDelta(from, ops, opsEnd, Room((size_t)result), result)) return false;
    } else {
        // The result is finished outside the blocks, so when Room then drops the base nothing is
        // needed from it any more.
        applied.Clear();
        if (!ApplyDelta(from, ops, opsEnd, applied.Alloc((int)result), result)) return false;
        memcpy(Room((size_t)result), applied.Text(), (size_t)result);
    }
    // A delta entry has no object type of its own; it takes the one handed up from the whole
    // object at the end of the chain.
    out = Keep(offset, base.kind, (int)result);
    return true;
}

// Returns a view into the held blocks that lasts until the next Read, or null if the pack is not
// mapped or the object cannot be resolved; kind is set only on success.
const StrPtr *GitPackContents::Read(int64_t offset, int *kind) {
    if (!pack->Mapped()) return nullptr;
    // Judges a window of 4096 reads at a time: more than 4096 + 1024 = 5120 inflations double the
    // limit, from 8 MiB to 16 MiB for instance, but not past the ceiling. Both counters then start
    // again.
    if (++reads == ReadsPerCheck) {
        // Each object is inflated about once while the bases stay long
        // enough; many more inflations than reads mean they do not.
        if (inflations > reads + reads / 4 && limit < ceiling) limit = std::min(ceiling, 2 * limit);
        reads = inflations = 0;
    }
    Held h;
    if (!Resolve(offset, 0, h)) return nullptr;
    *kind = h.kind;
    view = StrRef(h.data, h.length);
    return &view;
}

// The first pack whose index knows the id supplies the object. The result belongs to the store and
// may be overwritten by the next call, so a caller that needs it longer has to copy it. An id that
// is in no pack gives null without an error.
const StrPtr *GitObjectStore::ReadPacked(const GraphSha &id, int *kind, Error *e) {
    ScanPacks(e);
    if (e->Test()) return nullptr;
    for (auto &r : packs) {
        if (!OpenIndex(r.get(), e)) return nullptr;
        const GitIndexEntry *entry = r->index->Find(id.bytes);
        if (!entry) continue;
        if (!OpenPack(r.get(), e)) return nullptr;
        // Each pack gets its own store of inflated objects, made when something is first read from
        // that pack.
        if (!r->contents)
            r->contents =
                std::make_unique<GitPackContents>(r->pack.get(), r->index.get(), Tunables::Get(TN_LBR_GIT_DELTACACHE));
        if (const StrPtr *held = r->contents->Read(entry->offset, kind)) return held;
        // Not readable from the map: through an object reader, which
        // says what is wrong.
        std::unique_ptr<GitObjectReader> reader(r->pack->OpenObject(entry, r->index.get(), nullptr, e));
        if (!reader || e->Test()) return nullptr;
        const int64_t size = reader->Size();
        if (size < 0 || size >= INT32_MAX) return nullptr;
        // One byte more than the size: the read then meets the end and
        // checks the length.
        readBuffer.Clear();
        char *at = readBuffer.Alloc((int)size + 1);
        const int got = reader->Read(at, (int)size + 1, e);
        readBuffer.SetLength(e->Test() ? 0 : got);
        if (e->Test()) return nullptr;
        *kind = reader->Kind();
        return &readBuffer;
    }
    return nullptr;
}

// ---- CopyPackedObjects --------------------------------------------------------------

namespace {

// Pairs an index entry with the value of the wanted object. Both are borrowed: entry points into
// the index, value into what the caller's table holds.
struct Found {
    const GitIndexEntry *entry;
    void *value;
};

// Every record of a mapped pack wanted (found: in offset order), none
// written yet, no reference delta among them (those become offset deltas
// once their base is out): the records go as they lie, in one piece, and
// each keeps its place relative to the others, so offset deltas stay
// valid. False, nothing written, when that does not hold or the writer
// copies records one by one only; count grows by the records placed.
bool CopyWholePack(GitPackFile *pack, bool all, const std::vector<Found> &found, PackWriter *writer,
                   DbKeepAlive *keepAlive, int &count, Error *e) {
    const unsigned char *map = pack->Mapped();
    const int64_t end = pack->FileSize() - 20;
    // With as many records as the pack states, and the first right behind the header, the run has
    // no unwanted record in it.
    if (!all || !map || found.empty() || pack->ObjectCount() != found.size() || found.front().entry->offset != 12)
        return false;
    for (size_t i = 0; i < found.size(); ++i) {
        const int64_t at = found[i].entry->offset;
        // Offsets must rise strictly and stay before the trailer: the kind is read from the map at
        // each of them, and two entries at one place would count a record twice.
        if (at >= end || (i && at <= found[i - 1].entry->offset)) return false;
        const int kind = (map[at] >> 4) & 7;
        if (kind == GK_UNDEFINED || kind == GK_FUTURE || kind == GK_REF_DELTA || !writer->Want(found[i].value))
            return false;
    }
    // An empty run asks whether the writer takes runs at all, before anything is committed.
    if (writer->WriteRun(map, 0, e) < 0) return false;
    // The limit checks of the one-by-one copy: what comes before a check
    // that fails still goes.
    size_t stop = found.size();
    // The count carries on from earlier packs: starting at 7, the first check falls on i = 3,
    // where the total is 10. A failure leaves its error in e and cuts the run off before that
    // record.
    for (size_t i = 0; keepAlive && i < found.size(); ++i) {
        if ((count + (int)i) % 10) continue;
        keepAlive->CheckLimit(DbKeepAlive::Results, count + (int)i, e);
        if (!e->Test()) continue;
        stop = i;
        break;
    }
    const int64_t start = found.front().entry->offset;
    const int64_t until = stop < found.size() ? found[stop].entry->offset : end;
    // e may already hold the failed limit check, and the records before it must still go out, so
    // the run is written under its own Error. Trouble in writing, or a cut in the mapped pack,
    // then takes the place of the limit error.
    Error w;
    const int64_t out = writer->WriteRun(map + start, until - start, &w);
    if (!w.Test()) pack->CutBefore(until, &w);
    // Tells the writer where each record landed: if the run started at 12 here and at 500 in the
    // output, the record at 150 is at 500 + 150 - 12 = 638.
    for (size_t i = 0; i < stop; ++i)
        writer->PlaceInRun(found[i].value, (map[found[i].entry->offset] >> 4) & 7,
                           out + found[i].entry->offset - start);
    count += (int)stop;
    if (w.Test()) *e = w;
    // True means that the run was attempted, not that it succeeded. The caller looks at e and must
    // not copy the same records again one by one.
    return true;
}

}   // namespace

// Copies the wanted objects pack by pack and returns how many were placed, also when an error ends
// it early. Nothing is said about wanted objects that no pack holds.
int GitObjectStore::CopyPackedObjects(HashMap &wanted, PackWriter *writer, DbKeepAlive *keepAlive, Error *e) {
    ScanPacks(e);
    if (e->Test()) return 0;
    int count = 0;
    std::vector<Found> found;
    for (auto &r : packs) {
        if (!OpenIndex(r.get(), e)) return count;
        GitPackIndex *index = r->index.get();
        // Both sides ascend: one merge pass.
        found.clear();
        {
            HashMap::Iterator it(wanted);
            const unsigned char *k;
            void *v;
            // The position i never goes back, so the pass is linear in both tables, but it depends
            // on the iterator giving keys in the same byte order as the index: a key out of order
            // would be skipped silently.
            int i = 0, n = index->Count();
            while (it.Next(k, v)) {
                while (i < n && memcmp(index->Entry(i)->id.bytes, k, GraphSha::Size) < 0) ++i;
                if (i < n && !memcmp(index->Entry(i)->id.bytes, k, GraphSha::Size))
                    found.push_back({index->Entry(i), v});
            }
        }
        if (found.empty()) continue;
        if (!OpenPack(r.get(), e)) return count;
        // In the pack's own order: the file is read front to back, and a
        // delta's base (stored before it) has gone out already, so the
        // delta keeps its offset form.
        std::sort(found.begin(), found.end(),
                  [](const Found &a, const Found &b) { return a.entry->offset < b.entry->offset; });
        // False leaves nothing written, so the loop below can start from the first record.
        if (CopyWholePack(r->pack.get(), found.size() == (size_t)index->Count(), found, writer, keepAlive, count, e)) {
            if (e->Test()) return count;
            continue;
        }
        for (const Found &f : found) {
            if (e->Test()) break;
            if (keepAlive && count % 10 == 0) {
                keepAlive->CheckLimit(DbKeepAlive::Results, count, e);
                if (e->Test()) {
                    if (Graph(5)) DebugPrintf("switch to compressed error\n");
                    return count;
                }
            }
            // Each pack is matched against the whole table, so an id stored in several packs turns
            // up more than once. The writer decides whether this copy is needed, and a refused one
            // is not counted.
            if (!writer->Want(f.value)) continue;
            LbrGraphPack h(index, r->pack.get(), f.entry);
            GraphSha b;
            // GetBase also runs Prepare, which fills in the kind and the stored length; EntryKind
            // and SetRaw depend on that order.
            bool hasBase = h.GetBase(&b);
            // Compressed bytes are reused for whole objects, and for deltas
            // whose base goes out too; a delta with no known base is
            // written from its content.
            int kind = h.EntryKind();
            bool whole = kind >= GK_COMMIT && kind <= GK_TAG;
            if ((!hasBase && whole) || (hasBase && wanted.Get(b.bytes))) h.SetRaw();
            // SetRaw can decline, as it does for the last entry of a pack, so the mode is asked
            // for rather than assumed; such an entry is written from its content.
            if (h.IsRaw()) writer->WriteRaw(&h, f.value, hasBase ? &b : nullptr, e);
            else writer->WriteContent(&h, f.value, e);
            ++count;
        }
        if (e->Test()) return count;
    }
    return count;
}
