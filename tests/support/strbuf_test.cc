/*
 * Runs the string buffer, its views, number helpers, cursor and error formatter against tables of
 * inputs and expected results. Most tests loop over a local table, call one operation per row and
 * print the row's input on a mismatch. Case folding and the Unicode switch are process-wide, so
 * tests that change them use a fixture that puts both back. Round trips such as encode and decode,
 * or put and get, feed one operation's output straight into its opposite, so a wrong first half
 * also breaks the second.
 */
#include <gtest/gtest.h>

#include "support/error.h"
#include "support/strbuf.h"

#include <climits>
#include <string>
#include <vector>

TEST(StrBuf, EmptySharesNoStorage) {
    StrBuf a, b;
    EXPECT_EQ(a.Text(), b.Text());
    EXPECT_EQ(a.BufSize(), 0);
    // Both buffers point at the same empty text here, so the first write has to give a storage of
    // its own; writing in place would change b as well.
    a.Append("x");
    EXPECT_STREQ(a.Text(), "x");
}

TEST(Error, PlaceholdersAndSeverity) {
    // clang-format off
    static constexpr ErrorId id = {ErrorOf(63, 1, E_FAILED, EV_UNKNOWN, 1), "[%argc% - no|No] such file(s)."};
    // clang-format on
    Error e;
    // The argument fills %argc%, which selects the part before the bar. Error f gets no argument,
    // so the same format yields the part after it, "No".
    e.Set(id) << "//d/x";
    StrBuf out;
    e.Fmt(out, Error::EF_PLAIN);
    EXPECT_STREQ(out.Text(), "//d/x - no such file(s).");
    EXPECT_TRUE(e.Test());
    Error f;
    f.Set(id);
    out.Clear();
    f.Fmt(out, Error::EF_PLAIN);
    EXPECT_STREQ(out.Text(), "No such file(s).");
}

namespace {

// Restores the process-wide case mode after each test.
class CaseMode : public ::testing::Test {
protected:
    // googletest runs this even when an ASSERT has left the body early, so mode 2 from the last
    // loop round cannot leak into later tests.
    void TearDown() override {
        StrPtr::SetCaseFolding(0);
        StrPtr::SetUnicode(false);
    }
};

// Comparisons promise only a sign, so results are reduced to -1, 0 or 1 before they are matched
// with the table.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}   // namespace

TEST_F(CaseMode, CompareUnderEachMode) {
    // Expected sign of SCompare(a, b) in modes 0, 1 and 2.
    struct {
        const char *a, *b;
        int m0, m1, m2;
    } cases[] = {
        {"abc", "ABC", 1, 0, 1},                            // equal only in mode 1; mode 2 orders exact bytes
        {"ABC", "abc", -1, 0, -1}, {"a", "B", 1, -1, -1},   // mode 0 puts "B" before "a"
        {"ab", "aB", 1, 0, 1},     {"aB", "ab", -1, 0, -1},
        {"ab", "ABc", 1, -1, -1},                            // shorter first once the folded prefix is equal
        {"_", "b", -1, -1, -1},                              // folding makes "B" sort after "_" too
        {"_", "B", 1, -1, -1},     {"\xE9", "e", 1, 1, 1},   // unsigned byte order, high bytes not folded
        {"same", "same", 0, 0, 0}, {"", "", 0, 0, 0},
    };
    for (int mode = 0; mode < 3; ++mode) {
        StrPtr::SetCaseFolding(mode);
        for (auto &c : cases) {
            int want = mode == 0 ? c.m0 : mode == 1 ? c.m1 : c.m2;
            EXPECT_EQ(Sign(StrPtr::SCompare(StrRef(c.a), StrRef(c.b))), want)
                << "mode " << mode << " " << c.a << " vs " << c.b;
            // Swapping the operands must flip the sign, or sorting would be inconsistent. For "a"
            // and "B", mode 0 compares 97 with 66 and gives 1, so the swapped call must give -1;
            // equal strings stay 0.
            EXPECT_EQ(Sign(StrPtr::SCompare(StrRef(c.b), StrRef(c.a))), -want);
        }
    }
}

TEST_F(CaseMode, PrefixAndCharacterEquality) {
    // SCompareN(prefix, text) == 0 in modes 0, 1, 2.
    struct {
        const char *prefix, *text;
        bool m0, m1, m2;
    } cases[] = {
        {"//depot/", "//depot/a", true, true, true},
        {"//DEPOT/", "//depot/a", false, true, false},
        {"//depot/a/b", "//depot/a", false, false, false},   // text shorter than the prefix
        {"", "x", true, true, true},
    };
    for (int mode = 0; mode < 3; ++mode) {
        StrPtr::SetCaseFolding(mode);
        for (auto &c : cases) {
            bool want = mode == 0 ? c.m0 : mode == 1 ? c.m1 : c.m2;
            // Only equality with 0 is checked, as the sign of a mismatch is not part of this
            // table. The prefix comes first: a text that ends before it is no match, while an
            // empty prefix matches.
            EXPECT_EQ(StrPtr::SCompareN(StrRef(c.prefix), StrRef(c.text)) == 0, want) << mode << c.prefix;
            EXPECT_EQ(StrRef(c.prefix).SCompareN(StrRef(c.text)) == 0, want);
        }
        // Mode 2 keeps letters of different case unequal, in line with SCompare, which is nonzero
        // for "abc" and "ABC" there.
        EXPECT_EQ(StrPtr::SEqual('a', 'A'), mode == 1);
        EXPECT_TRUE(StrPtr::SEqual('a', 'a'));
    }
    // CCompare ignores case whatever the mode and returns the folded difference.
    StrPtr::SetCaseFolding(0);
    EXPECT_EQ(StrPtr::CCompare("Hello", "hELLO"), 0);
    // Folding both sides gives 97 - 99 = -2. Without folding it would be 97 - 67 = 30, which
    // reverses the order.
    EXPECT_EQ(StrPtr::CCompare("a", "C"), 'a' - 'c');
}

TEST(StrPtr, NumbersAndHash) {
    struct {
        const char *text;
        // strict is the result of IsNumeric() and blanks that of IsNumeric(true). The latter
        // admits leading blanks but not trailing ones, so "12 " fails both, while Atoi64 still
        // reads the digits up to the first other character.
        bool strict, blanks;
        int64_t value;
    } cases[] = {
        // clang-format off
        {"123", true, true, 123},
        {"-42", true, true, -42},
        {"+7", true, true, 7},
        {"  12", false, true, 12},
        {"12 ", false, false, 12},
        {"1k", false, false, 1},
        {"-", false, false, 0},
        {"", false, false, 0},
        {"9223372036854775807", true, true, INT64_MAX},
        // clang-format on
    };
    for (auto &c : cases) {
        StrRef t(c.text);
        EXPECT_EQ(t.IsNumeric(), c.strict) << c.text;
        EXPECT_EQ(t.IsNumeric(true), c.blanks) << c.text;
        EXPECT_EQ(t.Atoi64(), c.value) << c.text;
    }
    char buf[32];
    char *end = buf + sizeof(buf);
    // Digits are written backwards from end and the returned pointer marks the first one, so the
    // text is the range p to end. INT64_MIN needs 20 characters and has no positive int64_t
    // counterpart, which makes it the hard case for the sign.
    char *p = StrPtr::Itoa64(INT64_MIN, end);
    EXPECT_EQ(std::string(p, end), "-9223372036854775808");
    p = StrPtr::Itoa64(0, end);
    EXPECT_EQ(std::string(p, end), "0");

    // h = h * 293 + byte, modulo n.
    uint32_t h = 0;
    // The bytes must be unsigned: 0xFF adds 255, where a signed char would add -1. The steps give
    // 97, then 97 * 293 + 98 = 28519, then 28519 * 293 + 255 = 8356322, which is 29 modulo 99.
    for (unsigned char c : std::string("ab\xFF")) h = h * 293 + c;
    EXPECT_EQ(StrPtr::Hash("ab\xFF", 3), h);
    EXPECT_EQ(StrPtr::Hash(StrRef("ab\xFF"), 99), h % 99);

    StrBuf hex;
    StrPtr::FmtHex0x(0x1A2B, hex);
    // The second call appends to the first result, and zero still gets one digit.
    StrPtr::FmtHex0x(0, hex);
    EXPECT_STREQ(hex.Text(), "0x1A2B0x0");
}

TEST_F(CaseMode, TruncateCharsAndValidPrefix) {
    // The literal is in two pieces because a hex escape takes every hex digit that follows, so a
    // "b" right after \xAC would become part of it.
    StrRef t(
        "a\xC3\xA9\xE2\x82\xAC"
        "b");   // a, e-acute, euro, b: 7 bytes
    StrBuf out;
    t.TruncateChars(out, 3);
    EXPECT_EQ(out.Length(), 3);   // bytes without a Unicode server
    StrPtr::SetUnicode(true);
    // Three characters now take 1 + 2 + 3 = 6 bytes, and the earlier content of out is replaced. A
    // limit beyond the four characters present returns all 7 bytes.
    t.TruncateChars(out, 3);
    EXPECT_EQ(std::string(out.Text(), out.Length()), "a\xC3\xA9\xE2\x82\xAC");
    t.TruncateChars(out, 10);
    EXPECT_EQ(out.Length(), 7);
    // The final \xC3 starts a two-byte character that never completes, so the valid part ends at
    // byte 4. With Unicode off, all 5 bytes count.
    EXPECT_EQ(StrRef("ab\xC3\xA9\xC3").ValidUTF8Length(), 4);
    EXPECT_EQ(t.CharLength(), 4);
    StrPtr::SetUnicode(false);
    EXPECT_EQ(StrRef("ab\xC3\xA9\xC3").ValidUTF8Length(), 5);
}

TEST(StrBuf, EncodeAndDecodeTail) {
    // depot, client, stored form.
    struct {
        // The stored form is two upper-case hex digits, the offset in the client path where the
        // shared tail starts, then the depot path without "//" and that tail. In "//ws/a/b.c" the
        // tail "/a/b.c" starts at offset 4, giving "04depot". The tail never reaches back past the
        // slash after the first name: "depot" and "my-client" both end in "t", yet the offset is
        // 0B, not 0A.
        const char *depot, *client, *stored;
    } cases[] = {
        {"//depot/a/b.c", "//ws/a/b.c", "04depot"},
        {"//depot/main/x.c", "//my-client/main/x.c", "0Bdepot"},
        {"//depot/a/b.c", "//ws/other.c", "0Adepot/a/b"},   // shares ".c" only
        {"//depot/x", "//ws/y", "//depot/x"},               // nothing shared
        {"depot/a/b.c", "//ws/a/b.c", "depot/a/b.c"},       // not a depot path
        {"//depot/a", "noslash", "//depot/a"},              // no "/" in the client path
        {"///a/b", "///a/b", "///a/b"},                     // would give position 2
        {"//ws/a/b.c", "//ws/a/b.c", "04ws"},               // whole tail shared
    };
    for (auto &c : cases) {
        StrBuf d(c.depot);
        StrBuf::EncodeTail(d, StrRef(c.client), "//");
        EXPECT_STREQ(d.Text(), c.stored) << c.depot << " under " << c.client;
        // Decoding needs the same client path, since the tail is copied from it. Rows that were
        // not shortened must pass through unchanged, even "depot/a/b.c", which begins with the hex
        // digits "de".
        StrBuf::DecodeTail(d, StrRef(c.client), "//");
        EXPECT_STREQ(d.Text(), c.depot) << c.stored;
    }
    // A shared tail starting at 256 or beyond is not shortened.
    std::string longClient = "//" + std::string(300, 'w') + "/a/b.c";
    StrBuf d("//depot/a/b.c");
    // The tail would start at 2 + 300 = 302, but two hex digits reach only 255, so the path stays
    // whole.
    StrBuf::EncodeTail(d, StrRef(longClient.c_str()), "//");
    EXPECT_STREQ(d.Text(), "//depot/a/b.c");
    // Restoring leaves positions below 3, non-hex text and empty clients alone.
    for (const char *stored : {"02depot", "00x", "zzdepot", "0"}) {
        StrBuf s(stored);
        StrBuf::DecodeTail(s, StrRef("//ws/a/b.c"), "//");
        EXPECT_STREQ(s.Text(), stored);
    }
    StrBuf s("04depot");
    StrBuf::DecodeTail(s, StrRef(""), "//");
    EXPECT_STREQ(s.Text(), "04depot");
    // A position past a short client path restores the marker only.
    StrBuf::DecodeTail(s, StrRef("//w"), "//");
    EXPECT_STREQ(s.Text(), "//depot");
}

TEST(StrBuf, BinaryWritersAndCursor) {
    StrBuf b;
    b.PutInt32(-2);
    b.PutInt64(0x0102030405060708LL);
    // The explicit length keeps the NUL inside the string. PutString writes a four-byte length and
    // then the bytes with no terminator, hence 4 + 3 in the total below.
    b.PutString(StrRef("a\0b", 3));
    ASSERT_EQ(b.Length(), 4 + 8 + 4 + 3);
    EXPECT_EQ((unsigned char)b.Text()[0], 0xFE);
    EXPECT_EQ((unsigned char)b.Text()[4], 0x08);   // little-endian
    StrCursor c(b);
    // Values carry no type tags, so they must be read in the order they were written.
    EXPECT_EQ(c.GetInt32(), -2);
    EXPECT_EQ(c.GetInt64(), 0x0102030405060708LL);
    StrBuf s;
    ASSERT_TRUE(c.GetString(s));
    EXPECT_EQ(s.Length(), 3);
    EXPECT_EQ(c.Left(), 0);
    // Too few bytes: 0 and no advance.
    StrRef shortText("\x01\x02", 2);
    StrCursor d(shortText);
    EXPECT_EQ(d.GetInt32(), 0);
    // A stored zero also reads as 0, so the unchanged byte count is what tells a failed read
    // apart.
    EXPECT_EQ(d.Left(), 2);
    // A string length that runs past the end is refused.
    StrBuf bad;
    bad.PutInt32(100);
    bad.Append("xy");
    StrCursor e(bad);
    EXPECT_FALSE(e.GetString(s));
    // The refused read gives back the length field too: 4 bytes of it plus "xy" remain.
    EXPECT_EQ(e.Left(), 6);
}

TEST(StrBuf, Base64) {
    struct {
        const char *bytes, *text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
    };
    for (auto &c : cases) {
        StrBuf t, b;
        t.Base64Encode(StrRef(c.bytes));
        EXPECT_STREQ(t.Text(), c.text);
        EXPECT_EQ(b.Base64Decode(t), 0);
        EXPECT_STREQ(b.Text(), c.bytes);
    }
    // These fail for different reasons: a length that is not a multiple of four, a character
    // outside the alphabet, and a single symbol, whose 6 bits cannot make a byte. The second
    // begins with a valid group, yet nothing of it may remain in the result.
    for (const char *bad : {"Zm9", "Zm9v!A==", "Z==="}) {
        StrBuf b;
        EXPECT_NE(b.Base64Decode(StrRef(bad)), 0) << bad;
        EXPECT_EQ(b.Length(), 0);
    }
}

TEST(StrBuf, TrimsAndLineEnds) {
    struct {
        // Blanks here are spaces and tabs, so both trims keep line ends. TruncateEol removes one
        // line end, taking "\r\n" as a unit, so "x\n\n" keeps its first newline.
        const char *in, *trim, *trail, *eol;
    } cases[] = {
        // clang-format off
        {"  a b \t", "a b", "  a b", "  a b \t"},
        {"x\r\n", "x\r\n", "x\r\n", "x"},
        {"x\n\n", "x\n\n", "x\n\n", "x\n"},
        {"x\r", "x\r", "x\r", "x"},
        {"   ", "", "", "   "},
        // clang-format on
    };
    for (auto &c : cases) {
        StrBuf a(c.in), b(c.in), d(c.in);
        a.TrimBlanks();
        b.TrimTrailingBlanks();
        d.TruncateEol();
        EXPECT_STREQ(a.Text(), c.trim);
        EXPECT_STREQ(b.Text(), c.trail);
        EXPECT_STREQ(d.Text(), c.eol);
    }
    StrBuf ind;
    // Every line gets a leading tab, and the last one gains a newline that the input lacked.
    ind.AppendIndented(StrRef("a\nb"));
    EXPECT_STREQ(ind.Text(), "\ta\n\tb\n");
}

TEST_F(CaseMode, CommonPath) {
    struct {
        std::vector<const char *> paths;
        const char *common;
        int flag;
    } cases[] = {
        // clang-format off
        {{"//depot/a/b.c"}, "//depot/a/", 0},
        {{"//depot/a/b.c", "//depot/a/x/y.c"}, "//depot/a/", 1},
        {{"//depot/a/b.c", "//depot/b/c.c"}, "//depot/", 1},
        {{"//depot/a/b.c", "//depot/a/c.c"}, "//depot/a/", 0},
        {{"//depot/abc/x", "//depot/abd/y"}, "//depot/ab", 1},
        // clang-format on
        {{"//depot/a.x/b", "//depot/a.y/c"}, "//depot/a", 1},   // a shared prefix loses its "."
    };
    for (auto &c : cases) {
        StrBuf b;
        int flag = 0;
        // b accumulates the result and must start empty: the first path sets it to its directory,
        // and later ones shorten it. The flag turns 1 once the paths no longer share one
        // directory, as with "x/y.c" below "//depot/a/", and stays 0 for a sibling such as "c.c".
        for (const char *p : c.paths) b.CommonPath(flag, StrRef(p));
        EXPECT_STREQ(b.Text(), c.common) << c.paths.back();
        EXPECT_EQ(flag, c.flag) << c.paths.back();
    }
    // With folding on, "Depot" and "depot" match, and the result keeps the spelling of the first
    // path.
    StrPtr::SetCaseFolding(1);
    StrBuf b;
    int flag = 0;
    b.CommonPath(flag, StrRef("//Depot/A/b.c"));
    b.CommonPath(flag, StrRef("//depot/a/c.c"));
    EXPECT_STREQ(b.Text(), "//Depot/A/");
}
