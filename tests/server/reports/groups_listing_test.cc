// The groups listing through the real q9d: the membership closure of -i
// over chains of subgroups, the maximum that counts groups for tagged
// clients and lines for others, and the verbose limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/testclient.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

struct GroupsQ9d : FormServer {
    void SetUp() override {
        FormServer::SetUp();
        for (const char *form : {
                 "Group: g1\nMaxResults: unlimited\nMaxScanRows: 500\nUsers:\n\tbob\n\tcarol\n\tdan\n",
                 "Group: g2\nSubgroups:\n\tg1\nUsers:\n\terin\n",
                 "Group: g3\nSubgroups:\n\tg2\n",
                 "Group: solo\nUsers:\n\tfay\n",
             }) {
            c.QueueForm(form);
            RunResult r = c.Run("user-group", {}, {"-i"});
            ASSERT_TRUE(r.HasMessage("created.")) << form << r.AllText();
        }
    }
    std::string Lines(const std::vector<std::string> &args) {
        std::string out;
        for (const ClientMessage &m : c.Run("user-groups", {}, args).messages) out += m.Text() + ";";
        return out;
    }
    std::string Records(const std::vector<std::string> &args) {
        std::string out;
        for (const TaggedRecord &t : c.Run("user-groups", {{"tag", ""}}, args).records)
            out += t.Value("group") + "/" + t.Value("user") + ";";
        return out;
    }
};

TEST_F(GroupsQ9d, ClosureMaximumAndLimits) {
    struct Case {
        std::vector<std::string> args;
        const char *lines;
    } cases[] = {
        // clang-format off
        {{"bob"}, "g1;"},
        {{"-i", "bob"}, "g1;g2;g3;"},
        {{"-i", "g1"}, "g2;g3;"},
        {{"-i", "fay"}, "solo;"},
        {{"-m", "2"}, "g1;g2;"},
        {{"-v", "g1"}, "g1 unlimited 500 unset 43200;"},
        {{"-v", "solo"}, "solo unset unset unset 43200;"},
        // clang-format on
    };
    for (const Case &k : cases) EXPECT_EQ(Lines(k.args), k.lines) << k.args[0] << " " << k.args.back();

    // For a tagged client the maximum counts groups: every member of the
    // first two, however many rows.
    c.ProtocolVars().push_back({"api", "57"});
    EXPECT_EQ(Records({"-m", "2"}), "g1/bob;g1/carol;g1/dan;g2/erin;g2/g1;");
    EXPECT_EQ(Records({"-m", "1"}), "g1/bob;g1/carol;g1/dan;");
    EXPECT_EQ(Records({"-i", "dan"}), "g1/dan;g2/g1;g3/g2;");
}

// Tagged, the rows go to a client from api level 57 ("api", else
// "client"), below it the lines; "isUser" in them from protocol level 66.
TEST_F(GroupsQ9d, RowsByTheApiLevelIsUserByTheProtocolLevel) {
    struct Case {
        int level;
        const char *api;   // null: none sent
        bool rows, isUser;
    } cases[] = {{83, "56", false, false},
                 {56, "57", true, false},
                 {65, "83", true, false},
                 {66, nullptr, true, true},
                 {56, nullptr, false, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.level) + " api " + (k.api ? k.api : "-"));
        TestClient tc;
        ASSERT_TRUE(SpawnAt(tc, k.level, k.api, root.Dir(), "none"));
        RunResult r = tc.Run("user-groups", {{"tag", ""}}, {"fay"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_EQ(r.records.size(), k.rows ? 1u : 0u) << r.Describe();
        EXPECT_EQ(r.HasMessage("solo"), !k.rows) << r.AllText();
        if (!k.rows) continue;
        EXPECT_EQ(r.records[0].Value("group"), "solo");
        EXPECT_EQ(r.records[0].Value("user"), "fay");
        EXPECT_EQ(r.records[0].Get("isUser") != nullptr, k.isUser) << r.Describe();
    }
}

}   // namespace
