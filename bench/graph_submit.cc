// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Editing and submitting 1,000 files of 10 KB in a graph workspace. Ours:
// "edit" of every file and "submit" of the change through a real q9d, the
// test client sending every file. git's: `git commit -a` and `git push` of
// the same edit to `git daemon` on loopback. The new content is written
// outside the timing on both sides; one run each by default.
//
//   bench_graph_submit [q9d] [runs] [files]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/graphdepot.h"
#include "kit/gitfront.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"

namespace {

using namespace bench;

// Whole lines are added until the size reaches 10240 bytes, so a body ends at a line end and may
// run slightly over. The text depends only on file and round: both sides get the same bytes, and a
// new round changes every line. File 27 is padded with 'b', as 27 % 26 is 1.
std::string Body(int file, int round) {
    std::string body;
    for (int line = 0; body.size() < 10240; line++)
        body += "file " + std::to_string(file) + " round " + std::to_string(round) + " line " + std::to_string(line) +
                " " + std::string(48, 'a' + file % 26) + "\n";
    return body;
}

// File 27 is d7/f27.txt. The import stream, the graph workspace and the git clone all use these
// relative names.
std::string Name(int i) { return "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"; }

// One commit of the files, spread over 10 directories.
std::string History(int files) {
    // The tree starts at round 0, so later edits must use another round to change anything.
    std::string s = "commit refs/heads/main\nmark :1\ncommitter C <c@example.com> 1500000000 +0000\ndata 4\nmany\n";
    for (int i = 0; i < files; i++) {
        const std::string body = Body(i, 0);
        s += "M 100644 inline " + Name(i) + "\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
    }
    return s;
}

// Gives up at the first file that can't be written; files before it keep the new round.
bool WriteRound(const std::string &dir, int files, int round) {
    for (int i = 0; i < files; i++)
        if (!WriteFileBytes(dir + "/" + Name(i), Body(i, round))) return false;
    return true;
}

}   // namespace

int main(int argc, char **argv) {
    const std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    const int runs = argc > 2 ? atoi(argv[2]) : 1;
    const int files = argc > 3 ? atoi(argv[3]) : 1000;
    if (!Have("git")) {
        fprintf(stderr, "git not found\n");
        return 1;
    }
    ScratchDir root("q9bench-root"), work("q9bench-gsubmit"), daemon("q9bench-daemon");
    const std::string env = "GIT_CONFIG_NOSYSTEM=1 HOME=" + Quote(work.Dir()) + " ";
    pid_t daemonPid = 0;
    // Once the daemon runs, every way out of main has to call Stop first, the error returns
    // included.
    const std::string url = GitDaemon(daemon, daemonPid);
    const std::string bareGit = daemon.Path("repo.git");
    const std::string clone = work.Path("clone");
    // The history is imported straight into the repository the daemon serves, then cloned through
    // the daemon. HEAD is pointed at main before the clone, so that main is checked out whatever
    // git's default branch is. The name and e-mail are set in the clone because HOME is a scratch
    // directory with no user settings, and git commit needs an identity.
    if (!WriteFileBytes(work.Path("stream"), History(files)) ||
        Sh("cd " + Quote(bareGit) + " && " + env + "git fast-import --quiet < " + Quote(work.Path("stream")) + " && " +
           env + "git symbolic-ref HEAD refs/heads/main") ||
        Sh(env + "git clone -q " + url + " " + Quote(clone) + " && cd " + Quote(clone) + " && " + env +
           "git config user.name B && " + env + "git config user.email b@example.com") ||
        !PutGraphDepot(root.Dir())) {
        fprintf(stderr, "set-up failed\n");
        Stop(daemonPid);
        return 1;
    }
    kit::ServerProcess srv;
    if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
        fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
        Stop(daemonPid);
        return 1;
    }
    kit::TestClient c;
    if (!c.Connect(srv.Port())) {
        fprintf(stderr, "no connection to q9d\n");
        Stop(daemonPid);
        return 1;
    }
    c.SetTimeout(1800000);
    kit::GitFront front(c, work.Path("front"));
    // The form is queued before the command that reads it with -i. Its default branch matches the
    // one branch in the imported history.
    c.QueueForm("Repo:\t//repo/r\n\nOwner:\t" + std::string(getenv("USER") ? getenv("USER") : "bench") +
                "\n\nDescription:\n\tbench\n\nDefaultBranch:\trefs/heads/main\n");
    c.Run("user-repo", {}, {"-i"});
    // The pack comes from the same bare repository that was cloned, so both sides start from the
    // same commit.
    kit::GitFront::Pack p = front.MakePack(bareGit, "", true);
    kit::RunResult pushed = front.ReceivePack("//repo/r", {"-i", p.pack, "-p", front.PackedRefs(bareGit, "refs")});
    if (!p.ok || !pushed.Released() || pushed.WorstSeverity() > 1) {
        fprintf(stderr, "push failed: %s\n", pushed.Describe().c_str());
        Stop(daemonPid);
        return 1;
    }
    // The graph workspace, on its own connection, synced once.
    kit::TestClient ws;
    const std::string wsDir = work.Path("ws");
    Sh("mkdir -p " + Quote(wsDir));
    if (!ws.Connect(srv.Port())) {
        Stop(daemonPid);
        return 1;
    }
    ws.SetTimeout(1800000);
    ws.SetWorkspace(wsDir);
    ws.SetVar("client", "ws");
    ws.SetVar("enableGraph", "yes");
    // The view maps the repository's top to the workspace root, so d7/f27.txt lies at the same
    // relative path here and in the clone, and WriteRound serves both. The client name has to
    // agree with the "client" variable set above.
    ws.QueueForm("Client: ws\nRoot: " + wsDir + "\nType: graph\nView:\n\t//repo/r/... //ws/...\n");
    kit::RunResult made = ws.Run("user-client", {}, {"-i"});
    kit::RunResult synced = ws.Run("user-sync", {}, {"-q"});
    if (!made.Released() || !synced.Released() || synced.WorstSeverity() > 1) {
        fprintf(stderr, "workspace set-up failed: %s\n", synced.AllText().c_str());
        Stop(daemonPid);
        return 1;
    }

    std::vector<Side> sides(2);
    sides[0].name = "q9d";
    sides[1].name = "git";
    for (Side &s : sides) s.setUp = [] { return true; };
    // The clock runs in two parts with the writing of the new content left out between them: 0.4 s
    // of edit and 1.1 s of submit return 1.5. The files are written after edit has opened them and
    // before submit sends them.
    sides[0].run = [&](int run) -> double {
        Clock::time_point at = Clock::now();
        kit::RunResult edit = ws.Run("user-edit", {}, {"//ws/..."});
        double sec = Seconds(at);
        // run + 1 keeps run 0 away from round 0, which is already stored.
        if (!edit.Released() || edit.WorstSeverity() > 1 || !WriteRound(wsDir, files, run + 1)) {
            fprintf(stderr, "edit: %s\n", edit.AllText().substr(0, 2000).c_str());
            return -1;
        }
        at = Clock::now();
        kit::RunResult r = ws.Run("user-submit", {{"tag", ""}}, {"-d", "round " + std::to_string(run + 1)});
        sec += Seconds(at);
        // The submit counts as done only if it was released, had no severity above 1 and gave
        // exactly one record.
        if (!r.Released() || r.WorstSeverity() > 1 || r.records.size() != 1) {
            fprintf(stderr, "submit: %s\n", r.AllText().substr(0, 2000).c_str());
            return -1;
        }
        return sec;
    };
    sides[1].run = [&](int run) -> double {
        // Written before RunTimed, so it isn't timed. Unchanged content would leave git nothing to
        // commit, and the run would fail.
        if (!WriteRound(clone, files, run + 1)) return -1;
        // commit -a picks up the changed files without git add, as they are all tracked. The push
        // runs only if the commit succeeded, and both count towards the time.
        Timed t = RunTimed("cd " + Quote(clone) + " && " + env + "git commit -q -a -m round && " + env +
                           "git push -q origin main >/dev/null 2>&1");
        return t.Ok() ? t.seconds : -1;
    };
    const std::string what = "edit and submit of " + std::to_string(files) + " files of 10 KB (git: commit -a, push)";
    const int rc = Compare(sides, runs, what.c_str(), files);
    Stop(daemonPid);
    return rc;
}
