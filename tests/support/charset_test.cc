#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/charset.h"

TEST(CharSetApi, IdsNamesAndLookup) {
    EXPECT_EQ(CharSetApi::Count(), 38);
    EXPECT_STREQ(CharSetApi::Name(0), "none");
    EXPECT_STREQ(CharSetApi::Name(CharSetApi::UTF_8), "utf8");
    EXPECT_EQ(CharSetApi::Name(38), nullptr);
    EXPECT_EQ(CharSetApi::Name(-1), nullptr);
    // Every name looks up to its own id and no two ids share a name.
    for (int i = 0; i < CharSetApi::Count(); ++i)
        EXPECT_EQ(CharSetApi::Lookup(CharSetApi::Name(i)), i) << CharSetApi::Name(i);
    EXPECT_EQ(CharSetApi::Lookup("auto"), CharSetApi::AUTO);
    EXPECT_EQ(CharSetApi::Lookup("klingon"), -1);
    EXPECT_EQ(CharSetApi::Lookup("UTF8"), -1);
}

TEST(CharSetApi, WidthsOfTheUnicodeFamilies) {
    const char *two[] = {"utf16-nobom", "utf16le", "utf16be", "utf16le-bom", "utf16be-bom", "utf16"};
    const char *four[] = {"utf32-nobom", "utf32le", "utf32be", "utf32le-bom", "utf32be-bom", "utf32"};
    for (const char *n : two) EXPECT_EQ(CharSetApi::Width(CharSetApi::Lookup(n)), 2) << n;
    for (const char *n : four) EXPECT_EQ(CharSetApi::Width(CharSetApi::Lookup(n)), 4) << n;
    EXPECT_EQ(CharSetApi::Width(CharSetApi::Lookup("iso8859-1")), 1);
    EXPECT_EQ(CharSetApi::Width(0), 1);
    EXPECT_EQ(CharSetApi::Width(38), 0);
    EXPECT_TRUE(CharSetApi::IsUnicode(CharSetApi::Lookup("utf16")));
    EXPECT_FALSE(CharSetApi::IsUnicode(CharSetApi::Lookup("shiftjis")));
}

namespace {
int Count(const std::string &s, int cs) {
    std::unique_ptr<CharStep> st = CharStep::Create(s.data(), s.data() + s.size(), cs);
    int n = 0;
    for (; !st->AtEnd(); ++n) st->Next();
    return n;
}
}   // namespace

TEST(CharStep, CountsCharactersPerSet) {
    struct {
        const char *text;
        int cs;
        int chars;
    } cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC", CharSetApi::UTF_8, 3},          // a, e-acute, euro
        {"\xF0\x9F\x98\x80x", CharSetApi::UTF_8, 2},              // four-byte character
        {"\xE2\x82", CharSetApi::UTF_8, 1},                       // cut short: never past the end
        {"\x80\x80", CharSetApi::UTF_8, 2},                       // stray continuation bytes
        {"a\x82\xA0\xB1", CharSetApi::SHIFTJIS, 3},               // ascii, kanji, half-width kana
        {"\xA4\xA2\x8E\xB1\x8F\xB0\xA1", CharSetApi::EUCJP, 3},   // two, two, three bytes
        {"\xB0\xA1z", CharSetApi::CP949, 2},
        {"\x81\x30\x81\x30\xB0\xA1", CharSetApi::GB18030, 2},   // four-byte, two-byte
        {"\xC3\xA9", CharSetApi::ISO8859_1, 2},                 // bytewise
    };
    for (auto &c : cases) EXPECT_EQ(Count(c.text, c.cs), c.chars) << c.text;
}

TEST(UTF8, SequenceChecks) {
    struct {
        const char *bytes;
        int len;
        int want;
    } cases[] = {
        {"a", 1, 1},
        {"\xC3\xA9", 2, 2},
        {"\xC3\x28", 2, 0},           // bad continuation
        {"\xC0\x80", 2, 0},           // overlong
        {"\xE0\x80\x80", 3, 0},       // overlong
        {"\xED\xA0\x80", 3, 0},       // surrogate
        {"\xF4\x90\x80\x80", 4, 0},   // above U+10FFFF
        {"\xE2\x82", 2, -1},          // cut short
        {"\xF0\x9F\x98\x80", 4, 4},
    };
    for (auto &c : cases) {
        const unsigned char *p = (const unsigned char *)c.bytes;
        EXPECT_EQ(UTF8SeqLength(p, p + c.len), c.want) << c.bytes;
    }
    EXPECT_EQ(UTF8ValidPrefix("ab\xC3\xA9\xFF", 5), 4);
}

TEST(UTF8, IncrementalCheckerAcrossPieces) {
    CharSetUTF8Valid v;
    EXPECT_TRUE(v.Check("a\xE2", 2));
    EXPECT_FALSE(v.AtBoundary());
    EXPECT_TRUE(v.Check("\x82", 1));
    EXPECT_TRUE(v.Check("\xAC", 1));
    EXPECT_TRUE(v.AtBoundary());
    EXPECT_FALSE(v.Check("\xC3\x28", 2));
    EXPECT_FALSE(v.Check("ok", 2));   // stays false until reset
    v.Reset();
    EXPECT_TRUE(v.Check("ok", 2));
    EXPECT_TRUE(v.Check("\xE2", 1));
    EXPECT_FALSE(v.Check("(", 1));
}

TEST(UTF8, ValidatingCopy) {
    char out[16];
    {
        CharSetUTF8Copy c;
        const char *s = "\xC3\x28";
        char *d = out;
        EXPECT_EQ(c.Cvt(s, s + 2, d, out + sizeof(out)), CharSetUTF8Copy::INVALID);
        EXPECT_EQ(d, out);
    }
    {
        CharSetUTF8Copy c;
        const char *src = "ab\xE2\x82";
        const char *s = src;
        char *d = out;
        EXPECT_EQ(c.Cvt(s, src + 4, d, out + sizeof(out)), CharSetUTF8Copy::PARTIAL);
        EXPECT_EQ(s, src + 2);   // stopped before the incomplete character
        EXPECT_EQ(std::string(out, d), "ab");
    }
    {
        CharSetUTF8Copy c(true);
        const char *src = "\xEF\xBB\xBFx\ny\xFF";
        const char *s = src;
        char *d = out;
        EXPECT_EQ(c.Cvt(s, src + 7, d, out + sizeof(out)), CharSetUTF8Copy::INVALID);
        EXPECT_EQ(std::string(out, d), "x\ny");
        EXPECT_EQ(c.LineCnt(), 2);
        c.ResetErr();
        EXPECT_EQ(c.LastErr(), 0);
    }
    {
        // A mark split between two calls is still dropped.
        CharSetUTF8Copy c(true);
        const char *a = "\xEF\xBB";
        const char *s = a;
        char *d = out;
        EXPECT_EQ(c.Cvt(s, a + 2, d, out + sizeof(out)), CharSetUTF8Copy::PARTIAL);
        c.ResetErr();
        const char *b = "\xEF\xBB\xBFz";
        s = b;
        EXPECT_EQ(c.Cvt(s, b + 4, d, out + sizeof(out)), 0);
        EXPECT_EQ(std::string(out, d), "z");
    }
    {
        // A full target stops before a character that does not fit.
        CharSetUTF8Copy c;
        const char *src = "a\xE2\x82\xAC";
        const char *s = src;
        char *d = out;
        EXPECT_EQ(c.Cvt(s, src + 4, d, out + 2), 0);
        EXPECT_EQ(s, src + 1);
    }
}
