#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/options.h"

namespace {

const ErrorId kUsage = {ErrorOf(7, 50, E_FAILED, EV_USAGE, 0), "Usage: cmd [-n -x N] files"};

std::string S(const StrPtr *s) { return s ? std::string(s->Text(), (size_t)s->Length()) : "<null>"; }

struct Parsed {
    Options opts;
    Error e;
    std::vector<std::string> rest;
    std::string msg;
};

// Parses words; the remaining arguments and the message text come back.
void ParseWords(Parsed &p, std::vector<std::string> words, const char *shortOpts, const int *longOpts, int mask) {
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = (int)words.size();
    char **av = argv.data();
    p.opts.Parse(argc, av, shortOpts, longOpts, mask, kUsage, &p.e);
    for (int i = 0; i < argc; ++i) p.rest.push_back(av[i] ? av[i] : "<absent>");
    StrBuf m;
    p.e.Fmt(m, Error::EF_PLAIN);
    p.msg.assign(m.Text(), (size_t)m.Length());
}

const int kLong[] = {'n', 'q', LO_MIN_SIZE, LO_PID_FILE, 't', 0};

}   // namespace

TEST(Options, ParseTable) {
    const int any = 0x1f;
    struct Case {
        std::vector<std::string> words;
        const char *opts;
        int mask;
        const char *msg;     // "" when it parses
        const char *check;   // flag letter (or 0) to read
        const char *value;
        size_t rest;
    } cases[] = {
        // clang-format off
        {{"-n", "f"}, "nx#", any, "", "n", "", 1},
        {{"-x", "12", "f"}, "nx#", any, "", "x", "12", 1},
        {{"-x12"}, "nx#", any, "", "x", "12", 0},
        // clang-format on
        {{"-x", "-1"},
         "nx#",
         any,
         "Usage: cmd [-n -x N] files\nOption: -x needs a non-negative integer argument.",
         nullptr,
         nullptr,
         0},
        {{"-x", "abc"},
         "nx#",
         any,
         "Usage: cmd [-n -x N] files\nOption: -x needs a non-negative integer argument.",
         nullptr,
         nullptr,
         0},
        // clang-format off
        {{"-x"}, "nx#", any, "Usage: cmd [-n -x N] files\nOption: -x needs argument.", nullptr, nullptr, 0},
        {{"-q"}, "nx#", any, "Usage: cmd [-n -x N] files\nInvalid option: -q.", nullptr, nullptr, 0},
        {{"-c"}, "c:", any, "Usage: cmd [-n -x N] files\nOption: -c needs argument.", nullptr, nullptr, 0},
        {{"-cval", "f"}, "c:", any, "", "c", "val", 1},
        // clang-format on
        {{"-c", "-n"}, "c:n", any, "", "c", "-n", 0},   // a value may look like a flag
        // clang-format off
        {{"-m1"}, "m+", any, "", "m", "1", 0},
        {{"-m"}, "m+", any, "Usage: cmd [-n -x N] files\nOption: -m needs argument.", nullptr, nullptr, 0},
        {{"-Id", "text"}, "I+:", any, "", "I", "text", 0},
        // clang-format on
        {{"-an"}, "an", any, "", "n", "", 0},   // grouped flags
        // clang-format off
        {{"--preview", "f"}, "n", any, "", "n", "", 1},
        {{"--min-size=10"}, "", any, "", nullptr, nullptr, 0},
        {{"--depot-type=graph"}, "t:", any, "", "t", "graph", 0},
        {{"--delete"}, "d", any, "Usage: cmd [-n -x N] files\nInvalid option: --delete.", nullptr, nullptr, 0},
        {{"--nonesuch"}, "n", any, "Usage: cmd [-n -x N] files\nInvalid option: --nonesuch.", nullptr, nullptr, 0},
        // clang-format on
        {{"-", "f"}, "n", any, "", nullptr, nullptr, 2},    // "-" is an operand
        {{"f", "-n"}, "n", any, "", nullptr, nullptr, 2},   // flags end at the first operand
        // counts
        // clang-format off
        {{"f"}, "", 0x10, "Usage: cmd [-n -x N] files\nUnexpected arguments.", nullptr, nullptr, 1},
        {{"a", "b"}, "", 0x01, "Usage: cmd [-n -x N] files\nMissing/wrong number of arguments.", nullptr, nullptr, 2},
        {{}, "", 0x01, "Usage: cmd [-n -x N] files\nMissing/wrong number of arguments.", nullptr, nullptr, 0},
        {{"a", "b"}, "", 0x11, "Usage: cmd [-n -x N] files\nUnexpected arguments.", nullptr, nullptr, 2},
        {{"a", "b", "c", "d"}, "", 0x08, "", nullptr, nullptr, 4},
        {{"a", "b", "c"}, "", 0x04, "", nullptr, nullptr, 3},
        // clang-format on
        {{}, "", 0x20, "", nullptr, nullptr, 1},   // one absent argument
        {{}, "", 0x2f, "", nullptr, nullptr, 1},
        {{}, "", 0x1f, "", nullptr, nullptr, 0},
    };
    for (auto &c : cases) {
        std::string label;
        for (auto &w : c.words) label += w + " ";
        SCOPED_TRACE(label + "/ " + c.opts);
        Parsed p;
        ParseWords(p, c.words, c.opts, kLong, c.mask);
        EXPECT_EQ(p.msg, c.msg);
        EXPECT_EQ(p.rest.size(), c.rest);
        if (*c.msg) {
            EXPECT_EQ(p.e.GetGeneric(), EV_USAGE);
            EXPECT_TRUE(p.e.CheckId(kUsage));
        }
        if (c.check) { EXPECT_EQ(S(p.opts.GetValue(c.check[0])), c.value); }
    }
}

TEST(Options, ValuesOccurrencesAndListing) {
    Parsed p;
    ParseWords(p, {"-c", "one", "-n", "-cc2", "--min-size", "5", "-jd", "--pid-file", "f"}, "c:nj+", kLong, 0x01);
    ASSERT_EQ(p.msg, "");
    EXPECT_EQ(S(p.opts.GetValue('c', 0, 0)), "one");
    EXPECT_EQ(S(p.opts.GetValue('c', 0, 1)), "c2");
    EXPECT_EQ(S(p.opts.GetValue('c', 0, 2)), "<null>");
    EXPECT_EQ(S(p.opts['n']), "");
    EXPECT_EQ(S(p.opts['q']), "<null>");
    EXPECT_EQ(S(p.opts[LO_MIN_SIZE]), "5");
    EXPECT_EQ(S(p.opts.GetValue('j', 'd')), "d");
    EXPECT_EQ(S(p.opts.GetValue('j', 'c')), "<null>");
    EXPECT_EQ(S(p.opts[LO_PID_FILE]), "");   // optional value absent
    std::vector<std::string> listed;
    StrBuf t;
    for (int i = 0; p.opts.GetOption(i, t); ++i) {
        listed.emplace_back(t.Text(), (size_t)t.Length());
        t.Clear();
    }
    std::vector<std::string> want = {"-c one", "-n ", "-c c2", "--min-size 5", "-jd d", "--pid-file "};
    EXPECT_EQ(listed, want);
}

TEST(Options, ArgumentArraysOfTextsAndPreScan) {
    StrRef words[] = {StrRef("-n"), StrRef("file")};
    StrPtr *argv = words;
    int argc = 2;
    Options o;
    Error e;
    o.Parse(argc, argv, "n", 0x01, kUsage, &e);
    EXPECT_FALSE(e.Test());
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(std::string(argv[0].Text()), "file");

    // An empty short-option string without long options only counts again.
    StrPtr *again = words;
    int n2 = 2;
    Options c;
    c.Parse(n2, again, "", 0x02, kUsage, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(n2, 2);
    EXPECT_EQ(c.Count(), 0);

    int none = 0;
    StrPtr *empty = words + 2;
    Options a;
    a.Parse(none, empty, "", 0x20, kUsage, &e);
    ASSERT_EQ(none, 1);
    EXPECT_EQ(empty[0].Text(), nullptr);

    std::string w1 = "-z", w2 = "-n", w3 = "rest";
    char *av[] = {w1.data(), w2.data(), w3.data(), nullptr};
    Options s;
    s.PreScan(3, av, "n", nullptr);
    EXPECT_NE(s['n'], nullptr);
    EXPECT_EQ(s['z'], nullptr);
    StrRef texts[] = {StrRef("-q"), StrRef("-x"), StrRef("5"), StrRef("-n")};
    Options t;
    t.PreScan(4, texts, "nx#", nullptr, &e);
    EXPECT_EQ(std::string(t['x'] ? t['x']->Text() : "<null>"), "5");
    EXPECT_NE(t['n'], nullptr);
    EXPECT_FALSE(e.Test());
}

TEST(Options, FlagLimit) {
    std::vector<std::string> words(300, "-n");
    Parsed p;
    ParseWords(p, words, "n", nullptr, 0x10);
    EXPECT_TRUE(p.e.Test());
    EXPECT_EQ(p.opts.Count(), Options::MaxOpts);
}

TEST(Options, ALongNameTakesTheLetterTheCommandAccepts) {
    // "--twofold" is -x for one command and -y for another.
    static const LongOption twofold[] = {
        {"twofold", 'x', LongOption::NONE}, {"twofold", 'y', LongOption::NONE}, {nullptr, 0, 0}};
    static bool added = false;
    if (!added) Options::AddLongOptions(twofold);
    added = true;
    const int takesX[] = {'x', 0}, takesY[] = {'y', 0}, neither[] = {'n', 0};
    Parsed x, y, none;
    ParseWords(x, {"--twofold"}, "xn", takesX, 0x10);
    ParseWords(y, {"--twofold"}, "yn", takesY, 0x10);
    ParseWords(none, {"--twofold"}, "xyn", neither, 0x10);
    EXPECT_EQ(x.msg, "");
    EXPECT_TRUE(x.opts['x']);
    EXPECT_FALSE(x.opts['y']);
    EXPECT_EQ(y.msg, "");
    EXPECT_TRUE(y.opts['y']);
    EXPECT_NE(none.msg, "");

    // A list of codes is read to its size, not to a 0: 'y' past its end is
    // not taken.
    const int codes[] = {'n', 'y'};
    for (size_t n : {size_t(1), size_t(2)}) {
        StrRef words[] = {StrRef("--twofold"), StrRef("file")};
        int argc = 2;
        StrPtr *argv = words;
        Options o;
        Error e;
        o.Parse(argc, argv, "yn", std::span<const int>(codes, n), Options::ONE, kUsage, &e);
        EXPECT_EQ(e.Test(), n == 1) << n;
        EXPECT_EQ(o['y'] != nullptr, n == 2) << n;
    }
}
