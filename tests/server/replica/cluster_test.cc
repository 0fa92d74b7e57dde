// The cluster member command through a real q9d, the test client playing
// the cluster manager: the sub-command words and their counts, the
// membership rows of a depot master, the generation number checks, and
// the end of a standby's journal copy.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

// Copies by the stored length, so the result does not depend on a terminating null.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// The two adjacent literals join into one string. The parser cases expect this whole text both for
// an unknown word and for a known word with the wrong number of arguments.
const char *const Usage =
    "Usage: cluster [ new-master | master-changed | end-journal | members-set | set-gen-number | to-workspace | "
    "restore-clients ]";

struct ClusterServer : FormServer {
    // Virtual because Configure calls it to pick the role the server is started with. A derived
    // fixture changes only this to run the same setup as another kind of server.
    virtual const char *Services() { return "depot-master"; }
    void Configure() override {
        ServeAs("m1", Services());
        Config("any", "monitor", "1");
    }
    RunResult Cluster(std::vector<std::string> args) { return c.Run("user-cluster", {}, args); }
    // Seeds one membership row straight into the table. The update time 1000 and journal number 3
    // are markers: MembersSetMarksTheRowsOfItsType compares against both to see which rows a
    // command touched.
    void Ack(const char *id, const char *services, int alive) {
        DmrJnlAck a;
        a.JAid.Set(id);
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef(services), &e);
        a.JAservices = mask;
        a.JAalive = alive;
        a.JAupdate = 1000;
        a.JApjnum = 3;
        PutRow(TBL_JNLACK, &a);
    }
    // Reads the counter from the database through Dm rather than by a server command, so a test
    // sees what was stored and not what a reply claims.
    std::string Counter(const char *name) {
        StrBuf v;
        WithDm([&](Dm &dm) {
            Error e;
            dm.GetCounter(StrRef(name), v, 0, &e);
        });
        return S(v);
    }
};

// Numbers are checked at the edge of a signed 32-bit value: 2147483647 is accepted, while
// 2147483648 and the 20-digit number get the same "Negative value" message as -1. The last four
// rows are well formed and are refused for the server's role instead, since this fixture runs as a
// depot-master.
TEST_F(ClusterServer, WordsAndCountsTheParserTakes) {
    struct Case {
        std::vector<std::string> args;
        const char *message;   // null: released without a failure
    } cases[] = {
        {{"restart"}, Usage},
        {{"no-such-word"}, Usage},
        {{"end-journal", "extra"}, Usage},
        {{"master-changed"}, Usage},
        {{"set-gen-number", "1", "2"}, Usage},
        {{"restore-clients"}, Usage},
        {{"to-workspace", "a", "b", "c"}, Usage},
        {{"members-set"}, "Usage: missing server role"},
        {{"set-gen-number", "2147483648"}, "Negative value not allowed for counter 'masterGenNumber'."},
        {{"set-gen-number", "-1"}, "Negative value not allowed for counter 'masterGenNumber'."},
        {{"set-gen-number", "99999999999999999999"}, "Negative value not allowed for counter 'masterGenNumber'."},
        {{"set-gen-number", "12x"}, "Non-numeric value not allowed for counter 'masterGenNumber'."},
        {{"set-gen-number", "2147483647"}, nullptr},
        // From a client, not a start-up command: nothing happens.
        {{"update-gen-number", "41"}, nullptr},
        {{"end-journal"}, "Server is not a depot-standby."},
        {{"new-master", "m0", "3"}, "Server is not a depot-standby."},
        {{"to-workspace"}, "Server is not a depot-standby."},
        {{"restore-clients", "w0"}, "Server is not a workspace-server."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0] + " " + std::to_string(k.args.size()));
        RunResult r = Cluster(k.args);
        if (k.message) EXPECT_TRUE(r.HasMessage(k.message)) << r.Describe();
        else EXPECT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    }
    // Checking a generation number records nothing.
    EXPECT_EQ(Counter("masterGenNumber"), "0");
}

// The command names s1 and s2. s1 goes from not alive to alive, s2 has no row yet and gets one, s3
// is of the same type but not named and so goes to not alive, and w1 is of another type and must
// stay as it was.
TEST_F(ClusterServer, MembersSetMarksTheRowsOfItsType) {
    Ack("s1", "depot-standby", 0);
    Ack("s3", "depot-standby", 1);
    Ack("w1", "workspace-server", 1);
    RunResult r = Cluster({"members-set", "depot-standby", "s1", "s2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    struct Want {
        int64_t services;
        int alive;
        bool updated;
    };
    std::map<std::string, Want> want = {
        {"s1", {0xc945, 1, true}},
        {"s2", {0xc945, 1, true}},
        {"s3", {0xc945, 0, true}},
        {"w1", {0x59ed, 1, false}},
    };
    const std::vector<DmrJnlAck> rows = Rows<DmrJnlAck>(TBL_JNLACK);
    // Three seeded rows plus the new s2 make four. Stopping here on a mismatch matters because
    // want.at below throws for an id that is not in the map.
    ASSERT_EQ(rows.size(), want.size());
    for (const DmrJnlAck &a : rows) {
        SCOPED_TRACE(S(a.JAid));
        const Want &w = want.at(S(a.JAid));
        EXPECT_EQ(a.JAservices, w.services);
        EXPECT_EQ(a.JAalive, w.alive);
        // Any value other than the seeded 1000 counts as updated, so the test needs no knowledge
        // of the clock.
        EXPECT_EQ(a.JAupdate != 1000, w.updated);
        // What the rows say of positions stays (a new row has none).
        EXPECT_EQ(a.JApjnum, S(a.JAid) == "s2" ? 0 : 3);
    }
    // Only the type: every row of it is marked not alive.
    ASSERT_TRUE(Cluster({"members-set", "depot-standby"}).Released());
    // s1 and s2 were alive after the first command, so their 0 here comes from this second one. w1
    // keeps the 1 it was seeded with.
    for (const DmrJnlAck &a : Rows<DmrJnlAck>(TBL_JNLACK)) EXPECT_EQ(a.JAalive, S(a.JAid) == "w1" ? 1 : 0) << S(a.JAid);
}

struct NotMember : ClusterServer {
    const char *Services() override { return "standard"; }
};

TEST_F(NotMember, IsRefused) {
    // The streamed Cluster call runs only if the expectation fails, so a passing test sends a
    // single command.
    EXPECT_TRUE(Cluster({"end-journal"}).HasMessage("Server is not a member of a cluster."))
        << Cluster({"x"}).AllText();
}

// A standby without a journal copy running: end-journal reports the copy
// position at once.
struct IdleStandby : ClusterServer {
    const char *Services() override { return "depot-standby"; }
    // The base call comes first to set the id, role and monitor level. The file then supplies the
    // position as journal/offset, which the test expects back as journal 4 and offset 12345.
    void Configure() override {
        ClusterServer::Configure();
        root.Write("statejcopy", "4/12345\n");
    }
};

TEST_F(IdleStandby, EndJournalReportsTheCopyPosition) {
    RunResult r = Cluster({"end-journal"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *info = r.Find("client-FstatInfo");
    ASSERT_NE(info, nullptr) << r.Describe();
    EXPECT_EQ(Val(*info, "journal"), "4");
    EXPECT_EQ(Val(*info, "offset"), "12345");
    // The same server refuses members-set because its role is depot-standby, and the message names
    // both this server and an empty journal owner.
    EXPECT_TRUE(Cluster({"members-set", "standby"})
                    .HasMessage("Server 'm1' is not a depot-master (current journal owner is '')."));
}

}   // namespace
