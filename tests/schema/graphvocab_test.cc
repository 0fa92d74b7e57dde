// Graph-depot vocabularies: object types, reference words and the type of a
// reference name, tree modes, and file types as tree modes and git kinds.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kit/errortext.h"
#include "schema/graphvocab.h"

namespace {

// Copies by length, so a wrong length or a NUL inside the text shows up in the comparison.
std::string S(const StrPtr &p) { return std::string(p.Text(), (size_t)p.Length()); }

// Object types have no "invalid" word: a code outside 0 to 3, negative ones included, prints as
// "blob", just as 4 does.
TEST(GraphVocab, ObjectTypes) {
    const struct {
        int type;
        const char *word;
    } cases[] = {
        {0, "commit"}, {1, "tree"}, {2, "tag"}, {3, "NULL"}, {4, "blob"}, {-1, "blob"}, {99, "blob"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(S(DmvFmtObjectType(c.type)), c.word);
    }
}

// A word's position in its array is its stored code, so reordering either array breaks the test.
TEST(GraphVocab, ReferenceWordsRoundTrip) {
    const char *actions[] = {"create", "update", "force", "delete"};
    for (int i = 0; i < 4; ++i) {
        Error e;
        // Starting from a value that is no code shows that the parser wrote its result, even where
        // that is 0.
        int v = -7;
        DmvParseRefAction(v, StrRef(actions[i]), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(v, i);
        EXPECT_EQ(S(DmvFmtRefAction(i)), actions[i]);
    }
    const char *types[] = {"branch", "remote", "tag", "head", "have", "ref"};
    for (int i = 0; i < 6; ++i) {
        Error e;
        int v = -7;
        DmvParseRefType(v, StrRef(types[i]), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(v, i);
        EXPECT_EQ(S(DmvFmtRefType(i)), types[i]);
    }
    // One past the last code and one below the first, to check both ends of the word table.
    EXPECT_EQ(S(DmvFmtRefAction(4)), "invalid");
    EXPECT_EQ(S(DmvFmtRefAction(-1)), "invalid");
    EXPECT_EQ(S(DmvFmtRefType(6)), "invalid");
    EXPECT_EQ(S(DmvFmtRefType(-1)), "invalid");
}

// A failed parse sets the value to 0, which is also the code of "create" and "branch", so a caller
// has to test the Error and not the value. Matching is on the exact word: neither the capital in
// "Create" nor the plural "tags" is accepted.
TEST(GraphVocab, UnknownReferenceWordsFailWithTheirTypeWord) {
    Error e;
    int v = 3;
    DmvParseRefAction(v, StrRef("Create"), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(ErrorText(e), "Invalid reference action 'Create'.");
    EXPECT_EQ(v, 0);

    Error e2;
    v = 3;
    DmvParseRefType(v, StrRef("tags"), &e2);
    EXPECT_EQ(ErrorText(e2), "Invalid reference type 'tags'.");
    EXPECT_EQ(v, 0);
}

// The type follows from the leading part of the name, slash included: "refs/heads/" alone is a
// branch, while "refs/remotes" without its slash is a plain ref. Names that do not start with
// "refs/" in lower case are refused.
TEST(GraphVocab, RefTypeOfName) {
    const struct {
        const char *name;
        int type;   // -1: refused
    } cases[] = {
        // clang-format off
        {"refs/remotes/origin/main", RT_REMOTE},
        {"refs/tags/v1", RT_TAG},
        {"refs/heads/main", RT_BRANCH},
        {"refs/notes/x", RT_REF},
        // clang-format on
        {"refs/remotes", RT_REF},   // no slash after "remotes"
        // clang-format off
        {"refs/heads/", RT_BRANCH},
        {"refs/", RT_REF},
        {"HEAD", -1},
        {"heads/main", -1},
        {"refs", -1},
        {"Refs/heads/main", -1},
        {"", -1},
        // clang-format on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Error e;
        // Unlike the word parsers above, RefTypeOfName leaves its output alone on failure, which
        // the 42 makes visible.
        int v = 42;
        RefTypeOfName(v, StrRef(c.name), &e);
        if (c.type >= 0) {
            EXPECT_FALSE(e.Test());
            EXPECT_EQ(v, c.type);
        } else {
            EXPECT_TRUE(e.Test());
            EXPECT_EQ(e.GetGeneric(), EV_USAGE);
            EXPECT_EQ(ErrorText(e), std::string("Reference type ") + c.name + " unrecognized.");
            EXPECT_EQ(v, 42);
        }
    }
}

TEST(GraphVocab, TreeModes) {
    const struct {
        // Serves as input and as expected output, so it is written without a leading zero.
        const char *octal;
        int mode;
        // Exactly one of the three holds in each row. Mode 0 counts as a file, so being a file is
        // no sign of a known mode.
        bool tree, module, file;
    } cases[] = {
        // clang-format off
        {"40000", 040000, true, false, false},
        {"100644", 0100644, false, false, true},
        {"100755", 0100755, false, false, true},
        {"120000", 0120000, false, false, true},
        {"160000", 0160000, false, true, false},
        {"0", 0, false, false, true},
        {"100664", 0100664, false, false, true},
        // clang-format on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.octal);
        int m = -1;
        TreeModeParseOctal(m, StrRef(c.octal));
        EXPECT_EQ(m, c.mode);
        EXPECT_EQ(S(TreeModeFmtOctal(m)), c.octal);
        EXPECT_EQ(TreeModeIsTree(m), c.tree);
        EXPECT_EQ(TreeModeIsModule(m), c.module);
        EXPECT_EQ(TreeModeIsFile(m), c.file);
    }
    // Negative modes print as a minus sign and the octal magnitude, 8 being "10".
    EXPECT_EQ(S(TreeModeFmtOctal(-8)), "-10");
    // The magnitude is 2 to the 31st, which an int cannot hold, so the formatter cannot get it by
    // negating the int.
    EXPECT_EQ(S(TreeModeFmtOctal(INT_MIN)), "-20000000000");
    EXPECT_EQ(S(TreeModeFmtOctal(INT_MAX)), "17777777777");

    // Characters are not checked: "8" counts as eight, "" is 0, and a long
    // text wraps.
    int m = -1;
    // One times eight plus eight gives 16.
    TreeModeParseOctal(m, StrRef("18"));
    EXPECT_EQ(m, 16);
    TreeModeParseOctal(m, StrRef(""));
    EXPECT_EQ(m, 0);
    // Sixteen sevens are 48 one bits; the low 32 that remain read as -1.
    TreeModeParseOctal(m, StrRef("7777777777777777"));
    EXPECT_EQ(m, -1);
}

// The two functions do not accept the same types: 0x00030001 has a tree mode but its git kind is
// "unknown". Having a mode therefore does not imply having a kind.
TEST(GraphVocab, FileTypesAsTreeModesAndGitKinds) {
    const struct {
        int type;
        int mode;           // 0: refused
        // Null for accepted types, which is fine because only the refusal branch builds a string
        // from it.
        const char *text;   // the refusal's %fileType%
        const char *gitKind;
    } cases[] = {
        {0x00000000, 0100644, nullptr, "GitText"},     // text
        {0x00010001, 0100644, nullptr, "sha256"},      // ubinary
        {0x00010003, 0100644, nullptr, "GitBinary"},   // binary
        {0x00020000, 0100755, nullptr, "GitText"},     // xtext
        {0x00030001, 0100755, nullptr, "unknown"},     // uxbinary
        {0x00030003, 0100755, nullptr, "unknown"},     // xbinary
        {0x00040000, 0120000, nullptr, "GitText"},     // symlink
        {0x00000020, 0, "text+k", "unknown"},
        {0x00000010, 0, "text+ko", "unknown"},
        {0x00020003, 0, "text+Cx", "unknown"},   // cxtext in full form
        {0x00010000, 0, "binary+D", "unknown"},
        {0x00010283, 0, "binary+S3", "unknown"},
        {0x00110081, 0, "binary+FSw", "unknown"},   // tempobj
        // clang-format off
        {0x00010043, 0, "binary+l", "unknown"},
        {0x00080000, 0, "unicode", "unknown"},
        {0x01080000, 0, "utf16", "unknown"},
        {0x00050003, 0, "resource", "unknown"},
        {0x01010005, 0, "auto", "unknown"},
        // clang-format on
        {0x01020005, 0, "+x", "unknown"},   // partial
        {0x0000ffff, 0, "unset", "unknown"},
        {0x00400000, 0, "text", "unknown"},   // carried bit only
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        Error e;
        // No expected mode is 7, so finding it afterwards proves that a refusal left the output
        // untouched.
        int mode = 7;
        TreeModeOfFileType(mode, c.type, &e);
        if (c.mode) {
            EXPECT_FALSE(e.Test());
            EXPECT_EQ(mode, c.mode);
        } else {
            EXPECT_TRUE(e.Test());
            EXPECT_EQ(e.GetGeneric(), EV_USAGE);
            EXPECT_EQ(ErrorText(e), std::string("File type ") + c.text + " is not currently supported.");
            EXPECT_EQ(mode, 7);
        }
        // Checked for refused types too: GitKindOfFileType takes no Error and reports them through
        // the word "unknown".
        EXPECT_STREQ(GitKindOfFileType(c.type), c.gitKind);
    }
}

}   // namespace
