/*
 * Checks name and path handling by running each function on literal input and comparing the result
 * and the full, ordered list of error messages with the expected ones. Validate and Q carry the
 * name checks: Validate runs one text under one option mask and returns its messages, and Q builds
 * the message expected for that text. The larger tests are tables walked by a loop, in which an
 * empty message list means the input is accepted. The setter tests also look at what is left in
 * the target buffer, since some refused inputs are still stored. Two tests reuse objects across
 * calls, an Error in one and a StrArray in another, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "schema/vocabnames.h"
#include "support/strarray.h"
#include "support/tunables.h"
#include "vocab_helper.h"

namespace {

using Msgs = std::vector<std::string>;

// Works on a StrBuf copy because DmvValidateName may rewrite the text, for instance "a b" into
// "a_b". The result is copied out by length, not as a C string, so bytes after an embedded null
// are kept. Each call has its own Error, so messages never carry over from one case to the next.
Msgs Validate(const std::string &text, int opts, std::string *after = nullptr) {
    StrBuf b(text);
    Error e;
    DmvValidateName(b, opts, &e);
    if (after) *after = std::string(b.Text(), (size_t)b.Length());
    return VocabMessages(e);
}

// Replaces the first "%id%" in the template, so Q(Dash, "-x") gives "Initial dash character not
// allowed in '-x'." The template must contain the marker: otherwise find returns npos and replace
// throws std::out_of_range. The id is a std::string so that one with an embedded null goes in
// whole.
std::string Q(const char *fmt, const std::string &id) {
    std::string s(fmt);
    return s.replace(s.find("%id%"), 4, id);
}

constexpr const char *Dash = "Initial dash character not allowed in '%id%'.";
constexpr const char *NonPrint = "Non-printable characters not allowed in '%id%'.";
constexpr const char *RevChars = "Revision chars (@, #) not allowed in '%id%'.";
constexpr const char *Slashes = "Slashes (/) not allowed in '%id%'.";
constexpr const char *NullDir = "Null directory (//) not allowed in '%id%'.";
constexpr const char *Relative = "Relative paths (., ..) not allowed in '%id%'.";
// The doubled percent sign is literal. Q does no printf-style formatting, so the expected message
// holds both characters.
constexpr const char *Wild = "Wildcards (*, %%x, ...) not allowed in '%id%'.";
constexpr const char *Percent = "Percent character not allowed in '%id%'.";
constexpr const char *Commas = "Commas (,) not allowed in '%id%'.";
constexpr const char *Numeric = "Purely numeric name not allowed - '%id%'.";
constexpr const char *Nul = "Embedded null bytes not allowed - '%id%'.";

// The same text is run under several masks to show that the mask decides which checks apply.
// "1234" is refused under 0x000d but passes under 0x080d, so the added bit 0x0800 lifts the
// numeric check; 0x1000 does the same for embedded nulls, and 0x0008 for the null directory in
// "//depot/a//b". An empty text is reported as empty under 0x0001, as purely numeric under 0x0002,
// and not at all under 0x0042.
TEST(ValidateName, Matrix) {
    const struct {
        // A std::string with an explicit length lets a case hold a null byte; a plain literal
        // would end at "ab". In "12\0x" the digits before the null are enough for the numeric
        // message, which comes ahead of the null byte message.
        std::string text;
        int opts;
        Msgs msgs;
    } cases[] = {
        // clang-format off
        {"client1", 0x004d, {}},
        {"-x", 0x0309, {Q(Dash, "-x")}},
        {"-x", 0x004d, {}},
        {"1234", 0x004c, {}},
        {"1234", 0x000d, {Q(Numeric, "1234")}},
        {"1234", 0x080d, {}},
        {"", 0x0001, {"Empty identifier not allowed."}},
        {"", 0x0002, {Q(Numeric, "")}},
        {"", 0x0042, {}},
        {"a\tb", 0x004d, {Q(NonPrint, "a\tb")}},
        {"a\x7f", 0x004d, {Q(NonPrint, "a\x7f")}},
        // clang-format on
        {"caf\xc3\xa9", 0x0309, {}},   // UTF-8 accepted
        // clang-format off
        {"a@b", 0x004d, {Q(RevChars, "a@b")}},
        {"//d/f#3", 0x0014, {}},
        {"a/b", 0x0309, {Q(Slashes, "a/b")}},
        {"//depot/a//b", 0x0004, {Q(NullDir, "//depot/a//b")}},
        {"//depot/a/", 0x0004, {Q(NullDir, "//depot/a/")}},
        // clang-format on
        {"//depot/a//b", 0x000c, {}},   // no path checks
        // clang-format off
        {"//depot/./a", 0x0004, {Q(Relative, "//depot/./a")}},
        {"//depot/a/..", 0x0004, {Q(Relative, "//depot/a/..")}},
        {"//depot/../a", 0x0004, {Q(Relative, "//depot/../a")}},
        {"//depot/a/..b", 0x0004, {}},
        // clang-format on
        // The null directory does not stop the scan: a later fault follows.
        // clang-format off
        {"//depot/a//b*", 0x0004, {Q(NullDir, "//depot/a//b*"), Q(Wild, "//depot/a//b*")}},
        {"//depot/a//b/../c", 0x0004, {Q(NullDir, "//depot/a//b/../c"), Q(Relative, "//depot/a//b/../c")}},
        {"a*", 0x0001, {Q(Wild, "a*")}},
        {"a...", 0x0001, {Q(Wild, "a...")}},
        {"a..", 0x0001, {}},
        {"//d/...", 0x0064, {}},
        {"a%b", 0x0605, {Q(Percent, "a%b")}},
        {"a%%1", 0x0309, {Q(Wild, "a%%1")}},
        {"a%1", 0x0309, {}},
        {"a,b", 0x0309, {Q(Commas, "a,b")}},
        {"a,b", 0x004d, {}},
        {std::string("ab\0cd", 5), 0x0001, {Q(Nul, std::string("ab\0cd", 5))}},
        {std::string("12\0x", 4), 0x0001, {Q(Numeric, std::string("12\0x", 4)), Q(Nul, std::string("12\0x", 4))}},
        {std::string("ab\0cd", 5), 0x1001, {}},
        // clang-format on
        {std::string("a*\0", 3), 0x0080, {}},   // length only
    };
    // Whole vectors are compared, so a missing, extra or reordered message fails the case. The
    // mask is printed in hex to match the way the table is written.
    for (const auto &c : cases) EXPECT_EQ(Validate(c.text, c.opts), c.msgs) << c.text << " / " << std::hex << c.opts;
}

// Whether a blank is rewritten depends on the mask: 0x0001 turns "a b" into "a_b", while 0x0004
// leaves it alone. The rewrite happens in the caller's buffer and raises no message, so a caller
// has to use the buffer afterwards and not its original text.
TEST(ValidateName, Blanks) {
    std::string after;
    EXPECT_EQ(Validate("a b", 0x0001, &after), Msgs{});
    EXPECT_EQ(after, "a_b");
    EXPECT_EQ(Validate("a b", 0x0004, &after), Msgs{});
    EXPECT_EQ(after, "a b");
    // Blanks already rewritten when a later fault is found.
    EXPECT_EQ(Validate("a b,c", 0x0605, &after), Msgs{Q(Commas, "a_b,c")});
}

TEST(ValidateName, LengthLimit) {
    const char *tooLong = "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8.";
    // The limit is read from the tunable, so the boundary cases follow its configured value. A
    // name of exactly max bytes passes and one byte more fails, also under 0x0080, the mask that
    // lets "a*" with a null byte through in the matrix.
    int max = Tunables::Get(TN_DM_MAXKEY);
    EXPECT_EQ(Validate(std::string(max, 'a'), 0x004d), Msgs{});
    EXPECT_EQ(Validate(std::string(max + 1, 'a'), 0x004d), Msgs{tooLong});
    EXPECT_EQ(Validate(std::string(max + 1, 'a'), 0x0080), Msgs{tooLong});

    // The limit is the tunable's; the message keeps saying 1024.
    Tunables::Set(StrRef("dm.maxkey=64"));
    EXPECT_EQ(Validate(std::string(64, 'a'), 0x004d), Msgs{});
    EXPECT_EQ(Validate(std::string(65, 'a'), 0x004d), Msgs{tooLong});
    // The setting outlives the call that made it, so it has to be undone here or later validations
    // would run with a limit of 64. The checks above are EXPECT, which does not leave the test on
    // failure, so this line is still reached. The next check shows the old limit is back, as 65
    // bytes pass again.
    Tunables::Unset(StrRef("dm.maxkey"));
    EXPECT_EQ(Validate(std::string(65, 'a'), 0x004d), Msgs{});
}

// A full stream name needs exactly two leading slashes, a depot name, another slash and a
// non-empty rest. "///x/y" fails on the first rule, while "//streams" and "//streams/" fail on the
// last part and get the format message instead.
TEST(StreamNames, ShapesAndRelative) {
    const struct {
        const char *text;
        Msgs msgs;
    } cases[] = {
        // clang-format off
        {"//streams/main", {}},
        {"//streams/my dev", {}},
        {"streams/main", {"Stream 'streams/main' must begin with '//'."}},
        {"///x/y", {"Stream '///x/y' must begin with '//'."}},
        {"//streams", {"Stream '//streams' is not the correct format of '//depotname/string'"}},
        {"//", {"Stream '//' is not the correct format of '//depotname/string'"}},
        {"//streams/", {"Stream '//streams/' is not the correct format of '//depotname/string'"}},
        {"//streams/a%b", {"Percent character not allowed in '//streams/a%b'."}},
        // clang-format on
    };
    for (const auto &c : cases) {
        StrBuf t("old");
        Error e;
        DmvSetStreamName(t, StrRef(c.text), &e);
        EXPECT_EQ(VocabMessages(e), c.msgs) << c.text;
    }
    // One Error serves this call and the three relative ones after it without being cleared. The
    // message list checked after the third therefore also proves that the earlier calls reported
    // nothing.
    StrBuf t;
    Error e;
    DmvSetStreamName(t, StrRef("//streams/my dev"), &e);
    EXPECT_EQ(VocabText(t), "//streams/my_dev");

    // A bare name takes the place of the last component of the current stream: "dev" against
    // "//streams/main" gives "//streams/dev". A name that already starts with "//" is used as it
    // is.
    EXPECT_TRUE(DmvSetStreamNameRel(t, StrRef("dev"), StrRef("//streams/main"), &e));
    EXPECT_EQ(VocabText(t), "//streams/dev");
    EXPECT_TRUE(DmvSetStreamNameRel(t, StrRef("//other/x"), StrRef("//streams/main"), &e));
    EXPECT_EQ(VocabText(t), "//other/x");
    // With no current stream there is nothing to resolve "dev" against. The call returns false and
    // leaves two messages, the one about the name first.
    EXPECT_FALSE(DmvSetStreamNameRel(t, StrRef("dev"), StrRef(""), &e));
    EXPECT_EQ(VocabMessages(e), (Msgs{"Stream 'dev' must begin with '//'.",
                                      "Must specify a full stream path if not currently using a stream client."}));

    DmvStreamAtChange rec;
    // The Error still holds the two messages from the failed call. Without the clear, the Test()
    // check after the parse would see them.
    e.Clear();
    ParseStreamAtChange(rec, StrRef("//s/main@42"), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(VocabText(rec.stream), "//s/main");
    EXPECT_EQ(rec.change, 42);
    // The record still holds change 42 from the previous parse. A name without "@" has to set it
    // back to 0, not leave the old number in place.
    ParseStreamAtChange(rec, StrRef("//s/dev"), &e);
    EXPECT_EQ(rec.change, 0);
    // The message quotes just the part after the "@", not the whole argument.
    ParseStreamAtChange(rec, StrRef("//s/dev@x"), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid changelist number 'x'."});
}

// A refused input does not always leave the target alone. DmvSetDepotName reports "a@b" and still
// stores it, yet keeps the old value for ".."; DmvSetSpecName and DmvSetEscapedFileName also store
// text they complain about. Callers must therefore test the Error and not the buffer.
// DmvSetRepoName adds ".git" just when it is missing, and "//depot/x@1" draws two messages, the
// character fault before the format fault.
TEST(Setters, PathsAndFileNames) {
    const struct {
        // The setters share one signature, which lets a single table and loop drive them all.
        void (*set)(StrBuf &, const StrPtr &, Error *);
        const char *text;
        Msgs msgs;
        const char *stored;   // null: target untouched ("old")
    } cases[] = {
        // clang-format off
        {DmvSetPathRev, "//depot/file#3", {}, "//depot/file#3"},
        {DmvSetPathRev, "//depot/file#0", {"Invalid revision number '//depot/file#0'."}, nullptr},
        {DmvSetPathRev, "//depot/file", {"Invalid revision number '//depot/file'."}, nullptr},
        {DmvSetPathRev, "//depot/file#3x", {"Invalid revision number '//depot/file#3x'."}, nullptr},
        {DmvSetPathRev, "//depot/f@1#3", {Q(RevChars, "//depot/f@1#3")}, nullptr},
        {DmvSetPathRev, "depot/f#3", {Q(Relative, "depot/f#3")}, nullptr},
        {DmvSetDepotName, "..", {Q(Relative, "..")}, nullptr},
        {DmvSetDepotName, "depot", {}, "depot"},
        {DmvSetDepotName, "a@b", {Q(RevChars, "a@b")}, "a@b"},
        // clang-format on
        {DmvSetFileNameNoWild,
         "a@b",
         {"Can't add filenames with wildcards [@#%*] in them.\nUse -f option to force add.",
          "The file named 'a@b' contains wildcards [@#%*]."},
         nullptr},
        // clang-format off
        {DmvSetFileNameNoWild, "a b", {}, "a b"},
        {DmvSetFileNameEncoded, "a@b#c%d*e", {}, "a%40b%23c%25d%2Ae"},
        {DmvSetEscapedFileName, "a%40b%2a%%c", {}, "a%40b%2a%%c"},
        {DmvSetEscapedFileName, "a%41b", {"Target file has illegal escape sequence [%xx]."}, "a%41b"},
        {DmvSetEscapedFileName, "a%4", {"Target file has illegal escape sequence [%xx]."}, "a%4"},
        {DmvSetRepoName, "//depot/x", {}, "//depot/x.git"},
        {DmvSetRepoName, "//depot/x.git", {}, "//depot/x.git"},
        {DmvSetRepoName, "//x", {"Repo name '//x' invalid. Specify name as //depot/repo/name."}, nullptr},
        {DmvSetRepoName, "//depot/x/.git", {"Repo name '//depot/x/.git' invalid. Specify name as //depot/repo/name."}, nullptr},
        {DmvSetRepoName, "//depot/a.git/b", {"Repo name '//depot/a.git/b' invalid. Specify name as //depot/repo/name."}, nullptr},
        {DmvSetRepoName, "depot/x", {"Repo name 'depot/x' invalid. Specify name as //depot/repo/name."}, nullptr},
        // clang-format on
        {DmvSetRepoName,
         "//depot/x@1",
         {Q(RevChars, "//depot/x@1"), "Repo name '//depot/x@1' invalid. Specify name as //depot/repo/name."},
         nullptr},
        {DmvSetSpecName, "edge 1", {}, "edge_1"},
        {DmvSetSpecName, "a,b", {Q(Commas, "a,b")}, "a,b"},
    };
    for (const auto &c : cases) {
        StrBuf t("old");
        Error e;
        c.set(t, StrRef(c.text), &e);
        EXPECT_EQ(VocabMessages(e), c.msgs) << c.text;
        EXPECT_EQ(VocabText(t), c.stored ? c.stored : "old") << c.text;
    }
}

// The entry is split at the first "@", so "//d/a@b@c" gives path "//d/a" and change "b@c". In the
// part after it, "/" and "%" are encoded: "a/b%c" becomes "a%2Fb%25c". Change 0 is refused and
// leaves "default" as the change. When the path itself is faulty, as in "//d/x#1@2", the path is
// still stored but the change stays empty.
TEST(Setters, ViewEntries) {
    const struct {
        const char *text;
        const char *path, *change;
        Msgs msgs;
    } cases[] = {
        // clang-format off
        {"//d/...", "//d/...", "", {}},
        {"//d/...@12", "//d/...", "12", {}},
        {"//d/...@mylabel", "//d/...", "mylabel", {}},
        {"//d/...@a/b%c", "//d/...", "a%2Fb%25c", {}},
        {"//d/x@0", "//d/x", "default", {"Invalid changelist number '0'."}},
        {"//d/a@b@c", "//d/a", "b@c", {}},
        {"//d/x#1@2", "//d/x#1", "", {Q(RevChars, "//d/x#1")}},
        // clang-format on
    };
    for (const auto &c : cases) {
        StrBuf path, change;
        Error e;
        DmvSetViewEntry(path, StrRef(c.text), change, &e);
        EXPECT_EQ(VocabMessages(e), c.msgs) << c.text;
        EXPECT_EQ(VocabText(path), c.path) << c.text;
        EXPECT_EQ(VocabText(change), c.change) << c.text;
    }
}

// One suffix is removed per call, so "//d/r.git.git" keeps its first ".git". The long name has
// 2008 bytes and must come back as 2004, with nothing cut off but the suffix.
TEST(Setters, RepoHelpersAndRoots) {
    EXPECT_EQ(VocabText(StripGitSuffix(StrRef("//d/r.git"))), "//d/r");
    EXPECT_EQ(VocabText(StripGitSuffix(StrRef("//d/r.git.git"))), "//d/r.git");
    EXPECT_EQ(VocabText(StripGitSuffix(StrRef("//d/r"))), "//d/r");
    std::string longName = "//d/" + std::string(2000, 'r') + ".git";
    EXPECT_EQ(VocabText(StripGitSuffix(StrRef(longName.c_str()))), longName.substr(0, longName.size() - 4));

    StrArray parts;
    SplitRepoPath(StrRef("//d/r.git"), StrRef("//d/r/src/main.c"), parts);
    // ASSERT ends the test here if the count is wrong, because the next lines dereference elements
    // 0 and 1.
    ASSERT_EQ(parts.Count(), 2);
    EXPECT_EQ(VocabText(*parts.Get(0)), "src");
    EXPECT_EQ(VocabText(*parts.Get(1)), "main.c");
    // "//d/rx/a" starts with the same characters as "//d/r", but the repo name does not end at a
    // slash there, so the path lies outside the repo. The array is reused, and its count of 2 is
    // the one left by the call before.
    SplitRepoPath(StrRef("//d/r.git"), StrRef("//d/rx/a"), parts);
    EXPECT_EQ(parts.Count(), 2);
}

// Case carries meaning: 'S' is the unloaded form of 's'. An upper case letter alone is not enough,
// as 'B' is not an unloaded kind and does not match 'b'. An unknown letter yields an empty string,
// not null, so the result can be printed directly.
TEST(SpecKinds, Letters) {
    EXPECT_STREQ(SpecTypeTitle('C'), "Client");
    EXPECT_STREQ(SpecTypeName('L'), "label");
    EXPECT_STREQ(SpecTypeNameUnload('S'), "unloaded stream");
    EXPECT_STREQ(SpecTypeNameUnload('s'), "stream");
    EXPECT_STREQ(SpecTypeNameUnload('x'), "");
    EXPECT_STREQ(SpecTypeTitle('t'), "Typemap");
    EXPECT_TRUE(IsUnloadedKind('L'));
    EXPECT_FALSE(IsUnloadedKind('l'));
    EXPECT_FALSE(IsUnloadedKind('B'));
    EXPECT_TRUE(SpecTypeMatch('c', 'C'));
    EXPECT_TRUE(SpecTypeMatch('S', 's'));
    EXPECT_FALSE(SpecTypeMatch('b', 'B'));
    EXPECT_FALSE(SpecTypeMatch('c', 'l'));
}

TEST(DepotPaths, Helpers) {
    StrBuf s;
    EXPECT_TRUE(IsDepotSyntax(StrRef("//d")));
    EXPECT_FALSE(IsDepotSyntax(StrRef("/d")));
    EXPECT_TRUE(GetDepotName(StrRef("//depot/a/b"), s));
    EXPECT_EQ(VocabText(s), "depot");
    // The depot name must be followed by a slash; "//depot" alone is no match.
    EXPECT_FALSE(GetDepotName(StrRef("//depot"), s));
    MakeDepotWild(s, StrRef("d"));
    EXPECT_EQ(VocabText(s), "//d/...");
    MakeDepotWildNumber(s, 12);
    EXPECT_EQ(VocabText(s), "//12/...");
    EXPECT_TRUE(DepotNameIsNumeric(StrRef("//123/a")));
    // An empty depot name counts as numeric, so a true answer does not promise that there are
    // digits to read.
    EXPECT_TRUE(DepotNameIsNumeric(StrRef("///a")));
    EXPECT_FALSE(DepotNameIsNumeric(StrRef("//12a/a")));
    EXPECT_EQ(DepotNameNumber(StrRef("//123/a")), 123);
    EXPECT_EQ(VocabText(FmtShelfSpec(StrRef("//123/a"))), "@=123");
    // Past 32 bits the component names no change: not a wrapped "@=1".
    EXPECT_EQ(DepotNameNumber(StrRef("//4294967297/a")), 0);
    // This value is 2^64 + 1, which would wrap to 1 in 64-bit arithmetic, just as 2^32 + 1 above
    // would in 32 bits.
    EXPECT_EQ(DepotNameNumber(StrRef("//18446744073709551617/a")), 0);
    EXPECT_EQ(VocabText(FmtShelfSpec(StrRef("//4294967297/a"))), "@=0");
    // Zero stands for "no shelved change". It covers a literal 0, a name that is not all digits, a
    // path with one leading slash and a number too large for an int.
    EXPECT_EQ(ShelfChangeOfPath(StrRef("//77/x")), 77);
    EXPECT_EQ(ShelfChangeOfPath(StrRef("//0/x")), 0);
    EXPECT_EQ(ShelfChangeOfPath(StrRef("//d7/x")), 0);
    EXPECT_EQ(ShelfChangeOfPath(StrRef("/77/x")), 0);
    EXPECT_EQ(ShelfChangeOfPath(StrRef("//99999999999/x")), 0);
    EXPECT_EQ(VocabText(TextBeforeAt(StrRef("//d/a@lab"))), "//d/a");
    EXPECT_TRUE(SameDepotName(StrRef("//d/a"), StrRef("//d/b/c")));
    EXPECT_FALSE(SameDepotName(StrRef("//d/a"), StrRef("//e/a")));
    // Even identical arguments do not match when no slash follows the depot name, in line with
    // GetDepotName refusing "//depot".
    EXPECT_FALSE(SameDepotName(StrRef("//d"), StrRef("//d")));
}

}   // namespace
