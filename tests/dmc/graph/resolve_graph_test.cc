// The resolve data of graph workspaces over rows written straight into
// db.resolveg and db.workingg: only pending rows are offered, each with
// its opened row and the two blob ids, resolved rows only to resolved;
// an index at the row count is no key.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dmc/graph/dmreconcilegraph.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

// Each test writes rows with Resolve, turns them into file arguments with Arg, and hands those to
// two readers: DmResolveGraphData joins a pending row with its opened row, and DmResolvedGraphData
// walks the rows already resolved. Both read through the same argument bundle, so one set of rows
// can be checked from both sides. The rows must be in the tables before a reader is constructed,
// because a missing opened row is reported by the constructor and not by Next.
struct ResolveGraph : ::testing::Test, SubmitFixture {
    void Resolve(const char *file, int state, bool opened = true) {
        DmrResolveG r;
        r.RStfile.Set(("//ws/" + std::string(file)).c_str());
        r.RSffile.Set(("//depot/" + std::string(file)).c_str());
        // The base and wanted ids start with different bytes, so a mix-up of the two blobs would
        // show in the checks.
        r.RSbasesha[0] = 0xba;
        r.RSwantsha[0] = 0x7e;
        r.RSstate = state;
        DmPutRow(*dm, TBL_RESOLVEG, &r);
        if (!opened) return;
        DmrWorkingG w = kit::WorkingRow<DmrWorkingG>(r.RStfile, r.RSffile, "ws", "alice", 0, ActEdit);
        w.WOrepo.Set("//depot/r.git");
        DmPutRow(*dm, TBL_WORKINGG, &w);
    }
    std::unique_ptr<DmFileArgs> Arg(Error *e) {
        auto a = Bundle(PB_LIST, e);
        if (!e->Test()) a->SetArg(nullptr, 1, e);
        return a;
    }
};

TEST_F(ResolveGraph, PendingRowsWithTheirOpenedRowsAndIndexes) {
    Resolve("a.txt", 1);
    Resolve("b.txt", 2);
    Resolve("c.txt", 1);
    Error e;
    auto a = Arg(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DmResolveGraphData d(*a, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string got;
    while (const DmpResolveGraph *r = d.Next()) {
        // The index counts pending rows alone: b.txt has state 2 and is skipped, so c.txt gets 1
        // and not 2.
        got += std::string(r->resolve.RStfile.Text()) + "@" + std::to_string(r->index) + " ";
        EXPECT_EQ(r->theirs.REbsha[0], 0x7e);
        EXPECT_EQ(r->base.REbsha[0], 0xba);
        EXPECT_STREQ(r->work.WOrepo.Text(), "//depot/r.git");
    }
    EXPECT_EQ(got, "//ws/a.txt@0 //ws/c.txt@1 ");
    Error none;
    // After rows were handed out this leaves the error empty; the next test shows the message when
    // there were none.
    d.ReportNoRows(StrRef(""), &none);
    EXPECT_EQ(none.GetSeverity(), E_EMPTY);
    Error k;
    EXPECT_NE(d.RowAt(1, &k), nullptr);
    EXPECT_EQ(d.RowAt(2, &k), nullptr);
    EXPECT_EQ(ErrorText(k), "No such key '2'.");

    DmResolvedGraphData done(*a, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const DmrResolveG *r = done.Next();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->RStfile.Text(), "//ws/b.txt");
    EXPECT_EQ(done.Next(), nullptr);
}

TEST_F(ResolveGraph, NothingPendingAndAResolveWithoutItsOpenedFile) {
    Resolve("b.txt", 2);
    Error e;
    auto a = Arg(&e);
    DmResolveGraphData d(*a, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(d.Next(), nullptr);
    Error none;
    d.ReportNoRows(StrRef(""), &none);
    EXPECT_EQ(ErrorText(none), "No file(s) to resolve.");
    Resolve("z.txt", 1, false);
    // The error is still empty from the load above, so the text can only come from this
    // constructor.
    DmResolveGraphData gone(*a, &e);
    EXPECT_EQ(ErrorText(e), "//ws/z.txt is missing from the working table!");
}

}   // namespace
