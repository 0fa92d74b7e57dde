#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "diff/filediff.h"
#include "diff_helper.h"
#include "kit/scratch.h"
#include "support/tunables.h"

namespace {

// Runs one diff of two texts and returns the output of the given flags.
std::string DiffText(const std::string &x, const std::string &y, const char *flags, int *hunks = nullptr) {
    ScratchDir d;
    std::unique_ptr<FileSys> f1(TextFile(d.Write("a", x)));
    std::unique_ptr<FileSys> f2(TextFile(d.Write("b", y)));
    DiffOptions opts(flags);
    FileDiff fd;
    Error e;
    fd.SetOutput(d.Path("out").c_str(), &e);
    fd.Diff(f1.get(), f2.get(), opts, &e);
    EXPECT_FALSE(e.Test());
    fd.Write(opts);
    fd.Close(&e);
    if (hunks) *hunks = fd.HunkCount();
    return ReadFileBytes(d.Path("out"));
}

// The same diff over the two texts in memory, written to memory.
std::string DiffInMemory(const std::string &x, const std::string &y, const char *flags, int *hunks = nullptr) {
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    EXPECT_TRUE(out);
    if (!out) return "";
    DiffOptions opts(flags);
    {
        FileDiff fd(out);
        Error e;
        fd.Diff(x.data(), (int64_t)x.size(), y.data(), (int64_t)y.size(), opts, &e);
        EXPECT_FALSE(e.Test());
        fd.Write(opts);
        if (hunks) *hunks = fd.HunkCount();
    }
    fclose(out);
    std::string r(text ? text : "", length);
    free(text);
    return r;
}

std::vector<Snake> SnakesOf(const std::string &x, const std::string &y, const char *flags) {
    ScratchDir d;
    std::unique_ptr<FileSys> f1(TextFile(d.Write("a", x)));
    std::unique_ptr<FileSys> f2(TextFile(d.Write("b", y)));
    DiffOptions opts(flags);
    Error e;
    DiffSequence a(f1.get(), opts, &e), b(f2.get(), opts, &e);
    DiffAnalyze an(&a, &b);
    return an.Snakes();
}

int ChangedLines(const std::vector<Snake> &s) {
    int n = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) n += (s[i + 1].x0 - s[i].x1) + (s[i + 1].y0 - s[i].y1);
    return n;
}

std::string RandomText(std::mt19937 &rng, int lines, bool crlf, bool finalNewline) {
    static const char *const words[] = {"alpha", "beta", "gamma", "delta", "x", "", "  indented", "tab\there"};
    std::string s;
    for (int i = 0; i < lines; ++i) {
        s += words[rng() % 8];
        s += std::to_string(rng() % 4);
        if (i + 1 < lines || finalNewline) s += crlf ? "\r\n" : "\n";
    }
    return s;
}

std::string Edit(std::mt19937 &rng, const std::string &text) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < text.size()) {
        size_t n = text.find('\n', p);
        size_t e = n == std::string::npos ? text.size() : n + 1;
        lines.push_back(text.substr(p, e - p));
        p = e;
    }
    int edits = 1 + (int)(rng() % 6);
    for (int k = 0; k < edits; ++k) {
        size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
        switch (rng() % 3) {
        case 0: lines.insert(lines.begin() + (long)at, "inserted" + std::to_string(rng() % 100) + "\n"); break;
        case 1:
            if (at < lines.size()) lines.erase(lines.begin() + (long)at);
            break;
        case 2:
            if (at < lines.size()) lines[at] = "changed" + std::to_string(rng() % 100) + "\n";
            break;
        }
    }
    std::string out;
    for (auto &l : lines) out += l;
    return out;
}

}   // namespace

TEST(DiffOptions, Flags) {
    struct Case {
        const char *flags;
        int form, compare, merge, context;
    } cases[] = {
        // clang-format off
        {"u3", DiffOptions::Unified, DiffOptions::Lines, 0, 3},
        {"ub", DiffOptions::Unified, DiffOptions::BlankAmount, 0, -1},
        {"gx", DiffOptions::Normal, DiffOptions::Lines, 4, -1},
        {"xg", DiffOptions::Normal, DiffOptions::Lines, 4, -1},
        {"t", DiffOptions::Normal, DiffOptions::Lines, 2, -1},
        {"c12", DiffOptions::Context, DiffOptions::Lines, 0, 12},
        {"u99999999999", DiffOptions::Unified, DiffOptions::Lines, 0, 2147483647},
        {"h", DiffOptions::Html, DiffOptions::Words, 0, -1},
        {"v", DiffOptions::Html, DiffOptions::WClass, 0, -1},
        {"nl", DiffOptions::Rcs, DiffOptions::LineEnds, 0, -1},
        {"sw", DiffOptions::Summary, DiffOptions::Blanks, 0, -1},
        {"", DiffOptions::Normal, DiffOptions::Lines, 0, -1},
        // clang-format on
    };
    for (const auto &c : cases) {
        DiffOptions o(c.flags);
        EXPECT_EQ(c.form, o.form) << c.flags;
        EXPECT_EQ(c.compare, o.compare) << c.flags;
        EXPECT_EQ(c.merge, o.mergeKind) << c.flags;
        EXPECT_EQ(c.context, o.context) << c.flags;
    }
    DiffOptions none(nullptr);
    EXPECT_EQ(-1, none.context);
}

TEST(DiffEngine, EdgeCases) {
    std::vector<Snake> empty = SnakesOf("", "", "");
    ASSERT_EQ(1u, empty.size());
    EXPECT_EQ(0, empty[0].x1);

    // A missing final newline differs by lines, not by line-end comparison.
    EXPECT_EQ(2, ChangedLines(SnakesOf("a\nb", "a\nb\n", "")));
    EXPECT_EQ(0, ChangedLines(SnakesOf("a\nb", "a\nb\n", "l")));
    EXPECT_EQ(0, ChangedLines(SnakesOf("a\r\nb\r\n", "a\nb\n", "l")));

    struct Blank {
        const char *x, *y;
        int lines, amount, all;
    } blanks[] = {
        // clang-format off
        {"a b\n", "a   b\n", 2, 0, 0},
        {"ab\n", "a b\n", 2, 2, 0},
        {"a b  \n", "a b\n", 2, 0, 0},
        {"a\tb\n", "a b\n", 2, 0, 0},
        // clang-format on
    };
    for (const auto &c : blanks) {
        EXPECT_EQ(c.lines, ChangedLines(SnakesOf(c.x, c.y, ""))) << c.x;
        EXPECT_EQ(c.amount, ChangedLines(SnakesOf(c.x, c.y, "b"))) << c.x;
        EXPECT_EQ(c.all, ChangedLines(SnakesOf(c.x, c.y, "w"))) << c.x;
    }
}

TEST(DiffEngine, HashCollisionsAreNotMatches) {
    // Find two different lines with one hash, then diff them.
    std::mt19937 rng(3);
    std::unordered_map<uint32_t, std::string> seen;
    std::string l1, l2;
    while (l1.empty()) {
        std::string s;
        for (int i = 0; i < 10; ++i) s += char('a' + rng() % 26);
        s += "\n";
        uint32_t h = 0;
        for (unsigned char c : s) h = h * 293 + c;
        auto it = seen.find(h);
        if (it != seen.end() && it->second != s) l1 = it->second, l2 = s;
        seen[h] = s;
    }
    EXPECT_EQ(2, ChangedLines(SnakesOf("same\n" + l1 + "same\n", "same\n" + l2 + "same\n", "")));

    // Under the line-end comparison: "01KmQtc" and "01KmQtcac" hash alike
    // (both with "\n" folded in); the first text ends where the other goes
    // on, which is a difference, not a line end.
    EXPECT_EQ(2, ChangedLines(SnakesOf("01KmQtc\r\n", "01KmQtcac\n", "l")));
    EXPECT_EQ(2, ChangedLines(SnakesOf("01KmQtcac\n", "01KmQtc\r\n", "l")));
}

TEST(DiffForms, FixedCases) {
    EXPECT_EQ("1,3d0\n< a\n< b\n< c\n", DiffText("a\nb\nc\n", "", ""));
    int hunks = 0;
    EXPECT_EQ("d1 3\n", DiffText("a\nb\nc\n", "", "n", &hunks));
    EXPECT_EQ(1, hunks);
    EXPECT_EQ("0a1,3\n> a\n> b\n> c\n", DiffText("", "a\nb\nc\n", ""));
    EXPECT_EQ("a0 3\na\nb\nc\n", DiffText("", "a\nb\nc\n", "n"));
    EXPECT_EQ("2c2\n< b\n---\n> B\n", DiffText("a\nb\nc\n", "a\nB\nc\n", ""));
    EXPECT_EQ("d2 1\na2 1\nB\n", DiffText("a\nb\nc\n", "a\nB\nc\n", "n"));
    for (const char *f : {"", "c", "u", "n", "h"}) EXPECT_EQ("", DiffText("a\nb\n", "a\nb\n", f)) << f;
    EXPECT_EQ("add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 0 chunks 0 / 0 lines\n",
              DiffText("a\n", "a\n", "s"));
    EXPECT_EQ("add 1 chunks 1 lines\ndeleted 1 chunks 1 lines\nchanged 1 chunks 2 / 2 lines\n",
              DiffText("a\nb\nc\nd\ne\nf\ng\nh\n", "x\na\nb\nc\nd\nE\nF\ng\n", "s"));
    EXPECT_EQ("@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", DiffText("a\nb\nc\n", "a\nB\nc\n", "u"));
    EXPECT_EQ("@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+B\n\\ No newline at end of file\n",
              DiffText("a\nb", "a\nB", "u"));
    EXPECT_EQ("***************\n*** 1,3 ****\n  a\n! b\n  c\n--- 1,3 ----\n  a\n! B\n  c\n",
              DiffText("a\nb\nc\n", "a\nB\nc\n", "c"));

    // A context count past the int range (client flags) still gives the
    // whole files as one hunk.
    for (const char *f : {"u99999999999", "c99999999999", "u2147483647"})
        EXPECT_EQ(f[0] == 'u' ? "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"
                              : "***************\n*** 1,3 ****\n  a\n! b\n  c\n--- 1,3 ----\n  a\n! B\n  c\n",
                  DiffText("a\nb\nc\n", "a\nB\nc\n", f))
            << f;

    // Two changes 2c lines apart share a hunk; 2c + 1 apart they do not.
    std::string base, near, far;
    for (int i = 0; i < 20; ++i) base += std::to_string(i) + "\n";
    near = base, far = base;
    near.replace(near.find("2\n"), 2, "X\n");
    near.replace(near.find("9\n"), 2, "Y\n");   // lines 3 and 10: six equal lines between
    far.replace(far.find("2\n"), 2, "X\n");
    far.replace(far.find("10\n"), 3, "Y\n");   // seven equal lines between
    auto count = [](const std::string &s) {
        size_t n = 0, p = 0;
        while ((p = s.find("@@ -", p)) != std::string::npos) ++n, ++p;
        return n;
    };
    EXPECT_EQ(1u, count(DiffText(base, near, "u")));
    EXPECT_EQ(2u, count(DiffText(base, far, "u")));
}

// A line without a newline is marked as GNU diff marks it, in the normal
// and context forms as in the unified one; GNU diff's own output of the
// same pair is the answer (its context headers cut off; its context form
// writes an empty range as "0", this one as "1,0").
TEST(DiffForms, LastLineWithoutANewlineAsGnuDiffWritesIt) {
    struct Pair {
        const char *x, *y;
        bool context;
    } pairs[] = {
        {"a\nb\nc", "a\nB\nc", true},   // a change before the last line
        {"a\nb", "a\nB", true},         // the last lines differ
        {"a\nb", "a\nb\n", true},       // only the newline differs
        {"a\nb\n", "a\nb\nc", true},    // an added last line
        {"a\nb\nc\nd", "a\nd", true},   // a deletion before it
        {"x\ny\nz", "", false},         // everything goes
    };
    ScratchDir d;
    for (const Pair &p : pairs) {
        SCOPED_TRACE(std::string(p.x) + " | " + p.y);
        const std::string a = WriteNew(d, "x", p.x), b = WriteNew(d, "y", p.y);
        std::string normal, context;
        RunShell("diff '" + a + "' '" + b + "'", &normal);
        EXPECT_EQ(DiffText(p.x, p.y, ""), normal);
        if (!p.context) continue;
        RunShell("diff -c '" + a + "' '" + b + "' | tail -n +3", &context);
        EXPECT_NE(context.find("\\ No newline at end of file\n"), std::string::npos) << context;
        EXPECT_EQ(DiffText(p.x, p.y, "c"), context);
    }
}

TEST(DiffForms, PatchRebuildsTheSecondFile) {
    std::mt19937 rng(17);
    ScratchDir d;
    for (int round = 0; round < 60; ++round) {
        bool crlf = round % 3 == 0;
        bool finalNl = round % 4 != 0;
        std::string x = RandomText(rng, 5 + (int)(rng() % 40), crlf, finalNl);
        std::string y = Edit(rng, x);
        for (const char *form : {"u", ""}) {
            std::string patch = DiffText(x, y, form);
            std::string f = WriteNew(d, "work", x);
            WriteNew(d, "p.diff", *form == 'u' ? "--- a\n+++ b\n" + patch : patch);
            std::string out;
            int rc = RunShell(
                std::string("patch -s ") + (*form ? "-u" : "-n") + " '" + f + "' < '" + d.Path("p.diff") + "' 2>&1",
                &out);
            ASSERT_EQ(0, rc) << out << "\n" << patch;
            ASSERT_EQ(y, ReadFileBytes(f)) << "round " << round << " form '" << form << "'\n" << patch;
        }
        // Below the search limits the change counts are minimal.
        std::string a = WriteNew(d, "x", x), b = WriteNew(d, "y", y), gnu;
        RunShell("diff --minimal '" + a + "' '" + b + "' | grep -c '^[<>]'", &gnu);
        ASSERT_EQ(atoi(gnu.c_str()), ChangedLines(SnakesOf(x, y, ""))) << round;
    }
}

TEST(DiffEngine, LimitStillGivesAValidDifference) {
    std::mt19937 rng(23);
    std::string x, y;
    for (int i = 0; i < 3000; ++i) x += "a" + std::to_string(rng() % 50) + "\n";
    for (int i = 0; i < 3000; ++i) y += "a" + std::to_string(rng() % 50) + "\n";
    ASSERT_TRUE(Tunables::Set(StrRef("diff.slimit2=10000")) >= 0);
    std::string patch = DiffText(x, y, "u");
    Tunables::UnsetAll();
    ScratchDir d;
    std::string f = d.Write("work", x);
    d.Write("p.diff", "--- a\n+++ b\n" + patch);
    std::string out;
    ASSERT_EQ(0, RunShell("patch -s -u '" + f + "' < '" + d.Path("p.diff") + "' 2>&1", &out)) << out;
    EXPECT_EQ(y, ReadFileBytes(f));
}

namespace {

long CountChanged(const std::string &normalDiff) {
    long n = 0;
    for (size_t p = 0; p < normalDiff.size();) {
        if (normalDiff[p] == '<' || normalDiff[p] == '>') ++n;
        size_t nl = normalDiff.find('\n', p);
        p = nl == std::string::npos ? normalDiff.size() : nl + 1;
    }
    return n;
}

}   // namespace

// Inputs large enough that the search limit binds: the edit script stays
// as small as GNU diff's (exact on these shapes) and still rebuilds the
// second file.
TEST(DiffEngine, LargeInputsAtTheLimitStayNearTheSmallestScript) {
    struct Case {
        const char *name;
        int lines;
        int repeatEvery;   // lines of the first file repeat with this period (0: all unique)
        int editEvery;
    } cases[] = {
        // clang-format off
        {"unique lines, scattered edits", 60000, 0, 40},
        {"repeating lines, scattered edits", 60000, 997, 50},
        {"nothing in common", 30000, 0, 1},
        // clang-format on
    };
    for (const Case &k : cases) {
        std::mt19937 rng(5);
        std::string x, y;
        for (int i = 0; i < k.lines; ++i) {
            std::string l = "text " + std::to_string(k.repeatEvery ? i % k.repeatEvery : i) + " line " +
                            std::to_string(k.repeatEvery ? 0 : i) + "\n";
            x += l;
            if (k.editEvery == 1) y += "other " + std::to_string(i) + "\n";
            else if (rng() % k.editEvery == 0) y += "edited " + std::to_string(rng()) + "\n";
            else if (rng() % (2 * k.editEvery) == 0) y += l + "inserted\n";
            else if (rng() % (2 * k.editEvery) != 0) y += l;
        }
        ScratchDir d;
        std::string fa = d.Write("a", x), fb = d.Write("b", y), gnu;
        RunShell("diff '" + fa + "' '" + fb + "'", &gnu);
        long ours = CountChanged(DiffText(x, y, "")), theirs = CountChanged(gnu);
        EXPECT_LE(ours, theirs + theirs / 50) << k.name;
        EXPECT_GT(ours, 0) << k.name;
        std::string patch = DiffText(x, y, "u");
        std::string f = d.Write("work", x);
        d.Write("p.diff", "--- a\n+++ b\n" + patch);
        std::string out;
        ASSERT_EQ(0, RunShell("patch -s -u '" + f + "' < '" + d.Path("p.diff") + "' 2>&1", &out)) << k.name << out;
        EXPECT_EQ(y, ReadFileBytes(f)) << k.name;
    }
}

// Texts in memory diff as the same texts in files do, in every form and
// comparison.
TEST(DiffForms, TextsInMemoryDiffAsFilesDo) {
    std::mt19937 rng(23);
    for (int round = 0; round < 40; ++round) {
        std::string x = RandomText(rng, (int)(rng() % 30), round % 3 == 0, round % 4 != 0);
        std::string y = round % 5 == 0 ? x : Edit(rng, x);
        for (const char *flags : {"", "n", "u", "c", "h", "v", "s", "nl", "ub", "sw"}) {
            int fileHunks = 0, memoryHunks = 0;
            const std::string inFiles = DiffText(x, y, flags, &fileHunks);
            ASSERT_EQ(inFiles, DiffInMemory(x, y, flags, &memoryHunks)) << round << " '" << flags << "'";
            ASSERT_EQ(fileHunks, memoryHunks);
        }
    }
}

// The RCS script written straight to memory is the one printed through
// stdio, byte for byte, over texts at the edges of the line comparison
// (files and memory give the same, as tested above).
TEST(DiffForms, RcsScriptInMemoryIsThePrintedScript) {
    const std::vector<std::string> texts = {
        "",
        "\n",
        "\n\n\n",
        "a",
        "a\n",
        "a\nb",
        "a\nb\n",
        "a\r\nb\r\n",
        "a\rb\n",
        "ab\nac\n",
        "ab\nab",
        "a\n\nb\n\n",
        "\r\n",
        "@\n@@",
        std::string("x\0y\n", 4),
        "abc\nabd\n",
        "abc\nab\n",
        "b\nabc\nabd\nc",
        std::string(5000, 'q') + "\n",
    };
    for (const char *flags : {"n", "nl"}) {
        for (const std::string &x : texts) {
            for (const std::string &y : texts) {
                int printedHunks = 0;
                const std::string printed = DiffInMemory(x, y, flags, &printedHunks);
                DiffOptions opts(flags);
                Error e;
                FileDiff fd;
                fd.Diff(x.data(), (int64_t)x.size(), y.data(), (int64_t)y.size(), opts, &e);
                std::vector<char> script = {'#'};   // appended to, not replaced
                fd.WriteRcs(script, &e);
                ASSERT_FALSE(e.Test());
                EXPECT_EQ("#" + printed, std::string(script.begin(), script.end()))
                    << flags << " '" << x << "' '" << y << "'";
                EXPECT_EQ(printedHunks, fd.HunkCount());
            }
        }
    }
}
