/*
 * Checks how action, integration and resolve codes turn into words and, for some, back, and the
 * rules that change an integration code after a resolve. Each test runs through local tables of
 * inputs and expected results, so the tests share no state and can run in any order. In the word
 * lists a code is its position; casts from int also produce codes outside the range. Parsing cases
 * use a new Error each, because the messages collected in it are compared as a whole.
 */
#include <gtest/gtest.h>

#include "schema/vocabactions.h"
#include "vocab_helper.h"

namespace {

using Msgs = std::vector<std::string>;

TEST(Actions, WordsAndClientLevels) {
    const char *words[] = {"add",    "edit",  "delete",      "branch",   "integrate",
                           "import", "purge", "move/delete", "move/add", "archive"};
    for (int i = 0; i < 10; ++i) {
        Error e;
        // 255 is not the code of any word here, so a parse that left v untouched would be noticed
        // even for add, whose code is 0.
        DmAction v = static_cast<DmAction>(255);
        DmvParseAction(v, StrRef(words[i]), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(v, i);
        EXPECT_EQ(VocabText(DmvFmtAction(static_cast<DmAction>(i), 9)), words[i]);
    }
    Error e;
    DmAction v = static_cast<DmAction>(255);
    DmvParseAction(v, StrRef("bogus"), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid action 'bogus'."});
    // A failed parse still sets v to 0, the code of add, so only the Error tells the two apart.
    EXPECT_EQ(v, 0);

    // A client below a word's level gets an older word: move/add needs level 1 and reads add at
    // level 0, archive needs level 2 and reads purge at 1.
    const struct {
        int action, level;
        const char *word;
    } cases[] = {
        // clang-format off
        {8, 0, "add"},     {8, 1, "move/add"}, {7, 0, "delete"}, {7, -3, "delete"}, {7, 1, "move/delete"},
        {9, 1, "purge"},   {9, 2, "archive"},  {9, 0, "purge"},  {10, 9, "invalid"}, {-1, 9, "invalid"},
        // clang-format on
    };
    for (const auto &c : cases)
        EXPECT_EQ(VocabText(DmvFmtAction(static_cast<DmAction>(c.action), c.level)), c.word)
            << c.action << "@" << c.level;
}

TEST(IntegHow, PhrasesAndClientLevels) {
    const char *phrases[] = {
        // clang-format off
        "merge from", "merge into", "branch from", "branch into", "copy from", "copy into", "ignored",
        "ignored by", "delete from", "delete into", "edit into", "add into", "edit from", "add from",
        "moved from", "moved into", "ignored", "ignored by", "ignored", "ignored by", "branch from",
        "delete into", "undid", "undone by", "moved from/undid", "moved into/undone",
        // clang-format on
    };
    for (int i = 0; i < 26; ++i) EXPECT_EQ(VocabText(DmvFmtIntegHow(static_cast<DmIntegHow>(i), 999)), phrases[i]) << i;
    // A code can step down twice: 24 is moved from/undid at level 2, moved from at 1 and add from
    // at 0.
    const struct {
        int how, level;
        const char *phrase;
    } cases[] = {
        // clang-format off
        {24, 2, "moved from/undid"}, {24, 1, "moved from"}, {24, 0, "add from"}, {25, 1, "moved into"},
        {25, 0, "add into"},         {22, 1, "ignored"},    {23, 1, "ignored by"}, {22, 2, "undid"},
        {14, 0, "add from"},         {15, 0, "add into"},   {14, 1, "moved from"}, {26, 999, "invalid"},
        {-1, 999, "invalid"},
        // clang-format on
    };
    for (const auto &c : cases)
        EXPECT_EQ(VocabText(DmvFmtIntegHow(static_cast<DmIntegHow>(c.how), c.level)), c.phrase)
            << c.how << "@" << c.level;
}

TEST(ResolveWords, ResultsTypesJobsFixes) {
    const struct {
        const char *word;
        int value;
    } results[] = {{"merged", 0}, {"theirs", 4}, {"yours", 6}, {"edit", 12}};
    for (const auto &r : results) {
        Error e;
        int v = -1;
        DmvParseResolveResult(v, StrRef(r.word), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(v, r.value);
    }
    // Empty text is refused like an unknown word, and v ends as 0, which is also the value of
    // merged.
    for (const char *bad : {"bogus", ""}) {
        Error e;
        int v = -1;
        DmvParseResolveResult(v, StrRef(bad), &e);
        EXPECT_EQ(VocabMessages(e), Msgs{std::string("Invalid how '") + bad + "'."});
        EXPECT_EQ(v, 0);
    }

    const char *types[] = {"content", "filetype", "branch", "delete", "move", "attributes", "charset"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(VocabText(FmtResolveType(i)), types[i]);
    EXPECT_EQ(VocabText(FmtResolveType(7)), "invalid");

    EXPECT_EQ(VocabText(FmtJobStatus(0)), "open");
    EXPECT_EQ(VocabText(FmtJobStatus(1)), "closed");
    EXPECT_EQ(VocabText(FmtJobStatus(2)), "suspended");
    EXPECT_EQ(VocabText(FmtJobStatus(3)), "invalid");
}

TEST(IntegHow, Combine) {
    // The result is worked into the code in place: branch from (2) with merged (0) becomes merge
    // from (0), ignored (6) with theirs (4) becomes copy from (4), and moved from (14) stays.
    const struct {
        int how, result, after;
    } cases[] = {
        {14, 0, 14}, {14, 4, 14}, {2, 0, 0}, {12, 0, 12}, {4, 6, 4}, {2, 4, 4}, {0, 12, 12}, {6, 4, 4},
    };
    for (const auto &c : cases) {
        DmIntegHow h = static_cast<DmIntegHow>(c.how);
        IntegHowCombine(h, c.result);
        EXPECT_EQ(h, c.after) << c.how << " " << c.result;
    }
}

TEST(IntegHow, RecordAndUndo) {
    const StrRef yes("yes"), theirs("theirs"), other("no");
    // The optional text can turn the outcome: copy from (4) with result 4 becomes ignored (6)
    // without a text, merge from (0) with the text theirs, and stays 4 with the text no.
    const struct {
        int how, result;
        const StrPtr *text;
        int after;
    } record[] = {
        // clang-format off
        {14, 4, nullptr, 14}, {24, 4, nullptr, 14}, {24, 0, nullptr, 24},
        {4, 4, nullptr, 6},   {0, 4, &yes, 6},      {4, 4, &theirs, 0}, {2, 4, &theirs, 13},
        {4, 4, &other, 4},    {2, 0, nullptr, 13},  {4, 0, nullptr, 0}, {8, 0, nullptr, 8},
        {2, 12, nullptr, 13}, {6, 12, nullptr, 6},  {22, 12, nullptr, 22}, {0, 12, nullptr, 12},
        {0, 6, nullptr, 0},
        // clang-format on
    };
    for (const auto &c : record) {
        DmIntegHow h = static_cast<DmIntegHow>(c.how);
        bool changed = IntegHowRecord(h, c.result, c.text);
        EXPECT_EQ(h, c.after) << c.how << " " << c.result;
        EXPECT_EQ(changed, c.after != c.how) << c.how << " " << c.result;
    }
    // Undo does not restore what Record replaced: Record turns 4 with result 4 into 6, but undoing
    // 6 with result 4 gives 0.
    const struct {
        int how, result, after;
    } undo[] = {{6, 4, 0}, {4, 4, 4}, {4, 6, 0}, {6, 6, 6}, {4, 0, 0}, {6, 0, 0}, {2, 0, 2}, {6, 12, 6}};
    for (const auto &c : undo) {
        DmIntegHow h = static_cast<DmIntegHow>(c.how);
        bool changed = IntegHowUndo(h, c.result);
        EXPECT_EQ(h, c.after) << c.how << " " << c.result;
        EXPECT_EQ(changed, c.after != c.how);
    }
}

}   // namespace
