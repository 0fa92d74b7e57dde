// Attribute resolves: how the attribute sets of theirs, yours and the base
// compare, what a merge would take, and that only the analysed row's
// prepared attributes are ever written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/resolve_helper.h"

namespace {

const char *A = "//depot/a", *B = "//depot/b";
// The sets have different numbers so that a test can tell whose set a working row points to. All
// of them lie within the range that Dump reads.
constexpr int BaseSet = 11, TheirSet = 12, YourSet = 13;
using Traits = std::vector<ResolveFixture::Trait>;

// Builds one resolve in which all three sides have an attribute set, plus a second target that
// shares both the source and yours' set.
struct TraitFixture : ResolveFixture {
    // Theirs B#2 (set t) against base B#1 (set b) into yours A (set y).
    std::unique_ptr<DmResolveData> Setup(const Traits &base, const Traits &theirs, const Traits &yours,
                                         int state = 0x400, int baseSet = BaseSet, int theirSet = TheirSet,
                                         int yourSet = YourSet) {
        DmrRev b = Rev(B, 1, ActAdd);
        // Rev has no argument for the attribute set here, so the number is put into the returned
        // row and the row is stored again.
        b.REtraitlot = baseSet;
        DmPutRow(*dm, TBL_REV, &b);
        DmrRev t = Rev(B, 2, ActEdit);
        t.REtraitlot = theirSet;
        DmPutRow(*dm, TBL_REV, &t);
        // An empty list writes no set, but the revision still carries the set number.
        if (!base.empty()) TraitSet(baseSet, base);
        // When two sides use the same number, the set is written once, from the side that comes
        // first.
        if (!theirs.empty() && theirSet != baseSet) TraitSet(theirSet, theirs);
        if (!yours.empty() && yourSet != theirSet) TraitSet(yourSet, yours);
        OpenTyped(A, ActEdit, 1, 0, yourSet);
        Pending(A, B, 1, 2, HowMergeFrom, state, B, 1);
        // A second row for z, with the same source and the same set. It lets the tests apply
        // prepared attributes to the wrong row and merge into a shared set.
        Pending("//depot/z", B, 1, 2, HowMergeFrom, state, B, 1);
        OpenTyped("//depot/z", ActEdit, 1, 0, yourSet);
        Error e;
        auto data = Scan({}, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return data;
    }
};

// An error without messages becomes an empty string, so the tables can use "" for a text that was
// not filled in.
std::string Msg(const Error &e) { return e.GetErrorCount() ? ErrorText(e) : ""; }

// Follows the single attribute "n" through the comparison; "o" only keeps the other side's set
// from being empty. Suggestion 0 is a merge and 3 a conflict. With base v, theirs x and yours v
// the result is 0, with theirs v and yours x it is 1, and with theirs x and yours y it is 3.
TEST(ResolveTraits, OutcomeOfOneAttribute) {
    struct {
        const char *name;
        Traits base, theirs, yours;
        int suggestion;
        int added, removed;
    } cases[] = {
        {"theirsOnlyIgnored", {}, {{"n", 0, "v"}}, {{"o", 0, "w"}}, 2, 0, 0},
        {"theirsOnlyOpen", {}, {{"n", 1, "v"}}, {{"o", 0, "w"}}, 1, 0, 0},
        {"theirsOnlyNewPropagating", {}, {{"n", 2, "v"}}, {{"o", 0, "w"}}, 0, 1, 0},
        {"theirsOnlyYoursRemovedIt", {{"n", 2, "v"}}, {{"n", 2, "v"}}, {{"o", 0, "w"}}, 1, 0, 0},
        {"theirsOnlyChangedWhatYoursRemoved", {{"n", 2, "v"}}, {{"n", 2, "x"}}, {{"o", 0, "w"}}, 3, 0, 0},
        {"yoursOnlyIgnored", {}, {{"o", 0, "w"}}, {{"n", 0, "v"}}, 2, 0, 0},
        {"yoursOnlyWithoutBase", {}, {{"o", 0, "w"}}, {{"n", 1, "v"}}, 1, 0, 0},
        {"yoursOnlyOverOpenBase", {{"n", 1, "v"}}, {{"o", 0, "w"}}, {{"n", 1, "v"}}, 1, 0, 0},
        {"yoursOnlyTheirsRemovedIt", {{"n", 2, "v"}}, {{"o", 0, "w"}}, {{"n", 2, "v"}}, 0, 0, 1},
        {"yoursOnlyChangedWhatTheirsRemoved", {{"n", 2, "v"}}, {{"o", 0, "w"}}, {{"n", 2, "x"}}, 3, 0, 0},
        {"bothTheirsIgnored", {}, {{"n", 0, "v"}}, {{"n", 2, "x"}}, 2, 0, 0},
        {"bothEqual", {}, {{"n", 2, "v"}}, {{"n", 2, "v"}}, 2, 0, 0},
        {"bothTheirsOpen", {}, {{"n", 1, "v"}}, {{"n", 1, "x"}}, 1, 0, 0},
        {"bothPropagatingWithoutBase", {}, {{"n", 2, "v"}}, {{"n", 2, "x"}}, 3, 0, 0},
        {"bothOnlyYoursChanged", {{"n", 2, "v"}}, {{"n", 2, "v"}}, {{"n", 2, "x"}}, 1, 0, 0},
        {"bothOnlyTheirsChanged", {{"n", 2, "v"}}, {{"n", 2, "x"}}, {{"n", 2, "v"}}, 0, 1, 0},
        {"bothChangedDifferently", {{"n", 2, "v"}}, {{"n", 2, "x"}}, {{"n", 2, "y"}}, 3, 0, 0},
    };
    for (const auto &c : cases) {
        TraitFixture f;
        auto data = f.Setup(c.base, c.theirs, c.yours);
        DmpResolve *row = data->Next();
        ASSERT_TRUE(row) << c.name;
        ResolveChoices out;
        Error e;
        // Must run before ApplyTraits, because it prepares the attributes that the apply will
        // write.
        EXPECT_EQ(c.suggestion, data->AnalyseTraits(*row, out, &e)) << c.name;
        EXPECT_FALSE(e.Test()) << c.name;
        // What a merge writes: the attribute joins or leaves yours' set.
        if (c.suggestion != 0) continue;
        // A copy, so the new set number lands in w and the scanned row keeps yours' old one.
        DmrWorking w = row->yours;
        data->ApplyTraits(*row, w, &e);
        ASSERT_FALSE(e.Test()) << c.name << ": " << ErrorText(e);
        const std::vector<std::string> rows = f.TraitRows(w.WOtraitlot);
        // Relies on the rows coming back in name order, where "n" stands before "o". Only the
        // presence of the name is tested.
        const bool hasN = !rows.empty() && rows[0].rfind("n=", 0) == 0;
        EXPECT_EQ(c.added == 1, hasN) << c.name;
    }
}

TEST(ResolveTraits, TextsAndEdgeCases) {
    struct {
        const char *name;
        Traits base, theirs, yours;
        // In state, the extra bit of 0x410 makes the base count as empty. Theirs and base both
        // hold n=v there, which would otherwise read as yours having removed it, suggestion 1;
        // with the bit set, "n" is new and the suggestion is 0.
        int state, baseRev, theirSet, baseSet;
        int suggestion;
        // The texts carry numbers only in the two cases that end in a merge. With identical sets,
        // no base revision or theirs equal to the base, the counts are absent and the merged text
        // is empty.
        std::string theirText, yourText, mergedText;
    } cases[] = {
        {"theirsAddedOnePropagating",
         {},
         {{"n", 2, "v"}, {"p", 1, "q"}},
         {{"p", 1, "q"}},
         0x400,
         1,
         TheirSet,
         BaseSet,
         0,
         "overwrite your open attributes with their set of 2 attribute(s)",
         "leave your set of 1 open attribute(s) unchanged",
         "merge their 1 propagating attribute(s) with your set of attribute(s)"},
        {"sameSetsNeedNoTexts",
         {},
         {{"n", 2, "v"}},
         {},
         0x400,
         1,
         YourSet,
         BaseSet,
         2,
         "overwrite your open attributes with their set of attribute(s)",
         "leave your set of open attribute(s) unchanged",
         ""},
        {"noBaseRevisionSkips",
         {},
         {{"n", 2, "v"}},
         {},
         0x400,
         0,
         TheirSet,
         BaseSet,
         3,
         "overwrite your open attributes with their set of attribute(s)",
         "leave your set of open attribute(s) unchanged",
         ""},
        {"theirsUnchangedSinceBase",
         {{"n", 2, "v"}},
         {},
         {},
         0x400,
         1,
         BaseSet,
         BaseSet,
         1,
         "overwrite your open attributes with their set of attribute(s)",
         "leave your set of open attribute(s) unchanged",
         ""},
        {"branchCountsTheBaseEmpty",
         {{"n", 2, "v"}},
         {{"n", 2, "v"}},
         {{"o", 1, "w"}},
         0x410,
         1,
         TheirSet,
         BaseSet,
         0,
         "overwrite your open attributes with their set of 1 attribute(s)",
         "leave your set of 1 open attribute(s) unchanged",
         "merge their 1 propagating attribute(s) with your set of attribute(s)"},
    };
    for (const auto &c : cases) {
        TraitFixture f;
        const int yourSet = std::string(c.name) == "sameSetsNeedNoTexts" ? c.theirSet : YourSet;
        auto data = f.Setup(c.base, c.theirs, c.yours, c.state, c.baseSet, c.theirSet, yourSet);
        DmpResolve *row = data->Next();
        ASSERT_TRUE(row) << c.name;
        // Setup always stores B#1, so a missing base is imitated by overwriting the revision in
        // the scanned row.
        row->base.RErev = c.baseRev;
        ResolveChoices out;
        Error e;
        // Gives the suggestion together with the texts, with no call to AnalyseTraits by the test
        // beforehand.
        data->DescribeResolve(5, *row, out, &e);
        EXPECT_EQ(c.suggestion, out.suggestion) << c.name;
        EXPECT_EQ("Attribute resolve", Msg(out.title)) << c.name;
        EXPECT_EQ(c.theirText, Msg(out.theirs)) << c.name;
        EXPECT_EQ(c.yourText, Msg(out.yours)) << c.name;
        EXPECT_EQ(c.mergedText, Msg(out.merged)) << c.name;
    }
}

// Every attribute row of the sets the tests use, "set name=value(type)".
std::vector<std::string> Dump(TraitFixture &f) {
    std::vector<std::string> out;
    // The range covers sets 11 to 13 and leaves room on both sides, so a set newly written under
    // any number below 40 shows up as a difference.
    for (int set = 1; set < 40; set++) {
        DbArray a(*GetSchemas().traits);
        Error e;
        f.dm->GetTraitsRead(set, a, nullptr, &e);
        for (int i = 0; i < a.Count(); i++) {
            const DmrTraits *t = (const DmrTraits *)a.Get(i);
            out.push_back(std::to_string(set) + " " + t->TTname.Text() + "=" + t->TTvalue.Text() + "(" +
                          std::to_string(t->TTtype) + ")");
        }
    }
    return out;
}

// Prepared attributes belong to the row that was analysed. Applying them to another row must fail
// before anything is written, and must not spoil them for the right row.
TEST(ResolveTraits, ApplyForAnotherRowWritesNothing) {
    TraitFixture f;
    auto data = f.Setup({}, {{"n", 2, "v"}}, {{"o", 1, "w"}});
    DmpResolve *a = data->Next();
    DmpResolve *z = data->Next();
    ASSERT_TRUE(a && z);
    Error e;
    DmrWorking w = z->yours;
    data->ApplyTraits(*z, w, &e);   // nothing analysed yet
    EXPECT_EQ("//ws/z - attributes to merge were prepared for another resolve!", ErrorText(e));

    ResolveChoices out;
    Error ae;
    ASSERT_EQ(0, data->AnalyseTraits(*a, out, &ae));
    // Taken after the analysis, so the comparison below isolates what the refused apply does.
    const std::vector<std::string> before = Dump(f);
    // A fresh Error, since e still holds the message from the first refusal.
    Error ze;
    data->ApplyTraits(*z, w, &ze);
    EXPECT_EQ("//ws/z - attributes to merge were prepared for another resolve!", ErrorText(ze));
    EXPECT_EQ(before, Dump(f));
    // The refused call must also leave the caller's working row pointing to its old set.
    EXPECT_EQ(YourSet, w.WOtraitlot);

    DmrWorking aw = a->yours;
    Error ok;
    // The refusal in between did not discard what was prepared, so the analysed row can still be
    // merged.
    data->ApplyTraits(*a, aw, &ok);
    ASSERT_FALSE(ok.Test()) << ErrorText(ok);
    EXPECT_EQ((std::vector<std::string>{"n=v(2)", "o=w(1)"}), f.TraitRows(aw.WOtraitlot));
}

TEST(ResolveTraits, MergeIntoASharedSetLeavesTheOtherHolderAlone) {
    TraitFixture f;
    // Yours' set is shared with //ws/z; theirs removed "n" and added "m".
    auto data = f.Setup({{"n", 2, "v"}}, {{"m", 2, "u"}}, {});
    // Setup got an empty list for yours, so set 13 is written only here. The final 2 matches the
    // two opened files that point to it.
    f.TraitSet(YourSet, {{"n", 2, "v"}, {"o", 1, "w"}}, 2);
    DmpResolve *a = data->Next();
    ASSERT_TRUE(a);
    ResolveChoices out;
    Error e;
    ASSERT_EQ(0, data->AnalyseTraits(*a, out, &e));
    // The count covers removals as well: "m" added and "n" removed make 2, although theirs holds
    // only one attribute.
    EXPECT_EQ("merge their 2 propagating attribute(s) with your set of attribute(s)", Msg(out.merged));
    DmrWorking w = a->yours;
    data->ApplyTraits(*a, w, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Because z still uses set 13, the merge has to go to a new number; changing the set in place
    // would alter the attributes of z too.
    EXPECT_NE(YourSet, w.WOtraitlot);
    EXPECT_EQ((std::vector<std::string>{"m=u(2)", "o=w(1)"}), f.TraitRows(w.WOtraitlot));
    EXPECT_EQ((std::vector<std::string>{"n=v(2)", "o=w(1)"}), f.TraitRows(YourSet));
}

}   // namespace
