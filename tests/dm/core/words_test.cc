// Word lists and the word-index update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/env.h"
#include "dm/dmwordlist.h"
#include "dm/dmwords.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

// Joins the words in list order with "|", so a single string comparison covers splitting, folding,
// order and duplicates. An empty list gives an empty string.
std::string Words(const WordList &w) {
    std::string s;
    for (int i = 0; i < w.Count(); i++) {
        if (i) s += "|";
        s += std::string(w.Word(i).Text(), (size_t)w.Word(i).Length());
    }
    return s;
}

const DbTable::Counters &TableCounters(Dm &dm, int table) {
    Error e;
    return dm.Env()->GetTable(table, &e)->GetCounters();
}

}   // namespace

TEST(WordList, Splitting) {
    struct Case {
        const char *text, *words;
    } cases[] = {
        // clang-format off
        {"foo-bar baz", "bar|baz|foo|foo-bar"},
        {"Foo foo FOO", "foo"},
        {"", ""},
        {" \t\n ", ""},
        // clang-format on
        // A run without letters or digits is still a non-blank word.
        {"-- a.b", "--|a|a.b|b"},
        // Bytes with the top bit set are letters and are not folded.
        {"Gr\xc3\xbc\xc3\x9f-Di", "di|gr\xc3\xbc\xc3\x9f|gr\xc3\xbc\xc3\x9f-di"},
        {"x1,y2\r\nx1", "x1|x1,y2|y2"},
    };
    for (const Case &c : cases) {
        WordList w{StrRef(c.text)};
        EXPECT_EQ(Words(w), c.words) << c.text;
    }
}

TEST(WordList, DropCommonKeepsOnlyTheDifference) {
    WordList a{StrRef("red green apple")}, b{StrRef("green blue apple pear")};
    // Shrinks both lists in place. Apple and green stand in both, so they leave both, wherever
    // they stood in the text.
    WordList::DropCommon(a, b);
    EXPECT_EQ(Words(a), "red");
    EXPECT_EQ(Words(b), "blue|pear");
}

TEST(WordIndex, ReplacingTextTouchesOnlyChangedWords) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    StrRef first("red green"), second("green blue"), job("job000001");
    // The new text comes first and the old one second, null meaning there is none. The result
    // counts changed words, here red and green added.
    EXPECT_EQ(DmWordIndex::UpdateJob(dm, &first, nullptr, 101, job, 0, &e), 2);
    ASSERT_FALSE(e.Test());
    // This must be a copy: TableCounters returns a reference, and if both names below led to the
    // same live counters, the differences would be zero.
    const DbTable::Counters before = TableCounters(dm, TBL_IXTEXT);

    // One word removed (red) and one added (blue) make 2; green is in both texts and isn't
    // counted.
    EXPECT_EQ(DmWordIndex::UpdateJob(dm, &second, &first, 101, job, 0, &e), 2);
    ASSERT_FALSE(e.Test());
    const DbTable::Counters &after = TableCounters(dm, TBL_IXTEXT);
    // green is neither deleted nor written again.
    EXPECT_EQ(after.puts - before.puts, 1u);
    EXPECT_EQ(after.dels - before.dels, 1u);
    EXPECT_EQ(DmTableRows(dm, TBL_IXTEXT), (std::vector<std::string>{"blue 101 job000001", "green 101 job000001"}));

    // Removing the text leaves nothing.
    EXPECT_EQ(DmWordIndex::UpdateJob(dm, nullptr, &second, 101, job, 0, &e), 2);
    EXPECT_TRUE(DmTableRows(dm, TBL_IXTEXT).empty());
}

TEST(WordIndex, CaseFoldedDuplicatesGiveOneRow) {
    DmFixture f;
    Error e;
    StrRef text("Foo foo FOO");
    // The three spellings fold to one word before counting, so the result is 1, not 3.
    EXPECT_EQ(DmWordIndex::UpdateJob(*f.dm, &text, nullptr, 7, StrRef("j1"), 0, &e), 1);
    EXPECT_EQ(DmTableRows(*f.dm, TBL_IXTEXT), (std::vector<std::string>{"foo 7 j1"}));
}

TEST(WordIndex, OverlongWordIsSkippedWithoutError) {
    DmFixture f;
    Error e;
    std::string text = "short " + std::string(20000, 'w') + " tail";
    StrRef t(text.c_str());
    // The overlong word counts too, though it gets no row: 3 is the number of words handled, not
    // of rows written.
    EXPECT_EQ(DmWordIndex::UpdateJob(*f.dm, &t, nullptr, 1, StrRef("j1"), 0, &e), 3);
    EXPECT_FALSE(e.Test());
    // Stricter than Test(): not even a message of low severity may be left.
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);
    EXPECT_EQ(DmTableRows(*f.dm, TBL_IXTEXT), (std::vector<std::string>{"short 1 j1", "tail 1 j1"}));
    // Removing it again is as quiet.
    EXPECT_EQ(DmWordIndex::UpdateJob(*f.dm, nullptr, &t, 1, StrRef("j1"), 0, &e), 3);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(DmTableRows(*f.dm, TBL_IXTEXT).empty());
}

TEST(WordIndex, TableByTypeAndKeyValue) {
    struct Case {
        char type;
        int keyValue;
        int table;
        // In TBL_IXTEXTHX the row starts with the type as a number, 115 being the character code
        // of 's'. The other two tables carry no type.
        const char *row;
    } cases[] = {
        // clang-format off
        {'j', 0, TBL_IXTEXT, "word 5 v"},
        {'j', 1, TBL_UXTEXT, "word 5 v"},
        {'s', 0, TBL_IXTEXTHX, "115 word 5 v"},
        {'s', 1, TBL_IXTEXTHX, "115 word 5 v"},
        // clang-format on
    };
    for (const Case &c : cases) {
        // Each case needs a fresh root, as a row left by an earlier one would break the checks for
        // empty tables.
        DmFixture f;
        Error e;
        StrRef text("word");
        DmWordIndex::Update(*f.dm, c.type, &text, nullptr, 5, StrRef("v"), c.keyValue, &e);
        ASSERT_FALSE(e.Test());
        // Looks at all three tables, so a row written to a second table fails as well.
        for (int t : {TBL_IXTEXT, TBL_UXTEXT, TBL_IXTEXTHX}) {
            std::vector<std::string> rows = DmTableRows(*f.dm, t);
            if (t == c.table) EXPECT_EQ(rows, (std::vector<std::string>{c.row})) << c.type << c.keyValue;
            else EXPECT_TRUE(rows.empty()) << c.type << c.keyValue << " table " << t;
        }
    }
}
