// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// The reports a user runs most, through a real q9d in "-i" mode driven by
// the protocol test client: "files //..." over a depot of many revisions
// and "changes -m 100" over many changes. The depot is built by real
// adds, edits and submits first (not timed). Rows per second.
//
//   bench_reports_server [q9d] [files] [changes]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

bool Ok(const kit::RunResult &r, const char *what) {
    if (r.Released() && r.WorstSeverity() < 3) return true;
    fprintf(stderr, "%s: %s\n%s\n", what, r.Describe().c_str(), r.AllText().c_str());
    return false;
}

// One change adding files small text files under d<N>/f<M>.txt.
bool AddFiles(kit::TestClient &c, const std::string &ws, int files, std::vector<std::string> &names) {
    for (int i = 0; i < files; i++) {
        std::string sub = "d" + std::to_string(i / 500);
        mkdir((ws + "/" + sub).c_str(), 0755);
        std::string name = sub + "/f" + std::to_string(i) + ".txt";
        if (!WriteFileBytes(ws + "/" + name, "line one\nfile " + std::to_string(i) + "\n")) return false;
        names.push_back(name);
    }
    for (size_t at = 0; at < names.size(); at += 1000) {
        std::vector<std::string> part(names.begin() + (long)at,
                                      names.begin() + (long)std::min(names.size(), at + 1000));
        if (!Ok(c.Run("user-add", {}, part), "add")) return false;
    }
    return Ok(c.Run("user-submit", {}, {"-d", "the tree"}), "submit");
}

// Each further change edits one file: changes - 1 small submits.
bool EditChanges(kit::TestClient &c, const std::string &ws, const std::vector<std::string> &names, int changes) {
    for (int i = 1; i < changes; i++) {
        const std::string &name = names[(size_t)i % names.size()];
        if (!Ok(c.Run("user-edit", {}, {name}), "edit")) return false;
        if (!WriteFileBytes(ws + "/" + name, "edited in change " + std::to_string(i + 1) + "\n")) return false;
        if (!Ok(c.Run("user-submit", {}, {"-d", "edit " + std::to_string(i)}), "submit")) return false;
    }
    return true;
}

// Runs a report `rounds` times; rows per second over all rounds.
void Report(kit::TestClient &c, const char *label, const std::string &func, const std::vector<std::string> &args,
            int rounds) {
    size_t rows = 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; i++) {
        kit::RunResult r = c.Run(func, {}, args);
        if (!Ok(r, label)) return;
        rows += r.messages.size();
    }
    double s = Seconds(start);
    printf("%-22s %8zu rows in %6.3f s: %10.0f rows/s (%d runs)\n", label, rows, s, rows / s, rounds);
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = argc > 1 ? argv[1] : "./q9d";
    int files = argc > 2 ? atoi(argv[2]) : 100000;
    int changes = argc > 3 ? atoi(argv[3]) : 10000;
    if (files < 1 || changes < 1) {
        fprintf(stderr, "usage: %s [q9d] [files >= 1] [changes >= 1]\n", argv[0]);
        return 2;
    }
    ScratchDir root("q9bench-root"), ws("q9bench-ws");
    kit::TestClient c;
    c.SetTimeout(600000);
    if (!c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, root.Path("stderr"), q9d)) {
        fprintf(stderr, "cannot start %s\n", q9d.c_str());
        return 1;
    }
    c.SetWorkspace(ws.Dir());
    c.SetVar("client", "bench");
    c.QueueForm("Client: bench\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //bench/...\n");
    if (!Ok(c.Run("user-client", {}, {"-i"}), "client")) return 1;

    std::vector<std::string> names;
    Clock::time_point start = Clock::now();
    if (!AddFiles(c, ws.Dir(), files, names) || !EditChanges(c, ws.Dir(), names, changes)) return 1;
    printf("built %d files and %d changes in %.1f s\n", files, changes, Seconds(start));

    Report(c, "files //...", "user-files", {"//..."}, 3);
    Report(c, "changes -m 100", "user-changes", {"-m", "100"}, 100);
    Report(c, "changes (all)", "user-changes", {}, 3);
    return 0;
}
