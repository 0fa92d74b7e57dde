// The integration records a submit writes for its files' resolves: the
// forward record into the new revision, the reverse one for the source by
// the file's contributors, a run of "moved from" records taken as one, and
// the stop on a resolve that is unresolved again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dmc/submit/dmsubmitcommit.h"
#include "dmc/submit/msgdmsubmit.h"
#include "kit/errortext.h"
#include "tests/dmc/submit_helper.h"

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

DmpSubmitResolve Resolve(const char *from, int sf, int ef, DmIntegHow how, int state = 2) {
    DmpSubmitResolve r;
    r.resolve.RStfile.Set("//ws/t");
    r.resolve.RSffile.Set(from);
    r.resolve.RSsfrev = sf;
    r.resolve.RSefrev = ef;
    r.resolve.RShow = how;
    r.resolve.RSstate = state;
    return r;
}

// A row of //depot/t becoming revision 4 with the given resolves.
DmpSubmit Row(int contributors, int count) {
    DmpSubmit row;
    row.work.WOdfile.Set("//depot/t");
    row.work.WOwrev = 3;
    row.rev.REdfile.Set("//depot/t");
    row.rev.RErev = 4;
    row.contributors = contributors;
    row.resolveFirst = 0;
    row.resolveEnd = count;
    return row;
}

// The plan of an empty change, given the rows and resolves to walk.
struct HandPlan {
    SubmitFixture f;
    std::unique_ptr<DmSubmitData> d;
    HandPlan(const std::vector<DmpSubmit> &rows, const std::vector<DmpSubmitResolve> &resolves) {
        Error e;
        d = f.Plan(9, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        d->Rows() = rows;
        d->Resolves() = resolves;
    }
};

std::vector<std::string> Records(const std::vector<DmpSubmitResolve> &resolves, int contributors) {
    HandPlan plan({Row(contributors, (int)resolves.size())}, resolves);
    std::vector<DmrInteged> out;
    Error e;
    DmSubmitIntegRecords(*plan.d, 9, out, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> text;
    for (const DmrInteged &i : out)
        text.push_back(S(i.INtfile) + "<" + S(i.INffile) + " " + std::to_string(i.INsfrev) + "," +
                       std::to_string(i.INefrev) + " " + std::to_string(i.INstrev) + "," + std::to_string(i.INetrev) +
                       " " + std::to_string(i.INhow));
    return text;
}

TEST(SubmitIntegRecords, ReverseHowByContributors) {
    const struct {
        DmIntegHow how;
        int contributors;
        DmIntegHow reverse;
    } cases[] = {
        {HowMergeFrom, 0, HowEditInto},    {HowMergeFrom, 1, HowMergeInto},   {HowMergeFrom, 2, HowEditInto},
        {HowMergeFrom, 5, HowEditInto},    {HowBranchFrom, 1, HowBranchInto}, {HowBranchFrom, 2, HowAddInto},
        {HowCopyFrom, 1, HowCopyInto},     {HowIgnored, 0, HowIgnoredBy},     {HowIgnored, 1, HowEditInto},
        {HowDeleteFrom, 2, HowDeleteInto}, {HowAddFrom, 1, HowAddInto},       {HowIgnoredOther, 0, HowIgnoredByOther},
        {HowUndid, 1, HowUndoneBy},        {HowUndid, 2, HowEditInto},        {HowEditFrom, 1, HowEditInto},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("how " + std::to_string(c.how) + " contributors " + std::to_string(c.contributors));
        std::vector<std::string> got = Records({Resolve("//depot/s", 1, 2, c.how)}, c.contributors);
        std::vector<std::string> want = {"//depot/t<//depot/s 1,2 3,4 " + std::to_string(c.how),
                                         "//depot/s<//depot/t 3,4 1,2 " + std::to_string(c.reverse)};
        EXPECT_EQ(got, want);
    }
}

TEST(SubmitIntegRecords, MovedFromRunAndSkippedRecords) {
    // A how-24 run to #5 whose first record ends at #3: one record over
    // the run as how 14, and the record's own range as how 22.
    std::vector<std::string> got =
        Records({Resolve("//depot/old", 0, 3, HowMovedFromUndid), Resolve("//depot/old", 3, 5, HowMovedFrom)}, 1);
    std::vector<std::string> want = {
        "//depot/t<//depot/old 0,5 3,4 14",
        "//depot/t<//depot/old 0,3 3,4 22",
        "//depot/old<//depot/t 3,4 0,5 15",
        "//depot/old<//depot/t 3,4 0,3 23",
    };
    EXPECT_EQ(got, want);
    // A run that ends where its first record does keeps how 24.
    got = Records({Resolve("//depot/old", 0, 5, HowMovedFromUndid)}, 1);
    want = {"//depot/t<//depot/old 0,5 3,4 24", "//depot/old<//depot/t 3,4 0,5 25"};
    EXPECT_EQ(got, want);
    // The file's own earlier revision it was opened at, and an unsettled
    // record, are no integrations.
    EXPECT_TRUE(
        Records({Resolve("//depot/t", 1, 3, HowMergeFrom), Resolve("//depot/s", 1, 2, HowMergeFrom, 0)}, 1).empty());
}

TEST(SubmitIntegRecords, UnresolvedStops) {
    HandPlan plan({Row(1, 1)}, {Resolve("//depot/s", 1, 2, HowMergeFrom, 2 | 0x1)});
    std::vector<DmrInteged> out;
    Error e;
    DmSubmitIntegRecords(*plan.d, 9, out, &e);
    EXPECT_TRUE(e.CheckId(MsgDmSubmit::GotUnresolved)) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("//depot/t got unresolved!"), std::string::npos) << ErrorText(e);
    // An excluded row writes nothing and is not checked.
    plan.d->Rows()[0].excluded = 1;
    Error none;
    DmSubmitIntegRecords(*plan.d, 9, out, &none);
    EXPECT_FALSE(none.Test());
    EXPECT_TRUE(out.empty());
}

}   // namespace
