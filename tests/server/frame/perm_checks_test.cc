// The request handler's permission checks through commands that use
// them: a super user passes every check, an operator with list access
// passes any bit, an admin holds 128 and not 64, and a refusal of the
// gate keeps its own text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/gate_helper.h"

using kit::RunResult;

namespace {

const char *const NoPermission = "You don't have permission for this operation.";

TEST(PermChecks, ByUserAndCheck) {
    GateServer s;
    s.Set("dm.keys.hide", "1");
    s.PutUser("boss");
    s.PutUser("op", "", 2);
    s.PutUser("blind", "", 2);
    s.PutUser("adm");
    s.PutUser("svc", "", 1);
    s.PutProtections(
        {{"boss", "super", "//..."}, {"op", "list", "//..."}, {"adm", "admin", "//..."}, {"svc", "super", "//..."}});
    struct Check {
        const char *what, *func;
        std::vector<std::string> args;
    } checks[] = {
        {"super only", "user-ldaps", {}},                   // CheckSuper
        {"bit 64", "user-counter", {"-f", "probe", "5"}},   // CheckPerm, super bit
        {"bit 128", "user-keys", {}},                       // CheckPerm, admin bit
        {"context 64", "user-jobs", {"-R"}},                // MakePermContext, super bit
        {"context 1", "user-jobs", {}},                     // MakePermContext, list bit
    };
    // What each check answers: null passes, else the refusal's text.
    const char *const gateOff = "Access for user 'blind' has not been enabled by 'q9 protect'.";
    struct Case {
        const char *user;
        std::vector<const char *> answers;   // one per check
    } cases[] = {
        {"boss", {nullptr, nullptr, nullptr, nullptr, nullptr}},
        // The gate keeps operators to their commands before any check.
        {"op",
         {"Operator user op may not perform operation user-ldaps", nullptr,
          "Operator user op may not perform operation user-keys", nullptr, nullptr}},
        {"blind", {gateOff, gateOff, gateOff, gateOff, gateOff}},
        {"adm", {NoPermission, NoPermission, nullptr, NoPermission, nullptr}},
    };
    for (const Case &k : cases) {
        for (size_t i = 0; i < std::size(checks); i++) {
            SCOPED_TRACE(std::string(k.user) + ": " + checks[i].what);
            auto cl = s.Client();
            RunResult r = cl->Run(checks[i].func, {{"user", k.user}}, checks[i].args);
            ASSERT_TRUE(r.Released()) << r.Describe();
            if (!k.answers[i]) {
                EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
                continue;
            }
            EXPECT_TRUE(r.HasMessage(k.answers[i])) << r.Describe();
            EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
            if (k.answers[i] != NoPermission) { EXPECT_FALSE(r.HasMessage(NoPermission)) << r.Describe(); }
        }
    }
    // A refusal of the gate is the gate's, not the permission check's.
    auto cl = s.Client();
    RunResult r = cl->Run("user-ldaps", {{"user", "svc"}});
    EXPECT_TRUE(r.HasMessage("Command not allowed for a service user.")) << r.Describe();
    EXPECT_FALSE(r.HasMessage(NoPermission)) << r.Describe();
}

}   // namespace
