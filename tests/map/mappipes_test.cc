/*
 * Runs the map pipes and the join pipe over small in-memory tables and compares what comes out
 * with expected text. Rows turns a line of text into a sorted array, Source wraps that array as a
 * pipe, the pipe under test reads from it, and Drain fetches until 0 and returns the file names
 * with any error text behind them. Counting can sit between a source and the pipe under test to
 * show how many rows were really read. Nested pipes are handed over as raw pointers, and no test
 * deletes them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "map/mappipes.h"
#include "map/pipejoin.h"
#include "schema/dbpipearray.h"
#include "schema/dbvtypes.h"

namespace {

// File (text), rev (int), type (int).
const DbRecord &Layout() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid for any array or pipe that still uses it.
    static DbRecord *r = [] {
        auto *l = new DbRecord;
        l->SetTrace("test");
        l->PlaceField(DbvTypeText::Get(), "FIfile");
        l->PlaceField(DbvTypeInt::Get(), "FIrev");
        l->PlaceField(DbvTypeInt::Get(), "FItype");
        return l;
    }();
    return *r;
}

// Looks the field up by name in the layout passed in, so it also works on rows of pipes that add
// fields of their own. The cast holds only because FIfile is placed as a text field.
StrBuf &File(const DbRecord &l, void *row) { return *(StrBuf *)l.Value(row, l.FindField("FIfile")); }
int &Int(const DbRecord &l, void *row, const char *f) { return *(int *)l.Value(row, l.FindField(f)); }

// Rows "path[:rev[:type]]" separated by blanks, sorted by file and rev.
DbArray *Rows(const std::string &text) {
    // The caller owns the returned array. An item "a:1:2" becomes file "a", rev 1, type 2; a part
    // that is left out leaves its field as New made it.
    auto *a = new DbArray(Layout());
    size_t p = 0;
    while (p < text.size()) {
        size_t sp = text.find(' ', p);
        std::string item = text.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
        p = sp == std::string::npos ? text.size() : sp + 1;
        // Two blanks in a row give an empty item, which must not become a row with an empty file
        // name.
        if (item.empty()) continue;
        void *r = a->New();
        size_t c1 = item.find(':');
        File(*a, r).Set(item.substr(0, c1).c_str());
        if (c1 != std::string::npos) {
            size_t c2 = item.find(':', c1 + 1);
            // atoi stops at the first character that is not a digit, so for "a:1:2" the text "1:2"
            // still reads as 1 and the second colon need not be cut off.
            Int(*a, r, "FIrev") = atoi(item.substr(c1 + 1).c_str());
            if (c2 != std::string::npos) Int(*a, r, "FItype") = atoi(item.substr(c2 + 1).c_str());
        }
    }
    DbRecord order;
    // Source announces this same order to its reader, so the two order strings must be changed
    // together.
    order.SetOrder(*a, "FIfile,FIrev");
    a->Sort(order);
    return a;
}

DbPipe *Source(const std::string &text) { return new DbPipeArray(Rows(text), DbPipeArray::Owned, "FIfile,FIrev"); }

// Counts what reaches the pipe it wraps.
struct Counts {
    int fetches = 0, positions = 0;
};
class Counting : public DbPipeThru {
public:
    // The counts live outside the pipe because the test reads them after handing the pipe away.
    // They must be declared before the pipe that uses them, so that they outlive it.
    Counting(DbPipe *up, Counts *counts) : DbPipeThru(up), c(counts) {}
    int Fetch(void *row, Error *e) override {
        // The last call, which returns 0, is counted too, so a full read of five rows gives six
        // fetches.
        ++c->fetches;
        return upstream->Fetch(row, e);
    }
    void Position(const void *key) override {
        ++c->positions;
        upstream->Position(key);
    }
    Counts *c;
};

// The files of every row, joined with blanks; a failure appended.
std::string Drain(DbPipe *p, std::vector<int> *results = nullptr) {
    // The row has to come from the layout of the pipe being drained, not from the source's, since
    // a pipe may widen its rows.
    const DbRecord &l = *p->Layout();
    void *row = l.NewRecord();
    Error e;
    std::string out;
    int r;
    // A failure ends the loop like a normal end of data, so the error can be told apart only by
    // the test after the loop. With no rows before it the result starts with a blank, as in "
    // !MapCheck ...".
    while ((r = p->Fetch(row, &e)) != 0) {
        if (!out.empty()) out += " ";
        out += File(l, row).Text();
        if (results) results->push_back(r);
    }
    if (e.Test()) {
        StrBuf m;
        e.Fmt(m, Error::EF_PLAIN);
        out += std::string(" !") + m.Text();
    }
    l.FreeRecord(row);
    return out;
}

ViewMap Map(const std::vector<std::pair<const char *, MapType>> &lines) {
    ViewMap m;
    // Both sides get the same text, so these maps only select paths and a translation through them
    // would change nothing.
    for (auto &[l, t] : lines) m.Insert(StrRef(l), StrRef(l), t);
    return m;
}

}   // namespace

TEST(MapPipes, CheckAndBudget) {
    // A null map lets no row through, which differs from passing everything on.
    DbPipeMapCheck none(Source("//a/x"), "FIfile", nullptr, LHS);
    EXPECT_EQ("", Drain(&none));

    ViewMap m = Map({{"//ok/...", MapInclude}});
    DbPipeMapCheck c(Source("//no/1 //no/2 //no/3 //ok/1"), "FIfile", &m, LHS);
    // Three rejected rows stand before the first accepted one, more than the limit of 2 and well
    // inside the first 10 rows. The read fails there and //ok/1 is not delivered.
    c.SetBudget(2, 10);
    EXPECT_EQ(" !MapCheck rejected too many rows.", Drain(&c));

    // After the threshold of rows has passed, rejections are not counted.
    std::string rows;
    // Ten accepted rows use up the threshold of 10, so the three rejections behind them pass
    // without an error although they exceed the limit of 2.
    for (int i = 0; i < 10; ++i) rows += "//ok/" + std::to_string(i) + " ";
    rows += "//zz/1 //zz/2 //zz/3";
    DbPipeMapCheck c2(Source(rows), "FIfile", &m, LHS);
    c2.SetBudget(2, 10);
    std::string got = Drain(&c2);
    EXPECT_EQ(std::string::npos, got.find('!')) << got;
    EXPECT_EQ(std::string::npos, got.find("zz")) << got;
}

TEST(MapPipes, TranslateAndExplode) {
    ViewMap m = Map({{"//a/...", MapInclude}});
    ViewMap tm;
    tm.Insert("//a/...", "//w/...");
    DbPipeMapTrans t(Source("//a/x //b/y"), "FIfile", &tm, LHS, "FItarget", "FIindex", "FIflag", true);
    const DbRecord &l = *t.Layout();
    void *row = l.NewRecord();
    Error e;
    ASSERT_EQ(1, t.Fetch(row, &e));
    EXPECT_STREQ("//w/x", ((StrBuf *)l.Value(row, l.FindField("FItarget")))->Text());
    EXPECT_EQ(0, Int(l, row, "FIindex"));
    ASSERT_EQ(1, t.Fetch(row, &e));
    // A row that the map does not cover still comes through, marked by an empty target, index -1
    // and flag 1.
    EXPECT_STREQ("//b/y", File(l, row).Text());
    EXPECT_STREQ("", ((StrBuf *)l.Value(row, l.FindField("FItarget")))->Text());
    EXPECT_EQ(-1, Int(l, row, "FIindex"));
    EXPECT_EQ(1, Int(l, row, "FIflag"));
    EXPECT_EQ(0, t.Fetch(row, &e));
    l.FreeRecord(row);

    ViewMap dm;
    // Both lines match //a/f and neither hides the other, so the one source row is expected to
    // come out twice.
    dm.Insert("//a/...", "//one/...", MapDitto);
    dm.Insert("//a/...", "//two/...", MapDitto);
    DbPipeMapExplode x(Source("//a/f"), "FIfile", &dm, LHS, "FItarget", nullptr, nullptr, false);
    const DbRecord &xl = *x.Layout();
    // The earlier row was freed with its own layout; this pipe has a different one, so it needs a
    // new row.
    row = xl.NewRecord();
    std::vector<std::string> targets;
    std::vector<int> results;
    int r;
    while ((r = x.Fetch(row, &e)) != 0) {
        results.push_back(r);
        targets.push_back(((StrBuf *)xl.Value(row, xl.FindField("FItarget")))->Text());
        EXPECT_STREQ("//a/f", File(xl, row).Text());
    }
    // The result counts down over the copies of one source row: 2 while another copy follows, 1
    // for the last. The line inserted last comes first, hence //two/f before //one/f.
    EXPECT_EQ((std::vector<int>{2, 1}), results);
    EXPECT_EQ((std::vector<std::string>{"//two/f", "//one/f"}), targets);
    xl.FreeRecord(row);

    ViewMap empty;
    // With an empty map each source row passes once instead of being dropped.
    DbPipeMapExplode ex(Source("//a/1 //a/2"), "FIfile", &empty, LHS, "FItarget", "FIindex", "FIflag", false);
    EXPECT_EQ("//a/1 //a/2", Drain(&ex));
    (void)m;
}

TEST(MapPipes, ScanReadsOnlyUnderThePrefixes) {
    ViewMap m = Map({{"//depot/a/...", MapInclude}, {"//depot/c/...", MapInclude}});
    Counts n;
    std::string rows = "//depot/a/x //depot/b/y //depot/b/y2 //depot/b/y3 //depot/c/z";
    // The row //depot/b/y lies under neither prefix, so the scan should jump from there to
    // //depot/c/ and leave y2 and y3 unread. Reading everything would take six fetches.
    DbPipeMapScan s(new Counting(Source(rows), &n), "FIfile", &m, LHS);
    EXPECT_EQ("//depot/a/x //depot/c/z", Drain(&s));
    EXPECT_LE(n.fetches, 4);   // a/x, one row of b, c/z, the end

    ViewMap star = Map({{"//depot/a/*", MapInclude}});
    Counts k;
    DbPipeMapScan s2(new Counting(Source("//depot/a/d/1 //depot/a/d/2 //depot/a/d/3 //depot/a/f"), &k), "FIfile", &star,
                     LHS);
    // The scan may let through a row that the map does not match: "*" stops at a slash, yet a/d/1
    // appears. What matters is that it then skips the rest of a/d/, giving three fetches: a/d/1,
    // a/f and the end.
    EXPECT_EQ("//depot/a/d/1 //depot/a/f", Drain(&s2));
    EXPECT_LE(k.fetches, 3);

    DbPipeMapScan none(Source("//a/x"), "FIfile", nullptr, LHS);
    EXPECT_EQ("", Drain(&none));
}

TEST(MapPipes, ScanThenCheckEqualsFullScanThenCheck) {
    // The fixed seed makes a failing round repeat with the same rows and maps.
    std::mt19937 rng(12);
    const char *dirs[] = {"a", "a/b", "a/bc", "b", "b/x", "c", "c/d/e"};
    const char *pats[] = {"//d/a/...", "//d/a/*", "//d/b/...", "//d/c/*/...", "//d/a/b/*", "//d/*/x", "//d/..."};
    for (int round = 0; round < 100; ++round) {
        std::string rows;
        // The running number as rev keeps rows of the same file distinct, so their sorted order is
        // defined.
        for (int i = 0; i < 40; ++i)
            rows += std::string("//d/") + dirs[rng() % 7] + "/f" + std::to_string(rng() % 9) + ":" + std::to_string(i) +
                    " ";
        ViewMap m;
        int lines = 1 + (int)(rng() % 3);
        // At most three lines are made, so only the third can be an exclusion. The right side
        // plays no part here because both pipes ask the left side alone.
        for (int i = 0; i < lines; ++i)
            m.Insert(StrRef(pats[rng() % 7]), StrRef("//w/..."), i % 3 == 2 ? MapExclude : MapInclude);
        Counts full, scanned;
        DbPipeMapCheck a(new Counting(Source(rows), &full), "FIfile", &m, LHS);
        // The check behind the scan removes the extra rows that a scan may deliver. Equal output
        // then proves that the scan skipped no row the map accepts.
        DbPipeMapCheck b(new DbPipeMapScan(new Counting(Source(rows), &scanned), "FIfile", &m, LHS), "FIfile", &m, LHS);
        ASSERT_EQ(Drain(&a), Drain(&b)) << round;
        EXPECT_LE(scanned.fetches, full.fetches) << round;
    }
}

TEST(MapPipes, Sets) {
    // Review-like rows: user in FIrev, path in FIfile, line type in FItype.
    // Group by user; keep the users whose paths match a changed file.
    auto reviews = [] {
        // Each call builds a new pipe, since the first test pipe uses up its input. The rows of
        // one user are added next to each other, which keeps each group in one run.
        auto *a = new DbArray(Layout());
        auto add = [&](const char *f, int user, int type) {
            void *r = a->New();
            File(*a, r).Set(f);
            Int(*a, r, "FIrev") = user;
            Int(*a, r, "FItype") = type;
        };
        add("//depot/x/...", 1, MapInclude);
        add("//depot/y/...", 1, MapInclude);
        add("//depot/z/...", 2, MapInclude);
        return new DbPipeArray(a, DbPipeArray::Owned);
    };
    DbPipeMapSets first(reviews(), Source("//depot/z/f"), "FIrev", "FIfile", "FItype", "FIfile");
    const DbRecord &l = *first.Layout();
    void *row = l.NewRecord();
    Error e;
    // Only the map of user 2 covers //depot/z/f, so one row comes out and it belongs to that user.
    ASSERT_EQ(1, first.Fetch(row, &e));
    EXPECT_EQ(2, Int(l, row, "FIrev"));
    EXPECT_EQ(0, first.Fetch(row, &e));
    ViewMap other;
    other.Insert("//depot/y/file", "");
    DbPipeMapSets second(reviews(), &other, "FIrev", "FIfile", "FItype");
    // User 1 has two lines but yields a single row; the second line, //depot/y/..., is the one
    // that matches.
    ASSERT_EQ(1, second.Fetch(row, &e));
    EXPECT_EQ(1, Int(l, row, "FIrev"));
    EXPECT_EQ(0, second.Fetch(row, &e));
    l.FreeRecord(row);
}

TEST(PipeJoin, KindsTable) {
    // The wanted text lists the file of each joined row. In the first case b has no partner and
    // drops out, while the one c on the left pairs with both c and c:1, giving "a c c".
    struct Case {
        int kind;
        const char *first, *second, *want;
    } cases[] = {
        // clang-format off
        {DbPipeJoin::JK_SUBST, "a c", "a b c c:1", "a c c"},
        {DbPipeJoin::JK_SUBST2, "a c", "a b c c:1", "a c c"},
        {DbPipeJoin::JK_SUBST2A, "a c", "a b c", "a c"},
        {DbPipeJoin::JK_SUBST3, "a c", "a b c", "a c"},
        {DbPipeJoin::JK_SUBST4, "a c", "a b c", "a c"},
        {DbPipeJoin::JK_LOOKUP, "a b c", "b c d", "b c"},
        {DbPipeJoin::JK_PROBE, "a b", "b", "a b"},
        {DbPipeJoin::JK_UNSORTED, "c a", "a c", "c a"},
        // clang-format on
    };
    for (const auto &c : cases) {
        // Source would sort "c a" into "a c" and hide what this kind is for, so its first input is
        // filled by hand after Rows has sorted an empty array. The table's first column is not
        // read for this kind; change both together.
        DbPipeJoin j(c.kind == DbPipeJoin::JK_UNSORTED ? (DbPipe *)new DbPipeArray(
                                                             [&] {
                                                                 DbArray *a = Rows("");
                                                                 for (const char *f : {"c", "a"})
                                                                     File(*a, a->New()).Set(f);
                                                                 return a;
                                                             }(),
                                                             DbPipeArray::Owned, "FIfile")
                                                       : Source(c.first),
                     Source(c.second), "FIfile", c.kind);
        EXPECT_EQ(c.want, Drain(&j)) << "kind " << c.kind;
    }
    // Which: Probe gives a alone, then b with b; Full a, b, then c with c.
    auto whiches = [](int kind, const char *f, const char *s) {
        DbPipeJoin j(Source(f), Source(s), "FIfile", kind);
        void *row = j.Layout()->NewRecord();
        Error e;
        std::vector<int> w;
        while (j.Fetch(row, &e)) w.push_back(j.Which());
        j.Layout()->FreeRecord(row);
        return w;
    };
    EXPECT_EQ((std::vector<int>{1, 5}), whiches(DbPipeJoin::JK_PROBE, "a b", "b"));
    // A row from the first input alone gives 1, from the second alone 4, and a matched pair 5, the
    // sum of both.
    EXPECT_EQ((std::vector<int>{1, 4, 5}), whiches(DbPipeJoin::JK_FULL, "a c", "b c"));
    // Full: the second part of a second-input row holds that row.
    DbPipeJoin full(Source("a c"), Source("b c"), "FIfile", DbPipeJoin::JK_FULL);
    const DbRecord &fl = *full.Layout();
    void *frow = fl.NewRecord();
    Error fe;
    std::vector<std::string> seconds;
    // The joined layout holds the fields of both inputs, so FIfile occurs twice. The loop goes on
    // behind the first hit to find the one that belongs to the second input.
    int second = fl.LookupField(StrRef("FIfile"));
    for (int i = second + 1; i < fl.Count(); ++i)
        if (fl.Field(i).name == "FIfile") second = i;
    while (full.Fetch(frow, &fe))
        seconds.push_back(full.Which() == 1 ? std::string("-") : ((StrBuf *)fl.Value(frow, second))->Text());
    EXPECT_EQ((std::vector<std::string>{"-", "b", "c"}), seconds);
    fl.FreeRecord(frow);

    // A check order refuses a pair and the program goes on.
    DbPipeJoin chk(Source("a:1 b:2"), Source("a:1 b:3"), "FIfile", DbPipeJoin::JK_LOOKUP);
    // The b rows agree on the file but have revs 2 and 3, so the pair is refused; a has rev 1 on
    // both sides and passes.
    chk.SetCheck("FIrev");
    EXPECT_EQ("a", Drain(&chk));

    DbPipeJoin rel(Source("a b"), Source("a b"), "FIfile", DbPipeJoin::JK_LOOKUP);
    // Both rows would match, so the empty result shows that a join released before its first fetch
    // delivers nothing.
    rel.Release();
    EXPECT_EQ("", Drain(&rel));
}

TEST(PipeJoin, FullCannotBePositioned) {
    // The block runs in a child process, which must end with code 255 and print the message to
    // stderr. The join is built inside the block so that the parent is left untouched.
    EXPECT_EXIT(
        {
            DbPipeJoin j(Source("a"), Source("a"), "FIfile", DbPipeJoin::JK_FULL);
            void *key = j.Layout()->NewRecord();
            j.Position(key);
        },
        ::testing::ExitedWithCode(255), "Position against non-positionable pipe!");
}

TEST(PipeJoin, MapCheckOverflowFallsBackToLeft) {
    ViewMap m = Map({{"//ok/...", MapInclude}});
    auto *check = new DbPipeMapCheck(Source("//no/1 //no/2 //no/3 //ok/1 //ok/2"), "FIfile", &m, LHS);
    // The second input rejects //no/1 and //no/2 at once, which is already past the limit of 1.
    check->SetBudget(1, 10);
    DbPipeJoin j(Source("//no/1 //no/2 //no/3 //ok/1 //ok/2"), check, "FIfile", DbPipeJoin::JK_PROBE);
    std::string got = Drain(&j);
    // All five left rows arrive and no "!" follows, so the failure of the second input does not
    // reach the reader. A probe delivers left rows without a partner anyway, so nothing is lost.
    EXPECT_EQ("//no/1 //no/2 //no/3 //ok/1 //ok/2", got);
}
