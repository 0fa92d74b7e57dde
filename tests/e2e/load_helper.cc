/*
 * Drives many clients through rounds in lock step against one server, then compares their
 * workspaces with the depot. RunLoad builds a Load, which first submits the exclusive files from a
 * seed client and then gives each client a thread. Cmd carries the commands of the rounds and
 * deals with broken connections, and a barrier parts the opens of a round from its submits. Each
 * thread gathers results in its own report and merges them under a mutex as it ends, so the totals
 * are complete once the threads are joined. CompareWorkspaces needs that finished report, with the
 * workspace directories still in place.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "kit/scratch.h"
#include "tests/e2e/e2e_helper.h"
#include "tests/e2e/load.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
using kit::RunResult;
using kit::TestClient;

// One name serves as the workspace name, its directory under wsBase and its part of the depot
// under own/. CompareWorkspaces relies on the three being equal.
std::string Name(int k) { return "w" + std::to_string(k); }
std::string LockFile(int j) { return "shared/lock-" + std::to_string(j) + ".bin"; }

// Adds the number a submit ended with, whichever wording reports it: "Change 12 submitted." gives
// 12 and "Change 12 renamed change 14 and submitted." gives 14. The set absorbs a number read
// twice.
void Told(const std::string &text, std::set<int> &told) {
    static const std::regex done("Change ([0-9]+) submitted\\.|renamed change ([0-9]+) and submitted\\.");
    for (std::sregex_iterator m(text.begin(), text.end(), done), end; m != end; ++m)
        told.insert(atoi((*m)[1].matched ? (*m)[1].str().c_str() : (*m)[2].str().c_str()));
}

// The pending change a submit points at ("... use 'q9 submit -c N'"), or 0.
int PendingHint(const std::string &text) {
    // The closing quote belongs to the pattern, so the number must end the quoted command: "use
    // 'q9 submit -c 12'" gives 12. Zero can stand for no hint because the load's changes count
    // from 1.
    static const std::regex hint("submit -c ([0-9]+)'");
    std::smatch m;
    return std::regex_search(text, m, hint) ? atoi(m[1].str().c_str()) : 0;
}

// One client's state, used by a single thread until Merge, so its report needs no lock. The
// connection c is null between a break and the next Connect. Once dead is set the client sends no
// more commands but still arrives at the barriers; broken is never cleared.
struct Client {
    int k = 0;
    std::string name, user, dir;
    std::unique_ptr<TestClient> c;
    LoadReport out;
    bool dead = false;
    bool broken = false;   // a command of this client was cut off
};

// One object serves one run: the submit count and the report are not reset. The client threads
// share the report, guarded by mu, and the atomic counters; cfg is only read.
class Load {
public:
    explicit Load(const LoadConfig &config) : cfg(config) {}

    // Makes a new TestClient for each of three attempts and sets its workspace, client and user
    // again, as nothing carries over from the old one. Only the last failure is recorded, and it
    // leaves cl.c null.
    bool Connect(Client &cl) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            cl.c = std::make_unique<TestClient>();
            cl.c->SetTimeout(cfg.commandTimeoutMs);
            cl.c->SetWorkspace(cl.dir);
            cl.c->SetVar("client", cl.name);
            cl.c->SetVar("user", cl.user);
            std::string why;
            if (cfg.connect(*cl.c, &why)) return true;
            if (attempt == 2) Problem(cl, cl.name + ": cannot connect: " + why);
        }
        cl.c.reset();
        return false;
    }

    // One command; repeated on a new connection when the connection broke.
    RunResult Cmd(Client &cl, const std::string &func, const std::vector<std::string> &args) {
        RunResult r;
        // Up to four tries, each timed and counted even when it is cut off, so the latencies
        // include interrupted commands. Giving up marks the client dead and leaves cl.c null.
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (!cl.c && !Connect(cl)) break;
            auto t0 = Clock::now();
            r = cl.c->Run(func, {}, args);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            cl.out.latencyMs.push_back(ms);
            cl.out.latencyByFunc[func].push_back(ms);
            cl.out.commands++;
            // Read before the end of the command is checked: a success the client saw counts as
            // told even if the connection broke right after it.
            if (func == "user-submit") Told(r.AllText(), cl.out.toldSubmitted);
            if (r.Released()) return r;
            cl.out.interrupted++;
            cl.broken = true;
            cl.out.interruptedEnds.push_back(kit::RunEndName(r.end));
            cl.c.reset();
        }
        Problem(cl, cl.name + ": " + func + " never completed: " + r.Describe());
        cl.dead = true;
        return r;
    }

    // What must not happen; after the client's connection broke once, what
    // a crash left torn is told apart.
    void Problem(Client &cl, const std::string &what) {
        if (cl.broken) cl.out.afterBreak.push_back(what);
        else cl.out.problems.push_back(what);
    }

    void Expect(Client &cl, const RunResult &r, const std::string &what, const std::string &text) {
        if (!r.HasMessage(text)) Problem(cl, cl.name + ": " + what + ": no \"" + text + "\" in\n" + r.AllText());
    }

    // Submits the default change, then follows the hint of a failed submit with up to three tries
    // of "-c N". A further hint after that is a problem.
    void Submit(Client &cl, const std::string &desc) {
        // Compared with the count after the submits, this shows whether a break happened during
        // this very submit; cl.broken would also be true for an older one.
        int cut = cl.out.interrupted;
        RunResult r = Cmd(cl, "user-submit", {"-d", desc});
        for (int i = 0; i < 3 && !cl.dead; ++i) {
            int pending = PendingHint(r.AllText());
            if (!pending) break;
            r = Cmd(cl, "user-submit", {"-c", std::to_string(pending)});
        }
        if (PendingHint(r.AllText()))
            Problem(cl, cl.name + ": " + desc + ": the change stays pending:\n" + r.AllText());
        // A submit cut off may have left its change pending: the client
        // looks for its pending changes and submits them.
        if (cl.out.interrupted != cut && !cl.dead) {
            RunResult list = Cmd(cl, "user-changes", {"-s", "pending", "-c", cl.name});
            static const std::regex change("Change ([0-9]+) on ");
            // Kept in a variable because the regex iterator points into the string, while r is
            // overwritten inside the loop.
            std::string text = list.AllText();
            for (std::sregex_iterator m(text.begin(), text.end(), change), end; m != end && !cl.dead; ++m) {
                r = Cmd(cl, "user-submit", {"-c", (*m)[1].str()});
                if (r.WorstSeverity() >= 3)
                    Problem(cl, cl.name + ": submit -c " + (*m)[1].str() + " after a break:\n" + r.AllText());
            }
        }
        if (cfg.afterSubmit) {
            // The atomic increment gives each caller its own number, even when several clients
            // finish together. The callback runs on the client's thread, so while it blocks, the
            // next round cannot start.
            int now = ++submits;
            cfg.afterSubmit(now);
        }
    }

    // Runs before any client thread exists, so that every client finds the exclusive files at its
    // first sync. The expected "Change 1" holds only on a server without earlier changes.
    bool Seed() {
        Client s;
        s.name = "seed";
        s.user = "seeder";
        s.dir = cfg.wsBase + "/seed";
        mkdir(s.dir.c_str(), 0755);
        if (!Connect(s)) return Fail(s);
        std::string why;
        if (!MakeWorkspace(*s.c, s.name, s.user, s.dir, {"//depot/shared/... //seed/shared/..."}, &why)) {
            s.out.problems.push_back("seed workspace: " + why);
            return Fail(s);
        }
        std::vector<std::string> files;
        for (int j = 0; j < cfg.lockFiles; ++j) {
            // The length is given because the text holds a zero byte, at which a plain C string
            // would end.
            s.c->Ws()->Put(LockFile(j), std::string("lock\0file ", 10) + std::to_string(j) + "\n");
            files.push_back(LockFile(j));
        }
        std::vector<std::string> args = {"-t", "binary+l"};
        args.insert(args.end(), files.begin(), files.end());
        RunResult r = Cmd(s, "user-add", args);
        r = Cmd(s, "user-submit", {"-d", "exclusive files"});
        Expect(s, r, "seed", "Change 1 submitted.");
        s.c->End();
        Merge(s);
        return s.out.problems.empty();
    }

    // Merges what the seed recorded, so that the report of a run that stops here still tells why.
    bool Fail(Client &s) {
        Merge(s);
        return false;
    }

    // The sync comes first so that the edits start from the head revision. After each command dead
    // is tested before cl.c is used again, since a command given up leaves it null.
    void Round(Client &cl, int r) {
        std::string own = "own/" + cl.name + "/";
        RunResult x = Cmd(cl, "user-sync", {});
        if (cl.dead) return;
        if (x.WorstSeverity() >= 3) Problem(cl, cl.name + ": sync: " + x.AllText());

        std::string mine = own + "f-" + std::to_string(r) + ".txt";
        std::string shared = "shared/" + cl.name + "-" + std::to_string(r) + ".txt";
        cl.c->Ws()->Put(mine, "own file of " + cl.name + " made in round " + std::to_string(r) + "\n");
        cl.c->Ws()->Put(shared, "shared file of " + cl.name + " round " + std::to_string(r) + "\n");
        std::vector<std::string> adds = {mine, shared};
        // Rounds 0, 5, 10 and so on also add a binary file: three fixed bytes, the client's name
        // and 1000 bytes of the round's value.
        if (r % 5 == 0) {
            std::string bin = own + "b-" + std::to_string(r) + ".bin";
            cl.c->Ws()->Put(bin, std::string("\x00\x01\xff", 3) + cl.name + std::string(1000, (char)r));
            adds.push_back(bin);
        }
        x = Cmd(cl, "user-add", adds);
        if (cl.dead) return;
        for (const std::string &a : adds) {
            // A repeated add finds its file already open.
            std::string depot = "//depot/" + a;
            if (!x.HasMessage(depot + "#1 - opened for add") && x.AllText().find(depot) == std::string::npos)
                Problem(cl, cl.name + ": add " + a + ":\n" + x.AllText());
        }

        // Edits the file added and submitted one round earlier, so round 0 has none. After round
        // 3, f-2.txt holds its first line and "edited in round 3".
        if (r > 0) {
            std::string before = own + "f-" + std::to_string(r - 1) + ".txt";
            x = Cmd(cl, "user-edit", {before});
            if (cl.dead) return;
            if (x.AllText().find("opened for edit") == std::string::npos)
                Problem(cl, cl.name + ": edit " + before + ":\n" + x.AllText());
            else cl.c->Ws()->Put(before, cl.c->Ws()->Get(before) + "edited in round " + std::to_string(r) + "\n");
        }

        // Clients whose numbers differ by a multiple of lockFiles want the same file: with 16
        // files, clients 1 and 17 both ask for file 4 in round 3. lockFiles must be above zero, as
        // it is the divisor.
        int j = (cl.k + r) % cfg.lockFiles;
        x = Cmd(cl, "user-edit", {LockFile(j)});
        if (cl.dead) return;
        std::string text = x.AllText();
        // The exclusive lock is taken when the open is written, after the
        // per-file report: a client that lost the race hears it last.
        if (text.find("exclusive file already opened") != std::string::npos ||
            text.find("already opened by") != std::string::npos) {
            // The refusal is looked for before the success, because the reply of a client that
            // lost the race can contain both texts.
            cl.out.lockRefusals++;
        } else if (text.find("opened for edit") != std::string::npos) {
            cl.out.lockEdits++;
            // One counter for each file in each round: round 3, file 4 of 16 is slot 52. The
            // increment returns the new value, so a second opener sees 2 whichever thread comes
            // first.
            if (++lockOpens[(size_t)(r * cfg.lockFiles + j)] > 1)
                Problem(cl, cl.name + ": " + LockFile(j) + " opened by two clients in round " + std::to_string(r));
            cl.c->Ws()->Put(LockFile(j), std::string("lock\0", 5) + cl.name + " round " + std::to_string(r) + "\n");
        } else {
            Problem(cl, cl.name + ": edit " + LockFile(j) + ":\n" + text);
        }
    }

    // Threads can end at the same time, hence the lock. The latencies are appended client by
    // client, so their order says nothing about time.
    void Merge(Client &cl) {
        std::lock_guard<std::mutex> g(mu);
        LoadReport &o = cl.out;
        report.toldSubmitted.insert(o.toldSubmitted.begin(), o.toldSubmitted.end());
        report.commands += o.commands;
        report.latencyMs.insert(report.latencyMs.end(), o.latencyMs.begin(), o.latencyMs.end());
        for (auto &[f, v] : o.latencyByFunc)
            report.latencyByFunc[f].insert(report.latencyByFunc[f].end(), v.begin(), v.end());
        report.interrupted += o.interrupted;
        report.interruptedEnds.insert(report.interruptedEnds.end(), o.interruptedEnds.begin(), o.interruptedEnds.end());
        report.lockRefusals += o.lockRefusals;
        report.lockEdits += o.lockEdits;
        report.problems.insert(report.problems.end(), o.problems.begin(), o.problems.end());
        report.afterBreak.insert(report.afterBreak.end(), o.afterBreak.begin(), o.afterBreak.end());
        if (cl.broken) report.broken.insert(cl.name);
        o = LoadReport();
    }

    LoadReport Run() {
        auto t0 = Clock::now();
        // Sized once before the threads start; atomics cannot be moved, so the vector must not
        // grow later.
        lockOpens = std::vector<std::atomic<int>>((size_t)(cfg.rounds * cfg.lockFiles));
        if (!Seed()) return report;
        // Full size from the start: the threads hold references to the elements, which growing the
        // vector would leave dangling.
        std::vector<Client> clients((size_t)cfg.clients);
        for (int k = 0; k < cfg.clients; ++k) {
            Client &cl = clients[(size_t)k];
            cl.k = k;
            cl.name = Name(k);
            cl.user = "u" + std::to_string(k);
            cl.dir = cfg.wsBase + "/" + cl.name;
            mkdir(cl.dir.c_str(), 0755);
            // Directories and names are added in step, because CompareWorkspaces pairs them by
            // index.
            report.dirs.push_back(cl.dir);
            report.names.push_back(cl.name);
        }
        // Expects every client at every wait, so a dead one must keep arriving or the others would
        // block for good. Each thread waits twice a round and once at the end: 9 times for 4
        // rounds.
        std::barrier<> rounds(cfg.clients);
        std::vector<std::thread> threads;
        for (Client &cl : clients) {
            threads.emplace_back([&, this] {
                std::string why;
                if (!Connect(cl) ||
                    !MakeWorkspace(*cl.c, cl.name, cl.user, cl.dir,
                                   {"//depot/own/" + cl.name + "/... //" + cl.name + "/own/" + cl.name + "/...",
                                    "//depot/shared/... //" + cl.name + "/shared/..."},
                                   &why)) {
                    Problem(cl, cl.name + ": workspace: " + why);
                    cl.dead = true;
                }
                for (int r = 0; r < cfg.rounds; ++r) {
                    rounds.arrive_and_wait();
                    if (!cl.dead) Round(cl, r);
                    // Every open of the round is made before any submit,
                    // so an exclusive file is held while the other client
                    // asks for it, and nobody opens a file behind its head.
                    rounds.arrive_and_wait();
                    if (!cl.dead) Submit(cl, cl.name + " round " + std::to_string(r));
                }
                // The last sync waits until every client has ended its submits, so that all
                // workspaces reach the same head.
                rounds.arrive_and_wait();
                if (!cl.dead) {
                    RunResult x = Cmd(cl, "user-sync", {});
                    if (x.WorstSeverity() >= 3) Problem(cl, cl.name + ": last sync: " + x.AllText());
                }
                if (cl.c) cl.c->End();
                Merge(cl);
            });
        }
        for (std::thread &t : threads) t.join();
        report.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return report;
    }

private:
    LoadConfig cfg;
    LoadReport report;
    std::mutex mu;
    std::atomic<int> submits{0};
    std::vector<std::atomic<int>> lockOpens;
};

}   // namespace

namespace {

// Takes a copy because nth_element reorders it. With 4 values, p 50 picks index 2, the third
// smallest; p 100 would give index 4 and is held to 3. No values give 0.
double PercentileOf(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    size_t at = std::min(v.size() - 1, (size_t)(p / 100.0 * (double)v.size()));
    std::nth_element(v.begin(), v.begin() + (long)at, v.end());
    return v[at];
}

}   // namespace

double LoadReport::Percentile(double p) const { return PercentileOf(latencyMs, p); }

double LoadReport::Percentile(double p, const std::string &func) const {
    auto it = latencyByFunc.find(func);
    return it == latencyByFunc.end() ? 0 : PercentileOf(it->second, p);
}

LoadReport RunLoad(const LoadConfig &cfg) {
    Load load(cfg);
    return load.Run();
}

// Prints the depot's head once, as the first client, and compares each workspace with that copy.
// An empty result means no difference; a failed connection or print is returned as the only entry.
std::vector<std::string> CompareWorkspaces(const LoadConfig &cfg, const LoadReport &report) {
    std::vector<std::string> out;
    if (report.names.empty()) return {"no workspaces"};
    ScratchDir printed("q9e2ehead");
    TestClient c;
    c.SetTimeout(cfg.commandTimeoutMs);
    std::string why;
    if (!cfg.connect(c, &why)) return {"cannot connect: " + why};
    c.SetVar("client", report.names[0]);
    c.SetVar("user", "u0");
    c.SetWorkspace(report.dirs[0]);
    if (!PrintTree(c, "//depot/...", "//depot/", printed.Dir(), &why)) return {"print: " + why};
    c.End();
    for (size_t k = 0; k < report.names.size(); ++k) {
        const std::string &name = report.names[k], &dir = report.dirs[k];
        // A command cut off may have left the workspace behind the head, so a difference there
        // would prove nothing.
        if (report.broken.count(name)) continue;
        std::string d = DiffTrees(printed.Path("shared"), dir + "/shared");
        if (!d.empty()) out.push_back(name + " shared:\n" + d);
        d = DiffTrees(printed.Path("own/" + name), dir + "/own/" + name);
        if (!d.empty()) out.push_back(name + " own:\n" + d);
        // The client's view maps only its own directory under own/, so the listing for w3 must be
        // exactly "w3" and a newline.
        std::string others = ::ShellOutput("ls '" + dir + "/own'");
        if (others != name + "\n") out.push_back(name + " holds others' files: " + others);
    }
    return out;
}

}   // namespace e2e
