// renameuser through the real q9d: every table that names the user before
// and after, a login under the new name with the same password, journal
// note 24, the refusals and the merge of --force.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/renameuser_helper.h"

#include <algorithm>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/schemas.h"

using namespace kit;

namespace {

const char AdminSecret[] = "FEDCBA9876543210FEDCBA9876543210";

struct Rename : ::testing::Test {
    AuthServer s;
    void SetUp() override {
        s.PutAuthUser("admin", "Admin1234", 0, 0, AdminSecret);
        s.PutAuthUser("olduser", "Secret123");
        s.PutAuthUser("bystander", "Other1234");
        PutUserEverywhere(s, "olduser");
        PutUserEverywhere(s, "bystander");
        s.PutProtections({{"admin", "super", "//..."}});
    }
    RunResult Run(const std::vector<std::string> &args, const std::string &as = "admin") {
        auto c = s.TicketClient(as, Md5Text(AdminSecret));
        RunResult r = c->Run("user-renameuser", {{"user", as}}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
};

// The rows that must keep the old name: a subgroup entry, a group's line
// of the protections, job fields other than "User".
const std::vector<std::pair<std::string, std::string>> Kept = {
    {"group", "outer 2 olduser"}, {"protect", "1 olduser"}, {"bodtext", "104 olduser"}, {"ixtext", "105 olduser"}};

bool IsKept(const std::string &table, const std::string &line) {
    for (const auto &k : Kept)
        if (k.first == table && k.second == line) return true;
    return false;
}

// The kept rows the dump holds.
int KeptRows(const std::map<std::string, std::vector<std::string>> &dump) {
    int n = 0;
    for (const auto &t : dump)
        for (const auto &line : t.second) n += IsKept(t.first, line);
    return n;
}

// The line with the user's name, as a whole word, replaced.
std::string Renamed(std::string line, const std::string &from, const std::string &to) {
    std::string out;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        std::string word = line.substr(start, end - start);
        out += (word == from ? to : word);
        if (end < line.size()) out += ' ';
        start = end + 1;
    }
    return out;
}

}   // namespace

TEST_F(Rename, EveryTableAndTheJournal) {
    auto before = DumpUserTables(s.root.Dir());
    std::string journalBefore = s.Journal();
    RunResult r = Run({"--from=olduser", "--to=newuser"});
    EXPECT_EQ(Texts(r), std::vector<std::string>{"User olduser renamed to newuser."}) << r.Describe();
    auto after = DumpUserTables(s.root.Dir());

    // Table by table: the old name became the new one, except the kept
    // rows; the bystander's rows did not move.
    ASSERT_EQ(before.size(), 22u);
    for (const auto &t : before) {
        std::vector<std::string> expect;
        for (const std::string &line : t.second)
            expect.push_back(IsKept(t.first, line) ? line : Renamed(line, "olduser", "newuser"));
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(after[t.first], expect) << t.first;
        EXPECT_FALSE(t.second.empty()) << t.first << " holds the user before";
    }
    EXPECT_EQ(Mentions(after, "olduser"), KeptRows(before));

    // Note 24 names both.
    std::string added = s.Journal().substr(journalBefore.size());
    EXPECT_NE(added.find("@nx@ 24 "), std::string::npos) << added;
    EXPECT_NE(added.find("@olduser@ @newuser@"), std::string::npos) << added;

    // The same password under the new name.
    auto c = s.LoggedClient("newuser", "Secret123");
    r = c->Run("user-counters");
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    auto l = s.Client(83);
    l->SetVar("user", "newuser");
    std::vector<std::string> tickets;
    AnswerLogin(*l, "newuser", "Secret123", nullptr, &tickets);
    r = l->Run("user-login");
    EXPECT_TRUE(r.HasMessage("User newuser logged in.")) << r.Describe();
    EXPECT_FALSE(s.HasUser("olduser"));
}

TEST_F(Rename, Refusals) {
    // The new name with a change, and with a workspace, but no user row.
    { Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr); }
    struct Case {
        std::vector<std::string> args;
        const char *message;
        std::string as = "admin";
    } cases[] = {
        // clang-format off
        {{"--from=olduser"}, "Usage: renameuser [-f] --from=old --to=new"},
        {{"--from=ghost", "--to=newuser"}, "User ghost doesn't exist."},
        {{"--from=admin", "--to=newuser"}, "User admin is the current user, and cannot be renamed."},
        {{"--from=olduser", "--to=bystander"}, "User bystander already exists."},
        // clang-format on
    };
    for (const auto &c : cases) {
        RunResult r = Run(c.args, c.as);
        EXPECT_TRUE(r.HasMessage(c.message)) << c.message << ": " << r.Describe();
    }
    auto before = DumpUserTables(s.root.Dir());

    // A name that left changes or workspaces behind, without a user row.
    Dm *dmNone = nullptr;
    (void)dmNone;
    AuthServer &srv = s;
    PutUserEverywhere(srv, "leftover");
    {
        Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
        DmrUser none;
        none.USuser.Set("leftover");
        Error e;
        dm.DelUserRow(none, &e);
    }
    RunResult r = Run({"--from=olduser", "--to=leftover"});
    EXPECT_TRUE(r.HasMessage("User leftover has already created changelists in this server.")) << r.Describe();
    {
        Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DbCursor cur(t);
        DmrChange ch;
        std::vector<DmrChange> drop;
        while (cur.Next(&ch, &e))
            if (std::string(ch.CHuser.Text()) == "leftover") drop.push_back(ch);
        for (auto &d : drop) t->Delete(&d, &e);
    }
    r = Run({"--from=olduser", "--to=leftover"});
    EXPECT_TRUE(
        r.HasMessage("User leftover has already created workspaces, labels, or other spec objects in this server."))
        << r.Describe();
    EXPECT_TRUE(s.HasUser("olduser"));
    EXPECT_GT(Mentions(DumpUserTables(s.root.Dir()), "olduser"), KeptRows(before));
    (void)before;

    // Only a super user renames.
    s.PutProtections({{"admin", "super", "//..."}});
    auto b = s.LoggedClient("bystander", "Other1234");
    r = b->Run("user-renameuser", {{"user", "bystander"}}, {"--from=olduser", "--to=newuser"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.Describe();
}

// --force renames onto a name in use: the rows of both merge.
TEST_F(Rename, ForceMerges) {
    auto before = DumpUserTables(s.root.Dir());
    const int both = Mentions(before, "olduser") + Mentions(before, "bystander");
    RunResult r = Run({"-f", "--from=olduser", "--to=bystander"});
    EXPECT_TRUE(r.HasMessage("User olduser renamed to bystander.")) << r.Describe();
    auto after = DumpUserTables(s.root.Dir());
    EXPECT_EQ(Mentions(after, "olduser"), KeptRows(before));
    // Rows with the same key collapse into one (the user row, its
    // workspace's own rows stay apart).
    EXPECT_LE(Mentions(after, "bystander"), both);
    EXPECT_GT(Mentions(after, "bystander"), Mentions(before, "bystander"));
    EXPECT_EQ(after["user"].size(), before["user"].size() - 1);
    // Renaming oneself needs the force too.
    r = Run({"-f", "--from=admin", "--to=root"});
    EXPECT_TRUE(r.HasMessage("User admin renamed to root.")) << r.Describe();
}
