/*
 * Checks how a ViewMap is edited, searched, translated and joined, first on small maps with known
 * answers and then on random ones. Make builds a map from a list in which later lines take
 * precedence, Tr gives a translation or "-", and LinearCheck works out by plain iteration which
 * line a lookup must return. The random tests hold tree lookups against that iteration, and joins
 * against translating in two steps. Tests that change case folding set it back to 0 at their end,
 * because the mode is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "map/msgmap.h"
#include "map/viewmap.h"

namespace {

struct Line {
    std::string left, right;
    MapType type;
};

// Lines go in one after another, so the last one in the list gets the highest slot and is
// consulted first.
ViewMap Make(const std::vector<Line> &lines) {
    ViewMap m;
    for (const auto &l : lines) m.Insert(StrRef(l.left.c_str()), StrRef(l.right.c_str()), l.type);
    return m;
}

// An unmapped path gives "-", which no expected translation here equals, so mapped and unmapped
// cases can both be compared as strings.
std::string Tr(ViewMap &m, const char *path, int side = LHS) {
    StrBuf out;
    if (!m.Translate(side, StrRef(path), out)) return "-";
    return out.Text();
}

// The lookup rule applied to every line, highest slot first, without trees.
ViewMapEntry *LinearCheck(ViewMap &m, int side, const StrPtr &path) {
    std::vector<ViewMapEntry *> hits;
    for (ViewMapEntry *l = m.Head(); l; l = l->Next()) {
        MapParams p;
        if (l->Half(side).Match(path, p)) hits.push_back(l);
    }
    ViewMapEntry *result = nullptr;
    for (ViewMapEntry *l : hits) {
        if (l->Type() == MapDitto) {
            if (!result) result = l;
            continue;
        }
        if (l->Type() != MapExclude) result = l;
        break;
    }
    if (result && result->Type() == MapExclude) return nullptr;
    return result;
}

// These are tails without a root. RandomLines puts the same tail behind both roots, so the
// wildcards of the two sides agree without further checks.
const char *const kPats[] = {"...", "a/...", "a/b/...", "b/*",       "*/x",   "a/*.c", "ab/...", "a",
                             "a/b", "*",     "x*",      "a/%%1/...", "b/...", "a/x.c", "c/*/..."};
// Some paths only look like they belong to a directory: "ab/c" and "aa/x" begin with "a" but must
// not be caught by "a/...".
const char *const kPaths[] = {"a",  "a/b",   "a/b/c", "a/x.c", "b/x",     "ab/c", "x/x",
                              "xx", "a/q/r", "b/q",   "c/d/e", "a/b/x.c", "aa/x"};

// Types are drawn evenly from the list, so naming a type twice would make it twice as frequent.
std::vector<Line> RandomLines(std::mt19937 &rng, int n, std::vector<MapType> types, const char *lroot,
                              const char *rroot) {
    std::vector<Line> v;
    for (int i = 0; i < n; ++i) {
        std::string p = kPats[rng() % (sizeof(kPats) / sizeof(kPats[0]))];
        v.push_back({std::string(lroot) + p, std::string(rroot) + p, types[rng() % types.size()]});
    }
    return v;
}

}   // namespace

TEST(ViewMap, SlotsAndEditing) {
    ViewMap m = Make({{"//depot/...", "//ws/...", MapInclude}, {"//depot/secret/...", "//ws/secret/...", MapExclude}});
    // Slots count from 0 in insertion order and Head is the highest, so two lines put the
    // exclusion at slot 1, where it overrides the wider line.
    EXPECT_EQ(1, m.Head()->Slot());
    EXPECT_EQ("-", Tr(m, "//depot/secret/f"));
    EXPECT_EQ("//ws/a/f", Tr(m, "//depot/a/f"));

    ViewMap three = Make({{"//a/0", "//b/0", MapInclude},
                          {"//a/1", "//b/1", MapInclude},
                          {"//a/2", "//b/2", MapInclude},
                          {"//a/3", "//b/3", MapInclude}});

    // After reversing, the line inserted first leads, and it carries slot 3: slots are given out
    // anew and do not travel with the lines.
    three.Reverse();
    EXPECT_STREQ("//a/0", three.Head()->Half(LHS).Text().Text());
    EXPECT_EQ(3, three.Head()->Slot());
    three.Remove(0);
    EXPECT_EQ(3, three.Count());
    // Removing a line closes the gap, so with three lines left the head drops from slot 3 to 2.
    EXPECT_EQ(2, three.Head()->Slot());

    ViewMap empty;
    StrBuf d;
    empty.Dump("x", false, d);
    EXPECT_STREQ("map x: 0 items, joinError 0, emptyReason 0\n", d.Text());
    EXPECT_EQ(0u, empty.Hash());
    // Two maps built separately from the same line must hash alike, so the hash may depend only on
    // content.
    EXPECT_EQ(Make({{"//a/...", "//b/...", MapInclude}}).Hash(), Make({{"//a/...", "//b/...", MapInclude}}).Hash());
    // The call must leave the mode of this map as it was, whatever the mode was before.
    int before = empty.CaseMode();
    empty.SetCaseMode(2);
    EXPECT_EQ(before, empty.CaseMode());
}

TEST(ViewMap, SortedLinesInTheStreamViewOrder) {
    // After a common prefix "..." sorts first and "*" before other
    // characters; on the left side "/" sorts after them (so "ba" comes
    // before "b/..."); ties keep line order.
    ViewMap m = Make({{"//s/b/x", "b/x", MapInclude},
                      // clang-format off
                      {"//s/b/*", "b/*", MapInclude},
                      {"//s/b/...", "b/...", MapInclude},
                      {"//s/ba", "ba", MapInclude},
                      // clang-format on
                      {"//s/b/x", "%%1/b/x", MapInclude}});
    auto texts = [](const std::vector<ViewMapEntry *> &v, int side) {
        std::vector<std::string> out;
        for (ViewMapEntry *l : v) out.push_back(l->Half(side).Text().Text());
        return out;
    };
    // After the common "//s/b" the comparison is "a" against "/", and "/" ranks last on the left
    // side, so "//s/ba" leads although it was inserted fourth.
    EXPECT_EQ(texts(m.SortedLines(LHS, true), LHS),
              (std::vector<std::string>{"//s/ba", "//s/b/...", "//s/b/*", "//s/b/x", "//s/b/x"}));
    // Without fresh: the side's ordinary sort.
    EXPECT_EQ(texts(m.SortedLines(RHS, false), RHS), texts(m.Sort(RHS), RHS));
    // The two lines with the same left side both stay in the list; sorting does not merge them.
    EXPECT_EQ(m.SortedLines(RHS, false).size(), 5u);
}

TEST(ViewMap, LookupCases) {
    ViewMap m = Make({{"//a/...", "//x/...", MapInclude}, {"//a/b/...", "//y/...", MapInclude}});
    // Both lines match //a/b/c, and the later one wins. //a/c matches only the first and so goes
    // to //x.
    EXPECT_EQ("//y/c", Tr(m, "//a/b/c"));
    EXPECT_EQ("//x/c", Tr(m, "//a/c"));
    // Inserted after lookups have already run, so anything the map prepared for them must not hide
    // the new line. The sibling //a/b/e keeps its old answer.
    m.Insert("//a/b/c/...", "//z/...", MapExclude);
    EXPECT_EQ("-", Tr(m, "//a/b/c/d"));
    EXPECT_EQ("//y/e", Tr(m, "//a/b/e"));

    // The ditto line is the highest match, yet the lookup returns the include at slot 0. The //q
    // lines between them match nothing and keep the two matches apart in the slot order.
    ViewMap d = Make({{"//a/...", "//x/...", MapInclude},
                      {"//q/1", "//q/1", MapInclude},
                      {"//q/2", "//q/2", MapInclude},
                      {"//a/...", "//z/...", MapDitto}});
    ViewMapEntry *l = d.Check(LHS, StrRef("//a/f"));
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(MapInclude, l->Type());
    std::unique_ptr<MapMatchList> all(d.TranslateAll(LHS, StrRef("//a/f")));
    ASSERT_EQ(2, all->Count());
    // Both places are listed, the higher slot first, so the ditto's target precedes that of the
    // line Check returns.
    EXPECT_STREQ("//z/f", all->Text(0)->Text());
    EXPECT_STREQ("//x/f", all->Text(1)->Text());

    // From the top the hits are ditto, exclude, include. The exclusion ends the walk before the
    // include is reached, so the ditto is the answer and //z/f the only place.
    ViewMap de = Make(
        {{"//a/...", "//x/...", MapInclude}, {"//a/...", "//n/...", MapExclude}, {"//a/...", "//z/...", MapDitto}});
    l = de.Check(LHS, StrRef("//a/f"));
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(MapDitto, l->Type());
    std::unique_ptr<MapMatchList> one(de.TranslateAll(LHS, StrRef("//a/f")));
    ASSERT_EQ(1, one->Count());
    EXPECT_STREQ("//z/f", one->Text(0)->Text());

    // An exclusion with nothing above it gives null, the same answer that an empty map gives.
    ViewMap ex = Make({{"//a/...", "//x/...", MapExclude}});
    EXPECT_EQ(nullptr, ex.Check(LHS, StrRef("//a/b")));
    ViewMap none;
    EXPECT_EQ(nullptr, none.Check(LHS, StrRef("//a/b")));
}

TEST(ViewMap, TranslateAllStopsAtAnExclusionBelowTheDecidingLine) {
    // The exclusion lies past the point where the walk has found its best
    // line; the ditto line under it must still not add a place.
    ViewMap m = Make({{"//a/...", "//x/...", MapInclude},
                      {"//a/*", "//z/*", MapDitto},
                      {"//a/f", "//n/f", MapExclude},
                      {"//a/...", "//y/...", MapInclude}});
    // For //a/f the include at slot 3 gives //y/f and the exclusion at slot 2 stops the walk, so
    // the ditto at slot 1 adds nothing.
    std::unique_ptr<MapMatchList> all(m.TranslateAll(LHS, StrRef("//a/f")));
    ASSERT_EQ(1, all->Count());
    EXPECT_STREQ("//y/f", all->Text(0)->Text());
    // //a/g misses the exclusion, so the ditto adds //z/g. The include at slot 0 is the second of
    // its kind and is passed over, which leaves two places.
    std::unique_ptr<MapMatchList> g(m.TranslateAll(LHS, StrRef("//a/g")));
    ASSERT_EQ(2, g->Count());
    EXPECT_STREQ("//y/g", g->Text(0)->Text());
    EXPECT_STREQ("//z/g", g->Text(1)->Text());
}

TEST(ViewMap, TreeLookupEqualsLinearScan) {
    std::mt19937 rng(11);
    for (int mode : {0, 1}) {
        // Set before the map is made, so that lines and lookups work under the same mode.
        StrPtr::SetCaseFolding(mode);
        for (int round = 0; round < 400; ++round) {
            int n = 1 + (int)(rng() % 12);
            ViewMap m = Make(RandomLines(rng, n, {MapInclude, MapExclude, MapOverlay, MapDitto}, "//d/", "//w/"));
            for (const char *p : kPaths) {
                std::string path = std::string("//d/") + p;
                StrRef pp(path.c_str());
                // The same line object is required; two lines with equal text at different slots
                // would count as a mismatch.
                ASSERT_EQ(LinearCheck(m, LHS, pp), m.Check(LHS, pp)) << "round " << round << " path " << path;
            }
        }
    }
    StrPtr::SetCaseFolding(0);
}

// Maps whose every line is a directory and "..." answer a path from its
// directory alone, and may reuse the last directory's answer: every
// answer, for files of one directory in a row and for directories taken
// in turn, is the line-by-line rule's, and so is every translation.
TEST(ViewMap, DirectoryLinesAnswerAsTheLineByLineRule) {
    // "A/" and "a/B/" differ from others only in case, so the right answer changes with the
    // folding mode. The empty entry stands for the root, whose line covers all the other
    // directories.
    const char *const dirs[] = {"", "a/", "a/b/", "ab/", "b/", "A/", "a/B/", "c/a/"};
    const char *const files[] = {"x.c", "y", "b", "ab", "a.b"};
    std::mt19937 rng(155);
    for (int mode : {0, 1, 2}) {
        StrPtr::SetCaseFolding(mode);
        for (int round = 0; round < 300; ++round) {
            std::vector<Line> lines;
            const int n = 1 + (int)(rng() % 8);
            for (int i = 0; i < n; ++i) {
                const std::string d = dirs[rng() % (sizeof(dirs) / sizeof(dirs[0]))];
                const MapType types[] = {MapInclude, MapExclude, MapOverlay, MapDitto};
                // The line number is part of the right side, as in "//w/3/a/...". A translation
                // thus shows which line produced it, and each line has a right-hand tree of its
                // own.
                lines.push_back({"//d/" + d + "...", "//w/" + std::to_string(i) + "/" + d + "...", types[rng() % 4]});
            }
            ViewMap m = Make(lines);
            // Both sides: the client side's lines are directories too.
            for (int side : {LHS, RHS}) {
                std::vector<std::string> paths;
                for (const char *d : dirs)
                    for (const char *f : files) {
                        // Right-side paths need one of the existing line numbers below n to have a
                        // chance of matching. Many still miss, because the directory behind the
                        // number is taken from the whole list.
                        const std::string root = side == LHS ? "//d/" : "//w/" + std::to_string(rng() % n) + "/";
                        paths.push_back(root + d + f);
                    }
                // In directory order, then shuffled.
                for (int pass = 0; pass < 2; ++pass) {
                    // In the first pass five files of one directory follow each other, so an
                    // answer kept from the last lookup can be used again. After shuffling the
                    // directory changes nearly each time, and a kept answer must be given up.
                    if (pass) std::shuffle(paths.begin(), paths.end(), rng);
                    for (const std::string &path : paths) {
                        StrRef pp(path.c_str());
                        ViewMapEntry *want = LinearCheck(m, side, pp);
                        ASSERT_EQ(m.Check(side, pp), want) << "round " << round << " mode " << mode << " " << path;
                        StrBuf got, expected;
                        const bool mapped = m.Translate(side, pp, got) != nullptr;
                        ASSERT_EQ(mapped, want != nullptr) << path;
                        if (!want) continue;
                        // Translates by the expected line directly, without a lookup, so the text
                        // is checked independently of how the line was found.
                        ASSERT_TRUE(ViewMap::TranslateLine(want, side, pp, expected)) << path;
                        ASSERT_STREQ(got.Text(), expected.Text()) << path;
                    }
                }
            }
        }
    }
    StrPtr::SetCaseFolding(0);
    // A map changed after its lookups answers by its new lines.
    ViewMap m = Make({{"//d/a/...", "//w/a/...", MapInclude}});
    EXPECT_EQ(Tr(m, "//d/a/x"), "//w/a/x");
    // The next path lies in the same directory as the one just looked up. An answer remembered
    // from //d/a/x would still map it, so the insertion has to discard what was remembered.
    m.Insert("//d/a/...", "//w/a/...", MapExclude);
    EXPECT_EQ(Tr(m, "//d/a/y"), "-");
}

TEST(ViewMap, Strings) {
    // The fixed text before the wildcard is "//depot/main/" for the first line and
    // "//depot/main/x/" for the second. The second lies under the first, so one string covers
    // both.
    ViewMap a = Make({{"//depot/main/...", "//w/...", MapInclude}, {"//depot/main/x/*", "//w/x/*", MapInclude}});
    std::unique_ptr<MapStrings> s(a.Strings(LHS));
    ASSERT_EQ(1, s->Count());
    StrRef t;
    int flag = 0;
    s->Get(0, t, flag);
    // The length has to be honoured: the reference may point into a longer pattern, and only its
    // first 13 characters are meant.
    EXPECT_EQ("//depot/main/", std::string(t.Text(), (size_t)t.Length()));
    EXPECT_EQ(1, flag);

    ViewMap b = Make({{"//a/b", "//w/b", MapInclude}, {"//c/...", "//w/c/...", MapInclude}});
    std::unique_ptr<MapStrings> s2(b.Strings(LHS));
    // Neither "//a/b" nor "//c/" lies under the other, so both are kept.
    EXPECT_EQ(2, s2->Count());
}

TEST(ViewMap, PathPairs) {
    // Equal tails become a wildcard. In the first case "/x/f.c" is shared from a directory
    // boundary on and gives "...", in the second ".c" is shared within a name and gives "*". In
    // the third the shared "a" alone is not replaced, and the paths stay literal.
    struct Case {
        const char *a, *b, *left, *right;
    } cases[] = {
        // clang-format off
        {"//depot/a/x/f.c", "//depot/b/x/f.c", "//depot/a/...", "//depot/b/..."},
        {"//depot/main/f.c", "//depot/main/g.c", "//depot/main/f*", "//depot/main/g*"},
        {"//depot/main/fa", "//depot/main/ga", "//depot/main/fa", "//depot/main/ga"},
        // clang-format on
    };
    for (const auto &c : cases) {
        ViewMap m;
        m.InsertPathPair(StrRef(c.a), StrRef(c.b), MapInclude);
        ASSERT_EQ(1, m.Count());
        EXPECT_STREQ(c.left, m.Head()->Half(LHS).Text().Text()) << c.a;
        EXPECT_STREQ(c.right, m.Head()->Half(RHS).Text().Text()) << c.a;
    }
}

TEST(ViewMap, JoinCases) {
    ViewMap client = Make({{"//depot/...", "//ws/...", MapInclude}});
    // The right sides are empty because only the left side of this map takes part in the join.
    ViewMap prot = Make({{"//depot/a/...", "", MapInclude}, {"//depot/a/b/...", "", MapExclude}});
    std::unique_ptr<ViewMap> j(ViewMap::Join(client, LHS, prot, LHS));
    StrBuf d;
    j->Dump("j", false, d);
    // The result keeps the client's right sides, narrowed in step with the left: the exclusion for
    // a/b appears as //ws/a/b/.... The dump runs from the highest slot down, so the exclusion
    // stands first and still overrides the wider line.
    EXPECT_STREQ(
        "map j: 2 items, joinError 0, emptyReason 0\n"
        "\t- //depot/a/b/... -> //ws/a/b/...\n"
        "\t  //depot/a/... -> //ws/a/...\n",
        d.Text());

    // Each wanted text is the pattern for paths that both inputs accept. Names that end in ".c"
    // and also begin with "x" give "x%%1.c", with a new numbered wildcard for the part left open.
    struct Case {
        const char *first, *second, *want;
    } cases[] = {
        // clang-format off
        {"//depot/*", "//depot/...", "//depot/%%1"},
        {"//a/...", "//a/*/b", "//a/%%1/b"},
        {"//a/*.c", "//a/x*", "//a/x%%1.c"},
        // clang-format on
    };
    for (const auto &c : cases) {
        ViewMap a = Make({{c.first, c.first, MapInclude}});
        ViewMap b = Make({{c.second, c.second, MapInclude}});
        std::unique_ptr<ViewMap> r(ViewMap::Join(a, LHS, b, LHS));
        ASSERT_EQ(1, r->Count()) << c.first;
        EXPECT_STREQ(c.want, r->Head()->Half(LHS).Text().Text()) << c.first;
    }

    // "..." first meets the star and gives back; the star's value must be
    // the one it had at that step, not what a failed branch grew it to.
    ViewMap dots = Make({{"//d/...c", "//m/...c", MapInclude}});
    ViewMap starPos = Make({{"//m/*/%%1", "//w/*/%%1", MapInclude}});
    std::unique_ptr<ViewMap> comp(ViewMap::Join2(dots, RHS, starPos, LHS));
    StrBuf cd;
    comp->Dump("c", false, cd);
    EXPECT_STREQ(
        "map c: 1 items, joinError 0, emptyReason 0\n"
        "\t  //d/%%1/%%2c -> //w/%%1/%%2c\n",
        cd.Text());
    StrBuf ct;
    // The first wildcard takes "a" and the second "ab", since the final "c" is literal in the
    // pattern. Putting them into the right side gives //w/a/abc.
    ASSERT_NE(nullptr, comp->Translate(LHS, StrRef("//d/a/abc"), ct));
    EXPECT_STREQ("//w/a/abc", ct.Text());

    // Eleven new wildcards in one combination pass map.maxwild.
    std::string many = "//a", other = "//a";
    for (int i = 0; i < 11; ++i) {
        many += "/*";
        other += "/...";
    }
    ViewMap a = Make({{many, many, MapInclude}});
    ViewMap b = Make({{"//a/...", "//a/...", MapInclude}});
    std::unique_ptr<ViewMap> bad(ViewMap::Join(a, LHS, b, LHS));
    // A failed join still returns a map object, so the failure can be seen only through JoinError
    // and the reason, not through a null pointer.
    EXPECT_TRUE(bad->JoinError());
    ASSERT_NE(nullptr, bad->EmptyReason());
    EXPECT_EQ(MsgMap::TooWildJoin.code, bad->EmptyReason()->code);

    ViewMap redundant;
    // The second overlay repeats the first and is dropped. The line for //c/x/... is dropped as
    // well, because //c/... already sends those paths to the same place. One overlay and one
    // include remain.
    redundant.InsertUnlessCovered(StrRef("//a/..."), StrRef("//b/..."), MapOverlay);
    redundant.InsertUnlessCovered(StrRef("//a/..."), StrRef("//b/..."), MapOverlay);
    redundant.InsertUnlessCovered(StrRef("//c/..."), StrRef("//d/..."), MapInclude);
    redundant.InsertUnlessCovered(StrRef("//c/x/..."), StrRef("//d/x/..."), MapInclude);
    EXPECT_EQ(2, redundant.Count());
}

TEST(ViewMap, Disambiguate) {
    ViewMap m = Make({{"//a/...", "//x/...", MapInclude}, {"//a/b/...", "//y/...", MapInclude}});
    m.Disambiguate();
    StrBuf d;
    m.Dump("m", false, d);
    // The upper line hides //a/b/... from the lower one, and the added exclusion says so outright.
    // It matters from the right: without it //x/b/f would lead back to //a/b/f, although that path
    // goes to //y/f.
    EXPECT_STREQ(
        "map m: 3 items, joinError 0, emptyReason 0\n"
        "\t  //a/b/... -> //y/...\n"
        "\t- //a/b/... -> //x/b/...\n"
        "\t  //a/... -> //x/...\n",
        d.Text());
}

TEST(ViewMap, JoinProperties) {
    std::mt19937 rng(5);
    // Counts the paths that pass both maps, so the test cannot succeed merely because nothing was
    // mapped. The loops try 300 times 13, that is 3900 paths, and more than 100 of them must get
    // through.
    int mappedBoth = 0;
    for (int round = 0; round < 300; ++round) {
        auto la = RandomLines(rng, 1 + (int)(rng() % 5), {MapInclude, MapExclude}, "//d/", "//m/");
        // The left root here equals the right root of the first map; without that shared //m no
        // path could pass from a to b.
        auto lb = RandomLines(rng, 1 + (int)(rng() % 5), {MapInclude, MapExclude}, "//m/", "//w/");
        ViewMap a = Make(la), b = Make(lb);
        // The restriction of a to what b's left side maps (b over a's right).
        std::unique_ptr<ViewMap> restrict(ViewMap::Join(a, RHS, b, LHS));
        std::unique_ptr<ViewMap> comp(ViewMap::Join2(a, RHS, b, LHS));
        // Built again from the same lines, so that a stays unchanged as the reference.
        ViewMap dis = Make(la);
        dis.Disambiguate();
        for (const char *p : kPaths) {
            std::string path = std::string("//d/") + p;
            StrRef pp(path.c_str());
            StrBuf mid, end;
            bool inA = a.Translate(LHS, pp, mid);
            bool inB = inA && b.Translate(LHS, mid, end);
            StrBuf jr;
            bool inJ = restrict->Translate(LHS, pp, jr);
            ASSERT_EQ(inB, inJ) << "round " << round << " " << path;
            // A restricted map must give the text that a alone gives, not the final one; the
            // composed map below has to give the end of the chain.
            if (inJ) {
                EXPECT_EQ(std::string(mid.Text()), jr.Text()) << path;
                ++mappedBoth;
            }
            StrBuf cr;
            bool inC = comp->Translate(LHS, pp, cr);
            ASSERT_EQ(inB, inC) << "round " << round << " " << path;
            if (inC) { EXPECT_EQ(std::string(end.Text()), cr.Text()) << path; }
            StrBuf dr;
            bool inD = dis.Translate(LHS, pp, dr);
            ASSERT_EQ(inA, inD) << "round " << round << " " << path;
            if (inD) { EXPECT_EQ(std::string(mid.Text()), dr.Text()) << path; }
        }
    }
    EXPECT_GT(mappedBoth, 100);
}

TEST(ViewMap, TreeJoinEqualsFullJoin) {
    std::mt19937 rng(9);
    for (int round = 0; round < 200; ++round) {
        auto la = RandomLines(rng, 1 + (int)(rng() % 6), {MapInclude, MapExclude}, "//d/", "//m/");
        auto lb = RandomLines(rng, 1 + (int)(rng() % 6), {MapInclude, MapExclude}, "//d/", "//w/");
        ViewMap a = Make(la), b1 = Make(lb), b2 = Make(lb);
        // Only one of two equal maps gets its tree beforehand. The join may take another route
        // with it but must produce the same result.
        b2.EnsureTree(LHS);
        std::unique_ptr<ViewMap> j1(ViewMap::Join(a, LHS, b1, LHS));
        std::unique_ptr<ViewMap> j2(ViewMap::Join(a, LHS, b2, LHS));
        StrBuf d1, d2;
        j1->Dump("j", false, d1);
        j2->Dump("j", false, d2);
        // Comparing the dumps demands the same lines in the same order, which is stricter than
        // mapping the same paths.
        ASSERT_STREQ(d1.Text(), d2.Text()) << round;
    }
}
