// No listing of users, groups or the have list sends a user's password or
// ticket, in any of its forms.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/server/open_helper.h"

using kit::RunResult;

namespace {

TEST_F(OpenTest, ListingsNeverSendPasswordsOrTickets) {
    // Another user's secrets: the listings run as "tester", who has none.
    DmrUser u;
    u.USuser.Set("alice");
    u.USemail.Set("a@x");
    u.USfullname.Set("Alice");
    u.USpassword.Set("PWSECRET0123");
    u.USticket.Set("TKSECRET4567");
    u.USenddate = 2000000000;
    Put(TBL_USER, u);
    DmrGroup g;
    g.GRuser.Set("alice");
    g.GRgroup.Set("devs");
    g.GRtype = 1;
    Put(TBL_GROUP, g);
    PutRev("a.txt", 1, ActAdd);
    PutHave("t-ws", "a.txt", 1);
    const std::vector<std::pair<const char *, std::vector<std::string>>> listings = {
        {"user-users", {}},      {"user-users", {"-l"}},           {"user-users", {"-a"}}, {"user-groups", {}},
        {"user-groups", {"-v"}}, {"user-groups", {"-i", "alice"}}, {"user-have", {}},
    };
    for (bool tagged : {false, true}) {
        for (const auto &[func, args] : listings) {
            RunResult r = c.Run(func, tagged ? WireVars{{"tag", ""}} : WireVars{}, args);
            ASSERT_TRUE(r.Released()) << func << " " << r.Describe();
            EXPECT_LT(r.WorstSeverity(), 3) << func << " " << r.Describe();
            // What each lists of the fixture: the user, her group, the file.
            const std::string which = func;
            const char *mark = which == "user-have" ? "a.txt" : which == "user-groups" ? "devs" : "alice";
            bool listed = false;
            for (const WireMsg &m : r.received)
                for (const auto &[name, value] : m.vars) listed = listed || value.find(mark) != std::string::npos;
            EXPECT_TRUE(listed) << func << " listed nothing: " << r.Describe();
            for (const WireMsg &m : r.received)
                for (const auto &[name, value] : m.vars)
                    EXPECT_EQ(value.find("SECRET"), std::string::npos) << func << " " << m.func << " " << name;
        }
    }
}

}   // namespace
