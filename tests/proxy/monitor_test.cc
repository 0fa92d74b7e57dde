// The monitor table and the listings of q9p -m and -l.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/wirepeer.h"
#include "lbr/lbrstatus.h"
#include "proxy/pxmonitor.h"
#include "tests/proxy/pxfixture.h"

namespace {

// Runs the proxy program as a listing command and compares its text with rows that reach the cache
// directory in two ways: from a live proxy whose command is held open by an unanswered flush, and
// from PxMonitor and LbrStatus objects inside the test process. The listing is a process of its
// own, so it shows only what was already written to the directory. It starts from "/", so the
// directory has to come from -r and not from where the test stands. Error output is captured too,
// so an expected empty listing also means that no complaint was printed.
std::string List(const std::string &cache, const std::string &flags, int *status = nullptr) {
    std::string out;
    int st = RunShell("cd / && " + pxtest::ProxyProgram() + " -r '" + cache + "' " + flags + " 2>&1", &out);
    if (status) *status = st;
    return out;
}

// The attribute lets the compiler check the arguments against the format; it sits on a separate
// declaration because GCC does not take it there on a definition.
std::string Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char *fmt, ...) {
    // vsnprintf cuts longer text at 1023 characters; the widest row built here, that of detail 3,
    // has about 150.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A command held in flight: the client withholds its acknowledgement of
// the server's flush, so the proxy's connection waits with its row.
struct InFlight {
    // The whole server script is queued before Start, and the port is known from Listen before the
    // proxy is pointed at it. ok ends true only when the proxy started and the server's flush got
    // through to the client.
    explicit InFlight(int level) {
        port = srv.Listen();
        srv.Send("flush1", {{"himark", "2000"}, {"fseq", "100"}, {"rseq", "0"}});
        // Reads past whatever else the proxy relays until the client's flush2 comes, so the
        // command cannot be released before the client lets go of it.
        srv.Do([](kit::ScriptedServer &s, std::string *) {
            WireMsg m;
            while (s.Peer().Receive(&m, 20000))
                if (m.func == "flush2") return true;
            return false;
        });
        srv.Release();
        srv.Start();
        ok = pxtest::StartProxy(proxy, cache.Dir(), port, {"-c", "-v", "proxy.monitor.level=" + std::to_string(level)});
        if (!ok) return;
        client = std::make_unique<WirePeer>(wire::ConnectLoopback(proxy.Port()));
        // Set before anything is sent, so that even the first flush stays unanswered.
        client->HoldFlush(true);
        client->Send("protocol", {{"client", "83"}});
        client->Send("user-sync", {{"client", "ws"}, {"user", "alice"}});
        ok = client->WaitFor("flush1", nullptr, 10000);
        std::string kids = ShellOutput("pgrep -P " + std::to_string(proxy.Pid()));
        // 0 means that no child was found, which the test checks before it uses the pid in an
        // expected row.
        worker = kids.empty() ? 0 : std::stoi(kids);
    }
    // The held flush has to be answered first: the script waits for flush2 before it releases, and
    // srv.Wait() waits for the script. There is no client when the proxy failed to start.
    ~InFlight() {
        if (client) {
            client->ReleaseFlush();
            client->WaitFor("release", nullptr, 10000);
        }
        srv.Wait();
    }
    // Members are destroyed in reverse order: the client goes before the proxy it talks to, and
    // the proxy before the cache directory it uses.
    kit::ScriptedServer srv;
    ScratchDir cache{"q9pxcache"};
    kit::ServerProcess proxy;
    std::unique_ptr<WirePeer> client;
    int port = 0, worker = 0;
    bool ok = false;
};

TEST(MonitorListing, ShowsACommandInFlightAtEachDetail) {
    InFlight f(2);
    ASSERT_TRUE(f.ok) << f.proxy.Output();
    ASSERT_GT(f.worker, 0);
    // Accepts zero to nine seconds, so a slow machine does not fail the match.
    std::string start = "00:00:0[0-9]";
    // regex_match has to cover the whole output, so a second row or a stray message fails as well
    // as a wrong column. The command sent as "user-sync" is listed as "sync".
    const std::regex detail1(Fmt("%8s %8s %-12s\n", "pid/thd", "start_tm", "func") + Fmt("%8d ", f.worker) + start +
                             Fmt(" %-12s\n", "sync"));
    std::string m1 = List(f.cache.Dir(), "-m1");
    EXPECT_TRUE(std::regex_match(m1, detail1)) << m1;
    // The elapsed time may pass a second between the two listings.
    std::string m = List(f.cache.Dir(), "-m");
    EXPECT_TRUE(std::regex_match(m, detail1)) << "-m alone is detail 1: " << m;
    std::string m2 = List(f.cache.Dir(), "-m2");
    std::string h2 = Fmt("%8s %-15s %8s %-12s %8s %8s %8s %8s\n", "pid/thd", "client_addr", "start_tm", "func",
                         "snd2clnt", "rcvfrmc", "snd2svr", "rcvfrms");
    // The counts are 0 although messages have already passed, because this proxy runs at monitor
    // level 2; the detail asked of the listing does not change what was recorded.
    EXPECT_TRUE(std::regex_match(m2, std::regex(h2 + Fmt("%8d %-15s ", f.worker, "127.0.0.1") + start +
                                                Fmt(" %-12s %8d %8d %8d %8d\n", "sync", 0, 0, 0, 0))))
        << m2;
    std::string m3 = List(f.cache.Dir(), "-m3");
    std::string h3 = Fmt("%8s %-15s %8s %-12s %8s %8s %8s %8s %8s %8s %8s %40s\n", "pid/thd", "client_addr", "start_tm",
                         "func", "faults", "faultsmb", "snd2clnt", "rcvfrmc", "snd2svr", "rcvfrms", "last_upd", "file");
    EXPECT_TRUE(std::regex_match(
        m3, std::regex(h3 + Fmt("%8d %-15s ", f.worker, "127.0.0.1") + start +
                       Fmt(" %-12s %8d %8d %8d %8d %8d %8d %8s %40s\n", "sync", 0, 0, 0, 0, 0, 0, "", ""))))
        << m3;
    // Details outside 1 to 3 print nothing, not even the header, and still exit with 0. st starts
    // at -1 so that the 0 has to come from the run.
    for (const char *none : {"-m0", "-m4"}) {
        int st = -1;
        EXPECT_EQ(List(f.cache.Dir(), none, &st), "") << none;
        EXPECT_EQ(st, 0) << none;
    }
}

// At level 3 a connection's row carries its message counts, refreshed on
// a later message of the client's once "proxy.monitor.interval" has
// passed: what went to and came from the client and the server by then.
// At level 3 a connection's row carries its message counts, refreshed on
// a later message of the client's once "proxy.monitor.interval" has
// passed: what went to and came from the client and the server by then.
TEST(MonitorListing, TrafficCountsOfEachDirection) {
    kit::ScriptedServer srv;
    const int port = srv.Listen();
    auto flushed = [](kit::ScriptedServer &s, std::string *) {
        WireMsg m;
        while (s.Peer().Receive(&m, 20000))
            if (m.func == "flush2") return true;
        return false;
    };
    srv.ExpectProtocol().Expect("user-sync");
    for (int i = 0; i < 7; i++) srv.Send("client-OutputInfo", {{"data", "line " + std::to_string(i)}});
    srv.Send("flush1", {{"himark", "2000"}, {"fseq", "100"}, {"rseq", "0"}});
    // The answer is expected ahead of flush2, the order in which the client sends them below.
    srv.Expect("dm-Answer").Do(flushed);
    srv.Send("flush1", {{"himark", "2000"}, {"fseq", "200"}, {"rseq", "0"}}).Do(flushed).Release();
    srv.Start();
    ScratchDir cache{"q9pxcache"};
    kit::ServerProcess proxy;
    ASSERT_TRUE(
        pxtest::StartProxy(proxy, cache.Dir(), port, {"-c", "-v", "proxy.monitor.level=3,proxy.monitor.interval=1"}))
        << proxy.Output();
    WirePeer client(wire::ConnectLoopback(proxy.Port()));
    client.HoldFlush(true);
    client.Send("protocol", {{"client", "83"}});
    client.Send("user-sync", {{"client", "ws"}, {"user", "alice"}});
    ASSERT_TRUE(client.WaitFor("flush1", nullptr, 10000)) << srv.Why() << proxy.Output();
    // The answer comes after the interval: it refreshes the row.
    usleep(1100000);
    client.Send("dm-Answer");
    client.ReleaseFlush();
    // The second flush is sent only after the server has received the answer, so by now the proxy
    // has handled the answer and refreshed the row. This flush stays held during the listing,
    // which keeps the command and its row in place.
    ASSERT_TRUE(client.WaitFor("flush1", nullptr, 10000)) << srv.Why() << proxy.Output();
    const std::string m2 = List(cache.Dir(), "-m2");
    client.ReleaseFlush();
    client.WaitFor("release", nullptr, 10000);
    EXPECT_TRUE(srv.Wait()) << srv.Why();
    std::smatch row;
    ASSERT_TRUE(std::regex_search(m2, row, std::regex(" sync +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+)\n"))) << m2;
    // Neither the client's first flush2 nor the server's second flush1 is in these counts, as both
    // come after the answer that refreshed the row.
    const int toClient = std::stoi(row[1]), fromClient = std::stoi(row[2]), toServer = std::stoi(row[3]),
              fromServer = std::stoi(row[4]);
    // The server's protocol, seven lines and its flush, relayed; the
    // client's protocol, command and answer, of which the answer is not
    // passed on yet when the row is written.
    EXPECT_EQ(toClient, 9) << m2;
    EXPECT_EQ(fromClient, 3) << m2;
    EXPECT_EQ(toServer, 2) << m2;
    EXPECT_EQ(fromServer, 9) << m2;
}

// A command is in flight here just as in the listing test above, so the empty output is due to the
// level and not to an idle proxy.
TEST(MonitorListing, LevelZeroWritesNothing) {
    InFlight f(0);
    ASSERT_TRUE(f.ok) << f.proxy.Output();
    int st = -1;
    EXPECT_EQ(List(f.cache.Dir(), "-m1", &st), "");
    EXPECT_EQ(st, 0);
}

// Rows written here, in a directory of the test's own, as a connection
// process writes them.
struct Table : ::testing::Test {
    ScratchDir dir{"q9pxmon"};
    std::string was;
    // PxMonitor and LbrStatus are given no directory in these tests, so the working directory
    // decides where their tables go; List is then pointed at the same place with -r.
    void SetUp() override {
        char cwd[4096];
        was = getcwd(cwd, sizeof cwd) ? cwd : "/";
        ASSERT_EQ(chdir(dir.Dir().c_str()), 0);
    }
    // The working directory belongs to the whole process, so it is put back before the scratch
    // directory goes. The "!" quiets GCC's unused-result warning, which a plain cast to void does
    // not.
    void TearDown() override { (void)!chdir(was.c_str()); }
};

TEST_F(Table, ALongFileShowsItsLastFortyCharacters) {
    PxMonitor mon(2);
    Error e;
    mon.Open(&e);
    mon.StartCommand(getpid(), StrRef("10.1.2.3"), StrRef("user-print"), time(nullptr), &e);
    // One character over the limit, the shortest path that has to be cut: the leading "/" is
    // dropped and "..." is put before the remaining 40.
    std::string path = "/" + std::string(20, 'a') + "/" + std::string(19, 'b');   // 41 characters
    ASSERT_EQ(path.size(), 41u);
    mon.StartFile(StrRef(path.c_str()), &e);
    ASSERT_FALSE(e.Test());
    std::string m3 = List(dir.Dir(), "-m3");
    EXPECT_NE(m3.find(" ..." + path.substr(1)), std::string::npos) << m3;
    EXPECT_NE(m3.find("print"), std::string::npos);
    EXPECT_EQ(m3.find("user-print"), std::string::npos);
    // Ending the file clears its name but leaves the command's row; only EndCommand below removes
    // the row, and with it the header.
    mon.EndFile(&e);
    m3 = List(dir.Dir(), "-m3");
    EXPECT_EQ(m3.find("..."), std::string::npos) << m3;
    mon.EndCommand(getpid(), &e);
    EXPECT_EQ(List(dir.Dir(), "-m3"), "");
}

TEST_F(Table, LevelOneWritesOnlyForFilesOfAStartedCommand) {
    PxMonitor mon(1);
    Error e;
    mon.Open(&e);
    // With no command started, both calls have no row to change; they must neither fail nor create
    // one.
    mon.EndFile(&e);
    mon.UpdateTraffic(1, 2, 3, 4, 5, 6, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(List(dir.Dir(), "-m1"), "") << "nothing before a command";
    mon.StartCommand(getpid(), StrRef("10.1.2.3"), StrRef("user-sync"), time(nullptr), &e);
    EXPECT_EQ(List(dir.Dir(), "-m1"), "") << "level 1 only remembers the command";
    // The row appears only now, under the command name remembered from StartCommand.
    mon.StartFile(StrRef("//depot/a"), &e);
    EXPECT_NE(List(dir.Dir(), "-m1").find("sync"), std::string::npos);
}

TEST_F(Table, TransferListingAndSummary) {
    int st = -1;
    // Unlike the monitor listing, the summary prints its line even when there is nothing to count.
    EXPECT_EQ(List(dir.Dir(), "-l -s", &st), "File transfers: 0 active/0 total, bytes: 0 active/0 total.\n");
    EXPECT_EQ(st, 0);
    LbrStatus status(1);
    Error e;
    for (int i = 0; i < 3; ++i) {
        LbrStatusEntry en;
        en.file.Set(StrRef(("//depot/big" + std::to_string(i)).c_str()));
        en.rev.Set("1.1");
        en.type = 0;
        // 3221225472 bytes is too large for a signed 32-bit number, and the total of three,
        // 9663676416, for an unsigned one too, so a narrowed sum would show in the summary.
        en.size = 3LL << 30;
        status.Request(en, &e);
        // All three transfers are requested but only the first is made active; it counts in the
        // total as well, giving 1 active of 3.
        if (i == 0) status.Do(LS_ACTIVE, en, &e);
        ASSERT_FALSE(e.Test());
    }
    EXPECT_EQ(List(dir.Dir(), "-l -s"),
              "File transfers: 1 active/3 total, bytes: 3221225472 active/9663676416 total.\n");
    std::string rows = List(dir.Dir(), "-l");
    int lines = 0;
    // Three line ends for three transfers: this listing has no header line.
    for (char ch : rows) lines += ch == '\n';
    EXPECT_EQ(lines, 3) << rows;
    EXPECT_NE(rows.find("//depot/big1 1.1"), std::string::npos) << rows;
}

}   // namespace
