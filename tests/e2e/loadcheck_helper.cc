#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>

#include "kit/scratch.h"
#include "tests/e2e/e2e_helper.h"
#include "tests/e2e/load.h"

namespace e2e {

namespace {

// Where clients connect: closed while the server is being restarted.
struct Switch {
    std::mutex mu;
    std::condition_variable cv;
    bool up = false;
    int port = 0;

    bool Wait(int *p) {
        std::unique_lock<std::mutex> g(mu);
        if (!cv.wait_for(g, std::chrono::seconds(120), [&] { return up; })) return false;
        *p = port;
        return true;
    }
    void Set(bool on, int p) {
        {
            std::lock_guard<std::mutex> g(mu);
            up = on;
            port = p;
        }
        cv.notify_all();
    }
};

std::string Lines(const std::vector<std::string> &v, size_t most = 20) {
    std::string out;
    for (size_t i = 0; i < v.size() && i < most; i++) out += v[i] + "\n";
    if (v.size() > most) out += "... and " + std::to_string(v.size() - most) + " more\n";
    return out;
}

// The first line where two texts differ, both ways; empty when equal.
std::string FirstDifference(const std::string &a, const std::string &b) {
    if (a == b) return std::string();
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
    size_t start = a.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return "first:  " + a.substr(start, a.find('\n', at) - start) +
           "\nsecond: " + b.substr(start, b.find('\n', at) - start);
}

}   // namespace

void RunLoadAndCheck(const LoadRun &run) {
    Server srv(Road::Tcp);
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    Switch sw;
    sw.Set(true, srv.Port());
    std::atomic<pid_t> pid{srv.Pid()};
    RssSampler rss([&] { return pid.load(); });

    ScratchDir base("q9e2eload");
    LoadConfig cfg;
    cfg.clients = run.clients;
    cfg.rounds = run.rounds;
    cfg.lockFiles = run.lockFiles;
    cfg.wsBase = base.Dir();
    cfg.connect = [&](kit::TestClient &c, std::string *w) {
        int port = 0;
        if (!sw.Wait(&port)) {
            *w = "the server did not come back";
            return false;
        }
        if (c.Connect(port)) return true;
        *w = "cannot connect to port " + std::to_string(port);
        return false;
    };
    std::atomic<bool> killed{false};
    std::string restartWhy;
    if (run.killAfter > 0) {
        cfg.afterSubmit = [&](int submits) {
            if (submits < run.killAfter || killed.exchange(true)) return;
            // The other clients are in the middle of their commands.
            sw.Set(false, 0);
            srv.Kill();
            std::string w;
            if (!srv.Restart(&w)) {
                restartWhy = w;
                return;
            }
            pid.store(srv.Pid());
            sw.Set(true, srv.Port());
        };
    }

    LoadReport report = RunLoad(cfg);
    EXPECT_EQ(restartWhy, "");
    EXPECT_TRUE(report.problems.empty()) << Lines(report.problems);
    std::vector<std::string> diffs = CompareWorkspaces(cfg, report);
    EXPECT_TRUE(diffs.empty()) << Lines(diffs, 5);
    // What "changes" lists: every submit a client was told of, each once.
    {
        kit::TestClient c;
        ASSERT_TRUE(cfg.connect(c, &why)) << why;
        if (!report.names.empty()) c.SetVar("client", report.names[0]);
        kit::RunResult r = c.Run("user-changes", {}, {"-s", "submitted"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::map<int, int> listed;
        static const std::regex line("Change ([0-9]+) on ");
        std::string text = r.AllText();
        for (std::sregex_iterator m(text.begin(), text.end(), line), end; m != end; ++m)
            listed[atoi((*m)[1].str().c_str())]++;
        std::vector<std::string> wrong;
        for (int n : report.toldSubmitted)
            if (!listed.count(n)) wrong.push_back("change " + std::to_string(n) + " is not listed by changes");
        for (auto &[n, times] : listed)
            if (times != 1)
                wrong.push_back("change " + std::to_string(n) + " is listed " + std::to_string(times) + " times");
        EXPECT_TRUE(wrong.empty()) << Lines(wrong);
        c.End();
    }
    rss.Stop();
    EXPECT_EQ(srv.Stop(), 0) << srv.Log();

    printf(
        "load: %d clients, %d rounds: %ld commands in %.1f s (%.0f/s), latency p50 %.1f ms, p99 %.1f ms, "
        "%zu submits, %d exclusive edits, %d refused, %d interrupted, server peak RSS %ld kB\n",
        run.clients, run.rounds, report.commands, report.seconds,
        report.seconds > 0 ? (double)report.commands / report.seconds : 0.0, report.Percentile(50),
        report.Percentile(99), report.toldSubmitted.size(), report.lockEdits, report.lockRefusals, report.interrupted,
        rss.PeakKb());
    for (const auto &[func, v] : report.latencyByFunc)
        printf("  %-12s %6zu commands, p50 %.1f ms, p99 %.1f ms\n", func.c_str() + 5, v.size(),
               report.Percentile(50, func), report.Percentile(99, func));
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps freed memory: resident sizes say nothing there.
    if (run.rssLimitKb) { EXPECT_LT(rss.PeakKb(), run.rssLimitKb); }
#endif

    // Every submit a client was told of is there; the history is sound.
    DepotState state;
    ASSERT_TRUE(ReadDepotState(srv.Root(), &state, &why)) << why;
    std::vector<std::string> missing;
    for (int n : report.toldSubmitted)
        if (!state.changes.count(n) || !state.changes[n].submitted)
            missing.push_back("change " + std::to_string(n) + " was reported submitted");
    EXPECT_TRUE(missing.empty()) << Lines(missing);
    EXPECT_TRUE(state.Problems(srv.Root()).empty()) << Lines(state.Problems(srv.Root()));
    // A kill between the tables of one lock set no longer leaves it half
    // written (the restart mends it from the journal), so what a client
    // finds after its command was cut off is held to the same rules.
    EXPECT_TRUE(report.afterBreak.empty()) << report.broken.size() << " client(s) cut off found:\n"
                                           << Lines(report.afterBreak, 8);
    if (run.killAfter == 0) {
        EXPECT_EQ(state.opened, 0) << "files left open";
        // Every round submits one change per client, one seed change besides.
        EXPECT_GE(report.toldSubmitted.size(), (size_t)(run.clients * run.rounds));
    }
    EXPECT_GT(report.lockEdits, 0);
    if (run.clients > run.lockFiles) { EXPECT_GT(report.lockRefusals, 0); }
    if (run.killAfter > 0) {
        EXPECT_TRUE(killed.load());
        EXPECT_GT(report.interrupted, 0) << "the kill cut no command off";
        for (const std::string &end : report.interruptedEnds) EXPECT_NE(end, "released");
    }

    // The tables verify, and a checkpoint replayed into an empty root
    // gives a root whose dump is the same.
    std::string report1, report2;
    ASSERT_TRUE(VerifyTables(srv.Root(), &report1, &why)) << why;
    EXPECT_EQ(report1, "");
    std::string file, dump1, dump2;
    ASSERT_TRUE(OfflineCheckpoint(srv.Root(), &file, &why)) << why;
    ScratchDir copy("q9e2ereplay");
    ASSERT_TRUE(OfflineReplay(copy.Dir(), file, &why)) << why;
    ASSERT_TRUE(OfflineDump(srv.Root(), &dump1, &why)) << why;
    ASSERT_TRUE(OfflineDump(copy.Dir(), &dump2, &why)) << why;
    EXPECT_NE(dump1.find("@db.rev@"), std::string::npos);
    EXPECT_EQ(FirstDifference(DumpRows(dump1), DumpRows(dump2)), "");
    ASSERT_TRUE(VerifyTables(copy.Dir(), &report2, &why)) << why;
    EXPECT_EQ(report2, "");
}

}   // namespace e2e
