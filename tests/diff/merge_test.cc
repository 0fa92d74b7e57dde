/*
 * Drives ThreeWayMerge over small texts and checks the pieces it hands out, against fixed shapes
 * and by properties over seeded random inputs, with diff3 as the reference for merges without
 * conflict. Merge writes the three texts, reads to the end and keeps each piece with its bits;
 * Shape turns the pieces into one comparable string, and Result keeps just the merged text. In the
 * bits, 1 marks text of the base, 2 of the first leg, 4 of the second, 8 of the result, and 16 a
 * conflict.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "diff/threewaymerge.h"
#include "diff_helper.h"
#include "kit/scratch.h"

namespace {

// The bits add up: 26 is 2 + 8 + 16, text of the first leg that is in the result and in conflict.
// The text may be empty, as in a boundary piece.
struct Piece {
    int bits;
    std::string text;
};

// Every piece of a merge, with the zero-length pieces kept. Loops of many
// merges pass one directory for all: a directory each costs more than the
// merge itself on a busy machine.
std::vector<Piece> Merge(const std::string &b, const std::string &l1, const std::string &l2, const char *flags = "",
                         const ScratchDir *dir = nullptr) {
    // Filled only when no directory was passed. Being declared first it is destroyed last, after
    // the merge and the file objects that use its files.
    std::optional<ScratchDir> own;
    const ScratchDir &d = dir ? *dir : own.emplace();
    std::unique_ptr<FileSys> fb(TextFile(WriteNew(d, "m.base", b))), f1(TextFile(WriteNew(d, "m.l1", l1))),
        f2(TextFile(WriteNew(d, "m.l2", l2)));
    ThreeWayMerge m;
    Error e;
    m.Open(fb.get(), f1.get(), f2.get(), DiffOptions(flags), 0, &e);
    EXPECT_FALSE(e.Test());
    std::vector<Piece> out;
    char buf[7];
    int len, bits;
    // Caps the loop, so a merge that never reported its end would fail a comparison instead of
    // hanging the test.
    int guard = 0;
    // Zero bits mean the end; a zero length does not, since empty pieces come in the middle of a
    // merge.
    while ((bits = m.Read(buf, sizeof(buf), &len)) != 0 && ++guard < 1000000)
        out.push_back({bits, std::string(buf, (size_t)len)});
    return out;
}

// Pieces joined per bit set, dropping the empty ones, as "bits:text|".
std::string Shape(const std::vector<Piece> &ps) {
    std::string s;
    int last = -1;
    for (const auto &p : ps) {
        // An empty piece still splits the output: "a", "" and "b", all with bits 15, give
        // "15:a|15:b", not "15:ab".
        if (p.text.empty()) {
            last = -1;
            continue;
        }
        if (p.bits != last) s += (s.empty() ? "" : "|") + std::to_string(p.bits) + ":";
        s += p.text;
        last = p.bits;
    }
    return s;
}

// Both sides of a conflict carry bit 8, so the texts of both legs land here, with no markers
// between them.
std::string Result(const std::vector<Piece> &ps) {
    std::string s;
    for (const auto &p : ps)
        if (p.bits & 8) s += p.text;
    return s;
}

}   // namespace

TEST(ThreeWayMerge, PartCases) {
    EXPECT_EQ("15:a\nb\n", Shape(Merge("a\nb\n", "a\nb\n", "a\nb\n")));
    std::vector<Piece> one = Merge("a\nb\nc\n", "a\nB\nc\n", "a\nb\nc\n");
    // 5 is 1 + 4: the old b is in the base and the second leg but not in the result. 10 is 2 + 8:
    // B comes from the first leg alone.
    EXPECT_EQ("15:a\n|5:b\n|10:B\n|15:c\n", Shape(one));
    // A changed chunk starts with a boundary piece; each part ends empty.
    bool boundary = false;
    for (size_t i = 0; i + 1 < one.size(); ++i)
        if (one[i].bits == 15 && one[i].text.empty() && one[i + 1].bits == 5) boundary = true;
    EXPECT_TRUE(boundary);
    EXPECT_EQ("15:a\n|1:b\n|14:B\n|15:c\n", Shape(Merge("a\nb\nc\n", "a\nB\nc\n", "a\nB\nc\n")));
    // 17 is 1 + 16, the base text that both legs replaced in different ways.
    EXPECT_EQ("15:a\n|17:b\n|26:X\n|28:Y\n|15:c\n", Shape(Merge("a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n")));
    EXPECT_EQ("15:a\n|3:b\n|12:Y\n|15:c\n", Shape(Merge("a\nb\nc\n", "a\nb\nc\n", "a\nY\nc\n")));
    // With "t" the base is empty: common text is new in both legs.
    std::string t = Shape(Merge("a\nb\n", "x\ny\n", "x\nz\n", "t"));
    EXPECT_EQ(0u, t.find("14:x\n")) << t;
    EXPECT_NE(std::string::npos, t.find("26:y\n")) << t;
    EXPECT_NE(std::string::npos, t.find("28:z\n")) << t;
    EXPECT_STREQ("L1 CONFLICT", ThreeWayMerge::BitsName(26));
    EXPECT_STREQ("?", ThreeWayMerge::BitsName(7));
}

TEST(ThreeWayMerge, CleanMergesEqualDiff3) {
    std::mt19937 rng(31);
    ScratchDir d;
    int merged = 0;
    for (int round = 0; round < 150; ++round) {
        int n = 8 + (int)(rng() % 40);
        std::vector<std::string> base;
        for (int i = 0; i < n; ++i) base.push_back("line " + std::to_string(i) + "\n");
        std::vector<std::string> l1 = base, l2 = base;
        // Edits on separate, well-apart regions: leg 1 in the first half, leg 2 in the second.
        auto edit = [&](std::vector<std::string> &v, int lo, int hi, const char *tag) {
            int kinds = 1 + (int)(rng() % 3);
            for (int k = 0; k < kinds; ++k) {
                int at = lo + (int)(rng() % (size_t)std::max(1, hi - lo));
                // A deleted line becomes an empty string and keeps its slot, so later indexes do
                // not shift and the two regions stay apart.
                switch (rng() % 3) {
                case 0: v[(size_t)at] = std::string(tag) + std::to_string(rng() % 100) + "\n"; break;
                case 1: v[(size_t)at] = ""; break;   // deleted
                case 2: v[(size_t)at] += std::string(tag) + "ins\n"; break;
                }
            }
        };
        // Four lines between the regions are never edited: with n = 8, leg 1 changes indexes 0 to
        // 1 and leg 2 indexes 6 to 7.
        edit(l1, 0, n / 2 - 2, "one");
        edit(l2, n / 2 + 2, n, "two");
        auto join = [](const std::vector<std::string> &v) {
            std::string s;
            for (auto &x : v) s += x;
            return s;
        };
        std::string b = join(base), x = join(l1), y = join(l2);
        std::string gnu;
        // diff3 takes the base as its second argument and exits with 0 only if it found no
        // conflict.
        int rc = RunShell(
            "diff3 -m '" + WriteNew(d, "l1", x) + "' '" + WriteNew(d, "b", b) + "' '" + WriteNew(d, "l2", y) + "'",
            &gnu);
        if (rc != 0) continue;   // diff3 saw a conflict: not a clean case
        std::vector<Piece> ps = Merge(b, x, y, "", &d);
        ASSERT_EQ(gnu, Result(ps)) << "round " << round << "\n" << Shape(ps);
        for (const auto &p : ps) ASSERT_FALSE(p.bits & 16) << "round " << round;
        ++merged;
    }
    // Skipped rounds compare nothing, so this floor keeps the test from passing on a handful of
    // merges.
    EXPECT_GT(merged, 100);
}

TEST(ThreeWayMerge, OverlappingDifferentEditsConflictOnTheSameBaseLines) {
    std::mt19937 rng(8);
    ScratchDir d;
    for (int round = 0; round < 50; ++round) {
        int n = 10 + (int)(rng() % 20);
        std::string b, x, y;
        // Ranges from 2 to n - 3, which leaves at least two equal lines on either side of the
        // edit.
        int at = 2 + (int)(rng() % (size_t)(n - 4));
        for (int i = 0; i < n; ++i) {
            std::string l = "l" + std::to_string(i) + "\n";
            b += l;
            x += i == at ? "left" + std::to_string(i) + "\n" : l;
            y += i == at ? "right" + std::to_string(i) + "\n" : l;
        }
        std::vector<Piece> ps = Merge(b, x, y, "", &d);
        std::string base, l1, l2;
        // Compares whole values rather than single bits, so common text (15) stays out and only
        // conflict pieces are collected.
        for (const auto &p : ps) {
            if (p.bits == 17) base += p.text;
            if (p.bits == 26) l1 += p.text;
            if (p.bits == 28) l2 += p.text;
        }
        EXPECT_EQ("l" + std::to_string(at) + "\n", base) << round;
        EXPECT_EQ("left" + std::to_string(at) + "\n", l1) << round;
        EXPECT_EQ("right" + std::to_string(at) + "\n", l2) << round;
    }
}

TEST(ThreeWayMerge, EveryInputEnds) {
    // Random unrelated inputs: the merge ends and every byte of each file
    // appears in the pieces of that file.
    std::mt19937 rng(99);
    ScratchDir d;
    for (int round = 0; round < 200; ++round) {
        auto rnd = [&] {
            std::string s;
            // Up to 11 lines drawn from four texts, so repeated lines, chance matches and empty
            // files can all turn up.
            int n = (int)(rng() % 12);
            for (int i = 0; i < n; ++i) s += "w" + std::to_string(rng() % 4) + "\n";
            return s;
        };
        std::string b = rnd(), x = rnd(), y = rnd();
        for (const char *flags : {"", "g", "t", "x", "gx"}) {
            std::vector<Piece> ps = Merge(b, x, y, flags, &d);
            std::string sb, s1, s2;
            // One piece can count for several files: bits 15 add its text to all three.
            for (const auto &p : ps) {
                if (p.bits & 1) sb += p.text;
                if (p.bits & 2) s1 += p.text;
                if (p.bits & 4) s2 += p.text;
            }
            if (std::string(flags) != "t") { EXPECT_EQ(b, sb) << round << flags; }
            EXPECT_EQ(x, s1) << round << flags << "\n" << Shape(ps);
            EXPECT_EQ(y, s2) << round << flags << "\n" << Shape(ps);
        }
    }
}

TEST(ThreeWayMerge, OneSidedAndIdenticalEditsMergeWithoutConflict) {
    // With one leg equal to the base the result is the other leg; with both
    // legs alike it is that leg (except merge kind "g", whose table shows
    // identical changes as conflicts); never a conflict piece.
    std::mt19937 rng(7);
    ScratchDir d;
    for (int round = 0; round < 300; ++round) {
        auto rnd = [&] {
            std::string s;
            int n = (int)(rng() % 10);
            for (int i = 0; i < n; ++i) s += "w" + std::to_string(rng() % 4) + "\n";
            return s;
        };
        std::string b = rnd(), y = rnd();
        // "t" is not among these flags: it empties the base, so even a leg equal to b would count
        // as new text.
        for (const char *flags : {"", "g", "x", "gx"}) {
            for (int which = 0; which < 3; ++which) {
                if (which == 2 && strchr(flags, 'g')) continue;
                // 0 leaves the first leg unchanged, 1 the second, and 2 gives both the same edit;
                // the expected result is y each time.
                std::string l1 = which == 0 ? b : y, l2 = which == 1 ? b : y;
                std::vector<Piece> ps = Merge(b, l1, l2, flags, &d);
                bool conflict = false;
                for (const auto &p : ps) conflict = conflict || (p.bits & 16);
                ASSERT_FALSE(conflict) << which << " '" << flags << "'\n" << Shape(ps);
                ASSERT_EQ(which == 0 ? l2 : l1, Result(ps)) << which << " '" << flags << "'\n" << Shape(ps);
            }
        }
    }
}
