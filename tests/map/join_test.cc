// Joins of patterns with many wildcards: the search for combinations
// costs what the two patterns are long, not a power of their wildcards, and
// a join with more combinations than its line limit ends as excessive.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "map/msgmap.h"
#include "map/viewmap.h"

namespace {

std::string Repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

std::unique_ptr<ViewMap> JoinOne(const std::string &a, const std::string &b) {
    ViewMap x, y;
    x.Insert(StrRef(a.c_str()), StrRef(a.c_str()));
    y.Insert(StrRef(b.c_str()), StrRef(b.c_str()));
    return std::unique_ptr<ViewMap>(ViewMap::Join(x, LHS, y, LHS));
}

bool Maps(ViewMap &m, const char *path) {
    StrBuf out;
    return m.Translate(LHS, StrRef(path), out) != nullptr;
}

}   // namespace

TEST(MapJoin, ManyWildcardsCostThePatternsLength) {
    struct Case {
        const char *what;
        std::string first, second;
        const char *mapped;     // a path both map, or null when none does
        const char *unmapped;   // a path only one maps
    } cases[] = {
        // Every split of the stars is tried and none ends alike.
        {"ten stars, last letters differ", "//d/" + Repeat("a*", 10) + "b", "//d/" + Repeat("a*", 10) + "c", nullptr,
         "//d/aaaaaaaaaab"},
        {"ten stars, letters in reverse", "//d/*1*2*3*4*5*6*7*8*9*0", "//d/*0*9*8*7*6*5*4*3*2*1", nullptr,
         "//d/1234567890"},
        {"dots against stars, last letters differ", "//d/" + Repeat("x*", 10) + "x", "//d/" + Repeat("...x", 10) + "y",
         nullptr, "//d/xxxxxxxxxxx"},
        // More stars than a map line may hold: only the lengths bound it.
        {"twenty-four stars, last letters differ", "//d/" + Repeat("a*", 24) + "b", "//d/" + Repeat("a*", 24) + "c",
         nullptr, "//d/aab"},
        // Joins that meet.
        {"five stars each", "//d/" + Repeat("*x", 5), "//d/" + Repeat("x*", 5), "//d/xxxxxxxxxx", "//d/yx"},
        {"stars against a name", "//d/a*b*c*d*e", "//d/abcde", "//d/abcde", "//d/abxcde"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ViewMap> j = JoinOne(c.first, c.second);
        EXPECT_FALSE(j->JoinError());
        EXPECT_EQ(j->EmptyReason() && j->EmptyReason()->code == MsgMap::TooWildJoin.code, false);
        if (c.mapped) {
            EXPECT_TRUE(Maps(*j, c.mapped));
        } else {
            EXPECT_EQ(j->Count(), 0);
        }
        EXPECT_FALSE(Maps(*j, c.unmapped));
    }
}

// Ten stars against forty letters: a hundred million ways to place the
// stars, all giving the same line. The join stops at its line limit as
// excessive instead of trying them all.
TEST(MapJoin, CombinationsPastTheLineLimitAreExcessive) {
    std::unique_ptr<ViewMap> j = JoinOne("//d/" + Repeat("a*", 10), "//d/" + std::string(40, 'a'));
    EXPECT_EQ(j->Count(), 0);
    EXPECT_FALSE(j->JoinError());
    ASSERT_NE(j->EmptyReason(), nullptr);
    EXPECT_EQ(j->EmptyReason()->code, MsgMap::TooWildJoin.code);
    // Few enough letters: every placement is found and they make one line.
    std::unique_ptr<ViewMap> small = JoinOne("//d/" + Repeat("a*", 10), "//d/" + std::string(12, 'a'));
    EXPECT_EQ(small->Count(), 1);
    EXPECT_TRUE(Maps(*small, ("//d/" + std::string(12, 'a')).c_str()));
}

// Disambiguation joins every pair of lines the same way.
TEST(MapJoin, DisambiguationOfManyWildcardLines) {
    std::string b = "//d/" + Repeat("a*", 10) + "b", c = "//d/" + Repeat("a*", 10) + "c";
    ViewMap m;
    m.Insert(StrRef(b.c_str()), StrRef(b.c_str()));
    m.Insert(StrRef(c.c_str()), StrRef(c.c_str()));
    m.Disambiguate();
    EXPECT_EQ(m.Count(), 2);
    EXPECT_EQ(m.CountType(MapExclude), 0);
}
