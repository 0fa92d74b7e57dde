// The revision pipe across depots: local revisions, a remote depot's rows
// from its server, spec revisions, each in key order; depots left out by
// the flags or the restricting map; the lazy-copy archive map.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeswitch.h"
#include "dm/remote/dmremote.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"

namespace {

// A remote depot's server holding one revision row, named as that server
// names it.
struct OneRowRemote : RemoteServer {
    std::vector<std::string> lastMap;
    std::string lastKey;
    void FileFetch(const StrPtr &, const StrPtr &, const StrPtr &, const StrPtr &, FileSys *, Error *) override {}
    int DbPipe(const StrPtr &, const DbTableDesc *, int, int, const std::vector<StrBuf> *map, const void *key,
               DbArray *batch, Error *) override {
        lastMap.clear();
        if (map)
            for (const StrBuf &l : *map) lastMap.push_back(l.Text());
        lastKey = ((const DmrRev *)key)->REdfile.Text();
        DmrRev r;
        r.REdfile.Set("//depot/r");
        r.RErev = 1;
        batch->New(&r);
        return 1;
    }
    bool AnswersComplete() const override { return true; }
    bool IgnoresCase() const override { return false; }
};
OneRowRemote *theRemote = nullptr;
RemoteServer *MakeRemote(const StrPtr &, const StrPtr &, int, ServerSettings *, Dm *) {
    theRemote = new OneRowRemote;
    return theRemote;
}

class RevPipeTest : public ::testing::Test {
protected:
    DmFixture fx;
    std::unique_ptr<DmServices> services;

    void SetUp() override {
        Depot("a", 0, "a/...");
        Depot("b", 1, "//depot/...", "far:1666");
        Depot("c", 3, "c/...");
        // A local depot with the remote depot's name on its server.
        Depot("depot", 0, "depot/...");
        Depot("s", 2, "s/...");
        Rev("//a/x", 0);
        Rev("//c/y", 0);
        Rev("//depot/q", 0);
        Rev("//s/z", 1);
        DmServicesConfig config;
        config.remoteMaker = MakeRemote;
        Error e;
        services = std::make_unique<DmServices>(fx.dm.get(), nullptr, config, &e);
        ASSERT_FALSE(e.Test());
    }
    void Depot(const char *name, int type, const char *map, const char *extra = "") {
        DmrDepot d;
        d.DPname.Set(name);
        d.DPtype = type;
        d.DPmap.Set(map);
        d.DPextra.Set(extra);
        Error e;
        fx.dm->PutDepot(d, &e);
    }
    void Rev(const char *file, int spec) {
        DmrRev r;
        r.REdfile.Set(file);
        r.RErev = 1;
        Error e;
        fx.dm->PutRev(r, spec, 0, &e);
        ASSERT_FALSE(e.Test());
    }
    // Every row of the pipe built with these arguments, as "file#rev".
    std::string Read(int flags, ViewMap *restrictMap = nullptr, const char *from = nullptr, bool *same = nullptr) {
        DbLockSet ls(fx.dm->Env());
        DbPipe *local = new DbPipeDb(&ls, TBL_REV, DbLockSet::READ, 0);
        std::unique_ptr<DbPipe> pipe(services->RevPipeByDepot(ls, local, flags, 0, restrictMap));
        if (same) *same = pipe.get() == local;
        Error e;
        if (!ls.Lock(&e)) return "lock failed";
        if (from) {
            DmrRev key;
            pipe->Layout()->SetLowest(&key);
            key.REdfile.Set(from);
            pipe->Position(&key);
        }
        std::string out;
        DmrRev r;
        while (pipe->Fetch(&r, &e)) out += std::string(r.REdfile.Text()) + " ";
        return e.Test() ? "failed" : out;
    }
};

// The remote's row comes back under the remote depot's name, and keys go
// out in the remote server's names.
TEST_F(RevPipeTest, EveryDepotFromItsOwnSource) {
    EXPECT_EQ(Read(0), "//a/x //b/r //c/y //depot/q //s/z ");
    ASSERT_NE(theRemote, nullptr);
    EXPECT_EQ(theRemote->lastKey, "//depot/");
    EXPECT_EQ(Read(0, nullptr, "//b/"), "//b/r //c/y //depot/q //s/z ");
    EXPECT_EQ(Read(0, nullptr, "//b/r"), "//b/r //c/y //depot/q //s/z ");
    EXPECT_EQ(theRemote->lastKey, "//depot/r");
    EXPECT_EQ(Read(0, nullptr, "//bb/"), "//c/y //depot/q //s/z ");
}

TEST_F(RevPipeTest, FlagsDropRemoteAndSpecDepots) {
    EXPECT_EQ(Read(0x001), "//a/x //c/y //depot/q //s/z ");
    EXPECT_EQ(Read(0x080), "//a/x //b/r //c/y //depot/q ");
    EXPECT_EQ(Read(0x002), "//a/x //c/y //depot/q ");
}

TEST_F(RevPipeTest, RestrictingMapLeavesOutOtherDepots) {
    ViewMap onlyC;
    onlyC.Insert(StrRef("//c/..."), StrRef("//c/..."));
    bool same = false;
    // Nothing but local depots remain: the local pipe itself comes back.
    EXPECT_EQ(Read(0, &onlyC, nullptr, &same), "//a/x //c/y //depot/q ");
    EXPECT_TRUE(same);

    ViewMap remotePart;
    remotePart.Insert(StrRef("//b/sub/..."), StrRef("//b/sub/..."));
    EXPECT_EQ(Read(0, &remotePart), "//b/r ");
    ASSERT_NE(theRemote, nullptr);
    EXPECT_EQ(theRemote->lastMap, (std::vector<std::string>{"//depot/sub/..."}));
}

TEST(ArchMap, RowsAreWrittenOnceAndReadBackAsAMap) {
    DmFixture fx;
    ViewMap lazy;
    lazy.Insert(StrRef("//depot/copy.c"), StrRef("//depot/orig.c"));
    lazy.Insert(StrRef("//depot/copy2.c"), StrRef("//depot/orig.c"));
    lazy.Insert(StrRef("//depot/copy.c"), StrRef("//depot/orig.c"));
    Error e;
    fx.dm->PutArchMap(&lazy, &e);
    ASSERT_FALSE(e.Test());
    std::unique_ptr<ViewMap> back(fx.dm->GetArchMap(0, &e));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Count(), 2);
    StrBuf out;
    ASSERT_NE(back->Translate(LHS, StrRef("//depot/orig.c"), out), nullptr);
    EXPECT_TRUE(out == "//depot/copy.c" || out == "//depot/copy2.c") << out.Text();
}

}   // namespace
