// Lookups and joins on random maps built from a wide vocabulary (stars and
// dots inside names, positionals, literal "." and "%", mixed case), against
// the rules applied line by line.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "map/viewmap.h"

namespace {

// Numbered wildcards are drawn like any other segment, so a pattern can repeat one or use "%%2"
// alone; Pattern throws away the combinations that do not validate.
const char *const kSegs[] = {"a",  "b",   "ab",  "A",    "x.c",  "c", "*", "...", "%%1",
                             "a*", "*.c", "*b*", "...c", "a...", ".", "%", "%%2"};
// These are plain names, chosen to hit or narrowly miss the patterns: "abc" fits "a*", "*b*" and
// "...c", while "A" and "B" match their small letters only under case folding.
const char *const kPathSegs[] = {"a", "b", "ab", "A", "x.c", "c", "abc", "bb", ".c", "%", ".", "a.c", "B"};

// Appends between one and most segments to the root, so most must be at least 1. The array size is
// deduced from the argument, which keeps the index within whichever table is passed.
template <size_t N>
std::string Join(std::mt19937 &rng, const char *root, const char *const (&segs)[N], int most) {
    std::string s = root;
    int n = 1 + (int)(rng() % (unsigned)most);
    for (int i = 0; i < n; ++i) s += std::string("/") + segs[rng() % N];
    return s;
}

// A valid pattern under root; the caller's other side swaps the root.
std::string Pattern(std::mt19937 &rng, const char *root) {
    // Draws again until a pattern is valid when paired with itself. That suffices for the whole
    // line, because the other side is the same pattern under a different root and so has the same
    // wildcards.
    for (;;) {
        std::string p = Join(rng, root, kSegs, 3);
        MapPattern m;
        m.Set(StrRef(p.c_str()));
        Error e;
        MapPattern::ValidatePair(m, &m, &e);
        if (!e.Test()) return p;
    }
}

std::string Reroot(std::string p, const char *root) { return root + p.substr(3); }

// Every line that matches, highest slot first, then the lookup and the
// translate-to-all rules over that list.
ViewMapEntry *Linear(ViewMap &m, const StrPtr &path, std::vector<std::string> &all) {
    std::vector<ViewMapEntry *> hits;
    for (ViewMapEntry *l = m.Head(); l; l = l->Next()) {
        MapParams p;
        if (l->Half(LHS).Match(path, p)) hits.push_back(l);
    }
    // An exclusion ends the list. Above it each ditto line adds its text, but of the other lines
    // only the first does. Hits of include, ditto, include, exclude, ditto therefore give two
    // texts, from the first two.
    bool took = false;
    for (ViewMapEntry *l : hits) {
        if (l->Type() == MapExclude) break;
        if (l->Type() != MapDitto) {
            if (took) continue;
            took = true;
        }
        StrBuf o;
        // A line that cannot be translated adds no text, yet it has already counted as the one
        // line taken.
        if (m.TranslateLine(l, LHS, path, o)) all.push_back(o.Text());
    }
    // A ditto line is only a provisional answer. The first other line settles it: an include
    // replaces the ditto, an exclusion leaves it standing. An exclusion with no ditto above it
    // gives null.
    ViewMapEntry *result = nullptr;
    for (ViewMapEntry *l : hits) {
        if (l->Type() == MapDitto) {
            if (!result) result = l;
            continue;
        }
        if (l->Type() != MapExclude) result = l;
        break;
    }
    return result && result->Type() == MapExclude ? nullptr : result;
}

// Folds the text only for mode 1, so other modes compare letter for letter. The cast is needed
// because tolower is undefined for negative char values.
std::string Same(int mode, std::string s) {
    if (mode == 1)
        for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

}   // namespace

TEST(ViewMapRandom, TreeLookupsEqualTheLineByLineRule) {
    std::mt19937 rng(77);
    const MapType types[] = {MapInclude, MapExclude, MapOverlay, MapDitto, MapVariant};
    for (int mode : {0, 1, 2}) {
        // The folding mode belongs to the whole process, not to one map, so it is set before the
        // map is built and put back to 0 after the loops.
        StrPtr::SetCaseFolding(mode);
        for (int round = 0; round < 1500; ++round) {
            ViewMap m;
            std::string lines;
            int n = 1 + (int)(rng() % 14);
            for (int i = 0; i < n; ++i) {
                std::string p = Pattern(rng, "//d");
                MapType t = types[rng() % 5];
                m.Insert(StrRef(p.c_str()), StrRef(Reroot(p, "//w").c_str()), t);
                // The type is used as an index into the marks, so a type added to the list above
                // needs a mark at its place. The text appears only in failure messages.
                lines += std::string(1, " -+$@&"[t]) + p + "\n";
            }
            for (int k = 0; k < 20; ++k) {
                std::string path = Join(rng, "//d", kPathSegs, 4);
                StrRef pp(path.c_str());
                std::vector<std::string> want, got;
                // Compares pointers, so the lookup must find the very same line and not just one
                // with an equal result.
                ASSERT_EQ(Linear(m, pp, want), m.Check(LHS, pp)) << mode << " " << path << "\n" << lines;
                std::unique_ptr<MapMatchList> all(m.TranslateAll(LHS, pp));
                for (int i = 0; i < all->Count(); ++i) got.push_back(all->Text(i)->Text());
                // The order of the texts is compared as well, highest slot first.
                ASSERT_EQ(want, got) << mode << " " << path << "\n" << lines;
            }
        }
    }
    StrPtr::SetCaseFolding(0);
}

TEST(ViewMapRandom, JoinsMapWhatBothMapsMap) {
    std::mt19937 rng(78);
    for (int mode : {0, 1}) {
        StrPtr::SetCaseFolding(mode);
        for (int round = 0; round < 1500; ++round) {
            ViewMap a, b;
            std::string lines;
            int na = 1 + (int)(rng() % 4), nb = 1 + (int)(rng() % 4);
            for (int i = 0; i < na; ++i) {
                std::string p = Pattern(rng, "//d");
                // Two lines in three are includes; with more exclusions few paths would survive
                // both maps.
                MapType t = rng() % 3 ? MapInclude : MapExclude;
                a.Insert(StrRef(p.c_str()), StrRef(Reroot(p, "//m").c_str()), t);
                lines += "first " + std::string(1, " -"[t]) + p + "\n";
            }
            for (int i = 0; i < nb; ++i) {
                std::string p = Pattern(rng, "//m");
                MapType t = rng() % 3 ? MapInclude : MapExclude;
                b.Insert(StrRef(p.c_str()), StrRef(Reroot(p, "//w").c_str()), t);
                lines += "second " + std::string(1, " -"[t]) + p + "\n";
            }
            // About half of the rounds join against a map whose tree exists already, so both ways
            // into the join must agree with the plain two-step translation.
            if (rng() % 2) b.EnsureTree(LHS);
            // The restriction still leads from //d to //m but keeps only paths whose //m form b
            // maps too. The composition leads straight from //d to //w.
            std::unique_ptr<ViewMap> restrict(ViewMap::Join(a, RHS, b, LHS));
            std::unique_ptr<ViewMap> comp(ViewMap::Join2(a, RHS, b, LHS));
            ViewMap dis;
            // Works on a copy, because a must stay as it is to provide the expected answers below.
            dis.Assign(a);
            dis.Disambiguate();
            ASSERT_FALSE(restrict->JoinError() || comp->JoinError()) << lines;
            for (int k = 0; k < 30; ++k) {
                std::string path = Join(rng, "//d", kPathSegs, 4);
                StrRef pp(path.c_str());
                StrBuf mid, end, jr, cr, dr;
                bool inA = a.Translate(LHS, pp, mid) != nullptr;
                // The second step is tried only if the first one mapped, so mid is not used unless
                // it was filled.
                bool inB = inA && b.Translate(LHS, mid, end) != nullptr;
                // Joined text comes from either input, so under folding
                // only the case may differ.
                ASSERT_EQ(inB, restrict->Translate(LHS, pp, jr) != nullptr) << path << "\n" << lines;
                if (inB) { ASSERT_EQ(Same(mode, mid.Text()), Same(mode, jr.Text())) << path << "\n" << lines; }
                ASSERT_EQ(inB, comp->Translate(LHS, pp, cr) != nullptr) << path << "\n" << lines;
                if (inB) { ASSERT_EQ(Same(mode, end.Text()), Same(mode, cr.Text())) << path << "\n" << lines; }
                // Disambiguating may rewrite the lines but must not change which paths map from
                // the left or where they go.
                ASSERT_EQ(inA, dis.Translate(LHS, pp, dr) != nullptr) << path << "\n" << lines;
                if (inA) { ASSERT_EQ(Same(mode, mid.Text()), Same(mode, dr.Text())) << path << "\n" << lines; }
            }
        }
    }
    StrPtr::SetCaseFolding(0);
}
