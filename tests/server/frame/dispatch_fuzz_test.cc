// Bounded fuzzing of the server's message dispatch through the real q9d:
// random runs of well-formed, unknown and malformed messages, each on a
// fresh "-i" connection (so a crash shows as the child's signal), with a
// fixed seed and a time bound. Every run must end with the server closing
// the connection and exiting normally, every frame it sent must be well
// formed and every message it sent readable; a malformed frame must leave
// an error in the server log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "kit/clientmsg.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"

using namespace kit;

namespace {

const char *const KnownFuncs[] = {
    // clang-format off
    "protocol",        "user-nosuch",   "user-info",     "user-files",    "user-client",  "user-submit",
    "user-sync",       "dm-OpenFile",   "dm-TookFile",   "dm-SubmitFile", "dm-LbrOpen",   "dm-CommitSubmit",
    "dm-AbortCommand", "lbr-WriteFile", "lbr-OpenMerge", "lbr-MergeFile3", "crypto",      "flush1",
    "flush2",          "echo",          "rmt-Sequence",  "rmt-Journal",   "server-CheckFile", "rpl-ShelfXfer",
    "errorHandler",    "funcHandler",   "release2",      "px-InfoStat",   "dmr-DbPipe",   "compress1",
    "compress2",       "release",
    // clang-format on
};
// clang-format off
const char *const KnownVars[] = {"client", "api",   "tag",    "func2",    "state",  "user",  "depotRec",
                                 "handle", "data",  "confirm", "workRec", "fseq",   "rseq",  "himark",
                                 "proxy",  "revver", "replica", "serverID", "ipaddr", "track", "sndbuf",
                                 "rcvbuf", "debug", "path",    "index",   "haveRec", "action"};
// clang-format on

struct Trial {
    std::vector<std::string> frames;   // as sent
    std::vector<std::string> what;     // one line per frame, for failure output
    bool malformed = false;
    bool released = false;       // a "release"/"release2" ends the connection before the end
    bool firstUnknown = false;   // the first command names no function the server has
};

class Gen {
public:
    explicit Gen(uint32_t seed) : rng(seed) {}

    int Num(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool Chance(int percent) { return Num(1, 100) <= percent; }

    std::string Bytes(int maxLen) {
        std::string s((size_t)Num(0, maxLen), '\0');
        for (auto &c : s) c = (char)Num(0, 255);
        return s;
    }
    std::string Name() {
        if (Chance(70)) return KnownVars[Num(0, (int)std::size(KnownVars) - 1)];
        std::string s = Bytes(12);
        for (auto &c : s)
            if (c == 0) c = 'x';
        return s;
    }
    std::string Value() {
        switch (Num(0, 4)) {
        case 0: return std::to_string(Num(-5, 100));
        case 1: return "";
        case 2: return Bytes(40);
        case 3: return std::string((size_t)Num(0, 70000), (char)Num(32, 126));
        default: return std::to_string((long long)Num(0, 0x7fffffff) * Num(1, 9));
        }
    }
    std::string Func() {
        if (Chance(75)) return KnownFuncs[Num(0, (int)std::size(KnownFuncs) - 1)];
        if (Chance(30)) return "user-" + Bytes(10);
        return Bytes(20);
    }

    void Message(Trial *r) {
        std::string func = Func();
        WireVars vars;
        int n = Chance(5) ? Num(100, 400) : Num(0, 6);
        for (int i = 0; i < n; ++i) vars.emplace_back(Chance(15) ? "" : Name(), Value());
        if (func == "protocol" && Chance(70)) vars.emplace_back("client", std::to_string(Num(0, 90)));
        vars.emplace_back("func", func);
        r->frames.push_back(wire::Frame(vars));
        r->what.push_back("message " + Shown(func) + " with " + std::to_string(n) + " variables");
        if (func == "release" || func == "release2") r->released = true;
        lastUnknown = !func.empty() && func.find('\0') == std::string::npos &&
                      std::find(std::begin(KnownFuncs), std::end(KnownFuncs), func) == std::end(KnownFuncs);
    }

    void Malformed(Trial *r) {
        std::string good = wire::Message(Func(), {{Name(), Value()}});
        std::string bad;
        std::string what;
        switch (Num(0, 6)) {
        case 0:
            bad = good;
            bad[0] = (char)(bad[0] ^ 0x5a);
            what = "bad check byte";
            break;
        case 1: {
            uint32_t len = (uint32_t)Num(0, 10);
            bad = wire::Header(len) + std::string(len, 'a');
            what = "payload of " + std::to_string(len) + " bytes";
            break;
        }
        case 2:
            bad = wire::Header(0x1fffffff + (uint32_t)Num(0, 1000)) + Bytes(50);
            what = "length past the limit";
            break;
        case 3:
            bad = good.substr(0, (size_t)Num(1, (int)good.size() - 1));
            what = "cut short";
            break;
        case 4: {
            std::string payload = good.substr(5);
            for (int i = Num(1, 4); i > 0; --i) payload[(size_t)Num(0, (int)payload.size() - 1)] = (char)Num(0, 255);
            bad = wire::Header((uint32_t)payload.size()) + payload;
            what = "damaged payload";
            break;
        }
        case 5:
            bad = wire::Frame({{Name(), Value()}, {"notfunc", "x"}});
            what = "no function";
            break;
        default:
            bad = Bytes(200);
            what = "noise";
            break;
        }
        // A damaged payload may still be a message.
        WireMsg m;
        std::string why;
        bool readable = bad.size() >= 5 && wire::DecodePayload(std::string_view(bad).substr(5), &m, &why) &&
                        bad.substr(0, 5) == wire::Header((uint32_t)bad.size() - 5) && bad.size() >= 16 &&
                        !m.func.empty();
        r->frames.push_back(bad);
        r->what.push_back(what + (readable ? " (still a message)" : ""));
        r->malformed = !readable;
    }

    Trial Next() {
        Trial r;
        bool plainProtocol = true;
        if (Chance(85)) {
            WireVars p = {{"client", std::to_string(Num(0, 90))}};
            if (Chance(20)) {
                p.emplace_back(Name(), Value());
                plainProtocol = false;
            }
            p.emplace_back("func", "protocol");
            r.frames.push_back(wire::Frame(p));
            r.what.push_back("protocol");
        }
        int n = Num(1, 5);
        for (int i = 0; i < n; ++i) {
            Message(&r);
            if (i == 0) r.firstUnknown = plainProtocol && lastUnknown;
        }
        if (Chance(35)) Malformed(&r);
        return r;
    }

    static std::string Shown(const std::string &s) {
        std::string o;
        for (unsigned char c : s.substr(0, 24)) {
            if (c >= 32 && c < 127) o += (char)c;
            else o += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        }
        return "\"" + o + "\"";
    }

private:
    std::mt19937 rng;
    bool lastUnknown = false;
};

std::string Describe(const Trial &r) {
    std::string d;
    for (const auto &w : r.what) d += "\n  " + w;
    return d;
}

}   // namespace

TEST(DispatchFuzz, RandomMessagesThroughStdio) {
    ScratchDir root("q9fuzz");
    const std::string log = root.Path("log");
    Gen gen(20261227);
    auto start = std::chrono::steady_clock::now();
    int runs = 0;
    while (runs < 5 || (runs < 400 && std::chrono::steady_clock::now() - start < std::chrono::seconds(4))) {
        Trial run = gen.Next();
        ++runs;
        size_t logBefore = ReadFileBytes(log).size();
        TestClient c;
        ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-L", log}, {}, root.Path("stderr")));
        WirePeer &peer = c.Peer();
        for (const auto &f : run.frames)
            if (!peer.SendRaw(f)) break;   // the server may close early
        peer.ClearError();
        peer.ShutdownWrite();
        // Everything the server sends must be well formed; it must end the
        // connection by itself.
        WireMsg m;
        bool firstMessage = true;
        while (peer.Receive(&m, 20000)) {
            if (m.func == "client-Message" || m.func == "client-HandleError" || m.func == "client-OutputError" ||
                m.func == "client-OutputInfo") {
                ClientMessage cm;
                std::string why;
                ASSERT_TRUE(DecodeOutput(m, &cm, &why)) << "run " << runs << ": " << why << Describe(run);
                EXPECT_FALSE(cm.Text().empty()) << "run " << runs << Describe(run);
                EXPECT_GE(cm.severity, 1) << "run " << runs << Describe(run);
                if (firstMessage && run.firstUnknown) {
                    EXPECT_EQ(cm.Text(), "Unknown command.  Try 'q9 help' for info.")
                        << "run " << runs << Describe(run);
                }
                firstMessage = false;
            }
        }
        ASSERT_TRUE(peer.AtEnd()) << "run " << runs << ": the server did not close the connection (" << peer.LastError()
                                  << ")" << Describe(run);
        const std::string &e = peer.LastError();
        EXPECT_TRUE(e.empty() || e.rfind("recv:", 0) == 0)
            << "run " << runs << ": the server sent a bad frame: " << e << Describe(run);
        int st = c.WaitChild(20000);
        ASSERT_NE(st, -1) << "run " << runs << ": the server did not exit" << Describe(run);
        ASSERT_TRUE(WIFEXITED(st)) << "run " << runs << ": the server died by signal " << WTERMSIG(st) << Describe(run)
                                   << "\n"
                                   << root.Read("stderr");
        EXPECT_EQ(WEXITSTATUS(st), 0) << "run " << runs << Describe(run);
        if (run.malformed && !run.released) {
            EXPECT_GT(ReadFileBytes(log).size(), logBefore)
                << "run " << runs << ": a malformed frame left no error in the log" << Describe(run);
        }
    }
    EXPECT_EQ(root.Read("stderr"), "");
    RecordProperty("runs", runs);
}

// The listening server keeps serving after connections that send garbage.
TEST(DispatchFuzz, ListeningServerSurvivesBadConnections) {
    ScratchDir root("q9fuzz");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", root.Path("log")})) << srv.Why();
    Gen gen(7);
    for (int i = 0; i < 20; ++i) {
        Trial run;
        gen.Message(&run);
        gen.Malformed(&run);
        int fd = wire::ConnectLoopback(srv.Port());
        ASSERT_GE(fd, 0);
        WirePeer peer(fd);
        for (const auto &f : run.frames) peer.SendRaw(f);
        peer.ShutdownWrite();
        EXPECT_TRUE(peer.WaitClosed(20000)) << Describe(run);
    }
    TestClient c;
    ASSERT_TRUE(c.Connect(srv.Port()));
    RunResult r = c.Run("user-nosuch");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.AllText(), "Unknown command.  Try 'q9 help' for info.");
    EXPECT_TRUE(srv.Running());
}
