// Structured logs written by the real q9d, read back with outside parsers
// (Python's csv module, jq, xmllint), by a client whose user name, program
// and version hold ",", '"' and line feeds; the server events of a TCP
// server; no rotation lock at all when no log is configured (strace).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmloggable.h"
#include "kit/errortext.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The checker: every form parsed by its outside parser, each entry's
// value count against the field-name lists, and the decoded client
// values. Prints "ok <entries>" or the first problems.
const char checker[] = R"PY(
import csv, json, subprocess, sys, urllib.parse
root, counts, user, version, prog = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
counts = {int(k): v for k, v in counts.items()}
bad = []
def dec(v): return urllib.parse.unquote(v)
rows = list(csv.reader(open(root + "/all.csv", newline="")))
cmd_types = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 17, 18}
seen_user = 0
for r in rows:
    t = int(r[0])
    if t != 10 and len(r) != counts[t]: bad.append("csv count %d: %r" % (t, r))
    if t in cmd_types:
        if dec(r[6]) not in (user, "tester") or dec(r[11]) != version or dec(r[10]) != prog:
            bad.append("csv user/version %r" % r[5:13])
        seen_user += dec(r[6]) == user
if seen_user == 0: bad.append("no csv entry with the client's values")
if not any("%2C" in v for r in rows for v in r): bad.append("no %2C")
if not any("%0A" in v for r in rows for v in r): bad.append("no %0A")
js = open(root + "/all.json").read().splitlines()
p = subprocess.run(["jq", "-c", "."], input="\n".join(js) + "\n", capture_output=True, text=True)
if p.returncode != 0: bad.append("jq: " + p.stderr)
objs = [json.loads(l) for l in p.stdout.splitlines()]
for o in objs:
    if len(o) != counts[int(o["f_eventtype"])] and o["f_eventtype"] != "10": bad.append("json count %r" % o)
if not any(dec(o.get("f_user", "")) == user and dec(o.get("f_version", "")) == version for o in objs):
    bad.append("no json entry with the client's values")
xs = open(root + "/all.xml").read().splitlines()
for l in xs:
    p = subprocess.run(["xmllint", "--noout", "-"], input=l, capture_output=True, text=True)
    if p.returncode != 0: bad.append("xmllint: %s: %s" % (l[:120], p.stderr))
jn = open(root + "/all.jnl").read().splitlines()
for l in jn:
    if not (l.startswith("JNL:@") and l.endswith("@")): bad.append("jnl form " + l[:80])
    vals = l[5:-1].split("@ @")
    if len(vals) != counts[int(vals[0])]: bad.append("jnl count %r" % vals)
tx = open(root + "/all.txt").read().splitlines()
for n, l in [("json", js), ("xml", xs), ("jnl", jn), ("txt", tx)]:
    if len(l) != len(rows): bad.append("%s has %d entries, csv %d" % (n, len(l), len(rows)))
print("ok %d" % len(rows) if not bad else "\n".join(bad[:10]))
)PY";

struct SlogQ9d : FormServer {
    std::vector<std::pair<std::string, std::string>> config;

    void Configure() override {
        const char *forms[] = {"csv", "json", "xml", "jnl", "txt"};
        for (int i = 0; i < 5; ++i) {
            std::string n = std::to_string(i + 1);
            Config("any", ("serverlog.file." + n).c_str(), (std::string("all.") + forms[i]).c_str());
            Config("any", ("serverlog.events." + n).c_str(), "all");
        }
        for (auto &kv : config) Config("any", kv.first.c_str(), kv.second.c_str());
        std::string script = root.Write("nope.sh", "#!/bin/sh\necho 'no, \"never\"'\nexit 1\n");
        chmod(script.c_str(), 0755);
        WithDm([&](Dm &dm) {
            DbArray rows(*GetSchemas().trigger);
            DmrTrigger r;
            r.TRname.Set("t1");
            r.TRtrigger = 21;
            r.TRdfile.Set("pre-user-branch");
            r.TRaction.Set((script + " %args%").c_str());
            Error e;
            rows.Put(&r, &e);
            dm.PutTriggerTable(rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }

    std::string Counts() {
        std::string j = "{";
        for (int t = 0; t < LE_COUNT; ++t)
            j += (t ? ", \"" : "\"") + std::to_string(t) + "\": " + std::to_string(ServerLogFieldCount(t));
        return j + "}";
    }
};

}   // namespace

TEST_F(SlogQ9d, EveryFormParsesWithHostileClientValues) {
    const std::string user = "bo,b\"q\nx", version = "1,\"2\"\n3", prog = "p@r'g:%";
    c.SetVar("user", user);
    c.SetVar("version", version);
    c.SetVar("prog", prog);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(c.Run("user-info").Released());
        EXPECT_TRUE(c.Run("user-branch", {}, {"-o", "b,1\nx"}).Released());
        EXPECT_TRUE(c.Run("user-nosuch", {}, {"a", "b"}).Released());
        EXPECT_TRUE(c.Run("user-files", {}, {"//nowhere/..."}).Released());
    }
    // A user the gate lets through, so that the trigger runs.
    c.SetVar("user", "tester");
    EXPECT_TRUE(c.Run("user-branch", {}, {"-o", "b,1\nx"}).Released());
    c.End();
    c.WaitChild();
    std::string script = root.Write("check.py", checker);
    std::string q = "'" + Counts() + "'";
    auto quoted = [](const std::string &s) {
        std::string out = "'";
        for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return out + "'";
    };
    std::string out = ShellOutput("python3 " + script + " " + root.Dir() + " " + q + " " + quoted(user) + " " +
                                  quoted(version) + " " + quoted(prog) + " 2>&1");
    EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;

    std::string csv = root.Read("all.csv");
    // Every kind of request-side entry the commands make is there.
    std::set<int> types;
    for (const auto &l : Lines(csv)) types.insert(std::stoi(l.substr(0, l.find(','))));
    for (int t : {0, 2, 3, 4, 11}) EXPECT_TRUE(types.count(t)) << "type " << t << "\n" << csv;
    // The trigger's start, its failure with its own text, and the error the
    // client saw, each with its value encoded.
    EXPECT_NE(csv.find(",1," + root.Path("nope.sh") + " -o b%2C1%0Ax\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",3,no%2C %22never%22\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",error,7,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",user-branch,"), std::string::npos);
    EXPECT_NE(csv.find(",-o:b%2C1%0Ax\n"), std::string::npos) << "arguments joined with each one encoded";
}

TEST_F(SlogQ9d, HiddenPasswordArgumentsAndClientNames) {
    c.SetVar("client", "my ws");
    EXPECT_TRUE(c.Run("user-passwd", {}, {"secret1", "secret2"}).Released());
    EXPECT_TRUE(c.Run("user-info").Released());
    // Ten long arguments: the first three, the count of those left out,
    // and the last, within 4096 bytes.
    std::vector<std::string> ten;
    for (char ch = 'a'; ch <= 'j'; ++ch) ten.push_back(std::string(1000, ch));
    EXPECT_TRUE(c.Run("user-dirs", {}, ten).Released());
    c.End();
    c.WaitChild();
    std::string csv = root.Read("all.csv");
    EXPECT_EQ(csv.find("secret"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",user-passwd,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",(hidden)"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",my_ws,user-info,"), std::string::npos) << csv;
    const std::string joined = ten[0] + ":" + ten[1] + ":" + ten[2] + ":(6):" + ten[9] + "\n";
    EXPECT_NE(csv.find(",user-dirs,unknown,q9test,1.0," + joined), std::string::npos) << csv.substr(0, 2000);
    // The "-i" mode logs no start-up.
    EXPECT_EQ(csv.find(",startup\n"), std::string::npos);
}

// Start-up and shutdown of a TCP server, and the configuration command's
// checks of "serverlog." values through the real server.
TEST(SlogServerEvents, StartupAndShutdown) {
    ScratchDir root("q9slogev");
    std::string out;
    ASSERT_EQ(
        RunShell(DefaultServerProgram() + " -r " + root.Dir() + " -c 'set any#serverlog.file.1=events.csv' 2>&1", &out),
        0)
        << out;
    // A counter numbers the rotated files: the server seeds it from the
    // files present.
    ASSERT_EQ(RunShell(DefaultServerProgram() + " -r " + root.Dir() + " -c 'set any#serverlog.counter.1=eventlog' 2>&1",
                       &out),
              0)
        << out;
    root.Write("events-1.csv", "x\n");
    root.Write("events-2.csv", "x\n");
    ServerProcess s;
    ASSERT_TRUE(s.Start(root.Dir(), {"-L", root.Path("log")})) << s.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.Port()));
    EXPECT_TRUE(c.Run("user-info").Released());
    c.End();
    s.Stop(15);
    {
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        Error e;
        EXPECT_EQ(dm.GetCounterInt(StrRef("eventlog"), 0, &e), 3);
    }
    std::vector<std::string> codes;
    for (const auto &l : Lines(root.Read("events.csv"))) {
        size_t p = l.rfind(',');
        size_t q = l.rfind(',', p - 1);
        codes.push_back(l.substr(q + 1));
    }
    ASSERT_GE(codes.size(), 2u) << root.Read("events.csv");
    EXPECT_EQ(codes.front(), "3,startup");
    EXPECT_EQ(codes.back(), "4,shutdown");

    // A maintenance operation is an event; a verification with the logs
    // turned off is none.
    RunShell(DefaultServerProgram() + " -r " + root.Dir() + " -xu >/dev/null 2>&1");
    RunShell(DefaultServerProgram() + " -r " + root.Dir() + " -xv >/dev/null 2>&1");
    auto lines = Lines(root.Read("events.csv"));
    ASSERT_EQ(lines.size(), codes.size() + 1) << root.Read("events.csv");
    EXPECT_EQ(lines.back().substr(lines.back().size() - 5), ",2,xu");
}

// With no log configured no event takes the rotation lock (nor any other
// lock of its own); with one configured each event does.
TEST(SlogFastPath, NoRotationLockWithoutLogs) {
    if (RunShell("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    struct Case {
        bool configured;
        bool expectLock;
    } cases[] = {{false, false}, {true, true}};
    for (const auto &cs : cases) {
        ScratchDir root("q9slogfp");
        if (cs.configured) {
            std::string out;
            ASSERT_EQ(RunShell(DefaultServerProgram() + " -r " + root.Dir() +
                                   " -c 'set any#serverlog.file.1=commands.csv' 2>&1",
                               &out),
                      0)
                << out;
        }
        std::string trace = root.Path("trace");
        TestClient c;
        ASSERT_TRUE(c.Spawn({"/usr/bin/strace", "-f", "-o", trace, "-e", "trace=openat,flock", DefaultServerProgram(),
                             "-r", root.Dir(), "-i", "-L", root.Path("log")},
                            {"TZ=UTC"}, root.Path("stderr")));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.Run("user-info").Released());
        c.End();
        c.WaitChild(30000);
        std::string t = ReadFileBytes(trace);
        ASSERT_FALSE(t.empty()) << root.Read("stderr");
        bool opened = t.find("meta/logrotate") != std::string::npos;
        EXPECT_EQ(opened, cs.expectLock) << (cs.configured ? "configured" : "not configured");
        if (cs.expectLock) {
            EXPECT_NE(t.find("LOCK_SH"), std::string::npos);
            EXPECT_FALSE(root.Read("commands.csv").empty());
        }
    }
}

namespace {

// A depot, an audit log and a French translation of one message.
struct SlogAuditQ9d : FormServer {
    ScratchDir ws{"q9slogws"};
    int unknownCode = 0;

    void Configure() override {
        Depot("depot", 0);
        Config("any", "serverlog.file.1", "audit.csv");
        Config("any", "serverlog.events.1", "audit, audit-size");
        Config("any", "serverlog.file.2", "errors.csv");
        Config("any", "serverlog.events.2", "errors-all");
        DmrMessage m;
        m.MSlang.Set("fr");
        m.MSid = unknownCode;
        m.MSmsg.Set("Commande inconnue.");
        PutRow(TBL_MESSAGE, &m);
    }
    void SetUp() override {
        // The code of "Unknown command." as a client receives it.
        TestClient probe;
        ASSERT_TRUE(probe.SpawnServer(root.Dir(), {}, {}, root.Path("stderr")));
        RunResult r = probe.Run("user-nosuch");
        ASSERT_FALSE(r.messages.empty() || r.messages[0].lines.empty()) << r.Describe();
        unknownCode = (int)r.messages[0].lines[0].code;
        probe.End();
        probe.WaitChild();
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
    }
};

}   // namespace

TEST_F(SlogAuditQ9d, DeliveriesAreAuditedWithTheFileEncoded) {
    ws.Write("a,b.txt", "alpha\n");
    ASSERT_LT(c.Run("user-add", {}, {"a,b.txt"}).WorstSeverity(), 2);
    RunResult s = c.Run("user-submit", {}, {"-d", "one"});
    ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    RunResult r = c.Run("user-sync", {}, {"-f", "//depot/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    c.End();
    c.WaitChild();
    std::string audit = root.Read("audit.csv");
    std::vector<std::string> six, eighteen;
    for (const auto &l : Lines(audit)) (l.rfind("6,", 0) == 0 ? six : eighteen).push_back(l);
    ASSERT_FALSE(six.empty()) << audit;
    ASSERT_EQ(six.size(), eighteen.size()) << "each access is logged as both kinds\n" << audit;
    EXPECT_NE(six.back().find(",user-sync,"), std::string::npos) << six.back();
    EXPECT_NE(six.back().find(",sync,//depot/a%2Cb.txt,#1"), std::string::npos) << six.back();
    EXPECT_NE(eighteen.back().find(",sync,//depot/a%2Cb.txt,#1,6"), std::string::npos) << eighteen.back();
}

TEST_F(SlogAuditQ9d, TranslatedFormatsReachTheClientAndTheLog) {
    RunResult fr = c.Run("user-nosuch", {{"language", "fr"}});
    ASSERT_FALSE(fr.messages.empty() || fr.messages[0].lines.empty()) << fr.Describe();
    EXPECT_EQ(fr.messages[0].lines[0].lfmt, "Commande inconnue.") << fr.Describe();
    const WireMsg *sent = fr.Find("client-Message");
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->Get("lfmt0")) << fr.Describe();
    RunResult plain = c.Run("user-nosuch");
    ASSERT_FALSE(plain.messages.empty() || plain.messages[0].lines.empty());
    EXPECT_EQ(plain.messages[0].lines[0].lfmt, "") << "no language, no translation";
    c.End();
    c.WaitChild();
    std::string errors = root.Read("errors.csv");
    EXPECT_NE(errors.find(",Commande inconnue.\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find(",Unknown command."), std::string::npos) << errors;
}

// With tracking on, a command's end writes its resource usage (type 7)
// with the command's fields, as many values as the type names.
TEST(SlogTracking, UsageEntryAtTheEndOfACommand) {
    ScratchDir root("q9slogtrk");
    std::string out;
    ASSERT_EQ(
        RunShell(DefaultServerProgram() + " -r " + root.Dir() + " -c 'set any#serverlog.file.1=track.csv' 2>&1", &out),
        0)
        << out;
    TestClient c;
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-v", "track=1"}, {}, root.Path("stderr")));
    EXPECT_TRUE(c.Run("user-info").Released());
    c.End();
    c.WaitChild();
    std::vector<std::string> usage;
    for (const auto &l : Lines(root.Read("track.csv")))
        if (l.rfind("7,", 0) == 0) usage.push_back(l);
    ASSERT_FALSE(usage.empty()) << root.Read("track.csv") << root.Read("stderr");
    int commas = 0;
    for (char ch : usage[0]) commas += ch == ',';
    EXPECT_EQ(commas + 1, ServerLogFieldCount(7)) << usage[0];
    EXPECT_NE(usage[0].find(",user-info,"), std::string::npos) << usage[0];
    EXPECT_NE(usage[0].find(",usage,"), std::string::npos) << usage[0];
}

// At track level 1, where every use is reported, a command's end writes
// one db entry (type 9) per table it used, each with the type's field
// count; a table only an earlier command of the connection used has none.
TEST(SlogTracking, TableEntriesForTheTablesACommandUsed) {
    ScratchDir root("q9slogdb");
    std::string out;
    ASSERT_EQ(
        RunShell(DefaultServerProgram() + " -r " + root.Dir() + " -c 'set any#serverlog.file.1=track.csv' 2>&1", &out),
        0)
        << out;
    TestClient c;
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-v", "track=1"}, {}, root.Path("stderr")));
    EXPECT_TRUE(c.Run("user-counter", {}, {"n1", "7"}).Released());
    EXPECT_TRUE(c.Run("user-info").Released());
    c.End();
    c.WaitChild();
    std::map<std::string, std::set<std::string>> tablesOf;   // command -> tables
    for (const auto &l : Lines(root.Read("track.csv"))) {
        if (l.rfind("9,", 0) != 0) continue;
        std::vector<std::string> f;
        std::stringstream in(l);
        for (std::string v; std::getline(in, v, ',');) f.push_back(v);
        ASSERT_EQ((int)f.size(), ServerLogFieldCount(9)) << l;
        EXPECT_EQ(f[13], "db") << l;
        EXPECT_EQ(f[14].rfind("db.", 0), 0u) << l;
        for (size_t i = 15; i < f.size(); ++i)
            EXPECT_TRUE(!f[i].empty() && f[i].find_first_not_of("0123456789") == std::string::npos) << l;
        tablesOf[f[8]].insert(f[14]);
    }
    std::string all = root.Read("track.csv");
    ASSERT_TRUE(tablesOf.count("user-counter")) << all;
    EXPECT_TRUE(tablesOf["user-counter"].count("db.counters")) << all;
    EXPECT_TRUE(tablesOf["user-info"].count("db.user")) << all;
    EXPECT_FALSE(tablesOf["user-info"].count("db.counters")) << all;
}

// The track text of the server log, built one level below the track
// level: at level 1 every command's connection and table lines are there,
// at level 3 a small command passes no byte or row threshold, and without
// tracking nothing is written.
TEST(TrackText, ServerLogLinesByLevel) {
    struct Case {
        const char *level;
        bool rpc, tables;
    } cases[] = {{"1", true, true}, {"3", false, false}, {"0", false, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.level);
        ScratchDir root("q9track");
        TestClient c;
        ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-v", std::string("track=") + k.level}, {}, root.Path("stderr")));
        EXPECT_TRUE(c.Run("user-counter", {}, {"n1", "7"}).Released());
        EXPECT_TRUE(c.Run("user-info").Released());
        c.End();
        c.WaitChild();
        const std::string log = root.Read("stderr");
        EXPECT_EQ(log.find("--- rpc msgs/size in+out ") != std::string::npos, k.rpc) << log;
        EXPECT_EQ(log.find("--- rpc himarks fwd/rev ") != std::string::npos, k.rpc) << log;
        EXPECT_EQ(log.find("\tdb.counters\n\t gets 0 puts 1 ") != std::string::npos, k.tables) << log;
        // A table the command did not use is never listed.
        EXPECT_EQ(log.find("\tdb.label\n"), std::string::npos) << log;
    }
}
