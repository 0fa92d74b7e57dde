// The sync procedure's decisions: one file in every combination of the
// three sources (a revision, a have row, an opened row) and the settings
// that change the answer, read back as the action of its result row.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dmc/files/dmsync.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

// Each test writes revision, have and opened rows into the fixture's tables, lets the DmSyncData
// constructor compute the results, and compares them with literals. A table of cases drives one
// parameterized test that reads only the action for //ws/a.txt. Three more tests put several files
// through at once and check the revision rows, the join by client path, the order of Next() and
// the counters. All rows must be written before Sync is called, and the error must be tested
// before the returned data is used.
constexpr int None = -1;

struct SyncFixture : SubmitFixture {
    // The client path is cut from the depot path: 8 is the length of "//depot/", so
    // "//depot/a.txt" gives "//ws/a.txt". The path passed in must start with that prefix, as
    // nothing checks it. Rows that pair other paths are written by hand in the tests.
    void Have(const char *dfile, int rev) {
        StrBuf cfile;
        cfile << "//ws/" << (dfile + 8);
        DmrHave h = kit::HaveRow(cfile, dfile, rev);
        DmPutRow(*dm, dm->HaveTable(), &h);
    }

    // The procedure over one argument (null: the whole client).
    std::unique_ptr<DmSyncData> Sync(const char *arg, const DmSyncSettings &set, Error *e) {
        // The bundle is kept in the fixture and not in a local, since the returned data is built
        // on it and is read after this function has ended. A second call replaces it.
        args = Bundle(PB_READ, e);
        if (e->Test()) return nullptr;
        // The empty string only keeps the StrRef from being built on null; the next line still
        // passes null on as null.
        StrRef text(arg ? arg : "");
        args->SetArg(arg ? &text : nullptr, 7, e);
        if (e->Test()) return nullptr;
        // An error raised in the constructor still returns an object, while the earlier failures
        // return null. Callers therefore test the error and not the pointer.
        return std::make_unique<DmSyncData>(*args, set, e);
    }
};

// The cases fill these fields by position, so a field added or moved here shifts every entry of
// the table.
struct Case {
    // This becomes part of the gtest test name, so it must be unique and made of letters, digits
    // and underscores.
    const char *name;
    std::function<void(SyncFixture &)> setup;
    DmSyncSettings set;
    const char *arg;
    int action;   // of //ws/a.txt, None for no row
};

DmSyncSettings Force() {
    DmSyncSettings s;
    s.force = 1;
    return s;
}
DmSyncSettings Publish() {
    DmSyncSettings s;
    s.publish = 1;
    return s;
}

// Have turns this path into //ws/a.txt, the client path the parameterized test looks for.
const char *A = "//depot/a.txt";

// The parameter is an index into Cases(), which the test body and the name generator both look up.
class SyncDecisionTest : public ::testing::TestWithParam<int> {};

// The vector is built on the first call and then shared, so references into it stay valid for the
// whole run.
const std::vector<Case> &Cases() {
    static const std::vector<Case> cases = {
        {"revisionOnlyAdds", [](SyncFixture &f) { f.Rev(A, 1, ActAdd); }, {}, nullptr, SYNC_ADD},
        {"deletedHeadNotHeldIsLeft",
         [](SyncFixture &f) {
             // The head is #2, a delete, and there is no have row, so the client has nothing to
             // remove and no row is expected.
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActDelete);
         },
         {},
         nullptr,
         None},
        {"deletedHeadWithForceDeletes",
         [](SyncFixture &f) {
             // The same rows as the case before; force alone turns "no row" into a delete.
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActDelete);
         },
         Force(), nullptr, SYNC_DELETE},
        {"haveWithoutRevisionDeletes", [](SyncFixture &f) { f.Have(A, 1); }, {}, nullptr, SYNC_DELETE},
        {"sameRevisionIsUpToDate",
         [](SyncFixture &f) {
             f.Rev(A, 1, ActAdd);
             f.Have(A, 1);
         },
         {},
         nullptr,
         None},
        {"sameRevisionWithForceRefreshes",
         [](SyncFixture &f) {
             // Have and head are both 1, which gives no row without force.
             f.Rev(A, 1, ActAdd);
             f.Have(A, 1);
         },
         Force(), nullptr, SYNC_REFRESH},
        {"olderHaveUpdates",
         [](SyncFixture &f) {
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActEdit);
             f.Have(A, 1);
         },
         {},
         nullptr,
         SYNC_UPDATE},
        {"olderTargetUpdatesBack",
         [](SyncFixture &f) {
             // The argument picks #1 while the client has 2. Going back is the same action as
             // going forward.
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActEdit);
             f.Have(A, 2);
         },
         {},
         "//ws/a.txt#1",
         SYNC_UPDATE},
        {"deletedHeadHeldDeletes",
         [](SyncFixture &f) {
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActDelete);
             f.Have(A, 1);
         },
         {},
         nullptr,
         SYNC_DELETE},
        {"haveAtTheDeletedHeadDeletes",
         [](SyncFixture &f) {
             // Have 2 equals head 2, but equal numbers do not mean up to date when the head is a
             // delete: the file still has to go.
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActDelete);
             f.Have(A, 2);
         },
         {},
         nullptr,
         SYNC_DELETE},
        {"deletedHeadPublishedInARangeDeletes",
         [](SyncFixture &f) {
             // No have row exists here either, yet with publish and a range that takes in the
             // delete at #2 the delete is expected.
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActDelete);
         },
         Publish(), "//ws/a.txt#1,#2", SYNC_DELETE},
        {"noneDeletesHeld",
         [](SyncFixture &f) {
             // #0 selects no revision at all, and a held file is then deleted.
             f.Rev(A, 1, ActAdd);
             f.Have(A, 1);
         },
         {},
         "//ws/a.txt#0",
         SYNC_DELETE},
        {"rangeLeavesUnselectedHave",
         [](SyncFixture &f) {
             // The range #3,#4 matches neither revision. Unlike #0, a range that selects nothing
             // leaves the have row as it is.
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActEdit);
             f.Have(A, 1);
         },
         {},
         "//ws/a.txt#3,#4",
         None},
        {"clientPathNowMapsAnotherFileReplaces",
         [](SyncFixture &f) {
             // The have row ties //ws/a.txt to old.txt while the view gives that client path to
             // a.txt. It is written by hand because Have would derive //ws/old.txt. One replace is
             // expected for the path, not a delete and an add.
             f.Rev(A, 1, ActAdd);
             f.Rev("//depot/old.txt", 1, ActAdd);
             DmrHave h = kit::HaveRow("//ws/a.txt", "//depot/old.txt", 1);
             DmPutRow(*f.dm, f.dm->HaveTable(), &h);
         },
         {},
         nullptr,
         SYNC_REPLACE},
        {"publishOfSyncedFile",
         [](SyncFixture &f) {
             f.Rev(A, 1, ActAdd);
             f.Have(A, 1);
         },
         Publish(), nullptr, SYNC_PUBLISH_SYNCED},
        {"openedAtOlderRevisionResolves",
         [](SyncFixture &f) {
             // Opened at 1 with the head at 2: the file is not overwritten but reported as needing
             // a resolve.
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActEdit);
             f.Have(A, 1);
             f.Open(A, ActEdit, 1);
         },
         {},
         nullptr,
         SYNC_OPENED_RESOLVE},
        {"openedAtTargetIsUpToDate",
         [](SyncFixture &f) {
             f.Rev(A, 1, ActAdd);
             f.Have(A, 1);
             f.Open(A, ActEdit, 1);
         },
         {},
         nullptr,
         None},
        {"openedForDeleteNotChanged",
         [](SyncFixture &f) {
             // These are the rows of the resolve case; only the open action differs, and it
             // changes the answer.
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActEdit);
             f.Have(A, 1);
             f.Open(A, ActDelete, 1);
         },
         {},
         nullptr,
         SYNC_OPENED_DELETED},
        {"openedForBranchCantBeReplaced",
         [](SyncFixture &f) {
             // The depot has #1, but the client path is taken by a file opened for branch with no
             // have row.
             f.Rev(A, 1, ActAdd);
             f.Open(A, ActBranch, 0);
         },
         {},
         nullptr,
         SYNC_OPENED_REPLACED},
        {"openedAndPublished",
         [](SyncFixture &f) {
             // The rows of the resolve case again: publish takes precedence over the resolve.
             f.Rev(A, 1, ActAdd);
             f.Rev(A, 2, ActEdit);
             f.Have(A, 1);
             f.Open(A, ActEdit, 1);
         },
         Publish(), nullptr, SYNC_PUBLISH_OPENED},
        {"openedWithoutRevisionCantBeDeleted",
         [](SyncFixture &f) {
             // Without the opened row this would be a plain delete, as in
             // haveWithoutRevisionDeletes; the open holds it back.
             f.Have(A, 1);
             f.Open(A, ActEdit, 1);
         },
         {},
         nullptr,
         SYNC_OPENED_UNMAPPED},
        {"openedForAddOnly", [](SyncFixture &f) { f.Open(A, ActAdd, 0); }, {}, nullptr, None},
        // A file opened for move/add follows its source's revisions.
        {"movedFileFollowsANewSourceRevision",
         [](SyncFixture &f) {
             // a.txt has no revisions of its own. The source's head 2 is compared with the opened
             // revision 1, hence a resolve.
             f.Rev("//depot/src.txt", 1, ActAdd);
             f.Rev("//depot/src.txt", 2, ActEdit);
             f.Open(A, ActMoveAdd, 1, 1, 0, "//depot/src.txt");
         },
         {},
         nullptr,
         SYNC_OPENED_RESOLVE},
        {"movedFileAtItsSourceHeadIsUpToDate",
         [](SyncFixture &f) {
             f.Rev("//depot/src.txt", 1, ActAdd);
             f.Open(A, ActMoveAdd, 1, 1, 0, "//depot/src.txt");
         },
         {},
         nullptr,
         None},
        {"movedFileWithoutSourceRevisions",
         [](SyncFixture &f) { f.Open(A, ActMoveAdd, 1, 1, 0, "//depot/gone.txt"); },
         {},
         nullptr,
         SYNC_MOVED_MISSING},
        {"movedFilePublished",
         [](SyncFixture &f) {
             f.Rev("//depot/src.txt", 1, ActAdd);
             f.Rev("//depot/src.txt", 2, ActEdit);
             f.Open(A, ActMoveAdd, 1, 1, 0, "//depot/src.txt");
         },
         Publish(), nullptr, SYNC_PUBLISH_OPENED},
    };
    return cases;
}

TEST_P(SyncDecisionTest, SourceMask) {
    const Case &c = Cases()[(size_t)GetParam()];
    SyncFixture f;
    c.setup(f);
    Error e;
    std::unique_ptr<DmSyncData> data = f.Sync(c.arg, c.set, &e);
    ASSERT_FALSE(e.Test()) << c.name << ": " << ErrorText(e);
    // Starting from None makes a missing row for the path compare equal to a case that expects no
    // row.
    int got = None;
    for (const DmSyncResult &r : data->Results())
        if (std::string(r.have.HAcfile.Text()) == "//ws/a.txt") got = r.action;
    EXPECT_EQ(got, c.action) << c.name;
    // A replace knows the content the client holds, to skip sending it
    // again when it is the same.
    for (const DmSyncResult &r : data->Results())
        if (r.action == SYNC_REPLACE) {
            // 101 is the size expected for the held revision, //depot/old.txt#1.
            EXPECT_EQ(r.haveRevSize, 101) << c.name;
            EXPECT_FALSE(data->ContentDiffers(r)) << c.name;
        }
}

// Range leaves out its upper end, so the indexes run from 0 to size minus 1 and each case runs
// once.
INSTANTIATE_TEST_SUITE_P(Cases, SyncDecisionTest, ::testing::Range(0, (int)Cases().size()),
                         [](const ::testing::TestParamInfo<int> &i) { return Cases()[(size_t)i.param].name; });

// Among many files at the head, the few that change get results, each
// with its revision row whole (lazy-copy columns included).
TEST(SyncProcedureTest, ResultsCarryTheirRevisionsWhole) {
    SyncFixture f;
    std::map<std::string, DmrRev> heads;
    // Remembers the last row written for each path, so a file's revisions must be added in rising
    // order: after #1 and #2 of b.txt, heads holds #2.
    auto rev = [&](const char *dfile, int n, DmAction action, const char *afile = nullptr) {
        heads[dfile] = f.Rev(dfile, n, action, n % 2 ? 0 : 0x20001, afile, afile ? "1.7" : nullptr, afile ? 3 : 0);
    };
    // Forty files with have 1 at head 1. None of them may appear in the results.
    for (int i = 0; i < 40; i++) {
        const std::string d = "//depot/same" + std::to_string(i) + ".txt";
        rev(d.c_str(), 1, ActAdd);
        f.Have(d.c_str(), 1);
    }
    rev("//depot/b.txt", 1, ActAdd);
    rev("//depot/b.txt", 2, ActEdit, "//depot/lazy/b.txt");
    f.Have("//depot/b.txt", 1);
    // The only revision is number 3 and nothing is held, so this is an add of #3.
    rev("//depot/c.txt", 3, ActAdd, "//depot/lazy/c.txt");
    // Deleted at the head and not held: no result. held.txt below differs only by its have row and
    // gives a delete.
    rev("//depot/gone.txt", 1, ActAdd);
    rev("//depot/gone.txt", 2, ActDelete);
    rev("//depot/held.txt", 1, ActAdd);
    rev("//depot/held.txt", 2, ActDelete);
    f.Have("//depot/held.txt", 2);
    Error e;
    std::unique_ptr<DmSyncData> data = f.Sync(nullptr, {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const DbSchema &layout = *GetSchemas().rev;
    // Exporting through the schema turns a row into text, so one comparison covers all the
    // exported columns.
    auto words = [&](const DmrRev &r) {
        StrBuf w;
        layout.ExportFields(&r, w);
        return std::string(w.Text());
    };
    std::vector<std::string> got;
    for (const DmSyncResult &r : data->Results()) {
        got.push_back(std::string(r.have.HAcfile.Text()) + " " + std::to_string(r.action));
        const std::string dfile = r.have.HAdfile.Text();
        // Checked first because heads[dfile] would quietly insert an empty row for an unknown
        // path.
        ASSERT_TRUE(heads.count(dfile)) << dfile;
        EXPECT_EQ(words(data->RevisionOf(r)), words(heads[dfile])) << dfile;
    }
    // Results() is expected in client path order, with the delete in its place by name and not
    // moved to the front.
    EXPECT_EQ(got, (std::vector<std::string>{"//ws/b.txt " + std::to_string(SYNC_UPDATE),
                                             "//ws/c.txt " + std::to_string(SYNC_ADD),
                                             "//ws/held.txt " + std::to_string(SYNC_DELETE)}));
}

// A view that maps depot directories to client directories in another
// order: the revisions come by depot path, the have rows by client path,
// and the join still pairs each file with its own rows.
TEST(SyncProcedureTest, AViewThatReordersDirectoriesJoinsByClientPath) {
    SyncFixture f;
    // Depot order is a/x, b/y, b/z, which on the client is b/x, a/y, a/z, so the two inputs do not
    // run in step.
    f.AddClient("wx", "/home/wx", {"//depot/b/... //wx/a/...", "//depot/a/... //wx/b/..."});
    f.Start("wx", "/home/wx");
    auto have = [&](const char *cfile, const char *dfile, int rev) {
        DmrHave h = kit::HaveRow(cfile, dfile, rev);
        DmPutRow(*f.dm, f.dm->HaveTable(), &h);
    };
    // Have 1 at head 1, so x must give no row. Paired wrongly, it would show up as an add or a
    // delete.
    f.Rev("//depot/a/x", 1, ActAdd);
    have("//wx/b/x", "//depot/a/x", 1);
    f.Rev("//depot/b/y", 1, ActAdd);
    f.Rev("//depot/b/y", 2, ActEdit);
    have("//wx/a/y", "//depot/b/y", 1);
    f.Rev("//depot/b/z", 1, ActAdd);
    // A have row with no revision behind it, which ends as a delete.
    have("//wx/b/gone", "//depot/a/gone", 1);
    Error e;
    std::unique_ptr<DmSyncData> data = f.Sync(nullptr, {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> got;
    for (const DmSyncResult &r : data->Results())
        got.push_back(std::string(r.have.HAcfile.Text()) + " " + r.have.HAdfile.Text() + " " +
                      std::to_string(r.action));
    EXPECT_EQ(got, (std::vector<std::string>{"//wx/a/y //depot/b/y " + std::to_string(SYNC_UPDATE),
                                             "//wx/a/z //depot/b/z " + std::to_string(SYNC_ADD),
                                             "//wx/b/gone //depot/a/gone " + std::to_string(SYNC_DELETE)}));
}

TEST(SyncProcedureTest, DeletionsComeFirstAndEstimatesCount) {
    SyncFixture f;
    f.Rev("//depot/a.txt", 1, ActAdd);
    f.Rev("//depot/b.txt", 1, ActAdd);
    f.Rev("//depot/b.txt", 2, ActEdit);
    f.Have("//depot/b.txt", 1);
    // Held without any revision, so z.txt is the one delete.
    f.Have("//depot/z.txt", 1);
    Error e;
    std::unique_ptr<DmSyncData> data = f.Sync(nullptr, {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> order;
    while (DmSyncResult *r = data->Next()) order.push_back(std::string(r->have.HAcfile.Text()));
    // z.txt is last by path but comes first from Next(); the add and the update follow in path
    // order.
    EXPECT_EQ(order, (std::vector<std::string>{"//ws/z.txt", "//ws/a.txt", "//ws/b.txt"}));
    EXPECT_EQ(data->filesAdded, 1);
    EXPECT_EQ(data->filesUpdated, 1);
    EXPECT_EQ(data->filesDeleted, 1);
    // The bytes are those of the target revisions: 101 for a.txt#1, 102 for b.txt#2. The delete
    // adds to neither sum.
    EXPECT_EQ(data->bytesAdded, 101);
    EXPECT_EQ(data->bytesUpdated, 102);
    EXPECT_EQ(data->fileCount, 3);
    Error at;
    // With three rows the valid indexes are 0 to 2, so 3 is the first one refused: null comes back
    // and the error is set.
    EXPECT_EQ(data->At(3, &at), nullptr);
    EXPECT_EQ(ErrorText(at), "Index out of range 3 of 3");
}

}   // namespace
