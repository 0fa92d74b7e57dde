// What a server keeps of its master's answers to a request it relays: a
// real q9d as forwarding replica "r1", its master played by a script.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/testclient.h"
#include "kit/workers.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "tests/server/form_helper.h"

namespace {

using kit::RunResult;
using kit::ScriptedServer;

struct RelayedAnswersTest : FormServer {
    ScriptedServer master;
    int port = 0;
    void Configure() override {
        port = master.Listen();
        ASSERT_GT(port, 0);
        // A first start brings the new database to its level: a replica
        // does not.
        ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + root.Dir() + " -i </dev/null >/dev/null 2>&1"), 0);
        ServeAs("r1", "forwarding-replica");
        Config("r1", "Q9TARGET", ("127.0.0.1:" + std::to_string(port)).c_str());
        Config("r1", "db.replication", "readonly");
        Config("r1", "lbr.replication", "readonly");
    }
    // The master answers "user-counter" with count messages func, the
    // i-th of vars(i): how many reached the client, and by how much the
    // worker's peak grew (kB). The address sanitizer keeps freed messages
    // in its quarantine, so its growth says nothing.
    struct Flood {
        int reached = 0;
        long grownKb = 0;
    };
    Flood Flooded(const char *func, int count, const std::function<WireVars(int)> &vars) {
        master.ExpectProtocol().Expect("user-counter");
        master.Do([&](ScriptedServer &m, std::string *why) {
            for (int i = 0; i < count; i++)
                if (!m.SendNow(func, vars(i))) {
                    *why = "send " + std::to_string(i) + " failed";
                    return false;
                }
            return true;
        });
        master.Release();
        master.SetTimeout(120000);
        master.Start();
        Flood f;
        c.sink = [&](const WireMsg &msg) { f.reached += msg.func == func; };
        c.SetTimeout(300000);
        const int worker = c.ChildPid();
        const long before = kit::workers::PeakKb(worker);
        RunResult r = c.Run("user-counter", {}, {"c1", "5"});
        f.grownKb = kit::workers::PeakKb(worker) - before;
        EXPECT_TRUE(master.Wait(120000)) << master.Why();
        EXPECT_TRUE(r.Released()) << r.Describe().substr(0, 2000);
        EXPECT_GT(before, 0);
        c.sink = nullptr;
        return f;
    }
};

// Shelf text the master sends unasked, while it answers a request that
// asked for none, is refused at its first chunk and not gathered (before,
// every chunk was held until the connection closed, as much as the master
// cared to send).
TEST_F(RelayedAnswersTest, ShelfTextNobodyAskedForIsNotKept) {
    const int chunks = 64;
    const std::string chunk(1 << 20, 'x');
    master.ExpectProtocol().Expect("user-counter");
    for (int i = 0; i < chunks; i++) master.Send("rpl-ShelfXfer", {{"data", chunk}});
    master.Release();
    master.Start();
    const int worker = c.ChildPid();
    const long before = kit::workers::PeakKb(worker);
    RunResult r = c.Run("user-counter", {}, {"c1", "5"});
    [[maybe_unused]] const long peak = kit::workers::PeakKb(worker);
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Shelf data arrived that was not asked for.")) << r.Describe();
    EXPECT_EQ(r.Count("client-Message"), 1) << "told once, not for every chunk";
    EXPECT_GT(before, 0);
    // The address sanitizer keeps the freed messages in its quarantine.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak - before, 16 * 1024) << "kB held beyond the start";
#endif
}

// 640 MiB of archive names in "client-SendFile" requests the client never
// answers with the file (it has no workspace): every one reaches the
// client, and the worker's peak stays within a few times the 64 MiB the
// names may hold. Before, each name was kept to the request's end.
TEST_F(RelayedAnswersTest, FilesNamedWithoutEndAreNotAllKept) {
    const int files = 10240;
    const std::string tail(64 << 10, 'n');
    const Flood f = Flooded("client-SendFile", files, [&](int i) {
        const std::string n = std::to_string(i);
        return WireVars{
            {"path", "/nowhere/f" + n}, {"depotName", "depot/" + n + tail}, {"lbrType", "text"}, {"lbrRev", "1.1"}};
    });
    EXPECT_EQ(f.reached, files) << "every request reaches the client";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(f.grownKb, 3 * 64 * 1024) << "kB held beyond the start";
#endif
}

// 512 MiB of info messages of 20 codes each while a request is relayed:
// every message reaches the client, and the worker's peak grows by less
// than a list of their codes would hold (4 bytes a code, 17.8 million
// codes). Before, each code was listed to the request's end.
TEST_F(RelayedAnswersTest, MessagesWithoutEndAreNotAllKept) {
    const int ids = 20;
    WireVars message;
    const std::string code = std::to_string(ErrorOf(MsgGroup::Replica, 1, E_INFO, EV_NONE, 0));
    for (int i = 0; i < ids; i++) {
        message.emplace_back("code" + std::to_string(i), code);
        message.emplace_back("fmt" + std::to_string(i), "x");
    }
    size_t bytes = 0;
    for (const auto &[name, value] : message) bytes += name.size() + value.size() + 10;
#if defined(__SANITIZE_ADDRESS__)
    // Nothing of the peak is judged there: the flood only has to pass.
    const int messages = (int)((32u << 20) / bytes);
#else
    const int messages = (int)((512u << 20) / bytes);
#endif
    const Flood f = Flooded("client-Message", messages, [&](int) { return message; });
    EXPECT_EQ(f.reached, messages) << "every message reaches the client";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(f.grownKb, 32 * 1024) << "kB held beyond the start";
#endif
}

}   // namespace
