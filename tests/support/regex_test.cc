#include "support/regex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

enum {
    F = RegexMatcher::RM_FIXED,
    B = RegexMatcher::RM_BASIC,
    X = RegexMatcher::RM_EXTENDED,
    P = RegexMatcher::RM_PERL,
    INV = RegexMatcher::RM_INVERT,
    NC = RegexMatcher::RM_NOCASE
};

struct Case {
    int flags;
    const char *pattern;
    const char *text;
    int match;   // Match() result
    int begin;   // first-match offsets when matched without invert
    int end;
};

const Case cases[] = {
    // "a.c": an operator everywhere but in a fixed string.
    // clang-format off
    {B, "a.c", "xabcx", 1, 1, 4},
    {X, "a.c", "xabcx", 1, 1, 4},
    {P, "a.c", "xabcx", 1, 1, 4},
    {F, "a.c", "xabcx", 0, -1, -1},
    {F, "a.c", "xxa.cx", 1, 2, 5},
    // clang-format on
    // Anchors bind; the search is otherwise unanchored.
    // clang-format off
    {B, "^ab", "abc", 1, 0, 2},
    {B, "^ab", "cab", 0, -1, -1},
    {X, "bc$", "abc", 1, 1, 3},
    {X, "bc$", "abcd", 0, -1, -1},
    // clang-format on
    // Case: counts unless 0x20.
    // clang-format off
    {B, "abc", "ABC", 0, -1, -1},
    {B | NC, "abc", "xABC", 1, 1, 4},
    {F | NC, "abc", "xABC", 1, 1, 4},
    {X | NC, "a[b-c]+", "zABCb", 1, 1, 5},
    {P | NC, "A\\d", "xa7", 1, 1, 3},
    // clang-format on
    // Invert.
    // clang-format off
    {B | INV, "a.c", "xabcx", 0, 1, 4},
    {B | INV, "a.c", "xyz", 1, -1, -1},
    {F | INV, "a.c", "abc", 1, -1, -1},
    // clang-format on
    // The basic kind takes alternation and groups (trigger command patterns)
    // but keeps braces literal; the extended kind has intervals.
    // clang-format off
    {B, "pre-user-(sync|edit)", "pre-user-edit", 1, 0, 13},
    {B, "pre-user-(sync|edit)", "pre-user-add", 0, -1, -1},
    {B, "a{2}", "aa", 0, -1, -1},
    {B, "a{2}", "xa{2}", 1, 1, 5},
    {X, "a{2}", "baab", 1, 1, 3},
    // clang-format on
    // Perl classes.
    // clang-format off
    {P, "\\d+", "ab123c", 1, 2, 5},
    {P, "\\D\\d", "12x3", 1, 2, 4},
    {X, "[[:digit:]]+x", "ab12x", 1, 2, 5},
    {P, "[\\d]+", "ab12", 1, 2, 4},
    {P, "[^\\s]+", "  ab ", 1, 2, 4},
    {P, "[\\w-]+", "..a_b-c..", 1, 2, 7},
    // clang-format on
    {X, "[]a]+", "x]a]", 1, 1, 4},   // a leading "]" is a member
    {X, "[^]a]", "]ab", 1, 2, 3},
    // First match, not the longest anywhere.
    {X, "b+", "abxbbb", 1, 1, 2},
};

TEST(RegexMatcher, KindsAndFlags) {
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("flags ") + std::to_string(c.flags) + " /" + c.pattern + "/ on '" + c.text + "'");
        RegexMatcher m(c.flags);
        Error e;
        ASSERT_TRUE(m.Compile(c.pattern, &e));
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(m.Match(c.text), c.match);
        EXPECT_EQ(m.Begin(), c.begin);
        EXPECT_EQ(m.End(), c.end);
    }
}

TEST(RegexMatcher, BadPatternFailsWithClearError) {
    for (int kind : {B, X, P}) {
        RegexMatcher m(kind);
        Error e;
        EXPECT_FALSE(m.Compile("a(", &e));
        ASSERT_TRUE(e.Test());
        EXPECT_TRUE(e.CheckId(MsgRegex::BadPattern));
        StrBuf msg;
        e.Fmt(msg, 0);
        EXPECT_EQ(msg.View().rfind("Bad regular expression 'a(': ", 0), 0u) << msg.Text();
        // A failed compile leaves nothing that matches.
        EXPECT_EQ(m.Match("a("), 0);
    }
    // The same text is a plain string for the fixed kind.
    RegexMatcher f(F);
    Error e;
    EXPECT_TRUE(f.Compile("a(", &e));
    EXPECT_EQ(f.Match("xa(y"), 1);
}

TEST(RegexMatcher, RecompileReplacesExpression) {
    RegexMatcher m(X);
    Error e;
    ASSERT_TRUE(m.Compile("^a", &e));
    EXPECT_EQ(m.Match("ab"), 1);
    ASSERT_TRUE(m.Compile("^b", &e));
    EXPECT_EQ(m.Match("ab"), 0);
    EXPECT_EQ(m.Match("ba"), 1);
}

TEST(Regex, GroupsAndTheNineGroupLimit) {
    Regex r;
    Error e;
    ASSERT_TRUE(r.Compile(StrRef("(a+)(b)?c"), Regex::RX_SPENCER, false, &e));
    EXPECT_EQ(r.GroupCount(), 2);
    ASSERT_TRUE(r.Match(StrRef("xaac")));
    EXPECT_EQ(r.Begin(1), 1);
    EXPECT_EQ(r.End(1), 3);
    EXPECT_EQ(r.Begin(2), -1);   // the optional group took no part

    ASSERT_TRUE(r.Compile(StrRef("(1)(2)(3)(4)(5)(6)(7)(8)(9)"), Regex::RX_EXTENDED, false, &e));
    EXPECT_EQ(r.GroupCount(), 9);
    EXPECT_FALSE(r.Compile(StrRef("(1)(2)(3)(4)(5)(6)(7)(8)(9)(10)"), Regex::RX_EXTENDED, false, &e));
    EXPECT_TRUE(e.CheckId(MsgRegex::TooManyGroups));
    EXPECT_FALSE(r.IsCompiled());
}

TEST(Regex, TextIsBoundedByItsLength) {
    // The matcher must not read past the length nor stop at a NUL.
    Regex r;
    Error e;
    ASSERT_TRUE(r.Compile(StrRef("d+e"), Regex::RX_EXTENDED, false, &e));
    const char buf[] = {'a', 'b', '\0', 'd', 'e'};
    EXPECT_TRUE(r.Match(StrRef(buf, 5)));
    EXPECT_EQ(r.Begin(), 3);
    const char cut[] = "abcdef";
    EXPECT_FALSE(r.Match(StrRef(cut, 4)));   // "abcd": the "e" lies beyond the length
}

TEST(Regex, RandomPatternsCompileOrFailCleanly) {
    std::mt19937 rng(777);
    const char alphabet[] = "ab.*+?|()[]{}^$\\d:-,0";
    for (int i = 0; i < 5000; i++) {
        std::string pat, text;
        for (int n = (int)(rng() % 12); n > 0; n--) pat += alphabet[rng() % (sizeof(alphabet) - 1)];
        for (int n = (int)(rng() % 20); n > 0; n--) text += "ab0-("[rng() % 5];
        int kinds[] = {F, B, X, P};
        RegexMatcher m(kinds[i % 4] | (i % 3 == 0 ? NC : 0));
        Error e;
        if (!m.Compile(StrRef(pat.data(), (int)pat.size()), &e)) {
            ASSERT_TRUE(e.Test()) << pat;
            continue;
        }
        if (m.Match(StrRef(text.data(), (int)text.size()))) {
            ASSERT_GE(m.Begin(), 0);
            ASSERT_LE(m.Begin(), m.End());
            ASSERT_LE(m.End(), (int)text.size());
        }
    }
}

}   // namespace

TEST(Regex, PerlKindHasPerlSyntax) {
    struct Case {
        const char *pattern, *text;
        bool match;
        int begin, end;
    } cases[] = {
        {"a.*?b", "xaabab", true, 1, 4},                // lazy quantifier
        {"foo(?=bar)", "foobaz foobar", true, 7, 10},   // look-ahead
        {"(?<!x)y", "xy zy", true, 4, 5},               // look-behind
        // clang-format off
        {"\\d{3}", "ab1234", true, 2, 5},
        {"\\bword\\b", "a words word", true, 8, 12},
        {"(?i)CASE", "lower case", true, 6, 10},
        // clang-format on
    };
    for (const auto &c : cases) {
        RegexMatcher m(RegexMatcher::RM_PERL);
        Error e;
        ASSERT_TRUE(m.Compile(c.pattern, &e)) << c.pattern;
        EXPECT_EQ(c.match ? 1 : 0, m.Match(StrRef(c.text), &e)) << c.pattern;
    }
    Regex r;
    Error e;
    ASSERT_TRUE(r.Compile(StrRef("a.*?b"), Regex::RX_PERL, false, &e));
    ASSERT_TRUE(r.Match(StrRef("xaabab")));
    EXPECT_EQ(1, r.Begin());
    EXPECT_EQ(4, r.End());
    Error bad;
    RegexMatcher broken(RegexMatcher::RM_PERL);
    EXPECT_FALSE(broken.Compile("a(?<", &bad));
    EXPECT_TRUE(bad.Test());
}
