/*
 * Rebuilds a pack object stored as a delta. Create reads the instructions into memory, then finds
 * the base, going down recursively while the base is itself a delta. The result is made on the
 * first read: either whole, by Materialize, or piece by piece, by StreamRead, when it is larger
 * than the pack's base cache would keep. Both ways take the base through TakeBase, which uses it
 * up, and run Check before a byte is produced. Finished contents go into the base cache shared by
 * the pack's deltas, so later chains can stop early.
 */
#include "lbr/gitdelta.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "lbr/msggit.h"
#include "support/hashmap.h"

namespace {

// The most a delta's data or result may hold in memory.
constexpr int64_t kMaxHold = INT_MAX - 65536;

// A cached blob is reported as GK_CONTENT and not as GK_BLOB.
int KindOfCachedType(int type) {
    switch (type) {
    case GitCachedObject::Commit: return GK_COMMIT;
    case GitCachedObject::Tree: return GK_TREE;
    case GitCachedObject::Tag: return GK_TAG;
    case GitCachedObject::Blob: return GK_CONTENT;
    default: return GK_UNDEFINED;
    }
}

// Little-endian 7-bit groups; false when the data ends first.
bool ReadVarint(const unsigned char *&p, const unsigned char *end, uint64_t *out) {
    // The bytes 95 0A give 0x15 + (0x0A << 7) = 21 + 1280 = 1301.
    uint64_t v = 0;
    int shift = 0;
    for (;;) {
        if (p >= end) return false;
        unsigned char c = *p++;
        // Bits past the 64th are dropped, as a shift by 64 or more is undefined; the bytes are
        // still consumed up to the last group.
        if (shift < 64) v |= (uint64_t)(c & 0x7f) << shift;
        shift += 7;
        if (!(c & 0x80)) break;
    }
    *out = v;
    return true;
}

}   // namespace

// ---- materialisable objects ---------------------------------------------------------

void MaterializableObject::Materialize(StrBuf &out, Error *e) {
    if (stream) stream->TakeAll(out, e);
}

// The record is borrowed, so the graph cache has to keep it until this has run.
void MaterializableCachedObject::Materialize(StrBuf &out, Error *) { out.Append(rec->content); }

// ---- GitDeltaBaseCache ----------------------------------------------------------------

std::shared_ptr<const StrBuf> GitDeltaBaseCache::Get(int64_t offset, int *kind) {
    auto it = items.find(offset);
    if (it == items.end()) return nullptr;
    // Splicing moves the list node itself, so the iterator stored in the item stays valid.
    uses.splice(uses.begin(), uses, it->second.use);
    *kind = it->second.kind;
    return it->second.content;
}

void GitDeltaBaseCache::Put(int64_t offset, int kind, std::shared_ptr<const StrBuf> content) {
    int64_t size = content ? content->Length() : 0;
    // Content larger than the whole limit is not kept, and an offset already present keeps its old
    // content and its place in the order.
    if (!content || size > limit || items.count(offset)) return;
    // With a limit of 100, 90 held and 30 to add, the oldest entries go until at most 70 are held.
    while (held + size > limit && !uses.empty()) {
        auto old = items.find(uses.back());
        held -= old->second.content->Length();
        items.erase(old);
        uses.pop_back();
    }
    // The list entry comes first because the item stores an iterator to it.
    uses.push_front(offset);
    items.emplace(offset, Item{std::move(content), kind, uses.begin()});
    held += size;
}

// ---- DeltaObject ----------------------------------------------------------------------

DeltaObject *DeltaObject::Create(GitPackFile *pack, ZLibInflater *inf, int deltaKind, int64_t entrySize,
                                 const GitIndexEntry *entry, GitPackIndex *index, int h, HashMap *cache, Error *e,
                                 const DeltaObject *above) {
    // Owned here until the end, so each early return frees the half-built delta.
    std::unique_ptr<DeltaObject> d(new DeltaObject);
    d->pack = pack;
    d->deltaKind = deltaKind;
    d->id = entry->id;
    entry->id.Fmt(d->hexId);
    d->entryOffset = entry->offset;
    d->entrySize = entrySize;
    d->index = index;
    d->cache = cache;
    d->inflater = inf;
    d->above = above;
    d->depth = above ? above->depth + 1 : 0;
    // The outermost delta has depth 0, so a chain holds at most 4096 deltas.
    if (d->depth >= MaxDepth) {
        e->Set(MsgGit::DeltaTooDeep) << d->entryOffset << MaxDepth;
        return nullptr;
    }
    // An entry already being built further up would need itself as a base, and the recursion would
    // only stop at the depth limit.
    if (above && above->OnChain(entry->offset)) {
        e->Set(MsgGit::DeltaLoop) << d->entryOffset;
        return nullptr;
    }
    // The base reference follows the entry header of h bytes and the deflated data follows the
    // reference: offset 1000, h 2 and a reference of 3 bytes put the data at 1005.
    int64_t ref = entry->offset + h;
    if (deltaKind == OFFSET_DELTA) {
        d->baseRefLength = pack->ReadOffsetBase(ref, &d->baseDistance, e);
        if (!d->baseRefLength) return nullptr;
    } else {
        if (!pack->ReadRefBase(ref, &d->baseId, e)) return nullptr;
        d->baseRefLength = GraphSha::Size;
    }
    d->dataOffset = ref + d->baseRefLength;
    // The instructions have to be in memory before the base is looked up, because ResolveBase uses
    // the same inflater on another entry.
    d->ReadInstructions(e);
    if (e->Test()) return nullptr;
    d->ResolveBase(e);
    if (e->Test()) return nullptr;
    d->above = nullptr;   // only there while the chain is built
    return d.release();
}

DeltaObject::~DeltaObject() = default;

// Starts with this delta itself, then goes up through those waiting for it.
bool DeltaObject::OnChain(int64_t offset) const {
    for (const DeltaObject *d = this; d; d = d->above)
        if (d->entryOffset == offset) return true;
    return false;
}

bool DeltaObject::ReadSizes(const unsigned char *&p, const unsigned char *stop, Error *e) {
    if (!ReadVarint(p, stop, &baseSize) || !ReadVarint(p, stop, &resultSize)) {
        e->Set(MsgGit::Varint);
        return false;
    }
    // The size is capped before the cast; a value above INT64_MAX would turn negative and pass as
    // small.
    return !pack->OverLimit(hexId, (int64_t)std::min<uint64_t>(resultSize, INT64_MAX), e);
}

void DeltaObject::ReadInstructions(Error *e) {
    if (entrySize < 0 || entrySize > kMaxHold) {
        e->Set(MsgGit::DeltaTooBig) << hexId << entrySize;
        return;
    }
    if (pack->OverLimit(hexId, entrySize, e, true)) return;
    inflater->Start(dataOffset, e);
    if (e->Test()) return;
    // The delta data, as far as the header says it goes (grown as it
    // comes: a header may promise more than the stream holds). The sizes
    // lead the first piece: a result too large is refused before the
    // rest is read.
    bool end = false, sized = false;
    const unsigned char *p = nullptr;
    // An entry size of 0 skips the loop and then fails in ReadSizes, as there is no byte to read a
    // size from.
    while (!end && data.Length() < entrySize) {
        int want = (int)std::min<int64_t>(entrySize - data.Length(), 65536);
        int at = data.Length();
        char *to = data.Alloc(want);
        int got = inflater->Read(to, want, &end, e);
        data.SetLength(at + got);
        if (e->Test()) return;
        // Twenty bytes are enough for both sizes, since a 64-bit number takes at most ten groups
        // of 7 bits. A shorter entry is waited for whole.
        if (!sized && data.Length() >= std::min<int64_t>(entrySize, 20)) {
            sized = true;
            p = (const unsigned char *)data.Text();
            if (!ReadSizes(p, p + data.Length(), e)) return;
        }
        if (got < want) break;
    }
    atEnd = true;
    if (data.Length() != entrySize) {
        e->Set(MsgGit::DeltaShort) << hexId << StrNum((int64_t)data.Length()) << StrNum(entrySize);
        return;
    }
    // The text pointer is taken anew, as the buffer may have moved while it grew; the sizes are
    // read again to find where the instructions begin.
    const unsigned char *const text = (const unsigned char *)data.Text();
    const unsigned char *stop = text + data.Length();
    p = text;
    if (!ReadSizes(p, stop, e)) return;
    opsStart = (int)(p - text);
    // Read through once now: a delta cut short fails before anything
    // is built from it.
    DeltaOp op;
    opsTotal = 0;
    while (NextOp(p, stop, op, e)) opsTotal += op.size;
}

// Leaves p behind the instruction, so callers loop until false and then look at e to tell the end
// from damage.
bool DeltaObject::NextOp(const unsigned char *&p, const unsigned char *stop, DeltaOp &op, Error *e) const {
    while (p < stop) {
        const unsigned char c = *p++;
        op = DeltaOp();
        // The bytes 91 10 20 have bit 0 and bit 4 set: one offset byte, 0x10, and one size byte,
        // 0x20, so 32 bytes are copied from offset 16.
        if (c & 0x80) {
            for (int k = 0; k < 4; ++k) {
                if (!(c & (1 << k))) continue;
                if (p >= stop) {
                    e->Set(MsgGit::CopyOffset);
                    return false;
                }
                op.offset |= (uint32_t)*p++ << (8 * k);
            }
            for (int k = 0; k < 3; ++k) {
                if (!(c & (0x10 << k))) continue;
                if (p >= stop) {
                    e->Set(MsgGit::CopySize);
                    return false;
                }
                op.size |= (uint32_t)*p++ << (8 * k);
            }
            // A lone byte 80 thus copies 65536 bytes from offset 0.
            if (!op.size) op.size = 0x10000;
            op.copy = true;
            return true;
        }
        if (!c) continue;
        if (stop - p < c) {
            e->Set(MsgGit::InsertBytes) << (int64_t)(stop - p);
            return false;
        }
        op.size = c;
        // Points into the delta data and not to a copy, so the instruction is good only while data
        // is kept unchanged.
        op.bytes = (const char *)p;
        p += c;
        return true;
    }
    return false;
}

// Looks for the base where it costs least: the graph cache, then the pack's cache of whole
// contents, then the pack itself.
void DeltaObject::ResolveBase(Error *e) {
    GitIndexEntry *be = nullptr;
    if (deltaKind == OFFSET_DELTA) {
        // A distance of 0 would name this entry itself, and one above the entry's offset would lie
        // before the start of the pack.
        if (baseDistance && baseDistance <= (uint64_t)entryOffset)
            be = index->EntryAtOffset(entryOffset - (int64_t)baseDistance);
        if (!be) {
            e->Set(MsgGit::OfsNotFound) << (int64_t)((uint64_t)entryOffset - baseDistance);
            return;
        }
    } else {
        be = index->Find(baseId.bytes);
        if (!be) {
            StrBuf hex;
            baseId.Fmt(hex);
            e->Set(MsgGit::RefNotFound) << hex;
            return;
        }
    }
    if (cache && be->id.IsSet()) {
        if (auto *rec = (GitCachedObject *)cache->Get(be->id.bytes)) {
            resolvedKind = KindOfCachedType(rec->type);
            if (rec->type == GitCachedObject::Blob) {
                // Only ever asked for its kind.
                noBase = true;
                // Without a base the instructions are of no use; TakeBase reports an error if the
                // content is asked for after all.
                data.Clear();
            } else {
                baseObject.reset(new MaterializableCachedObject(rec));
            }
            return;
        }
    }
    int ckind = 0;
    // The shared pointer keeps the content alive even if the cache drops it before it is used.
    if ((sharedBase = pack->BaseCache().Get(be->offset, &ckind))) {
        resolvedKind = ckind;
        return;
    }
    int bkind = 0;
    int64_t bsize = 0;
    int bh = pack->ReadEntryHeader(inflater, be, &bkind, &bsize, e);
    if (!bh) return;
    switch (bkind) {
    case GK_COMMIT:
    case GK_TREE:
    case GK_BLOB:
    case GK_TAG: {
        // Only opens a stream at the base's data, behind its header; the content is inflated
        // later, in TakeBase.
        auto *s = new ZFileStream(inflater->File(), inflater, be->offset + bh, e);
        baseObject.reset(new MaterializableObject(s));
        resolvedKind = bkind;
        baseOffset = be->offset;
        baseKind = bkind;
        return;
    }
    case GK_OFS_DELTA:
    case GK_REF_DELTA: {
        // Passing this as above lets the next level count the depth and spot a loop. The object
        // kind then comes back up from the bottom of the chain.
        DeltaObject *bd = Create(pack, inflater, bkind == GK_OFS_DELTA ? OFFSET_DELTA : REF_DELTA, bsize, be, index, bh,
                                 cache, e, this);
        if (!bd) return;
        resolvedKind = bd->resolvedKind;
        baseDelta.reset(bd);
        return;
    }
    default: e->Set(MsgGit::NoObjectKind) << be->offset << pack->Path() << bkind; return;
    }
}

// The stream made here owns this delta, so the caller must not delete it afterwards.
GitObjectReader *DeltaObject::Reader(Error *e) {
    GraphSha i = id;
    return new GitObjectReader(new DeltaStream(this), resolvedKind, &i, (int64_t)resultSize, e);
}

std::shared_ptr<const StrBuf> DeltaObject::TakeBase(bool *plain, Error *e) {
    *plain = false;
    // The base is given out once: it is moved away below, so a second call ends here with an
    // error.
    if (noBase || (!baseObject && !baseDelta && !sharedBase)) {
        e->Set(MsgGit::NoBase) << hexId;
        return nullptr;
    }
    std::shared_ptr<const StrBuf> base = std::move(sharedBase);
    if (!base && baseDelta) {
        // Builds the base first, which in turn builds the delta below it, down to plain content.
        base = baseDelta->SharedResult(e);
    } else if (!base) {
        auto b = std::make_shared<StrBuf>();
        baseObject->Materialize(*b, e);
        base = std::move(b);
        *plain = true;
    }
    // The chain below is done with once the base exists; bases worth
    // keeping stay in the pack's cache.
    baseObject.reset();
    baseDelta.reset();
    return e->Test() ? nullptr : base;
}

bool DeltaObject::Check(const StrPtr &base, Error *e) {
    const unsigned char *p = (const unsigned char *)data.Text() + opsStart;
    const unsigned char *stop = (const unsigned char *)data.End();
    DeltaOp op;
    while (NextOp(p, stop, op, e)) {
        // Added in 64 bits: an offset of 0xFFFFFFFF and a size of 2 would wrap to 1 in 32 bits and
        // appear to fit.
        if (op.copy && (uint64_t)op.offset + op.size > (uint64_t)base.Length()) {
            e->Set(MsgGit::CopyPastBase) << (int64_t)op.size << (int64_t)op.offset << base.Length();
            return false;
        }
    }
    if (e->Test()) return false;
    // opsTotal was summed when the instructions were read, so a wrong announced size is found
    // before the result is allocated.
    if (opsTotal != resultSize) {
        e->Set(MsgGit::ResultLength) << (unsigned long)resultSize << (unsigned long)opsTotal;
        return false;
    }
    // A base other than the one the delta was made from (or one cut
    // short) could still fit the copies.
    if ((uint64_t)base.Length() != baseSize) {
        e->Set(MsgGit::BaseLength) << hexId << StrNum((int64_t)baseSize) << StrNum((int64_t)base.Length());
        return false;
    }
    return true;
}

void DeltaObject::Materialize(Error *e) {
    if (materialized) return;
    // Set before the work, so a failed attempt is not repeated; later calls find no result.
    materialized = true;
    bool plain = false;
    std::shared_ptr<const StrBuf> base = TakeBase(&plain, e);
    if (base) Apply(*base, e);
    if (!e->Test()) {
        // A plain base is kept only once a delta found it of the size it
        // was made from.
        if (plain) pack->BaseCache().Put(baseOffset, baseKind, base);
        // Every result: read in an order other than the pack's, an object
        // read now is often the base of one read later.
        pack->BaseCache().Put(entryOffset, resolvedKind, result);
    }
    // The instructions are used up, and freeing them keeps a long chain from holding both its
    // deltas and their results.
    data = StrBuf();
}

std::shared_ptr<const StrBuf> DeltaObject::SharedResult(Error *e) {
    Materialize(e);
    if (e->Test()) return nullptr;
    return result;
}

void DeltaObject::Apply(const StrPtr &base, Error *e) {
    // The copy loop below has no bounds tests of its own: Check has shown that the copies stay
    // inside the base and that the sizes add up to resultSize.
    if (!Check(base, e)) return;
    if (resultSize > (uint64_t)kMaxHold) {
        e->Set(MsgGit::DeltaTooBig) << hexId << (unsigned long)resultSize;
        return;
    }
    auto out = std::make_shared<StrBuf>();
    char *o = out->Alloc((int)resultSize);
    const unsigned char *p = (const unsigned char *)data.Text() + opsStart;
    const unsigned char *stop = (const unsigned char *)data.End();
    DeltaOp op;
    while (NextOp(p, stop, op, e)) {
        memcpy(o, op.copy ? base.Text() + op.offset : op.bytes, op.size);
        o += op.size;
    }
    result = std::move(out);
    readPos = 0;
}

bool DeltaObject::StartStream(Error *e) {
    bool plain = false;
    streamBase = TakeBase(&plain, e);
    if (!streamBase || !Check(*streamBase, e)) return false;
    // Put only after Check has matched the base's length, the same rule Materialize follows for a
    // plain base.
    if (plain) pack->BaseCache().Put(baseOffset, baseKind, streamBase);
    streamPos = (const unsigned char *)data.Text() + opsStart;
    // Zero equals the size of the empty instruction set next, which makes StreamRead fetch the
    // first real one.
    streamIn = 0;
    streamOp = DeltaOp();
    return true;
}

int DeltaObject::StreamRead(char *buf, int n, bool *end, Error *e) {
    if (!streaming) {
        streaming = true;
        if (!StartStream(e)) {
            *end = true;
            return 0;
        }
    }
    const unsigned char *stop = (const unsigned char *)data.End();
    int got = 0;
    while (got < n && !e->Test()) {
        // An instruction may span several reads: 25 bytes read through a buffer of 10 go out as
        // 10, 10 and 5.
        if (streamIn == streamOp.size) {
            if (!NextOp(streamPos, stop, streamOp, e)) break;
            streamIn = 0;
        }
        const uint32_t k = std::min<uint32_t>(streamOp.size - streamIn, (uint32_t)(n - got));
        const char *from = streamOp.copy ? streamBase->Text() + streamOp.offset : streamOp.bytes;
        memcpy(buf + got, from + streamIn, k);
        streamIn += k;
        got += k;
    }
    // Only a short read reports the end. When the last byte just fills the buffer, the next call
    // returns 0 with end set.
    if (got < n || e->Test()) *end = true;
    return got;
}

int DeltaObject::GetChar(bool *end, Error *e) {
    char c = 0;
    *end = false;
    // A returned 0 may be a real zero byte or the end, so callers have to look at end to tell.
    if (Read(&c, 1, end, e) != 1) {
        *end = true;
        return 0;
    }
    return (unsigned char)c;
}

int DeltaObject::Read(char *buf, int n, bool *end, Error *e) {
    *end = false;
    // A result the base cache would not keep is not held at all.
    if (streaming || (!materialized && (int64_t)resultSize > pack->BaseCache().Limit()))
        return StreamRead(buf, n, end, e);
    // Runs the whole build on the first call and returns at once on later ones.
    Materialize(e);
    if (e->Test() || !result) {
        *end = true;
        return 0;
    }
    int k = (int)std::min<int64_t>(n, result->Length() - readPos);
    if (k > 0) memcpy(buf, result->Text() + readPos, (size_t)k);
    if (k < 0) k = 0;
    readPos += k;
    // As in StreamRead, a read that stops exactly at the last byte does not report the end yet.
    if (k < n) *end = true;
    return k;
}

void DeltaObject::TakeResult(StrBuf &out, Error *e) {
    if (streaming) {
        // The rest of a result already streaming, in pieces.
        bool end = false;
        char buf[65536];
        while (!end && !e->Test()) {
            const int k = StreamRead(buf, (int)sizeof buf, &end, e);
            out.Append(buf, k);
        }
        return;
    }
    // A result the cache kept has two owners and is copied out below; one that only this delta
    // holds can be moved instead, if out is empty and nothing was read.
    Materialize(e);
    if (e->Test() || !result) return;
    // Moved out only while nothing else shares it.
    if (!out.Length() && !readPos && result.use_count() == 1) out = std::move(*result);
    else out.Append(result->Text() + readPos, (int)(result->Length() - readPos));
    // From here on Read reports the end, as materialized stays set and there is no result left.
    result.reset();
    readPos = 0;
}

// ---- DeltaStream ---------------------------------------------------------------------

int DeltaStream::GetChar(Error *e) {
    bool end = false;
    int c = delta->GetChar(&end, e);
    // atEnd is only set here and not cleared, so a later call that reports no end cannot undo it.
    if (end) atEnd = true;
    return c;
}

int DeltaStream::Read(char *buf, int n, Error *e) {
    bool end = false;
    int k = delta->Read(buf, n, &end, e);
    if (end) atEnd = true;
    return k;
}

void DeltaStream::TakeAll(StrBuf &out, Error *e) {
    // Continues from wherever earlier reads stopped, so out receives only the bytes not yet handed
    // out.
    delta->TakeResult(out, e);
    atEnd = true;
}
