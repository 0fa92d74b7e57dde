// The upgrade at the real server's start-up: a new root served once comes
// out at the top level with its two default depots; old and newer
// databases keep the server from starting and say why; -U upgrades an old
// one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dm/dm.h"
#include "dm/upgrade_fixture.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/schemas.h"

using namespace kit;

namespace {

std::string Q9d() { return Q9_BINARY_DIR "/q9d"; }

struct Tables {
    explicit Tables(const std::string &dir) : root(dir) {
        state.Set(StrRef((dir + "/state").c_str()));
        dm = std::make_unique<Dm>(GetTableList(), dir.c_str(), &state, nullptr);
    }
    std::string root;
    StrBuf state;
    std::unique_ptr<Dm> dm;
};

// One command through "q9d -r root -i" (plus extras); true when the
// server answered it.
bool ServeOnce(const std::string &root, const std::vector<std::string> &extra = {}) {
    TestClient c;
    if (!c.SpawnServer(root, extra, {}, root + "/stderr")) return false;
    bool released = c.Run("user-nosuch").Released();
    c.End();
    c.WaitChild();
    return released;
}

void SetLevel(const std::string &root, const char *level) {
    Tables t(root);
    UpgradeReplay(*t.dm, std::string("@pv@ 1 @db.counters@ @upgrade@ @") + level + "@ \n");
}

TEST(UpgradeStartUp, NewRootServedOnceIsAtTheTopLevel) {
    ScratchDir root("q9upgrade");
    ASSERT_TRUE(ServeOnce(root.Dir())) << root.Read("stderr");
    Tables t(root.Dir());
    EXPECT_EQ(UpgradeRows(*t.dm, TBL_COUNTERS, "COname COvalue"), "upgrade 28");
    EXPECT_EQ(UpgradeRows(*t.dm, TBL_DEPOT, "DPname DPtype DPmap"), "depot 0 depot/...\nrepo 7 repo/...");
}

TEST(UpgradeStartUp, OldAndNewerDatabasesRefused) {
    struct Case {
        const char *level;
        const char *text;
    } cases[] = {
        {"12", "Database is at old upgrade level 12.  Use 'q9d -r "},
        {"29", "Database is at upgrade level 29 past this server's level 28."},
    };
    for (const Case &c : cases) {
        ScratchDir root("q9upgrade");
        SetLevel(root.Dir(), c.level);
        std::string out;
        int st =
            RunShell("cd '" + root.Dir() + "' && '" + Q9d() + "' -r '" + root.Dir() + "' -i </dev/null 2>&1", &out);
        EXPECT_EQ(st, 255) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        if (c.level[0] == '1') {
            EXPECT_NE(out.find(root.Dir() + " -xu' to upgrade to level 28."), std::string::npos) << out;
        }
        Tables t(root.Dir());
        EXPECT_EQ(UpgradeRows(*t.dm, TBL_COUNTERS, "COvalue"), c.level);
        EXPECT_EQ(UpgradeRows(*t.dm, TBL_DEPOT, "DPname"), "");
    }
}

TEST(UpgradeStartUp, OptionUUpgradesAnOldDatabase) {
    ScratchDir root("q9upgrade");
    SetLevel(root.Dir(), "12");
    ASSERT_TRUE(ServeOnce(root.Dir(), {"-U"})) << root.Read("stderr");
    Tables t(root.Dir());
    EXPECT_EQ(UpgradeRows(*t.dm, TBL_COUNTERS, "COname COvalue"), "upgrade 28");
    EXPECT_EQ(UpgradeRows(*t.dm, TBL_DEPOT, "DPname DPtype"), "repo 7");
}

}   // namespace
