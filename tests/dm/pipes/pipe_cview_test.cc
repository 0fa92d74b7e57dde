// The change-view stage: drop and keep modes, the limit columns, one
// evaluation per file (and per client path), files no entry covers, and a
// change-view entry that names no change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/pipes/dmpiperev.h"
#include "kit/errortext.h"
#include "schema/dbpipearray.h"
#include "schema/dbvtypes.h"
#include "schema/schemas.h"
#include "tests/dm/pipe_helper.h"

namespace {

using Lines = std::vector<std::string>;

// Rows of the revision layout with a client path column.
struct Rows {
    // The revision layout goes in first so that each row starts as a DmrRev, which the casts in
    // Add and Marked rely on. The array is made last, once the client column is in the layout.
    Rows() {
        layout.Append(*GetSchemas().rev);
        client = layout.PlaceField(DbvTypeText::Get(), "CLfile");
        array = std::make_unique<DbArray>(layout);
    }
    void Add(const char *file, int rev, int change, const char *cfile = "") {
        void *r = array->New();
        DmTestRev(*(DmrRev *)r, file, rev, ActEdit, change);
        ((StrBuf *)layout.Value(r, client))->Set(cfile);
    }
    DbPipe *Pipe() { return new DbPipeArray(array.get(), DbPipeArray::Borrowed); }

    DbRecord layout;
    int client;
    std::unique_ptr<DbArray> array;
};

// "file#rev text line" for each row, until the end or an error.
Lines Marked(DmPipeChangeMap &p, Error *e) {
    Lines out;
    const DbRecord &l = *p.Layout();
    void *row = l.NewRecord();
    const int text = l.FindField("CVtext"), line = l.FindField("CVline");
    // Fetch ends the loop both at the last row and on an error, so rows read before a failure are
    // still returned and the caller has to test e to tell the two apart.
    while (p.Fetch(row, e)) {
        out.push_back(RevText(*(const DmrRev *)row) + " " + ((const StrBuf *)l.Value(row, text))->Text() + " " +
                      std::to_string(*(const int32_t *)l.Value(row, line)));
    }
    l.FreeRecord(row);
    return out;
}

class ChangeViewPipe : public ::testing::Test {
protected:
    void SetUp() override {
        rows.Add("//depot/a/f", 5, 50);
        rows.Add("//depot/a/f", 3, 30);
        rows.Add("//depot/a/f", 1, 10);
        rows.Add("//depot/a/sub/g", 2, 60);
        rows.Add("//depot/x/h", 1, 90);
        map.Insert("//depot/a/...", "30//depot/a/...");
        map.Insert("//depot/a/sub/...", "now//depot/a/sub/...");
    }
    Rows rows;
    ViewMap map;
};

TEST_F(ChangeViewPipe, WithoutAChangeViewEveryRowPasses) {
    ViewMap empty;
    // A null map and an empty one must act alike: each row gets an empty text and line -1, hence
    // the two spaces before -1.
    for (ViewMap *m : {(ViewMap *)nullptr, &empty}) {
        DmPipeChangeMap p(rows.Pipe(), m, nullptr, "CVtext", "CVline", 1);
        Error e;
        EXPECT_EQ(Marked(p, &e), (Lines{"//depot/a/f#5  -1", "//depot/a/f#3  -1", "//depot/a/f#1  -1",
                                        "//depot/a/sub/g#2  -1", "//depot/x/h#1  -1"}));
        EXPECT_FALSE(e.Test());
    }
}

TEST_F(ChangeViewPipe, DropModeKeepsRevisionsAtOrBelowTheLimit) {
    // The limit is inclusive: with 30, #5 at change 50 is dropped and #3 at change 30 stays.
    DmPipeChangeMap p(rows.Pipe(), &map, nullptr, "CVtext", "CVline", 1);
    Error e;
    // "now" admits every change; a file no entry covers passes unmarked.
    EXPECT_EQ(Marked(p, &e), (Lines{"//depot/a/f#3 //depot/a/f@30 0", "//depot/a/f#1 //depot/a/f@30 0",
                                    "//depot/a/sub/g#2 //depot/a/sub/g@now 1", "//depot/x/h#1  -1"}));
    EXPECT_FALSE(e.Test());
    // One evaluation per file, not per revision.
    EXPECT_EQ(p.Evaluations(), 3);
}

TEST_F(ChangeViewPipe, KeepModeMarksRowsOutsideTheLimit) {
    // The mark states the limit that applies, not whether the row meets it: #5 at change 50
    // carries the same @30 as #3, so a reader has to compare the change itself.
    DmPipeChangeMap p(rows.Pipe(), &map, nullptr, "CVtext", "CVline", 0);
    Error e;
    EXPECT_EQ(Marked(p, &e), (Lines{"//depot/a/f#5 //depot/a/f@30 0", "//depot/a/f#3 //depot/a/f@30 0",
                                    "//depot/a/f#1 //depot/a/f@30 0", "//depot/a/sub/g#2 //depot/a/sub/g@now 1",
                                    "//depot/x/h#1  -1"}));
}

TEST(ChangeViewPipeClient, EachClientPathIsEvaluated) {
    Rows rows;
    rows.Add("//depot/a/f", 5, 50, "//ws/one/f");
    rows.Add("//depot/a/f", 5, 50, "//ws/two/f");
    rows.Add("//depot/a/f", 4, 40, "//ws/two/f");
    ViewMap map;
    map.Insert("//ws/one/...", "45//ws/one/...");
    map.Insert("//ws/two/...", "now//ws/two/...");
    // The same #5 appears under two client paths with different limits: 50 is above 45, so one
    // drops it, while two admits it. Reusing a result by depot file alone would give the second
    // row the wrong limit.
    DmPipeChangeMap p(rows.Pipe(), &map, "CLfile", "CVtext", "CVline", 1);
    Error e;
    EXPECT_EQ(Marked(p, &e), (Lines{"//depot/a/f#5 //ws/two/f@now 1", "//depot/a/f#4 //ws/two/f@now 1"}));
    EXPECT_EQ(p.Evaluations(), 2);
}

TEST(ChangeViewPipeBad, AnEntryWithoutAChangeEndsTheRows) {
    Rows rows;
    rows.Add("//depot/a/f", 2, 20);
    rows.Add("//depot/c/g", 1, 10);
    ViewMap map;
    map.Insert("//depot/c/...", "xyz//depot/c/...");
    // The bad entry matters only once a row reaches it: a/f comes out first, then c/g ends the
    // rows with an error.
    DmPipeChangeMap p(rows.Pipe(), &map, nullptr, "CVtext", "CVline", 1);
    Error e;
    EXPECT_EQ(Marked(p, &e), (Lines{"//depot/a/f#2  -1"}));
    EXPECT_TRUE(e.Test());
    EXPECT_NE(ErrorText(e).find("xyz//depot/c/g"), std::string::npos) << ErrorText(e);
}

TEST(ChangeViewPipePaths, ABadPathIsRefused) {
    Rows rows;
    // The entry covers this path and change 10 is within 30, so only the control character in the
    // name can cause the refusal.
    rows.Add("//depot/a/bad\x01name", 1, 10);
    ViewMap map;
    map.Insert("//depot/a/...", "30//depot/a/...");
    DmPipeChangeMap p(rows.Pipe(), &map, nullptr, "CVtext", "CVline", 1);
    Error e;
    EXPECT_EQ(Marked(p, &e), Lines{});
    EXPECT_TRUE(e.Test());
}

}   // namespace
