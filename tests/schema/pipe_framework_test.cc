// The record-pipe contract: array ownership modes, draining into arrays,
// ownership of upstreams, the empty-reason protocol with its trace lines,
// and the programming errors that end the process.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "schema/dbpipe.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dbpipeprobe.h"
#include "schema/dbpipeproject.h"
#include "schema/dbpiperestrict.h"
#include "schema/dbpipeselect.h"
#include "schema/dbpipesort.h"
#include "support/debug.h"
#include "tests/schema/pipe_helper.h"

namespace {

std::string Next(DbPipe *p) {
    Error e;
    RevRow r;
    return p->Fetch(&r, &e) ? RowText(RevLayout(), &r) : "none";
}

struct ModeCase {
    int mode;
    int countAfterRelease;
    std::string fetchAfterRelease;
    int countAfterDelete;   // -1: the pipe destroyed the array
};

class ArrayMode : public ::testing::TestWithParam<ModeCase> {};

}   // namespace

// One row fetched, Release, one more Fetch, the pipe destroyed: what each
// ownership mode leaves of the array.
TEST_P(ArrayMode, ReleaseAndDestruction) {
    const ModeCase &mc = GetParam();
    DbArray *a = MakeArray("//a:1:x //a:2:y //a:3:z", "REdfile,RErev");
    auto *p = new DbPipeArray(a, mc.mode, "REdfile,RErev");
    EXPECT_EQ(Next(p), "//a:1:x");
    EXPECT_EQ(p->GetIndex(), 1);
    p->Release();
    EXPECT_EQ(a->Count(), mc.countAfterRelease);
    EXPECT_EQ(Next(p), mc.fetchAfterRelease);
    if (mc.mode == DbPipeArray::Consume) {
        // The row returned before the last one has lost its texts already.
        EXPECT_EQ(RowText(*a, a->Get(0)), ":1:");
        EXPECT_EQ(RowText(*a, a->Get(2)), "//a:3:z");
    }
    delete p;
    if (mc.countAfterDelete < 0) return;   // ASan reports a leak or a double free
    EXPECT_EQ(a->Count(), mc.countAfterDelete);
    delete a;
}

INSTANTIATE_TEST_SUITE_P(Modes, ArrayMode,
                         ::testing::Values(ModeCase{DbPipeArray::Borrowed, 3, "//a:2:y", 3},
                                           ModeCase{DbPipeArray::Owned, 0, "none", -1},
                                           ModeCase{DbPipeArray::ReleaseRows, 0, "none", 0},
                                           ModeCase{DbPipeArray::Consume, 3, "//a:2:y", 1}),
                         [](const ::testing::TestParamInfo<ModeCase> &i) {
                             return "Mode" + std::to_string(i.param.mode);
                         });

// A consuming pipe fetched past its end frees nothing more.
TEST(ArraySource, ConsumingPipePastItsEnd) {
    DbArray *a = MakeArray("//a:1 //a:2");
    auto *p = new DbPipeArray(a, DbPipeArray::Consume);
    EXPECT_EQ(Drain(p), "//a:1: //a:2:");
    EXPECT_EQ(Next(p), "none");
    EXPECT_EQ(a->Count(), 2);
    delete p;
    EXPECT_EQ(a->Count(), 1);   // the last row returned and the rest
    delete a;
}

// Without its own order the pipe searches by the array's sort order.
TEST(ArraySource, PositionByTheArraysSortOrder) {
    DbArray *a = MakeArray("//a:1 //b:4 //c:2 //d:3", "RErev=d");
    DbPipeArray p(a, DbPipeArray::Owned);
    RowPool keys;
    p.Position(keys.Row("-:3"));
    EXPECT_EQ(p.GetIndex(), 1);
    EXPECT_EQ(Drain(&p), "//d:3: //c:2: //a:1:");
}

namespace {

struct LimitCase {
    int limit;
    int rows;
    int got;
    int left;   // rows the pipe still holds afterwards
};

class Limited : public ::testing::TestWithParam<LimitCase> {};

std::string Revs(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "//a:" + std::to_string(i) + " ";
    return s;
}

}   // namespace

TEST_P(Limited, StopsBeforeTheFetchPastTheLimit) {
    const LimitCase &lc = GetParam();
    std::unique_ptr<DbPipe> p(Source(Revs(lc.rows)));
    Error e;
    std::unique_ptr<DbArray> a(p->ToArrayLimited(nullptr, lc.limit, &e));
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(a->Count(), lc.got);
    EXPECT_EQ(p->Count(&e), lc.left);
}

INSTANTIATE_TEST_SUITE_P(Limits, Limited,
                         ::testing::Values(LimitCase{3, 10, 3, 7}, LimitCase{3, 2, 2, 0}, LimitCase{3, 3, 3, 0},
                                           LimitCase{0, 5, 0, 5}, LimitCase{-1, 5, 0, 5}));

// The array counts the drained rows as results: a result limit stops the
// drain at the check past it, with the limit's message.
TEST(Drain, ToArrayCountsResultsAgainstTheLimit) {
    std::unique_ptr<DbPipe> p(Source(Revs(30)));
    FakeCaller caller;
    caller.maxResults = 15;
    Error e;
    std::unique_ptr<DbArray> a(p->ToArray(&caller, &e));
    ASSERT_TRUE(e.Test());
    StrBuf m;
    e.Fmt(m, 0);
    EXPECT_STREQ(m.Text(), "Request too large (over 15); see 'q9 help maxresults'.");
    EXPECT_EQ(a->Count(), 20);
    ASSERT_EQ(caller.calls.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(caller.calls[(size_t)i].kind, DbKeepAlive::Results);
        EXPECT_EQ(caller.calls[(size_t)i].count, 10 * i);
    }

    // Without a keep-alive nothing is counted.
    std::unique_ptr<DbPipe> q(Source(Revs(30)));
    Error e2;
    std::unique_ptr<DbArray> b(q->ToArray(&e2));
    EXPECT_FALSE(e2.Test());
    EXPECT_EQ(b->Count(), 30);
}

// A sort whose load hit the result limit has no rows and reports the
// failure on every Fetch after it.
TEST(Drain, SortKeepsItsLoadFailure) {
    FakeCaller caller;
    caller.maxResults = 15;
    DbPipeSort sort(Source(Revs(30)), "RErev=d", &caller);
    for (int i = 0; i < 2; ++i) {
        Error e;
        RevRow r;
        EXPECT_EQ(sort.Fetch(&r, &e), 0);
        EXPECT_EQ(ErrorText(e), "Request too large (over 15); see 'q9 help maxresults'.");
    }
    EXPECT_EQ(caller.calls.size(), 3u);   // loaded once
}

TEST(Ownership, ShareLeavesItsUpstreamThruDestroysIt) {
    CallCounts c;
    auto *counted = new CountingPipe(Source("//a:1 //a:2"), &c);
    auto *share = new DbPipeShare(counted);
    share->Release();
    EXPECT_EQ(Next(share), "//a:1:");
    delete share;
    EXPECT_EQ(c.releases, 0);
    EXPECT_EQ(c.destroyed, 0);
    EXPECT_EQ(Next(counted), "//a:2:");   // still usable

    auto *thru = new DbPipeThru(counted);
    thru->Release();
    EXPECT_EQ(c.releases, 1);
    delete thru;
    EXPECT_EQ(c.destroyed, 1);
}

// The merge keeps its waiting rows in its own records, so each Fetch may
// use another buffer.
TEST(Merge, AnyBufferForEachFetch) {
    DbPipeMerge m(Source("x:1:A x:3:A x:5:A x:6:A"), Source("x:2:B x:3:B x:4:B x:7:B"), "REdfile,RErev", 0);
    RevRow bufs[3];
    Error e;
    std::string got;
    for (int i = 0; m.Fetch(&bufs[i % 3], &e); ++i) got += RowText(RevLayout(), &bufs[i % 3]) + " ";
    EXPECT_EQ(got, "x:1:A x:2:B x:3:B x:4:B x:5:A x:6:A x:7:B ");
    EXPECT_FALSE(e.Test());
}

// --- Empty reasons ------------------------------------------------------------------

namespace {

const ErrorId noSuchFile = {ErrorOf(30, 20, E_WARN, EV_EMPTY, 0), "No such file(s)."};
const ErrorId notInView = {ErrorOf(30, 21, E_WARN, EV_EMPTY, 0), "File(s) not in client view."};
const ErrorId notOpened = {ErrorOf(30, 22, E_WARN, EV_EMPTY, 0), "File(s) not opened."};

class Keep : public DbPipeSelector {
public:
    Keep(int each, const ErrorId *r) : every(each), reason(r) {}
    const ErrorId *Reason() override { return reason; }
    int Select(const void *) override { return every && ++n % every == 0; }
    int every, n = 0;
    const ErrorId *reason;
};

struct TraceCapture {
    TraceCapture() {
        cfg.SetOutput([](void *u, const StrPtr &l) { ((std::vector<std::string> *)u)->emplace_back(l.Text()); },
                      &lines);
        cfg.Install();
    }
    ~TraceCapture() { Q9DebugConfig::Uninstall(); }
    Q9DebugConfig cfg;
    std::vector<std::string> lines;
};

struct ReasonCase {
    const char *name;
    std::string rows;   // source rows
    const ErrorId *sourceReason;
    int keepEvery;   // selector: keep every n-th row (0: none)
    const ErrorId *selectReason;
    const ErrorId *topReason;   // a pass-through stage on top
    int wanted;
    const ErrorId *want;
    std::vector<std::string> trace;
};

class ReasonProtocol : public ::testing::TestWithParam<ReasonCase> {};

void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }

}   // namespace

// source -> select -> pass-through, each with a trace name: the deepest
// reason wins, nothing is reported once more rows came than wanted.
TEST_P(ReasonProtocol, DeepestReasonWins) {
    const ReasonCase &rc = GetParam();
    DbPipe *src = Source(rc.rows);
    src->SetEmptyReason(rc.sourceReason);
    src->SetTraceName("src");
    DbPipe *sel = new DbPipeSelect(src, new Keep(rc.keepEvery, rc.selectReason));
    sel->SetTraceName("sel");
    DbPipe *top = new DbPipeThru(sel);
    top->SetEmptyReason(rc.topReason);
    top->SetTraceName("top");
    Drain(top);
    TraceCapture tc;
    EXPECT_EQ(top->Reason(rc.wanted), rc.want);
    EXPECT_EQ(tc.lines, rc.trace);
    delete top;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReasonProtocol,
    ::testing::Values(
        ReasonCase{"SourceReasonWins",
                   "",
                   &noSuchFile,
                   1,
                   &notInView,
                   &notOpened,
                   0,
                   &noSuchFile,
                   {"src DbPipeArray 0/0: No such file(s).\n", "sel source 0 rows No such file(s).\n",
                    "top source 0 rows No such file(s).\n"}},
        ReasonCase{"SelectorReasonWhenSourceHasNone",
                   "//a:1 //a:2",
                   nullptr,
                   0,
                   &notInView,
                   &notOpened,
                   0,
                   &notInView,
                   {"src DbPipeArray 2/0: (no reason)\n", "sel empty 0 rows File(s) not in client view.\n",
                    "top source 0 rows File(s) not in client view.\n"}},
        ReasonCase{"TopReasonLast",
                   "//a:1 //a:2",
                   nullptr,
                   0,
                   nullptr,
                   &notOpened,
                   0,
                   &notOpened,
                   {"src DbPipeArray 2/0: (no reason)\n", "sel empty 0 rows (no reason)\n",
                    "top empty 0 rows File(s) not opened.\n"}},
        ReasonCase{
            "NoneAnywhere",
            "",
            nullptr,
            1,
            nullptr,
            nullptr,
            0,
            nullptr,
            {"src DbPipeArray 0/0: (no reason)\n", "sel empty 0 rows (no reason)\n", "top empty 0 rows (no reason)\n"}},
        // Three rows came through the selector, two were wanted.
        ReasonCase{"EnoughRowsCame",
                   "//a:1 //a:2 //a:3 //a:4 //a:5 //a:6",
                   &noSuchFile,
                   2,
                   &notInView,
                   nullptr,
                   2,
                   nullptr,
                   {"sel returned 3 rows (wanted 2) allrows\n", "top empty 0 rows (wanted 2) (no reason)\n"}},
        // Three came and three were wanted: the selector's reason explains
        // why no more came; the source returned six, so it has none.
        ReasonCase{
            "JustTheRowsWanted",
            "//a:1 //a:2 //a:3 //a:4 //a:5 //a:6",
            &noSuchFile,
            2,
            &notInView,
            nullptr,
            3,
            &notInView,
            {"src DbPipeArray 6/3: No such file(s).\n", "sel empty 3 rows (wanted 3) File(s) not in client view.\n",
             "top source 0 rows (wanted 3) File(s) not in client view.\n"}}),
    [](const ::testing::TestParamInfo<ReasonCase> &i) { return std::string(i.param.name); });

// A source that returned 5 rows: none for 4 wanted, its reason for 5.
TEST(EmptyReason, SourceAnswersByRowsReturned) {
    std::unique_ptr<DbPipe> p(Source(Revs(5)));
    p->SetEmptyReason(&noSuchFile);
    Drain(p.get());
    EXPECT_EQ(p->Reason(4), nullptr);
    EXPECT_EQ(p->Reason(5), &noSuchFile);
}

// The drip stage asks its upstream straight away, its own reason unused.
TEST(EmptyReason, DripPassesTheQuestionOn) {
    DbPipe *src = Source("");
    src->SetEmptyReason(&noSuchFile);
    DbPipeDrip drip(src);
    drip.SetEmptyReason(&notOpened);
    Drain(&drip);
    EXPECT_EQ(drip.Reason(0), &noSuchFile);
    src->SetEmptyReason(nullptr);
    EXPECT_EQ(drip.Reason(0), nullptr);
}

// --- Programming errors ---------------------------------------------------------------

namespace {

struct FatalCase {
    const char *name;
    std::function<void()> act;
    const char *message;
};

class Fatal : public ::testing::TestWithParam<FatalCase> {};

void PrintTo(const FatalCase &c, std::ostream *os) { *os << c.name; }

const char *notPositionable = "Position against non-positionable pipe!";
const char *notProbing = "Probe against non-probing pipe!";
const char *noArray = "GetIndex\\(\\) call without an array!";

RevRow key;

}   // namespace

TEST_P(Fatal, EndsTheProcessWithTheMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FatalCase &fc = GetParam();
    EXPECT_EXIT(fc.act(), ::testing::ExitedWithCode(255), fc.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fatal,
    ::testing::Values(
        FatalCase{"PositionProjection", [] { DbPipeProject(Source("//a:1"), "REdfile", nullptr, "").Position(&key); },
                  notPositionable},
        FatalCase{"PositionCompress", [] { DbPipeCompress(Source("//a:1"), "REdfile").Position(&key); },
                  notPositionable},
        FatalCase{"PositionUnCompress", [] { DbPipeUnCompress(Source("//a:1"), "REdfile").Position(&key); },
                  notPositionable},
        FatalCase{"PositionConsumingArray",
                  [] {
                      std::unique_ptr<DbArray> a(MakeArray("//a:1", "REdfile"));
                      DbPipeArray(a.get(), DbPipeArray::Consume, "REdfile").Position(&key);
                  },
                  notPositionable},
        FatalCase{"GetIndexThru", [] { DbPipeThru(Source("//a:1")).GetIndex(); }, noArray},
        FatalCase{"GetIndexRestrict", [] { DbPipeRestrict(Source("//a:1"), &key, "REdfile").GetIndex(); }, noArray},
        FatalCase{"GetIndexMerge", [] { DbPipeMerge(Source(""), Source(""), "REdfile", 0).GetIndex(); }, noArray},
        FatalCase{"ProbeArray", [] { std::unique_ptr<DbPipe>(Source("//a:1"))->Probe(&key); }, notProbing},
        FatalCase{"ProbeMerge", [] { DbPipeMerge(Source(""), Source(""), "REdfile", 0).Probe(&key); }, notProbing},
        FatalCase{"ProbeQuickDb", [] { DbPipeQuickDb(Source(""), "REdfile", 10).Probe(&key); }, notProbing},
        FatalCase{"ProbeSparse",
                  [] {
                      DbPipeSparse(new DbPipeProbe(RevLayout(), Source(""), "REdfile"),
                                   new DbPipeProbe(RevLayout(), Source(""), "REdfile"), 0)
                          .Probe(&key);
                  },
                  notProbing},
        FatalCase{"ProjectMissingColumn", [] { DbPipeProject(Source("//a:1"), "REnone", nullptr, ""); },
                  "Bad type attr REnone!"},
        FatalCase{"CompressNonText", [] { DbPipeCompress(Source("//a:1"), "RErev"); },
                  "Column RErev holds no text to compress!"}),
    [](const ::testing::TestParamInfo<FatalCase> &i) { return std::string(i.param.name); });
