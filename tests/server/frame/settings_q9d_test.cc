// Settings and locks seen through the real q9d in "-i" mode: "security"
// in the server's protocol message, the server id from "server.id" and
// the monitor rows of commands.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

using namespace kit;

namespace {

std::string ValueOf(const WireVars &vars, const std::string &name) {
    for (const auto &v : vars)
        if (v.first == name) return v.second;
    return "<absent>";
}

struct Q9dFixture : ::testing::Test {
    ScratchDir root{"q9settingsd"};

    void Config(const char *server, const char *var, const char *value) {
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef(server), StrRef(var), StrRef(value), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        dm.JournalFlush(&e);
    }
    // The protocol the server sends before its answer to one command.
    WireVars ProtocolOfOneCommand() {
        TestClient c;
        EXPECT_TRUE(c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {}, root.Path("stderr")));
        RunResult r = c.Run("user-nosuch");
        EXPECT_TRUE(r.Released()) << r.Describe();
        return c.ServerProtocol();
    }
};

}   // namespace

TEST_F(Q9dFixture, SecurityTravelsInTheProtocolOnlyWhenSet) {
    EXPECT_EQ(ValueOf(ProtocolOfOneCommand(), "security"), "<absent>");
    Config("any", "security", "2");
    EXPECT_EQ(ValueOf(ProtocolOfOneCommand(), "security"), "2");
    Config("any", "security", "0");
    EXPECT_EQ(ValueOf(ProtocolOfOneCommand(), "security"), "<absent>");
}

TEST_F(Q9dFixture, ServerIdFileEndingInCrLfNamesTheServer) {
    ASSERT_TRUE(WriteFileBytes(root.Path("server.id"), "edge1\r\n"));
    EXPECT_EQ(ValueOf(ProtocolOfOneCommand(), "serverID"), "edge1");
}
