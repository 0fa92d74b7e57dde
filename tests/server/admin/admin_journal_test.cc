// tickets, serverid, and the admin sub-commands that go through the journal
// engine (dump, import, checkpoint, journal) against the real q9d.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

struct AdminJournal : ::testing::Test {
    GateServer s;
    void SetUp() override {
        s.PutUser("boss");
        s.PutUser("lister");
        s.PutProtections({{"boss", "super", "//..."}, {"lister", "list", "//..."}});
    }
    RunResult Run(const char *func, const std::vector<std::string> &args, const char *user = "boss") {
        auto c = s.Client();
        c->SetVar("user", user);
        RunResult r = c->Run(func, {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
    std::string Q9d(const std::string &args, const char *err = "2>&1") {
        return ShellOutput(DefaultServerProgram() + " -r " + s.root.Dir() + " " + args + " " + err);
    }
};

TEST_F(AdminJournal, TicketsWarns) {
    for (const char *user : {"boss", "lister"})
        EXPECT_EQ(Texts(Run("user-tickets", {}, user)),
                  (std::vector<std::string>{"Must upgrade to 2004.2 q9 to access tickets."}))
            << user;
}

TEST_F(AdminJournal, ServerIdIsSetOnceAndShownToListUsers) {
    using Lines = std::vector<std::string>;
    const std::string perm = "You don't have permission for this operation.";
    struct Step {
        std::vector<std::string> args;
        const char *user;
        Lines lines;
    } steps[] = {
        {{"a", "b"}, "boss", {"Usage: serverid [ serverID ]\nUnexpected arguments."}},
        {{}, "lister", {"Server does not yet have a server ID."}},
        {{"edge1"}, "lister", {perm}},
        {{"edge1"}, "boss", {"Server ID: edge1"}},
        {{}, "lister", {"Server ID: edge1"}},
        {{"edge2"}, "boss", {"Server already has a server ID: edge1"}},
    };
    for (const Step &k : steps)
        EXPECT_EQ(Texts(Run("user-serverid", k.args, k.user)), k.lines) << k.user << " " << k.args.size();
    EXPECT_EQ(s.root.Read("server.id"), "edge1");
    // The run-and-exit mode refuses the second set as the command does.
    EXPECT_NE(Q9d("-xD edge2").find("Server already has a server ID: edge1"), std::string::npos);
}

// The records of a checkpoint text: its header and trailer notes and the
// end marker left out.
std::vector<std::string> Records(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        const bool headOrTail = line.rfind("@nx@ 2 ", 0) == 0 || line.rfind("@nx@ 3 ", 0) == 0;
        if (!line.empty() && !headOrTail && line.rfind("@ex@", 0) != 0) out.push_back(line);
        at = nl + 1;
    }
    return out;
}

std::string Joined(const RunResult &r) {
    std::string all;
    for (const std::string &t : r.texts) all += t;
    return all;
}

TEST_F(AdminJournal, DumpThenImportIntoAnEmptyServer) {
    s.PutClient("ws1", "/tmp/ws1", "boss");
    RunResult dump = Run("user-admin", {"dump"});
    ASSERT_FALSE(dump.texts.empty()) << dump.Describe();
    const std::string text = Joined(dump);
    const std::vector<std::string> records = Records(text);
    EXPECT_EQ(records, Records(Q9d("-jd -", "2>/dev/null")));
    EXPECT_NE(text.find("@ws1@"), std::string::npos);

    GateServer empty;
    auto c = empty.Client();
    c->SetVar("user", "boss");
    c->QueueForm(text);
    RunResult imp = c->Run("user-admin", {}, {"import", "-b", "0"});
    ASSERT_TRUE(imp.Released()) << imp.Describe();
    int rows = 0;
    for (const std::string &line : records) rows += line.rfind("@pv@", 0) == 0;
    EXPECT_EQ(Texts(imp), (std::vector<std::string>{"Imported " + std::to_string(rows) + " journal record(s)."}));

    auto again = empty.Client();
    again->SetVar("user", "boss");
    RunResult second = again->Run("user-admin", {}, {"dump"});
    ASSERT_TRUE(second.Released()) << second.Describe();
    EXPECT_EQ(Records(Joined(second)), records);
}

TEST_F(AdminJournal, DumpAndImportUsage) {
    using Lines = std::vector<std::string>;
    const std::string adminUsage =
        "Usage: admin { checkpoint | journal | resetpassword | restart | stop | updatespecdepot | setldapusers }";
    const std::string perm = "You don't have permission for this operation.";
    struct Case {
        std::vector<std::string> args;
        const char *user;
        Lines lines;
    } cases[] = {
        {{"dump", "x"}, "boss", {adminUsage}},
        {{"dump"}, "lister", {perm}},
        {{"import", "-q"}, "boss", {"Usage: admin import [ -l ] [ -b batchsize ] [ -f ]\nInvalid option: -q."}},
        {{"import"}, "lister", {perm}},
        {{"import", "-f"}, "lister", {perm}},
    };
    for (const Case &k : cases) EXPECT_EQ(Texts(Run("user-admin", k.args, k.user)), k.lines) << k.args.back();
}

// The values the callback acts on are the ones the command asked with.
TEST_F(AdminJournal, ImportEchoingOtherValuesIsRefused) {
    const std::string record = "@pv@ 1 @db.counters@ @imported@ @7@ \n";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::function<void(WireVars &)> alter;
    } cases[] = {
        {"lockAll added", {"import"}, [](WireVars &v) { TestClient::Put(v, "lockAll", ""); }},
        {"lockAll dropped", {"import", "-l"}, [](WireVars &v) { TestClient::Remove(v, "lockAll"); }},
        {"line changed", {"import", "-b", "10"}, [](WireVars &v) { TestClient::Put(v, "line", "1"); }},
        {"line added", {"import"}, [](WireVars &v) { TestClient::Put(v, "line", "1"); }},
    };
    for (const Case &k : cases) {
        auto c = s.Client();
        c->SetVar("user", "boss");
        c->SetHandler("client-InputData", [&](TestClient &tc, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            k.alter(v);
            TestClient::Put(v, "data", record);
            return tc.Send(*m.Get("confirm"), v);
        });
        RunResult r = c->Run("user-admin", {}, k.args);
        EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << k.what << ": " << r.Describe();
        EXPECT_EQ(s.Counter("imported"), "0") << k.what;
    }
    // Echoed as asked, the same record goes in.
    auto c = s.Client();
    c->SetVar("user", "boss");
    c->QueueForm(record);
    EXPECT_TRUE(c->Run("user-admin", {}, {"import", "-l", "-b", "10"}).HasMessage("Imported 1 journal record(s)."));
    EXPECT_EQ(s.Counter("imported"), "7");
}

}   // namespace
