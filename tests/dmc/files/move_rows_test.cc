// The writes of confirmed moves, by action text: the opened rows, the
// resolve rows re-keyed to the new client file and the have rows each
// action leaves; an action text the writer does not know changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dmc/files/dmackrows.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

// Runs DmWriteMoveRows on one confirmed move at a time and compares the tables it leaves. Each
// case puts the rows that exist beforehand, fills a DmMoveAckRow with what the move brings, and
// makes the call; the opened, resolve and have tables are then read back as lines of text. Action
// and how values appear in those lines as plain numbers, such as 7 for MoveDelete and 14 for
// HowMovedFrom.
constexpr DmAction Add = ActAdd, Edit = ActEdit, MoveDelete = ActMoveDelete, MoveAdd = ActMoveAdd;

struct MoveRowsFixture : SubmitFixture {
    // Both paths come from the one short name, so a row's client and depot file match. moved is a
    // full depot path naming the other half of a move, and is left out for plain actions.
    DmrWorking Row(const char *file, DmAction action, int rev, const char *moved = "") {
        DmrWorking w = kit::WorkingRow(StrBuf() << "//ws/" << file, StrBuf() << "//depot/" << file, "ws", "alice", rev);
        w.WOvirtual = 0;
        w.WOtype = 0;
        w.WOaction = action;
        w.WOchange = 1;
        w.WOmodtime = 0;
        w.WOislocked = 0;
        for (unsigned char &b : w.WOdigest) b = 0;
        w.WOsize = -1;
        w.WOtraitlot = 0;
        w.WOtampered = 0;
        w.WOctype = 0;
        w.WOmfile.Set(moved);
        w.WOstatus = 0;
        return w;
    }
    // The target is a client path and the source a depot path. The base is the source at revision
    // 1, copied from RSffile, which therefore has to be set first.
    DmrResolve Res(const char *target, const char *source, DmIntegHow how) {
        DmrResolve r;
        r.RStfile.Set(StrBuf() << "//ws/" << target);
        r.RSffile.Set(StrBuf() << "//depot/" << source);
        r.RSsfrev = 0;
        r.RSefrev = 1;
        r.RSstrev = r.RSetrev = 0;
        r.RShow = how;
        r.RSstate = 2;
        r.RSbfile.Set(r.RSffile);
        r.RSbrev = 1;
        return r;
    }
    DmrHave Have(const char *file, int rev) {
        DmrHave h = kit::HaveRow(StrBuf() << "//ws/" << file, StrBuf() << "//depot/" << file, rev, 0);
        h.HAtime = 0;
        return h;
    }
    // Derives the locks row from the same working row, so the two tables agree on a file opened
    // here.
    void PutOpened(const DmrWorking &w) {
        DmPutRow(*dm, dm->WorkingTable(), &w);
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        DmPutRow(*dm, dm->LocksTable(), &l);
    }
    // "client file action", "target source how", "client file rev".
    std::vector<std::string> Opened() {
        std::vector<std::string> out;
        Each<DmrWorking>(dm->WorkingTable(), [&](const DmrWorking &w) {
            out.push_back(Text(w.WOcfile) + " " + std::to_string(w.WOaction));
        });
        return out;
    }
    std::vector<std::string> Resolves() {
        std::vector<std::string> out;
        Each<DmrResolve>(TBL_RESOLVE, [&](const DmrResolve &r) {
            out.push_back(Text(r.RStfile) + " " + Text(r.RSffile) + " " + std::to_string(r.RShow));
        });
        return out;
    }
    std::vector<std::string> Haves() {
        std::vector<std::string> out;
        Each<DmrHave>(dm->HaveTable(),
                      [&](const DmrHave &h) { out.push_back(Text(h.HAcfile) + " " + std::to_string(h.HArev)); });
        return out;
    }
    // Rows arrive in table order, so the expected lists must be written in that order too. A
    // failed lock ends this function, not its caller, which then returns an empty list beside the
    // recorded failure.
    template <class R>
    void Each(int table, const std::function<void(const R &)> &f) {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(table, DbLockSet::READ);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DbCursor c(t);
        R r;
        while (c.Next(&r, &e)) {
            f(r);
            // A fresh row for the next read keeps fields of the last one from carrying over.
            r = R();
        }
    }
    static std::string Text(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }
};

TEST(MoveRows, EachActionText) {
    struct Case {
        const char *action;
        std::function<void(MoveRowsFixture &, DmMoveAckRow &)> setUp;
        std::vector<std::string> opened, resolves, haves;
    };
    const Case cases[] = {
        {"add",
         [](MoveRowsFixture &f, DmMoveAckRow &r) {
             r.work = f.Row("a.txt", Add, 0);
             r.work2 = f.Row("b.txt", Add, 0);
             f.PutOpened(r.work);
             // This resolve is keyed to a.txt; afterwards its target must be b.txt, with the
             // source and the how, 2, untouched.
             DmrResolve old = f.Res("a.txt", "src.txt", HowBranchFrom);
             DmPutRow(*f.dm, TBL_RESOLVE, &old);
         },
         {"//ws/b.txt 0"},
         {"//ws/b.txt //depot/src.txt 2"},
         {}},
        {"edit",
         [](MoveRowsFixture &f, DmMoveAckRow &r) {
             // The table holds the file as opened for edit; r.work is the row to replace it,
             // already a move/delete, which is why a.txt reads 7 afterwards.
             DmrWorking was = f.Row("a.txt", Edit, 1);
             f.PutOpened(was);
             r.work = f.Row("a.txt", MoveDelete, 1, "//depot/b.txt");
             r.work2 = f.Row("b.txt", MoveAdd, 1, "//depot/a.txt");
             r.resolve = f.Res("b.txt", "a.txt", HowMovedFrom);
             r.hasResolve = true;
         },
         {"//ws/a.txt 7", "//ws/b.txt 8"},
         {"//ws/b.txt //depot/a.txt 14"},
         {}},
        {"move",
         [](MoveRowsFixture &f, DmMoveAckRow &r) {
             f.PutOpened(f.Row("a.txt", MoveDelete, 1, "//depot/b.txt"));
             DmrWorking add = f.Row("b.txt", MoveAdd, 1, "//depot/a.txt");
             f.PutOpened(add);
             DmrResolve moved = f.Res("b.txt", "a.txt", HowMovedFrom);
             DmPutRow(*f.dm, TBL_RESOLVE, &moved);
             r.work = f.Row("a.txt", MoveDelete, 1, "//depot/c.txt");
             // work2 still names b.txt, the place the file is leaving; the new name comes from
             // clientFile and depotFile. b.txt must vanish from both tables and c.txt take over
             // its action and resolve.
             r.work2 = add;
             r.clientFile.Set("//ws/c.txt");
             r.depotFile.Set("//depot/c.txt");
         },
         {"//ws/a.txt 7", "//ws/c.txt 8"},
         {"//ws/c.txt //depot/a.txt 14"},
         {}},
        {"undo",
         [](MoveRowsFixture &f, DmMoveAckRow &r) {
             f.PutOpened(f.Row("a.txt", MoveDelete, 1, "//depot/b.txt"));
             r.work = f.Row("b.txt", MoveAdd, 3, "//depot/a.txt");
             f.PutOpened(r.work);
             // The two records on b.txt part ways: the moved-from one goes with the undone move,
             // while the merge, how 0, is carried back to a.txt.
             DmrResolve moved = f.Res("b.txt", "a.txt", HowMovedFrom),
                        merged = f.Res("b.txt", "other.txt", HowMergeFrom);
             DmPutRow(*f.dm, TBL_RESOLVE, &moved);
             DmPutRow(*f.dm, TBL_RESOLVE, &merged);
             r.work2 = f.Row("a.txt", Edit, 3);
             r.have = f.Have("a.txt", 3);
             r.hasHave = true;
         },
         {"//ws/a.txt 1"},
         {"//ws/a.txt //depot/other.txt 0"},
         {"//ws/a.txt 3"}},
        {"sync",
         [](MoveRowsFixture &f, DmMoveAckRow &r) {
             r.work = f.Row("a.txt", Edit, 1);
             f.PutOpened(r.work);
             DmrHave h = f.Have("a.txt", 1), t = f.Have("t.txt", 1);
             DmPutRow(*f.dm, f.dm->HaveTable(), &h);
             DmPutRow(*f.dm, f.dm->HaveTable(), &t);
             r.work2 = f.Row("t.txt", Edit, 1);
             r.resolve = f.Res("t.txt", "t.txt", HowIgnored);
             r.hasResolve = true;
             // Here the have row is the one to go: a.txt leaves the have table and t.txt stays.
             // Under undo the same field holds a row to write.
             r.have = h;
             r.hasHave = true;
         },
         {"//ws/t.txt 1"},
         {"//ws/t.txt //depot/t.txt 6"},
         {"//ws/t.txt 1"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.action);
        // A new fixture for each case keeps the rows of one action out of the next.
        MoveRowsFixture f;
        DmMoveAckRow row;
        row.action.Set(k.action);
        row.resolve2.RStfile.Clear();
        k.setUp(f, row);
        std::vector<DmMoveAckRow> rows{row};
        Error e;
        ASSERT_TRUE(DmWriteMoveRows(f.dm.get(), f.services.get(), rows, 2, false, &e));
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(f.Opened(), k.opened);
        EXPECT_EQ(f.Resolves(), k.resolves);
        EXPECT_EQ(f.Haves(), k.haves);
    }
}

TEST(MoveRows, UnknownActionWritesNothing) {
    MoveRowsFixture f;
    DmMoveAckRow row;
    row.work = f.Row("a.txt", Edit, 1);
    f.PutOpened(row.work);
    // Both rows are filled as for an add, so the action text alone holds the write back.
    row.work2 = f.Row("b.txt", Add, 0);
    row.action.Set("rename");
    std::vector<std::string> before = DmTableRows(*f.dm, f.dm->WorkingTable());
    std::vector<DmMoveAckRow> rows{row};
    Error e;
    // An unknown action is no failure: the call still returns true.
    ASSERT_TRUE(DmWriteMoveRows(f.dm.get(), f.services.get(), rows, 2, false, &e));
    EXPECT_EQ(DmTableRows(*f.dm, f.dm->WorkingTable()), before);
    EXPECT_EQ(DmTableRows(*f.dm, f.dm->LocksTable()).size(), 1u);
}

}   // namespace
