// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Printing a tree of text files through a real q9d (in "-i" mode, driven
// by the protocol test client), with the check of each revision's content
// against its digest ("lbr.verify.out", the default) and without it. The
// tree is submitted first (not timed); each file has three revisions, so
// the older ones are built from the RCS head. Best of three runs each.
//
//   bench_print_server [q9d] [files] [size]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/testclient.h"

namespace {

using namespace bench;

bool Start(kit::TestClient &c, const ScratchDir &root, const std::string &q9d, const std::vector<std::string> &more) {
    c.SetTimeout(600000);
    std::vector<std::string> args = {"-L", root.Path("log")};
    args.insert(args.end(), more.begin(), more.end());
    return c.SpawnServer(root.Dir(), args, {"TEMP=" + root.Dir()}, root.Path("stderr"), q9d);
}

bool Submit(kit::TestClient &c, const std::vector<std::string> &names, const char *cmd) {
    for (size_t at = 0; at < names.size(); at += 1000) {
        std::vector<std::string> part(names.begin() + (long)at,
                                      names.begin() + (long)std::min(names.size(), at + 1000));
        if (!c.Run(cmd, {}, part).Released()) return false;
    }
    kit::RunResult s = c.Run("user-submit", {}, {"-d", "bench"});
    if (s.AllText().find("submitted.") == std::string::npos) {
        fprintf(stderr, "submit: %s\n", s.AllText().c_str());
        return false;
    }
    return true;
}

double Print(kit::TestClient &c, const char *spec, size_t &bytes) {
    double best = 0;
    for (int run = 0; run < 3; run++) {
        Clock::time_point start = Clock::now();
        kit::RunResult r = c.Run("user-print", {}, {"-q", spec});
        double s = Seconds(start);
        if (!r.Released() || r.WorstSeverity() >= 3) {
            fprintf(stderr, "print: %s\n", r.Describe().c_str());
            return 0;
        }
        bytes = 0;
        for (const std::string &t : r.texts) bytes += t.size();
        if (!run || s < best) best = s;
    }
    return best;
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = argc > 1 ? argv[1] : "./q9d";
    int files = argc > 2 ? atoi(argv[2]) : 2000;
    int size = argc > 3 ? atoi(argv[3]) : 8192;
    ScratchDir root("q9bench-root"), ws("q9bench-ws");
    std::vector<std::string> names = MakeTree(ws.Dir(), files, size);
    kit::TestClient c;
    if (!Start(c, root, q9d, {})) {
        fprintf(stderr, "cannot start %s\n", q9d.c_str());
        return 1;
    }
    c.SetWorkspace(ws.Dir());
    c.SetVar("client", "bench");
    c.QueueForm("Client: bench\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //bench/...\n");
    if (!c.Run("user-client", {}, {"-i"}).Released() || !Submit(c, names, "user-add")) return 1;
    for (int rev = 2; rev <= 3; rev++) {
        for (const std::string &n : names) {
            chmod(ws.Path(n).c_str(), 0644);
            std::string text = ReadFileBytes(ws.Path(n));
            text.replace(0, 8, "rev " + std::to_string(rev) + "...");
            WriteFileBytes(ws.Path(n), text);
        }
        if (!Submit(c, names, "user-edit")) return 1;
    }
    kit::TestClient off;
    if (!Start(off, root, q9d, {"-v", "lbr.verify.out=0"})) return 1;
    off.SetVar("client", "bench");
    for (const char *spec : {"//depot/...#head", "//depot/...#1"}) {
        size_t checkedBytes = 0, plainBytes = 0;
        double checked = Print(c, spec, checkedBytes), plain = Print(off, spec, plainBytes);
        if (!checked || !plain || checkedBytes != plainBytes) return 1;
        printf("print %-18s %d files, %zu bytes: checked %.3f s, unchecked %.3f s (%.2fx)\n", spec, files, checkedBytes,
               checked, plain, checked / plain);
    }
    return 0;
}
