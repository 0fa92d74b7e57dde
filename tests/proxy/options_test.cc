// The q9p program: its one-shot modes, the cache directory, -i, what a
// start clears, the stop and the hang-up, and TLS on both of its sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// Puts s between single quotes so that the shell takes it as one word: a b becomes 'a b'. Nothing
// inside is escaped, so s must not hold a single quote itself.
std::string Q(const std::string &s) { return "'" + s + "'"; }

TEST(OneShot, CredentialToolsMakeWhatOpensslReads) {
    ScratchDir ssl("q9pxssl");
    chmod(ssl.Dir().c_str(), 0700);
    std::string out;
    // The command runs from /, so a relative path to the program or to the credentials directory
    // would not resolve against the test's own directory.
    ASSERT_EQ(RunShell("cd / && Q9SSLDIR=" + Q(ssl.Dir()) + " " + pxtest::ProxyProgram() + " -Gc 2>&1", &out), 0)
        << out;
    std::string cert = ssl.Path("certificate.txt");
    std::string end = ShellOutput("openssl x509 -noout -enddate -in " + Q(cert));
    ASSERT_EQ(end.rfind("notAfter=", 0), 0u) << end;
    // "notAfter=" is nine characters, so this keeps the text from there up to the line's end, the
    // bare date. The proxy's report is compared with the same string further down.
    end = end.substr(9, end.find('\n') - 9);

    std::string fp;
    ASSERT_EQ(RunShell("cd / && Q9SSLDIR=" + Q(ssl.Dir()) + " " + pxtest::ProxyProgram() + " -Gf 2>&1", &fp), 0) << fp;
    // The fingerprint is worked out a second time with openssl, as SHA-1 over the public key in
    // DER form. A digest of the whole certificate would not match.
    std::string dgst = ShellOutput("openssl x509 -in " + Q(cert) +
                                   " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1");
    // openssl prints the digest after the last space of its line. Forty hex digits are a full
    // SHA-1, and the count also leaves out the newline.
    std::string hex = dgst.substr(dgst.rfind(' ') + 1, 40);
    std::string pairs;
    // Turns the digits into upper-case pairs with colons between them: ab12 becomes AB:12.
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i) pairs += ":";
        pairs += (char)toupper((unsigned char)hex[i]);
        pairs += (char)toupper((unsigned char)hex[i + 1]);
    }
    EXPECT_NE(fp.find(pairs), std::string::npos) << fp << " vs " << pairs;

    // A TLS proxy reports the same expiry, and its encryption, in info.
    ScratchDir root("q9pxroot"), cache("q9pxcache");
    kit::ServerProcess server, proxy;
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why();
    // The prefix puts TLS on the proxy's listening side. The server was started without one, so in
    // this test just the client's half of the path is encrypted.
    proxy.portPrefix = "ssl:";
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), server.Port(), {}, {"Q9SSLDIR=" + ssl.Dir()})) << proxy.Why();
    TestClient c;
    // The client speaks through openssl s_client, which carries the TLS. -quiet keeps session and
    // certificate details out of the stream, where they would be read as protocol, and stderr goes
    // to a file for the same reason.
    ASSERT_TRUE(
        c.Spawn({"/usr/bin/openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(proxy.Port())}, {},
                cache.Path("s_client.err")));
    RunResult r = c.Run("user-proxy", {}, {"info"});
    EXPECT_TRUE(r.HasMessage("Proxy cert expires: " + end)) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Proxy encryption: ")) << r.AllText();
    RunResult info = c.Run("user-info", {{"tag", ""}});
    ASSERT_EQ(info.records.size(), 1u) << info.Describe();
    EXPECT_EQ(info.records[0].Value("proxyCertExpires"), end);
    // The encryption in use depends on the TLS libraries on the machine, so the test asks that
    // something is reported and not what.
    EXPECT_NE(info.records[0].Value("proxyEncryption"), "");
}

// One run of the program. args goes into the shell command unquoted, so it may hold several words.
// Each string in output must occur somewhere in stdout and stderr taken together, and an empty
// list leaves the exit status as the one check.
struct RunCase {
    const char *name;
    std::string args;
    // An exit status has eight bits, so a program that returns -1 shows up here as 255.
    int status;
    std::vector<std::string> output;
};

class Runs : public ::testing::TestWithParam<RunCase> {};

// Each row gets a fresh credentials directory, so -Gc finds no earlier files in it. Input comes
// from /dev/null: a mode that read it would meet the end of file and not wait for a terminal.
TEST_P(Runs, ExitAsTheyShould) {
    ScratchDir ssl("q9pxssl");
    chmod(ssl.Dir().c_str(), 0700);
    std::string out;
    int st = RunShell(
        "cd / && Q9SSLDIR=" + Q(ssl.Dir()) + " " + pxtest::ProxyProgram() + " " + GetParam().args + " 2>&1 </dev/null",
        &out);
    EXPECT_EQ(st, GetParam().status) << out;
    for (const std::string &s : GetParam().output) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
}

// Added to the one-shot modes to show that they finish without entering the cache directory.
// Alone, the same option ends the program with the chdir error.
const std::string Missing = "-r /nonexistent/q9pcache";

// The last argument names each test after its row. gtest wants those names unique and made of
// letters, digits and underscores, so a new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(
    Table, Runs,
    ::testing::Values(RunCase{"UnknownCredentialCommand", "-Gx", 255, {"Unknown command.  Try 'q9 help' for info."}},
                      RunCase{"MissingCacheDirectory",
                              Missing,
                              255,
                              {"chdir: /nonexistent/q9pcache",
                               "Proxy Cache directory (set with $Q9PCACHE or -r flag) invalid."}},
                      RunCase{"UsageWithoutCache", "-h " + Missing, 0, {"Usage:", "    Proxy monitoring options:"}},
                      RunCase{"VersionWithoutCache", "-V " + Missing, 0, {"Q9P/"}},
                      RunCase{"CredentialsWithoutCache", "-Gc " + Missing, 0, {}},
                      RunCase{"LongOption", "--verbose", 255, {"Usage: q9p -h for usage."}},
                      RunCase{"UsageShowsTheStatIntervalDefault", "-h", 0, {"in seconds (default 0)"}}),
    [](const ::testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

TEST(Environment, SetsWhatTheCommandLineDoesNot) {
    ScratchDir cache("q9pxcache");
    std::string prog = pxtest::ProxyProgram();
    std::string out;
    // Q9POPTIONS holds further options; the command line's value wins.
    EXPECT_EQ(RunShell("cd / && Q9POPTIONS='-V' " + prog + " -r /nonexistent 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Q9P/"), std::string::npos) << out;
    // Had the value from Q9POPTIONS won, the start would have failed on /nonexistent with status
    // 255. Status 0 shows that the later -r replaced it.
    EXPECT_EQ(RunShell("cd / && Q9POPTIONS='-r /nonexistent' " + prog + " -r " + Q(cache.Dir()) + " -m1 2>&1", &out), 0)
        << out;
    EXPECT_EQ(out, "");
    // Q9PCACHE names the cache directory when -r does not.
    EXPECT_EQ(RunShell("cd / && Q9PCACHE=/nonexistent " + prog + " -m1 2>&1", &out), 255) << out;
    EXPECT_NE(out.find("chdir: /nonexistent"), std::string::npos) << out;
    EXPECT_EQ(RunShell("cd / && Q9PCACHE=" + Q(cache.Dir()) + " " + prog + " -l -s 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "File transfers: 0 active/0 total, bytes: 0 active/0 total.\n");
    // Words after the options are ignored, and so is every option after them.
    EXPECT_EQ(RunShell("cd / && " + prog + " -r " + Q(cache.Dir()) + " -l -s extra -Gx 2>&1", &out), 0) << out;
}

TEST(Inetd, ServesOneConnectionAndKeepsTheTables) {
    ScratchDir root("q9pxroot"), cache("q9pxcache");
    kit::ServerProcess server;
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why();
    // Both files are put in place before the proxy starts, so that finding them afterwards says
    // something about what the start leaves alone.
    cache.Write("pdb.lbr", "");
    cache.Write("pdb.monitor", "");
    TestClient c;
    // The proxy is the client's child process and has no port of its own to connect to. Its stderr
    // goes to a file so that it cannot mix with the protocol.
    ASSERT_TRUE(
        c.Spawn({pxtest::ProxyProgram(), "-i", "-r", cache.Dir(), "-t", "127.0.0.1:" + std::to_string(server.Port())},
                {}, cache.Path("stderr")));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.HasMessage("Proxy version: Q9P/")) << r.Describe();
    // The client's side ends before the wait, because the child is expected to exit once its one
    // connection is over.
    c.End();
    int st = c.WaitChild();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(PathExists(cache.Path("pdb.lbr")));
    EXPECT_TRUE(PathExists(cache.Path("pdb.monitor")));

    // A listening start removes them.
    kit::ServerProcess proxy;
    // The same cache directory is used again with both files just seen in it, so their absence
    // afterwards is the work of this start.
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), server.Port())) << proxy.Why();
    EXPECT_FALSE(PathExists(cache.Path("pdb.lbr")));
    EXPECT_FALSE(PathExists(cache.Path("pdb.monitor")));
}

// A connection killed while it filled the cache leaves its new files
// under their temporary names ("tmp.PID.N" beside each); a listening
// start removes those whose writer is gone and that are older than it,
// and leaves cached revisions, a live writer's files and other names.
TEST(Start, RemovesTheTemporaryFilesOfAKilledFill) {
    ScratchDir cache("q9pxcache");
    // Above the most ids the kernel hands out (2^22): no process takes it
    // while the test runs, as a freed id can be (other tests take ids).
    const std::string gone = std::to_string((1 << 22) + 17), live = std::to_string((int)getpid());
    struct Left {
        std::string name;
        int ago;   // seconds before the test's clock reading it was last written
        bool kept;
    };
    // A file is expected to go when its writer is gone and its time is past. The kept rows each
    // break a condition: a live writer, a time after the start, or a name that is not tmp.PID.N,
    // such as tmp.x.1, which has no number in the PID's place.
    const std::vector<Left> files = {
        {"depot/depot/a/b.bin,d/tmp." + gone + ".3", 3600, false},
        {"depot/depot/a/tmp." + gone + ".0", 3600, false},   // an RCS archive's
        {"depot/depot/a/tmp." + live + ".1", 2, true},       // this process wrote it
        // Written by this process too, its time set back as a fill gives a
        // file its revision's time before the rename.
        {"depot/depot/a/tmp." + live + ".5", 86400 * 365, true},
        {"depot/depot/a/tmp." + gone + ".2", -3600, true},
        {"depot/depot/a/b.bin,d/1.1", 3600, true},
        {"depot/depot/a/x.txt,v", 3600, true},
        {"depot/depot/a/tmp.x.1", 3600, true},
    };
    // Making the deepest directory with -p makes depot/depot/a too, so each path in the table has
    // its parent.
    ASSERT_EQ(RunShell("mkdir -p " + Q(cache.Path("depot/depot/a/b.bin,d"))), 0);
    const time_t now = time(nullptr);
    for (const Left &f : files) {
        cache.Write(f.name, "partial");
        // The times are set after the write, which would itself reset them to the present. A
        // negative ago lies in the future: -3600 gives now + 3600, newer than the proxy's start.
        struct timespec times[2] = {{now - f.ago, 0}, {now - f.ago, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, cache.Path(f.name).c_str(), times, 0), 0) << f.name;
    }
    kit::ServerProcess proxy;
    // No client connects here, so the target, port 1, need not answer. The checks follow at once,
    // so the clearing has to be complete by the time StartProxy returns.
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), 1)) << proxy.Why();
    for (const Left &f : files) EXPECT_EQ(PathExists(cache.Path(f.name)), f.kept) << f.name;
}

// -p with -i listens after all: several connections at once, quiet, no
// start line, and the tables stay.
TEST(Inetd, WithAPortListensAndStaysQuiet) {
    ScratchDir root("q9pxroot"), cache("q9pxcache");
    kit::ServerProcess server;
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why();
    cache.Write("pdb.lbr", "");
    cache.Write("pdb.monitor", "");
    kit::ServerProcess proxy;
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), server.Port(), {"-i", "-v", "server=1"})) << proxy.Why();
    TestClient held, second;
    ASSERT_TRUE(held.Connect(proxy.Port()));
    // A finished command shows that the first connection is really being served before the second
    // one is opened.
    ASSERT_TRUE(held.Run("user-info").Released());
    // The first connection stays open while the second is served.
    ASSERT_TRUE(second.Connect(proxy.Port()));
    RunResult r = second.Run("user-info");
    EXPECT_TRUE(r.HasMessage("Proxy version: Q9P/")) << r.Describe();
    // The held connection is used once more after the second was served, which shows both alive at
    // the same time and not one queued behind the other.
    EXPECT_TRUE(held.Run("user-info").Released());
    EXPECT_TRUE(PathExists(cache.Path("pdb.lbr")));
    EXPECT_TRUE(PathExists(cache.Path("pdb.monitor")));
    // The proxy is stopped before its output and log are searched, so that a late start line could
    // not slip past the checks.
    int st = proxy.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(proxy.Output().find("Varnholt Proxy"), std::string::npos) << proxy.Output();
    EXPECT_EQ(ReadFileBytes(cache.Path("log")).find("proxy starting"), std::string::npos)
        << ReadFileBytes(cache.Path("log"));
}

// -d: the command returns at once with status 0 and a detached proxy serves.
TEST(Daemon, TheParentReturnsAndTheProxyServes) {
    ScratchDir root("q9pxroot"), cache("q9pxcache");
    kit::ServerProcess server;
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why();
    int port = 0;
    int st = kit::OnFreePort(
        [&](int p) {
            // The port is handed in for the attempt and kept here, because the search for the
            // listener and the client's connection need it later.
            port = p;
            // All three standard streams are redirected, so the detached proxy does not hold the
            // test's own streams open after the command has returned.
            return RunShell("cd / && " + pxtest::ProxyProgram() + " -d -r " + Q(cache.Dir()) + " -L log -p 127.0.0.1:" +
                            std::to_string(p) + " -t 127.0.0.1:" + std::to_string(server.Port()) + " >" +
                            Q(cache.Path("out")) + " 2>&1 </dev/null");
        },
        [&] { return ReadFileBytes(cache.Path("out")) + ReadFileBytes(cache.Path("log")); });
    EXPECT_EQ(st, 0) << ReadFileBytes(cache.Path("out"));
    int pid = 0;
    // The process that was started has already exited, so the proxy's pid is found through its
    // listening port. The loop allows 200 tries of 50 ms, about ten seconds.
    for (int i = 0; i < 200 && pid == 0; ++i) {
        std::string line;
        RunShell("ss -ltnpH 'sport = :" + std::to_string(port) + "' 2>/dev/null", &line);
        size_t at = line.find("pid=");
        // Skips the four characters of "pid=", and atoi stops at the first character that is no
        // digit: pid=1234,fd=3 gives 1234.
        if (at != std::string::npos) pid = atoi(line.c_str() + at + 4);
        else usleep(50000);
    }
    // This must stop the test when no pid was found: kill with pid 0 further down would signal the
    // test's own process group.
    ASSERT_GT(pid, 0) << "nothing listens on " << port;
    ASSERT_TRUE(kit::ListensOn(pid, port));
    TestClient c;
    ASSERT_TRUE(c.Connect(port));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.HasMessage("Proxy version: Q9P/")) << r.Describe();
    c.End();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    bool gone = false;
    // The proxy is not the test's child, so it cannot be waited for. Signal 0 delivers nothing and
    // fails once the process no longer exists; the loop gives it about fifteen seconds.
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = kill(pid, 0) != 0;
        if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone) << "the detached proxy did not stop";
}

TEST(Signals, TermStopsTheProxyAndItsConnections) {
    pxtest::Pair pair;
    std::string why;
    ASSERT_TRUE(pair.Start(&why)) << why;
    TestClient c;
    ASSERT_TRUE(pair.ConnectProxy(c));
    ASSERT_TRUE(c.Run("user-info").Released());
    // Read before the stop, because the number is needed for pgrep after the process has gone.
    int leader = pair.proxy.Pid();
    int st = pair.proxy.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(pair.proxy.Output().find("Varnholt Proxy stopped..."), std::string::npos) << pair.proxy.Output();
    std::string left;
    // pgrep returns non-zero when no process matches, so this asks that nobody is left in the
    // process group numbered after the proxy, the process for the open connection included.
    EXPECT_NE(RunShell("pgrep -g " + std::to_string(leader), &left), 0) << left;
}

TEST(Signals, HangUpEndsTheAcceptLoopAfterTwelveFailures) {
    pxtest::Pair pair;
    std::string why;
    ASSERT_TRUE(pair.Start(&why)) << why;
    ScratchDir ws1("q9pxws1"), ws2("q9pxws2");
    TestClient c1, c2;
    ASSERT_TRUE(pair.ConnectDirect(c1));
    ASSERT_TRUE(pxtest::MakeWorkspace(c1, "one", ws1.Dir(), &why)) << why;
    std::vector<std::string> files;
    // Thirty files of a little over 20000 bytes, some 600 KB together, give the sync enough data
    // to need a flow-control round trip. Each length differs by one, so no two files are alike.
    for (int i = 0; i < 30; ++i) {
        files.push_back("h" + std::to_string(i) + ".txt");
        ws1.Write(files.back(), std::string(20000 + i, 'x') + "\n");
    }
    ASSERT_TRUE(c1.Run("user-add", {}, files).Released());
    ASSERT_TRUE(c1.Run("user-submit", {}, {"-d", "hup"}).Released());
    ASSERT_TRUE(pair.ConnectProxy(c2));
    ASSERT_TRUE(pxtest::MakeWorkspace(c2, "two", ws2.Dir(), &why)) << why;

    // The hang-up comes while the sync runs (at its first flow-control
    // round trip, which the client answers only afterwards).
    int leader = pair.proxy.Pid();
    bool sent = false;
    c2.Peer().HoldFlush(true);
    c2.trace = [&](bool out, const WireMsg &m) {
        // The trace sees both directions; messages the client sends are passed over. The first
        // flush1 to arrive triggers the signal, and later ones are released at once so that the
        // sync can go on.
        if (out || m.func != "flush1") return;
        if (!sent) {
            sent = true;
            kill(leader, SIGHUP);
            // The answer is still held back during this pause, so the signal has time to take
            // effect while the transfer is unfinished.
            usleep(200000);
        }
        c2.Peer().ReleaseFlush();
    };
    RunResult r = c2.Run("user-sync");
    // Without this check the test could pass although no flush1 came and no hang-up was sent.
    EXPECT_TRUE(sent);
    EXPECT_TRUE(r.Released()) << r.Describe();
    std::string diff;
    EXPECT_EQ(RunShell("diff -r " + Q(ws1.Dir()) + " " + Q(ws2.Dir()) + " 2>&1", &diff), 0) << diff;

    // Signal 0 delivers nothing, so the proxy has to end by itself here. Status 1 sets this end
    // apart from a SIGTERM stop, which gives 0.
    int st = pair.proxy.Stop(0);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string log = pxtest::ProxyLog(pair);
    int failures = 0;
    for (size_t at = log.find("Handshake failed."); at != std::string::npos; at = log.find("Handshake failed.", at + 1))
        ++failures;
    EXPECT_EQ(failures, 12) << log;
}

TEST(Tls, APlainClientAtATlsAddressIsToldWhy) {
    ScratchDir ssl("q9pxssl"), root("q9pxroot"), cache("q9pxcache");
    chmod(ssl.Dir().c_str(), 0700);
    ASSERT_EQ(RunShell("cd / && Q9SSLDIR=" + Q(ssl.Dir()) + " " + pxtest::ProxyProgram() + " -Gc >/dev/null 2>&1"), 0);
    kit::ServerProcess server, proxy;
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why();
    proxy.portPrefix = "ssl:";
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), server.Port(), {}, {"Q9SSLDIR=" + ssl.Dir()})) << proxy.Why();
    TestClient c;
    c.SetTimeout(10000);
    // Connect gets the bare port number and speaks without TLS, although the proxy listens with
    // the ssl: prefix. That mismatch is what the test is about.
    ASSERT_TRUE(c.Connect(proxy.Port()));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.HasMessage("Failed client connect, server using SSL.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Client must add SSL protocol prefix to Q9PORT.")) << r.Describe();
}

TEST(Tls, AnUntrustedServerKeyIsRefused) {
    ScratchDir ssl("q9pxssl"), root("q9pxroot"), cache("q9pxcache");
    chmod(ssl.Dir().c_str(), 0700);
    ASSERT_EQ(RunShell("cd / && Q9SSLDIR=" + Q(ssl.Dir()) + " " + pxtest::ProxyProgram() + " -Gc >/dev/null 2>&1"), 0);
    kit::ServerProcess server, proxy;
    // TLS is on the server's side this time. The proxy listens without a prefix, so the client can
    // connect plainly and read the refusal.
    server.portPrefix = "ssl:";
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"}, {"Q9SSLDIR=" + ssl.Dir()})) << server.Why();
    std::string trust = cache.Write("trust", "");
    std::vector<std::string> args = {"-t", "ssl:127.0.0.1:" + std::to_string(server.Port()), "-L", "log"};
    // The proxy is started directly because its target needs the ssl: prefix, while StartProxy is
    // given a port number alone.
    ASSERT_TRUE(proxy.Start(cache.Dir(), args, {"Q9TRUST=" + trust}, pxtest::ProxyProgram())) << proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(proxy.Port()));
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.HasMessage("Proxy (q9p) cannot forward your request; target failed SSL/trust verification."))
        << r.Describe();
    std::string log;
    // The log line may be written after the client has its answer, so the log is read again for up
    // to about two seconds. The loop stops at the shorter phrase, and the full one is checked
    // below.
    for (int i = 0; i < 100 && log.find("trust file") == std::string::npos; ++i) {
        log = ReadFileBytes(cache.Path("log"));
        if (log.find("trust file") == std::string::npos) usleep(20000);
    }
    EXPECT_NE(log.find("is not in the trust file"), std::string::npos) << log;
}

}   // namespace
