/*
 * Implements five column types for test tables, each a stateless object that works on a row value
 * through an untyped pointer. A value moves between four forms: the in-row value, marshalled
 * bytes, packed bytes and journal fields. Each writer has a matching reader that must agree with
 * it on widths and byte order. Packed values can also be compared without unpacking, so both
 * comparisons of a type have to give the same order. The functions at the end hand out one shared
 * instance per type.
 */
#include "record_kinds_helper.h"

#include <new>

#include "db/journal.h"
#include "support/strdict.h"

namespace testkind {
namespace {

// Reads byte by byte, so p needs no alignment and the host's byte order doesn't matter: 34 12 00
// 00 gives 0x1234. The unsigned pointer keeps bytes from 0x80 up from being sign-extended into the
// higher ones.
uint32_t Le32(const char *p) {
    const unsigned char *u = (const unsigned char *)p;
    return (uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24;
}
// The low half comes first.
uint64_t Le64(const char *p) { return (uint64_t)Le32(p) | (uint64_t)Le32(p + 4) << 32; }

// Comparing instead of subtracting can't overflow, as INT32_MIN - 1 would. Called with 0 as b, it
// also reduces a memcmp or strcmp result to -1, 0 or 1.
template <class T>
int Sign(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

class KInt final : public DbvType {
public:
    KInt() : DbvType(sizeof(int32_t)) {}
    const char *Name() const override { return "int"; }
    void SetMin(void *v) const override { *(int32_t *)v = 0; }
    void SetMax(void *v) const override { *(int32_t *)v = INT32_MAX; }
    void Marshal(StrBuf &b, const void *v) const override { b.PutInt32(*(const int32_t *)v); }
    void Unmarshal(StrRef &c, void *v) const override {
        // Too short an input leaves both the value and the cursor as they were.
        if (c.Length() < 4) return;
        *(int32_t *)v = (int32_t)Le32(c.Text());
        // Moves the caller's cursor on, so the next field is read from where this one ended.
        c += 4;
    }
    void Copy(void *t, const void *f) const override { *(int32_t *)t = *(const int32_t *)f; }
    // Keeps the low 32 bits: 4294967301 is stored as 5.
    void SetInt(void *v, int64_t i) const override { *(int32_t *)v = (int32_t)i; }
    int GetInt(const void *v) const override { return *(const int32_t *)v; }
    // Alignment minus one, a bit mask: an alignment of 4 gives 3.
    int AlignMask() const override { return alignof(int32_t) - 1; }
    // No length comes with p, so the caller must have four readable bytes there. The result is the
    // number of bytes consumed and must equal PackedSize.
    int Unpack(const char *p, void *v) const override {
        *(int32_t *)v = (int32_t)Le32(p);
        return 4;
    }
    void Pack(const void *v, StrBuf &b) const override { b.PutInt32(*(const int32_t *)v); }
    int Compare(const void *a, const void *b) const override { return Sign(*(const int32_t *)a, *(const int32_t *)b); }
    int PackedSize(const char *) const override { return 4; }
    // The casts restore the sign before comparing: FF FF FF FF is -1 and sorts below 0, as in
    // Compare.
    int ComparePacked(const char *a, const char *b) const override { return Sign((int32_t)Le32(a), (int32_t)Le32(b)); }
    void SetFromStr(const StrPtr &s, void *v) const override { *(int32_t *)v = s.Atoi(); }
    void PutVar(const void *v, StrDict &d, const StrPtr &n) const override { d.SetVar(n, StrNum(*(const int32_t *)v)); }
    void JournalPut(const void *v, DbJournal &w) const override { w.WriteInt(*(const int32_t *)v); }
    int JournalGet(DbJournal &r, void *v, Error *e) const override { return r.ReadInt(*(int *)v, e); }
    const char *FmtKind() const override { return "integer"; }
};

// The eight-byte counterpart of KInt, with the same rules for short input and packed bytes.
class KInt64 final : public DbvType {
public:
    KInt64() : DbvType(sizeof(int64_t)) {}
    const char *Name() const override { return "int64"; }
    void SetMin(void *v) const override { *(int64_t *)v = 0; }
    void SetMax(void *v) const override { *(int64_t *)v = INT64_MAX; }
    void Marshal(StrBuf &b, const void *v) const override { b.PutInt64(*(const int64_t *)v); }
    void Unmarshal(StrRef &c, void *v) const override {
        if (c.Length() < 8) return;
        *(int64_t *)v = (int64_t)Le64(c.Text());
        c += 8;
    }
    void Copy(void *t, const void *f) const override { *(int64_t *)t = *(const int64_t *)f; }
    void SetInt(void *v, int64_t i) const override { *(int64_t *)v = i; }
    // Narrows to int, so values beyond its range lose their high bits.
    int GetInt(const void *v) const override { return (int)*(const int64_t *)v; }
    int AlignMask() const override { return alignof(int64_t) - 1; }
    int Unpack(const char *p, void *v) const override {
        *(int64_t *)v = (int64_t)Le64(p);
        return 8;
    }
    void Pack(const void *v, StrBuf &b) const override { b.PutInt64(*(const int64_t *)v); }
    int Compare(const void *a, const void *b) const override { return Sign(*(const int64_t *)a, *(const int64_t *)b); }
    int PackedSize(const char *) const override { return 8; }
    int ComparePacked(const char *a, const char *b) const override { return Sign((int64_t)Le64(a), (int64_t)Le64(b)); }
    void SetFromStr(const StrPtr &s, void *v) const override { *(int64_t *)v = s.Atoi64(); }
    void PutVar(const void *v, StrDict &d, const StrPtr &n) const override { d.SetVar(n, StrNum(*(const int64_t *)v)); }
    void JournalPut(const void *v, DbJournal &w) const override { w.WriteInt64(*(const int64_t *)v); }
    int JournalGet(DbJournal &r, void *v, Error *e) const override { return r.ReadInt64(*(int64_t *)v, e); }
    const char *FmtKind() const override { return "integer"; }
};

// Sixteen raw bytes stored in the row itself, with no length, byte order or alignment.
class KOctet final : public DbvType {
public:
    KOctet() : DbvType(16) {}
    const char *Name() const override { return "octet"; }
    // memcmp compares unsigned bytes, so all zeros and all 0xff are the true ends of the order.
    void SetMin(void *v) const override { memset(v, 0, 16); }
    void SetMax(void *v) const override { memset(v, 0xff, 16); }
    void Marshal(StrBuf &b, const void *v) const override { b.Append((const char *)v, 16); }
    void Unmarshal(StrRef &c, void *v) const override {
        // Unlike the integers, this takes a partial value: with 10 bytes left, bytes 10 to 15 of v
        // stay unchanged.
        int n = c.Length() < 16 ? c.Length() : 16;
        memcpy(v, c.Text(), (size_t)n);
        c += n;
    }
    void Copy(void *t, const void *f) const override { memcpy(t, f, 16); }
    int AlignMask() const override { return 0; }
    int Unpack(const char *p, void *v) const override {
        memcpy(v, p, 16);
        return 16;
    }
    void Pack(const void *v, StrBuf &b) const override { b.Append((const char *)v, 16); }
    int Compare(const void *a, const void *b) const override {
        int c = memcmp(a, b, 16);
        return Sign(c, 0);
    }
    int PackedSize(const char *) const override { return 16; }
    // Packed and in-row forms are the same 16 bytes, so Compare serves for both.
    int ComparePacked(const char *a, const char *b) const override { return Compare(a, b); }
    void SetFromStr(const StrPtr &s, void *v) const override {
        // Zeroed first so that a short string is padded: "abc" becomes three bytes and 13 zeros.
        // Anything past 16 bytes is dropped.
        memset(v, 0, 16);
        memcpy(v, s.Text(), (size_t)(s.Length() < 16 ? s.Length() : 16));
    }
    void PutVar(const void *v, StrDict &d, const StrPtr &n) const override { d.SetVar(n, StrRef((const char *)v, 16)); }
    void JournalPut(const void *v, DbJournal &w) const override { w.WriteOctets((const char *)v, 16); }
    int JournalGet(DbJournal &r, void *v, Error *e) const override { return r.ReadOctets((char *)v, 16, e); }
    const char *FmtKind() const override { return "hex"; }
};

// Shared by text and octets: a StrBuf in the row.
class KBuf : public DbvType {
public:
    // The row slot holds a live StrBuf object rather than plain bytes, so Construct has to run on
    // it before any other method, and Destruct before the memory is given up.
    KBuf() : DbvType(sizeof(StrBuf)) {}
    void SetMin(void *v) const override { ((StrBuf *)v)->Clear(); }
    // Under strcmp a lone 0xff byte sorts above every string that starts with a lower byte, which
    // covers all valid UTF-8.
    void SetMax(void *v) const override { ((StrBuf *)v)->Set("\xff", 1); }
    void Construct(void *v) const override { new (v) StrBuf; }
    // Ends the object only; the memory stays with whoever owns the row.
    void Destruct(void *v) const override { ((StrBuf *)v)->~StrBuf(); }
    void Marshal(StrBuf &b, const void *v) const override { b.PutString(*(const StrBuf *)v); }
    void Unmarshal(StrRef &c, void *v) const override {
        if (c.Length() < 4) return;
        uint32_t n = Le32(c.Text());
        c += 4;
        // Clamps the stored length to what is left: a length of 10 with 6 bytes remaining takes 6.
        // Comparing as unsigned makes huge lengths clamp too, before the casts to int.
        if (n > (uint32_t)c.Length()) n = (uint32_t)c.Length();
        ((StrBuf *)v)->Set(c.Text(), (int)n);
        c += (int)n;
    }
    // This is assignment, so the target must already be constructed.
    void Copy(void *t, const void *f) const override { *(StrBuf *)t = *(const StrBuf *)f; }
    int AlignMask() const override { return alignof(StrBuf) - 1; }
    void SetFromStr(const StrPtr &s, void *v) const override { ((StrBuf *)v)->Set(s); }
    void PutVar(const void *v, StrDict &d, const StrPtr &n) const override { d.SetVar(n, *(const StrBuf *)v); }
};

// Text packs as its bytes and a closing NUL, with no length, so everything here treats the first
// NUL as the end.
class KText final : public KBuf {
public:
    const char *Name() const override { return "text"; }
    StrBuf *GetStrBuf(void *v) const override { return (StrBuf *)v; }
    int Unpack(const char *p, void *v) const override {
        int n = (int)strlen(p);
        ((StrBuf *)v)->Set(p, n);
        // The terminator counts as consumed: "abc" takes 4 bytes.
        return n + 1;
    }
    void Pack(const void *v, StrBuf &b) const override {
        const StrBuf *s = (const StrBuf *)v;
        // Stops at an embedded NUL; otherwise Unpack would end there and the remaining bytes would
        // be taken for the next field.
        b.Append(s->Text(), (int)strnlen(s->Text(), (size_t)s->Length()));
        b.Extend('\0');
        b.SetLength(b.Length());
    }
    int Compare(const void *a, const void *b) const override {
        return Sign(strcmp(((const StrBuf *)a)->Text(), ((const StrBuf *)b)->Text()), 0);
    }
    int CompareFolded(const void *a, const void *b) const override {
        return Sign(StrPtr::CCompare(((const StrBuf *)a)->Text(), ((const StrBuf *)b)->Text()), 0);
    }
    int CompareNatural(const void *a, const void *b) const override { return CompareFolded(a, b); }
    int PrefixCompare(const StrPtr &pre, const void *v) const override {
        // Only the prefix's length is compared: "ab" against "abc" gives 0, and an empty prefix
        // matches every value.
        return Sign(strncmp(pre.Text(), ((const StrBuf *)v)->Text(), (size_t)pre.Length()), 0);
    }
    int PrefixCompareExact(const StrPtr &pre, const void *v) const override { return PrefixCompare(pre, v); }
    int PackedSize(const char *p) const override { return (int)strlen(p) + 1; }
    int ComparePacked(const char *a, const char *b) const override { return Sign(strcmp(a, b), 0); }
    void JournalPut(const void *v, DbJournal &w) const override { w.WriteString(*(const StrBuf *)v); }
    int JournalGet(DbJournal &r, void *v, Error *e) const override { return r.ReadString(*(StrBuf *)v, e); }
    const char *FmtKind() const override { return "string"; }
    int IsString() const override { return 1; }
};

// Octets may contain NUL bytes, so the packed form starts with a four-byte length instead of
// ending in a terminator.
class KOctets final : public KBuf {
public:
    const char *Name() const override { return "octets"; }
    int Unpack(const char *p, void *v) const override {
        uint32_t n = Le32(p);
        ((StrBuf *)v)->Set(p + 4, (int)n);
        // Length field plus data: three octets take 7 bytes.
        return (int)n + 4;
    }
    void Pack(const void *v, StrBuf &b) const override { b.PutString(*(const StrBuf *)v); }
    int Compare(const void *a, const void *b) const override {
        return Sign(((const StrBuf *)a)->Compare(*(const StrBuf *)b), 0);
    }
    int PackedSize(const char *p) const override {
        uint32_t n = Le32(p);
        // Returns -1 for a length whose total wouldn't fit an int; the largest accepted one,
        // INT32_MAX - 4, gives exactly INT32_MAX.
        return n > INT32_MAX - 4 ? -1 : (int)n + 4;
    }
    int ComparePacked(const char *a, const char *b) const override {
        StrRef x(a + 4, (int)Le32(a)), y(b + 4, (int)Le32(b));
        return Sign(x.Compare(y), 0);
    }
    void JournalPut(const void *v, DbJournal &w) const override {
        const StrBuf *s = (const StrBuf *)v;
        w.WriteInt(s->Length());
        // An empty value is journaled as its length 0 alone, and JournalGet relies on that.
        if (s->Length()) w.WriteOctets(s->Text(), s->Length());
    }
    int JournalGet(DbJournal &r, void *v, Error *e) const override {
        int n;
        StrBuf *s = (StrBuf *)v;
        // Cleared first, so a failed length read leaves an empty value and not the previous row's.
        s->Clear();
        if (!r.ReadInt(n, e)) return 0;
        // Zero length succeeds without reading octets, since none were written.
        return n == 0 ? 1 : r.ReadOctets(*s, n, e);
    }
    const char *FmtKind() const override { return "hex"; }
};

}   // namespace

// Built on the first call and kept until the program exits. Every call returns the same pointer,
// which the caller must not delete; the functions below work alike.
const DbvType *Int() {
    static KInt k;
    return &k;
}
const DbvType *Int64() {
    static KInt64 k;
    return &k;
}
const DbvType *Text() {
    static KText k;
    return &k;
}
// Fixed 16-byte values; Octets below is the variable-length type.
const DbvType *Octet() {
    static KOctet k;
    return &k;
}
const DbvType *Octets() {
    static KOctets k;
    return &k;
}

}   // namespace testkind
