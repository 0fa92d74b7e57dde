/*
 * Writes a pack in a single forward pass, with one running position and one SHA-1 covering what
 * goes out. Write drives it: it emits the header, lets WriteObjects call back into the record
 * writers, then appends the digest and derives the name from it. Record headers and copied bytes
 * pass through Put, while deflated content goes through a DeflateFileWriter on the same file and
 * digest. Each record's start is kept in its PackEntry, and later deltas measure their distance
 * from there.
 */
#include "lbr/gitpackwriter.h"

#include <algorithm>
#include <vector>

#include "lbr/gitpack.h"
#include "lbr/msggit.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/tunables.h"
#include "sys/filesys.h"
#include "sys/zlstream.h"

namespace {

constexpr int ChunkSize = 64 * 1024;

bool Traced(int level) { return Tunables::Get(DT_GRAPH) >= level; }

}   // namespace

PackFileWriter::PackFileWriter(FileSys *out) : output(out) {}

PackFileWriter::~PackFileWriter() = default;

// Type 3 with size 300 gives bc 12: the low four bits (12) join the type as 3c, bit 7 is set
// because 18 remains, and 18 follows as the last byte. A 64-bit size needs at most 10 bytes.
int PackFileWriter::EncodeHeader(int type, uint64_t size, unsigned char *out) {
    const bool known = (type >= 1 && type <= 4) || type == 6 || type == 7;
    unsigned char c = (unsigned char)((known ? type << 4 : 0) | (size & 15));
    size >>= 4;
    int n = 0;
    while (size) {
        out[n++] = c | 0x80;
        c = (unsigned char)(size & 0x7f);
        size >>= 7;
    }
    out[n++] = c;
    return n;
}

// Distance 300 gives 81 2c: the last byte holds 44, the remaining 2 is lowered to 1 and marked as
// continued. A reader undoes it as (1 + 1) * 128 + 44.
int PackFileWriter::EncodeDistance(uint64_t distance, unsigned char *out) {
    // Built back to front: every byte before the last stands for its
    // value plus one, which is why each step lowers the rest by one.
    unsigned char buf[10];
    int at = sizeof(buf) - 1;
    buf[at] = (unsigned char)(distance & 0x7f);
    while (distance >>= 7) buf[--at] = (unsigned char)(0x80 | (--distance & 0x7f));
    const int n = (int)sizeof(buf) - at;
    for (int i = 0; i < n; ++i) out[i] = buf[at + i];
    return n;
}

// Does nothing once e is set, so callers can chain calls and test the error afterwards.
void PackFileWriter::Put(const void *bytes, int n, Error *e) {
    if (e->Test() || n <= 0) return;
    digest->Update((const char *)bytes, n);
    output->Write((const char *)bytes, n, e);
    position += n;
}

void PackFileWriter::Begin(PackEntry *entry, int type, uint64_t size, Error *e) {
    unsigned char h[16];
    const int n = EncodeHeader(type, size, h);
    // Taken before Put moves the position, so it is the offset of the record's first header byte.
    entry->offset = position;
    Put(h, n, e);
}

void PackFileWriter::Write(Error *e) {
    if (!output) return;
    digest = std::make_unique<Sha1>();
    position = 0;
    output->Open(FOM_WRITE, e);
    if (e->Test()) return;
    const int expected = ObjectCount();
    unsigned char head[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2};
    // Big-endian: 300 objects become 00 00 01 2c.
    for (int i = 0; i < 4; ++i) head[8 + i] = (unsigned char)((uint32_t)expected >> (24 - 8 * i));
    Put(head, 12, e);
    int written = e->Test() ? 0 : WriteObjects(e);
    if (e->Test()) {
        // The close gets its own error object so that it cannot replace the failure already in e.
        Error ce;
        output->Close(&ce);
        return;
    }
    unsigned char trailer[Sha1::Size];
    digest->Final(trailer);
    // Bypasses Put because the digest is already final and does not cover its own trailer.
    output->Write((const char *)trailer, Sha1::Size, e);
    position += Sha1::Size;
    Error ce;
    output->Close(e->Test() ? &ce : e);
    if (e->Test()) return;
    name.Set("pack-");
    Sha1::FmtHex(trailer, name);
    name.Append(".pack");
    // The header carried the expected count before any record existed, so only now can the two be
    // compared.
    if (written != expected) e->Set(MsgGit::PackCountMismatch) << written << expected;
}

void PackFileWriter::WriteBody(PackEntry *entry, const StrPtr &body, Error *e) {
    if (e->Test()) return;
    Begin(entry, entry->type, (uint64_t)body.Length(), e);
    if (e->Test()) return;
    DeflateFileWriter w(output.get(), digest.get());
    w.Start(e);
    if (!e->Test()) w.Write(body.Text(), body.Length(), e);
    if (!e->Test()) w.Finish(e);
    // The deflater writes past Put, so its output is added here; otherwise later offsets and delta
    // distances would be too small.
    position += w.BytesOut();
    ++deflated;
}

void PackFileWriter::WriteWhole(LbrGit *object, PackEntry *entry, Error *e) {
    if (e->Test()) return;
    if (!object->Open(0, e)) return;
    // The size is the resolved object's once it is open.
    Begin(entry, entry->type, (uint64_t)object->Size(), e);
    if (Traced(5)) {
        StrBuf hex;
        entry->id.Fmt(hex);
        DebugPrintf("writing object %s type %d at %ld\n", hex.Text(), entry->type, (long)entry->offset);
    }
    if (buf.size() < (size_t)ChunkSize) buf.resize(ChunkSize);
    {
        DeflateFileWriter w(output.get(), digest.get());
        w.Start(e);
        int n;
        while (!e->Test() && (n = object->Read(buf.data(), (int)buf.size(), e)) > 0) w.Write(buf.data(), n, e);
        if (!e->Test()) w.Finish(e);
        position += w.BytesOut();
    }
    Error ce;
    object->Close(e->Test() ? &ce : e);
    ++deflated;
}

int64_t PackFileWriter::WriteRun(const unsigned char *bytes, int64_t n, Error *e) {
    const int64_t at = position;
    for (int64_t done = 0; done < n && !e->Test();) {
        // Put takes an int length, so a run of 5 GiB goes out as five pieces.
        const int piece = (int)std::min<int64_t>(n - done, 1 << 30);
        Put(bytes + done, piece, e);
        done += piece;
    }
    return at;
}

// For a record already copied by a run: only the bookkeeping is done here, and a kind that is not
// a delta leaves the entry's type alone.
void PackFileWriter::PlaceInRun(void *value, int kind, int64_t offset) {
    auto *entry = (PackEntry *)value;
    entry->offset = offset;
    if (kind == GK_OFS_DELTA || kind == GK_REF_DELTA) entry->type = kind;
    ++rawCopies;
    if (kind == GK_OFS_DELTA) ++offsetDeltas;
    if (kind == GK_REF_DELTA) ++referenceDeltas;
}

void PackFileWriter::WriteStored(LbrGraphPack *object, PackEntry *entry, const GraphSha *base, Error *e) {
    if (e->Test()) return;
    if (!object->Open(0, e)) return;
    PackEntry *baseEntry = nullptr;
    int64_t distance = 0;
    int type = object->EntryKind();
    if (base) {
        type = 7;
        baseEntry = FindEntry(*base);
        // A base with offset 0 is not in the pack yet, so the delta must name it by id.
        if (baseEntry && baseEntry->offset) {
            type = 6;
            // Measured from the start of this record, before Begin advances the position: a base
            // at 1000 and a record at 1300 give 300.
            distance = position - baseEntry->offset;
        }
    }
    entry->type = type;
    Begin(entry, type, (uint64_t)object->EntrySize(), e);
    if (Traced(5)) {
        StrBuf hex, bhex;
        entry->id.Fmt(hex);
        if (base) base->Fmt(bhex);
        DebugPrintf("writing object %s type %d at %ld\n", hex.Text(), type, (long)entry->offset);
        if (type == 7) DebugPrintf("writing reference %s delta\n", bhex.Text());
        if (type == 6)
            DebugPrintf("writing offset delta %ld base %s at %ld\n", (long)distance, bhex.Text(),
                        (long)baseEntry->offset);
    }
    if (type == 7) {
        Put(base->bytes, GraphSha::Size, e);
        ++referenceDeltas;
    } else if (type == 6) {
        unsigned char d[16];
        Put(d, EncodeDistance((uint64_t)distance, d), e);
        ++offsetDeltas;
    }
    if (buf.size() < (size_t)ChunkSize) buf.resize(ChunkSize);
    int n;
    while (!e->Test() && (n = object->Read(buf.data(), (int)buf.size(), e)) > 0) Put(buf.data(), n, e);
    Error ce;
    object->Close(e->Test() ? &ce : e);
    ++rawCopies;
}
