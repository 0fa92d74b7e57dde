// The other server of a push or fetch test, and the end of a push or fetch
// whose client leaves in the middle.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

// The client of func (to the remote "far") leaves while its partner, a
// scripted server waiting on closed, is in the middle of the command: the
// command ends on both connections, the server's log says the client left
// and no temporary file stays in its root. logs: what a failure shows.
inline void ExpectCommandEndsWhenTheClientLeaves(FormServer &t, const char *func, kit::ScriptedServer &partner,
                                                 std::atomic<bool> &closed, const std::function<std::string()> &logs) {
    kit::TestClient gone;
    ASSERT_TRUE(t.Spawn(gone));
    gone.SetHandler("client-Message", [](kit::TestClient &, const WireMsg &) { return false; });
    kit::RunResult r = gone.Run(func, {}, {"-r", "far"});
    EXPECT_EQ(r.end, kit::RunEnd::Broken) << r.Describe();
    gone.Peer().Close();
    closed = true;
    EXPECT_TRUE(partner.Wait()) << partner.Why();
    const std::string log = t.root.Path("log");
    for (int i = 0; i < 100 && ShellOutput("grep -c 'client disconnected' " + log) == "0\n"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(ShellOutput("grep -c 'Command terminated because client disconnected.' " + log), "0\n") << logs();
    EXPECT_EQ(ShellOutput("ls " + t.root.Dir() + " | grep tmp"), "");
}

// The partner q9d: a root, workspace and TEMP of its own, and a client on it.
struct PartnerServer {
    ScratchDir root, ws, tmp;
    kit::ServerProcess proc;
    kit::TestClient c;
    std::string client;

    explicit PartnerServer(const std::string &tag) : root(tag), ws(tag + "ws"), tmp(tag + "tmp") {}

    // A setting of every server, written into its tables.
    void Config(const char *var, const char *value) {
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("any"), StrRef(var), StrRef(value), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        dm.JournalFlush(&e);
    }
    // Starts it as server id, logging to its root, with flags, and saves
    // workspace name (//depot/... in its workspace).
    void Start(const char *id, const char *name, const std::vector<std::string> &flags = {}) {
        root.Write("server.id", std::string(id) + "\n");
        client = name;
        Serve(flags);
        if (::testing::Test::HasFatalFailure()) return;
        c.QueueForm("Client: " + client + "\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //" + client + "/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
    }
    // Starts the process (again) and connects the client to it.
    void Serve(const std::vector<std::string> &flags = {}) {
        std::vector<std::string> all = {"-L", root.Path("log")};
        all.insert(all.end(), flags.begin(), flags.end());
        ASSERT_TRUE(proc.Start(root.Dir(), all, {"TEMP=" + tmp.Dir()})) << proc.Why();
        ASSERT_TRUE(c.Connect(proc.Port()));
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", client);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(proc.Port()); }
    template <class Row>
    std::vector<Row> Rows(int table) {
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        return kit::TableRows<Row>(dm, table);
    }
};

// The remote spec id in t's tables (an empty one when there is none).
inline DmrRemote RemoteSpec(FormServer &t, const std::string &id) {
    for (const DmrRemote &r : t.Rows<DmrRemote>(TBL_REMOTE))
        if (std::string(r.RMid.Text(), (size_t)r.RMid.Length()) == id) return r;
    return DmrRemote();
}
