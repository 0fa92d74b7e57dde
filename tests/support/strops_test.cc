#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/strbuf.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {
std::string S(const StrBuf &b) { return std::string(b.Text(), (size_t)b.Length()); }
}   // namespace

TEST(StrOps, Escapes) {
    struct {
        const char *in, *wild, *nonprint;
    } cases[] = {
        {"a@b#c%d*e", "a%40b%23c%25d%2Ae", "a@b#c%d*e"},
        {"tab\there\x7F", "tab\there\x7F", "tab%09here%7F"},
        {"\xC3\xA9 ok", "\xC3\xA9 ok", "\xC3\xA9 ok"},   // high bytes count as printable
        {"", "", ""},
    };
    for (auto &c : cases) {
        StrBuf w, np, back;
        StrOps::WildToStr(StrRef(c.in), w);
        EXPECT_EQ(S(w), c.wild);
        StrOps::StrToWild(w, back);
        EXPECT_EQ(S(back), c.in);
        StrOps::EncodeNonPrint(StrRef(c.in), np);
        EXPECT_EQ(S(np), c.nonprint);
    }
    // A NUL byte is never taken for a member of the set.
    StrBuf z;
    StrOps::EncodeChars(StrRef("a\0b", 3), z, "@");
    EXPECT_EQ(z.Length(), 3);

    // DecodeChars restores only its own set.
    StrBuf d;
    StrOps::DecodeChars(StrRef("%40%23%2a%41%4"), d, "@*");
    EXPECT_EQ(S(d), "@%23*%41%4");

    // DecodeAll: any %XX in either case; "%%" kept; short or bad escapes copied.
    struct {
        const char *in, *out;
    } all[] = {
        {"%41%62%2a", "Ab*"}, {"100%%", "100%%"}, {"x%4", "x%4"}, {"x%", "x%"}, {"%zz%41", "%zzA"},
    };
    for (auto &c : all) {
        StrBuf o;
        StrOps::DecodeAll(StrRef(c.in), o);
        EXPECT_EQ(S(o), c.out) << c.in;
    }

    StrBuf p, a;
    StrOps::EncodeNonPrintable(StrRef("50% a-b"), p, true);
    EXPECT_EQ(S(p), "50%25 a-b");
    StrOps::EncodeNonPrintable(StrRef("a b-c\xC3"), a, false, true);
    EXPECT_EQ(S(a), "a%20b%2Dc\xC3");
}

TEST(StrOps, HexLowerAndDepotName) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    StrBuf up, low;
    StrOps::OtoX(bytes, 3, up);
    StrOps::OtoXLower(bytes, 3, low);
    EXPECT_EQ(S(up), "00AB7F");
    EXPECT_EQ(S(low), "00ab7f");
    unsigned char back[3] = {};
    StrOps::XtoO("00aB7F1", back, 3);   // odd trailing digit ignored by the count
    EXPECT_EQ(memcmp(back, bytes, 3), 0);
    EXPECT_TRUE(StrOps::IsHex(StrRef("09afAF")));
    EXPECT_FALSE(StrOps::IsHex(StrRef("0g")));

    StrBuf t("MixED Case 1");
    StrOps::Lower(t);
    EXPECT_EQ(S(t), "mixed case 1");
    StrOps::ReplaceChar(t, ' ', '_');
    EXPECT_EQ(S(t), "mixed_case_1");

    struct {
        const char *path, *depot;
    } names[] = {
        {"//depot/a/b", "depot"}, {"//depot", ""}, {"/depot/a", ""}, {"//d/", "d"}, {"", ""},
    };
    for (auto &n : names) {
        StrBuf o("junk");
        StrOps::DepotName(StrRef(n.path), o);
        EXPECT_EQ(S(o), n.depot) << n.path;
    }
    StrBuf m;
    StrOps::WildToMap(StrRef("a*b.*"), m);
    EXPECT_EQ(S(m), "a...b.%%1...");
}

TEST(StrOps, Words) {
    struct {
        const char *line;
        int max;
        std::vector<std::string> words;
    } cases[] = {
        // clang-format off
        {"a \"b c\" \"d\"\"e\" f", 3, {"a", "b c", "d\"e"}},
        {"  lead\tand trail  ", 10, {"lead", "and", "trail"}},
        {"ab\"c d\"e", 10, {"abc de"}},
        {"x \"\" y", 10, {"x", "", "y"}},
        // clang-format on
        {"\xA0word\xA0 two", 10, {"\xA0word\xA0", "two"}},   // high bytes are not blanks
        // clang-format off
        {"\"unterminated quote", 10, {"unterminated quote"}},
        {"", 10, {}},
        {"a b", 0, {}},
        // clang-format on
    };
    for (auto &c : cases) {
        StrBuf buf;
        char *w[16];
        int n = StrOps::Words(buf, c.line, w, c.max);
        ASSERT_EQ(n, (int)c.words.size()) << c.line;
        for (int i = 0; i < n; ++i) EXPECT_EQ(w[i], c.words[(size_t)i]) << c.line;
    }
}

TEST(StrOps, Lines) {
    struct {
        const char *text;
        bool loneCr;
        int max;
        std::vector<std::string> lines;
    } cases[] = {
        // clang-format off
        {"a\nb\r\nc\rd", true, 10, {"a", "b", "c", "d"}},
        {"a\nb\r\nc\rd", false, 10, {"a", "b", "c\rd"}},
        {"one\ntwo\nthree\n", true, 2, {"one", "two"}},
        {"end\n", true, 10, {"end"}},
        {"\n\n", true, 10, {"", ""}},
        {"", true, 10, {}},
        // clang-format on
    };
    for (auto &c : cases) {
        StrBuf t(c.text);
        char *l[16];
        int n = StrOps::Lines(t, l, c.max, c.loneCr);
        ASSERT_EQ(n, (int)c.lines.size()) << c.text;
        for (int i = 0; i < n; ++i) EXPECT_EQ(l[i], c.lines[(size_t)i]);
    }
}

TEST(StrOps, ExpandPlaceholders) {
    StrBufDict d;
    d.SetVar("name", StrRef("//d/x"));
    d.SetVar("empty", StrRef(""));
    d.SetVar("n", StrRef("3"));
    struct {
        const char *tmpl, *plain, *keep;
    } cases[] = {
        // clang-format off
        {"file %name% here", "file //d/x here", "file //d/x here"},
        {"100%% sure", "100% sure", "100% sure"},
        {"%'q9 %name% help'%", "q9 %name% help", "q9 %name% help"},
        {"[%name% - no|No] such file(s).", "//d/x - no such file(s).", "//d/x - no such file(s)."},
        {"[%empty% - no|No] such file(s).", "No such file(s).", "No such file(s)."},
        {"[%missing% - no|No] such", "No such", "No such"},
        {"[(%n%)]x", "(3)x", "(3)x"},
        {"[%missing%]x", "x", "x"},
        {"[plain] text", "[plain] text", "[plain] text"},
        {"a %missing% b", "a  b", "a %missing% b"},
        {"[%n% of %name%|none]", "3 of //d/x", "3 of //d/x"},
        // clang-format on
        {"cut %name", "cut name", "cut name"},   // a lone "%" is dropped
        {"%empty%.", ".", "."},
    };
    for (auto &c : cases) {
        StrBuf a, b;
        StrOps::Expand(a, StrRef(c.tmpl), d);
        StrOps::Expand(b, StrRef(c.tmpl), d, nullptr);
        EXPECT_EQ(S(a), c.plain) << c.tmpl;
        EXPECT_EQ(S(b), c.keep) << c.tmpl;
    }
    // The second dictionary collects the names the first one lacks.
    StrBufDict unknown;
    StrBuf out("> ");
    StrOps::Expand(out, StrRef("%user% ran %name% on %client% as %user%"), d, &unknown);
    EXPECT_EQ(S(out), "> %user% ran //d/x on %client% as %user%");
    EXPECT_EQ(unknown.GetCount(), 2);
    ASSERT_NE(unknown.GetVar("client"), nullptr);
    EXPECT_EQ(unknown.GetVar("client")->Length(), 0);
}

TEST(StrOps, ReplaceAndFmtSize) {
    StrBuf r;
    StrOps::Replace(r, StrRef("a.b.c"), StrRef("."), StrRef("::"));
    EXPECT_EQ(S(r), "a::b::c");
    StrBuf same;
    StrOps::Replace(same, StrRef("abc"), StrRef(""), StrRef("x"));
    EXPECT_EQ(S(same), "abc");

    struct {
        int64_t n;
        int base;
        const char *out;
    } sizes[] = {
        {0, 1024, "0B"},         {1023, 1024, "1023B"},      {1024, 1024, "1K"},
        {1536, 1024, "1.5K"},    {1996, 1024, "1.9K"},       {2047, 1024, "2K"},   // 1.999 rounds to 2.0, carried
        {1000, 1000, "1K"},      {1050, 1000, "1.1K"},                             // half rounds up
        {3072, 1024, "3K"},      {3584, 1024, "3.5K"},                             // a tenth of 0 is not written
        {5LL << 30, 1024, "5G"}, {INT64_MAX, 1024, "8192P"}, {-1536, 1024, "-1.5K"},
    };
    for (auto &c : sizes) {
        StrBuf o;
        StrOps::FmtSize(o, c.n, c.base);
        EXPECT_EQ(S(o), c.out) << c.n;
    }
}

TEST(StrOps, JoinShortened) {
    struct {
        std::vector<const char *> args;
        int width;
        const char *out;
    } cases[] = {
        // Fits: joined as they are.
        {{"sync", "-f", "//depot/..."}, 40, "sync -f //depot/..."},
        // share 40 / 2 = 20: the long first argument keeps 8 + 8 bytes around "...".
        {{"0123456789abcdefghijklmnop", "last"}, 40, "01234567...ijklmnop last"},
        // share 20 / 4 = 5 for six arguments: three fit with room kept for the
        // last (5), then the count of what is left before the last.
        {{"aaaa", "bbbb", "cccc", "dddd", "eeee", "the-last-one"}, 20, "aaaa bbbb cccc (2) the-last-one"},
        // The last argument is always whole, even past the width.
        {{"x", "a-very-long-last-argument"}, 10, "x a-very-long-last-argument"},
        {{"only"}, 2, "only"},
        // Control bytes are escaped before measuring.
        {{"a\tb", "z"}, 40, "a%09b z"},
    };
    for (auto &c : cases) {
        StrBuf o;
        StrOps::JoinShortened(o, (int)c.args.size(), c.args.data(), c.width, ' ', nullptr);
        EXPECT_EQ(S(o), c.out) << c.width;
    }
    // The set is escaped first; the caller-given share with blanks.
    StrRef args[] = {StrRef("a b"), StrRef("0123456789012345678901234567890123456789"), StrRef("end")};
    StrBuf o;
    StrOps::JoinShortened(o, 3, args, 512, ',', " ");
    EXPECT_EQ(S(o), "a%20b,0123456789012345678901234567890123456789,end");
    StrBuf p;
    StrOps::JoinShortened(3, args, 40, 12, p);
    EXPECT_EQ(S(p), "a b 0123...6789 end");
    StrBuf none;
    StrOps::JoinShortened(none, 0, args, 40, ' ', nullptr);
    EXPECT_EQ(none.Length(), 0);
}

TEST(StrOps, JoinShortenedKeepsWholeCharactersInUnicode) {
    StrPtr::SetUnicode(true);
    // Each "é" is two bytes; share 10 keeps 3 bytes each side, cut back to
    // whole characters.
    const char *args[] = {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "z"};
    StrBuf o;
    StrOps::JoinShortened(o, 2, args, 20, ' ', nullptr);
    StrPtr::SetUnicode(false);
    EXPECT_EQ(S(o), "\xC3\xA9...\xC3\xA9 z");
}
