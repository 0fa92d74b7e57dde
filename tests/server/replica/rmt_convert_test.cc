// A depot master's answers to the other servers of its cluster, through a
// real q9d with the test client playing the caller: a standby turned into
// a workspace server (its spec and configuration), the clients of an old
// server id rebound, and an unload file streamed to a reloading server and
// purged afterwards, a failed removal told.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/form_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct RmtConvertTest : FormServer {
    void Configure() override {
        ServeAs("m1", "depot-master");
        Depot("depot", 0);
        Depot("unload", 5);
        Spec("s1", "depot-standby");
        Spec("s2", "standby");
        Config("s1", "startup.1", "journalcopy -i 0");
        Config("s1", "startup.2", "pull -L -i 1");
        Config("s1", "Q9TARGET", "m1:1666");
        Config("s1", "statefile", "state");
        // The calling server, known here.
        PutServiceUser(root.Dir(), "", "w9", "workspace-server");
    }
    void Spec(const char *id, const char *services) {
        DmrServer sv;
        sv.SVid.Set(id);
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef(services), &e);
        sv.SVservices = mask;
        PutRow(TBL_SERVER, &sv);
    }
    // A connection of its own, while the fixture's stays open: a managed
    // server's "-i" children start side by side.
    RunResult Call(const char *func, WireVars vars) {
        TestClient other;
        EXPECT_TRUE(Spawn(other));
        bool asServer = false;
        for (auto &[n, v] : vars) asServer |= n == "user" && v == ServiceUserOf("w9");
        CallAsServer(other, "w9");
        if (!asServer) {
            // The administrator's request follows a call the server made
            // in its own name on the connection.
            RunResult proved = other.Run("rmt-JournalWait", {});
            EXPECT_LT(proved.WorstSeverity(), 3) << proved.Describe();
            other.SetVar("user", "tester");
        }
        RunResult r = other.Run(func, vars);
        if (!r.Released()) ADD_FAILURE() << ReadFileBytes(root.Path("stderr")) << ReadFileBytes(root.Path("log"));
        return r;
    }
    std::string ConfigOf(const char *server, const char *var) {
        StrBuf v;
        WithDm([&](Dm &dm) {
            Error e;
            if (!dm.GetConfig(StrRef(server), StrRef(var), v, 0, &e)) v.Set("-");
        });
        return S(v);
    }
    int64_t ServicesOf(const char *id) {
        for (const DmrServer &s : Rows<DmrServer>(TBL_SERVER))
            if (S(s.SVid) == id) return s.SVservices;
        return -1;
    }
};

TEST_F(RmtConvertTest, AStandbyBecomesAWorkspaceServer) {
    RunResult r = Call("rmt-ConvertServer", {{"serverID", "s1"}, {"role", "workspace-server"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_EQ(ServicesOf("s1"), 0x59ed);
    EXPECT_EQ(ConfigOf("s1", "startup.1"), "pull -i 0 -b 1");
    EXPECT_EQ(ConfigOf("s1", "startup.2"), "backup");
    EXPECT_EQ(ConfigOf("s1", "lbr.replication"), "shared");
    EXPECT_EQ(ConfigOf("s1", "db.replication"), "readonly");
    EXPECT_EQ(ConfigOf("s1", "Q9TARGET"), "-");
    EXPECT_EQ(ConfigOf("s1", "statefile"), "-");
}

TEST_F(RmtConvertTest, RefusalsChangeNothing) {
    struct Case {
        const char *id, *role, *message;
    } cases[] = {
        {"m1", "workspace-server", "Cannot perform operation on server.id 'm1' with role 'depot-master'."},
        {"s2", "workspace-server", "Cannot perform operation on server.id 'm1' with role 'standby'."},
        {"s1", "edge-server", "Cannot perform operation on server.id 'm1' with role 'edge-server'."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.id);
        RunResult r = Call("rmt-ConvertServer", {{"serverID", k.id}, {"role", k.role}});
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        EXPECT_EQ(ConfigOf("s1", "startup.1"), "journalcopy -i 0");
        EXPECT_EQ(ServicesOf("s2"), 0x8945);
    }
}

TEST_F(RmtConvertTest, RemappingRebindsOnlyTheOldIdsClients) {
    auto domain = [&](const char *name, char type, const char *id) {
        DmrDomain d;
        d.DOname.Set(name);
        d.DOtype = (uint8_t)type;
        d.DOserverid.Set(id);
        PutRow(TBL_DOMAIN, &d);
    };
    domain("c-old", 'c', "s1");
    domain("c-other", 'c', "s9");
    domain("c-free", 'c', "");
    domain("l-old", 'l', "s1");
    RunResult r = Call("rmt-RemapClients", {{"serverID", "s1"}, {"newServerId", "w1"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string bound;
    for (const DmrDomain &d : Rows<DmrDomain>(TBL_DOMAIN))
        if (S(d.DOname).find('-') != std::string::npos) bound += S(d.DOname) + "=" + S(d.DOserverid) + " ";
    EXPECT_EQ(bound, "c-free= c-old=w1 c-other=s9 l-old=s1 ");
}

// A managed server writes its pid file through a temporary of its own: a
// name another process holds (here a directory) does not stop it.
struct PidFileTest : RmtConvertTest {
    void Configure() override {
        RmtConvertTest::Configure();
        std::filesystem::create_directories(root.Path("m1.pid.new"));
    }
};

TEST_F(PidFileTest, AnotherServersTemporaryDoesNotStopAStart) {
    RunResult r = Call("rmt-RemapClients", {{"serverID", "s1"}, {"newServerId", "w1"}});
    EXPECT_TRUE(r.Released()) << r.Describe();
}

// An unloaded client's file, as an unload leaves it; the workspace
// server w9 asks for it.
struct RmtUnloadTest : RmtConvertTest {
    DmrRev Unloaded(const char *name) {
        DmrRev rev;
        WithDm([&](Dm &dm) {
            Error e;
            DmServicesConfig config;
            config.depotRoot.Set(root.Dir().c_str());
            DmServices services(&dm, nullptr, config, &e);
            DmrDomain d = kit::WorkspaceRow(name, {.owner = "tester"});
            UnloadArchive file(0);
            ASSERT_EQ(file.Open(services, 'c', StrRef(name), UnloadArchive::WRITE, 0, &e), 1);
            file.WriteRecord(StrRef("db.domain"), *GetSchemas().domain, &d, &e);
            file.Close(&e);
            file.FillRev(rev);
            dm.PutRevUx(rev, &e);
            d.DOtype = 'C';
            dm.PutDomain(d, 1, &e);
            ASSERT_FALSE(e.Test());
        });
        return rev;
    }
    // The domain as the caller's reload leaves it here: loaded, bound to
    // the caller.
    void ReloadedBy(const char *name, const char *serverId) {
        DmrDomain d = kit::WorkspaceRow(name, {.owner = "tester", .serverId = serverId});
        PutRow(TBL_DOMAIN, &d);
    }
    std::string Archive(const DmrRev &rev) { return root.Path(rev.REafile.Text() + 2) + ",d/1.0"; }
    static WireVars Fetch(const char *name) {
        return {{"user", ServiceUserOf("w9")},
                {"type", "99"},
                {"baseName", name},
                {"open", "rpl-RoamingOpen"},
                {"confirm", "rpl-RoamingWrite"},
                {"save", "rpl-RoamingClose"}};
    }
};

TEST_F(RmtUnloadTest, TheFileIsStreamedThenPurged) {
    const DmrRev rev = Unloaded("cw");
    const std::string path = Archive(rev);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    RunResult r = Call("rmt-UnloadFetch", Fetch("cw"));
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string data, digest;
    for (const WireMsg &m : r.received) {
        if (m.func == "rpl-RoamingOpen") digest = Val(m, "digest");
        if (m.func == "rpl-RoamingWrite") data += Val(m, "data");
    }
    EXPECT_EQ(data, ReadFileBytes(path));
    std::string sum = ShellOutput("md5sum '" + path + "'").substr(0, 32);
    for (char &ch : sum) ch = (char)toupper(ch);
    EXPECT_EQ(digest, sum);

    ReloadedBy("cw", "w9");
    r = Call("rmt-UnloadPurge", {{"user", ServiceUserOf("w9")}, {"type", "99"}, {"baseName", "cw"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
}

TEST_F(RmtUnloadTest, ALoadedClientIsNotFetchedAndAFailedPurgeWarns) {
    const DmrDomain loaded = kit::WorkspaceRow("lw");
    PutRow(TBL_DOMAIN, &loaded);
    RunResult r = Call("rmt-UnloadFetch", Fetch("lw"));
    EXPECT_TRUE(r.HasMessage("lw does not require reloading.")) << r.Describe();

    // Something no unlink removes stands where the file was.
    const DmrRev rev = Unloaded("cw");
    std::filesystem::remove(Archive(rev));
    std::filesystem::create_directories(Archive(rev) + "/inside");
    ReloadedBy("cw", "w9");
    r = Call("rmt-UnloadPurge", {{"user", ServiceUserOf("w9")}, {"type", "99"}, {"baseName", "cw"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_TRUE(std::filesystem::exists(Archive(rev)));
}

}   // namespace
