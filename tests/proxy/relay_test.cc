// A fixed script run against the real q9d directly and through q9p in
// front of another one gives the same messages, except for what the proxy
// adds: "proxy" 9 in the protocol, its lines of info and the "flush1"
// window halved. A workspace synced through the proxy equals the one the
// files were submitted from.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// The place of the sync in the script.
constexpr size_t SyncRun = 4;

struct Side {
    ScratchDir ws1{"q9pxws1"}, ws2{"q9pxws2"};
    TestClient c1, c2;
    std::vector<RunResult> runs;
};

const std::set<std::string> Volatile = {"func2",         "serverDate", "serverUptime", "peerAddress", "clientAddress",
                                        "serverAddress", "serverRoot", "clientCwd",    "sndbuf",      "rcvbuf"};

std::string Mask(const Side &s, const std::string &root, const std::string &name, std::string v) {
    if (Volatile.count(name)) return "*";
    for (auto [from, to] : {std::pair{s.ws1.Dir(), "WS1"}, std::pair{s.ws2.Dir(), "WS2"}, std::pair{root, "ROOT"}})
        for (size_t at = v.find(from); at != std::string::npos; at = v.find(from)) v.replace(at, from.size(), to);
    for (char ch : v)
        if ((unsigned char)ch < 0x20 && ch != '\n' && ch != '\t') return "<binary " + std::to_string(v.size()) + ">";
    static const std::regex date(R"(\d{4}/\d\d/\d\d( \d\d:\d\d:\d\d)?)");
    v = std::regex_replace(v, date, "DATE");
    static const std::regex timeName("(time|date|Date|Update|Access)");
    if (std::regex_search(name, timeName) && !v.empty() && v.find_first_not_of("0123456789") == std::string::npos)
        return "T";
    return v;
}

std::vector<std::string> Shown(const Side &s, const std::string &root, const RunResult &r, bool proxied) {
    std::vector<std::string> out;
    for (const WireMsg &m : r.received) {
        if (m.func == "flush1" || m.func == "flush2" || m.func == "compress1" || m.func == "compress2") continue;
        std::string line = m.func;
        for (const auto &[n, v] : m.vars) {
            if (n == "func") continue;
            if (proxied && m.func == "protocol" && n == "proxy") continue;
            // The server names the archive to the proxy, for its cache.
            if (proxied && m.func == "client-SendFile" && (n == "depotName" || n == "lbrType" || n == "lbrRev"))
                continue;
            line += " " + n + "=" + Mask(s, root, n, v);
        }
        out.push_back(line);
    }
    return out;
}

void Script(Side &s, int port) {
    ASSERT_TRUE(s.c1.Connect(port));
    ASSERT_TRUE(s.c2.Connect(port));
    std::string why;
    s.runs.push_back(s.c1.Run("user-info"));
    ASSERT_TRUE(pxtest::MakeWorkspace(s.c1, "one", s.ws1.Dir(), &why)) << why;
    s.runs.push_back(s.c1.Run("user-client", {}, {"-o"}));
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        std::string name = "f" + std::to_string(i) + ".txt";
        std::string body;
        for (int line = 0; line <= i * 40; ++line) body += "line " + std::to_string(line) + " of " + name + "\n";
        s.ws1.Write(name, body);
        files.push_back(name);
    }
    s.runs.push_back(s.c1.Run("user-add", {}, files));
    s.runs.push_back(s.c1.Run("user-submit", {}, {"-d", "twenty"}));
    ASSERT_TRUE(pxtest::MakeWorkspace(s.c2, "two", s.ws2.Dir(), &why)) << why;
    s.runs.push_back(s.c2.Run("user-sync"));
    s.runs.push_back(s.c2.Run("user-print", {}, {"//depot/f3.txt"}));
    s.runs.push_back(s.c2.Run("user-files", {}, {"//depot/..."}));
    s.runs.push_back(s.c2.Run("user-describe", {}, {"-s", "1"}));
    s.runs.push_back(s.c2.Run("user-submit", {}, {"-d", "nothing"}));
}

TEST(Relay, ScriptGivesTheSameMessagesDirectAndThroughTheProxy) {
    ScratchDir directRoot("q9pxroot");
    kit::ServerProcess direct;
    ASSERT_TRUE(direct.Start(directRoot.Dir(), {"-L", "log"})) << direct.Why();
    pxtest::Pair pair;
    std::string why;
    ASSERT_TRUE(pair.Start(&why)) << why;

    Side d, p;
    Script(d, direct.Port());
    Script(p, pair.proxy.Port());
    ASSERT_EQ(d.runs.size(), p.runs.size());
    for (size_t i = 0; i < d.runs.size(); ++i) {
        ASSERT_TRUE(d.runs[i].Released()) << i << ": " << d.runs[i].Describe();
        ASSERT_TRUE(p.runs[i].Released()) << i << ": " << p.runs[i].Describe();
    }
    EXPECT_EQ(d.runs.back().WorstSeverity(), 3) << "the last command fails";

    // The protocol the client sees carries the proxy level.
    const std::string *level = p.c1.ServerVar("proxy");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(*level, "9");
    EXPECT_EQ(d.c1.ServerVar("proxy"), nullptr);

    // info: the server's fields, and the proxy's besides.
    ASSERT_EQ(p.runs[0].records.size(), 0u);
    EXPECT_TRUE(p.runs[0].HasMessage("Proxy version: Q9P/")) << p.runs[0].AllText();
    EXPECT_FALSE(d.runs[0].HasMessage("Proxy version:"));
    auto heads = [](const RunResult &r, bool dropProxy) {
        std::vector<std::string> out;
        for (const kit::ClientMessage &m : r.messages) {
            std::string t = m.Text();
            if (dropProxy && t.rfind("Proxy ", 0) == 0) continue;
            out.push_back(t.substr(0, t.find(':')));
        }
        return out;
    };
    EXPECT_EQ(heads(d.runs[0], false), heads(p.runs[0], true));
    EXPECT_TRUE(p.runs[0].HasMessage("Proxy address: ")) << p.runs[0].AllText();

    for (size_t i = 1; i < d.runs.size(); ++i) {
        if (i == SyncRun) continue;
        std::vector<std::string> a = Shown(d, directRoot.Dir(), d.runs[i], false);
        std::vector<std::string> b = Shown(p, pair.root.Dir(), p.runs[i], true);
        EXPECT_EQ(a, b) << "command " << i;
    }
    // The sync's files come as the answers of the proxy's faults (under
    // the server's fault handle, in their own order): the same messages
    // reach the user, and the same files the workspace.
    auto lines = [](const RunResult &r) {
        std::multiset<std::string> out;
        for (const kit::ClientMessage &m : r.messages) out.insert(m.Text());
        return out;
    };
    std::multiset<std::string> ds, ps;
    for (const std::string &l : lines(d.runs[SyncRun])) ds.insert(l.substr(0, l.find(" - ")));
    for (const std::string &l : lines(p.runs[SyncRun])) ps.insert(l.substr(0, l.find(" - ")));
    EXPECT_EQ(ds, ps);
    EXPECT_EQ(ds.size(), 20u);
    EXPECT_EQ(p.runs[SyncRun].clientErrors, std::vector<std::string>{});

    // The window towards the client is half the server's.
    std::vector<long> dh, ph;
    for (size_t i = 0; i < d.runs.size(); ++i) {
        for (const WireMsg &m : d.runs[i].received)
            if (m.func == "flush1" && m.Get("himark")) dh.push_back(std::stol(*m.Get("himark")));
        for (const WireMsg &m : p.runs[i].received)
            if (m.func == "flush1" && m.Get("himark")) ph.push_back(std::stol(*m.Get("himark")));
    }
    ASSERT_FALSE(ph.empty());
    std::set<long> directMarks(dh.begin(), dh.end());
    for (long h : ph) {
        bool halved = false;
        for (long full : directMarks) halved = halved || h == std::lround(full * 0.5) || (full == 0 && h == 0);
        EXPECT_TRUE(halved) << h;
    }

    // The synced workspace equals the submitted one.
    std::string diff;
    EXPECT_EQ(RunShell("diff -r '" + p.ws1.Dir() + "' '" + p.ws2.Dir() + "' 2>&1", &diff), 0) << diff;
}

TEST(Relay, TaggedInfoCarriesTheProxyFields) {
    pxtest::Pair pair;
    std::string why;
    ASSERT_TRUE(pair.Start(&why)) << why;
    TestClient c;
    ASSERT_TRUE(pair.ConnectProxy(c));
    RunResult r = c.Run("user-info", {{"tag", ""}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const kit::TaggedRecord &rec = r.records[0];
    EXPECT_EQ(rec.Value("proxyVersion").rfind("Q9P/", 0), 0u) << rec.Value("proxyVersion");
    EXPECT_NE(rec.Value("proxyVersion").find(" ("), std::string::npos);
    EXPECT_EQ(rec.Value("proxyAddress"), "127.0.0.1:" + std::to_string(pair.proxy.Port()));
    EXPECT_EQ(rec.Value("proxyRoot"), pair.cache.Dir());
    EXPECT_EQ(rec.Get("proxyEncryption"), nullptr);
    EXPECT_EQ(rec.Get("proxyCertExpires"), nullptr);
    EXPECT_NE(rec.Get("serverVersion"), nullptr);
}

}   // namespace
