#include <gtest/gtest.h>

#include "schema/vocabfiletype.h"
#include "support/tunables.h"
#include "vocab_helper.h"

namespace {

using FT = DmvFileType;

int Parse(const char *text, std::vector<std::string> *msgs = nullptr) {
    Error e;
    int code = 0x7777;
    FT::Parse(code, StrRef(text), &e);
    if (msgs) *msgs = VocabMessages(e);
    else EXPECT_FALSE(e.Test()) << text << ": " << VocabMessages(e)[0];
    return code;
}

std::string Fmt(int code, bool full = false) { return VocabText(FT::Fmt(code, full)); }

// The name table, written out independently of the implementation.
const struct {
    const char *name;
    int code;
} names[] = {
    // clang-format off
    {"text", 0x00000000},     {"binary", 0x00010003},    {"symlink", 0x00040000},  {"unicode", 0x00080000},
    {"resource", 0x00050003}, {"apple", 0x000d0003},     {"utf8", 0x01040000},     {"utf16", 0x01080000},
    {"ltext", 0x00000001},    {"ctext", 0x00000003},     {"ktext", 0x00000020},    {"ttext", 0x00000002},
    {"xtext", 0x00020000},    {"cxtext", 0x00020003},    {"xltext", 0x00020001},   {"kxtext", 0x00020020},
    {"ubinary", 0x00010001},  {"tbinary", 0x00010002},   {"uxbinary", 0x00030001}, {"xbinary", 0x00030003},
    {"xunicode", 0x000a0000}, {"uresource", 0x00050001}, {"tempobj", 0x00110081},  {"xtempobj", 0x00130081},
    {"ctempobj", 0x00110083}, {"xutf8", 0x01060000},     {"xutf16", 0x010a0000},   {"auto", 0x01010005},
    {"", 0x01000005},
    // clang-format on
};

TEST(FileType, EveryNameRoundTrips) {
    for (const auto &n : names) {
        EXPECT_EQ(Parse(n.name), n.code) << n.name;
        EXPECT_EQ(Fmt(n.code), n.name) << std::hex << n.code;
        // The full form parses back to the same code.
        EXPECT_EQ(Parse(Fmt(n.code, true).c_str()), n.code) << Fmt(n.code, true);
    }
}

TEST(FileType, ParseCases) {
    const struct {
        const char *text;
        int code;
        const char *msg;   // null: accepted
    } cases[] = {
        // clang-format off
        {"+x", 0x01020005, nullptr},
        {"binary+Fx", 0x00030001, nullptr},
        {"text+ko", 0x10, nullptr},
        {"text+ok", 0x20, nullptr},
        // clang-format on
        {"text+CS", 0x83, nullptr},   // S is no storage letter
        // clang-format off
        {"text+S", 0x80, nullptr},
        {"text+S0", 0x80, nullptr},
        {"text+S16", 0x0a80, nullptr},
        {"binary+S512l", 0x00010fc3, nullptr},
        {"bogus+x", 0, "Invalid file type 'bogus+x'; see 'q9 help filetypes'."},
        {"text+q", 0, "Invalid file type modifier on 'text+q'; see 'q9 help filetypes'."},
        {"text+CF", 0, "Only one storage modifier +C +D +F or +S allowed on 'text+CF'."},
        {"text+S11", 0, "Bad version count '+S11', only values 1-10,16,32,64,128,256,512 allowed."},
        {"symlink+x", 0, "Disallowed modifier (executable symlinks) on 'symlink+x'; see 'q9 help filetypes'."},
        {"resource+x", 0, "Disallowed modifier (executable resource forks) on 'resource+x'; see 'q9 help filetypes'."},
        {"apple+k", 0, "Disallowed modifier (RCS keyed Macintosh file) on 'apple+k'; see 'q9 help filetypes'."},
        // clang-format on
    };
    for (const auto &c : cases) {
        std::vector<std::string> msgs;
        int code = Parse(c.text, &msgs);
        if (!c.msg) {
            EXPECT_TRUE(msgs.empty()) << c.text;
            EXPECT_EQ(code, c.code) << c.text << " gave " << std::hex << code;
        } else {
            ASSERT_EQ(msgs.size(), 1u) << c.text;
            EXPECT_EQ(msgs[0], c.msg);
        }
    }
}

TEST(FileType, FullAndAutoRefusals) {
    Error e;
    int code = 0;
    FT::ParseFull(code, StrRef("+x"), &e);
    EXPECT_EQ(VocabMessages(e), std::vector<std::string>{"A partial file type is not allowed here."});
    e.Clear();
    FT::ParseFull(code, StrRef("auto"), &e);
    EXPECT_EQ(VocabMessages(e), std::vector<std::string>{"Automatic type detection is not allowed here."});
    e.Clear();
    FT::ParseNoAuto(code, StrRef("auto"), &e);
    EXPECT_EQ(VocabMessages(e), std::vector<std::string>{"Automatic type detection is not allowed here."});
    e.Clear();
    FT::ParseNoAuto(code, StrRef("+x"), &e);
    EXPECT_FALSE(e.Test());
    FT::ParseFull(code, StrRef("xbinary"), &e);
    EXPECT_FALSE(e.Test());
}

TEST(FileType, FormatCases) {
    const struct {
        int code;
        bool full;
        const char *text;
    } cases[] = {
        // clang-format off
        {0xffff, false, "unset"},
        {0x20003, false, "cxtext"},
        {0x20003, true, "text+Cx"},
        {0x10000, false, "binary+D"},
        {0x10, false, "text+ko"},
        {0x10283, false, "binary+S3"},
        {0x0a80, false, "text+S16"},
        {0x80, false, "text+S"},
        {0x01020005, false, "+x"},
        // clang-format on
        {0x00130003, false, "binary+wx"},   // the first name of the kind, then letters
        {0x00310003, false, "binary+mw"},
        {0x00200040, true, "text+lm"},
        {0x00400000, false, "text"},    // the carried bit has no text
        {0x000c0000, false, "unset"},   // a kind of no name
    };
    for (const auto &c : cases) EXPECT_EQ(Fmt(c.code, c.full), c.text) << std::hex << c.code;
}

// Every code made only of defined bits, with no forbidden combination,
// formats (full form) to a text that parses back to the same code.
TEST(FileType, FullFormRoundTripsEveryCombination) {
    // clang-format off
    const int kinds[] = {0,         0x10000,   0x40000,   0x80000,   0x50000,
                         0xd0000,   0x1040000, 0x1080000, 0x1000000, 0x1010000};
    // clang-format on
    const int storages[] = {0, 1, 2, 3, 8, 5};
    const int keywords[] = {0, 0x10, 0x20};
    int checked = 0;
    for (int kind : kinds)
        for (int storage : storages) {
            // Only partial and automatic types may lack a storage form.
            if (storage == 5 && kind != 0x1000000 && kind != 0x1010000) continue;
            for (int kw : keywords)
                for (int count = -1; count < 16; ++count)
                    for (int flags = 0; flags < 16; ++flags) {
                        int code = kind | storage | kw | (count >= 0 ? 0x80 | count << 8 : 0);
                        if (flags & 1) code |= 0x40;
                        if (flags & 2) code |= 0x20000;
                        if (flags & 4) code |= 0x100000;
                        if (flags & 8) code |= 0x200000;
                        if ((code & 0x010f0000) == 0x60000 || (code & 0x010f0000) == 0x70000 ||
                            (code & 0xc0020) == 0xc0020)
                            continue;
                        std::string text = Fmt(code, true);
                        Error e;
                        int back = 0;
                        FT::Parse(back, StrRef(text.c_str()), &e);
                        ASSERT_FALSE(e.Test()) << std::hex << code << " " << text;
                        ASSERT_EQ(back, code) << std::hex << code << " " << text;
                        // The short form too.
                        text = Fmt(code);
                        FT::Parse(back, StrRef(text.c_str()), &e);
                        ASSERT_EQ(back, code) << std::hex << code << " " << text;
                        ++checked;
                    }
        }
    EXPECT_GT(checked, 10000);
}

TEST(FileType, StoredRevisions) {
    EXPECT_EQ(FT::StoredRevisions(0), 1);
    EXPECT_EQ(FT::StoredRevisions(0x0980), 10);
    EXPECT_EQ(FT::StoredRevisions(0x0a80), 16);
    EXPECT_EQ(FT::StoredRevisions(0x0f00), 512);   // counted with or without +S
}

TEST(FileType, Merge) {
    const struct {
        int target, add;
        bool replace;
        int result;
    } cases[] = {
        {0x00040000, 0x01020005, false, 0x00040000},   // +x into a symlink: dropped
        {0x00010001, 0x01000025, false, 0x00010021},   // +k into binary+F
        {0x00000020, 0x01000003, false, 0x00000023},   // +C into text+k: storage replaced
        {0x00000020, 0x01000015, false, 0x00000020},   // +ko into text+k: both not allowed
        {0x00010383, 0x00000000, false, 0x00000380},   // full type keeps binary+S4's +S and count
        {0x00010383, 0x00000000, true, 0x00000000},    // ... unless replacing
        {0x00000980, 0x01000a85, false, 0x00000a80},   // partial +S16 replaces the count
        {0x00000003, 0x0000ffff, false, 0x00000003},   // unset new type: nothing
        {0x0000ffff, 0x01020005, false, 0x01020005},   // unset target takes the partial type
        {0x0000ffff, 0x00010003, false, 0x00010003},   // ... and keeps no count of its own
        {0x00000000, 0x01010005, false, 0x01000005},   // auto becomes partial
    };
    for (const auto &c : cases) {
        int t = c.target;
        FT::Merge(t, c.add, c.replace);
        EXPECT_EQ(t, c.result) << std::hex << c.target << " + " << c.add;
    }
}

TEST(FileType, Merge3) {
    const struct {
        int base, theirs, yours, result;
    } cases[] = {
        {0x0, 0x20000, 0x0, 0x20000},          // executable added on one side
        {0x20000, 0x20000, 0x0, 0x0},          // ... removed on one side
        {0x0, 0x20000, 0x20, 0x20020},         // different bits from both sides
        {0x0, 0x3, 0x1, 0xffff},               // storage changed both ways
        {0x0, 0x10003, 0x80000, 0xffff},       // kinds changed both ways
        {0x0, 0x10003, 0x10003, 0x10003},      // same change on both sides
        {0xffff, 0x0, 0x1, 0xffff},            // unset base, sides differ
        {0xffff, 0x20000, 0x20000, 0x20000},   // unset base, sides agree
        {0x0180, 0x0280, 0x0380, 0xffff},      // counts changed both ways
        {0x0180, 0x0180, 0x0380, 0x0380},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FT::Merge3(c.base, c.theirs, c.yours), c.result)
            << std::hex << c.base << " " << c.theirs << " " << c.yours;
}

TEST(FileType, SameKindAndDiffable) {
    EXPECT_TRUE(FT::SameKind(0x0, 0x10003));
    EXPECT_TRUE(FT::SameKind(0x80000, 0x0));
    EXPECT_TRUE(FT::SameKind(0x10001, 0xa0000));
    EXPECT_TRUE(FT::SameKind(0x20003, 0x0));   // modifiers do not matter
    EXPECT_FALSE(FT::SameKind(0x40000, 0x0));
    EXPECT_FALSE(FT::SameKind(0x1040000, 0x80000));   // utf8 only matches itself
    EXPECT_FALSE(FT::SameKind(0x50003, 0x10003));
    EXPECT_TRUE(FT::SameKind(0x1040000, 0x1060000));

    EXPECT_TRUE(FT::DiffableAsRcs(0x0));
    EXPECT_TRUE(FT::DiffableAsRcs(0x80000));
    EXPECT_FALSE(FT::DiffableAsRcs(0x10000));
    Tunables::Set(StrRef("diff.binary.rcs=1"));
    EXPECT_TRUE(FT::DiffableAsRcs(0x10000));
    EXPECT_FALSE(FT::DiffableAsRcs(0x10003));
    Tunables::Unset(StrRef("diff.binary.rcs"));
    EXPECT_FALSE(FT::DiffableAsRcs(0x10000));
}

TEST(FileType, ClientCode) {
    const struct {
        int code, opts;
        bool first, second;
        const char *text;
    } cases[] = {
        {0x0, 0, false, false, "000"},         {0x0, 0x10, false, false, "910"},   // unix line ends: text sent as 9
        {0x20000, 0x300, false, false, "230"}, {0x10003, 0x200, false, false, "120"},
        {0x10003, 0, true, false, "900"},   // first flag: binary as 9
        {0x10000, 0, false, true, "900"},   // second flag: binary with RCS deltas
        {0x10003, 0, false, true, "100"},      {0xd0003, 0, true, false, "C00"},          // apple as C
        {0xd0003, 0, false, false, "D00"},     {0x1040000, 0x400, false, false, "K40"},   // utf8
        {0x1080000, 0, false, false, "O00"},                                              // utf16
        {0x40000, 0x710, false, false, "400"},   // mixed line-end bits: none of the words
        {0x420000, 0, false, false, "201"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VocabText(FT::ClientCode(c.code, c.opts, c.first, c.second)), c.text)
            << std::hex << c.code << " " << c.opts;
}

}   // namespace
