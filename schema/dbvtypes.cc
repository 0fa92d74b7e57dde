/*
 * Gives each column kind its storage, order, packing, journal form and conversion from text. Get
 * hands out one shared instance per kind, and the methods work on a bare value pointer, so the
 * caller must pair each value with its own kind. Marshal and Unmarshal go through a message cursor
 * that knows its remaining length, while Unpack and ComparePacked get no length and need complete
 * packed values. Text, key and RCS values are StrBufs like octets and differ mainly in how they
 * compare.
 */
#include "schema/dbvtypes.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "db/journal.h"
#include "support/strdict.h"

namespace {

// Assembles the number byte by byte, so host byte order and alignment do not matter. Reading
// through unsigned char keeps a byte such as 0xFF from widening to a negative number. Bytes 01 02
// 00 00 give 1 + 2 * 256 = 513.
uint32_t Le32(const char *p) {
    const unsigned char *u = (const unsigned char *)p;
    return (uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24;
}

// The low half comes first. The high half is widened before the shift, because a 32-bit value
// cannot be shifted by 32.
uint64_t Le64(const char *p) { return (uint64_t)Le32(p) | (uint64_t)Le32(p + 4) << 32; }

template <class T>
int Sign(T a, T b) {
    // Compares instead of subtracting, since a difference such as INT32_MIN - 1 would overflow.
    return a < b ? -1 : a > b ? 1 : 0;
}

// memcmp promises only the sign of its result, so it is brought to -1, 0 or 1 here.
int SignOf(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// The C library's base-10 reading of a text that need not end in a NUL:
// leading blanks and a sign allowed, stops at the first non-digit.
int64_t Decimal(const StrPtr &s) {
    char buf[64];
    // Leading blanks beyond the buffer would lose the number; skip them first.
    const char *p = s.Text();
    int left = s.Length();
    while (left > 0 && isspace((unsigned char)*p)) ++p, --left;
    // At most 63 characters are kept, which leaves room for the NUL that strtoll needs. A 64-bit
    // number takes no more than 20 characters with its sign, so only one padded with many zeros
    // could be cut.
    int n = left < (int)sizeof(buf) - 1 ? left : (int)sizeof(buf) - 1;
    memcpy(buf, p, (size_t)n);
    buf[n] = 0;
    // Text without digits gives 0, "12abc" gives 12, and a number out of range is clamped to the
    // nearest int64_t limit.
    return strtoll(buf, nullptr, 10);
}

// The value slot holds a StrBuf object itself, not a pointer to one, so it must have been
// constructed before this is used.
StrBuf &Buf(void *v) { return *(StrBuf *)v; }
const StrBuf &Buf(const void *v) { return *(const StrBuf *)v; }

// Length of a text value up to its first NUL.
int TextLen(const StrBuf &s) { return (int)strnlen(s.Text(), (size_t)s.Length()); }

}   // namespace

// --- int -------------------------------------------------------------------

const DbvTypeInt *DbvTypeInt::Get() {
    // Created on first use and never deleted, so the pointer stays valid even while static objects
    // are destroyed at exit. The language runs the initialization once even if threads arrive
    // together.
    static const DbvTypeInt *k = new DbvTypeInt;
    return k;
}
const DbvTypeIntR *DbvTypeIntR::Get() {
    static const DbvTypeIntR *k = new DbvTypeIntR;
    return k;
}

// The minimum is 0, not INT32_MIN; as Compare is signed, negative values sort before it.
void DbvTypeInt::SetMin(void *v) const { *(int32_t *)v = 0; }
void DbvTypeInt::SetMax(void *v) const { *(int32_t *)v = INT32_MAX; }
void DbvTypeInt::Marshal(StrBuf &b, const void *v) const { b.PutInt32(*(const int32_t *)v); }
void DbvTypeInt::Unmarshal(StrRef &c, void *v) const {
    // A message that is too short leaves both the value and the cursor as they were, and no error
    // is raised.
    if (c.Length() < 4) return;
    *(int32_t *)v = (int32_t)Le32(c.Text());
    c += 4;
}
void DbvTypeInt::Copy(void *t, const void *f) const { *(int32_t *)t = *(const int32_t *)f; }
// Keeps the low 32 bits: 4294967297 is stored as 1.
void DbvTypeInt::SetInt(void *v, int64_t i) const { *(int32_t *)v = (int32_t)i; }
int DbvTypeInt::GetInt(const void *v) const { return *(const int32_t *)v; }
int DbvTypeInt::Unpack(const char *p, void *v) const {
    *(int32_t *)v = (int32_t)Le32(p);
    return 4;
}
void DbvTypeInt::Pack(const void *v, StrBuf &b) const { b.PutInt32(*(const int32_t *)v); }
int DbvTypeInt::Compare(const void *a, const void *b) const { return Sign(*(const int32_t *)a, *(const int32_t *)b); }
// Packed numbers are little-endian, so a plain byte compare would misorder them: 256 is 00 01 00
// 00 and 1 is 01 00 00 00. They are decoded first, and as signed numbers.
int DbvTypeInt::ComparePacked(const char *a, const char *b) const { return Sign((int32_t)Le32(a), (int32_t)Le32(b)); }
void DbvTypeInt::SetFromStr(const StrPtr &s, void *v) const { *(int32_t *)v = (int32_t)Decimal(s); }
void DbvTypeInt::PutVar(const void *v, StrDict &d, const StrPtr &n) const { d.SetVar(n, StrNum(*(const int32_t *)v)); }
void DbvTypeInt::JournalPut(const void *v, DbJournal &w) const { w.WriteInt(*(const int32_t *)v); }
int DbvTypeInt::JournalGet(DbJournal &r, void *v, Error *e) const {
    // Read into a local first, so a failed read leaves the stored value untouched.
    int i = 0;
    if (!r.ReadInt(i, e)) return 0;
    *(int32_t *)v = i;
    return 1;
}

// --- int8 ------------------------------------------------------------------

const DbvTypeInt8 *DbvTypeInt8::Get() {
    static const DbvTypeInt8 *k = new DbvTypeInt8;
    return k;
}

void DbvTypeInt8::SetMin(void *v) const { *(uint8_t *)v = 0; }
void DbvTypeInt8::SetMax(void *v) const { *(uint8_t *)v = 255; }
// Takes four bytes in a message although Pack writes one, so the two forms cannot be exchanged.
void DbvTypeInt8::Marshal(StrBuf &b, const void *v) const { b.PutInt32(*(const uint8_t *)v); }
void DbvTypeInt8::Unmarshal(StrRef &c, void *v) const {
    if (c.Length() < 4) return;
    *(uint8_t *)v = (uint8_t)Le32(c.Text());
    c += 4;
}
void DbvTypeInt8::Copy(void *t, const void *f) const { *(uint8_t *)t = *(const uint8_t *)f; }
// Keeps the low byte: 300 is stored as 44 and -1 as 255. Numbers from text, messages and the
// journal are narrowed in the same way.
void DbvTypeInt8::SetInt(void *v, int64_t i) const { *(uint8_t *)v = (uint8_t)i; }
int DbvTypeInt8::GetInt(const void *v) const { return *(const uint8_t *)v; }
int DbvTypeInt8::Unpack(const char *p, void *v) const {
    *(uint8_t *)v = (uint8_t)*p;
    return 1;
}
void DbvTypeInt8::Pack(const void *v, StrBuf &b) const { b.Extend((char)*(const uint8_t *)v); }
int DbvTypeInt8::Compare(const void *a, const void *b) const {
    // Both operands are 0 to 255, so the difference cannot overflow. The result runs from -255 to
    // 255, and callers may rely only on its sign.
    return (int)*(const uint8_t *)a - (int)*(const uint8_t *)b;
}
// Without the cast to uint8_t a byte of 0x80 or more could count as negative where char is signed,
// and would sort before the small values.
int DbvTypeInt8::ComparePacked(const char *a, const char *b) const { return (int)(uint8_t)*a - (int)(uint8_t)*b; }
void DbvTypeInt8::SetFromStr(const StrPtr &s, void *v) const { *(uint8_t *)v = (uint8_t)Decimal(s); }
void DbvTypeInt8::PutVar(const void *v, StrDict &d, const StrPtr &n) const {
    d.SetVar(n, StrNum((int)*(const uint8_t *)v));
}
void DbvTypeInt8::JournalPut(const void *v, DbJournal &w) const { w.WriteInt(*(const uint8_t *)v); }
int DbvTypeInt8::JournalGet(DbJournal &r, void *v, Error *e) const {
    int i = 0;
    if (!r.ReadInt(i, e)) return 0;
    *(uint8_t *)v = (uint8_t)i;
    return 1;
}

// --- int64 -----------------------------------------------------------------

const DbvTypeInt64 *DbvTypeInt64::Get() {
    static const DbvTypeInt64 *k = new DbvTypeInt64;
    return k;
}

void DbvTypeInt64::SetMin(void *v) const { *(int64_t *)v = 0; }
void DbvTypeInt64::SetMax(void *v) const { *(int64_t *)v = INT64_MAX; }
void DbvTypeInt64::Marshal(StrBuf &b, const void *v) const { b.PutInt64(*(const int64_t *)v); }
void DbvTypeInt64::Unmarshal(StrRef &c, void *v) const {
    if (c.Length() < 8) return;
    *(int64_t *)v = (int64_t)Le64(c.Text());
    c += 8;
}
void DbvTypeInt64::Copy(void *t, const void *f) const { *(int64_t *)t = *(const int64_t *)f; }
void DbvTypeInt64::SetInt(void *v, int64_t i) const { *(int64_t *)v = i; }
// Only the low 32 bits survive: 4294967301, which is 2^32 + 5, gives 5.
int DbvTypeInt64::GetInt(const void *v) const { return (int)(uint32_t)(uint64_t) * (const int64_t *)v; }
int DbvTypeInt64::Unpack(const char *p, void *v) const {
    *(int64_t *)v = (int64_t)Le64(p);
    return 8;
}
void DbvTypeInt64::Pack(const void *v, StrBuf &b) const { b.PutInt64(*(const int64_t *)v); }
int DbvTypeInt64::Compare(const void *a, const void *b) const { return Sign(*(const int64_t *)a, *(const int64_t *)b); }
int DbvTypeInt64::ComparePacked(const char *a, const char *b) const { return Sign((int64_t)Le64(a), (int64_t)Le64(b)); }
void DbvTypeInt64::SetFromStr(const StrPtr &s, void *v) const { *(int64_t *)v = Decimal(s); }
void DbvTypeInt64::PutVar(const void *v, StrDict &d, const StrPtr &n) const {
    d.SetVar(n, StrNum(*(const int64_t *)v));
}
void DbvTypeInt64::JournalPut(const void *v, DbJournal &w) const { w.WriteInt64(*(const int64_t *)v); }
int DbvTypeInt64::JournalGet(DbJournal &r, void *v, Error *e) const {
    int64_t i = 0;
    if (!r.ReadInt64(i, e)) return 0;
    *(int64_t *)v = i;
    return 1;
}

// --- octet, octet20 --------------------------------------------------------

const DbvTypeOctet *DbvTypeOctet::Get() {
    static const DbvTypeOctet *k = new DbvTypeOctet;
    return k;
}
const DbvTypeOctet20 *DbvTypeOctet20::Get() {
    static const DbvTypeOctet20 *k = new DbvTypeOctet20;
    return k;
}

void DbvTypeOctet::SetMin(void *v) const { memset(v, 0, (size_t)Width()); }
// memcmp treats bytes as unsigned, so no value of this width sorts above a run of 0xFF.
void DbvTypeOctet::SetMax(void *v) const { memset(v, 0xff, (size_t)Width()); }
void DbvTypeOctet::Marshal(StrBuf &b, const void *v) const { b.Append((const char *)v, Width()); }
void DbvTypeOctet::Unmarshal(StrRef &c, void *v) const {
    // n is limited to what the message still holds, so the copy and the cursor both stop at its
    // end.
    int n = c.Length() < Width() ? c.Length() : Width();
    memcpy(v, c.Text(), (size_t)n);
    c += n;
}
// memmove permits the target and the source to be the same slot.
void DbvTypeOctet::Copy(void *t, const void *f) const { memmove(t, f, (size_t)Width()); }
int DbvTypeOctet::Unpack(const char *p, void *v) const {
    memcpy(v, p, (size_t)Width());
    return Width();
}
void DbvTypeOctet::Pack(const void *v, StrBuf &b) const { b.Append((const char *)v, Width()); }
int DbvTypeOctet::Compare(const void *a, const void *b) const { return SignOf(memcmp(a, b, (size_t)Width())); }
int DbvTypeOctet::ComparePacked(const char *a, const char *b) const { return SignOf(memcmp(a, b, (size_t)Width())); }
void DbvTypeOctet::SetFromStr(const StrPtr &s, void *v) const {
    // Clearing first leaves zero bytes behind a text shorter than the width; a longer one is cut
    // to the width.
    memset(v, 0, (size_t)Width());
    memcpy(v, s.Text(), (size_t)(s.Length() < Width() ? s.Length() : Width()));
}
void DbvTypeOctet::PutVar(const void *v, StrDict &d, const StrPtr &n) const {
    // The length is passed explicitly because the bytes may include zeros.
    d.SetVar(n, StrRef((const char *)v, Width()));
}
void DbvTypeOctet::JournalPut(const void *v, DbJournal &w) const { w.WriteOctets((const char *)v, Width()); }
int DbvTypeOctet::JournalGet(DbJournal &r, void *v, Error *e) const { return r.ReadOctets((char *)v, Width(), e); }

// --- octets ----------------------------------------------------------------

const DbvTypeOctets *DbvTypeOctets::Get() {
    static const DbvTypeOctets *k = new DbvTypeOctets;
    return k;
}

void DbvTypeOctets::SetMin(void *v) const { Buf(v).Clear(); }
// The byte 0xFF does not occur in UTF-8 text, so such text sorts below this value in packed order.
// A longer value that begins with 0xFF would sort above it.
void DbvTypeOctets::SetMax(void *v) const { Buf(v).Set("\xff", 1); }
// The slot is raw memory until placement new starts the StrBuf there. Destruct ends that object
// but does not free the slot, which belongs to the record.
void DbvTypeOctets::Construct(void *v) const { new (v) StrBuf; }
void DbvTypeOctets::Destruct(void *v) const { Buf(v).~StrBuf(); }
void DbvTypeOctets::Marshal(StrBuf &b, const void *v) const { b.PutString(Buf(v)); }
void DbvTypeOctets::Unmarshal(StrRef &c, void *v) const {
    if (c.Length() < 4) return;
    uint32_t n = Le32(c.Text());
    c += 4;
    // A length past the end is cut: n = 100 with 6 bytes left takes 6. The unsigned compare also
    // catches a length with its top bit set, which would be negative as an int.
    if (n > (uint32_t)c.Length()) n = (uint32_t)c.Length();
    Buf(v).Set(c.Text(), (int)n);
    c += (int)n;
}
void DbvTypeOctets::Copy(void *t, const void *f) const {
    // Equal text pointers mean a value copied onto itself, which needs no work and would set a
    // buffer from its own memory.
    if (Buf(t).Text() != Buf(f).Text()) Buf(t).Set(Buf(f));
}
int DbvTypeOctets::Unpack(const char *p, void *v) const {
    uint32_t n = Le32(p);
    Buf(v).Set(p + 4, (int)n);
    return (int)n + 4;
}
void DbvTypeOctets::Pack(const void *v, StrBuf &b) const { b.PutString(Buf(v)); }
int DbvTypeOctets::Compare(const void *a, const void *b) const { return SignOf(Buf(a).Compare(Buf(b))); }
int DbvTypeOctets::PackedSize(const char *p) const {
    uint32_t n = Le32(p);
    // Returns -1 when the total would not fit an int. The largest accepted n, INT32_MAX - 4, gives
    // exactly INT32_MAX.
    return n > (uint32_t)INT32_MAX - 4 ? -1 : (int)n + 4;
}
int DbvTypeOctets::ComparePacked(const char *a, const char *b) const {
    uint32_t na = Le32(a), nb = Le32(b);
    uint32_t n = na < nb ? na : nb;
    // The shared length is compared first and the lengths break a tie, so "ab" sorts before "abc"
    // and an empty value before all others.
    int c = n ? memcmp(a + 4, b + 4, n) : 0;
    return c ? SignOf(c) : Sign(na, nb);
}
void DbvTypeOctets::SetFromStr(const StrPtr &s, void *v) const { Buf(v).Set(s); }
void DbvTypeOctets::PutVar(const void *v, StrDict &d, const StrPtr &n) const { d.SetVar(n, Buf(v)); }
void DbvTypeOctets::JournalPut(const void *v, DbJournal &w) const {
    const StrBuf &s = Buf(v);
    w.WriteInt(s.Length());
    // An empty value is written as its count alone. JournalGet matches this by reading no octets
    // after a 0; the two must change together.
    if (s.Length()) w.WriteOctets(s.Text(), s.Length());
}
int DbvTypeOctets::JournalGet(DbJournal &r, void *v, Error *e) const {
    StrBuf &s = Buf(v);
    // Cleared before reading, so a missing or negative length leaves an empty value instead of the
    // old one.
    s.Clear();
    int n = 0;
    if (!r.ReadInt(n, e)) return 0;
    // A negative count is reported with its journal line before it can be used as a size.
    if (n < 0) {
        e->Set(MsgJournal::BadLength) << r.Line() << n;
        return 0;
    }
    return n == 0 ? 1 : r.ReadOctets(s, n, e);
}

// --- text ------------------------------------------------------------------

const DbvTypeText *DbvTypeText::Get() {
    static const DbvTypeText *k = new DbvTypeText;
    return k;
}

int DbvTypeText::Unpack(const char *p, void *v) const {
    int n = (int)strlen(p);
    Buf(v).Set(p, n);
    // The count includes the closing NUL, so "abc" takes 4 bytes and the next column starts right
    // after it.
    return n + 1;
}
void DbvTypeText::Pack(const void *v, StrBuf &b) const {
    const StrBuf &s = Buf(v);
    // Only the text before the first NUL is packed. An embedded NUL would end the value early for
    // Unpack, and the next column would be read from the leftover bytes.
    b.Append(s.Text(), TextLen(s));
    b.Extend('\0');
}
// strcmp stops at the first NUL, so anything after it is ignored here just as it is in the packed
// form.
int DbvTypeText::Compare(const void *a, const void *b) const { return strcmp(Buf(a).Text(), Buf(b).Text()); }
int DbvTypeText::CompareNatural(const void *a, const void *b) const {
    return DbvCompareNatural(Buf(a).Text(), Buf(b).Text());
}
int DbvTypeText::CompareFolded(const void *a, const void *b) const {
    return StrPtr::CCompare(Buf(a).Text(), Buf(b).Text());
}
int DbvTypeText::PrefixCompare(const StrPtr &pre, const void *v) const {
    // The result is 0 when the value begins with pre. Only pre.Length() characters count, so an
    // empty pre matches every value.
    return strncmp(pre.Text(), Buf(v).Text(), (size_t)pre.Length());
}
int DbvTypeText::PrefixCompareExact(const StrPtr &pre, const void *v) const {
    // Does the same as PrefixCompare for this kind; the key kind has a PrefixCompare of its own,
    // built on SCompareN.
    return strncmp(pre.Text(), Buf(v).Text(), (size_t)pre.Length());
}
int DbvTypeText::PackedSize(const char *p) const { return (int)strlen(p) + 1; }
int DbvTypeText::ComparePacked(const char *a, const char *b) const { return strcmp(a, b); }
void DbvTypeText::JournalPut(const void *v, DbJournal &w) const { w.WriteString(Buf(v)); }
int DbvTypeText::JournalGet(DbJournal &r, void *v, Error *e) const { return r.ReadString(Buf(v), e); }

// --- key -------------------------------------------------------------------

const DbvTypeKey *DbvTypeKey::Get() {
    static const DbvTypeKey *k = new DbvTypeKey;
    return k;
}

int DbvTypeKey::Compare(const void *a, const void *b) const {
    const StrBuf &x = Buf(a), &y = Buf(b);
    // Both lengths are cut at the first NUL, so that comparing values agrees with ComparePacked,
    // where the text ends there too.
    return StrPtr::SCompare(StrRef(x.Text(), TextLen(x)), StrRef(y.Text(), TextLen(y)));
}
int DbvTypeKey::PrefixCompare(const StrPtr &pre, const void *v) const {
    const StrBuf &s = Buf(v);
    return StrPtr::SCompareN(pre, StrRef(s.Text(), TextLen(s)));
}
int DbvTypeKey::ComparePacked(const char *a, const char *b) const { return StrPtr::SCompare(a, b); }

// --- RCS -------------------------------------------------------------------

const DbvTypeRCS *DbvTypeRCS::Get() {
    static const DbvTypeRCS *k = new DbvTypeRCS;
    return k;
}

namespace {

// Position of the last "." scanning back from the end; position 0 is never
// examined. -1 when there is none.
int LastDot(const StrBuf &s) {
    for (int i = TextLen(s) - 1; i > 0; --i)
        if (s.Text()[i] == '.') return i;
    return -1;
}

}   // namespace

int DbvTypeRCS::Compare(const void *a, const void *b) const {
    const StrBuf &x = Buf(a), &y = Buf(b);
    if (LastDot(x) == 1 && LastDot(y) == 1) {
        // Texts of the form 1.N: the numbers after the dot decide. The
        // sign, not the difference, so far-apart numbers cannot overflow.
        long p = strtol(x.Text() + 2, nullptr, 10), q = strtol(y.Text() + 2, nullptr, 10);
        return Sign(p, q);
    }
    return DbvTypeKey::Compare(a, b);
}

// --- natural order ---------------------------------------------------------

namespace {

// isspace is asked only about ASCII, so the locale cannot turn part of a UTF-8 character into a
// blank.
bool Space(unsigned char c) { return c < 0x80 && isspace(c); }
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Only A to Z are folded; all other bytes compare by their own value, whatever the locale.
unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c; }

// Digit runs compared digit by digit from the left; 0 when neither decides
// before both runs end.
int LeftAligned(const unsigned char *a, const unsigned char *b) {
    for (;; ++a, ++b) {
        bool da = Digit(*a), db = Digit(*b);
        // Reached only if the digits so far were equal, so 0 means two identical runs. 05 against
        // 5 is decided at once, as 0 < 5; 01 against 012 is decided when the first run ends,
        // giving -1.
        if (!da && !db) return 0;
        if (!da) return -1;
        if (!db) return 1;
        if (*a != *b) return *a < *b ? -1 : 1;
    }
}

// The longer run is larger; with equal lengths the first differing digit.
int RightAligned(const unsigned char *a, const unsigned char *b) {
    // bias remembers the first difference but counts only if both runs end together. For 19
    // against 123, 9 > 2 sets bias to 1, then the first run ends and -1 is returned, as 19 is the
    // smaller number.
    int bias = 0;
    for (;; ++a, ++b) {
        bool da = Digit(*a), db = Digit(*b);
        if (!da && !db) return bias;
        if (!da) return -1;
        if (!db) return 1;
        if (!bias && *a != *b) bias = *a < *b ? -1 : 1;
    }
}

}   // namespace

// Walks both texts together, comparing digit runs as units and other characters one by one, so
// "file9" sorts before "file10". Blanks are skipped wherever they stand and ASCII case is ignored,
// so 0 does not mean the texts are identical: "a B" equals "ab". Both texts must end in a NUL.
int DbvCompareNatural(const char *sa, const char *sb) {
    const unsigned char *a = (const unsigned char *)sa, *b = (const unsigned char *)sb;
    for (;;) {
        while (Space(*a)) ++a;
        while (Space(*b)) ++b;
        // If only one text has ended, the byte compare below decides, since its NUL is lower than
        // any other byte. The loop therefore never steps past an end.
        if (!*a && !*b) return 0;
        if (Digit(*a) && Digit(*b)) {
            // A leading zero on either side makes the runs compare like decimal fractions, so 1.05
            // comes before 1.5. Otherwise they compare by size.
            int r = (*a == '0' || *b == '0') ? LeftAligned(a, b) : RightAligned(a, b);
            if (r) return r;
            // No decision: the two runs are the same digits. Stepping a byte
            // at a time would compare every remaining suffix again and
            // again (quadratic in the run length) to the same end.
            while (Digit(*a)) ++a, ++b;
            continue;
        }
        unsigned char ca = Fold(*a), cb = Fold(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++a, ++b;
    }
}
