// The stream view generator: client and branch views of small chains
// compared with their dumped text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dm/streams/dmstreamgen.h"
#include "support/tunables.h"

namespace {

// The arguments of one AddLine call. Lists run from the stream itself up to the mainline, so kMain
// comes last.
struct Line {
    const char *stream, *parent;
    int isVirtual, type;
    const char *view, *depot;
};

// Takes over the map and deletes it. The dump's first line is cut off, so expected texts hold the
// mapping lines alone.
std::string DumpOf(ViewMap *m) {
    StrBuf d;
    m->Dump("v", true, d);
    delete m;
    std::string s = d.Text();
    return s.substr(s.find('\n') + 1);
}

// Without e, errors go to a local that nobody reads, so a failure shows up only as a wrong view.
std::string Client(const std::vector<Line> &lines, Error *e = nullptr) {
    StreamViewGen g;
    Error local;
    Error *err = e ? e : &local;
    for (const Line &l : lines)
        g.AddLine(StrRef(l.stream), StrRef(l.parent), l.isVirtual, l.type, StrRef(l.view), StrRef(l.depot), err);
    return DumpOf(g.ClientView(StrRef("client"), err));
}

std::string Branch(const std::vector<Line> &lines, bool all) {
    StreamViewGen g;
    Error e;
    for (const Line &l : lines)
        g.AddLine(StrRef(l.stream), StrRef(l.parent), l.isVirtual, l.type, StrRef(l.view), StrRef(l.depot), &e);
    return DumpOf(g.BranchView(&e, all));
}

const Line kMain = {"//depot/main", "none", 0, SPT_SHARE, "...", ""};

struct ViewCase {
    const char *name;
    std::vector<Line> lines;
    const char *want;
};

// An import without a depot path takes the files from the parent, one with a path takes them from
// there. The share of a virtual stream points at its parent, //depot/main. For a remapped line the
// view y/... is the client side and x/... the depot side. An ignored pattern covers the whole
// //depot, not just dev, and comes last so that it overrides the lines before it.
TEST(StreamViewGen, ClientViewEdgeTable) {
    const ViewCase cases[] = {
        {"share under share",
         {{"//depot/dev", "//depot/main", 0, SPT_SHARE, "...", ""}, kMain},
         "\t  //depot/dev/... -> //client/...\n"},
        {"implicit import from the donor",
         {{"//depot/dev", "//depot/main", 0, SPT_IMPORT, "lib/...", ""}, kMain},
         "\t  //depot/main/lib/... -> //client/lib/...\n"},
        {"explicit import through the root map",
         {{"//depot/dev", "//depot/main", 0, SPT_IMPORT, "lib/...", "//other/lib/..."}, kMain},
         "\t  //other/lib/... -> //client/lib/...\n"},
        {"exclude after share",
         {{"//depot/dev", "//depot/main", 0, SPT_SHARE, "...", ""},
          {"//depot/dev", "//depot/main", 0, SPT_EXCLUDE, "tmp/...", ""},
          kMain},
         "\t  //depot/dev/... -> //client/...\n\t- //depot/dev/tmp/... -> //client/tmp/...\n"},
        {"grandchild under an importing child",
         {{"//depot/gc", "//depot/dev", 0, SPT_SHARE, "...", ""},
          {"//depot/dev", "//depot/main", 0, SPT_SHARE, "...", ""},
          {"//depot/dev", "//depot/main", 0, SPT_IMPORT, "lib/...", ""},
          kMain},
         "\t  //depot/gc/... -> //client/...\n\t  //depot/main/lib/... -> //client/lib/...\n"},
        {"virtual stream submits into its parent",
         {{"//depot/virt", "//depot/main", 1, SPT_SHARE, "...", ""}, kMain},
         "\t  //depot/main/... -> //client/...\n"},
        {"development under virtual under mainline",
         {{"//depot/dev", "//depot/virt", 0, SPT_IMPORT, "lib/...", ""},
          {"//depot/virt", "//depot/main", 1, SPT_SHARE, "...", ""},
          kMain},
         "\t  //depot/main/lib/... -> //client/lib/...\n"},
        {"remapped path",
         {{"//depot/dev", "//depot/main", 0, SPT_SHARE, "...", ""},
          {"//depot/dev", "//depot/main", 0, SPT_REMAPPED, "y/...", "x/..."},
          kMain},
         "\t  //depot/dev/... -> //client/...\n\t  //depot/dev/x/... -> //client/y/...\n"},
        {"ignored after every other line",
         {{"//depot/dev", "//depot/main", 0, SPT_SHARE, "...", ""},
          {"//depot/dev", "//depot/main", 0, SPT_IGNORED, "", "....o"},
          kMain},
         "\t  //depot/dev/... -> //client/...\n\t- //depot/....o -> //client/....o\n"},
        {"isolate maps like share",
         {{"//depot/dev", "//depot/main", 0, SPT_ISOLATE, "src/...", ""}, kMain},
         "\t  //depot/dev/src/... -> //client/src/...\n"},
    };
    for (const ViewCase &c : cases) EXPECT_EQ(Client(c.lines), c.want) << c.name;
}

// The types of the levels are joined by an exclamation mark: share, import and share give 4!2!4 in
// front of the path. JoinedTypes is read after ClientView has built the view; the view itself
// isn't needed, and the caller has to delete it.
TEST(StreamViewGen, TypeListsCarryEveryLevel) {
    StreamViewGen g;
    Error e;
    g.AddLine(StrRef("//depot/gc"), StrRef("//depot/dev"), false, SPT_SHARE, StrRef("..."), StrRef(""), &e);
    g.AddLine(StrRef("//depot/dev"), StrRef("//depot/main"), false, SPT_IMPORT, StrRef("lib/..."), StrRef(""), &e);
    g.AddLine(StrRef("//depot/main"), StrRef("none"), false, SPT_SHARE, StrRef("..."), StrRef(""), &e);
    delete g.ClientView(StrRef("c"), &e);
    StrBuf d;
    g.JoinedTypes().Dump("t", true, d);
    EXPECT_NE(std::string(d.Text()).find("lib/... -> 4!2!4/lib/..."), std::string::npos) << d.Text();
    EXPECT_FALSE(e.Test());
}

// Just the isolated src/... line changes between the two calls: excluded with false, mapped with
// true. The ignored pattern is excluded in both, with the same depot path on either side.
TEST(StreamViewGen, BranchView) {
    std::vector<Line> lines = {{"//depot/dev", "//depot/main", 0, SPT_SHARE, "...", ""},
                               {"//depot/dev", "//depot/main", 0, SPT_ISOLATE, "src/...", ""},
                               {"//depot/dev", "//depot/main", 0, SPT_IGNORED, "", "....o"},
                               kMain};
    EXPECT_EQ(Branch(lines, false),
              "\t  //depot/dev/... -> //depot/main/...\n"
              "\t- //depot/dev/src/... -> //depot/main/src/...\n"
              "\t- //depot/....o -> //depot/....o\n");
    EXPECT_EQ(Branch(lines, true),
              "\t  //depot/dev/... -> //depot/main/...\n"
              "\t  //depot/dev/src/... -> //depot/main/src/...\n"
              "\t- //depot/....o -> //depot/....o\n");
}

// The key is the left side. The first //a/... gives way to the later one, and the survivors keep
// their order, so //b/... now comes first.
TEST(StreamViewGen, UniqueKeepsTheLastLineOfAKey) {
    ViewMap m;
    m.Insert("//a/...", "x/...");
    m.Insert("//b/...", "y/...");
    m.Insert("//a/...", "z/...");
    EXPECT_EQ(DumpOf(StreamViewGen::Unique(m, LHS)), "\t  //b/... -> y/...\n\t  //a/... -> z/...\n");
}

// 19 and 2797 come back unchanged, while smaller sizes go up to the next step: 20 gives 37. Above
// 2797 the answer is 9999 for 2798 but the size itself for 1000000.
TEST(StreamViewGen, PickPrime) {
    const int cases[][2] = {{20, 37}, {0, 19}, {19, 19}, {2797, 2797}, {2798, 9999}, {1000000, 1000000}};
    for (auto &c : cases) EXPECT_EQ(ViewHash::PickPrime(c[0]), c[1]) << c[0];
}

// Both a and b are stored although a conflict is counted. The second a is refused and leaves Items
// at 2. The values in items are not set; their addresses just serve as distinct entries.
TEST(StreamViewGen, HashChainsConflictsAndDropsRepeatedKeys) {
    ViewHash h(1);
    int items[3];
    EXPECT_TRUE(h.Add(StrRef("a"), &items[0]));
    EXPECT_TRUE(h.Add(StrRef("b"), &items[1]));
    EXPECT_FALSE(h.Add(StrRef("a"), &items[2]));
    EXPECT_EQ(h.Items(), 2);
    EXPECT_EQ(h.Conflicts(), 1);
}

// The setting may change the order of the lines but not which lines there are, so both views are
// sorted before they are compared.
TEST(StreamViewGen, SortRemapOrdersTheSamePairsDifferently) {
    std::vector<Line> lines = {{"//depot/dev", "//depot/main", 0, SPT_SHARE, "...", ""},
                               {"//depot/dev", "//depot/main", 0, SPT_REMAPPED, "y/...", "x/..."},
                               kMain};
    std::string one = Client(lines);
    Tunables::SetValue(TN_STREAMVIEW_SORT_REMAP, StrRef("0"));
    std::string zero = Client(lines);
    // Tunables outlive the test, so the value is put back for those that follow.
    Tunables::SetValue(TN_STREAMVIEW_SORT_REMAP, StrRef("1"));
    auto sorted = [](std::string s) {
        std::vector<std::string> v;
        size_t p;
        while ((p = s.find('\n')) != std::string::npos) v.push_back(s.substr(0, p)), s.erase(0, p + 1);
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(one), sorted(zero));
}

}   // namespace

namespace {

// Both levels carry the same five nested paths, which overlap and so make many pairs to join. With
// the limit at 1 the join ends in an error and its lines are missing from the view; the ignored
// line is still there.
TEST(StreamViewGen, JoinOverTheLimitLeavesOnlyTheIgnoredLines) {
    std::vector<Line> lines;
    const char *paths[] = {"...", "a/...", "a/a/...", "a/a/a/...", "a/a/a/a/..."};
    for (const char *p : paths) lines.push_back({"//depot/dev", "//depot/main", 0, SPT_SHARE, p, ""});
    lines.push_back({"//depot/dev", "//depot/main", 0, SPT_IGNORED, "", "....o"});
    for (const char *p : paths) lines.push_back({"//depot/main", "none", 0, SPT_SHARE, p, ""});
    ASSERT_TRUE(Tunables::SetValue(TN_MAP_JOINMAX1, StrRef("1")));
    Error e;
    std::string view = Client(lines, &e);
    // Put back before the checks, as the second Client call and later tests need the normal limit.
    Tunables::SetValue(TN_MAP_JOINMAX1, StrRef("10000"));
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_STREQ(msg.Text(),
                 "Command exceeded map.joinmax1 size (1 bytes).  This length can be increased by setting "
                 "the map.joinmax1 configurable.");
    EXPECT_EQ(view, "\t- //depot/....o -> //client/....o\n");
    // Under the default limit the same chain maps every path.
    Error fine;
    EXPECT_NE(Client(lines, &fine).find("//depot/dev/a/a/a/a/... -> //client/a/a/a/a/..."), std::string::npos);
    EXPECT_FALSE(fine.Test());
}

}   // namespace
