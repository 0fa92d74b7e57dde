// The sync procedure after a view change: the have map still reaches the
// files of the old view, and the client's rows are read under its entity
// lock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dmc/files/dmsync.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

// "nw" maps only a/ now; its have map still holds b/.
struct NarrowedFixture : SubmitFixture {
    NarrowedFixture() {
        AddClient("nw", "/home/nw", {"//depot/a/... //nw/a/...", "$//depot/b/... //nw/b/..."});
        Start("nw", "/home/nw");
        for (const char *f : {"a/x.txt", "b/z.txt", "b/y.txt", "c/q.txt"}) {
            Rev((std::string("//depot/") + f).c_str(), 1, ActAdd);
            DmrHave h = kit::HaveRow((std::string("//nw/") + f).c_str(), (std::string("//depot/") + f).c_str(), 1);
            DmPutRow(*dm, dm->HaveTable(), &h);
        }
        DmrWorking w;
        DmTestWorking(w, "nw", "//nw/b/y.txt", "//depot/b/y.txt");
        DmPutRow(*dm, dm->WorkingTable(), &w);
    }
    std::unique_ptr<DmSyncData> Sync(const DmSyncSettings &set, Error *e) {
        args = Bundle(PB_READ, e);
        if (e->Test()) return nullptr;
        args->SetArg(nullptr, 7, e);
        if (e->Test()) return nullptr;
        return std::make_unique<DmSyncData>(*args, set, e);
    }
};

TEST(SyncHaveMapProcedure, OldViewFilesAreReachedThroughTheHaveMap) {
    NarrowedFixture f;
    Error e;
    std::unique_ptr<DmSyncData> data = f.Sync({}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> rows;
    for (const DmSyncResult &r : data->Results())
        rows.push_back(std::string(r.have.HAcfile.Text()) + " " + std::to_string(r.action));
    // a/x.txt is up to date; b/z.txt goes; the opened b/y.txt stays and is
    // reported; c/q.txt lies outside view and have map alike.
    EXPECT_EQ(rows, (std::vector<std::string>{"//nw/b/y.txt " + std::to_string(SYNC_OPENED_UNMAPPED),
                                              "//nw/b/z.txt " + std::to_string(SYNC_DELETE)}));
    EXPECT_EQ(data->openedCount, 1);
}

TEST(SyncHaveMapProcedure, ClientRowsAreReadUnderTheEntityLock) {
    NarrowedFixture f;
    TestEntityLocks locks;
    locks.watch = f.dm.get();
    DmSyncSettings set;
    set.locks = &locks;
    Error e;
    std::unique_ptr<DmSyncData> data = f.Sync(set, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(data->Results().size(), 2u);
    EXPECT_EQ(locks.log, "lock clientEntity nw 0\nunlock clientEntity nw\n");
    EXPECT_EQ(locks.outOfOrder, "");

    // Refused: the procedure stops before it reads a row.
    locks.refuse = true;
    Error refused;
    data = f.Sync(set, &refused);
    EXPECT_TRUE(refused.Test());
    EXPECT_TRUE(data->Results().empty());
    EXPECT_EQ(locks.held, 0);
}

}   // namespace
