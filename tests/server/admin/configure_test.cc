// "configure" through the real q9d: the value checks of set, unset of a
// missing row, the memory tunables applied and not stored, the listings of
// db.config rows, the sources the show forms name, a change seen by the
// next command of a running server, and the rights of a list user.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

struct Step {
    std::vector<std::string> args;
    std::vector<std::string> texts;   // messages, in order
    int severity;
};

void RunSteps(GateServer &s, const std::vector<Step> &steps, const std::string &user = "") {
    auto c = s.Client();
    WireVars vars;
    if (!user.empty()) vars.emplace_back("user", user);
    for (size_t i = 0; i < steps.size(); i++) {
        RunResult r = c->Run("user-configure", vars, steps[i].args);
        ASSERT_TRUE(r.Released()) << "step " << i << ": " << r.Describe();
        EXPECT_EQ(Texts(r), steps[i].texts) << "step " << i;
        EXPECT_EQ(r.WorstSeverity(), steps[i].severity) << "step " << i << ": " << r.Describe();
    }
}

// db.config as stored: "server#name=value" per row.
std::vector<std::string> ConfigRows(GateServer &s) {
    Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
    std::vector<std::string> out;
    for (const DmrConfig &r : TableRows<DmrConfig>(dm, TBL_CONFIG))
        out.push_back(std::string(r.CFsname.Text()) + "#" + r.CFname.Text() + "=" + r.CFvalue.Text());
    return out;
}

// The lines of a run's texts.
std::vector<std::string> Lines(const RunResult &r) {
    std::vector<std::string> out;
    for (const std::string &t : r.texts) {
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);) out.push_back(l);
    }
    return out;
}

bool HasLine(const std::vector<std::string> &lines, const std::string &l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

const TaggedRecord *FindRecord(const RunResult &r, const std::string &type, const std::string &name) {
    for (const TaggedRecord &t : r.records)
        if (t.Value("Type") == type && t.Value("Name") == name) return &t;
    return nullptr;
}

}   // namespace

TEST(Configure, SetChecks) {
    GateServer s;
    RunSteps(
        s,
        {
            // clang-format off
        {{"set", "startup.0=pull -i 1"}, {"Configuration variable 'startup.0' may not be set to 'pull -i 1'."}, 3},
        {{"set", "startup.501=pull -i 1"}, {"Configuration variable 'startup.501' may not be set to 'pull -i 1'."}, 3},
        {{"set", "startup.500=pull -i 1"}, {"For server 'any', configuration variable 'startup.500' set to 'pull -i 1'"}, 1},
        {{"set", "filesys.Q9ROOT.min=10G"}, {"For server 'any', configuration variable 'filesys.Q9ROOT.min' set to '10G'"}, 1},
        {{"set", "filesys.Q9ROOT.min=50%"}, {"For server 'any', configuration variable 'filesys.Q9ROOT.min' set to '50%'"}, 1},
        {{"set", "filesys.Q9ROOT.min=10GB"}, {"Configuration variable 'filesys.Q9ROOT.min' may not be set to '10GB'."}, 3},
        {{"set", "filesys.Q9ROOT.min=150%"}, {"Configuration variable 'filesys.Q9ROOT.min' may not be set to '150%'."}, 3},
        {{"set", "Q9NAME=edge"}, {"Configuration variable 'Q9NAME' may not be set for all servers."}, 3},
        {{"set", "edge#Q9NAME=edge"}, {"For server 'edge', configuration variable 'Q9NAME' set to 'edge'"}, 1},
        {{"set", "db.replication=update"}, {"Configuration variable 'db.replication' may not be set for all servers."}, 3},
        {{"set", "edge#db.replication=sideways"}, {"Unknown replication mode 'sideways'."}, 3},
        {{"set", "Q9TARGET=nocolon"}, {"Unknown replication target 'nocolon'."}, 3},
        {{"set", "Q9ROOT=/elsewhere"}, {"Configuration variable 'Q9ROOT' may not be changed."}, 3},
        {{"set", "no.such.thing=1"}, {"No such configuration variable 'no.such.thing'."}, 3},
        {{"set", "dm.keys.hide=many"}, {"Configuration variable 'dm.keys.hide' may not be set to 'many'."}, 3},
        {{"set", "a=b#c"}, {"Usage: { set [name#]var=value | unset [name#]var }"}, 3},
        {{"unset", "monitor"}, {"No such configuration variable 'monitor'."}, 3},
        {{"unset", "unicode"}, {"Configuration variable 'unicode' may not be changed."}, 3},
        {{"unset", "startup.500"}, {"For server 'any', configuration variable 'startup.500' removed."}, 1},
        {{"set", "cmd.memory.flushpool=1"}, {"For server 'any', configuration variable 'cmd.memory.flushpool' set to '1'"}, 1},
        {{"unset", "cmd.memory.flushpool"}, {"For server 'any', configuration variable 'cmd.memory.flushpool' removed."}, 1},
            // clang-format on
        });
    // Only the accepted stored settings and their version counts are kept:
    // the memory tunable was applied, never stored.
    EXPECT_EQ(ConfigRows(s), (std::vector<std::string>{"any#configurationVersion=4", "any#filesys.Q9ROOT.min=50%",
                                                       "edge#Q9NAME=edge", "edge#configurationVersion=1"}));
}

TEST(Configure, UsageAndListings) {
    GateServer s;
    const char usage[] =
        "Usage: configure { show [ allservers | <Q9NAME> | <variable> ] | set [<Q9NAME>#]variable=value | unset "
        "[<Q9NAME>#]variable }";
    RunSteps(s,
             {
                 // clang-format off
        {{}, {std::string(usage) + "\nMissing/wrong number of arguments."}, 3},
        {{"list"}, {usage}, 3},
        {{"set"}, {usage}, 3},
        {{"set", "a=1", "b=2"}, {usage}, 3},
        {{"show", "allservers"}, {"No configurables have been set."}, 1},
        {{"set", "edge 1#monitor=2"}, {"For server 'edge_1', configuration variable 'monitor' set to '2'"}, 1},
        {{"set", "dm.grep.maxrevs=5"}, {"For server 'any', configuration variable 'dm.grep.maxrevs' set to '5'"}, 1},
        {{"show", "allservers"}, {"any: dm.grep.maxrevs = 5", "edge_1: monitor = 2"}, 1},
        {{"show", "edge_1"}, {"edge_1: monitor = 2"}, 1},
        {{"show", "nosuchserver"}, {"No configurables have been set for server 'nosuchserver'."}, 1},
                 // clang-format on
             });
    auto c = s.Client();
    RunResult r = c->Run("user-configure", {{"tag", ""}}, {"show", "allservers"});
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(r.records[1].Value("Type"), "configure");
    EXPECT_EQ(r.records[1].Value("ServerName"), "edge_1");
    EXPECT_EQ(r.records[1].Value("Name"), "monitor");
    EXPECT_EQ(r.records[1].Value("Value"), "2");
    r = c->Run("user-configure", {{"tag", ""}}, {"set", "edge_1#monitor=3"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("Action"), "set");
    EXPECT_EQ(r.records[0].Value("ServerName"), "edge_1");
    EXPECT_EQ(r.records[0].Value("Value"), "3");
    EXPECT_TRUE(r.messages.empty()) << r.Describe();

    // A tunable nobody set: one line with its value.
    r = c->Run("user-configure", {}, {"show", "dm.grep.maxcontext"});
    ASSERT_EQ(r.texts.size(), 1u) << r.Describe();
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"dm.grep.maxcontext:1000 (default)"}));
}

// The sources "show" names on a server started with "-v" items and "-f",
// with a server id and its db.server row.
TEST(Configure, ShowSources) {
    GateServer s;
    {
        Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
        DmrServer row;
        row.SVid.Set("srv1");
        row.SVname.Set("edgeA");
        row.SVservices = 0x903;
        PutRow(dm, TBL_SERVER, row);
    }
    std::ofstream(s.root.Path("server.id")) << "srv1";
    s.Set("monitor", "1");
    s.Set("dm.grep.maxrevs", "7");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-f", "-L", "log", "-v", "minClientMessage=hello,dm.keys.hide=1"}))
        << srv.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(srv.Port()));
    RunResult r = c.Run("user-configure", {}, {"show"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.texts.size(), 1u) << r.Describe();
    std::vector<std::string> lines = Lines(r);
    const std::string port = "127.0.0.1:" + std::to_string(srv.Port());
    for (const std::string &want : std::vector<std::string>{
             // clang-format off
             "Q9ROOT=" + s.root.Dir() + " (-r)",
             "Q9PORT=" + port + " (-p)",
             std::string("Q9LOG=log (-L)"),
             std::string("Q9NAME=edgeA (serverid)"),
             std::string("minClientMessage=hello (-v)"),
             std::string("monitor=1 (configure)"),
             std::string("threadingmode=single (-f)"),
             std::string("dm.keys.hide: 1 (-v)"),
             std::string("dm.grep.maxrevs: 7 (configure)"),
             std::string("serverid=srv1 (serverid)"),
             // clang-format on
         })
        EXPECT_TRUE(HasLine(lines, want)) << want << " in:\n" << r.texts[0];
    EXPECT_EQ(lines.back(), "serverid=srv1 (serverid)");

    r = c.Run("user-configure", {}, {"show", "Q9PORT"});
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"Q9PORT=" + port + " (-p)", "Q9PORT=1666 (default)"}));
    r = c.Run("user-configure", {}, {"show", "monitor"});
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"monitor=1 (configure)", "monitor=0 (default)"}));

    c.End();
    TestClient t;
    t.ProtocolVars().emplace_back("tag", "");
    ASSERT_TRUE(t.Connect(srv.Port()));
    r = t.Run("user-configure", {}, {"show"});
    ASSERT_TRUE(r.texts.empty()) << r.Describe();
    struct Want {
        const char *type, *name, *value;
    } wants[] = {
        {"option(-v)", "minClientMessage", "hello"},
        {"option", "L", "log"},
        {"configure", "monitor", "1"},
        {"serverid", "Q9NAME", "edgeA"},
        {"option", "f", "true"},
        {"tunable (-v)", "dm.keys.hide", "1"},
        {"tunable (configure)", "dm.grep.maxrevs", "7"},
        {"serverid", "serverid", "srv1"},
    };
    for (const Want &w : wants) {
        const TaggedRecord *rec = FindRecord(r, w.type, w.name);
        ASSERT_NE(rec, nullptr) << w.type << " " << w.name << ": " << r.Describe();
        EXPECT_EQ(rec->Value("Value"), w.value) << w.type << " " << w.name;
    }
    srv.Stop();
}

// A set in one connection is what the next command of the running server
// (a new worker, which reloads its settings) goes by.
TEST(Configure, SeenAfterReloadInRunningServer) {
    GateServer s;
    s.PutUser("boss");
    s.PutUser("lister");
    s.PutProtections({{"boss", "super", "//..."}, {"lister", "list", "//..."}});
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", "log"})) << srv.Why();
    TestClient lister;
    ASSERT_TRUE(lister.Connect(srv.Port()));
    RunResult r = lister.Run("user-keys", {{"user", "lister"}});
    EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
    TestClient boss;
    ASSERT_TRUE(boss.Connect(srv.Port()));
    r = boss.Run("user-configure", {{"user", "boss"}}, {"set", "dm.keys.hide=1"});
    EXPECT_EQ(Texts(r), std::vector<std::string>{"For server 'any', configuration variable 'dm.keys.hide' set to '1'"});
    TestClient later;
    ASSERT_TRUE(later.Connect(srv.Port()));
    r = later.Run("user-keys", {{"user", "lister"}});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.Describe();
    EXPECT_EQ(srv.Stop(), 0);
}

// A list user may apply the six per-process memory tunables to this
// server; everything that stores a row needs super.
TEST(Configure, ListUserOnlyActsOnThisProcess) {
    GateServer s;
    s.PutUser("lister");
    s.PutUser("boss");
    s.PutProtections({{"lister", "list", "//..."}, {"boss", "super", "//..."}});
    const char refused[] = "You don't have permission for this operation.";
    RunSteps(s,
             {
                 // clang-format off
        {{"set", "cmd.memory.poolfree=1"}, {"For server 'any', configuration variable 'cmd.memory.poolfree' set to '1'"}, 1},
        {{"unset", "cmd.memory.poolfree"}, {"For server 'any', configuration variable 'cmd.memory.poolfree' removed."}, 1},
        {{"set", "other#cmd.memory.poolfree=1"}, {refused}, 3},
        {{"set", "cmd.memory.poolfreeX=1"}, {refused}, 3},
        {{"set", "sys.memory.poolfree=1"}, {refused}, 3},
        {{"set", "monitor=1"}, {refused}, 3},
        {{"unset", "monitor"}, {refused}, 3},
        {{"show", "allservers"}, {refused}, 3},
                 // clang-format on
             },
             "lister");
    EXPECT_TRUE(ConfigRows(s).empty());
    RunSteps(s,
             {
                 // clang-format off
        {{"set", "other#cmd.memory.poolfree=1"}, {"For server 'other', configuration variable 'cmd.memory.poolfree' set to '1'"}, 1},
                 // clang-format on
             },
             "boss");
    EXPECT_EQ(ConfigRows(s), (std::vector<std::string>{"other#cmd.memory.poolfree=1", "other#configurationVersion=1"}));
}

// "show env" lists the server's options as given, "show undoc" every
// tunable with its value.
TEST(Configure, ShowEnvAndUndoc) {
    GateServer s;
    auto c = s.Client();
    RunResult r = c->Run("user-configure", {}, {"show", "env"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> texts = Texts(r);
    ASSERT_GE(texts.size(), 3u) << r.Describe();
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
              (std::vector<std::string>{"-r='" + s.root.Dir() + "'", "-i=''", "-L='" + s.root.Path("log") + "'"}));
    r = c->Run("user-configure", {}, {"show", "undoc"});
    std::vector<std::string> lines = Lines(r);
    EXPECT_TRUE(HasLine(lines, "dm.grep.maxcontext: 1000")) << r.Describe();
    EXPECT_TRUE(HasLine(lines, "cmd.memory.flushpool: 0")) << r.Describe();
}
