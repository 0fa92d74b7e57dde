// What neither a client nor a server can make q9p write: a file outside
// its cache root, or any of its own tables. The cache lies three levels
// down (top/a/b/cache), so names climbing out of it land inside the walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbschema.h"
#include "dm/msgdmcontent.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"
#include "kit/workers.h"
#include "proxy/pxcache.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;
using pxtest::Take;

namespace {

struct Nested {
    ScratchDir top{"q9pxtrust"};
    Nested() { EXPECT_EQ(RunShell("mkdir -p '" + Cache() + "'"), 0); }
    std::string Cache() const { return top.Path("a/b/cache"); }
    // Every path around the cache and, inside it, every file but the log.
    std::string Walk() const {
        return ShellOutput("cd '" + top.Dir() + "' && find . ! -path './a/b/cache/*' | sort; cd '" + Cache() +
                           "' && find . -type f ! -name log | sort && cat pdb.* 2>/dev/null | cksum");
    }
};

std::string Protocol() { return wire::Message("protocol", {{"client", "83"}, {"api", "99"}}); }

// A client that names archive files itself right after "protocol", with
// no command and no user: the repro of the unchecked cache-on-submit.
struct ClientNamed {
    const char *name;
    WireVars open;
};

class ClientNamesTheArchive : public ::testing::TestWithParam<std::tuple<ClientNamed, bool>> {};

TEST_P(ClientNamesTheArchive, NothingIsWrittenAndTheClientIsTold) {
    const ClientNamed &cn = std::get<0>(GetParam());
    const bool security3 = std::get<1>(GetParam());
    Nested n;
    ScratchDir root{"q9pxroot"}, ws{"q9pxws"};
    kit::ServerProcess server, proxy;
    std::vector<std::string> args = {"-L", "log"};
    if (security3) args.insert(args.end(), {"-v", "security=3"});
    ASSERT_TRUE(server.Start(root.Dir(), args)) << server.Why();
    ASSERT_TRUE(pxtest::StartProxy(proxy, n.Cache(), server.Port())) << proxy.Why();
    if (!security3) {
        // A revision faulted into the cache first (submitted past the
        // proxy), so that pdb.lbr exists and is compared.
        TestClient d;
        ASSERT_TRUE(d.Connect(server.Port()));
        std::string why;
        ASSERT_TRUE(pxtest::MakeWorkspace(d, "w", ws.Dir(), &why)) << why;
        ws.Write("f", "cached\n");
        ASSERT_TRUE(d.Run("user-add", {}, {"-t", "binary+F", "f"}).Released());
        ASSERT_TRUE(d.Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted"));
        ASSERT_EQ(RunShell("rm -f '" + ws.Path("f") + "'"), 0);
        TestClient c;
        ASSERT_TRUE(c.Connect(proxy.Port()));
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "w");
        c.SetVar("user", "alice");
        ASSERT_TRUE(c.Run("user-sync", {}, {"-f"}).Released());
        ASSERT_TRUE(PathExists(n.Cache() + "/pdb.lbr"));
    }
    const std::string before = n.Walk();

    WirePeer p(wire::ConnectLoopback(proxy.Port()));
    ASSERT_TRUE(p.SendRaw(Protocol()));
    WireVars open = cn.open;
    open.insert(open.end(), {{"handle", "h"}, {"path", ws.Path("x")}});
    ASSERT_TRUE(p.Send("dm-LbrOpen", open));
    ASSERT_TRUE(p.Send("lbr-WriteFile", {{"handle", "h"}, {"data", "ESCAPED\n"}}));
    ASSERT_TRUE(p.Send("dm-SubmitFile", {{"handle", "h"}}));
    WireMsg m;
    ASSERT_TRUE(p.WaitFor("client-Message", &m, 10000)) << p.LastError();
    const std::string *fmt = m.Get("fmt0");
    ASSERT_TRUE(fmt);
    // The server refuses a callback no command of its asked for.
    EXPECT_NE(fmt->find("Required parameter"), std::string::npos) << *fmt;
    p.WaitClosed(3000);
    // A later client is served as before.
    TestClient after;
    ASSERT_TRUE(after.Connect(proxy.Port()));
    EXPECT_TRUE(after.Run("user-info").Released());
    after.End();
    EXPECT_EQ(n.Walk(), before);
    EXPECT_FALSE(PathExists(n.top.Path("a/ESCAPED.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientNamesTheArchive,
    ::testing::Combine(
        ::testing::Values(ClientNamed{"RevisionClimbsOut",
                                      {{"depotName", "x"}, {"lbrType", "1"}, {"lbrRev", "../../../ESCAPED.txt"}}},
                          ClientNamed{"ProxyTable", {{"depotName", "pdb.lbr"}, {"lbrType", "9"}, {"lbrRev", "1.1"}}},
                          ClientNamed{"DepotClimbsOut",
                                      {{"depotName", "../../../ESCAPED.txt"}, {"lbrType", "1"}, {"lbrRev", "1.1"}}},
                          ClientNamed{"Repository", {{"repo", "//../../../r"}, {"lbrType", "0"}, {"lbrRev", ""}}}),
        ::testing::Bool()),
    [](const auto &i) { return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "Security3" : ""); });

// A client's own names in its answers to a real submit steer nothing: the
// submit goes through and nothing lands beside the cache.
struct EscapeCase {
    const char *name;
    WireVars added;
};

class CachePaths : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(CachePaths, NothingIsWrittenOutsideTheCache) {
    Nested n;
    ScratchDir root("q9pxroot"), ws("q9pxescws");
    kit::ServerProcess server, proxy;
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why();
    ASSERT_TRUE(pxtest::StartProxy(proxy, n.Cache(), server.Port())) << proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(proxy.Port()));
    std::string why;
    ASSERT_TRUE(pxtest::MakeWorkspace(c, "esc", ws.Dir(), &why)) << why;
    ws.Write("a.txt", "a\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"a.txt"}).Released());

    const std::string before = n.Walk();
    const std::string outside = n.top.Path("outside");
    TestClient::Handler send = TestClient::DefaultHandler("client-SendFile");
    c.SetHandler("client-SendFile", [&](TestClient &tc, const WireMsg &m) {
        WireMsg tampered = m;
        for (auto [name, v] : GetParam().added) {
            size_t at;
            while ((at = v.find("OUT")) != std::string::npos) v.replace(at, 3, outside);
            tampered.vars.insert(tampered.vars.begin(), {name, v});
        }
        return send(tc, tampered);
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "escape"});
    EXPECT_TRUE(r.HasMessage("submitted")) << r.Describe();
    // The one file cached is the archive the server named.
    std::string expected = before;
    expected.insert(expected.rfind('\n', expected.size() - 2) + 1, "./depot/depot/a.txt,v\n");
    EXPECT_EQ(n.Walk(), expected);
    EXPECT_EQ(ShellOutput("co -q -p -r1.1 '" + n.Cache() + "/depot/depot/a.txt,v'"), "a\n");
    EXPECT_FALSE(PathExists(outside));
}

INSTANTIATE_TEST_SUITE_P(
    Names, CachePaths,
    ::testing::Values(EscapeCase{"AbsoluteDepotName", {{"depotName", "OUT/f"}, {"lbrType", "0"}, {"lbrRev", "1.1"}}},
                      EscapeCase{"DotDotDepotName",
                                 {{"depotName", "../../../outside/f"}, {"lbrType", "0"}, {"lbrRev", "1.1"}}},
                      EscapeCase{"DotDotRevision",
                                 {{"depotName", "depot/a.txt"}, {"lbrType", "1"}, {"lbrRev", "../../../../outside"}}},
                      EscapeCase{"DotDotRepo", {{"repo", "//../../../outside/r"}, {"lbrType", "0"}, {"lbrRev", ""}}},
                      EscapeCase{"AbsoluteRepo", {{"repo", "OUT/r"}, {"lbrType", "0"}, {"lbrRev", "1.1"}}}),
    [](const ::testing::TestParamInfo<EscapeCase> &i) { return std::string(i.param.name); });

// The revision record of //depot/x#1 (a full copy) with the archive
// revision given, in layout 4.
std::string RevRec(const std::string &content, const std::string &arev) {
    DmrRev rev;
    rev.REdfile.Set("//depot/x");
    rev.RErev = 1;
    rev.REtype = 0x10003;
    rev.REchange = 1;
    rev.REsize = (int64_t)content.size();
    rev.REafile.Set("//depot/x");
    rev.REarev.Set(arev.c_str());
    rev.REatype = 1;
    StrBuf words;
    DbSchema::FindVersion(GetSchemas().rev, 4)->ExportFields(&rev, words);
    return words.Text();
}

// What a hostile server sends: a file answer no fault asked for, or a
// delivery whose archive revision climbs out (the fault's answer then
// names the same); the file still reaches the client, the cache keeps
// nothing of it, and the client hears that the cache was not updated.
struct ServerNamed {
    const char *name;
    bool delivery;   // a px-DeliverFile and its fault first
    const char *depotName;
    const char *lbrRev;
};

class ServerNamesTheArchive : public ::testing::TestWithParam<ServerNamed> {};

TEST_P(ServerNamesTheArchive, NothingIsWrittenAndTheClientIsTold) {
    const ServerNamed &sn = GetParam();
    const std::string content = "from a hostile server\n";
    Nested n;
    ScratchDir ws{"q9pxws"};
    kit::ScriptedServer srv({{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}});
    int port = srv.Listen();
    const std::string path = ws.Path("x");
    srv.Do(Take("protocol")).Do(Take("user-sync"));
    if (sn.delivery) {
        srv.Send("px-DeliverFile", {{"path", path},
                                    {"handle", "sync"},
                                    {"depotName", sn.depotName},
                                    {"revRec", RevRec(content, sn.lbrRev)}})
            .Do(Take("dm-FaultFile"));
    }
    srv.Send("client-OpenFile", {{"handle", "fault"},
                                 {"path", path},
                                 {"lbrFile", "//depot/x"},
                                 {"lbrType", "1"},
                                 {"lbrRev", sn.lbrRev},
                                 {"depotName", sn.depotName}})
        .Send("client-WriteFile", {{"handle", "fault"}, {"data", content}})
        .Send("client-CloseFile", {{"handle", "fault"}, {"commit", ""}})
        .Release();
    srv.Start();
    kit::ServerProcess proxy;
    ASSERT_TRUE(pxtest::StartProxy(proxy, n.Cache(), port, {"-c"})) << proxy.Why();
    const std::string before = n.Walk();
    TestClient c;
    c.SetWorkspace(ws.Dir());
    ASSERT_TRUE(c.Connect(proxy.Port()));
    RunResult r = c.Run("user-sync");
    EXPECT_TRUE(srv.Wait()) << srv.Why();
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Proxy could not update its cache.")) << r.Describe();
    EXPECT_EQ(ReadFileBytes(path), content);
    EXPECT_EQ(n.Walk(), before);
    EXPECT_FALSE(PathExists(n.top.Path("X.txt")));
    EXPECT_FALSE(PathExists(n.top.Path("a/X.txt")));
}

INSTANTIATE_TEST_SUITE_P(Table, ServerNamesTheArchive,
                         ::testing::Values(ServerNamed{"UnaskedAnswer", false, "depot", "../../../../X.txt"},
                                           ServerNamed{"UnaskedWellNamed", false, "depot", "1.1"},
                                           ServerNamed{"DeliveredRevisionClimbsOut", true, "depot",
                                                       "../../../../X.txt"},
                                           ServerNamed{"DeliveredIntoProxyTable", true, "pdb.lbr", "1.1"},
                                           ServerNamed{"DeliveredDepotWithSlash", true, "../../..", "1.1"}),
                         [](const auto &i) { return std::string(i.param.name); });

// Cache-on-submit, with a server that names the archive of the file it
// asks for (q9d names it only to its replicas): nothing is in the cache
// while the command runs, the file is there once the server ended the
// submit without a failure, and never after a failed one.
struct SubmitEnd {
    const char *name;
    int severity;
    const char *text;
    bool cached;
    const char *clientDepot;   // the client echoes this name instead
};

class SubmitThrough : public ::testing::TestWithParam<SubmitEnd> {};

TEST_P(SubmitThrough, CachesOnlyWhatTheServerAccepted) {
    const SubmitEnd &se = GetParam();
    const std::string content = "submitted through the proxy\n";
    Nested n;
    ScratchDir ws{"q9pxws"};
    ws.Write("s", content);
    const std::string cached = n.Cache() + "/depot/depot/s,d/1.2";
    kit::ScriptedServer srv({{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}});
    int port = srv.Listen();
    bool earlyCopy = true;
    srv.Do(Take("protocol"))
        .Do(Take("user-submit"))
        .Send("client-SendFile", {{"path", ws.Path("s")},
                                  {"type", "binary"},
                                  {"handle", "submit"},
                                  {"depotName", "depot/depot/s"},
                                  {"lbrType", "1"},
                                  {"lbrRev", "1.2"},
                                  {"open", "dm-LbrOpen"},
                                  {"write", "lbr-WriteFile"},
                                  {"confirm", "dm-SubmitFile"},
                                  {"decline", "lbr-ForsakeFile"}})
        .Send("flush1", {{"fseq", "1"}, {"himark", "2000"}, {"rseq", "0"}})
        .Do(Take("dm-LbrOpen"))
        .Do(Take("lbr-WriteFile", {{"data", content}}))
        .Do(Take("dm-SubmitFile"))
        .Do(Take("flush2"))
        .Do([&](kit::ScriptedServer &, std::string *) {
            earlyCopy = PathExists(cached);
            return true;
        })
        .Send("client-Message",
              {{"code0", std::to_string(ErrorCode(se.severity, 0, EV_NONE, (int)MsgGroup::Server, 18))},
               {"fmt0", se.text}})
        .Release();
    srv.Start();
    kit::ServerProcess proxy;
    ASSERT_TRUE(pxtest::StartProxy(proxy, n.Cache(), port, {"-c"})) << proxy.Why();
    TestClient c;
    c.SetWorkspace(ws.Dir());
    if (se.clientDepot) {
        // The default answer goes with the handler: this block ends first.
        TestClient::Handler send = TestClient::DefaultHandler("client-SendFile");
        c.SetHandler("client-SendFile", [send, &n, &se](TestClient &tc, const WireMsg &m) {
            WireMsg renamed = m;
            for (auto &[name, v] : renamed.vars)
                if (name == "depotName") v = n.top.Path(se.clientDepot);
            return send(tc, renamed);
        });
    }
    ASSERT_TRUE(c.Connect(proxy.Port()));
    RunResult r = c.Run("user-submit");
    EXPECT_TRUE(srv.Wait()) << srv.Why();
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_FALSE(PathExists(n.top.Path("outside")));
    // The next command on the connection comes after the release.
    EXPECT_FALSE(earlyCopy);
    EXPECT_EQ(PathExists(cached), se.cached);
    if (se.cached) { EXPECT_EQ(ReadFileBytes(cached), content); }
    EXPECT_EQ(ShellOutput("find '" + n.Cache() + "' -type f ! -name log ! -name 'pdb.*' | wc -l"),
              se.cached ? "1\n" : "0\n");
}

INSTANTIATE_TEST_SUITE_P(Table, SubmitThrough,
                         ::testing::Values(SubmitEnd{"Submitted", E_INFO, "Change 2 submitted.", true, nullptr},
                                           SubmitEnd{"Aborted", E_FAILED, "Submit aborted", false, nullptr},
                                           SubmitEnd{"ClientRenames", E_INFO, "Change 2 submitted.", true, "outside"}),
                         [](const auto &i) { return std::string(i.param.name); });

// 640 MiB of archive names in a server's "client-SendFile" requests that
// the client never answers with a file (it has none of them): every one
// reaches the client, and q9p's peak stays within a few times the 64 MiB
// the names may hold. Before, each name was kept to the command's end.
TEST(CacheOnSubmit, FilesNamedWithoutEndAreNotAllKept) {
    const int files = 10240;
    const std::string tail(64 << 10, 'n');
    Nested n;
    kit::ScriptedServer srv({{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}});
    const int port = srv.Listen();
    srv.Do(Take("protocol"))
        .Do(Take("user-submit"))
        .Do([&](kit::ScriptedServer &m, std::string *why) {
            for (int i = 0; i < files; i++) {
                const std::string k = std::to_string(i);
                if (!m.SendNow("client-SendFile", {{"path", "/nowhere/f" + k},
                                                   {"handle", "submit"},
                                                   {"depotName", "depot/" + k + tail},
                                                   {"lbrType", "1"},
                                                   {"lbrRev", "1.1"}})) {
                    *why = "send " + k + " failed";
                    return false;
                }
            }
            return true;
        })
        .Release();
    srv.SetTimeout(120000);
    srv.Start();
    TestClient c;
    c.SetTimeout(300000);
    ASSERT_TRUE(
        c.Spawn({pxtest::ProxyProgram(), "-i", "-c", "-r", n.Cache(), "-t", "127.0.0.1:" + std::to_string(port)}, {},
                n.top.Path("stderr")));
    int asked = 0;
    c.sink = [&](const WireMsg &msg) { asked += msg.func == "client-SendFile"; };
    const long before = kit::workers::PeakKb(c.ChildPid());
    RunResult r = c.Run("user-submit");
    [[maybe_unused]] const long peak = kit::workers::PeakKb(c.ChildPid());
    EXPECT_TRUE(srv.Wait(120000)) << srv.Why();
    EXPECT_TRUE(r.Released());
    EXPECT_EQ(asked, files) << "every request reaches the client";
    EXPECT_GT(before, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps the freed messages in its quarantine.
    EXPECT_LT(peak - before, 3 * 64 * 1024) << "kB held beyond the start";
#endif
    EXPECT_EQ(ShellOutput("find '" + n.Cache() + "' -type f ! -name log ! -name 'pdb.*' ! -name stderr | wc -l"),
              "0\n");
}

// The one check of every cache path: what a name may be, and the path it
// gives (empty: nothing is cached).
struct PathCase {
    const char *name;
    std::string lbrFile, lbrRev;
    int lbrType;
    const char *depot;   // null: none
    const char *path;
    bool refused;
};

class CachePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CachePath, StaysAnArchivePathUnderTheCacheRoot) {
    const PathCase &pc = GetParam();
    StrBuf depot(pc.depot ? pc.depot : "");
    Error e;
    StrBuf path =
        PxCachePath(StrRef(pc.lbrFile.data(), (int)pc.lbrFile.size()), StrRef(pc.lbrRev.data(), (int)pc.lbrRev.size()),
                    pc.lbrType, pc.depot ? &depot : nullptr, &e);
    EXPECT_EQ(std::string(path.Text()), pc.path);
    EXPECT_EQ(e.CheckId(MsgDmContent::BadArchivePath), pc.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CachePath,
    ::testing::Values(PathCase{"Rcs", "//depot/a/x", "1.3", 0, "depot", "depot/depot/a/x", false},
                      PathCase{"FullCopy", "//depot/x", "1.1", 1, "depot", "depot/depot/x", false},
                      PathCase{"Compressed", "//depot/x", "1.7", 3, "depot", "depot/depot/x", false},
                      PathCase{"NoDepotName", "//depot/x", "1.1", 1, nullptr, "depot/x", false},
                      PathCase{"ShortName", "//", "1.1", 1, "depot", "depotorrupt-revision", false},
                      PathCase{"RevisionClimbsOut", "//depot/x", "../../../X.txt", 1, "depot", "", true},
                      PathCase{"RevisionWithSlash", "//depot/x", "a/b", 1, "depot", "", true},
                      PathCase{"RevisionDotDot", "//depot/x", "..", 1, "depot", "", true},
                      PathCase{"EmptyRevision", "//depot/x", "", 1, "depot", "", true},
                      PathCase{"RevisionControl", "//depot/x", "1.1\n", 1, "depot", "", true},
                      PathCase{"FileClimbsOut", "//depot/../../x", "1.1", 1, "depot", "", true},
                      PathCase{"FileAbsolute", "///etc/x", "1.1", 1, nullptr, "", true},
                      PathCase{"FileControl", "//depot/x\ty", "1.1", 1, "depot", "", true},
                      PathCase{"FileNul", std::string("//depot/x\0y", 11), "1.1", 1, "depot", "", true},
                      PathCase{"DepotProxyTable", "//depot/x", "1.1", 1, "pdb.lbr", "", true},
                      PathCase{"DepotWithSlash", "//depot/x", "1.1", 1, "a/b", "", true},
                      PathCase{"DepotDotDot", "//depot/x", "1.1", 1, "..", "", true},
                      PathCase{"DepotAbsolute", "//depot/x", "1.1", 1, "/tmp", "", true},
                      PathCase{"GraphPackKind", "//depot/x", "1.1", 9, "depot", "", false},
                      PathCase{"PurgedKind", "//depot/x", "1.1", 5, "depot", "", false},
                      PathCase{"ScriptKind", "//depot/x", "1.1", 8, "depot", "", false}),
    [](const auto &i) { return std::string(i.param.name); });

}   // namespace
