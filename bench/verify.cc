// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// verify -q over a tree of text files through a real q9d ("-i" mode, the
// protocol test client), the tree stored once as full copies (text+F) and
// once as RCS files (text), side by side with md5sum over the same archive
// files and svnadmin verify of a Subversion repository holding the same
// tree. Setting up is not timed; one run of each.
//
//   bench_verify [q9d] [files] [size]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "kit/testclient.h"

namespace {

using namespace bench;

bool Add(kit::TestClient &c, const std::vector<std::string> &names, const std::string &dir, const char *type) {
    for (size_t at = 0; at < names.size(); at += 1000) {
        std::vector<std::string> part = {"-t", type};
        for (size_t i = at; i < names.size() && i < at + 1000; i++) part.push_back(dir + "/" + names[i]);
        if (!c.Run("user-add", {}, part).Released()) return false;
    }
    kit::RunResult s = c.Run("user-submit", {}, {"-d", "bench"});
    if (s.AllText().find("submitted.") == std::string::npos) {
        fprintf(stderr, "submit: %s\n", s.AllText().c_str());
        return false;
    }
    return true;
}

double Verify(kit::TestClient &c, const std::string &spec) {
    Clock::time_point start = Clock::now();
    kit::RunResult r = c.Run("user-verify", {}, {"-q", spec});
    double s = Seconds(start);
    if (!r.Released() || !r.messages.empty()) {
        fprintf(stderr, "verify %s: %s\n", spec.c_str(), r.Describe().c_str());
        return 0;
    }
    return s;
}

double ShellSeconds(const std::string &cmd) {
    Clock::time_point start = Clock::now();
    if (Sh(cmd)) {
        fprintf(stderr, "failed: %s\n", cmd.c_str());
        return 0;
    }
    return Seconds(start);
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = argc > 1 ? argv[1] : "./q9d";
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int size = argc > 3 ? atoi(argv[3]) : 10240;
    ScratchDir root("q9bench-root"), ws("q9bench-ws"), svn("q9bench-svn");
    mkdir(ws.Path("full").c_str(), 0755);
    mkdir(ws.Path("rcs").c_str(), 0755);
    std::vector<std::string> names = MakeTree(ws.Path("full"), files, size);
    if (Sh("cp -r " + ws.Path("full") + "/. " + ws.Path("rcs"))) return 1;

    kit::TestClient c;
    c.SetTimeout(1800000);
    if (!c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, root.Path("stderr"), q9d)) {
        fprintf(stderr, "cannot start %s\n", q9d.c_str());
        return 1;
    }
    c.SetWorkspace(ws.Dir());
    c.SetVar("client", "bench");
    c.QueueForm("Client: bench\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //bench/...\n");
    if (!c.Run("user-client", {}, {"-i"}).Released()) return 1;
    if (!Add(c, names, "full", "text+F") || !Add(c, names, "rcs", "text")) return 1;
    c.UnsetVar("tag");

    const double full = Verify(c, "//depot/full/..."), rcs = Verify(c, "//depot/rcs/...");
    const double md5Full =
        ShellSeconds("find " + root.Path("depot/full") + " -type f -print0 | xargs -0 md5sum > /dev/null");
    const double md5Rcs =
        ShellSeconds("find " + root.Path("depot/rcs") + " -type f -print0 | xargs -0 md5sum > /dev/null");
    double svnVerify = 0;
    if (Have("svnadmin") && Have("svn")) {
        const std::string repo = svn.Path("repo");
        if (Sh("svnadmin create " + repo + " && svn import -q -m \"verify benchmark tree\" " + ws.Path("full") +
               " file://" + repo + "/tree > /dev/null"))
            return 1;
        svnVerify = ShellSeconds("svnadmin verify -q " + repo);
    }
    if (!full || !rcs) return 1;
    printf("verify -q, %d revisions of %d bytes, one run each\n", files, size);
    printf("  full copies: %.3f s, %.0f revisions/s; md5sum of the files %.3f s (verify/md5sum %.2fx)\n", full,
           files / full, md5Full, md5Full ? full / md5Full : 0);
    printf("  RCS files:   %.3f s, %.0f revisions/s; md5sum of the files %.3f s (verify/md5sum %.2fx)\n", rcs,
           files / rcs, md5Rcs, md5Rcs ? rcs / md5Rcs : 0);
    if (svnVerify)
        printf("  svnadmin verify of the same tree: %.3f s (full copies/svnadmin %.2fx, RCS/svnadmin %.2fx)\n",
               svnVerify, full / svnVerify, rcs / svnVerify);
    return 0;
}
