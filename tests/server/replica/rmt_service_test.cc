// The master's table, counter and server-spec services, called through a
// real q9d by the test client playing the calling server: "protocol" with
// its "serverID", then the "rmt-" function with the variables a replica
// or an edge server sends. Answers come back to the "confirm" function.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/dbrecord.h"
#include "db/dbschema.h"
#include "db/table.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/dmvtypes.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/form_helper.h"
#include "tests/server/login_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char *const Files[] = {"//depot/a/x.txt", "//depot/a/y.txt", "//depot/ab.txt", "//depot/abc/q.txt",
                             "//depot/b/z.txt"};

// The data of every row answer, in order.
std::vector<std::string> Data(const RunResult &r) {
    std::vector<std::string> out;
    for (const WireMsg &m : r.received)
        if (m.func == "dmr-DbPipe") out.push_back(Val(m, "data"));
    return out;
}

// The depot file of a db.rev row in text words ("@//depot/a/x.txt@ 1 ...").
std::string FileOf(const std::string &words) {
    const size_t end = words.find('@', 1);
    return words.substr(1, end - 1);
}

struct RmtServer : FormServer {
    void Configure() override {
        Depot("depot", 0);
        for (const char *f : Files) {
            DmrRev r;
            r.REdfile.Set(f);
            r.RErev = 1;
            r.REchange = 1;
            r.REafile.Set(f);
            MakeLbrRev(r.REarev, 1);
            PutRow(TBL_REV, &r);
            PutRow(TBL_REVHX, &r);
        }
        DmrUser u;
        u.USuser.Set("alice");
        u.USpassword.Set("0123456789ABCDEF0123456789ABCDEF");
        u.USticket.Set("FEDCBA9876543210FEDCBA9876543210");
        PutRow(TBL_USER, &u);
        // The calling edge server, known here by its spec.
        PutServiceUser(root.Dir(), "", "edge1", "edge-server");
        Role();
    }
    virtual void Role() {}

    // A call as another server makes it: as the edge's service user unless
    // a user is given.
    RunResult Call(TestClient &client, const char *func, WireVars vars) {
        bool hasUser = false;
        for (auto &[n, v] : vars) hasUser |= n == "user";
        if (!hasUser) CallAsServer(client, "edge1");
        else if (!client.ProtocolSent()) client.ProtocolVars().emplace_back("serverID", "edge1");
        RunResult r = client.Run(func, vars);
        EXPECT_TRUE(r.Released() || r.WorstSeverity() >= 3) << r.Describe();
        return r;
    }
    RunResult Call(const char *func, WireVars vars) { return Call(c, func, std::move(vars)); }
    // "version" is the table layout's here, not the program's.
    RunResult Pipe(WireVars vars) {
        c.UnsetVar("version");
        vars.emplace_back("confirm", "dmr-DbPipe");
        return Call("rmt-DbPipe", std::move(vars));
    }
    std::string Counter(const char *name) {
        std::string v;
        WithDm([&](Dm &dm) {
            Error e;
            StrBuf s;
            dm.GetCounter(StrRef(name), s, 0, &e);
            v = s.Text();
        });
        return v;
    }
    void SetCounter(const char *name, const char *value) {
        WithDm([&](Dm &dm) {
            Error e;
            dm.SetCounter(StrRef(name), StrRef(value), nullptr, 0, 1, 0, &e);
            ASSERT_FALSE(e.Test());
        });
    }
    static std::string RevVersion() { return std::to_string(GetTableList()[TBL_REV].layout->Version()); }
};

using RmtDbPipeTest = RmtServer;

TEST_F(RmtDbPipeTest, RowsFromTheKeyWhileTheyBeginWithIt) {
    struct Case {
        const char *name;
        WireVars vars;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases = {
        // A prefix of a file name reaches the siblings that extend it.
        {"prefix",
         {{"table", "db.rev"}, {"keyVal", "@//depot/a@"}},
         {"//depot/a/x.txt", "//depot/a/y.txt", "//depot/ab.txt", "//depot/abc/q.txt"}},
        {"whole key", {{"table", "db.rev"}, {"keyVal", "@//depot/ab.txt@ 1"}}, {"//depot/ab.txt"}},
        {"head tables", {{"table", "db.rev"}, {"keyVal", "@//depot/b@"}, {"remoteRange", "1"}}, {"//depot/b/z.txt"}},
        // One row per directory of a one-line map with a positional
        // wildcard: the first file of each.
        {"dirs",
         {{"table", "db.rev"}, {"keyVal", "@//depot/@"}, {"remoteFunc", "dirs"}, {"remoteMap0", "//depot/%%1/..."}},
         {"//depot/a/x.txt", "//depot/abc/q.txt", "//depot/b/z.txt"}},
        // Two lines: no directory form, every mapped row.
        {"dirs, two lines",
         {{"table", "db.rev"},
          {"keyVal", "@//depot/@"},
          {"remoteFunc", "dirs"},
          {"remoteMap0", "//depot/a/..."},
          {"remoteMap1", "//depot/b/..."}},
         {"//depot/a/x.txt", "//depot/a/y.txt", "//depot/b/z.txt"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RunResult r = Pipe(k.vars);
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> files;
        for (const std::string &d : Data(r)) files.push_back(FileOf(d));
        EXPECT_EQ(files, k.files);
    }
}

TEST_F(RmtDbPipeTest, VersionAnsweredIsTheOneUsed) {
    struct Case {
        const char *version;   // null: none sent
        std::string answered;
    };
    for (const Case &k : {Case{nullptr, "0"}, Case{"999", RevVersion()}, Case{"", "0"}}) {
        SCOPED_TRACE(k.version ? k.version : "(none)");
        WireVars vars = {{"table", "db.rev"}, {"keyVal", "@//depot/b@"}};
        if (k.version) vars.emplace_back("version", k.version);
        RunResult r = Pipe(vars);
        ASSERT_TRUE(r.Released()) << r.Describe();
        const WireMsg *first = r.Find("dmr-DbPipe");
        ASSERT_NE(first, nullptr) << r.Describe();
        EXPECT_EQ(Val(*first, "version"), k.answered);
        EXPECT_EQ(FileOf(Val(*first, "data")), "//depot/b/z.txt");
    }
}

// An older version the requester names gets the rows in that layout.
TEST_F(RmtDbPipeTest, OlderVersionGetsItsOwnLayout) {
    const DbSchema *current = GetTableList()[TBL_USER].layout;
    const DbSchema *older = current->Older();
    ASSERT_NE(older, nullptr);
    RunResult r = Pipe({{"table", "db.user"}, {"keyVal", "@alice@"}, {"version", std::to_string(older->Version())}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *row = r.Find("dmr-DbPipe");
    ASSERT_NE(row, nullptr) << r.Describe();
    EXPECT_EQ(Val(*row, "version"), std::to_string(older->Version()));
    // The words are the older layout's: they read back there, and the
    // current layout would want other columns.
    DmrUser u;
    Error e;
    const StrBuf words(Val(*row, "data").c_str());
    ASSERT_TRUE(older->ImportFields(&u, words, &e)) << words.Text();
    EXPECT_EQ(std::string(u.USuser.Text()), "alice");
    EXPECT_TRUE(u.USpassword.IsEmpty());
    StrBuf now;
    DmrUser same;
    same.USuser.Set("alice");
    current->ExportFields(&same, now);
    EXPECT_NE(std::string(now.Text()), Val(*row, "data"));
}

TEST_F(RmtDbPipeTest, UnknownTableIsNamed) {
    RunResult r = Pipe({{"table", "db.nosuch"}, {"keyVal", ""}});
    EXPECT_TRUE(r.HasMessage("Table db.nosuch not known.")) << r.Describe();
    EXPECT_EQ(r.Count("dmr-DbPipe"), 0);
}

// Every column of the password domain, in every table that has one, leaves
// the server empty, whatever the table is called.
TEST_F(RmtDbPipeTest, NoSecretColumnLeavesTheServer) {
    const std::string secret = "S3CRETS3CRETS3CRETS3CRETS3CRET00";
    std::vector<std::string> names;
    const DbTableDesc *list = GetTableList();
    c.Hangup();
    for (int t = 0; list[t].name; t++) {
        const DbTableDesc &d = list[t];
        if (d.levelRemoved || (d.flags & DbTableDesc::PerClient)) continue;
        // The named extra files are no tables of the protocol.
        const std::string n = d.name;
        if (n == "tiny.db" || n.rfind("rdb.", 0) == 0 || n.rfind("pdb.", 0) == 0) continue;
        const DbSchema &layout = *d.layout;
        bool hasSecret = false;
        for (int i = 0; i < layout.Count(); i++) hasSecret |= layout.Field(i).type == DmvTypePassword::Get();
        if (!hasSecret) continue;
        void *row = layout.NewRecord();
        for (int i = 0; i < layout.Count(); i++)
            if (StrBuf *s = layout.Field(i).type->GetStrBuf(layout.Value(row, i)))
                s->Set(layout.Field(i).type == DmvTypePassword::Get() ? secret.c_str() : "k");
        PutRow(t, row);
        layout.FreeRecord(row);
        names.push_back(std::string("db.") + d.name);
    }
    ASSERT_GE(names.size(), 5u);   // user, user.rp, ticket, ticket.rp, ldap
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    for (const std::string &name : names) {
        other.UnsetVar("version");
        for (const std::string &spelling : {name, std::string("DB.") + name.substr(3)}) {
            SCOPED_TRACE(spelling);
            RunResult r = Call(other, "rmt-DbPipe", {{"table", spelling}, {"keyVal", ""}, {"confirm", "dmr-DbPipe"}});
            ASSERT_TRUE(r.Released()) << r.Describe();
            const std::vector<std::string> rows = Data(r);
            EXPECT_FALSE(rows.empty());
            for (const std::string &d : rows) EXPECT_EQ(d.find(secret), std::string::npos) << d;
        }
    }
}

// A central authorization server with role checks on serves its users,
// and nothing of the depot.
struct RmtAuthOnlyTest : RmtServer {
    void Role() override {
        ServeAs("auth1", "Q9AUTH");
        Config("any", "server.rolechecks", "1");
        DmrTicket t;
        t.UTuser.Set("alice");
        t.UThost.Set("10.1.2.3");
        t.UTticket.Set("TICKETSECRETTICKETSECRETTICKET00");
        t.UTupdate = 1700000000;
        PutRow(TBL_TICKET, &t);
    }
};

TEST_F(RmtAuthOnlyTest, RoleChecksAllowOnlyTheUsers) {
    RunResult users = Pipe({{"table", "DB.USER"}, {"keyVal", ""}});
    ASSERT_TRUE(users.Released()) << users.Describe();
    const std::vector<std::string> rows = Data(users);
    ASSERT_EQ(rows.size(), 2u);   // and the calling server's service user
    EXPECT_EQ(rows[0].rfind("@alice@", 0), 0u) << rows[0];
    EXPECT_EQ(rows[0].find("0123456789ABCDEF"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[0].find("FEDCBA98"), std::string::npos) << rows[0];

    for (const char *func : {"rmt-DbPipe", "rmt-Sequence", "rmt-UpdtSrvSvcs"}) {
        SCOPED_TRACE(func);
        RunResult r = Call(func, {{"table", "db.rev"},
                                  {"keyVal", ""},
                                  {"counter", "change"},
                                  {"serverID", "auth1"},
                                  {"role", "standard"},
                                  {"confirm", "dmr-DbPipe"}});
        EXPECT_TRUE(r.HasMessage("Server does not provide this service.")) << r.Describe();
        EXPECT_EQ(r.Count("dmr-DbPipe"), 0);
    }
    EXPECT_EQ(Counter("change"), "0");
}

// What it says of a user: the challenge and proofs, the rows, and the
// ticket row without the ticket; and only to a server that proved itself
// on the connection first.
TEST_F(RmtAuthOnlyTest, AuthAnswersWithoutTheTicketItself) {
    const WireVars ask = {
        {"user", "alice"}, {"peer", "10.1.2.3"}, {"client", "ws"}, {"getFlag", "use"}, {"confirm", "dmr-Auth"}};
    TestClient stranger;
    ASSERT_TRUE(Spawn(stranger));
    RunResult refused = Call(stranger, "rmt-Auth", ask);
    EXPECT_TRUE(refused.HasMessage("This server requires service user authentication")) << refused.Describe();
    EXPECT_EQ(refused.Count("dmr-Auth"), 0) << refused.Describe();

    RunResult proved = Call("rmt-JournalWait", {});
    ASSERT_LT(proved.WorstSeverity(), 3) << proved.Describe();
    RunResult r = Call("rmt-Auth", ask);
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *a = r.Find("dmr-Auth");
    ASSERT_NE(a, nullptr) << r.Describe();
    EXPECT_EQ(Val(*a, "token0").rfind("10.1.2.3.", 0), 0u) << Val(*a, "token0");
    EXPECT_EQ(Val(*a, "token1").size(), 32u);
    EXPECT_EQ(Val(*a, "usertype"), "standard");
    EXPECT_EQ(Val(*a, "ticketRec").find("TICKETSECRET"), std::string::npos) << Val(*a, "ticketRec");
    EXPECT_EQ(Val(*a, "ticketRec").rfind("@alice@ @10.1.2.3@ @@", 0), 0u) << Val(*a, "ticketRec");
}

// At security 4 a caller without a service user is refused before any
// table is read.
struct RmtSecureTest : RmtServer {
    void Role() override { Config("any", "security", "4"); }
};

// At security 4 a calling server that names its service user and proves
// its ticket passes; a wrong proof does not, and nothing is handed out.
TEST(RmtServiceUserTest, ServiceUserWithItsTicketPasses) {
    AuthServer s;
    s.Set("security", "4");
    const std::string secret = "0123456789ABCDEF0123456789ABCDEF";
    s.PutAuthUser("svc", "Pass1234word", 0, 1, secret);
    PutServerSpec(s.root.Dir(), "edge1", "edge-server", "svc");
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "its ticket" : "a wrong one");
        auto c = s.TicketClient("svc", right ? Md5Text(secret) : Md5Text("other"));
        c->ProtocolVars().emplace_back("serverID", "edge1");
        RunResult r = c->Run("rmt-Sequence", {{"counter", "change"}, {"confirm", "dmr-Sequence"}});
        const WireMsg *answer = r.Find("dmr-Sequence");
        if (right) {
            ASSERT_NE(answer, nullptr) << r.Describe() << s.Log();
            EXPECT_EQ(Val(*answer, "token1"), "1");
        } else {
            EXPECT_EQ(answer, nullptr) << r.Describe();
            EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
        }
    }
    EXPECT_EQ(s.Counter("change"), "1");
}

TEST_F(RmtSecureTest, ServerWithoutServiceUserIsRefused) {
    for (const char *func : {"rmt-DbPipe", "rmt-Sequence"}) {
        SCOPED_TRACE(func);
        RunResult r = Call(
            func,
            {{"user", "remote"}, {"table", "db.user"}, {"keyVal", ""}, {"counter", "change"}, {"confirm", "dmr-Seq"}});
        EXPECT_TRUE(r.HasMessage("This server requires service user authentication for remote server access."))
            << r.Describe();
        EXPECT_EQ(r.Count("dmr-Seq"), 0);
    }
    EXPECT_EQ(Counter("change"), "0");
}

struct RmtCommitTest : RmtServer {
    void Role() override { ServeAs("commit", "commit-server"); }
    RunResult Sequence(TestClient &client, const std::string &value) {
        WireVars vars = {{"counter", "change"}, {"confirm", "dmr-Sequence"}};
        if (!value.empty()) vars.emplace_back("value", value);
        return Call(client, "rmt-Sequence", vars);
    }
};

TEST_F(RmtCommitTest, SequenceFollowsTheExpectedValue) {
    SetCounter("change", "6");
    struct Case {
        const char *value;
        const char *token;   // null: none, with the message
        const char *message;
        const char *after;
    };
    const Case cases[] = {
        {"", "7", nullptr, "7"},
        {"0", "8", nullptr, "8"},
        {"8", "8", nullptr, "8"},   // equal: handed out again, not written
        {"3", "9", nullptr, "9"},   // below: the next one
        {"12", nullptr, "Sequence error:  local 'change' counter '9' vs remote '12'!", "9"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        RunResult r = Sequence(c, k.value);
        const WireMsg *answer = r.Find("dmr-Sequence");
        if (k.token) {
            ASSERT_NE(answer, nullptr) << r.Describe();
            EXPECT_EQ(Val(*answer, "token1"), k.token);
        } else {
            EXPECT_EQ(answer, nullptr);
            EXPECT_TRUE(r.HasMessage(k.message)) << r.Describe();
        }
        EXPECT_EQ(Counter("change"), k.after);
    }
    SetCounter("change", "2147483647");
    RunResult r = Sequence(c, "");
    EXPECT_TRUE(r.HasMessage("Negative value not allowed for counter 'change'.")) << r.Describe();
    EXPECT_EQ(r.Count("dmr-Sequence"), 0);
    EXPECT_EQ(Counter("change"), "2147483647");
}

TEST_F(RmtCommitTest, OnlyTheNumberingCountersAreHandedOut) {
    SetCounter("journal", "4");
    for (const char *name : {"journal", "upgrade", "security", "mycounter"}) {
        SCOPED_TRACE(name);
        RunResult r = Call(c, "rmt-Sequence", {{"counter", name}, {"confirm", "dmr-Sequence"}});
        EXPECT_TRUE(r.HasMessage(std::string("Too dangerous to touch counter '") + name + "'.")) << r.Describe();
        EXPECT_EQ(r.Count("dmr-Sequence"), 0);
    }
    EXPECT_EQ(Counter("journal"), "4");
    for (const char *name : {"job", "traits"}) {
        SCOPED_TRACE(name);
        RunResult r = Call(c, "rmt-Sequence", {{"counter", name}, {"confirm", "dmr-Sequence"}});
        const WireMsg *answer = r.Find("dmr-Sequence");
        ASSERT_NE(answer, nullptr) << r.Describe();
        EXPECT_EQ(Val(*answer, "token1"), "1");
    }
}

TEST_F(RmtCommitTest, ConcurrentCallersGetDistinctNumbers) {
    c.Hangup();
    std::vector<std::string> got[2];
    auto caller = [&](int n) {
        TestClient client;
        ASSERT_TRUE(Spawn(client));
        for (int i = 0; i < 100; i++) {
            RunResult r = Sequence(client, "");
            const WireMsg *answer = r.Find("dmr-Sequence");
            ASSERT_NE(answer, nullptr) << r.Describe();
            got[n].push_back(Val(*answer, "token1"));
        }
    };
    std::thread a(caller, 0), b(caller, 1);
    a.join();
    b.join();
    std::set<std::string> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    EXPECT_EQ(all.size(), 200u);
    EXPECT_EQ(Counter("change"), "200");
}

TEST_F(RmtCommitTest, ServicesOfAnExistingSpecOnly) {
    DmrServer edge;
    edge.SVid.Set("edge1");
    edge.SVname.Set("the edge");
    edge.SVaddress.Set("edge:1666");
    edge.SVdesc.Set("Created by tester.\n");
    edge.SVuser.Set(ServiceUserOf("edge1").c_str());   // the caller's own
    edge.SVservices = 0x59ed;                          // a workspace server's: no trust gained as an edge
    PutRow(TBL_SERVER, &edge);
    c.Hangup();
    TestClient client;
    ASSERT_TRUE(Spawn(client));
    for (const char *id : {"edge1", "ghost"}) {
        RunResult r = Call(client, "rmt-UpdtSrvSvcs", {{"serverID", id}, {"role", "edge-server"}});
        EXPECT_TRUE(r.Released()) << r.Describe();
        EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    RunResult empty = Call(client, "rmt-UpdtSrvSvcs", {{"serverID", ""}, {"role", "edge-server"}});
    EXPECT_TRUE(empty.HasMessage("Server identity has not been defined")) << empty.Describe();
    int64_t mask = 0;
    Error e;
    DmvParseServerServices(mask, StrRef("edge-server"), &e);
    std::vector<DmrServer> rows = Rows<DmrServer>(TBL_SERVER);
    std::vector<std::string> ids;
    for (const DmrServer &s : rows) ids.push_back(s.SVid.Text());
    EXPECT_EQ(ids, (std::vector<std::string>{"commit", "edge1"}));
    for (const DmrServer &s : rows) {
        if (s.SVid != "edge1") continue;
        EXPECT_EQ(s.SVservices, mask);
        EXPECT_EQ(std::string(s.SVname.Text()), "the edge");
        EXPECT_EQ(std::string(s.SVaddress.Text()), "edge:1666");
        EXPECT_EQ(std::string(s.SVdesc.Text()), "Created by tester.\n");
        EXPECT_EQ(std::string(s.SVuser.Text()), ServiceUserOf("edge1"));
    }
}

// The gate reads the specs these calls write: a caller sets its own
// services only, and never to a role that would let it pass for other
// servers' callers, make it the commit server, an edge or a replica.
TEST_F(RmtCommitTest, ServicesAreTheCallersOwnAndGainNoTrust) {
    DmrServer other;
    other.SVid.Set("edge2");
    other.SVservices = 0x19ed;
    PutRow(TBL_SERVER, &other);
    auto maskOf = [](const char *role) {
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef(role), &e);
        return mask;
    };
    auto servicesOf = [&](const char *id) {
        for (const DmrServer &s : Rows<DmrServer>(TBL_SERVER))
            if (std::string(s.SVid.Text()) == id) return s.SVservices;
        return (int64_t)-1;
    };
    const int64_t commitWas = servicesOf("commit");
    ASSERT_EQ(servicesOf("edge1"), maskOf("edge-server"));
    struct Case {
        const char *id, *role;
        bool set;
    };
    const Case cases[] = {
        {"commit", "edge-server", false},
        {"edge2", "standard", false},
        {"edge1", "forwarding-replica", false},
        {"edge1", "depot-standby", false},
        {"edge1", "commit-server", false},
        {"edge1", "edge-server", true},
        {"edge1", "standard", true},
        // Back from a role the gate trusts less: writing here and the
        // journal's secret columns are gains too.
        {"edge1", "edge-server", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.id) + " " + k.role);
        const int64_t before = servicesOf(k.id);
        c.Hangup();
        TestClient client;
        ASSERT_TRUE(Spawn(client));
        RunResult r = Call(client, "rmt-UpdtSrvSvcs", {{"serverID", k.id}, {"role", k.role}});
        if (k.set) {
            EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
            EXPECT_EQ(servicesOf(k.id), maskOf(k.role));
        } else {
            const std::string refused =
                std::string("Server 'edge1' may not set the services of server '") + k.id + "' to '" + k.role + "'.";
            EXPECT_TRUE(r.HasMessage(refused)) << r.Describe();
            EXPECT_EQ(servicesOf(k.id), before);
        }
    }
    EXPECT_EQ(servicesOf("commit"), commitWas);
    EXPECT_EQ(servicesOf("edge2"), 0x19ed);
}

}   // namespace
