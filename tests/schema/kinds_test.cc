// The value kinds: one case table per operation family, from the kinds'
// edge cases (packed forms exact, orders in memory and packed, journal and
// transfer forms).
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "db/journal.h"
#include "schema/dbvtypes.h"
#include "support/strdict.h"

namespace {

// A value of any kind in aligned storage, constructed and destructed.
struct Val {
    const DbvType *t;
    // Zero-filled so that a test can see whether a kind writes past its own width. The widest
    // fixed kind used here, octet20, takes 20 of the 32 bytes.
    alignas(16) unsigned char mem[32] = {};
    explicit Val(const DbvType *k) : t(k) { t->Construct(mem); }
    // A copy would duplicate the raw bytes of mem, and both destructors would then destruct the
    // same contents.
    Val(const Val &) = delete;
    ~Val() { t->Destruct(mem); }
    void *p() { return mem; }
};

// Parses through the kind itself, so the case tables can give every value as plain text, whatever
// its type.
void SetText(Val &v, const char *s) { v.t->SetFromStr(StrRef(s), v.p()); }

// Packs into an empty buffer, so the length of the result is the packed size of this one value.
// The bytes can include zeros, so callers go by Length rather than by a terminator.
StrBuf Packed(const DbvType *t, void *v) {
    StrBuf b;
    t->Pack(v, b);
    return b;
}

StrBuf Hex(const StrPtr &s) {
    static const char d[] = "0123456789abcdef";
    StrBuf o;
    for (int i = 0; i < s.Length(); ++i) {
        if (i) o.Extend(' ');
        // High half first, then low: 0xfe becomes "fe". The index is only in range while s[i]
        // yields an unsigned byte.
        o.Extend(d[s[i] >> 4]);
        o.Extend(d[s[i] & 15]);
    }
    return o;
}

// Reduces a comparison result to -1, 0 or 1, because kinds may return any magnitude; int8, for
// one, returns the byte difference.
int Sgn(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Sets the case folding mode shared by all strings for one scope. The old mode is read before the
// new one is set and comes back on every way out, so no later test inherits the change.
class CaseMode {
public:
    explicit CaseMode(int m) : old(StrPtr::CaseFolding()) { StrPtr::SetCaseFolding(m); }
    ~CaseMode() { StrPtr::SetCaseFolding(old); }

private:
    int old;
};

}   // namespace

TEST(Kinds, SharedInstancesWidthsAndNames) {
    struct Row {
        const DbvType *t;
        const char *name;
        int width;
        // Alignment minus one: 3 means a four-byte boundary, 0 means the value may sit at any
        // address.
        int mask;
        const char *fmt;
        int isString;
    };
    const Row rows[] = {
        // clang-format off
        {DbvTypeInt::Get(), "int", 4, 3, "integer", 0},
        {DbvTypeIntR::Get(), "intr", 4, 3, "integer", 0},
        {DbvTypeInt8::Get(), "int8", 1, 0, "integer", 0},
        {DbvTypeInt64::Get(), "int64", 8, (int)alignof(int64_t) - 1, "integer", 0},
        {DbvTypeOctet::Get(), "octet", 16, 0, "hex", 0},
        {DbvTypeOctet20::Get(), "octet20", 20, 0, "hex", 0},
        {DbvTypeOctets::Get(), "octets", (int)sizeof(StrBuf), (int)alignof(StrBuf) - 1, "hex", 0},
        {DbvTypeText::Get(), "text", (int)sizeof(StrBuf), (int)alignof(StrBuf) - 1, "string", 1},
        {DbvTypeKey::Get(), "key", (int)sizeof(StrBuf), (int)alignof(StrBuf) - 1, "string", 1},
        {DbvTypeRCS::Get(), "RCS", (int)sizeof(StrBuf), (int)alignof(StrBuf) - 1, "string", 1},
        // clang-format on
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(r.t->Name(), r.name);
        EXPECT_STREQ(r.t->DmType(), r.name);
        EXPECT_EQ(r.t->Width(), r.width);
        EXPECT_EQ(r.t->AlignMask(), r.mask);
        EXPECT_STREQ(r.t->FmtKind(), r.fmt);
        EXPECT_EQ(r.t->IsString(), r.isString);
    }
    // Repeated Get calls must give the same object, so a kind can be identified by its pointer.
    // The casts on the next line bring two different classes to their common base, so that their
    // pointers can be compared.
    EXPECT_EQ(DbvTypeInt::Get(), DbvTypeInt::Get());
    EXPECT_NE((const DbvType *)DbvTypeInt::Get(), (const DbvType *)DbvTypeIntR::Get());
}

// Orders in memory (Compare) and packed (ComparePacked), by sign.
TEST(Kinds, Compare) {
    struct Case {
        const DbvType *t;
        const char *a;
        const char *b;
        // Expected signs, kept apart because RCS orders differently in the two forms. For "1.10"
        // and "1.9" memory order compares 10 with 9 and gives 1, while the packed texts first
        // differ at '1' against '9' and give -1.
        int mem;
        int packed;
        const char *why;
    };
    const Case cases[] = {
        // clang-format off
        {DbvTypeInt::Get(), "2147483647", "-1", 1, 1, "far apart, opposite signs: no overflow"},
        {DbvTypeInt::Get(), "-2147483648", "1", -1, -1, "lowest against positive"},
        {DbvTypeInt::Get(), "-5", "3", -1, -1, "negative first"},
        {DbvTypeInt::Get(), "42", "42", 0, 0, "equal"},
        {DbvTypeInt8::Get(), "200", "100", 1, 1, "unsigned bytes"},
        {DbvTypeInt8::Get(), "1", "255", -1, -1, "255 is the highest byte"},
        {DbvTypeInt64::Get(), "9223372036854775807", "-9223372036854775808", 1, 1, "extremes"},
        {DbvTypeInt64::Get(), "4294967296", "4294967295", 1, 1, "high word decides"},
        {DbvTypeInt64::Get(), "-1", "0", -1, -1, "signed"},
        {DbvTypeRCS::Get(), "1.10", "1.9", 1, -1, "revision order in memory, text order packed"},
        {DbvTypeRCS::Get(), "1.5", "2.5", 0, -1, "only the number after the dot counts"},
        {DbvTypeRCS::Get(), "1.2.1.1", "1.3", -1, -1, "branch revisions compare as text"},
        {DbvTypeText::Get(), "a", "b", -1, -1, "byte order"},
        {DbvTypeText::Get(), "\xe9", "z", 1, 1, "unsigned bytes"},
        {DbvTypeText::Get(), "ABC", "abc", -1, -1, "exact case"},
        {DbvTypeOctets::Get(), "ab", "abc", -1, -1, "prefix first"},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Val a(c.t), b(c.t);
        SetText(a, c.a);
        SetText(b, c.b);
        EXPECT_EQ(Sgn(c.t->Compare(a.p(), b.p())), c.mem);
        // Swapping the operands must flip the sign, and equal values must stay equal, or sorting
        // by this kind would be inconsistent.
        EXPECT_EQ(Sgn(c.t->Compare(b.p(), a.p())), -c.mem);
        StrBuf pa = Packed(c.t, a.p()), pb = Packed(c.t, b.p());
        EXPECT_EQ(Sgn(c.t->ComparePacked(pa.Text(), pb.Text())), c.packed);
    }
    // The byte difference itself for int8.
    Val a(DbvTypeInt8::Get()), b(DbvTypeInt8::Get());
    SetText(a, "200");
    SetText(b, "100");
    // Checked without Sgn: 200 - 100 is 100. Reading the bytes as signed would turn 200 into -56
    // and give -156.
    EXPECT_EQ(DbvTypeInt8::Get()->Compare(a.p(), b.p()), 100);
}

TEST(Kinds, KeyOrderFollowsCaseMode) {
    const DbvType *k = DbvTypeKey::Get();
    Val a(k), b(k);
    SetText(a, "ABC");
    SetText(b, "abc");
    // Packed once, before either mode is set. Both blocks below compare the same bytes, so the
    // mode has to take effect in the comparison and not in the packing.
    StrBuf pa = Packed(k, a.p()), pb = Packed(k, b.p());
    {
        CaseMode m(0);
        EXPECT_LT(k->Compare(a.p(), b.p()), 0);
        EXPECT_LT(k->ComparePacked(pa.Text(), pb.Text()), 0);
    }
    {
        CaseMode m(1);
        EXPECT_EQ(k->Compare(a.p(), b.p()), 0);
        EXPECT_EQ(k->ComparePacked(pa.Text(), pb.Text()), 0);
        // Only as many characters as the prefix has are compared, so "ab" matches "abc". The exact
        // variant further down still tells "AB" from "ab" while folding is on.
        EXPECT_EQ(k->PrefixCompare(StrRef("ab"), b.p()), 0);
        EXPECT_EQ(k->PrefixCompare(StrRef("AB"), b.p()), 0);
        EXPECT_NE(k->PrefixCompareExact(StrRef("AB"), b.p()), 0);
    }
    // Text ignores the case mode; folded order ignores case always.
    CaseMode m(1);
    const DbvType *t = DbvTypeText::Get();
    Val x(t), y(t);
    SetText(x, "ABC");
    SetText(y, "abd");
    EXPECT_LT(t->Compare(x.p(), y.p()), 0);
    EXPECT_LT(t->CompareFolded(x.p(), y.p()), 0);
    SetText(y, "abc");
    EXPECT_EQ(t->CompareFolded(x.p(), y.p()), 0);
    // The int kind is handed text storage here and must answer equal without ordering it.
    EXPECT_EQ(DbvTypeInt::Get()->CompareFolded(x.p(), y.p()), 0);
}

TEST(Kinds, NaturalOrder) {
    struct Case {
        const char *a, *b;
        int want;
    };
    // Covers the separate rules: runs without a leading zero compare as numbers (9 before 10), a
    // leading zero switches to digit by digit (so "x01" precedes "x1"), white space is skipped and
    // letter case is folded.
    const Case cases[] = {
        // clang-format off
        {"file9", "file10", -1},
        {"file10", "file9", 1},
        {"a 1", "a1", 0},
        {"x01", "x1", -1},
        {"ABC", "abc", 0},
        {"v2.10", "v2.9", 1},
        {"", "", 0},
        {"a", "", 1},
        {"  b", "b", 0},
        // clang-format on
    };
    for (const DbvType *t : {(const DbvType *)DbvTypeText::Get(), (const DbvType *)DbvTypeKey::Get(),
                             (const DbvType *)DbvTypeRCS::Get()}) {
        for (const Case &c : cases) {
            SCOPED_TRACE((StrBuf(t->Name()) << ": " << c.a << " vs " << c.b).Text());
            Val a(t), b(t);
            SetText(a, c.a);
            SetText(b, c.b);
            EXPECT_EQ(Sgn(t->CompareNatural(a.p(), b.p())), c.want);
        }
    }
}

namespace {

// The natural order step by step as written: one byte advanced after a digit
// run that decides nothing.
int NaturalByBytes(const unsigned char *a, const unsigned char *b) {
    // isspace depends on the locale for bytes from 0x80 up, so those are ruled out first and never
    // count as space.
    auto space = [](unsigned char c) { return c < 0x80 && isspace(c); };
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; };
    for (;;) {
        while (space(*a)) ++a;
        while (space(*b)) ++b;
        // When just one text has ended, its zero byte is lower than anything left in the other, so
        // the byte comparison below puts the shorter text first. The pointers therefore never step
        // past a terminator.
        if (!*a && !*b) return 0;
        if (digit(*a) && digit(*b)) {
            const unsigned char *x = a, *y = b;
            int r = 0;
            // With a leading zero on either side the runs compare from the left like decimal
            // fractions: the first differing digit decides, and if there is none the shorter run
            // comes first.
            if (*a == '0' || *b == '0') {
                for (;; ++x, ++y) {
                    if (!digit(*x) && !digit(*y)) break;
                    if (!digit(*x)) {
                        r = -1;
                        break;
                    }
                    if (!digit(*y)) {
                        r = 1;
                        break;
                    }
                    if (*x != *y) {
                        r = *x < *y ? -1 : 1;
                        break;
                    }
                }
            } else {
                // Without leading zeros the longer run is the larger number, so the first
                // differing digit is only remembered and counts if both runs end together. For 99
                // against 100 bias becomes 1, but the first run ends earlier and the result is -1.
                int bias = 0;
                for (;; ++x, ++y) {
                    if (!digit(*x) && !digit(*y)) {
                        r = bias;
                        break;
                    }
                    if (!digit(*x)) {
                        r = -1;
                        break;
                    }
                    if (!digit(*y)) {
                        r = 1;
                        break;
                    }
                    if (!bias && *x != *y) bias = *x < *y ? -1 : 1;
                }
            }
            // Equal runs fall through to the byte step, which moves one digit on and compares the
            // rest of the run again. That costs time but cannot change the result, since the tails
            // are equal too.
            if (r) return r;
        }
        unsigned char ca = fold(*a), cb = fold(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++a, ++b;
    }
}

}   // namespace

TEST(Kinds, NaturalOrderAsWrittenOnRandomTexts) {
    // Few characters, so that random pairs often share prefixes and reach the digit rules. The
    // zero is listed twice to make leading zeros more frequent.
    const char alphabet[] = "0012 9aAb";
    unsigned seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing pair comes up again on every
    // run. The low bits of such a generator repeat quickly, hence the shift.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int n = 0; n < 20000; ++n) {
        char a[10], b[10];
        for (char *t : {a, b}) {
            // Lengths run from 0 to 8, so the text and its terminator fit the ten bytes.
            int len = (int)(next() % 9);
            for (int i = 0; i < len; ++i) t[i] = alphabet[next() % (sizeof alphabet - 1)];
            t[len] = 0;
        }
        ASSERT_EQ(Sgn(DbvCompareNatural(a, b)), NaturalByBytes((const unsigned char *)a, (const unsigned char *)b))
            << "'" << a << "' vs '" << b << "'";
    }
}

// Long equal digit runs are passed once, not rescanned from every byte.
TEST(Kinds, NaturalOrderLongDigitRuns) {
    // The first digit selects the rule: "1" compares the runs as numbers, "0" digit by digit.
    for (const char *lead : {"1", "0"}) {
        // The run has 200001 digits. Comparing it again from each byte would take about 20 billion
        // digit steps, so a quadratic implementation shows up as a test that hardly ends.
        std::string run = lead + std::string(200000, '7');
        EXPECT_EQ(DbvCompareNatural((run + "a").c_str(), (run + "b").c_str()), -1) << lead;
        EXPECT_EQ(DbvCompareNatural((run + " x").c_str(), (run + "x").c_str()), 0) << lead;
        EXPECT_EQ(DbvCompareNatural((run + "8").c_str(), (run + "7").c_str()), 1) << lead;
    }
}

// Packed forms byte for byte, and Unpack reading exactly them back.
TEST(Kinds, PackedForms) {
    struct Case {
        const DbvType *t;
        const char *value;
        const char *hex;
    };
    // Integers are stored low byte first: 4294967296 is 2 to the 32nd, so only the fifth byte is
    // set. Text ends in a zero byte, octets carry a four-byte length in front, and octet is filled
    // with zeros to 16 bytes.
    const Case cases[] = {
        // clang-format off
        {DbvTypeInt::Get(), "-2", "fe ff ff ff"},
        {DbvTypeInt8::Get(), "255", "ff"},
        {DbvTypeInt64::Get(), "4294967296", "00 00 00 00 01 00 00 00"},
        {DbvTypeText::Get(), "ab", "61 62 00"},
        {DbvTypeKey::Get(), "", "00"},
        {DbvTypeOctets::Get(), "abc", "03 00 00 00 61 62 63"},
        {DbvTypeOctet::Get(), "xy", "78 79 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((StrBuf(c.t->Name()) << " " << c.value).Text());
        Val v(c.t), w(c.t);
        SetText(v, c.value);
        StrBuf p = Packed(c.t, v.p());
        EXPECT_STREQ(Hex(p).Text(), c.hex);
        // The size must be found from the packed bytes alone, for example 4 + 3 = 7 for the octets
        // "abc".
        EXPECT_EQ(c.t->PackedSize(p.Text()), p.Length());
        EXPECT_EQ(c.t->Unpack(p.Text(), w.p()), p.Length());
        EXPECT_EQ(c.t->Compare(v.p(), w.p()), 0);
    }
}

TEST(Kinds, LowestAndHighest) {
    // The lowest int is 0, so a key position of lowest values starts after
    // every negative key.
    Val lo(DbvTypeInt::Get()), neg(DbvTypeInt::Get()), hi(DbvTypeInt::Get());
    DbvTypeInt::Get()->SetMin(lo.p());
    DbvTypeInt::Get()->SetMax(hi.p());
    SetText(neg, "-7");
    EXPECT_GT(DbvTypeInt::Get()->Compare(lo.p(), neg.p()), 0);
    EXPECT_EQ(DbvTypeInt::Get()->GetInt(hi.p()), INT32_MAX);
    EXPECT_GT(DbvTypeInt::Get()->Compare(hi.p(), neg.p()), 0);

    Val t(DbvTypeText::Get()), any(DbvTypeText::Get());
    DbvTypeText::Get()->SetMax(t.p());
    SetText(any, "zzz~");
    EXPECT_GT(DbvTypeText::Get()->Compare(t.p(), any.p()), 0);
    // One byte is enough for the highest text, because order is decided at the first differing
    // byte and this one exceeds 'z'.
    EXPECT_EQ(DbvTypeText::Get()->GetStrBuf(t.p())->Length(), 1);

    Val o(DbvTypeOctet20::Get());
    DbvTypeOctet20::Get()->SetMax(o.p());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(o.mem[i], 0xff);
    // The byte just after the 20 must still hold the zero that Val put there, which shows that
    // SetMax stays within the width.
    EXPECT_EQ(o.mem[20], 0);
}

TEST(Kinds, IntegerSetAndGet) {
    Val b(DbvTypeInt8::Get()), w(DbvTypeInt64::Get()), i(DbvTypeInt::Get());
    // 0x1ff is 511; only the low byte 0xff is kept, and it reads back unsigned as 255.
    DbvTypeInt8::Get()->SetInt(b.p(), 0x1ff);
    EXPECT_EQ(DbvTypeInt8::Get()->GetInt(b.p()), 255);
    DbvTypeInt64::Get()->SetInt(w.p(), -3);
    // Read straight from storage, since GetInt returns only 32 bits and could not show a lost high
    // word.
    EXPECT_EQ(*(int64_t *)w.p(), -3);
    SetText(w, "4294967301");
    EXPECT_EQ(*(int64_t *)w.p(), 4294967301LL);
    EXPECT_EQ(DbvTypeInt64::Get()->GetInt(w.p()), 5);   // the low 32 bits
    // Leading spaces are skipped and parsing stops at the first non-digit. Text without a number
    // sets 0, so the -12 does not survive the next SetText.
    SetText(i, "  -12abc");
    EXPECT_EQ(DbvTypeInt::Get()->GetInt(i.p()), -12);
    SetText(i, "x");
    EXPECT_EQ(DbvTypeInt::Get()->GetInt(i.p()), 0);
    EXPECT_EQ(DbvTypeText::Get()->GetInt(i.p()), 0);
    EXPECT_EQ(DbvTypeInt::Get()->GetStrBuf(i.p()), nullptr);
}

// The binary transfer form between servers.
TEST(Kinds, Marshal) {
    struct Case {
        const DbvType *t;
        const char *value;
        const char *hex;
    };
    // Unlike the packed form, int8 is widened to four bytes, and text has a length in front
    // instead of a zero byte at the end.
    const Case cases[] = {
        // clang-format off
        {DbvTypeInt8::Get(), "7", "07 00 00 00"},
        {DbvTypeInt::Get(), "258", "02 01 00 00"},
        {DbvTypeInt64::Get(), "-1", "ff ff ff ff ff ff ff ff"},
        {DbvTypeText::Get(), "hi", "02 00 00 00 68 69"},
        {DbvTypeOctets::Get(), "", "00 00 00 00"},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((StrBuf(c.t->Name()) << " " << c.value).Text());
        Val v(c.t), w(c.t);
        SetText(v, c.value);
        StrBuf m;
        c.t->Marshal(m, v.p());
        EXPECT_STREQ(Hex(m).Text(), c.hex);
        // Unmarshal moves this cursor past what it reads. A remaining length of 0 proves that it
        // used exactly the bytes Marshal wrote.
        StrRef cur(m);
        c.t->Unmarshal(cur, w.p());
        EXPECT_EQ(cur.Length(), 0);
        EXPECT_EQ(c.t->Compare(v.p(), w.p()), 0);
    }
    // Too few bytes: nothing read, the cursor stays; strings are cut.
    Val i(DbvTypeInt::Get());
    SetText(i, "9");
    // Two bytes where an int needs four. The value 9 set before must survive the failed read.
    StrRef shortc("\x01\x02", 2);
    DbvTypeInt::Get()->Unmarshal(shortc, i.p());
    EXPECT_EQ(shortc.Length(), 2);
    EXPECT_EQ(DbvTypeInt::Get()->GetInt(i.p()), 9);
    Val s(DbvTypeText::Get());
    // The length field claims 5 bytes but only 2 follow, so the text becomes "ab" and the input is
    // used up. The size 6 is passed explicitly because the data contains zeros.
    StrRef cut("\x05\0\0\0ab", 6);
    DbvTypeText::Get()->Unmarshal(cut, s.p());
    EXPECT_STREQ(DbvTypeText::Get()->GetStrBuf(s.p())->Text(), "ab");
    EXPECT_EQ(cut.Length(), 0);
}

// Journal words and their reading back.
TEST(Kinds, Journal) {
    struct Case {
        const DbvType *t;
        const char *value;
        const char *words;
    };
    // Each word ends in a space. Text stands between @ signs with inner ones doubled, octets are a
    // byte count followed by base64 when not empty, and octet is plain hex.
    const Case cases[] = {
        // clang-format off
        {DbvTypeInt64::Get(), "9223372036854775807", "9223372036854775807 "},
        {DbvTypeInt::Get(), "-2147483648", "-2147483648 "},
        {DbvTypeInt8::Get(), "200", "200 "},
        {DbvTypeText::Get(), "a@b", "@a@@b@ "},
        {DbvTypeRCS::Get(), "1.3", "@1.3@ "},
        {DbvTypeOctets::Get(), "abc", "3 YWJj "},
        {DbvTypeOctets::Get(), "", "0 "},
        {DbvTypeOctet::Get(), "\x01", "01000000000000000000000000000000 "},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((StrBuf(c.t->Name()) << " " << c.value).Text());
        Val v(c.t), w(c.t);
        SetText(v, c.value);
        DbJournalStrBufNoMX j;
        c.t->JournalPut(v.p(), j);
        Error e;
        StrBuf out;
        j.GetText(out, &e);
        EXPECT_STREQ(out.Text(), c.words);
        // Reads back the very text just checked, so writer and reader are held to the same form.
        DbJournalStrPtr r(out);
        EXPECT_EQ(c.t->JournalGet(r, w.p(), &e), 1);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(c.t->Compare(v.p(), w.p()), 0);
    }
}

TEST(Kinds, JournalFailuresAreErrors) {
    // A negative count, a count of 2 with too little data (two base64 characters carry only one
    // whole byte), and a count that is no number.
    const char *bad[] = {"-3 ", "2 AA ", "x "};
    for (const char *words : bad) {
        SCOPED_TRACE(words);
        Val v(DbvTypeOctets::Get());
        DbJournalStrPtr r(StrRef(words, (int)strlen(words)));
        // A fresh Error for each case, so an earlier failure cannot satisfy the check.
        Error e;
        EXPECT_EQ(DbvTypeOctets::Get()->JournalGet(r, v.p(), &e), 0);
        EXPECT_TRUE(e.Test());
    }
}

TEST(Kinds, PutVar) {
    StrBufDict d;
    Val b(DbvTypeInt8::Get()), w(DbvTypeInt64::Get()), o(DbvTypeOctet::Get()), t(DbvTypeText::Get());
    // Above 127, so printing the byte as signed would show -6 instead.
    SetText(b, "250");
    // The low 32 bits of this value are all zero, so formatting through a 32-bit int would print
    // 0.
    SetText(w, "-4294967296");
    SetText(o, "raw");
    SetText(t, "words");
    DbvTypeInt8::Get()->PutVar(b.p(), d, StrRef("b"));
    DbvTypeInt64::Get()->FmtVar(w.p(), d, StrRef("w"));
    DbvTypeOctet::Get()->PutVar(o.p(), d, StrRef("o"));
    DbvTypeText::Get()->PutVar(t.p(), d, StrRef("t"));
    EXPECT_STREQ(d.GetVar("b")->Text(), "250");
    EXPECT_STREQ(d.GetVar("w")->Text(), "-4294967296");
    EXPECT_EQ(d.GetVar("o")->Length(), 16);
    // Comparing four bytes includes the first fill byte after "raw", which a string comparison
    // would not reach.
    EXPECT_EQ(memcmp(d.GetVar("o")->Text(), "raw\0", 4), 0);
    EXPECT_STREQ(d.GetVar("t")->Text(), "words");
}
