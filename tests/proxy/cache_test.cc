// The archive cache through the real q9d: the first sync of a revision
// asks the server for it once and fills the cache, later syncs are served
// from the cache, and the cached files are the archive formats outside
// tools read. What reaches q9d is read from its log ("Rpc dispatch").
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>

#include "tests/proxy/cachefixture.h"

using namespace pxcache;

namespace {

TEST_F(Cache, SecondSyncIsServedFromTheCache) {
    std::vector<std::string> names = Submit(50);
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    RunResult ra = SyncThrough("wa", a);
    ASSERT_TRUE(ra.Released()) << ra.Describe();
    EXPECT_EQ(ra.clientErrors, std::vector<std::string>{});
    ExpectSame(a);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);

    RunResult rb = SyncThrough("wb", b);
    ASSERT_TRUE(rb.Released()) << rb.Describe();
    EXPECT_EQ(rb.clientErrors, std::vector<std::string>{});
    ExpectSame(b);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size()) << pxtest::ProxyLog(pair);
    // Outside tools read the cache as the archive formats they are.
    for (const std::string &n : names) {
        std::string cached = pair.cache.Path("depot/depot/" + n);
        std::string out;
        switch (n[0]) {
        case 't': EXPECT_EQ(RunShell("co -q -p -r1.1 '" + cached + ",v'", &out), 0) << n; break;
        case 'b':
        case 'c':
            EXPECT_EQ(RunShell("gzip -t '" + cached + ",d/1.1.gz'"), 0) << n;
            EXPECT_EQ(RunShell("zcat '" + cached + ",d/1.1.gz'", &out), 0) << n;
            break;
        default:
            EXPECT_EQ(RunShell("cmp '" + cached + ",d/1.1' '" + pair.root.Path("depot/" + n) + ",d/1.1'"), 0) << n;
            out = ReadFileBytes(cached + ",d/1.1");
        }
        EXPECT_EQ(out, Content(n, std::stoi(n.substr(1)))) << n;
    }
}

// A cold sync of many files whose faults reach the bound of what the
// proxy holds for them: the client's acknowledgements wait until the
// server has answered enough faults, and every file arrives.
class CacheHeldBound : public Cache {
protected:
    CacheHeldBound() { proxyArgs = {"-v", "server=2"}; }
    void SetUp() override {
        setenv("Q9_PROXY_HELD_BOUND", "2048", 1);
        Cache::SetUp();
        unsetenv("Q9_PROXY_HELD_BOUND");
    }
};

TEST_F(CacheHeldBound, AColdSyncWaitsForItsFaultsAndDeliversEveryFile) {
    std::vector<std::string> names = Submit(50);
    ScratchDir a{"q9pxa"};
    RunResult ra = SyncThrough("wa", a);
    ASSERT_TRUE(ra.Released()) << ra.Describe();
    EXPECT_EQ(ra.clientErrors, std::vector<std::string>{});
    EXPECT_LT(ra.WorstSeverity(), 2) << ra.AllText();
    ExpectSame(a);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
    const std::string log = pxtest::ProxyLog(pair);
    EXPECT_NE(log.find("acknowledgements held: faults hold"), std::string::npos) << log;
    EXPECT_EQ(log.find("past its flow window"), std::string::npos) << log;
}

// A fault whose archive is gone from the server is answered with its file
// closed without "commit" and then the failure: that failure is the
// file's, not the answer of the fault asked after it. Every other file
// arrives and is cached, each fault ends, and the bound still holds the
// client's acknowledgements after the failures.
TEST_F(CacheHeldBound, AFailureAfterAFaultsFileEndsThatFaultOnly) {
    std::vector<std::string> names = Submit(50);
    // Among the first files synced of three kinds.
    const std::vector<std::string> gone = {"b1,d/1.1.gz", "c1,d/1.1.gz", "f1,d/1.1"};
    for (const std::string &g : gone) ASSERT_EQ(unlink(pair.root.Path("depot/" + g).c_str()), 0) << g;
    ScratchDir a{"q9pxa"};
    RunResult ra = SyncThrough("wa", a);
    ASSERT_TRUE(ra.Released()) << ra.Describe();
    int failures = 0;
    for (const auto &m : ra.messages) failures += m.severity >= 3;
    EXPECT_EQ(failures, (int)gone.size()) << ra.AllText();
    EXPECT_FALSE(ra.HasMessage("Proxy could not update its cache")) << ra.AllText();
    for (const std::string &n : names) {
        const bool lost = n == "b1" || n == "c1" || n == "f1";
        if (lost) {
            EXPECT_FALSE(Exists(a.Path(n))) << n;
        } else {
            EXPECT_EQ(ReadFileBytes(a.Path(n)), ReadFileBytes(src.Path(n))) << n;
        }
    }
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    const std::string log = pxtest::ProxyLog(pair);
    EXPECT_EQ(log.find("unasked archive file"), std::string::npos) << log;
    const size_t lastFailed = log.find("fault of //depot/f1 ");
    ASSERT_NE(lastFailed, std::string::npos) << log;
    EXPECT_NE(log.find("acknowledgements held: faults hold", lastFailed), std::string::npos) << log;
    const size_t last = log.rfind("Completed fault of ");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_NE(log.substr(last, log.find('\n', last) - last).find("now own 0 faults"), std::string::npos) << log;
    EXPECT_EQ(ClaimedRows(pair.cache.Dir()), 0);

    // The second sync takes every file that arrived from the cache.
    ScratchDir b{"q9pxb"};
    RunResult rb = SyncThrough("wb", b);
    ASSERT_TRUE(rb.Released()) << rb.Describe();
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)(names.size() + gone.size())) << pxtest::ProxyLog(pair);
}

// A q9p connection killed in the middle of a cold sync of files in several
// directories (their fills on several writers) leaves no cache file that
// is not the revision it names: each one there is whole, a later sync
// through the proxy serves it without finding it different, and that sync
// gives the depot's bytes.
class CacheKilled : public Cache {
protected:
    CacheKilled() { proxyArgs = {"-v", "server=2"}; }
};

TEST_F(CacheKilled, AConnectionKilledInAColdSyncLeavesOnlyWholeCacheFiles) {
    std::vector<std::string> names;
    // More files than one flush batch holds, so that some may be in place.
    for (const char *dir : {"d0", "d1", "d2", "d3"}) {
        ASSERT_EQ(mkdir(src.Path(dir).c_str(), 0755), 0);
        for (const Kind &k : Kinds) {
            std::vector<std::string> kind;
            for (int i = 0; i < 40; ++i) {
                std::string name = std::string(dir) + "/" + k.prefix + std::to_string(i);
                src.Write(name, Content(name.substr(3), i));
                kind.push_back(name);
            }
            std::vector<std::string> args = {"-t", k.type};
            args.insert(args.end(), kind.begin(), kind.end());
            ASSERT_TRUE(author.Run("user-add", {}, args).Released());
            names.insert(names.end(), kind.begin(), kind.end());
        }
    }
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "files"}).HasMessage("submitted"));

    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    TestClient ca;
    ASSERT_TRUE(pair.ConnectProxy(ca));
    std::string why;
    ASSERT_TRUE(pxtest::MakeWorkspace(ca, "wa", a.Dir(), &why)) << why;
    int closed = 0;
    const int proxy = pair.proxy.Pid();
    ca.SetHandler("client-CloseFile", [&](TestClient &tc, const WireMsg &m) {
        if (++closed == (int)names.size() - 40) kill(NewestChild(proxy), SIGKILL);
        return TestClient::DefaultHandler("client-CloseFile")(tc, m);
    });
    RunResult ra = ca.Run("user-sync");
    EXPECT_FALSE(ra.Released()) << "the connection was killed";
    EXPECT_GE(closed, (int)names.size() - 40);

    // What the cache holds under each archive's name is the revision.
    int cached = 0;
    for (const std::string &n : names) {
        const std::string at = pair.cache.Path("depot/depot/" + n);
        std::string out;
        bool there = false;
        switch (n[3]) {
        case 't': there = Exists(at + ",v") && RunShell("co -q -p -r1.1 '" + at + ",v'", &out) == 0; break;
        case 'b':
        case 'c': there = Exists(at + ",d/1.1.gz") && RunShell("zcat '" + at + ",d/1.1.gz'", &out) == 0; break;
        default:
            there = Exists(at + ",d/1.1");
            if (there) out = ReadFileBytes(at + ",d/1.1");
        }
        if (Exists(at + ",v") || Exists(at + ",d/1.1.gz") || Exists(at + ",d/1.1")) {
            EXPECT_TRUE(there && out == ReadFileBytes(src.Path(n))) << n << " is in the cache but not whole";
        }
        cached += there;
    }
    // Where the kill came is the machine's: before or after the batch of
    // the first files was put in place.
    EXPECT_LT(cached, (int)names.size());

    RunResult rb = SyncThrough("wb", b);
    ASSERT_TRUE(rb.Released()) << rb.Describe();
    for (const std::string &n : names) EXPECT_EQ(ReadFileBytes(b.Path(n)), ReadFileBytes(src.Path(n))) << n;
    const std::string log = pxtest::ProxyLog(pair);
    EXPECT_EQ(log.find("digest difference"), std::string::npos) << log;
    EXPECT_EQ(log.find("timestamp difference"), std::string::npos) << log;
}

// Files of megabytes cross the compressed link, deflated in pieces on the
// server's side (one whose first piece is slow and the rest quick, one
// just over a piece): the first sync delivers them whole, the cache keeps
// them whole (a second sync is served from it, the server not asked again).
TEST_F(Cache, LargeFilesCrossTheCompressedLinkWhole) {
    std::string noise(3 << 20, '\0');
    uint32_t x = 12345;
    for (char &ch : noise) ch = (char)((x = x * 1103515245 + 12345) >> 24);
    std::string repeated;
    while (repeated.size() < (4u << 20)) repeated += "revision " + std::to_string(repeated.size() % 977) + " of main\n";
    const struct {
        const char *name, *type;
        std::string body;
    } files[] = {{"t-letters", "text", BigContent(6 << 20, 3)},
                 {"b-noise", "binary", noise},
                 {"t-repeated", "text", repeated},
                 {"t-small", "text", "one line\n"},
                 {"t-slow-first", "text", BigContent(128 << 10, 5) + std::string(2 << 20, 'z')},
                 {"t-piece-and-byte", "text", BigContent(128 << 10, 7).substr(0, (128 << 10) + 1)}};
    std::vector<std::string> names;
    for (const auto &f : files) {
        src.Write(f.name, f.body);
        ASSERT_TRUE(author.Run("user-add", {}, {"-t", f.type, f.name}).Released());
        names.push_back(f.name);
    }
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "large"}).HasMessage("submitted"));
    for (const char *ws : {"wa", "wb"}) {
        SCOPED_TRACE(ws);
        ScratchDir dir{"q9pxlarge"};
        RunResult r = SyncThrough(ws, dir);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
        ExpectSame(dir);
        EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    }
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
}

// A cached file that no longer holds the revision is found wrong by its
// digest (or unreadable) before any of it is sent, and faulted once: the
// server's copy is the one delivery the client gets, it repairs the cache,
// and the connection goes on.
struct Damage {
    const char *name;
    const char *file;   // under the cache's depot directory
    enum { FLIP, TRUNCATE, REMOVE } how;
};

class CacheDamage : public Cache, public ::testing::WithParamInterface<Damage> {};

TEST_P(CacheDamage, IsFaultedAndRepaired) {
    const Damage &d = GetParam();
    std::vector<std::string> names = Submit(1);
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    ASSERT_TRUE(SyncThrough("wa", a).Released());
    std::string cached = pair.cache.Path(std::string("depot/depot/") + d.file);
    std::string good = ReadFileBytes(cached);
    ASSERT_FALSE(good.empty());
    std::string bad = good;
    if (d.how == Damage::FLIP) bad[bad.size() / 2] ^= 0x20;
    if (d.how == Damage::TRUNCATE) bad.resize(bad.size() / 2);
    if (d.how == Damage::REMOVE) ASSERT_EQ(unlink(cached.c_str()), 0);
    else ASSERT_TRUE(WriteFileBytes(cached, bad));

    TestClient c;
    ASSERT_TRUE(pair.ConnectProxy(c));
    std::string why;
    ASSERT_TRUE(pxtest::MakeWorkspace(c, "wb", b.Dir(), &why)) << why;
    RunResult r = c.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
    ExpectSame(b);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size() + 1);
    // One delivery of each file: no copy of the damaged one went first.
    EXPECT_EQ(r.Count("client-OpenFile"), (int)names.size()) << r.Describe();
    EXPECT_EQ(r.Count("client-CloseFile"), (int)names.size());
    EXPECT_EQ(ReadFileBytes(cached), good);
    EXPECT_TRUE(c.Run("user-info").Released());
}

INSTANTIATE_TEST_SUITE_P(Table, CacheDamage,
                         ::testing::Values(Damage{"FullCopyFlipped", "f0,d/1.1", Damage::FLIP},
                                           Damage{"FullCopyPartial", "f0,d/1.1", Damage::TRUNCATE},
                                           Damage{"CompressedFlipped", "c0,d/1.1.gz", Damage::FLIP},
                                           Damage{"CompressedPartial", "b0,d/1.1.gz", Damage::TRUNCATE},
                                           Damage{"RcsFlipped", "t0,v", Damage::FLIP},
                                           Damage{"RcsPartial", "t0,v", Damage::TRUNCATE},
                                           Damage{"Missing", "f0,d/1.1", Damage::REMOVE}),
                         [](const auto &p) { return std::string(p.param.name); });

// With -w nothing is written into the cache, not even a claim, and what
// the cache holds is still served.
TEST_F(Cache, NoCacheWriteStillServesTheCache) {
    std::vector<std::string> names = Submit(1);
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    ASSERT_TRUE(SyncThrough("wa", a).Released());
    ASSERT_EQ(Dispatched(pair, "dm-FaultFile"), 4);
    ASSERT_EQ(pair.proxy.Stop(), 0);
    ASSERT_TRUE(pxtest::StartProxy(pair.proxy, pair.cache.Dir(), pair.server.Port(), {"-w"}));
    src.Write("new", "not cached before\n");
    ASSERT_TRUE(author.Run("user-add", {}, {"new"}).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "new"}).HasMessage("submitted"));
    std::string before;
    RunShell("cd '" + pair.cache.Dir() + "' && find . -type f ! -name log | sort", &before);
    RunResult r = SyncThrough("wb", b);
    ASSERT_TRUE(r.Released()) << r.Describe();
    ExpectSame(b);
    // Only the new file was asked for; the cache is as it was.
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), 5);
    std::string after;
    RunShell("cd '" + pair.cache.Dir() + "' && find . -type f ! -name log | sort", &after);
    EXPECT_EQ(before, after);
    EXPECT_FALSE(Exists(pair.cache.Path("pdb.lbr")));
}

class CacheUncoordinated : public Cache {
protected:
    CacheUncoordinated() { proxyArgs = {"-S"}; }
};

// With -S every miss is asked of the server at once: the cache fills, but
// no claim is ever made.
TEST_F(CacheUncoordinated, FaultsWithoutClaims) {
    std::vector<std::string> names = Submit(3);
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    ASSERT_TRUE(SyncThrough("wa", a).Released());
    ExpectSame(a);
    ASSERT_TRUE(SyncThrough("wb", b).Released());
    ExpectSame(b);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    EXPECT_TRUE(Exists(pair.cache.Path("depot/depot/f2,d/1.1")));
    EXPECT_FALSE(Exists(pair.cache.Path("pdb.lbr")));
}

class CacheLookups : public Cache {
protected:
    CacheLookups() { proxyArgs = {"-v", "lbr=1"}; }
    // Opens of the revision's archive the proxy traced (RCS ones for
    // reading only, copies for either).
    int Opens(const std::string &name) {
        const std::string log = pxtest::ProxyLog(pair);
        const std::string needle =
            (name[0] == 't' ? "LbrRcs Open: depot/depot/" : "LbrFile Open: depot/depot/") + name + " 1.1\n";
        int n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
};

// A cold sync opens each revision in the cache when it is delivered; under
// the fault's claim a copy still not there is found so without an open,
// and the fill then makes the file without another look (a copy is opened
// once more, to be written). A warm sync opens it once. Each count is read
// once the proxy has stopped.
TEST_F(CacheLookups, ColdSyncOpensOnceAndTheFillNoMore) {
    std::vector<std::string> names = Submit(2);
    // The opens so far of an RCS revision and of a copy, after each sync.
    const struct {
        const char *ws;
        int rcs, copy;
    } syncs[] = {{"wa", 1, 2}, {"wb", 2, 3}};
    for (const auto &s : syncs) {
        SCOPED_TRACE(s.ws);
        if (&s != &syncs[0]) {
            ASSERT_TRUE(pxtest::StartProxy(pair.proxy, pair.cache.Dir(), pair.server.Port(), proxyArgs));
        }
        ScratchDir dir{"q9pxlook"};
        RunResult r = SyncThrough(s.ws, dir);
        ASSERT_TRUE(r.Released()) << r.Describe();
        ExpectSame(dir);
        EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
        ASSERT_EQ(pair.proxy.Stop(), 0);
        for (const std::string &n : names) EXPECT_EQ(Opens(n), n[0] == 't' ? s.rcs : s.copy) << n;
    }
    // The fill's own lines (its check-ins) are in the log too, none on
    // standard output.
    EXPECT_NE(pxtest::ProxyLog(pair).find("RcsCkin: depot/depot/t0 1.1\n"), std::string::npos);
    EXPECT_EQ(pair.proxy.Output().find("RcsCkin"), std::string::npos) << pair.proxy.Output();
}

// The fill skips its own look only where the cache's copy is not there:
// a copy there that the connection could not open (damaged here; a
// descriptor limit or permissions alike) is looked at again under the
// claim, since what it holds may be what the fill would write over.
TEST_F(CacheLookups, OnlyAMissingCopySkipsTheFillsLook) {
    Submit(2);
    const struct {
        const char *name;
        bool remove;   // else cut to half
        int opens;     // of the revision over both syncs
    } cases[] = {{"t0", true, 2}, {"t1", false, 4}};
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    ASSERT_TRUE(SyncThrough("wa", a).Released());
    for (const auto &c : cases) {
        const std::string cached = pair.cache.Path(std::string("depot/depot/") + c.name + ",v");
        std::string bytes = ReadFileBytes(cached);
        ASSERT_FALSE(bytes.empty());
        bytes.resize(bytes.size() / 2);
        if (c.remove) ASSERT_EQ(unlink(cached.c_str()), 0);
        else ASSERT_TRUE(WriteFileBytes(cached, bytes));
    }
    RunResult r = SyncThrough("wb", b);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
    ExpectSame(b);
    ASSERT_EQ(pair.proxy.Stop(), 0);
    for (const auto &c : cases) EXPECT_EQ(Opens(c.name), c.opens) << c.name;
}

// strace attached to the running proxy, a file per thread (no call is
// cut in two by another's), tracing the calls named; the tracer's pid, or
// 0 when it cannot attach here.
pid_t TraceProxy(pxtest::Pair &pair, const std::vector<std::string> &proxyArgs, const std::string &out,
                 const char *calls) {
    if (RunShell("command -v strace >/dev/null 2>&1") != 0) return 0;
    (void)proxyArgs;
#if defined(__SANITIZE_ADDRESS__)
    // The leak check cannot run in a traced process: at its exit it would
    // fail the proxy's stop. The proxy traced goes without it.
    if (pair.proxy.Stop() != 0) return 0;
    const char *asan = getenv("ASAN_OPTIONS");
    if (!pxtest::StartProxy(
            pair.proxy, pair.cache.Dir(), pair.server.Port(), proxyArgs,
            {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0"}))
        return 0;
#endif
    const std::string pid = std::to_string(pair.proxy.Pid());
    pid_t tracer = fork();
    if (tracer == 0) {
        execlp("strace", "strace", "-ff", "-qq", "-o", out.c_str(), "-e", calls, "-p", pid.c_str(), nullptr);
        _exit(127);
    }
    if (tracer < 0) return 0;
    // Attached once the proxy names its tracer.
    for (int i = 0; i < 1000; ++i) {
        if (ReadFileBytes("/proc/" + pid + "/status").find("TracerPid:\t" + std::to_string(tracer) + "\n") !=
            std::string::npos)
            return tracer;
        usleep(10000);
    }
    kill(tracer, SIGKILL);
    waitpid(tracer, nullptr, 0);
    return 0;
}

// The failing looks for an RCS archive's name a cold sync makes, per file,
// as strace sees them: the delivery's look (an open, and a stat that tells
// a copy not there from one that cannot be read), under a claim a stat
// alone, and the check-in's open under the archive's lock (the first new
// archive of a directory looks once more, under the directory's lock). A
// file known new is made without looking for it again, with a claim (the
// default) and without one (-S).
class CacheTraced : public Cache, public ::testing::WithParamInterface<bool> {
protected:
    CacheTraced() {
        if (GetParam()) proxyArgs = {"-S"};
    }
};

TEST_P(CacheTraced, NewFilesAreNotLookedForAgain) {
    std::vector<std::string> names = Submit(3);
    ScratchDir traced{"q9pxtrace"};
    const std::string out = traced.Path("trace");
    pid_t tracer = TraceProxy(pair, proxyArgs, out, "trace=%file");
    if (!tracer) GTEST_SKIP() << "strace cannot attach here";
    ScratchDir ws{"q9pxws"};
    RunResult r = SyncThrough("wa", ws);
    ASSERT_TRUE(r.Released()) << r.Describe();
    ExpectSame(ws);
    ASSERT_EQ(pair.proxy.Stop(), 0);
    waitpid(tracer, nullptr, 0);
    std::string trace;
    RunShell("cat '" + out + "'.*", &trace);
    int files = 0, allStats = 0;
    for (const std::string &n : names) {
        if (n[0] != 't') continue;
        const std::string quoted = "\"depot/depot/" + n + ",v\"";
        int opens = 0, stats = 0;
        for (size_t at = 0, end; at < trace.size(); at = end + 1) {
            end = trace.find('\n', at);
            if (end == std::string::npos) end = trace.size();
            const std::string line = trace.substr(at, end - at);
            if (line.find(quoted) == std::string::npos || line.find("= -1 E") == std::string::npos) continue;
            const size_t call = line.find_first_not_of(' ');
            const std::string name = line.substr(call, line.find('(') - call);
            if (name == "open" || name == "openat") ++opens;
            else if (name.find("stat") != std::string::npos || name.find("access") != std::string::npos) ++stats;
        }
        EXPECT_EQ(opens, 2) << n << "\n" << trace;
        EXPECT_GE(stats, 1) << n;
        ++files;
        allStats += stats;
    }
    EXPECT_LE(allStats, files + 1);
}

INSTANTIATE_TEST_SUITE_P(Claims, CacheTraced, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Private" : "Claimed"; });

// A cold sync's faults go to the server together: while more of the
// server's messages have arrived the proxy reads them before it sends,
// so the faults answering a run of deliveries leave in one write, not one
// each. Counted by strace: the writes on the proxy's connection to q9d
// against the faults q9d dispatched, the tree still synced whole.
TEST_F(Cache, ColdFaultsGoToTheServerTogether) {
    std::vector<std::string> names = Submit(40);
    ScratchDir traced{"q9pxtrace"};
    const std::string out = traced.Path("trace");
    pid_t tracer = TraceProxy(pair, proxyArgs, out, "trace=connect,sendto,sendmsg,write,writev");
    if (!tracer) GTEST_SKIP() << "strace cannot attach here";
    // A client that names its socket buffers, as a real one does: without
    // them the server's smallest window leaves one delivery at a time.
    ScratchDir ws{"q9pxws"};
    TestClient c;
    ASSERT_TRUE(pair.ConnectProxy(c));
    ASSERT_TRUE(c.DeclareSocketBuffers());
    std::string why;
    ASSERT_TRUE(pxtest::MakeWorkspace(c, "wa", ws.Dir(), &why)) << why;
    RunResult r = c.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
    ExpectSame(ws);
    ASSERT_EQ(pair.proxy.Stop(), 0);
    waitpid(tracer, nullptr, 0);
    const int faults = Dispatched(pair, "dm-FaultFile");
    EXPECT_EQ(faults, (int)names.size());
    // A file per thread, each begun with a line of its own; the thread
    // that connects to the server writes to it.
    std::string trace;
    RunShell("for f in '" + out + "'.*; do echo '== thread'; cat \"$f\"; done", &trace);
    // The connection to the server: connect(fd, {... sin_port=htons(port) ...}).
    const std::string port = "sin_port=htons(" + std::to_string(pair.server.Port()) + ")";
    std::string fd;
    int sends = 0;
    for (size_t at = 0, end; at < trace.size(); at = end + 1) {
        end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        if (line == "== thread") fd.clear();
        if (line.rfind("connect(", 0) == 0 && line.find(port) != std::string::npos) {
            fd = line.substr(8, line.find(',') - 8);
            continue;
        }
        if (fd.empty()) continue;
        for (const char *call : {"sendto(", "sendmsg(", "write(", "writev("})
            if (line.rfind(std::string(call) + fd + ",", 0) == 0) ++sends;
    }
    EXPECT_GT(sends, 0) << trace;
    EXPECT_LE(sends, faults / 4);
}

// A sync that has returned has its files in the cache for good: a q9p
// killed at once (no flush or exit of its own) leaves every file in its
// place and no claim behind, and the next q9p on the cache serves the tree
// without asking the server.
TEST_F(Cache, ReturnedSyncOutlivesAKilledProxy) {
    std::vector<std::string> names = Submit(3);
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    RunResult r = SyncThrough("wa", a);
    ASSERT_TRUE(r.Released()) << r.Describe();
    pair.proxy.KillWithWorkers();
    ExpectSame(a);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
    std::string strays;
    RunShell("find '" + pair.cache.Path("depot") + "' -name 'tmp.*'", &strays);
    EXPECT_EQ(strays, "");
    ASSERT_TRUE(pxtest::StartProxy(pair.proxy, pair.cache.Dir(), pair.server.Port(), proxyArgs));
    r = SyncThrough("wb", b);
    ASSERT_TRUE(r.Released()) << r.Describe();
    ExpectSame(b);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
}

class CacheLargeOnly : public Cache {
protected:
    CacheLargeOnly() { proxyArgs = {"-e", "50000"}; }
};

// With -e the server routes only larger files through the cache.
TEST_F(CacheLargeOnly, CachesOnlyLargerFiles) {
    std::vector<std::string> names = Submit(1);
    std::string big;
    while (big.size() < 60000) big += "a line of a large file " + std::to_string(big.size()) + "\n";
    src.Write("big", big);
    ASSERT_TRUE(author.Run("user-add", {}, {"-t", "binary+F", "big"}).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "big"}).HasMessage("submitted"));
    ScratchDir a{"q9pxa"}, b{"q9pxb"};
    ASSERT_TRUE(SyncThrough("wa", a).Released());
    ASSERT_TRUE(SyncThrough("wb", b).Released());
    ExpectSame(a);
    ExpectSame(b);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), 1);
    std::string listing, cached;
    RunShell("cd '" + pair.cache.Dir() + "' && find . -type f | sort", &listing);
    RunShell("cat '" + pair.cache.Dir() + "'/depot/depot/big,d/*", &cached);
    EXPECT_TRUE(cached == big) << listing;
    EXPECT_FALSE(Exists(pair.cache.Path("depot/depot/f0,d/1.1")));
}

// The client's flush held while the fault is outstanding goes back to it
// as soon as the fault's file has been closed.
TEST_F(Cache, HeldFlushFollowsTheLastFaultsClose) {
    Submit(1);
    ScratchDir a{"q9pxa"};
    RunResult r = SyncThrough("wa", a);
    ASSERT_TRUE(r.Released()) << r.Describe();
    ExpectSame(a);
    int closes = 0;
    for (size_t i = 0; i + 1 < r.received.size(); ++i) {
        if (r.received[i].func != "client-CloseFile") continue;
        const WireMsg &next = r.received[i + 1];
        if (next.func != "flush1") continue;
        ++closes;
        ASSERT_NE(next.Get("himark"), nullptr);
        EXPECT_EQ(*next.Get("himark"), "0");
        bool earlier = false;
        for (size_t j = 0; j < i; ++j)
            earlier = earlier || (r.received[j].func == "flush1" && r.received[j].Get("fseq") &&
                                  *r.received[j].Get("fseq") == *next.Get("fseq"));
        EXPECT_TRUE(earlier) << "the held sequence is one the client acknowledged";
    }
    std::string seq;
    for (const WireMsg &m : r.received) {
        seq += m.func;
        if (m.Get("himark")) seq += "(" + *m.Get("himark") + "," + (m.Get("fseq") ? *m.Get("fseq") : "") + ")";
        seq += " ";
    }
    EXPECT_GE(closes, 1) << seq;
}

// A keyword-expanded file arrives through the proxy as it does directly,
// the second time expanded from the contracted copy in the cache.
TEST_F(Cache, KeywordFilesArriveExpanded) {
    src.Write("k0", "$Id$\nplain line\n$Revision$ and $Change$\n");
    ASSERT_TRUE(author.Run("user-add", {}, {"-t", "text+k", "k0"}).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "keyed"}).HasMessage("submitted"));
    ScratchDir d{"q9pxd"}, a{"q9pxa"}, b{"q9pxb"};
    TestClient direct;
    ASSERT_TRUE(pair.ConnectDirect(direct));
    std::string why;
    ASSERT_TRUE(pxtest::MakeWorkspace(direct, "wd", d.Dir(), &why)) << why;
    ASSERT_TRUE(direct.Run("user-sync").Released());
    std::string expanded = ReadFileBytes(d.Path("k0"));
    ASSERT_NE(expanded.find("$Id: //depot/k0#1 $"), std::string::npos) << expanded;
    ASSERT_TRUE(SyncThrough("wa", a).Released());
    ASSERT_TRUE(SyncThrough("wb", b).Released());
    EXPECT_EQ(ReadFileBytes(a.Path("k0")), expanded);
    EXPECT_EQ(ReadFileBytes(b.Path("k0")), expanded);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), 1);
    EXPECT_EQ(ReadFileBytes(pair.cache.Path("depot/depot/k0,v")).find("$Id:"), std::string::npos);
}

class CachePrivate : public Cache {
protected:
    CachePrivate() { proxyArgs = {"-v", "net.maxfaultpub=1", "-v", "server=2"}; }
};

// Beyond "net.maxfaultpub" megabytes of outstanding faults a connection
// faults without claims.
TEST_F(CachePrivate, FaultsBeyondTheLimitArePrivate) {
    std::vector<std::string> names = Submit(4);
    ScratchDir a{"q9pxa"};
    ASSERT_TRUE(SyncThrough("wa", a).Released());
    ExpectSame(a);
    std::string log = pxtest::ProxyLog(pair);
    EXPECT_NE(log.find("Initiated fault of "), std::string::npos);
    EXPECT_NE(log.find("Initiated (private) fault of "), std::string::npos);
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
}

// On a case-sensitive server two files that differ only in case share one
// cache file while "lbr.proxy.case" folds case: each delivery is checked
// against its own digest, so each workspace gets its own file's bytes.
TEST_F(Cache, NamesDifferingInCaseKeepTheirOwnBytes) {
    src.Write("A", "upper case file\n");
    src.Write("a", "lower case file, other bytes\n");
    ASSERT_TRUE(author.Run("user-add", {}, {"-t", "binary+F", "A", "a"}).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "case"}).HasMessage("submitted"));
    TestClient c;
    ASSERT_TRUE(pair.ConnectProxy(c));
    for (int round = 0; round < 4; ++round) {
        const char *name = round % 2 ? "a" : "A";
        ScratchDir ws{"q9pxcase"};
        std::string why;
        ASSERT_TRUE(pxtest::MakeWorkspace(c, "wc" + std::to_string(round), ws.Dir(), &why)) << why;
        RunResult r = c.Run("user-sync", {}, {std::string("//depot/") + name});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(ReadFileBytes(ws.Path(name)), src.Read(name)) << round;
    }
}

// A client in proxy-load mode only fills the cache: no file reaches it,
// the proxy acknowledges for it, and later clients are served from the
// cache.
TEST_F(Cache, ProxyLoadFillsTheCacheOnly) {
    std::vector<std::string> names = Submit(2);
    ScratchDir load{"q9pxload"}, b{"q9pxb"};
    TestClient c;
    c.ProtocolVars().push_back({"proxyload", ""});
    ASSERT_TRUE(pair.ConnectProxy(c));
    std::string why;
    ASSERT_TRUE(pxtest::MakeWorkspace(c, "wl", load.Dir(), &why)) << why;
    RunResult r = c.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-OpenFile") + r.Count("client-WriteFile"), 0) << r.Describe();
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    EXPECT_TRUE(ReadFileBytes(pair.cache.Path("depot/depot/f1,d/1.1")) == Content("f1", 1));
    RunResult again = c.Run("user-sync");
    EXPECT_EQ(again.Count("client-Ack") + again.Count("client-OpenFile"), 0) << "the server recorded the files";
    RunResult rb = SyncThrough("wb", b);
    ASSERT_TRUE(rb.Released()) << rb.Describe();
    ExpectSame(b);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
}

}   // namespace

namespace {

// Lazy copies share one archive revision: a cold sync of both faults it
// once, the second is read back from what the first filled, and both
// files arrive whole.
TEST_F(Cache, SharedArchiveIsFaultedOnceInOneSync) {
    std::vector<std::string> names = Submit(1);
    for (const char *from : {"t0", "b0"}) {
        RunResult r =
            author.Run("user-integrate", {}, {std::string("//depot/") + from, std::string("//depot/copy-") + from});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "copies"}).HasMessage("submitted"));
    ScratchDir a{"q9pxa"};
    RunResult r = SyncThrough("wa", a);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
    for (const char *n : {"t0", "b0"}) {
        EXPECT_EQ(ReadFileBytes(a.Path(std::string("copy-") + n)), ReadFileBytes(src.Path(n))) << n;
    }
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size()) << pxtest::ProxyLog(pair);
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
}

}   // namespace

namespace {

// A client through the proxy that names its socket buffers, as a real
// client does (the server then flow-controls with a real window), with its
// workspace made.
bool WideWindowClient(pxtest::Pair &pair, TestClient &c, const std::string &name, const ScratchDir &ws,
                      std::string *why) {
    if (!pair.ConnectProxy(c)) {
        *why = "no connection to the proxy";
        return false;
    }
    TestClient::Put(c.ProtocolVars(), "sndbuf", "2626560");
    TestClient::Put(c.ProtocolVars(), "rcvbuf", "131072");
    return pxtest::MakeWorkspace(c, name, ws.Dir(), why);
}

// A real client names its socket buffers in its protocol message, and the
// server then streams many deliveries before it waits for acknowledgement:
// the proxy has several faults in flight and the server answers them while
// it waits. Each fault's file must still reach the client as one run of
// messages under its handle, so every file arrives whole and acknowledged.
TEST_F(Cache, FaultsUnderAWideWindowArriveWholeAndAcknowledged) {
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        std::string name = "w" + std::to_string(i);
        src.Write(name, BigContent(10240, (char)i));
        names.push_back(name);
    }
    ASSERT_TRUE(author.Run("user-add", {}, names).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "wide"}).HasMessage("submitted"));
    ScratchDir a{"q9pxa"};
    TestClient c;
    std::string why;
    ASSERT_TRUE(WideWindowClient(pair, c, "wa", a, &why)) << why;
    RunResult r = c.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
    ExpectSame(a);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    // Every delivery was acknowledged: the server recorded each file.
    RunResult have = c.Run("user-have");
    EXPECT_EQ((int)have.messages.size(), (int)names.size()) << have.Describe();
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
}

// The server answers a fault while it waits for the window at the fault
// before (the proxy keeps asking while the server owes it files). Those
// answers must follow one another, not each nest inside the last: a cold
// sync of some thousand files nested that deep overflowed q9d's stack. Here
// the programs start with a small stack so that a few hundred faults would.
class SmallStackCache : public Cache {
protected:
    void SetUp() override {
        rlimit was{};
        ASSERT_EQ(getrlimit(RLIMIT_STACK, &was), 0);
        rlimit small = was;
        small.rlim_cur = 256 << 10;
        ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
        Cache::SetUp();
        setrlimit(RLIMIT_STACK, &was);
    }
};

TEST_F(SmallStackCache, FaultsAnsweredInAWaitDoNotNest) {
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) {
        std::string name = "n" + std::to_string(i);
        src.Write(name, BigContent(10240, (char)i));
        names.push_back(name);
    }
    ASSERT_TRUE(author.Run("user-add", {}, names).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "deep"}).HasMessage("submitted"));
    ScratchDir a{"q9pxa"};
    TestClient c;
    std::string why;
    ASSERT_TRUE(WideWindowClient(pair, c, "wa", a, &why)) << why;
    RunResult r = c.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe() << pxtest::ProxyLog(pair);
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
    ExpectSame(a);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    EXPECT_EQ(ReadFileBytes(pair.root.Path("log")).find("exited on a signal"), std::string::npos);
    RunResult have = c.Run("user-have");
    EXPECT_EQ((int)have.messages.size(), (int)names.size()) << have.Describe();
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
}

// While the server still owes faulted files, the proxy reads on instead of
// waiting for the client's answer to each flush, so the client writes one
// file while the next is being filled. Here the client answers no flush
// until every file has reached it (far less than its window): every file
// must come all the same, and the sync end whole once it answers.
TEST_F(Cache, FaultedFilesKeepComingWhileTheClientHoldsItsFlushes) {
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        std::string name = "h" + std::to_string(i);
        src.Write(name, BigContent(2048, (char)('a' + i)));
        names.push_back(name);
    }
    ASSERT_TRUE(author.Run("user-add", {}, names).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "held"}).HasMessage("submitted"));
    ScratchDir a{"q9pxa"};
    TestClient c;
    std::string why;
    ASSERT_TRUE(WideWindowClient(pair, c, "wa", a, &why)) << why;
    c.Peer().HoldFlush(true);
    int closes = 0, heldAtLastClose = 0;
    c.trace = [&](bool out, const WireMsg &m) {
        if (out || m.func != "client-CloseFile") return;
        if (++closes < (int)names.size()) return;
        heldAtLastClose = c.Peer().HeldFlushes();
        c.Peer().HoldFlush(false);
        c.Peer().ReleaseFlush();
    };
    RunResult r = c.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe() << pxtest::ProxyLog(pair);
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
    EXPECT_EQ(closes, (int)names.size());
    // The server's flushes did reach the client before it had every file.
    EXPECT_GT(heldAtLastClose, 0);
    ExpectSame(a);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    RunResult have = c.Run("user-have");
    EXPECT_EQ((int)have.messages.size(), (int)names.size()) << have.Describe();
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
}

// The client gets a faulted file as it comes; the cache's copy is written
// behind it. Here the cache's writes are held up (another writer holds the
// lock of the directory the new archives go into) until the client has
// every file: the files must all reach it meanwhile, and once the lock goes
// the cache must hold them all, with no claim left, before the sync ends.
TEST_F(Cache, FilesReachTheClientWhileTheCacheWriteWaits) {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        std::string name = "q" + std::to_string(i);
        src.Write(name, BigContent(2048, (char)('a' + i)));
        names.push_back(name);
    }
    ASSERT_TRUE(author.Run("user-add", {}, names).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "behind"}).HasMessage("submitted"));
    const std::string dir = pair.cache.Path("depot/depot");
    ASSERT_EQ(RunShell("mkdir -p '" + dir + "'"), 0);
    int lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::mutex mu;
    bool unlocked = false;
    auto unlock = [&] {
        std::lock_guard<std::mutex> g(mu);
        if (unlocked) return;
        unlocked = true;
        close(lock);
    };
    // Unheld after a while all the same, so that a proxy that waits for its
    // cache write before it relays still ends (and fails below).
    std::thread watchdog([&] {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> g(mu);
                if (unlocked) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        unlock();
    });
    ScratchDir a{"q9pxa"};
    TestClient c;
    std::string why;
    ASSERT_TRUE(WideWindowClient(pair, c, "wa", a, &why)) << why;
    int closes = 0, closesWhileLocked = 0;
    c.trace = [&](bool out, const WireMsg &m) {
        if (out || m.func != "client-CloseFile") return;
        ++closes;
        {
            std::lock_guard<std::mutex> g(mu);
            if (!unlocked) closesWhileLocked = closes;
        }
        if (closes == (int)names.size()) unlock();
    };
    RunResult r = c.Run("user-sync");
    unlock();
    watchdog.join();
    ASSERT_TRUE(r.Released()) << r.Describe() << pxtest::ProxyLog(pair);
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
    EXPECT_EQ(closesWhileLocked, (int)names.size()) << "the relay waited for the cache write";
    ExpectSame(a);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size());
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
    // The cache serves every file now: a second sync asks the server for none.
    ScratchDir b{"q9pxb"};
    TestClient d;
    ASSERT_TRUE(WideWindowClient(pair, d, "wb", b, &why)) << why;
    RunResult rb = d.Run("user-sync");
    ASSERT_TRUE(rb.Released()) << rb.Describe();
    ExpectSame(b);
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size()) << pxtest::ProxyLog(pair);
}

}   // namespace

// On a machine out of threads q9p does the work of its helper threads (the
// cache writer, the flush, the digest of a large copy) on the connection's
// own: a cold sync fills the cache and a warm one is served from it, where
// a thread refused ended the connection's process.
TEST_F(Cache, NoThreadToBeHadLeavesTheWorkToTheConnection) {
    src.Write("t-large", BigContent(1 << 20, 9));
    ASSERT_TRUE(author.Run("user-add", {}, {"-t", "text", "t-large"}).Released());
    Submit(2);
    pair.proxy.Stop();
    ScratchDir cache{"q9pxcache"}, marks{"q9pxmarks"};
    const std::string refused = marks.Path("refused");
    kit::ServerProcess proxy;
    ASSERT_TRUE(pxtest::StartProxy(proxy, cache.Dir(), pair.server.Port(), {},
                                   kit::PreloadEnv("libq9_nothreads.so", "Q9_TEST_NO_THREADS=" + refused)))
        << proxy.Why() << proxy.Output();
    for (const char *ws : {"cold", "warm"}) {
        SCOPED_TRACE(ws);
        const int faults = Dispatched(pair, "dm-FaultFile");
        TestClient c;
        ASSERT_TRUE(c.Connect(proxy.Port()));
        std::string why;
        ScratchDir dir{"q9pxnothreads"};
        ASSERT_TRUE(pxtest::MakeWorkspace(c, ws, dir.Dir(), &why)) << why;
        RunResult r = c.Run("user-sync");
        ASSERT_TRUE(r.Released()) << r.Describe() << ReadFileBytes(cache.Path("log"));
        EXPECT_EQ(r.clientErrors, std::vector<std::string>{});
        ExpectSame(dir);
        if (std::string(ws) == "warm") {
            EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), faults) << "served from the cache";
        }
    }
    EXPECT_FALSE(ReadFileBytes(refused).empty()) << "no thread was asked for";
    EXPECT_EQ(PendingRows(cache.Dir()), 0);
}
