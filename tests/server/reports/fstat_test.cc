// fstat through q9d on a depot made by real submits: the exact tagged
// record of each file state, the options, sorts and the passes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// A record as "name=value" words in wire order; times as "T", the
// workspace root as "WS".
std::string Rec(const kit::TaggedRecord &r, const std::string &root) {
    std::string out;
    for (const auto &[name, value] : r.vars) {
        if (name == "func") continue;
        bool time = name == "headTime" || name == "headModTime" || name == "revtime";
        std::string v = time ? "T" : value;
        if (!root.empty() && v.compare(0, root.size(), root) == 0) v = "WS" + v.substr(root.size());
        out += (out.empty() ? "" : " ") + name + "=" + v;
    }
    return out;
}

struct FstatTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        ws.Write("a.c", "one\n");
        ws.Write("b.c", "two\n");
        Ok(c.Run("user-add", {}, {"a.c", "b.c"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
    }
    RunResult Fstat(const std::vector<std::string> &args) { return c.Run("user-fstat", {{"tag", ""}}, args); }
    std::vector<std::string> Records(kit::TestClient &tc, const std::vector<std::string> &args) {
        RunResult r = tc.Run("user-fstat", {{"tag", ""}}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> out;
        for (const kit::TaggedRecord &t : r.records) out.push_back(Rec(t, ws.Dir()));
        return out;
    }
    std::vector<std::string> Records(const std::vector<std::string> &args) { return Records(c, args); }
    // A second connection of the workspace with protocol variables of
    // its own.
    void Connect(kit::TestClient &tc, const WireVars &protocol = {}) {
        for (const auto &v : protocol) tc.ProtocolVars().push_back(v);
        ASSERT_TRUE(Spawn(tc));
        tc.SetWorkspace(ws.Dir());
        tc.SetVar("client", "t-ws");
    }
    void Subdir(const char *d) { mkdir(ws.Path(d).c_str(), 0755); }
};

const std::string Head1 = "headAction=add headType=text headTime=T headRev=1 headChange=1 headModTime=T";

// Each state of a file gives its own record, variable by variable.
TEST_F(FstatTest, FileStates) {
    ws.Write("n.c", "new\n");
    ws.Write("d.c", "del\n");
    ws.Write("m.c", "move\n");
    Ok(c.Run("user-add", {}, {"d.c", "m.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "second"}));
    Ok(c.Run("user-delete", {}, {"d.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "third"}));
    Ok(c.Run("user-add", {}, {"n.c"}));
    Ok(c.Run("user-edit", {}, {"m.c"}));
    Ok(c.Run("user-move", {}, {"m.c", "m2.c"}));
    const std::string head2 = "headAction=add headType=text headTime=T headRev=1 headChange=2 headModTime=T";
    const std::string open = "change=default type=text actionOwner=tester workRev=1";
    struct Case {
        std::string arg;
        std::vector<std::string> want;
    } cases[] = {
        // clang-format off
        {"//depot/a.c", {"depotFile=//depot/a.c clientFile=WS/a.c isMapped= " + Head1 + " haveRev=1"}},
        {"//depot/n.c", {"depotFile=//depot/n.c clientFile=WS/n.c isMapped= action=add " + open}},
        {"//depot/d.c", {"depotFile=//depot/d.c clientFile=WS/d.c isMapped= headAction=delete headType=text headTime=T headRev=2 headChange=3 headModTime=T"}},
        {"//depot/m.c", {"depotFile=//depot/m.c movedFile=//depot/m2.c clientFile=WS/m.c isMapped= " + head2 + " haveRev=1 action=move/delete " + open}},
        {"//depot/m2.c", {"depotFile=//depot/m2.c movedFile=//depot/m.c clientFile=WS/m2.c isMapped= movedRev=1 haveRev=1 action=move/add " + open + " resolved="}},
        {"//depot/nosuch.c", {}},
        // clang-format on
    };
    for (const Case &k : cases) EXPECT_EQ(Records({k.arg}), k.want) << k.arg;
    RunResult none = Fstat({"//depot/nosuch.c"});
    EXPECT_EQ(none.AllText(), "//depot/nosuch.c - no such file(s).");

    // Below level 65 a move/add shows neither its source's head nor a
    // have revision (and its action in the older words).
    struct Level {
        const char *api;
        std::string want;
    } levels[] = {
        {"64",
         "depotFile=//depot/m2.c movedFile=//depot/m.c clientFile=WS/m2.c isMapped= action=add " + open + " resolved="},
        {"65",
         "depotFile=//depot/m2.c movedFile=//depot/m.c clientFile=WS/m2.c isMapped= movedRev=1 haveRev=1 "
         "action=move/add " +
             open + " resolved="},
    };
    for (const Level &l : levels) {
        kit::TestClient tc;
        Connect(tc, {{"api", l.api}});
        EXPECT_EQ(Records(tc, {"//depot/m2.c"}), std::vector<std::string>{l.want}) << l.api;
    }
}

// An overlay line gives "remap"; an additional ("&") line a second record
// with "andmap", unless the client leaves such lines to the server.
TEST_F(FstatTest, OverlayAndAdditionalLines) {
    Subdir("p");
    Subdir("q");
    ws.Write("p/x.c", "x\n");
    ws.Write("q/y.c", "y\n");
    Ok(c.Run("user-add", {}, {"p/x.c", "q/y.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "second"}));
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() +
                "\nView:\n\t//depot/... //t-ws/...\n\t+//depot/p/... //t-ws/p2/...\n\t&//depot/q/... //t-ws/q2/...\n");
    Ok(c.Run("user-client", {}, {"-i"}));
    Ok(c.Run("user-sync", {}, {"-f"}));
    const std::string head = "headAction=add headType=text headTime=T headRev=1 headChange=2 headModTime=T";
    const std::string x = "depotFile=//depot/p/x.c clientFile=WS/p2/x.c isMapped= remap= " + head + " haveRev=1";
    const std::string y = "depotFile=//depot/q/y.c clientFile=WS/q/y.c isMapped= " + head + " haveRev=1";
    const std::string y2 = "depotFile=//depot/q/y.c clientFile=WS/q2/y.c isMapped= andmap= " + head;
    struct Case {
        const char *expand;
        std::vector<std::string> want;
    } cases[] = {
        {"1", {x, y, y2}},
        {"no", {x, y}},
    };
    for (const Case &k : cases) {
        kit::TestClient tc;
        Connect(tc, {{"expandAndmaps", k.expand}});
        EXPECT_EQ(Records(tc, {"//depot/p/...", "//depot/q/..."}), k.want) << k.expand;
    }
}

// The client's have and opened rows are read under its shared entity
// lock: while another process holds it exclusively, fstat waits.
TEST_F(FstatTest, WaitsForTheClientEntityLock) {
    kit::TestClient other;
    Connect(other);
    LockHolder holder;
    HoldLock(holder, "clientEntity", "t-ws");
    std::atomic<bool> done{false};
    std::vector<std::string> got;
    std::thread reader([&] {
        got = Records(other, {"//depot/a.c"});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done);
    holder.Release();
    reader.join();
    EXPECT_EQ(got,
              std::vector<std::string>{"depotFile=//depot/a.c clientFile=WS/a.c isMapped= " + Head1 + " haveRev=1"});
}

// Lockless reads ("db.peeking" 3) see no revision above the highest
// committed change, though its rows are in place.
struct FstatLocklessTest : FstatTest {
    void Configure() override { Config("any", "db.peeking", "3"); }
};

TEST_F(FstatLocklessTest, SnapshotHidesARevisionStillBeingCommitted) {
    auto committed = [&](const char *value) {
        DmrCounter row;
        row.COname.Set("maxCommitChange");
        row.COvalue.Set(value);
        PutRow(TBL_COUNTERS, &row);
    };
    committed("1");
    DmrRev r = Rows<DmrRev>(TBL_REV).front();
    r.RErev = 2;
    r.REchange = 5;
    r.REaction = 1;
    PutRow(TBL_REV, &r);
    PutRow(TBL_REVHX, &r);
    auto headRev = [&] {
        RunResult res = Fstat({"//depot/a.c"});
        return res.records.empty() ? std::string() : res.records[0].Value("headRev");
    };
    EXPECT_EQ(headRev(), "1");
    committed("5");
    EXPECT_EQ(headRev(), "2");
}

}   // namespace
