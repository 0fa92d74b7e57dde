/*
 * Checks MapPattern's matching, captures, expansion, validation, ordering and covering, by fixed
 * tables and by comparison with a slow but simple matcher on random input. Captures are numbered
 * slots: %%0 to %%9 use their digit, stars count up from 10 and "..." from 20. Match fills a
 * MapParams with offsets into the path, so reading a value or calling Expand needs that same path
 * again. Case folding is a process-wide setting, and the tests that change it put it back to 0
 * before they end.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "map/mappattern.h"
#include "map/msgmap.h"

namespace {

// An independent matcher over the pattern text: recursive backtracking
// where each wildcard first takes the longest value it can.
struct RefMatch {
    std::string pat, path;
    bool fold = false;
    // Text captured by slot; after a successful Go it holds the values of the first match found.
    std::map<int, std::string> values;

    bool Eq(char a, char b) const {
        if (a == b) return true;
        // Folds ASCII letters only, so other bytes must be equal even when folding is on.
        auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
        return fold && low(a) == low(b);
    }
    // Matches the pattern from pi against the path from si. The counts of stars and dots seen so
    // far go by value, so backing out of a branch also restores the slot numbering.
    bool Go(size_t pi, size_t si, int stars, int dots) {
        if (pi == pat.size()) return si == path.size();
        int slot = -1;
        size_t next = pi;
        bool crossSlash = false;
        if (pat.compare(pi, 3, "...") == 0) {
            slot = 20 + dots++;
            next = pi + 3;
            crossSlash = true;
        } else if (pat[pi] == '*') {
            slot = 10 + stars++;
            next = pi + 1;
        } else if (pat.compare(pi, 2, "%%") == 0 && pi + 2 < pat.size() && isdigit((unsigned char)pat[pi + 2])) {
            slot = pat[pi + 2] - '0';
            next = pi + 3;
        }
        // No wildcard starts here, so one literal character must match. That includes a "%%" with
        // no digit after it.
        if (slot < 0) {
            if (si < path.size() && Eq(pat[pi], path[si])) return Go(pi + 1, si + 1, stars, dots);
            return false;
        }
        size_t max = si;
        while (max < path.size() && (crossSlash || path[max] != '/')) ++max;
        for (size_t e = max + 1; e-- > si;) {
            values[slot] = path.substr(si, e - si);
            if (Go(next, e, stars, dots)) return true;
        }
        // Keeps a value from an abandoned branch out of the final comparison.
        values.erase(slot);
        return false;
    }
};

std::string Value(const MapPattern &p, const std::string &path, const MapParams &params, int slot) {
    (void)p;
    // The end offset is exclusive, so equal offsets mean an empty value.
    return path.substr((size_t)params.v[slot].start, (size_t)(params.v[slot].end - params.v[slot].start));
}

std::string RandomPattern(std::mt19937 &rng) {
    // Shares most of its pieces with RandomPath, so that matches are common. Some draws are
    // invalid, such as %%1 used twice, and the caller skips those.
    static const char *const parts[] = {"a", "b", "ab", "x.c", "*", "a*", "*b", "...", "%%1", "%%2", "*.c"};
    std::string s = "//d";
    int n = 1 + (int)(rng() % 3);
    for (int i = 0; i < n; ++i) {
        s += "/";
        s += parts[rng() % (sizeof(parts) / sizeof(parts[0]))];
    }
    if (rng() % 4 == 0) s += "...";
    return s;
}

std::string RandomPath(std::mt19937 &rng) {
    // "A" matters only when folding is on, and the empty piece yields doubled or trailing slashes,
    // which wildcards have to match with empty values.
    static const char *const parts[] = {"a", "b", "ab", "ba", "x.c", "abab", "A", "x.c.c", ""};
    std::string s = "//d";
    int n = 1 + (int)(rng() % 4);
    for (int i = 0; i < n; ++i) {
        s += "/";
        s += parts[rng() % (sizeof(parts) / sizeof(parts[0]))];
    }
    return s;
}

}   // namespace

TEST(MapPattern, MatchesTheReferenceOnRandomInput) {
    std::mt19937 rng(7);
    int matched = 0;
    for (int mode : {0, 1}) {
        // The global mode and the reference's fold flag must change together, or the two matchers
        // would follow different rules.
        StrPtr::SetCaseFolding(mode);
        for (int i = 0; i < 20000; ++i) {
            std::string pat = RandomPattern(rng), path = RandomPath(rng);
            MapPattern p;
            p.Set(StrRef(pat.c_str()));
            Error e;
            if (!p.Validate(nullptr, &e)) continue;
            RefMatch ref{pat, path, mode == 1, {}};
            bool want = ref.Go(0, 0, 0, 0);
            MapParams params;
            bool got = p.Match(StrRef(path.c_str()), params);
            ASSERT_EQ(want, got) << pat << " vs " << path << " mode " << mode;
            if (!got) continue;
            ++matched;
            // Agreeing on match or no match is not enough: several splits can fit one path, and
            // the captures must be those of the longest-first order.
            for (const auto &[slot, v] : ref.values)
                ASSERT_EQ(v, Value(p, path, params, slot)) << pat << " vs " << path << " slot " << slot;
        }
    }
    StrPtr::SetCaseFolding(0);
    // Ensures the captures were compared often enough, since pairs that don't match skip that
    // check.
    EXPECT_GT(matched, 1000);
}

TEST(MapPattern, ManyWildcardsAgainstALongPathEndWithoutExhaustiveSearch) {
    // Each would take on the order of C(path length + stars, stars) steps
    // by plain backtracking; the answers are those of the rules.
    struct Case {
        // For twelve stars against sixty letters, that count is C(72, 12), over ten million
        // million steps.
        std::string pattern, path;
        bool match;
    } cases[] = {
        // clang-format off
        {std::string(12, '*') + "x", std::string(60, 'a'), false},
        {std::string(12, '*') + "x", std::string(60, 'a') + "x", true},
        {"...a...a...a...a...a...a...b", std::string(80, 'a'), false},
        {"...a...a...a...a...a...a...b", std::string(80, 'a') + "/b", true},
        // clang-format on
        {std::string(97, '*'), std::string(200, 'q') + "/", false},   // invalid, still answered
        {"*/" + std::string(30, '*') + "/z", "d/" + std::string(100, 'e') + "/y", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        MapPattern m;
        m.Set(StrRef(c.pattern.c_str()));
        MapParams params;
        EXPECT_EQ(m.Match(StrRef(c.path.c_str()), params), c.match);
    }
    // Covering one pattern by another searches the same way.
    for (const Case &c : cases) {
        SCOPED_TRACE("covers " + c.pattern);
        MapPattern a, b;
        a.Set(StrRef(c.pattern.c_str()));
        b.Set(StrRef(c.path.c_str()));
        // The second pattern has no wildcards and so stands for a single path, which is why
        // covering must give the same answer as matching.
        EXPECT_EQ(MapPattern::MatchPattern(a, b), c.match);
    }
    // The captures are still those of the greedy order.
    MapPattern m;
    // The first "..." takes 34 of the 40 letters, leaving one for each of the six literal a's, and
    // the other "..." are empty. %%1 then gets what follows the slash.
    m.Set("...a...a...a...a...a...a.../%%1");
    MapParams params;
    std::string path = std::string(40, 'a') + "/f";
    ASSERT_TRUE(m.Match(StrRef(path.c_str()), params));
    StrBuf out;
    MapPattern to;
    to.Set("%%1");
    to.Expand(StrRef(path.c_str()), out, params);
    EXPECT_STREQ(out.Text(), "f");
}

TEST(MapPattern, FixedCases) {
    struct Case {
        const char *pattern, *path;
        bool match;
        // The slot and value are looked at only when value is set; rows with a null value check
        // just the match result.
        int slot;
        const char *value;
    } cases[] = {
        // clang-format off
        {"//depot/...", "//depot/a/b/c", true, 20, "a/b/c"},
        {"//depot/...", "//depot/", true, 20, ""},
        {"//depot/*/x", "//depot/a/b/x", false, 0, nullptr},
        {"//depot/*/x", "//depot/a/x", true, 10, "a"},
        {"//a/*b*c", "//a/xbycbzc", true, 10, "xbyc"},
        {"//a/%%1/*", "//a/p/q", true, 1, "p"},
        {"//a/b", "//a/b", true, 0, nullptr},
        {"//a/b", "//a/bc", false, 0, nullptr},
        {"//a/...c", "//a/b/c", true, 20, "b/"},
        // clang-format on
    };
    for (const auto &c : cases) {
        MapPattern p;
        p.Set(c.pattern);
        MapParams params;
        std::string path = c.path;
        ASSERT_EQ(c.match, p.Match(StrRef(c.path), params)) << c.pattern << " " << c.path;
        if (c.match && c.value) { EXPECT_EQ(c.value, Value(p, path, params, c.slot)) << c.pattern; }
    }
}

TEST(MapPattern, CaseModes) {
    MapPattern p;
    p.Set("//Depot/x");
    MapParams params;
    // The pattern was set before the mode changed, so the answers below show that Match goes by
    // the mode in force when it is called.
    StrPtr::SetCaseFolding(2);
    EXPECT_FALSE(p.Match(StrRef("//depot/x"), params));
    EXPECT_TRUE(p.Match(StrRef("//Depot/x"), params));
    StrPtr::SetCaseFolding(1);
    EXPECT_TRUE(p.Match(StrRef("//depot/x"), params));
    // Only letters fold: "[" and "{" stay apart as they do in table keys.
    MapPattern q;
    // These two characters differ by 32, just as "A" and "a" do, so folding by that distance
    // without checking for a letter would make them equal.
    q.Set("//d/a[b");
    EXPECT_FALSE(q.Match(StrRef("//d/a{b"), params));
    StrPtr::SetCaseFolding(0);
    EXPECT_FALSE(p.Match(StrRef("//depot/x"), params));
    // A mode set on the pattern itself wins over the global one, which is 0 at this point.
    p.SetCaseMode(1);
    EXPECT_TRUE(p.Match(StrRef("//depot/x"), params));
}

TEST(MapPattern, Validation) {
    struct Case {
        const char *left, *right;
        // Zero marks a row that must pass. The two sides may hold their wildcards in a different
        // order, but they must be of the same kinds.
        uint32_t code;
    } cases[] = {
        // clang-format off
        {"//a/%%1/%%1", nullptr, 0x31011025},
        {"//a/*/*/*/*/*/*/*/*/*/*/*", nullptr, 0x31011024},
        {"//a/.../.../.../...", nullptr, 0x31011023},
        {"//a/*...", nullptr, 0x3127104a},
        {"//a/%%1/*", "//b/*/%%1", 0},
        {"//a/*", "//b/...", 0x32011026},
        {"//a/...", "//b/...", 0},
        // clang-format on
    };
    for (const auto &c : cases) {
        MapPattern l, r;
        l.Set(c.left);
        if (c.right) r.Set(c.right);
        Error e;
        // A null right side has the left pattern checked alone.
        MapPattern::ValidatePair(l, c.right ? &r : nullptr, &e);
        if (!c.code) {
            EXPECT_FALSE(e.Test()) << c.left;
            continue;
        }
        ASSERT_TRUE(e.Test()) << c.left;
        EXPECT_EQ(c.code, e.GetId(0)->code) << c.left;
        StrBuf msg;
        e.Fmt(msg, Error::EF_PLAIN);
        EXPECT_NE(nullptr, strstr(msg.Text(), c.left)) << msg.Text();
    }
    Error e;
    MapPattern l, r;
    l.Set("//a/*");
    r.Set("//b/...");
    MapPattern::ValidatePair(l, &r, &e);
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_STREQ("Incompatible wildcards '//a/*' <-> '//b/...'.", msg.Text());
}

TEST(MapPattern, OrderingAndCovering) {
    auto cmp = [](const char *a, const char *b) {
        MapPattern x, y;
        x.Set(a);
        y.Set(b);
        int c = MapPattern::Compare(x, y);
        // Reduces the result to its sign, as the expectations are about order and not about the
        // size of the number.
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    };
    EXPECT_EQ(-1, cmp("//a/...", "//a/b"));
    EXPECT_EQ(1, cmp("//a/b", "//a/..."));
    // Wildcards of different kinds at the same place tie, so a result of 0 does not mean that the
    // patterns are the same.
    EXPECT_EQ(0, cmp("//a/*", "//a/..."));
    EXPECT_EQ(-1, cmp("//a", "//a/b"));
    EXPECT_EQ(-1, cmp("//a/b", "//a/c"));
    // Bytes of 0x80 and up sort after ASCII, as table keys do.
    EXPECT_EQ(-1, cmp("//a/z", "//a/\xc3\xa9"));

    auto covers = [](const char *a, const char *b) {
        MapPattern x, y;
        x.Set(a);
        y.Set(b);
        return MapPattern::MatchPattern(x, y);
    };
    EXPECT_TRUE(covers("//a/...", "//a/b/*"));
    EXPECT_FALSE(covers("//a/*", "//a/b/*"));
    EXPECT_FALSE(covers("//a/*", "//a/..."));
    EXPECT_TRUE(covers("//a/*", "//a/x*"));
    EXPECT_TRUE(covers("//a/...", "//a/..."));
}

TEST(MapPattern, Helpers) {
    EXPECT_TRUE(MapPattern::HasPositional(StrRef("//a/%%1")));
    EXPECT_FALSE(MapPattern::HasPositional(StrRef("//a/%%x")));
    MapPattern p;
    p.Set("//a/b/...");
    // Counts the characters before the first wildcard: "//a/b/" is six.
    EXPECT_EQ(6, p.FixedLen());
    StrBuf out;
    MapParams params;
    StrRef path("//a/b/c/d");
    ASSERT_TRUE(p.Match(path, params));
    MapPattern q;
    q.Set("//x/...");
    // Uses the captures of p's match with another pattern, which works because the "..." of both
    // is slot 20. The value "c/d", at offsets 6 to 9 of the path, follows "//x/".
    q.Expand(path, out, params);
    EXPECT_STREQ("//x/c/d", out.Text());
}
