/*
 * Checks how option words in spec fields turn into bits of an int and back. Most tests walk a
 * table whose rows hold a parse function, its format function and the words with their bits, so
 * one loop body serves several fields. A parser changes the int in place: some replace only their
 * own bits, others wipe the rest, so the tests often seed the int with foreign bits and look at
 * what is left. An Error gathers messages across calls, so one that is used again after an
 * expected failure is cleared first. Depot types, map marks and percent decoding follow at the
 * end.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "schema/vocaboptions.h"
#include "vocab_helper.h"

namespace {

using Msgs = std::vector<std::string>;

// Runs a format function on a fresh buffer, so that table rows can hold a bare function pointer.
// Formatters that also take a domain type letter do not fit this pointer type and are called
// directly or through a lambda.
std::string Fmt(void (*fmt)(StrBuf &, int), int v) {
    StrBuf b;
    fmt(b, v);
    return VocabText(b);
}

TEST(ClientOptions, FormatAndParse) {
    // One buffer serves both calls, so the second text can only match if the formatter replaces
    // what the buffer held instead of adding to it.
    StrBuf b;
    DmvFmtDomainOptions(b, 0, 'c');
    EXPECT_EQ(VocabText(b), "noallwrite noclobber nocompress unlocked nomodtime normdir");
    // 0x6f is 0x40, 0x20, 0x8, 0x4, 0x2 and 0x1, one bit for each of the six printed words. The
    // line-end bit 0x10 is not among them and has no word here. An upper case letter formats like
    // the lower case one.
    DmvFmtDomainOptions(b, 0x6f, 'C');
    EXPECT_EQ(VocabText(b), "allwrite clobber compress locked modtime rmdir");

    Error e;
    int o = 0;
    // "allwrite" gives 0x4 and "clobber" gives 0x2, together 0x6.
    DmvParseDomainOptions(o, 'c', StrRef("allwrite clobber"), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(o, 0x6);
    // The first of two contradicting words wins.
    DmvParseDomainOptions(o, 'c', StrRef("locked unlocked"), &e);
    // The value came in as 0x6 from the parse before. That 0x8 stands alone shows each parse
    // starts the option bits afresh, and the later "unlocked" does not clear the bit again.
    EXPECT_EQ(o, 0x8);

    // Type, backup, submit, line-end and the open-stream state survive; the
    // option bits are replaced; "nocrlf" adds to the line-end bits.
    o = 0x1b7710 | 0x40000 | 0x6f;
    // 0x1b7710 is the type mask 0x190000, the backup bit 0x20000, the submit mask 0x7000 and the
    // line-end mask 0x710 put together. Only the 0x6f part goes away, since "noallwrite" sets
    // nothing in its place.
    DmvParseDomainOptions(o, 'c', StrRef("noallwrite"), &e);
    EXPECT_EQ(o, 0x1b7710 | 0x40000);
    o = 0x200;
    DmvParseDomainOptions(o, 'c', StrRef("nocrlf"), &e);
    EXPECT_EQ(o, 0x210);

    DmvParseDomainOptions(o, 'c', StrRef("allwrite bogus"), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid option 'bogus' in client option field."});
    e.Clear();
    DmvParseDomainOptions(o, 'C', StrRef("allwrite"), &e);   // upper case is not parsed
    EXPECT_EQ(o, 0);
}

TEST(ClientOptions, Fields) {
    // The words of one field exclude each other, and each value lies inside the field's mask.
    // Values may overlap: "partitioned", 0x110000, contains the bit of "readonly", 0x10000, so a
    // parser has to clear the whole mask before it sets the new value.
    const struct {
        void (*parse)(int &, const StrPtr &, Error *);
        void (*fmt)(StrBuf &, int);
        int mask;
        // The name that the error message gives the field. Client type and backup both report as
        // "type", so the message alone does not tell them apart.
        const char *field;
        std::vector<std::pair<const char *, int>> words;
    } fields[] = {
        {DmvParseSubmitOptions,
         DmvFmtSubmitOptions,
         0x7000,
         "client",
         {{"submitunchanged", 0},
          {"submitunchanged+reopen", 0x4000},
          {"revertunchanged", 0x1000},
          {"revertunchanged+reopen", 0x5000},
          {"leaveunchanged", 0x2000},
          {"leaveunchanged+reopen", 0x6000}}},
        {DmvParseLineEnd,
         DmvFmtLineEnd,
         0x710,
         "lineend",
         {{"local", 0}, {"unix", 0x10}, {"mac", 0x200}, {"win", 0x300}, {"share", 0x400}}},
        {DmvParseClientType,
         DmvFmtClientType,
         0x190000,
         "type",
         {{"writeable", 0}, {"readonly", 0x10000}, {"graph", 0x80000}, {"partitioned", 0x110000}}},
        {DmvParseClientBackup, DmvFmtClientBackup, 0x20000, "type", {{"enable", 0}, {"disable", 0x20000}}},
    };
    // Sets each bit but the sign bit, the field's own included, so a parse must clear its old bits
    // and leave the others. For "revertunchanged" 0x7fffffff loses 0x7000 and gains 0x1000, which
    // makes 0x7fff9fff.
    const int others = 0x7fffffff;
    for (const auto &f : fields) {
        for (const auto &[word, bits] : f.words) {
            Error e;
            int o = others;   // other bits stay
            f.parse(o, StrRef(word), &e);
            EXPECT_FALSE(e.Test()) << word;
            EXPECT_EQ(o, (others & ~f.mask) | bits) << word;
            EXPECT_EQ(Fmt(f.fmt, bits), word);
        }
        Error e;
        int o = 0;
        f.parse(o, StrRef("bogus"), &e);
        EXPECT_EQ(VocabMessages(e), Msgs{std::string("Invalid option 'bogus' in ") + f.field + " option field."});
    }

    Error e;
    // 0x6000 is "leaveunchanged+reopen" in the submit field and 0x5 lies outside that field. The
    // shelve parser works on the same bits, so the reopen bit 0x4000 goes and 0x5 stays, but it
    // takes fewer words: "revertunchanged" is refused here.
    int o = 0x6000 | 0x5;
    DmvParseShelveOptions(o, StrRef("leaveunchanged"), &e);
    EXPECT_EQ(o, 0x2000 | 0x5);
    DmvParseShelveOptions(o, StrRef("revertunchanged"), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid option 'revertunchanged' in shelve option field."});
}

// Every pair of words of each option field: the first sets the bit, the
// second clears it, and each prints in its state.
TEST(SpecOptions, EveryPair) {
    // These lambdas fix the type letter. They must stay without captures, because only then do
    // they convert to the plain function pointers that the table holds.
    auto client = [](int &o, const StrPtr &t, Error *e) { DmvParseDomainOptions(o, 'c', t, e); };
    auto label = [](int &o, const StrPtr &t, Error *e) { DmvParseDomainOptions(o, 'l', t, e); };
    auto branch = [](int &o, const StrPtr &t, Error *e) { DmvParseDomainOptions(o, 'b', t, e); };
    auto clientFmt = [](StrBuf &b, int o) { DmvFmtDomainOptions(b, o, 'c'); };
    auto labelFmt = [](StrBuf &b, int o) { DmvFmtDomainOptions(b, o, 'l'); };
    auto branchFmt = [](StrBuf &b, int o) { DmvFmtDomainOptions(b, o, 'b'); };
    const struct {
        void (*parse)(int &, const StrPtr &, Error *);
        void (*fmt)(StrBuf &, int);
        std::vector<std::tuple<const char *, const char *, int>> pairs;   // set word, clear word, bit
    } fields[] = {
        {client,
         clientFmt,
         {{"allwrite", "noallwrite", 0x4},
          {"clobber", "noclobber", 0x2},
          {"compress", "nocompress", 0x20},
          {"locked", "unlocked", 0x8},
          {"modtime", "nomodtime", 0x1},
          {"rmdir", "normdir", 0x40},
          {"nocrlf", "crlf", 0x10}}},
        {label, labelFmt, {{"locked", "unlocked", 0x8}, {"autoreload", "noautoreload", 0x8000}}},
        {branch, branchFmt, {{"locked", "unlocked", 0x8}}},
        {DmvParseStreamOptions,
         DmvFmtStreamOptions,
         {{"ownersubmit", "allsubmit", 0x1},
          {"locked", "unlocked", 0x2},
          {"toparent", "notoparent", 0x4},
          {"fromparent", "nofromparent", 0x8},
          {"mergeany", "mergedown", 0x10}}},
        {DmvParseLdapOptions,
         DmvFmtLdapOptions,
         {{"downcase", "nodowncase", 0x1},
          {"getattrs", "nogetattrs", 0x2},
          {"realminusername", "norealminusername", 0x4}}},
        {DmvParseRemoteOptions,
         DmvFmtRemoteOptions,
         {{"locked", "unlocked", 0x1}, {"compress", "nocompress", 0x2}, {"nocopyrcs", "copyrcs", 0x4}}},
        {DmvParseRepoOptions, FmtRepoOptions, {{"lfs", "nolfs", 0x1}}},
    };
    for (const auto &f : fields)
        for (const auto &[on, off, bit] : f.pairs) {
            Error e;
            // Starting from 0 means that the bit tested below can only come from the word just
            // parsed.
            int o = 0;
            f.parse(o, StrRef(on), &e);
            EXPECT_EQ(o & bit, bit) << on;
            EXPECT_FALSE(e.Test());
            // The crlf pair only adds to the kept line-end bits, and never prints.
            if (f.parse == client && bit == 0x10) continue;
            // The value still holds the bit set by the first parse, so a parser that only adds
            // bits would fail here.
            f.parse(o, StrRef(off), &e);
            EXPECT_EQ(o & bit, 0) << off;
            // Spaces at both ends make the searches below match whole words. Without them "locked"
            // would also be found inside "unlocked".
            auto words = [&](int v) { return " " + Fmt(f.fmt, v) + " "; };
            EXPECT_NE(words(bit).find(std::string(" ") + on + " "), std::string::npos) << on;
            EXPECT_NE(words(0).find(std::string(" ") + off + " "), std::string::npos) << off;
        }
}

TEST(SpecOptions, LabelsBranchesStreams) {
    StrBuf b;
    DmvFmtDomainOptions(b, 0x8008, 'l');
    EXPECT_EQ(VocabText(b), "locked autoreload");
    DmvFmtDomainOptions(b, 0, 'L');
    EXPECT_EQ(VocabText(b), "unlocked noautoreload");
    DmvFmtDomainOptions(b, 0x8, 'b');
    EXPECT_EQ(VocabText(b), "locked");
    // The buffer still holds "locked" from the call before, so an empty result shows that it is
    // emptied even for a type that prints no options.
    DmvFmtDomainOptions(b, 0x8, 's');
    EXPECT_EQ(VocabText(b), "");

    Error e;
    int o = 0x7777;
    DmvParseDomainOptions(o, 'l', StrRef("noautoreload locked"), &e);
    // Unlike a client, a label keeps none of the earlier bits: 0x7777 covers the submit and
    // line-end bits, and all that remains is 0x8 for "locked".
    EXPECT_EQ(o, 0x8);
    DmvParseDomainOptions(o, 'b', StrRef("autoreload"), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid option 'autoreload' in branch option field."});
    e.Clear();
    o = 5;
    // With 't' the word sets nothing, yet the old value 5 is wiped. No message is added either,
    // since the same Error is still empty when it is tested after the next parse.
    DmvParseDomainOptions(o, 't', StrRef("locked"), &e);
    EXPECT_EQ(o, 0);

    DmvParseStreamOptions(o, StrRef("ownersubmit locked toparent nofromparent mergeany"), &e);
    EXPECT_FALSE(e.Test());
    // 0x1 + 0x2 + 0x4 + 0x10 is 0x17. "nofromparent" leaves 0x8 clear.
    EXPECT_EQ(o, 0x17);
    EXPECT_EQ(Fmt(DmvFmtStreamOptions, 0x17), "ownersubmit locked toparent nofromparent mergeany");
    EXPECT_EQ(Fmt(DmvFmtStreamOptions, 0), "allsubmit unlocked notoparent nofromparent mergedown");
    // Both calls get the same options, in which the toparent bit 0x4 is set and the fromparent bit
    // 0x8 is not.
    EXPECT_STREQ(FmtStreamToParent(0x4), "true");
    EXPECT_STREQ(FmtStreamFromParent(0x4), "false");

    const struct { int type, bits; } flow[] = {{0, 0}, {1, 0x4}, {2, 0xc}, {3, 0}, {4, 0xc}, {5, 0xc}, {9, 0}};
    for (const auto &f : flow) {
        // Both flow bits start set beside 0x13, so the call must clear as well as set. Type 1
        // turns 0x1f into 0x17, and type 9, outside the range, ends like type 0 with neither flow
        // bit.
        int w = 0x8 | 0x4 | 0x13;
        DmvSetStreamFlowDefaults(w, f.type);
        EXPECT_EQ(w, 0x13 | f.bits) << f.type;
    }
}

TEST(SpecOptions, LdapRemotesReposAndPrinted) {
    Error e;
    int o = 0x100;
    DmvParseLdapOptions(o, StrRef("downcase getattrs norealminusername"), &e);
    // 0x100 belongs to no LDAP word and survives, so the result is 0x100 + 0x1 + 0x2.
    EXPECT_EQ(o, 0x103);
    EXPECT_EQ(Fmt(DmvFmtLdapOptions, 0x3), "downcase getattrs norealminusername");
    DmvParseLdapOptions(o, StrRef("up"), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid option 'up' in ldap option field."});
    e.Clear();

    // The copy bit is inverted: 0 prints "copyrcs", and a set 0x4 prints "nocopyrcs".
    EXPECT_EQ(Fmt(DmvFmtRemoteOptions, 0), "unlocked nocompress copyrcs");
    o = 0;
    DmvParseRemoteOptions(o, StrRef("locked nocopyrcs"), &e);
    EXPECT_EQ(o, 0x5);
    EXPECT_EQ(Fmt(DmvFmtRemoteOptions, 0x5), "locked nocompress nocopyrcs");

    // The value goes on from the remote parse as 0x5. "lfs" is bit 0x1, which is already set, so
    // nothing changes, while "nolfs" takes away just that bit and leaves 0x4.
    DmvParseRepoOptions(o, StrRef("lfs"), &e);
    EXPECT_EQ(o, 0x5);
    DmvParseRepoOptions(o, StrRef("nolfs"), &e);
    EXPECT_EQ(o, 0x4);
    EXPECT_EQ(Fmt(FmtRepoOptions, 1), "lfs");
    DmvParseRepoOptions(o, StrRef("yes"), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid option 'yes' in LFSenable option field."});

    EXPECT_EQ(Fmt(DmvFmt2FAState, 0x300), "validated persistent");
    EXPECT_EQ(Fmt(DmvFmt2FAState, 0), "required");
    // One word appears in any case: "required" when 0x100 is clear, "validated" when it is set.
    // The six bits of 0xbe00 then add one word each.
    EXPECT_EQ(Fmt(DmvFmt2FAState, 0xbe00), "required persistent forced skipped waiting token rejected");
}

TEST(DepotTypesAndMarks, Words) {
    const char *types[] = {"local", "remote", "spec", "stream", "archive", "unload", "tangent", "graph"};
    for (int i = 0; i < 8; ++i) {
        Error e;
        // Type 0 is a valid result, so the start value must be something else to show that the
        // parser wrote it.
        int v = -1;
        DmvParseDepotType(v, StrRef(types[i]), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(v, i);
        EXPECT_EQ(VocabText(DmvFmtDepotType(i)), types[i]);
    }
    Error e;
    int v = -1;
    DmvParseDepotType(v, StrRef("bogus"), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid depot type 'bogus'."});
    EXPECT_EQ(VocabText(DmvFmtDepotType(8)), "invalid");

    const char *marks[] = {"", "-", "+", "$", "@", "&"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(VocabText(DmvFmtMapFlag(i)), marks[i]);
    EXPECT_EQ(VocabText(DmvFmtMapFlag(6)), "?");

    // Only "-", "+" and "&" count as a mark at the front of a path. "$" and "@" print as marks 3
    // and 4, but here they stay in the text and give 0.
    const struct {
        const char *text;
        int mark;
        const char *rest;
    } prefixes[] = {{"-//depot/...", 1, "//depot/..."},
                    {"+//d/x", 2, "//d/x"},
                    {"&//d/x", 5, "//d/x"},
                    {"$//x", 0, "$//x"},
                    {"@//x", 0, "@//x"},
                    {"//x", 0, "//x"},
                    {"", 0, ""}};
    for (const auto &p : prefixes) {
        StrRef t(p.text);
        // The parser moves the start of t past the mark it found, so t is both input and result.
        EXPECT_EQ(DmvParseMapFlagPrefix(t), p.mark) << p.text;
        EXPECT_EQ(VocabText(t), p.rest);
    }
}

TEST(ViewChangeText, Decode) {
    // Only %2F, in either case, and %25 are decoded. "%41" stays although it is a well-formed
    // escape, and so does "%2", which ends before its second digit.
    const struct {
        const char *text, *decoded;
    } cases[] = {{"12", "12"},     {"-3", "-3"},     {"a%2Fb%25c", "a/b%c"},
                 {"a%2fb", "a/b"}, {"a%41", "a%41"}, {"a%2", "a%2"}};
    for (const auto &c : cases) {
        StrBuf b;
        DmvDecodeChangeText(StrRef(c.text), b);
        EXPECT_EQ(VocabText(b), c.decoded) << c.text;
    }
    StrBuf b("x");
    // The cut comes at the first real slash and the decoding after it. Decoding first would turn
    // %2F into a slash and cut the text at "lab".
    PrefixBeforeSlash(StrRef("lab%2Fel%25/rest/x"), b);
    EXPECT_EQ(VocabText(b), "lab/el%");
    // A text without a slash gives an empty result, not the whole text, and the earlier content of
    // the buffer is dropped.
    PrefixBeforeSlash(StrRef("noslash"), b);
    EXPECT_EQ(VocabText(b), "");
}

}   // namespace
