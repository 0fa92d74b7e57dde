// resolved on a graph workspace through q9d: handed to the graph variant,
// so its finished resolves (db.resolveg) are never read as ordinary
// resolve rows.
#include <gtest/gtest.h>

#include <cstring>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/graph_two_workspaces_helper.h"

using namespace kit;

namespace {

struct GraphResolved : GraphTwoWorkspaces {};

TEST_F(GraphResolved, IsHandedToTheGraphVariant) {
    DmrResolveG r;
    r.RStfile.Set("//ws1/a.txt");
    r.RSffile.Set("//repo/a/a.txt");
    memset(r.RSwantsha, 0xcd, sizeof r.RSwantsha);
    r.RShow = 1;
    r.RSstate = 2;
    PutRow(TBL_RESOLVEG, &r);
    for (bool tagged : {false, true}) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        RunResult plain = c.Run("user-resolved", vars, {});
        EXPECT_GE(plain.WorstSeverity(), 3) << plain.AllText();
        EXPECT_TRUE(plain.records.empty()) << plain.Describe();
        EXPECT_EQ(plain.AllText().find("//repo/a/a.txt"), std::string::npos) << plain.AllText();
    }
}

}   // namespace
