// The pending-resolve scan: which resolve rows of an argument are handed
// out, in what order, with which content kind, pending bits and paired
// source, and what stops the scan.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/resolve_helper.h"

namespace {

const char *A = "//depot/a", *B = "//depot/b", *C = "//depot/c";
constexpr DmAction Edit = ActEdit, Delete = ActDelete, Integ = ActInteg;
// TextX and Text differ in value, yet a row mixing the two still expects kind 3, as two Text sides
// do. A Binary theirs is what moves the expected kind away from 3.
constexpr int Text = 0, Binary = 0x10003, TextX = 0x20000;
// State bits as the resolve rows store them. ContentP and ContentD belong to the same resolve: the
// first is still to be done, the second already settled, and a reresolve hands a ContentD row out
// again as ContentP.
constexpr int ContentP = 0x1, ContentD = 0x2, DeleteP = 0x40, MoveP = 0x100;

// One row the scan must hand out. Its place in Case::rows is checked too, because the test
// compares it with the row's index.
struct Want {
    std::string source;
    int kind;
    int pending;
    // Source of the content row that a move row is paired with. It stays empty for every other
    // row, so most cases leave it out.
    std::string contentTheirs = "";
};

struct Case {
    // Becomes part of the gtest test name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char *name;
    std::function<void(ResolveFixture &)> setup;
    DmResolveSettings set;
    std::vector<Want> rows;
    // A case with an error here also lists no rows, since nothing may be handed out once the scan
    // has stopped.
    std::string error;   // the scan's error ("" none)
};

// For a plain text merge, which is kind 3 by default, 1 gives kind 4 and 2 gives kind 5.
DmResolveSettings Accept(int a) {
    DmResolveSettings s;
    s.accept = a;
    return s;
}
// Brings settled rows back into the scan, but not all of them: one copied from its source returns,
// one branched from it does not.
DmResolveSettings Reresolve() {
    DmResolveSettings s;
    s.reresolve = true;
    return s;
}
// Turns the two-way kind 1 of a binary theirs into the three-way kind 2.
DmResolveSettings Force() {
    DmResolveSettings s;
    s.forceMerge = true;
    return s;
}
// Bits outside m are dropped from a row's pending bits, and a row left with none is skipped. A row
// pending 0x5 under Mask(0x4) comes out with 0x4, while one pending only 0x1 under Mask(0x1554)
// vanishes, as 0x1554 lacks bit 0x1.
DmResolveSettings Mask(int m) {
    DmResolveSettings s;
    s.actionMask = m;
    return s;
}
// The number counts only together with changeGiven, so both are set here. The fixture opens its
// files in change 1, which is why InChange(7) finds nothing.
DmResolveSettings InChange(int c) {
    DmResolveSettings s;
    s.changeGiven = true;
    s.change = c;
    return s;
}
DmResolveSettings Edge() {
    DmResolveSettings s;
    s.edge = true;
    return s;
}

// Theirs B#2 edited from base B#1 into yours A, all of one type unless said.
void MergeRow(ResolveFixture &f, int theirsType = Text, int yoursType = Text, DmAction baseAction = Edit) {
    // The default Edit stands for an ordinary base and is stored as an add, because this is the
    // file's first revision. Another action, such as Delete, is stored as given. The base type
    // stays Text whatever the other two are.
    f.Rev(B, 1, baseAction == Edit ? ActAdd : baseAction, Text);
    f.Rev(B, 2, Edit, theirsType);
    f.OpenTyped(A, Edit, 1, yoursType);
    // Theirs is the end of the range, B#2, and the last two arguments name the base, B#1.
    f.Pending(A, B, 1, 2, HowMergeFrom, ContentP, B, 1);
}

// A function static is built on first use, so the table does not depend on the order in which
// globals are initialised.
const std::vector<Case> &Cases() {
    static const std::vector<Case> cases = {
        {"textMergeIsThreeWayText", [](ResolveFixture &f) { MergeRow(f); }, {}, {{B, 3, ContentP}}, ""},
        {"acceptYoursAndTheirs", [](ResolveFixture &f) { MergeRow(f); }, Accept(1), {{B, 4, ContentP}}, ""},
        {"acceptTheirs", [](ResolveFixture &f) { MergeRow(f); }, Accept(2), {{B, 5, ContentP}}, ""},
        {"differentTextKindsStillMergeAsText",
         [](ResolveFixture &f) { MergeRow(f, TextX, Text); },
         {},
         {{B, 3, ContentP}},
         ""},
        {"binaryTheirsWithoutForceIsTwoWay",
         [](ResolveFixture &f) { MergeRow(f, Binary, Binary); },
         {},
         {{B, 1, ContentP}},
         ""},
        {"binaryTheirsWithForceIsThreeWayRaw",
         [](ResolveFixture &f) { MergeRow(f, Binary, Binary); },
         Force(),
         {{B, 2, ContentP}},
         ""},
        {"deletedBaseLeavesTextsThreeWay",
         [](ResolveFixture &f) { MergeRow(f, Text, Text, Delete); },
         {},
         {{B, 3, ContentP}},
         ""},
        {"deletedBaseWithBinaryTheirsIsTwoWay",
         [](ResolveFixture &f) { MergeRow(f, Binary, Text, Delete); },
         {},
         {{B, 1, ContentP}},
         ""},
        {"deletedTheirsIsKindZero",
         [](ResolveFixture &f) {
             f.Rev(B, 1, ActAdd);
             // Theirs is the deleted B#2, so there is no content to merge. Accept(1), which makes
             // a text merge kind 4, leaves this row at kind 0.
             f.Rev(B, 2, Delete);
             f.OpenTyped(A, Edit, 1, Text);
             f.Pending(A, B, 1, 2, HowMergeFrom, DeleteP, B, 1);
         },
         Accept(1),
         {{B, 0, DeleteP}},
         ""},
        {"deleteAndContentWithAcceptTheirs",
         [](ResolveFixture &f) {
             // The delete row (source B) sorts before the content row (C).
             f.Rev(B, 1, ActAdd);
             f.Rev(B, 2, Delete);
             f.Rev(C, 1, ActAdd);
             f.Rev(C, 2, Edit);
             f.OpenTyped(A, Edit, 1, Text);
             f.Pending(A, B, 1, 2, HowMergeFrom, DeleteP, B, 1);
             // Although stored second, the content row must come out first, at index 0, with the
             // delete at index 1. Accept(2) alone gives kind 5, but beside a pending delete the
             // content row expects 4.
             f.Pending(A, C, 1, 2, HowMergeFrom, ContentP, C, 1);
         },
         Accept(2),
         {{C, 4, ContentP}, {B, 0, DeleteP}},
         ""},
        {"contentAndMoveFromAnotherSource",
         [](ResolveFixture &f) {
             // The move row (source B) sorts before the content row (C).
             f.Rev(B, 1, ActAdd);
             f.Rev(C, 1, ActAdd);
             f.Rev(C, 2, Edit);
             f.OpenTyped(A, Edit, 1, Text);
             f.Pending(A, B, 0, 1, HowMovedFrom, MoveP, B, 1);
             // The content row is again handed out ahead of the move. The move row then carries C
             // as its contentTheirs, since the content comes from there and not from B.
             f.Pending(A, C, 1, 2, HowMergeFrom, ContentP, C, 1);
         },
         {},
         {{C, 3, ContentP}, {B, 3, MoveP, C}},
         ""},
        {"reresolveTakesCopyFromAgainButNotBranchFrom",
         [](ResolveFixture &f) {
             f.Rev(B, 1, ActAdd);
             f.Rev(C, 1, ActAdd);
             f.OpenTyped(A, Integ, 1, Text);
             f.OpenTyped("//depot/z", ActBranch, 1, Text);
             // Both rows are settled with ContentD and differ in how: the copy is expected back
             // with ContentP, the branch not at all.
             f.Pending(A, B, 0, 1, HowCopyFrom, ContentD, B, 1);
             f.Pending("//depot/z", C, 0, 1, HowBranchFrom, ContentD, C, 1);
         },
         Reresolve(),
         {{B, 3, ContentP}},
         ""},
        {"settledRowsAreLeftWithoutReresolve",
         [](ResolveFixture &f) {
             f.Rev(B, 1, ActAdd);
             f.OpenTyped(A, Integ, 1, Text);
             // The same settled copy row as in the reresolve case, now with default settings, so
             // the scan ends without rows and without an error.
             f.Pending(A, B, 0, 1, HowCopyFrom, ContentD, B, 1);
         },
         {},
         {},
         ""},
        {"maskWithoutContentSkipsContentRow", [](ResolveFixture &f) { MergeRow(f); }, Mask(0x1554), {}, ""},
        {"maskKeepsOnlyItsBits",
         [](ResolveFixture &f) {
             MergeRow(f);
             // Pending here is 0x1 | 0x4 = 0x5, of which the mask 0x4 keeps 0x4. The row from B
             // has only 0x1 and drops out, leaving C at index 0.
             f.Pending(A, C, 0, 1, HowMergeFrom, ContentP | 0x4, C, 1);
             f.Rev(C, 1, ActAdd);
         },
         Mask(0x4),
         {{C, 3, 0x4}},
         ""},
        {"otherChangeIsLeftOut", [](ResolveFixture &f) { MergeRow(f); }, InChange(7), {}, ""},
        {"missingTheirsIsKindSeven",
         [](ResolveFixture &f) {
             f.OpenTyped(A, Edit, 1, Text);
             // No revision of B was stored. A missing theirs is no scan error: the row is handed
             // out with kind 7 so that the caller can report it.
             f.Pending(A, B, 1, 2, HowMergeFrom, ContentP, B, 1);
         },
         {},
         {{B, 7, ContentP}},
         ""},
        {"missingTheirsOfAMoveOnlyRowKeepsItsKind",
         [](ResolveFixture &f) {
             f.OpenTyped(A, Edit, 1, Text);
             // Only the move is pending, so the missing revision does not turn the kind into 7.
             f.Pending(A, B, 0, 1, HowMovedFrom, MoveP, B, 1);
         },
         {},
         {{B, 3, MoveP}},
         ""},
        {"deletedShelfIsKindSix",
         [](ResolveFixture &f) {
             f.OpenTyped(A, Edit, 1, Text);
             // The file is shelved under 99 while the source path below names change 123, so the
             // lookup in 123 finds nothing and the kind is 6.
             f.ShelvedRev(B, 99);
             f.Pending(A, "//123/depot/b", 0, 1, HowMergeFrom, ContentP, B, 1);
         },
         {},
         {{"//123/depot/b", 6, ContentP}},
         ""},
        {"shelvedSourceFoundInTheShelf",
         [](ResolveFixture &f) {
             f.Rev(B, 1, ActAdd);
             f.OpenTyped(A, Edit, 1, Text);
             // Now the shelf number matches the 123 in the source path, and the row is an ordinary
             // text merge of kind 3.
             f.ShelvedRev(B, 123);
             f.Pending(A, "//123/depot/b", 0, 1, HowMergeFrom, ContentP, B, 1);
         },
         {},
         {{"//123/depot/b", 3, ContentP}},
         ""},
        {"missingOpenedRowStopsTheScan",
         [](ResolveFixture &f) {
             f.Rev(B, 2, ActAdd);
             // A was never opened. Unlike a missing theirs, a missing working row ends the scan
             // with an error.
             f.Pending(A, B, 1, 2, HowMergeFrom, ContentP, B, 1);
         },
         {},
         {},
         "//ws/a is missing from the working table!"},
        {"propagatingAttributeOnEdgeIsRefused",
         [](ResolveFixture &f) {
             MergeRow(f);
             // Repeats the call made by MergeRow to get hold of the row for B#2, which is then
             // stored again with its attribute set number.
             DmrRev r = f.Rev(B, 2, Edit, Text);
             r.REtraitlot = 5;
             DmPutRow(*f.dm, TBL_REV, &r);
             // The 2 is the attribute type that propagates. The next case differs only in using
             // type 1, and there the edge server resolves the row.
             f.TraitSet(5, {{"owner", 2, "x"}});
         },
         Edge(),
         {},
         "//depot/b - can't resolve file with propagating attributes from an edge server"},
        {"ordinaryAttributeOnEdgeIsResolved",
         [](ResolveFixture &f) {
             MergeRow(f);
             DmrRev r = f.Rev(B, 2, Edit, Text);
             r.REtraitlot = 5;
             DmPutRow(*f.dm, TBL_REV, &r);
             f.TraitSet(5, {{"owner", 1, "x"}});
         },
         Edge(),
         {{B, 3, ContentP}},
         ""},
        {"sourceOutsideProtectionsIsLeftOut",
         [](ResolveFixture &f) {
             MergeRow(f);
             // A later protection line overrides an earlier one, so B is taken out of the access
             // granted to everything else. Its row is then left out without an error.
             f.Protect({"write //...", "write -//depot/b"});
             f.Start("ws", "/home/ws");
             f.caller.user.USuser.Set("alice");
         },
         {},
         {},
         ""},
    };
    return cases;
}

class ScanCase : public ::testing::TestWithParam<Case> {};

// Each case gets a fresh fixture, which setup must fill completely before the scan reads it.
TEST_P(ScanCase, Rows) {
    const Case &c = GetParam();
    ResolveFixture f;
    c.setup(f);
    Error e;
    auto data = f.Scan(c.set, &e);
    // The scan returns an object even when it stops with an error, so the error cases can go on to
    // check that it holds no rows.
    ASSERT_TRUE(data);
    EXPECT_EQ(c.error, e.Test() ? ErrorText(e) : std::string());
    // Rows are flattened to text so that one comparison covers content, order and count, and a
    // mismatch prints both lists in readable form.
    std::vector<std::string> got, want;
    while (DmpResolve *r = data->Next())
        got.push_back(std::string(r->resolve.RSffile.Text()) + " kind " + std::to_string(r->kind) + " pending " +
                      std::to_string(r->pending) + " with '" + r->contentTheirs.Text() + "' at " +
                      std::to_string(r->index));
    for (size_t i = 0; i < c.rows.size(); i++)
        want.push_back(c.rows[i].source + " kind " + std::to_string(c.rows[i].kind) + " pending " +
                       std::to_string(c.rows[i].pending) + " with '" + c.rows[i].contentTheirs + "' at " +
                       std::to_string(i));
    EXPECT_EQ(want, got);
}

INSTANTIATE_TEST_SUITE_P(Resolve, ScanCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// With a deleted base the row keeps the base's depot path, but its revision is 0 and its type
// 0xffff, so the base must not be read as a file.
TEST(ResolveScan, DeletedBaseIsUnusable) {
    ResolveFixture f;
    MergeRow(f, Text, Text, Delete);
    Error e;
    auto data = f.Scan({}, &e);
    DmpResolve *r = data->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->base.RErev);
    EXPECT_EQ(0xffff, r->base.REtype);
    EXPECT_STREQ(B, r->base.REdfile.Text());
}

// The scan accepts such rows, and CheckUnavailable later explains them: the first message gives
// the cause, which depends on the source, the second names the file in the workspace and the ways
// out.
TEST(ResolveScan, UnavailableTheirsReportsBothLines) {
    struct {
        const char *source;
        std::string first, second;
    } cases[] = {
        {"//123/depot/b",
         "//depot/b@=123: can't resolve (shelved change was deleted); must revert, or revert -k and edit before "
         "submit.",
         "//ws/a - their revision is unavailable; resolve -ay (ignore) or revert?"},
        {B, "//depot/b is missing from the rev table!",
         "//ws/a - their revision is unavailable; resolve -ay (ignore) or revert?"},
    };
    for (const auto &c : cases) {
        ResolveFixture f;
        f.OpenTyped(A, Edit, 1, Text);
        f.Pending(A, c.source, 0, 1, HowMergeFrom, ContentP, B, 1);
        Error e;
        auto data = f.Scan({}, &e);
        DmpResolve *r = data->Next();
        ASSERT_TRUE(r);
        Error u;
        EXPECT_TRUE(data->CheckUnavailable(*r, &u));
        // An ASSERT, because messages 0 and 1 are formatted below and must both exist.
        ASSERT_EQ(2, u.GetErrorCount());
        StrBuf one, two;
        u.Fmt(0, one);
        u.Fmt(1, two);
        EXPECT_EQ(c.first, one.Text());
        EXPECT_EQ(c.second, two.Text());
    }
}

// An integration opened on A whose digest still equals that of A#1 is represented by that
// revision. Once the digest differs, the result is null.
TEST(ResolveScan, OpenedRevisionOfAnUnchangedIntegration) {
    ResolveFixture f;
    f.Rev(B, 1, ActAdd);
    f.Rev(B, 2, Edit);
    f.Rev(A, 1, ActAdd);
    f.OpenTyped(A, Integ, 1, Text);   // its digest is A#1's
    f.Pending(A, B, 1, 2, HowMergeFrom, ContentP, B, 1);
    Error e;
    auto data = f.Scan({}, &e);
    DmpResolve *r = data->Next();
    ASSERT_TRUE(r);
    const DmrRev *o = data->OpenedRevision(*r);
    ASSERT_TRUE(o);
    EXPECT_STREQ(A, o->REdfile.Text());
    EXPECT_EQ(1, o->RErev);

    // Edited since: no revision stands for it.
    ResolveFixture g;
    g.Rev(B, 1, ActAdd);
    g.Rev(B, 2, Edit);
    g.Rev(A, 1, ActAdd);
    DmrWorking w = g.OpenTyped(A, Integ, 1, Text);
    // Flipping one bit is sure to make the digest differ from that of A#1, whatever it was.
    w.WOdigest[0] ^= 1;
    // OpenTyped gave back a copy, so the changed digest reaches the scan only after it is stored.
    DmPutRow(*g.dm, g.dm->WorkingTable(), &w);
    g.Pending(A, B, 1, 2, HowMergeFrom, ContentP, B, 1);
    auto other = g.Scan({}, &e);
    r = other->Next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(other->OpenedRevision(*r));
}

TEST(ResolveScan, GetRowRefusesEveryIndexOutsideTheRows) {
    ResolveFixture f;
    MergeRow(f);
    Error e;
    auto data = f.Scan({}, &e);
    ASSERT_EQ(1, data->Rows());
    // Valid indexes run from 0 to Rows() - 1, here only 0. The smallest int is written as a
    // subtraction because 2147483648 does not fit in an int, and the list needs elements of one
    // type.
    for (int bad : {-1, 1, 99, -2147483647 - 1}) {
        Error g;
        EXPECT_FALSE(data->GetRow(bad, &g));
        EXPECT_EQ("No such key '" + std::to_string(bad) + "'.", ErrorText(g));
    }
    Error g;
    EXPECT_TRUE(data->GetRow(0, &g));
    EXPECT_FALSE(g.Test());
}

TEST(ResolveScan, NoRowsReportsTheArgument) {
    ResolveFixture f;
    // The file is opened but nothing is pending for it. That is no scan error; the message comes
    // only from the separate ReportNoFiles call.
    f.OpenTyped(A, Edit, 1, Text);
    Error e;
    auto data = f.Scan({}, &e, "//depot/a");
    ASSERT_FALSE(e.Test());
    EXPECT_FALSE(data->Next());
    Error r;
    data->ReportNoFiles(StrRef("//depot/a"), &r);
    EXPECT_EQ("//depot/a - no file(s) to resolve.", ErrorText(r));
}

TEST(ResolveScan, WorkingRowsFollowUpdatesAndRenamesWithinTheArray) {
    ResolveFixture f;
    f.Rev(B, 1, ActAdd);
    f.Rev(B, 2, Edit);
    f.Rev(C, 1, ActAdd);
    f.Rev(C, 2, Edit);
    f.OpenTyped(A, Edit, 1, Text);
    DmrWorking z = f.OpenTyped("//depot/z", Edit, 1, Text);
    f.Pending(A, B, 1, 2, HowMergeFrom, ContentP, B, 1);
    // Gives A a second row, so rows 0 and 1 share one working file while row 2 belongs to z.
    f.Pending(A, C, 1, 2, HowMergeFrom, 0x4, C, 1);
    f.Pending("//depot/z", B, 1, 2, HowMergeFrom, ContentP, B, 1);
    Error e;
    auto data = f.Scan({}, &e);
    ASSERT_EQ(3, data->Rows());

    // Hints anywhere, inside or out, reach both rows of a and only them.
    for (int hint : {-5, 0, 1, 2, 3, 1000}) {
        DmrWorking w = data->GetRow(0, &e)->yours;
        // Every hint writes its own number, 35 for -5 up to 1040 for 1000, so an update that did
        // nothing would leave the previous value behind and fail.
        w.WOchange = 40 + hint;
        data->UpdateWorking(w, hint);
        EXPECT_EQ(40 + hint, data->GetRow(0, &e)->yours.WOchange) << hint;
        EXPECT_EQ(40 + hint, data->GetRow(1, &e)->yours.WOchange) << hint;
        // Row 2 must stay in change 1 even when the hint points straight at it.
        EXPECT_EQ(1, data->GetRow(2, &e)->yours.WOchange) << hint;
    }
    // A file that is not in the rows changes nothing.
    DmrWorking none = z;
    none.WOcfile.Set("//ws/none");
    data->UpdateWorking(none, 0);
    data->RenameWorking(StrRef("//ws/none"), none);

    // Before any row was handed out, and after the last.
    DmrWorking moved = data->GetRow(0, &e)->yours;
    moved.WOcfile.Set("//ws/moved");
    // Takes the old name and the new working row. Both the resolve row's target and the copy in
    // yours must follow, or the two would disagree about the file.
    data->RenameWorking(StrRef("//ws/a"), moved);
    EXPECT_STREQ("//ws/moved", data->GetRow(0, &e)->resolve.RStfile.Text());
    EXPECT_STREQ("//ws/moved", data->GetRow(1, &e)->yours.WOcfile.Text());
    EXPECT_STREQ("//ws/z", data->GetRow(2, &e)->resolve.RStfile.Text());
    // Runs the cursor off the end, so the rename back is made with no current row.
    while (data->Next()) {}
    DmrWorking back = moved;
    back.WOcfile.Set("//ws/a");
    data->RenameWorking(StrRef("//ws/moved"), back);
    EXPECT_STREQ("//ws/a", data->GetRow(0, &e)->resolve.RStfile.Text());
    EXPECT_STREQ("//ws/a", data->GetRow(1, &e)->resolve.RStfile.Text());
}

TEST(ResolveScan, EmptyObjectNeverReadsOutsideItsRows) {
    ResolveFixture f;
    Error e;
    auto data = f.Scan({}, &e);
    ASSERT_EQ(0, data->Rows());
    DmrWorking w;
    w.WOcfile.Set("//ws/a");
    // With no rows even hint 0 is out of range, so neither call may touch an element.
    data->UpdateWorking(w, 0);
    data->UpdateWorking(w, -1);
    data->RenameWorking(StrRef("//ws/a"), w);
    EXPECT_FALSE(data->Next());
}

}   // namespace
