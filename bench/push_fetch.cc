// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Changes between two servers: the history of bench_zip_export (1,000
// changes of 10 files of 10 KB) pushed from P to an empty T, and fetched
// by an empty F from P, on loopback; side by side with `svnsync sync`
// between two `svnserve` repositories and `git push` to (and `git fetch`
// from) `git daemon` (when the tools are installed). One run; seconds,
// changes per second, and the ratios to q9d's time.
//
//   bench_push_fetch [q9d] [changes] [files] [size]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/ziphistory.h"
#include "kit/serverproc.h"

using namespace bench;

namespace {

void Report(const char *name, double seconds, int changes, double base) {
    printf("%-12s %8.2f s  %8.1f changes/s", name, seconds, seconds > 0 ? changes / seconds : 0.0);
    if (base > 0 && seconds > 0) printf("  x%.2f of q9d's time", seconds / base);
    printf("\n");
}

bool Configure(const std::string &tc, const char *setting) {
    return Sh(tc + "configure set " + setting + " >/dev/null") == 0;
}

bool Remote(const std::string &tc, int port) {
    std::string form = "printf 'RemoteID:\\torigin\\n\\nAddress:\\t127.0.0.1:" + std::to_string(port) +
                       "\\n\\nOwner:\\tbench\\n\\nDepotMap:\\n\\t//... //...\\n' | ";
    return Sh(form + tc + "remote -i >/dev/null") == 0;
}

}   // namespace

int main(int argc, char **argv) {
    ZipBench b;
    if (!b.Prepare(argc, argv)) return 1;
    ScratchDir troot("q9bench-T"), tws("q9bench-Tws"), froot("q9bench-F"), fws("q9bench-Fws");
    kit::ServerProcess t, f;
    if (!t.Start(troot.Dir(), {"-L", troot.Path("log")}, {"TEMP=" + troot.Dir()}, b.q9d) ||
        !f.Start(froot.Dir(), {"-L", froot.Path("log")}, {"TEMP=" + froot.Dir()}, b.q9d)) {
        fprintf(stderr, "q9d: %s %s\n", t.Why().c_str(), f.Why().c_str());
        return 1;
    }
    const std::string ttc = Q9tc(b.q9tc, t.Port(), "bench", tws.Dir());
    const std::string ftc = Q9tc(b.q9tc, f.Port(), "bench", fws.Dir());
    std::string fclient = "printf 'Client: bench\\nRoot: " + fws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | ";
    if (!Configure(b.tc, "server.allowpush=1") || !Configure(b.tc, "server.allowfetch=2") ||
        !Configure(ttc, "server.allowpush=2") || !Configure(ftc, "server.allowfetch=1") || !Remote(b.tc, t.Port()) ||
        !Remote(ftc, b.srv.Port()) || Sh(fclient + ftc + "client -i >/dev/null")) {
        fprintf(stderr, "the servers could not be set up\n");
        return 1;
    }

    printf("push and fetch of %d changes of %d files of %d bytes (%s)\n", b.changes, b.files, b.size,
           LoadNote().c_str());
    Timed push = RunTimed(b.tc + "push >/dev/null");
    if (!push.Ok()) {
        fprintf(stderr, "push failed\n");
        return 1;
    }
    Report("q9d push", push.seconds, b.changes, 0);
    Timed fetch = RunTimed(ftc + "fetch -k >/dev/null");
    if (!fetch.Ok()) {
        fprintf(stderr, "fetch failed\n");
        return 1;
    }
    Report("q9d fetch", fetch.seconds, b.changes, 0);
    // Both copies hold the whole history.
    for (const std::string *tc : {&ttc, &ftc}) {
        const std::string count = (*tc == ttc ? troot : froot).Path("changes.txt");
        Sh(*tc + "changes > " + count);
        if (Sh("test $(wc -l < " + count + ") -eq " + std::to_string(b.changes))) {
            fprintf(stderr, "a copy lacks changes\n");
            return 1;
        }
    }

    if (b.svn && Have("svnserve") && Have("svnsync")) {
        ScratchDir dst("q9bench-svndst");
        pid_t src = 0, to = 0;
        std::string port = std::to_string(kit::FreePort());
        src = Daemon({"svnserve", "-d", "--foreground", "--listen-host=127.0.0.1", "--listen-port=" + port, "-r",
                      b.svnBase.Dir()});
        std::string dstUrl = SvnServe(dst, to);
        dstUrl = dstUrl.substr(0, dstUrl.size() - 6);   // the repository, not its trunk
        Sh("printf '#!/bin/sh\\nexit 0\\n' > " + dst.Path("repo/hooks/pre-revprop-change") + " && chmod +x " +
           dst.Path("repo/hooks/pre-revprop-change"));
        const std::string srcUrl = "svn://127.0.0.1:" + port + "/repo";
        if (Sh("svnsync init -q --non-interactive " + dstUrl + " " + srcUrl + " >/dev/null") == 0) {
            Timed s = RunTimed("svnsync sync -q --non-interactive " + dstUrl + " >/dev/null");
            if (s.Ok()) Report("svnsync", s.seconds, b.changes, push.seconds);
        }
        Stop(src);
        Stop(to);
    }
    if (b.git) {
        ScratchDir base("q9bench-gitd"), fresh("q9bench-gitf");
        pid_t pid = 0;
        const std::string url = GitDaemon(base, pid);
        Timed gp = RunTimed("git -C " + Quote(b.gitDir.Dir()) + " push -q " + url + " --all");
        if (gp.Ok()) Report("git push", gp.seconds, b.changes, push.seconds);
        Sh("git init -q --bare " + Quote(fresh.Dir()));
        Timed gf = RunTimed("git -C " + Quote(fresh.Dir()) + " fetch -q " + url + " '+refs/heads/*:refs/heads/*'");
        if (gf.Ok()) Report("git fetch", gf.seconds, b.changes, fetch.seconds);
        Stop(pid);
    }
    return 0;
}
