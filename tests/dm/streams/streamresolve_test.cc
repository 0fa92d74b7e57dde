// Stream spec resolve: the fields of an opened stream spec that a newer
// committed spec changed, settled by a three-way merge of the field's
// lines (GNU diff3 -m gives the expected merge), by taking a side, by the
// safe and forced merges, or skipped; previews change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dmbody.h"
#include "dm/forms/dmstreammgr.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamresolve.h"
#include "dm/streams/dmstreamspec.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/spec.h"
#include "tests/dm/dm_helper.h"

namespace {

using Lines = std::vector<const char *>;

// Builds the situation a stream spec resolve needs and hands out the object that settles it. Setup
// commits a base, opens it in client ws, commits a newer spec over it and edits the opened copy,
// so that both sides have moved away from the base. A test then calls Prepare to record the fields
// in question, LoadResolves to read them, and Resolve on one field at a time; OpenedPaths shows
// what became of the copy. Where a merge has no conflict, the diff3 tool supplies the expected
// text.
struct ResolveWorld {
    ResolveWorld() { DmBodies::SetSpecMaker(DmStreamSpecMaker); }

    void Rows(DbArray &rows, const Lines &views) {
        for (const char *v : views) {
            DmrTemplate t;
            t.TVvfile.Set(v);
            rows.New(&t);
        }
    }
    // base at change 5 opened in ws, theirs committed at 8, yours edited
    // in the opened copy; types as given.
    void Setup(const Lines &base, const Lines &theirs, const Lines &yours, int theirType = ST_DEVELOPMENT,
               int yourType = ST_DEVELOPMENT) {
        Error e;
        DmrStream s;
        s.STstream.Set("//s/dev");
        s.STparent.Set("//s/main");
        s.STtype = ST_DEVELOPMENT;
        dm().PutStream(s, true, &e);
        DmrDomain d;
        d.DOname.Set("//s/dev");
        d.DOtype = 's';
        dm().PutDomain(d, 1, &e);
        DmrDomain c = kit::WorkspaceRow("ws", {.stream = "//s/dev"});
        dm().PutDomain(c, 1, &e);
        DbArray b(*GetSchemas().template_), t(*GetSchemas().template_), y(*GetSchemas().template_);
        Rows(b, base);
        Rows(t, theirs);
        Rows(y, yours);
        dm().PutStreamTemplate(s.STstream, 5, s.STparent, ST_DEVELOPMENT, b, &e);
        // The open must come between the two commits. It fixes the base at 5; after the commit at
        // 8 the copy would start from theirs and leave nothing to resolve.
        dm().OpenStream(StrRef("ws"), nullptr, &e);
        dm().PutStreamTemplate(s.STstream, 8, s.STparent, theirType, t, &e);
        // The opened copy has a stream row of its own, so yours can differ from the committed spec
        // in the type as well as in the paths.
        DmrStream mine = s;
        mine.STtype = yourType;
        dm().PutOpenedStreamTemplate(StrRef("ws"), s.STstream, y, 0, &e, &mine);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Reads the client row anew each time, so the object starts from the stored open flag and base
    // and not from what an earlier object knew. The merge test counts on this when it asks a
    // second object whether anything is left.
    std::unique_ptr<DmStreamResolveData> Data() {
        DmrDomain c;
        Error e;
        dm().GetDomain('c', StrRef("ws"), c, 1, &e);
        auto r = std::make_unique<DmStreamResolveData>(dm(), c, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return r;
    }
    // The opened copy's Paths lines, as the field's text.
    std::string OpenedPaths() {
        DbArray rows(*GetSchemas().template_);
        Error e;
        dm().GetOpenedStreamTemplate(StrRef("ws"), StrRef("//s/dev"), &rows, &e, nullptr);
        std::string s;
        for (int i = 0; i < rows.Count(); i++)
            s += std::string("share ") + ((DmrTemplate *)rows.Get(i))->TVvfile.Text() + "\n";
        return s;
    }
    static std::string Text(const Lines &ls) {
        std::string s;
        for (const char *l : ls) s += std::string("share ") + l + "\n";
        return s;
    }
    // GNU diff3's merge of the same three texts (the cases are those it
    // merges without a conflict).
    std::string Diff3(const Lines &base, const Lines &theirs, const Lines &yours) {
        DmWriteFile(f.Path("base"), Text(base));
        DmWriteFile(f.Path("theirs"), Text(theirs));
        DmWriteFile(f.Path("yours"), Text(yours));
        std::string out;
        EXPECT_EQ(
            RunShell("diff3 -m '" + f.Path("yours") + "' '" + f.Path("base") + "' '" + f.Path("theirs") + "'", &out),
            0);
        return out;
    }
    Dm &dm() { return *f.dm; }
    DmFixture f;
};

// Four ways a field can settle without a conflict. Changed on their side alone it is copied (2),
// on your side alone theirs is ignored (1), and on both sides in different lines it is merged (0).
// For base a b c d e, with B on their side and E on yours, the merge is a B c d E. In the last
// case their deletion of b and your added z give a c d z.
TEST(StreamResolve, CleanMergesFollowDiff3) {
    struct Case {
        Lines base, theirs, yours;
        int result;
        const char *how;
    } cases[] = {
        // clang-format off
        {{"a", "b", "c"}, {"a", "b", "c", "d"}, {"a", "b", "c"}, 2, "copy from"},
        {{"a", "b", "c"}, {"a", "b", "c"}, {"x", "a", "b", "c"}, 1, "ignored"},
        {{"a", "b", "c", "d", "e"}, {"a", "B", "c", "d", "e"}, {"a", "b", "c", "d", "E"}, 0, "merge from"},
        {{"a", "b", "c", "d"}, {"a", "c", "d"}, {"a", "b", "c", "d", "z"}, 0, "merge from"},
        // clang-format on
    };
    for (const Case &k : cases) {
        // A new world for each case, since a resolve changes the opened copy and its base.
        ResolveWorld fresh;
        fresh.Setup(k.base, k.theirs, k.yours);
        auto data = fresh.Data();
        Error e;
        ASSERT_EQ(data->Prepare(&e), 1) << ErrorText(e);
        data->LoadResolves(&e);
        ASSERT_EQ(data->Count(), 1);
        // Copied out of the list, because the list is loaded again below while the row is still
        // wanted.
        const DmrBodResolve row = *data->GetResolve(0);
        EXPECT_EQ(row.BRattr, 710);
        EXPECT_EQ(row.BRfromchange, 8);
        EXPECT_EQ(row.BRbasechange, 5);
        Error pending;
        data->ReportPending(row, true, &pending);
        EXPECT_EQ(ErrorText(pending), "//s/dev Paths - resolving //s/dev@8 using base @5");
        // The fourth argument asks for the result to be stored; with false the same call is a
        // preview, as the conflict test shows.
        const int result = data->Resolve(row, DmStreamResolveData::MERGE, true, nullptr, &e);
        EXPECT_EQ(result, k.result) << k.how;
        Error report;
        data->ReportResult(row, result, &report);
        EXPECT_EQ(ErrorText(report), std::string("//s/dev Paths - ") + k.how + " //s/dev@8");
        EXPECT_EQ(fresh.OpenedPaths(), fresh.Diff3(k.base, k.theirs, k.yours)) << k.how;
        data->LoadResolves(&e);
        EXPECT_EQ(data->Count(), 0) << k.how;
        // Rebased: nothing left to prepare.
        EXPECT_EQ(fresh.Data()->Prepare(&e), 0);
    }
}

TEST(StreamResolve, ConflictsSafeMergesPreviewsAndSides) {
    ResolveWorld w;
    // Both fields conflict. The type goes from development to release on their side and to virtual
    // on yours, and line b becomes T on one side and Y on the other.
    w.Setup({"a", "b", "c"}, {"a", "T", "c"}, {"a", "Y", "c"}, ST_RELEASE, ST_VIRTUAL);
    auto data = w.Data();
    Error e;
    // The 1 is not a count of fields: two are loaded just below.
    ASSERT_EQ(data->Prepare(&e), 1);
    data->LoadResolves(&e);
    ASSERT_EQ(data->Count(), 2);   // Type and Paths
    const DmrBodResolve type = *data->GetResolve(0), paths = *data->GetResolve(1);
    ASSERT_EQ(type.BRattr, 708);
    ASSERT_EQ(paths.BRattr, 710);

    const std::string before = w.OpenedPaths();
    // A conflict is skipped by the plain and the safe merge alike, and stays pending. The type is
    // skipped even by the forced merge, since a single value has no lines that could be combined.
    EXPECT_EQ(data->Resolve(paths, DmStreamResolveData::MERGE, true, nullptr, &e), DmStreamResolveData::SKIPPED);
    EXPECT_EQ(data->Resolve(paths, DmStreamResolveData::SAFE, true, nullptr, &e), DmStreamResolveData::SKIPPED);
    EXPECT_EQ(data->Resolve(type, DmStreamResolveData::FORCE, true, nullptr, &e), DmStreamResolveData::SKIPPED);
    // A preview of taking theirs changes nothing.
    EXPECT_EQ(data->Resolve(paths, DmStreamResolveData::THEIRS, false, nullptr, &e), DmStreamResolveData::COPIED);
    Error preview;
    // The extra Error receives the text of the previewed merge. With a conflict it has to show
    // both sides' lines, so that the user can see what clashes.
    data->Resolve(paths, DmStreamResolveData::MERGE, false, &preview, &e);
    EXPECT_NE(ErrorText(preview).find("Paths resolve"), std::string::npos) << ErrorText(preview);
    EXPECT_NE(ErrorText(preview).find("share T"), std::string::npos) << ErrorText(preview);
    EXPECT_NE(ErrorText(preview).find("share Y"), std::string::npos) << ErrorText(preview);
    EXPECT_EQ(w.OpenedPaths(), before);
    data->LoadResolves(&e);
    EXPECT_EQ(data->Count(), 2);

    // The forced merge combines both lines on a list field.
    EXPECT_EQ(data->Resolve(paths, DmStreamResolveData::FORCE, true, nullptr, &e), DmStreamResolveData::COMBINED);
    EXPECT_NE(w.OpenedPaths().find("share T\n"), std::string::npos) << w.OpenedPaths();
    EXPECT_NE(w.OpenedPaths().find("share Y\n"), std::string::npos) << w.OpenedPaths();
    // Taking theirs for the type.
    EXPECT_EQ(data->Resolve(type, DmStreamResolveData::THEIRS, true, nullptr, &e), DmStreamResolveData::COPIED);
    // The type lives in the opened copy's stream row, so the template rows are not asked for. It
    // was virtual before and is now theirs.
    DmrStream opened;
    w.dm().GetOpenedStreamTemplate(StrRef("ws"), StrRef("//s/dev"), nullptr, &e, &opened);
    EXPECT_EQ(opened.STtype, ST_RELEASE);
    data->LoadResolves(&e);
    EXPECT_EQ(data->Count(), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// The same texts as the third case of the merge table, where MERGE succeeds. SAFE skips them, as
// the result would be neither side's text: it accepts a field when one side alone can be taken.
TEST(StreamResolve, SafeMergeTakesOnlyASide) {
    ResolveWorld w;
    w.Setup({"a", "b", "c", "d", "e"}, {"a", "B", "c", "d", "e"}, {"a", "b", "c", "d", "E"});
    auto data = w.Data();
    Error e;
    data->Prepare(&e);
    data->LoadResolves(&e);
    ASSERT_EQ(data->Count(), 1);
    EXPECT_EQ(data->Resolve(*data->GetResolve(0), DmStreamResolveData::SAFE, true, nullptr, &e),
              DmStreamResolveData::SKIPPED);
    // Keeping yours is a decision too: nothing is copied, yet the field no longer counts as
    // pending.
    EXPECT_EQ(data->Resolve(*data->GetResolve(0), DmStreamResolveData::YOURS, true, nullptr, &e),
              DmStreamResolveData::IGNORED);
    data->LoadResolves(&e);
    EXPECT_EQ(data->Count(), 0);
}

// The client row is made in memory and never marked as open. The constructor itself reports this,
// so a caller has to test the error before using the object.
TEST(StreamResolve, NotOpened) {
    ResolveWorld w;
    DmrDomain c;
    c.DOname.Set("ws");
    c.DOstream.Set("//s/dev");
    Error e;
    DmStreamResolveData data(w.dm(), c, &e);
    EXPECT_EQ(ErrorText(e), "Stream not opened on this client.");
}

}   // namespace
