/*
 * Checks the line history that Annotation builds from successive revisions of a text: first on
 * hand-written cases, then across files through AnnotationSet and FileMultiMerge, and last against
 * git blame. Add writes a text to a scratch file and feeds it in under a revision number, which
 * the tests pass in ascending order. Rows drains the NextLine cursor into copies that can be
 * compared. A line deleted later stays in the list, with the range of revisions that held it.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diff/annotate.h"
#include "diff_helper.h"
#include "kit/scratch.h"

namespace {

struct Row {
    int lower, upper;
    std::string text;
};

std::vector<Row> Rows(Annotation &a, bool byChange = false) {
    std::vector<Row> out;
    // The cursor belongs to the Annotation, not to this call, so a walk that did not rewind would
    // start wherever the last one stopped.
    a.Rewind();
    int lo, up, oc;
    StrRef t;
    while (a.NextLine(&lo, &up, &oc, &t, byChange)) out.push_back({lo, up, std::string(t.Text(), (size_t)t.Length())});
    return out;
}

// ASSERT_FALSE needs a void function and leaves only this helper, so after a failed add the
// calling test still runs on.
void Add(Annotation &a, ScratchDir &d, const std::string &text, int rev, int change = 0) {
    Error e;
    std::string p = d.Write("rev" + std::to_string(rev), text);
    a.AddRevision(TextFile(p), rev, change, &e);
    ASSERT_FALSE(e.Test());
}

}   // namespace

TEST(Annotation, PartCases) {
    ScratchDir d;
    Annotation a;
    Add(a, d, "a\nb\n", 1);
    Add(a, d, "a\nc\n", 2);
    Add(a, d, "a\nb\n", 3);
    std::vector<Row> r = Rows(a);
    // A line that comes back is not joined to its earlier life, hence four rows from three
    // distinct texts.
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(1, r[0].lower);
    EXPECT_EQ(3, r[0].upper);
    EXPECT_EQ("a\n", r[0].text);
    // The first b spans 1-1, c 2-2, the second b 3-3 (order of the list).
    std::map<std::string, std::vector<std::pair<int, int>>> spans;
    for (auto &x : r) spans[x.text].push_back({x.lower, x.upper});
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 1}, {3, 3}}), spans["b\n"]);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 2}}), spans["c\n"]);

    Annotation big;
    Add(big, d, std::string(20000, 'x') + "\nshort\n", 5, 0);
    std::vector<Row> b = Rows(big, true);
    ASSERT_EQ(2u, b.size());
    // The line of 20000 bytes comes back as one row, cut to 10000 bytes plus its newline.
    EXPECT_EQ(10001u, b[0].text.size());
    EXPECT_EQ('\n', b[0].text.back());
    EXPECT_EQ(5, b[0].lower);   // change 0 means the revision number
}

TEST(Annotation, ViewsAndOrigins) {
    ScratchDir d;
    AnnotationSet set;
    auto src = std::make_unique<Annotation>(), dst = std::make_unique<Annotation>();
    Add(*src, d, "shared\nold\n", 1, 10);
    Add(*dst, d, "other\n", 1, 20);
    Add(*dst, d, "shared\nnew\n", 2, 30);
    // Taken before the moves below: the set then owns both objects, and these pointers are good
    // only while it lives.
    Annotation *s = src.get(), *t = dst.get();
    set.Add(StrRef("//src"), std::move(src));
    set.Add(StrRef("//dst"), std::move(dst));
    EXPECT_EQ(t, set.Find(StrRef("//dst")));
    EXPECT_EQ(nullptr, set.Find(StrRef("//none")));

    // A view of a revision holding none of the lines is empty.
    FileMultiMerge none(t, 7);
    Error e;
    none.Open(FOM_READ, &e);
    char buf[16];
    EXPECT_EQ(0, none.Read(buf, sizeof(buf), &e));
    EXPECT_EQ(0, none.GetSize());
    FileMultiMerge w(t, 2);
    // The expected failure gets an Error of its own, so it cannot trip the check of e after
    // Integrate.
    Error we;
    w.Open(FOM_WRITE, &we);
    EXPECT_TRUE(we.Test());

    // "shared" entered //dst at change 30 but stood in //src at change 10, so the earlier change
    // becomes its origin.
    set.Integrate(StrRef("//src"), 1, 1, StrRef("//dst"), 2, &e);
    ASSERT_FALSE(e.Test());
    t->Rewind();
    int lo, up, oc;
    StrRef text;
    ASSERT_TRUE(t->NextLine(&lo, &up, &oc, &text, true));   // "other" (deleted at 2)
    ASSERT_TRUE(t->NextLine(&lo, &up, &oc, &text, true));
    EXPECT_EQ("shared\n", std::string(text.Text(), (size_t)text.Length()));
    EXPECT_EQ(10, oc);   // came from the older file's change 10
    EXPECT_EQ(10, lo);
    (void)s;

    // A newer source line does not become an origin.
    AnnotationSet set2;
    auto a2 = std::make_unique<Annotation>(), b2 = std::make_unique<Annotation>();
    Add(*a2, d, "x\n", 1, 50);
    Add(*b2, d, "x\n", 1, 40);
    Annotation *bt = b2.get();
    set2.Add(StrRef("a"), std::move(a2));
    set2.Add(StrRef("b"), std::move(b2));
    set2.Integrate(StrRef("a"), 1, 1, StrRef("b"), 1, &e);
    bt->Rewind();
    ASSERT_TRUE(bt->NextLine(&lo, &up, &oc, &text, true));
    EXPECT_EQ(40, oc);
}

TEST(Annotation, LowerRevisionsEqualGitBlame) {
    ScratchDir d;
    std::string repo = d.Path("repo");
    std::string git =
        "cd '" + repo + "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + repo + "' git -c user.name=t -c user.email=t@t ";
    ASSERT_EQ(0, RunShell("mkdir -p '" + repo + "' && cd '" + repo + "' && git init -q ."));
    std::mt19937 rng(4);
    std::vector<std::string> lines;
    // Each new line takes a fresh number, so no text ever repeats and there is no choice of which
    // equal line matched.
    int serial = 0;
    for (int i = 0; i < 20; ++i) lines.push_back("line " + std::to_string(serial++) + "\n");
    Annotation a;
    std::vector<std::string> commits;
    const int revs = 12;
    for (int r = 1; r <= revs; ++r) {
        if (r > 1) {
            for (int k = 0; k < 4; ++k) {
                // May equal lines.size(), which is a valid place to insert only; an erase or
                // replace drawn there does nothing.
                size_t at = rng() % (lines.size() + 1);
                int op = (int)(rng() % 3);
                if (op == 0 || lines.empty())
                    lines.insert(lines.begin() + (long)at, "line " + std::to_string(serial++) + "\n");
                else if (at < lines.size() && op == 1) lines.erase(lines.begin() + (long)at);
                else if (at < lines.size()) lines[at] = "line " + std::to_string(serial++) + "\n";
            }
        }
        std::string text;
        for (auto &l : lines) text += l;
        std::string f = d.Write("repo/f", text);
        ASSERT_EQ(0, RunShell(git + "add f && " + git + "commit -q -m r" + std::to_string(r)));
        std::string head;
        RunShell(git + "rev-parse HEAD", &head);
        commits.push_back(head.substr(0, 40));
        Add(a, d, text, r);
    }
    std::string blame;
    ASSERT_EQ(0, RunShell(git + "blame --porcelain f", &blame));
    // One header line "<sha> <orig> <final> [<n>]" per line, the text after a tab.
    std::vector<int> want;
    size_t p = 0;
    while (p < blame.size()) {
        size_t nl = blame.find('\n', p);
        std::string l = blame.substr(p, nl - p);
        p = nl + 1;
        // Only the header lines have their first space at offset 40, after the hash; "author t"
        // has it at 6, and text lines begin with a tab.
        if (l.size() >= 40 && l.find(' ') == 40) {
            std::string sha = l.substr(0, 40);
            for (int r = 0; r < revs; ++r)
                if (commits[(size_t)r] == sha) want.push_back(r + 1);
        }
    }
    // Rows that end before the last revision are deleted lines, which blame of the final file does
    // not list.
    std::vector<int> got;
    for (auto &row : Rows(a))
        if (row.upper == revs) got.push_back(row.lower);
    EXPECT_EQ(want, got);
}
