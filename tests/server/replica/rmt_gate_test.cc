// The remote-call gate through a real q9d, with the test client as a
// hostile peer: every "rmt-" function a server answers for other servers,
// called by no user, by "remote" without a ticket, by an ordinary user who
// proves itself, by a service user that no server spec here names, and by
// the service user of the edge server "edge1". Only the last gets past the
// gate, at security 0, 3 and 4; the others are refused and the tables stay
// as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/dbschema.h"
#include "dm/dm.h"
#include "dm/ident/dmusers.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "rpc/rpccrypto.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/form_helper.h"
#include "tests/server/login_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char Refusal[] = "This server requires service user authentication for remote server access.";
const char BobSecret[] = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
const char LostSecret[] = "F9E8D7C6B5A4938271605F4E3D2C1B0A";

std::string Packed(const DbSchema &layout, const void *row) {
    StrBuf out;
    layout.Pack(row, out);
    return std::string(out.Text(), (size_t)out.Length());
}

// The records of a "q9d -jd" dump, without the tables a command's own
// bookkeeping writes (its monitor row; a login's access time).
std::multiset<std::string> Dump(const std::string &root) {
    const std::string file = root + "/gate.dump";
    std::string out;
    EXPECT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + root + " -jd " + file + " 2>&1", &out), 0) << out;
    std::ifstream in(file);
    std::multiset<std::string> records;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("@pv@", 0) != 0) continue;
        if (line.find("@db.monitor@") != std::string::npos || line.find("@db.user@") != std::string::npos) continue;
        records.insert(line);
    }
    return records;
}

enum Caller { NoUser, Remote, Ordinary, UnknownService, EdgeService };
const char *const CallerNames[] = {"no user", "remote without a ticket", "an ordinary user",
                                   "a service user of no known server", "the edge's service user"};

struct Call {
    const char *func;
    WireVars vars;
    bool silent = false;   // passed, it answers nothing, not even a release
};

struct RmtGate : ::testing::TestWithParam<int> {
    AuthServer s;

    void SetUp() override {
        s.Set("security", std::to_string(GetParam()));
        s.root.Write("server.id", "commit\n");
        PutServerSpec(s.root.Dir(), "commit", "commit-server", "");
        ScratchDir caller{"q9edge"};
        // The edge's spec naming its service user; the others below.
        PutServiceUser(s.root.Dir(), caller.Dir(), "edge1", "edge-server");
        s.PutAuthUser("bob", "Secret123-bob", 0, UT_STANDARD, BobSecret);
        s.PutAuthUser("svc-lost", "Secret123-lost", 0, UT_SERVICE, LostSecret);
        s.PutAuthUser("admin", "Secret123-adm", 0, UT_STANDARD);
        Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
        kit::PutDepot(dm, "depot", 0);
        kit::PutRow(dm, TBL_DOMAIN, kit::WorkspaceRow("adminws", {.owner = "admin", .root = "/tmp/adminws"}));
        DmrChange ch;
        ch.CHchange = 1;
        ch.CHkey = 1;
        ch.CHclient.Set("adminws");
        ch.CHuser.Set("admin");
        ch.CHstatus = 0;
        kit::PutRow(dm, TBL_CHANGE, ch);
    }

    std::vector<Call> Calls() {
        const DmrDomain taken = kit::WorkspaceRow("adminws", {.owner = "mallory", .root = "/tmp/taken"});
        const std::string domain = Packed(*GetSchemas().domain, &taken);
        DmrChange ch;
        ch.CHchange = 1;
        ch.CHkey = 1;
        ch.CHclient.Set("adminws");
        ch.CHuser.Set("admin");
        const std::string change = Packed(*GetSchemas().change, &ch);
        DmrDesc desc;
        desc.DEkey = 1;
        desc.DEdesc.Set("taken over\n");
        const std::string descRec = Packed(*GetSchemas().desc, &desc);
        const WireVars lbr = {{"lbrFile", "//depot/a.txt"}, {"lbrRev", "1.1"}, {"lbrType", "0"}};
        auto with = [&](WireVars v, const WireVars &more) {
            v.insert(v.end(), more.begin(), more.end());
            return v;
        };
        return {
            {"rmt-DbPipe", {{"table", "db.domain"}, {"keyVal", ""}, {"confirm", "dmr-Answer"}}},
            {"rmt-FileFetch", with(lbr, {{"confirm", "dmr-Answer"}})},
            {"rmt-FileFetchMulti",
             {{"lbrFile0", "//depot/a.txt"}, {"lbrRev0", "1.1"}, {"lbrType0", "0"}, {"confirm", "dmr-Answer"}}},
            {"rmt-FileExists", with(lbr, {{"confirm", "dmr-Answer"}})},
            {"rmt-Sequence", {{"counter", "change"}, {"confirm", "dmr-Answer"}}},
            {"rmt-UpdtSrvSvcs", {{"serverID", "edge1"}, {"role", "standard"}}},
            {"rmt-Journal", {{"confirm", "dmr-Answer"}, {"counter", "0"}, {"sequence", "0"}}},
            {"rmt-JournalPos", {{"confirm", "dmr-Answer"}, {"fileSize", ""}}},
            {"rmt-JournalWait", {}},
            {"rmt-DomainAdd", {{"domainRec", domain}, {"replace", ""}, {"confirm", "dmr-Answer"}}},
            {"rmt-DomainDel", {{"domainRec", domain}, {"confirm", "dmr-Answer"}}},
            {"rmt-ChangeAdd", {{"changeRec", change}, {"descRec", descRec}, {"confirm", "dmr-Answer"}}},
            {"rmt-ChangeDel", {{"changeRec", change}, {"confirm", "dmr-Answer"}}},
            {"rmt-ExclLock", {{"clientName", "adminws"}, {"userName", "admin"}, {"depotFile0", "//depot/a.txt"}}},
            {"rmt-ExclUnLock", {{"clientName", "adminws"}, {"userName", "admin"}, {"depotFile0", "//depot/a.txt"}}},
            {"rmt-GlobalLock", {{"clientName", "adminws"}, {"userName", "admin"}, {"depotFile0", "//depot/a.txt"}}},
            {"rmt-GlobalUnlock", {{"clientName", "adminws"}, {"userName", "admin"}, {"depotFile0", "//depot/a.txt"}}},
            {"rmt-LockShelf", {{"change", "1"}}},
            {"rmt-PropagateShelf", {{"change", "1"}}},
            {"rmt-SubmitShelf", {{"change", "1"}}},
            {"rmt-TouchShelf", {{"change", "1"}}},
            {"rmt-SendShelf", {{"change", "1"}, {"confirm", "dmr-Answer"}}},
            {"rmt-UnloadFetch",
             {{"type", "99"},
              {"baseName", "adminws"},
              {"confirm", "dmr-Answer"},
              {"open", "dmr-Open"},
              {"save", "dmr-Save"}}},
            {"rmt-UnloadPurge", {{"type", "99"}, {"baseName", "adminws"}}},
            {"rmt-Auth", {{"peer", "127.0.0.1"}, {"client", "adminws"}, {"getFlag", "use"}, {"confirm", "dmr-Answer"}}},
            {"rmt-Noop", {}, true},
            {"rmt-ConvertServer", {{"serverID", "edge1"}, {"role", "workspace-server"}}},
            {"rmt-RemapClients", {{"serverID", "edge1"}, {"newServerId", "commit"}}},
        };
    }

    // One call on a connection of its own, as the caller makes it; every
    // caller says it is the edge server.
    RunResult Run(Caller who, const Call &call) {
        std::unique_ptr<TestClient> c;
        if (who == Ordinary) c = s.TicketClient("bob", Md5Text(BobSecret));
        else if (who == UnknownService) c = s.TicketClient("svc-lost", Md5Text(LostSecret));
        else if (who == EdgeService) c = s.TicketClient(ServiceUserOf("edge1"), ServiceTicketOf("edge1"));
        else c = s.Client();
        c->ProtocolVars().emplace_back("serverID", "edge1");
        WireVars vars = call.vars;
        if (who == Remote) vars.emplace_back("user", "remote");
        if (who == NoUser) c->UnsetVar("user");
        if (call.silent && who == EdgeService) {
            // Proved first (a silent call's challenge would meet the next
            // call); the call after it hears nothing of this one.
            RunResult proved = c->Run("rmt-JournalWait", {});
            EXPECT_LT(proved.WorstSeverity(), 3) << proved.Describe();
            EXPECT_TRUE(c->Send(call.func, vars));
            RunResult r = c->Run("rmt-JournalWait", {});
            c->End();
            return r;
        }
        RunResult r = c->Run(call.func, vars);
        c->End();
        return r;
    }
};

TEST_P(RmtGate, OnlyTheServiceUserOfAKnownServerGetsIn) {
    const std::vector<Call> calls = Calls();
    const std::multiset<std::string> before = Dump(s.root.Dir());
    ASSERT_FALSE(before.empty());
    for (Caller who : {NoUser, Remote, Ordinary, UnknownService}) {
        for (const Call &call : calls) {
            SCOPED_TRACE(std::string(call.func) + " by " + CallerNames[who]);
            RunResult r = Run(who, call);
            EXPECT_GE(r.WorstSeverity(), 3) << r.Describe();
            // Without a user some handlers stop at the missing "user".
            if (who != NoUser || !r.HasMessage("Required parameter 'user' not set!")) {
                EXPECT_TRUE(r.HasMessage(Refusal)) << r.Describe();
            }
            EXPECT_EQ(r.Count("dmr-Answer"), 0) << r.Describe();
        }
    }
    EXPECT_EQ(Dump(s.root.Dir()), before) << s.Log();
    EXPECT_EQ(s.Counter("change"), "0");

    // The edge's own service user passes the gate of every one of them
    // (what each then does is its handler's business), and its calls run.
    for (const Call &call : calls) {
        SCOPED_TRACE(call.func);
        RunResult r = Run(EdgeService, call);
        EXPECT_FALSE(r.HasMessage(Refusal)) << r.Describe() << s.Log();
    }
    EXPECT_EQ(s.Counter("change"), "1") << s.Log();
}

// A push or fetch partner acts for one of this server's users: only that
// user, proved, gets past the gate; no user, "remote", a service user of
// no known server and even a known server's service user do not (those
// names are for servers' own calls).
TEST_P(RmtGate, PartnersActOnlyForAProvedUser) {
    s.Set("server.allowpush", "2");
    s.Set("server.allowfetch", "2");
    const WireVars partner = {{"server2", "44"}, {"nocase", "C0"}};
    auto with = [&](WireVars v) {
        v.insert(v.end(), partner.begin(), partner.end());
        return v;
    };
    // The push names an existing workspace: refused right after the gate,
    // before anything is imported.
    const std::vector<Call> calls = {
        {"rmt-Push", with({{"do", "1"}, {"client", "adminws"}})},
        {"rmt-Fetch", with({{"do", "0"}, {"includeInteg", "0"}, {"includeArchives", "0"}})},
    };
    const std::multiset<std::string> before = Dump(s.root.Dir());
    auto gated = [](const RunResult &r) {
        return r.HasMessage(Refusal) || r.HasMessage("Required parameter 'user' not set!") ||
               r.HasMessage("Command not allowed for a service user.");
    };
    for (Caller who : {NoUser, Remote, UnknownService, EdgeService}) {
        for (const Call &call : calls) {
            SCOPED_TRACE(std::string(call.func) + " by " + CallerNames[who]);
            RunResult r = Run(who, call);
            EXPECT_TRUE(gated(r)) << r.Describe() << s.Log();
            EXPECT_GE(r.WorstSeverity(), 3) << r.Describe();
            EXPECT_EQ(r.Count("push-ZipOpen") + r.Count("push-SendZip"), 0) << r.Describe();
        }
    }
    EXPECT_EQ(Dump(s.root.Dir()), before) << s.Log();
    // The user passes: the push gets as far as its own checks, the fetch
    // answers (the depot is empty).
    RunResult push = Run(Ordinary, calls[0]);
    EXPECT_FALSE(gated(push)) << push.Describe();
    EXPECT_TRUE(push.HasMessage("Client adminws exists on the destination server.")) << push.Describe();
    RunResult fetch = Run(Ordinary, calls[1]);
    EXPECT_FALSE(gated(fetch)) << fetch.Describe();
    EXPECT_TRUE(fetch.HasMessage("No changes to fetch.")) << fetch.Describe() << s.Log();
}

// A caller that says it comes through the forwarding replica "fwd1": the
// hop next to this server must vouch with the proof of fwd1's own service
// user's ticket (below the route-check levels the route is otherwise the
// peer's word), and the caller behind it must be a server known here.
TEST_P(RmtGate, ARelayedCallerNeedsAHopThatProvedItself) {
    PutServiceUser(s.root.Dir(), "", "fwd1", "forwarding-replica");
    const std::string dialled = "10.9.9.9:1666", onward = "127.0.0.1:1666";
    auto hopProof = [&](const std::string &id) {
        StrBuf out;
        Error e;
        RpcCryptoInfo::TicketProof(StrRef(ServiceTicketOf(id).c_str()), StrRef(ServiceUserOf(id).c_str()),
                                   StrRef("10.9.9.9"), out, &e);
        EXPECT_FALSE(e.Test());
        return std::string(out.Text());
    };
    struct Case {
        const char *name;
        std::string user, ticket;   // the caller's
        std::string hopUser, hopProof;
        bool passes;
    } cases[] = {
        {"a hop that names no service user", ServiceUserOf("edge1"), ServiceTicketOf("edge1"), "", "", false},
        {"a hop naming the replica's user without its proof", ServiceUserOf("edge1"), ServiceTicketOf("edge1"),
         ServiceUserOf("fwd1"), "", false},
        {"a hop that proved itself as another server", ServiceUserOf("edge1"), ServiceTicketOf("edge1"),
         ServiceUserOf("edge1"), hopProof("edge1"), false},
        {"a proved hop relaying a service user no spec names", "svc-lost", Md5Text(LostSecret), ServiceUserOf("fwd1"),
         hopProof("fwd1"), false},
        {"a proved hop relaying the edge", ServiceUserOf("edge1"), ServiceTicketOf("edge1"), ServiceUserOf("fwd1"),
         hopProof("fwd1"), true},
    };
    const std::multiset<std::string> before = Dump(s.root.Dir());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<TestClient> c = s.TicketClient(k.user, k.ticket);
        c->ProtocolVars().emplace_back("serverID", "fwd1");
        c->SetHandler("client-Crypto", [&](TestClient &tc, const WireMsg &m) {
            const std::string challenge = Val(m, "token");
            // The caller's proof is bound to the address it dialled.
            WireVars v = {{"token", Md5Text(tc.cryptoToken(m), dialled)}, {"daddr", dialled}, {"daddr0", onward}};
            if (!k.hopUser.empty()) v.emplace_back("svrname0", k.hopUser);
            v.emplace_back("dhash0", Md5Text(k.hopUser + k.hopProof, challenge, onward));
            return tc.Send("crypto", v);
        });
        RunResult r = c->Run("rmt-DbPipe", {{"table", "db.domain"}, {"keyVal", ""}, {"confirm", "dmr-Answer"}});
        c->End();
        EXPECT_EQ(r.HasMessage(Refusal), !k.passes) << r.Describe() << s.Log();
        EXPECT_EQ(r.Count("dmr-Answer") > 0, k.passes) << r.Describe();
    }
    EXPECT_EQ(Dump(s.root.Dir()), before) << s.Log();
}

INSTANTIATE_TEST_SUITE_P(Security, RmtGate, ::testing::Values(0, 3, 4),
                         [](const ::testing::TestParamInfo<int> &i) { return "Level" + std::to_string(i.param); });

}   // namespace
