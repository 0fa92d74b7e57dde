// The label contents of a connection: one entry per name, the highest
// revision of each file after a sort, and a removal of a missing name told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dmlabelcontents.h"
#include "kit/errortext.h"

namespace {

// Renders each row as file#revision in array order, so a single vector comparison checks which
// rows remain and how they are ordered.
std::vector<std::string> Rows(const DbArray &rows) {
    std::vector<std::string> out;
    for (int i = 0; i < rows.Count(); i++) {
        const auto *r = static_cast<const LabelContentsRow *>(rows.Get(i));
        out.push_back(std::string(r->LLfile.Text()) + "#" + std::to_string(r->LLrev));
    }
    return out;
}

TEST(LabelContents, SortKeepsTheHighestRevisionOfEachFile) {
    LabelContents list;
    DbArray &rows = *list.Add(StrRef("tl")).contents;
    Error e;
    // The two revisions of //d/f go in with //d/g between them, so the duplicates are not adjacent
    // before the sort. Revision 5 must win over 3, leaving two rows in file order.
    for (auto [file, rev] : {std::pair{"//d/f", 3}, std::pair{"//d/g", 1}, std::pair{"//d/f", 5}}) {
        LabelContentsRow r;
        r.LLfile.Set(file);
        r.LLrev = rev;
        rows.Put(&r, &e);
    }
    LabelContents::Sort(rows, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Rows(rows), (std::vector<std::string>{"//d/f#5", "//d/g#1"}));
}

TEST(LabelContents, OneEntryPerNameAndAutoreloadCopiesGo) {
    LabelContents list;
    LabelContents::Entry &a = list.Add(StrRef("tl"));
    // Comparing addresses shows that a repeated Add hands back the existing entry and not an equal
    // copy.
    EXPECT_EQ(&list.Add(StrRef("tl")), &a);
    EXPECT_EQ(list.Find(StrRef("tl")), a.contents.get());
    LabelContents::Entry &t = list.AddTemporary();
    EXPECT_EQ(t.name.Length(), 36);
    EXPECT_NE(&t, &a);

    list.Add(StrRef("AR")).autoreload = true;
    list.DropAutoreload();
    EXPECT_EQ(list.Find(StrRef("AR")), nullptr);
    EXPECT_NE(list.Find(StrRef("tl")), nullptr);

    Error e;
    list.Remove(StrRef("tl"), &e);
    EXPECT_FALSE(e.Test());
    // The first removal left e clear, so the text checked next comes from this second call, which
    // finds no entry.
    list.Remove(StrRef("tl"), &e);
    EXPECT_EQ(ErrorText(e), "Temporary label 'tl' doesn't exist.");
}

}   // namespace
