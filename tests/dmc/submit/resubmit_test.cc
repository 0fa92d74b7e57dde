// The resubmit change list on tables written straight into a temporary
// server: which changes wait (the user's unsubmitted shelves, the client's
// tangent stashes) in change order, the three refusals, the walk, mark and
// accumulated list, and files reopened for add when their head was deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dmc/submit/dmresubmit.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/rewrite_helper.h"

namespace {

enum { Shelved = 0x02, Unsubmitted = 0x22 };
constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete;

struct ResubmitBed : RewriteBed {
    ResubmitBed() {
        AddDepot("main", 3);
        Start("ws", "/home/ws");
        caller.user.USuser.Set("alice");
    }
    // A shelf of change with one file, the change's root set.
    void Shelf(int change, int status, const char *dfile, const char *changeRoot, const char *user = "alice") {
        Change(change, change, user, "ws", status);
        DmrChange c;
        c.CHchange = change;
        ASSERT_TRUE(dm->GetChange(change, c, 0, &err));
        c.CHroot.Set(changeRoot);
        DmPutRow(*dm, TBL_CHANGE, &c);
        DmPutRow(*dm, TBL_CHANGEX, &c);
        if (!dfile) return;
        DmrWorking w;
        std::string cfile = "//" + std::to_string(change) + "/" + std::string(dfile + 2);
        DmTestWorking(w, "ws", cfile.c_str(), dfile, 0, Edit);
        w.WOchange = change;
        w.WOuser.Set(user);
        DmPutRow(*dm, TBL_WORKINGX, &w);
    }
    void Stash(int change, const char *client = "ws") {
        DmrStash s;
        s.SSclient.Set(client);
        s.SSid.Set(("t" + std::to_string(change)).c_str());
        s.SStype = 1;
        s.SSseq = change;
        s.SSchange = change;
        DmPutRow(*dm, TBL_STASH, &s);
    }
    // The listed changes as "number:kind:stream", and the error's text.
    std::vector<std::string> List(std::string *error) {
        Error e;
        args = Bundle(PB_WRITE, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        DmResubmitData d(*args, services.get(), dm.get(), &e);
        *error = e.Test() ? ErrorText(e) : "";
        std::vector<std::string> out;
        while (const DmpResubmitChange *r = d.Next(&e))
            out.push_back(std::to_string(r->change.CHchange) + ":" + std::to_string(r->kind) + ":" + r->stream.Text());
        return out;
    }
    Error err;
};

struct ResubmitTest : ::testing::Test, ResubmitBed {};

TEST_F(ResubmitTest, Refusals) {
    struct Case {
        const char *name;
        void (*setup)(ResubmitBed &);
        const char *error;
    };
    const Case cases[] = {
        {"no shelved files", [](ResubmitBed &t) { t.Shelf(12, Unsubmitted, nullptr, "//depot/..."); },
         "Cannot resubmit shelved change 12 because no shelved files were found."},
        {"root outside the stream",
         [](ResubmitBed &t) { t.Shelf(12, Unsubmitted, "//main/dev/a.c", "//main/rel/..."); },
         "Cannot resubmit change 12 because it affects multiple stream depots."},
        {"stream and classic",
         [](ResubmitBed &t) {
             t.Shelf(12, Unsubmitted, "//main/dev/a.c", "//main/dev/...");
             t.Shelf(13, Unsubmitted, "//depot/b.c", "//depot/...");
         },
         "Cannot resubmit these changes because some affect stream depots while others affect classic depots."},
    };
    for (const Case &c : cases) {
        ResubmitBed t;
        c.setup(t);
        std::string error;
        t.List(&error);
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(ResubmitTest, ShelvesAndTangentsInChangeOrder) {
    // Changes 20 and 10 stashed by tangent, 20 with a revision in a stream; 15 an
    // unsubmitted shelf. Neither another user's unsubmitted shelf, a plain
    // shelf, nor another client's stash waits for this caller.
    Change(20, 20);
    File("//main/dev/x.c", 1, Add, 20);
    Stash(20);
    Change(10, 10);
    Stash(10);
    Shelf(15, Unsubmitted, "//depot/a.c", "//depot/...");
    Shelf(16, Unsubmitted, "//depot/b.c", "//depot/...", "bob");
    Shelf(17, Shelved, "//depot/c.c", "//depot/...");
    Change(21, 21);
    Stash(21, "other");
    // A stash whose change is gone is skipped.
    Stash(30);
    std::string error;
    EXPECT_EQ(List(&error), (std::vector<std::string>{"10:2:", "15:1:", "20:2://main/dev"}));
    EXPECT_EQ(error, "");
}

TEST_F(ResubmitTest, WalkMarkAndAccumulate) {
    Shelf(15, Unsubmitted, "//depot/a.c", "//depot/...");
    Shelf(16, Unsubmitted, "//depot/b.c", "//depot/...");
    Error e;
    args = Bundle(PB_WRITE, &e);
    DmResubmitData d(*args, services.get(), dm.get(), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(d.Count(), 2);
    EXPECT_EQ(d.Current(&e), nullptr);
    // Nothing to accumulate before the walk begins.
    d.Accumulate(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(d.NextAccumulated(), nullptr);

    const DmpResubmitChange *first = d.Next(&e);
    ASSERT_NE(first, nullptr);
    d.Describe(*first, &e);
    EXPECT_EQ(ErrorText(e), "Change 15 on " + std::string(DmvFmtDate(1700000015).Text()) + " by alice@ws 'work '");
    e.Clear();
    d.MarkCurrent();
    d.Accumulate(&e);
    EXPECT_EQ(d.Next(&e)->change.CHchange, 16);
    EXPECT_EQ(d.Next(&e), nullptr);
    EXPECT_EQ(d.Current(&e)->change.CHchange, 16);
    EXPECT_EQ(d.Next(&e), nullptr);
    EXPECT_EQ(d.NextFromMark()->change.CHchange, 15);
    EXPECT_EQ(d.NextFromMark()->change.CHchange, 16);
    EXPECT_EQ(d.NextFromMark(), nullptr);
    EXPECT_EQ(d.NextAccumulated()->change.CHchange, 15);
    EXPECT_EQ(d.NextAccumulated(), nullptr);

    // The change row as it is now, not as the list read it.
    DmrChange c;
    ASSERT_TRUE(dm->GetChange(16, c, 0, &e));
    c.CHdesc.Set("edited\n");
    DmPutRow(*dm, TBL_CHANGE, &c);
    EXPECT_EQ(std::string(d.Current(&e)->change.CHdesc.Text()), "work\n");
    EXPECT_EQ(std::string(d.CurrentFresh(&e)->change.CHdesc.Text()), "edited\n");
    EXPECT_EQ(std::string(d.Current(&e)->change.CHdesc.Text()), "edited\n");
}

TEST_F(ResubmitTest, EditOfDeletedHeadReopenedForAdd) {
    Change(1, 1);
    File("//depot/a.c", 1, Add, 1);
    File("//depot/b.c", 1, Add, 1);
    Change(2, 2);
    File("//depot/a.c", 2, Delete, 2);
    File("//depot/b.c", 2, Delete, 2);
    File("//depot/c.c", 1, Add, 2);
    Shelf(15, Unsubmitted, "//depot/a.c", "//depot/...");
    // a.c opened for edit and c.c (live head) too; b.c opened for add.
    DmrWorking a, b, c;
    DmTestWorking(a, "ws", "//ws/a.c", "//depot/a.c", 0, Edit);
    a.WOhrev = a.WOwrev = 1;
    DmTestWorking(b, "ws", "//ws/b.c", "//depot/b.c", 0, Add);
    DmTestWorking(c, "ws", "//ws/c.c", "//depot/c.c", 0, Edit);
    c.WOhrev = c.WOwrev = 1;
    for (DmrWorking *w : {&a, &b, &c}) {
        w->WOchange = 15;
        w->WOuser.Set("alice");
        DmPutRow(*dm, TBL_WORKING, w);
    }

    Error e;
    args = Bundle(PB_WRITE, &e);
    DmResubmitData d(*args, services.get(), dm.get(), &e);
    ASSERT_TRUE(d.Next(&e));
    d.ReopenDeletedAsAdd(nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    // Only a.c changes: an add at the deleted head's revision.
    ResubmitBed want;
    a.WOaction = Add;
    a.WOhrev = 0;
    a.WOwrev = 2;
    for (DmrWorking *w : {&a, &b, &c}) DmPutRow(*want.dm, TBL_WORKING, w);
    EXPECT_EQ(DmTableRows(*dm, TBL_WORKING), DmTableRows(*want.dm, TBL_WORKING));
}

}   // namespace
