// The revert procedure's decisions: one opened file in the combinations of
// opened action, have revision, resolve records and options that change
// its outcome, read back as the outcome of its row or the warning of an
// empty selection.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dmc/files/dmrevert.h"
#include "kit/errortext.h"
#include "tests/dmc/submit_helper.h"

namespace {

// Opens files in a fixture, builds a DmRevertData over them and checks what it decides. The table
// covers one file at a time: setup writes the rows, Revert builds the data, NextRow is called
// until it returns null, and ReportEmpty then gives the warning, if there is one. The separate
// tests cover the two halves of a move, selection by argument and a missing locks row.
constexpr int None = -1;
const char *A = "//depot/a.txt";
constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete, Purge = ActPurge;

struct RevertFixture : SubmitFixture {
    // Returns null only when the bundle or the argument fails; an error from DmRevertData itself
    // sets e but still returns the object. A null arg is passed on as no argument, not as an empty
    // one. The bundle is held in args, which the next call replaces, so finish with one result
    // before asking for another.
    std::unique_ptr<DmRevertData> Revert(const DmRevertSettings &set, Error *e, const char *arg = nullptr) {
        args = Bundle(PB_LIST, e);
        if (e->Test()) return nullptr;
        StrRef text(arg ? arg : "");
        args->SetArg(arg ? &text : nullptr, 1, e);
        if (e->Test()) return nullptr;
        return std::make_unique<DmRevertData>(*args, set, e);
    }
    // Adds the locks row that belongs to the opened one. A test that needs the two tables to
    // disagree calls Open and Lock itself.
    void OpenLocked(const char *dfile, DmAction action, int haveRev, int change = 1, int type = 0) {
        Open(dfile, action, haveRev, change, type);
        Lock(dfile, "ws", "alice");
    }
};

DmRevertSettings Unchanged() {
    DmRevertSettings s;
    s.unchangedOnly = true;
    return s;
}
DmRevertSettings Erase() {
    DmRevertSettings s;
    s.erase = true;
    return s;
}
DmRevertSettings InChange(int change) {
    DmRevertSettings s;
    s.changeGiven = true;
    s.change = change;
    return s;
}

struct Case {
    const char *name;
    std::function<void(RevertFixture &)> setup;
    DmRevertSettings set;
    int outcome;         // of a.txt's row, None for no row
    const char *empty;   // the warning of an empty selection ("" none)
};

// Built on the first call and kept, so the test count, names and bodies all index the same vector.
const std::vector<Case> &Cases() {
    static const std::vector<Case> cases = {
        {"editAtLiveRevisionReverts",
         [](RevertFixture &f) {
             f.Rev(A, 1, ActAdd);
             f.OpenLocked(A, Edit, 1);
         },
         {},
         DmpRelease::Reverted,
         ""},
        {"editOfDeletedHaveIsDeleted",
         [](RevertFixture &f) {
             f.Rev(A, 1, ActAdd);
             // The have revision, 2, is itself a delete, which turns the Reverted of the case
             // before into Deleted.
             f.Rev(A, 2, Delete);
             f.OpenLocked(A, Edit, 2);
         },
         {},
         DmpRelease::Deleted,
         ""},
        {"purgedHaveCountsAsPresent",
         [](RevertFixture &f) {
             f.Rev(A, 1, Purge);
             f.OpenLocked(A, Edit, 1);
         },
         {},
         DmpRelease::Reverted,
         ""},
        {"haveWithoutRevisionIsAbandoned",
         [](RevertFixture &f) { f.OpenLocked(A, Edit, 3); },
         {},
         DmpRelease::Abandoned,
         ""},
        {"addIsAbandoned", [](RevertFixture &f) { f.OpenLocked(A, Add, 0); }, {}, DmpRelease::Abandoned, ""},
        {"addWithEraseIsDeleted", [](RevertFixture &f) { f.OpenLocked(A, Add, 0); }, Erase(), DmpRelease::Deleted, ""},
        {"addByBranchIsDeleted",
         [](RevertFixture &f) {
             f.OpenLocked(A, Add, 0);
             // This branch record is the only difference from the plain add, which is Abandoned;
             // with it the add is Deleted even without the erase option.
             f.Resolved(A, "//depot/b.txt", 0, 1, HowBranchFrom);
         },
         {},
         DmpRelease::Deleted,
         ""},
        {"addUnderUnchangedIsChecked", [](RevertFixture &f) { f.OpenLocked(A, Add, 0); }, Unchanged(),
         DmpRelease::Reverted, ""},
        {"unchangedEditIsChecked",
         [](RevertFixture &f) {
             f.Rev(A, 1, ActAdd);
             f.OpenLocked(A, Edit, 1);
         },
         Unchanged(), DmpRelease::Reverted, ""},
        {"typeChangeIsLeftOutSilently",
         [](RevertFixture &f) {
             f.Rev(A, 1, ActAdd);
             // Type 0x10000 in place of 0 is all that sets this apart from the unchanged edit
             // above. The row drops out without a warning, unlike in the two cases that follow.
             f.OpenLocked(A, Edit, 1, 1, 0x10000);
         },
         Unchanged(), None, ""},
        {"deleteIsLeftOutUnderUnchanged",
         [](RevertFixture &f) {
             f.Rev(A, 1, ActAdd);
             f.OpenLocked(A, Delete, 1);
         },
         Unchanged(), None, "File(s) not opened for edit or add."},
        {"unsyncedEditIsLeftOutUnderUnchanged", [](RevertFixture &f) { f.OpenLocked(A, Edit, 0); }, Unchanged(), None,
         "File(s) not on client."},
        {"pendingIntegrationIsKept",
         [](RevertFixture &f) {
             f.Rev(A, 1, ActAdd);
             f.OpenLocked(A, Edit, 1);
             // The merge record does not drop the row: it stays listed, with PendingInteg in place
             // of Reverted.
             f.Resolved(A, "//depot/b.txt", 0, 1, HowMergeFrom);
         },
         Unchanged(), DmpRelease::PendingInteg, ""},
        {"otherChangeIsNotSelected", [](RevertFixture &f) { f.OpenLocked(A, Edit, 0, 1); }, InChange(2), None,
         "File(s) not opened in that changelist."},
        {"nothingOpened", [](RevertFixture &) {}, {}, None, "File(s) not opened on this client."},
    };
    return cases;
}

class RevertDecisionTest : public ::testing::TestWithParam<int> {};

TEST_P(RevertDecisionTest, Outcome) {
    const Case &c = Cases()[(size_t)GetParam()];
    RevertFixture f;
    c.setup(f);
    Error e;
    std::unique_ptr<DmRevertData> data = f.Revert(c.set, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    int got = None;
    // Rows of other files are passed over, and got stays None if a.txt has no row.
    while (DmpRelease *r = data->NextRow())
        if (std::string(r->work.WOdfile.Text()) == A) got = r->outcome;
    EXPECT_EQ(got, c.outcome);
    Error empty;
    // Called even where a row was listed; there it must add no warning.
    data->ReportEmpty(StrRef(""), &empty);
    EXPECT_EQ(ErrorText(empty), c.empty);
}

// Range leaves out its end, so the last index is size minus one. googletest accepts only letters,
// digits and underscores in these names and needs them unique, which binds the name field of each
// case.
INSTANTIATE_TEST_SUITE_P(Cases, RevertDecisionTest, ::testing::Range(0, (int)Cases().size()),
                         [](const ::testing::TestParamInfo<int> &i) { return Cases()[(size_t)i.param].name; });

// Both halves of a move named: the move/delete half is listed once, before
// its move/add half, and its first listing (as "moved") is skipped.
TEST(RevertProcedureTest, BothHalvesOfAMoveActOnce) {
    RevertFixture f;
    f.Rev(A, 1, ActAdd);
    f.Open(A, ActMoveDelete, 1, 1, 0, "//depot/z.txt");
    f.Lock(A, "ws", "alice");
    f.Open("//depot/z.txt", ActMoveAdd, 1, 1, 0, A);
    f.Lock("//depot/z.txt", "ws", "alice");
    Error e;
    std::unique_ptr<DmRevertData> data = f.Revert({}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> acted;
    while (DmpRelease *r = data->NextRow()) {
        // NextRow hands out skipped rows too, so the caller has to test skip before acting.
        if (r->skip) continue;
        acted.push_back(std::string(r->work.WOdfile.Text()) + " " + std::to_string(r->outcome) +
                        (r->paired ? " paired" : ""));
    }
    EXPECT_EQ(acted, (std::vector<std::string>{"//depot/a.txt 3 paired", "//depot/z.txt 2"}));
}

// An argument selects its own files only, whatever shares their prefix.
TEST(RevertProcedureTest, ArgumentSelectsItsFilesOnly) {
    RevertFixture f;
    for (const char *file : {"//depot/a.txt", "//depot/a.txtx", "//depot/d/b.txt", "//depot/d/c.txt", "//depot/e.txt"})
        f.OpenLocked(file, Add, 0);
    struct Selection {
        const char *arg;
        std::vector<std::string> files;
    };
    const Selection cases[] = {
        // clang-format off
        {"//ws/a.txt", {"//depot/a.txt"}},
        {"//ws/d/...", {"//depot/d/b.txt", "//depot/d/c.txt"}},
        {"//depot/*.txt", {"//depot/a.txt", "//depot/e.txt"}},
        {"//ws/...", {"//depot/a.txt", "//depot/a.txtx", "//depot/d/b.txt", "//depot/d/c.txt", "//depot/e.txt"}},
        // clang-format on
    };
    for (const Selection &k : cases) {
        Error e;
        std::unique_ptr<DmRevertData> data = f.Revert({}, &e, k.arg);
        ASSERT_FALSE(e.Test()) << k.arg << ": " << ErrorText(e);
        std::vector<std::string> got;
        while (DmpRelease *r = data->NextRow()) got.push_back(r->work.WOdfile.Text());
        EXPECT_EQ(got, k.files) << k.arg;
    }
}

// Another client's locked row of the same file is not this client's.
TEST(RevertProcedureTest, MissingOwnLocksRowIsOutOfSync) {
    RevertFixture f;
    f.Open(A, Edit, 0);
    f.Lock(A, "a-other", "alice");
    Error e;
    std::unique_ptr<DmRevertData> data = f.Revert({}, &e);
    EXPECT_EQ(ErrorText(e), "Working and locked tables out of sync!");
    // data is not null although e is set, because the error came from building DmRevertData; it
    // then lists nothing.
    EXPECT_EQ(data->NextRow(), nullptr);
}

}   // namespace
