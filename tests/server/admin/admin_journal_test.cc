// tickets, serverid, and the admin sub-commands that go through the journal
// engine (dump, import, checkpoint, journal) against the real q9d.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

struct AdminJournal : ::testing::Test {
    GateServer s;
    void SetUp() override {
        s.PutUser("boss");
        s.PutUser("lister");
        s.PutProtections({{"boss", "super", "//..."}, {"lister", "list", "//..."}});
    }
    RunResult Run(const char *func, const std::vector<std::string> &args, const char *user = "boss") {
        auto c = s.Client();
        c->SetVar("user", user);
        RunResult r = c->Run(func, {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
    std::string Q9d(const std::string &args) {
        return ShellOutput(DefaultServerProgram() + " -r " + s.root.Dir() + " " + args + " 2>&1");
    }
};

TEST_F(AdminJournal, TicketsWarns) {
    for (const char *user : {"boss", "lister"})
        EXPECT_EQ(Texts(Run("user-tickets", {}, user)),
                  (std::vector<std::string>{"Must upgrade to 2004.2 q9 to access tickets."}))
            << user;
}

TEST_F(AdminJournal, ServerIdIsSetOnceAndShownToListUsers) {
    using Lines = std::vector<std::string>;
    const std::string perm = "You don't have permission for this operation.";
    struct Step {
        std::vector<std::string> args;
        const char *user;
        Lines lines;
    } steps[] = {
        {{"a", "b"}, "boss", {"Usage: serverid [ serverID ]\nUnexpected arguments."}},
        {{}, "lister", {"Server does not yet have a server ID."}},
        {{"edge1"}, "lister", {perm}},
        {{"edge1"}, "boss", {"Server ID: edge1"}},
        {{}, "lister", {"Server ID: edge1"}},
        {{"edge2"}, "boss", {"Server already has a server ID: edge1"}},
    };
    for (const Step &k : steps)
        EXPECT_EQ(Texts(Run("user-serverid", k.args, k.user)), k.lines) << k.user << " " << k.args.size();
    EXPECT_EQ(s.root.Read("server.id"), "edge1");
    // The run-and-exit mode refuses the second set as the command does.
    EXPECT_NE(Q9d("-xD edge2").find("Server already has a server ID: edge1"), std::string::npos);
}

}   // namespace
