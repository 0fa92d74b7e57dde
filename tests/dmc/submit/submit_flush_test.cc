// The write of the submit's completed opened-file rows: each row only over
// the row the submit offered, the others written whatever one refusal; and
// the read of a transferred file's stored row with its lock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dm/msgdm.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "tests/dmc/submit_helper.h"

namespace {

constexpr DmAction Edit = ActEdit, Delete = ActDelete;

// The stored row of w's client file (an empty row when there is none).
DmrWorking Stored(Dm &dm, const DmrWorking &w) {
    for (const DmrWorking &r : kit::TableRows<DmrWorking>(dm, dm.WorkingTable()))
        if (!StrPtr::SCompare(r.WOcfile, w.WOcfile)) return r;
    ADD_FAILURE() << "no row " << w.WOcfile.Text();
    return DmrWorking();
}

TEST(SubmitFlush, OnlyRowsAsOfferedAreCompleted) {
    struct Case {
        const char *name;
        std::function<void(DmrWorking &)> alter;   // what changed meanwhile; null: nothing
    } cases[] = {
        {"unchanged", nullptr},
        {"another change", [](DmrWorking &w) { w.WOchange = 4; }},
        {"another have revision", [](DmrWorking &w) { w.WOhrev = 2; }},
        {"another type", [](DmrWorking &w) { w.WOtype = 0x101; }},
        {"another action", [](DmrWorking &w) { w.WOaction = Delete; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SubmitFixture f;
        Dm &dm = *f.dm;
        DmrWorking a = f.Open("//depot/a.c", Edit, 1, 3);
        DmrWorking b = f.Open("//depot/b.c", Edit, 1, 3);
        DmrWorking meanwhile = b;
        if (c.alter) {
            c.alter(meanwhile);
            kit::PutRow(dm, dm.WorkingTable(), meanwhile);
        }
        // What the client measured.
        a.WOmodtime = 100;
        a.WOsize = 11;
        b.WOmodtime = 200;
        b.WOsize = 22;
        std::vector<Error> failed;
        Error e;
        DmSubmitPutCompleted(&dm, {a, b}, failed, nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_FALSE(failed[0].Test()) << ErrorText(failed[0]);
        EXPECT_EQ(Stored(dm, a).WOmodtime, 100);
        EXPECT_EQ(Stored(dm, a).WOsize, 11);
        if (!c.alter) {
            EXPECT_FALSE(failed[1].Test()) << ErrorText(failed[1]);
            EXPECT_EQ(Stored(dm, b).WOmodtime, 200);
            continue;
        }
        EXPECT_TRUE(failed[1].CheckId(MsgDm::AlteredDuringSubmit));
        EXPECT_EQ(ErrorText(failed[1]),
                  "//ws/b.c was altered during the course of the submit. Verify the "
                  "contents of the changelist and retry the submit.");
        const DmrWorking kept = Stored(dm, b);
        EXPECT_EQ(kept.WOmodtime, meanwhile.WOmodtime);
        EXPECT_EQ(kept.WOsize, meanwhile.WOsize);
        EXPECT_EQ(kept.WOchange, meanwhile.WOchange);
    }
}

// A transferred file's stored row and, read with it, whether its lock is
// the row's own: a lock row of another workspace, or none, is not.
TEST(SubmitFlush, StoredRowAndItsLockAreReadTogether) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> locks;   // client, user
        bool own;
    } cases[] = {
        {"its own lock", {{"ws", "alice"}}, true},
        {"no lock row", {}, false},
        {"another workspace's lock", {{"other-ws", "bob"}}, false},
        {"its own and another's", {{"ws", "alice"}, {"other-ws", "bob"}}, false},
        {"another user's on this workspace", {{"ws", "bob"}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SubmitFixture f;
        Dm &dm = *f.dm;
        const DmrWorking a = f.Open("//depot/a.c", Edit, 1, 3);
        for (const auto &l : c.locks) f.Lock("//depot/a.c", l.first, l.second);
        DmrWorking w;
        w.WOcfile.Set(a.WOcfile);
        bool own = !c.own;
        Error e;
        EXPECT_EQ(DmSubmitGetWorking(&dm, w, &e, &own), 1);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(own, c.own);
        EXPECT_EQ(w.WOchange, 3);
        EXPECT_EQ(std::string(w.WOdfile.Text()), "//depot/a.c");
    }
    SubmitFixture f;
    Dm &dm = *f.dm;
    DmrWorking gone;
    gone.WOcfile.Set("//ws/none.c");
    bool own = true;
    Error e;
    EXPECT_EQ(DmSubmitGetWorking(&dm, gone, &e, &own), 0);
    EXPECT_FALSE(e.Test());
}

// A row gone meanwhile (reverted) is not written back.
TEST(SubmitFlush, AGoneRowIsNotWrittenBack) {
    SubmitFixture f;
    Dm &dm = *f.dm;
    DmrWorking a = f.Open("//depot/a.c", Edit, 1, 3);
    ASSERT_TRUE(kit::DeleteRow(dm, dm.WorkingTable(), a));
    std::vector<Error> failed;
    Error e;
    DmSubmitPutCompleted(&dm, {a}, failed, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(failed[0].CheckId(MsgDm::AlteredDuringSubmit));
    EXPECT_FALSE(kit::HasRow(dm, dm.WorkingTable(), a));
}

}   // namespace
