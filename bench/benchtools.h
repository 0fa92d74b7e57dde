// Small helpers the server benchmarks share: a clock, a shell, a tree of
// text files, and daemons of the tools a user might pick instead.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

inline int Sh(const std::string &cmd) { return system(cmd.c_str()); }

inline bool Have(const char *tool) { return Sh(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// files of size bytes under dir/dNN/fNNNNN.txt, 500 to a directory, lines
// of 80 random letters; the same tree for every seed.
inline std::vector<std::string> MakeTree(const std::string &dir, int files, int size) {
    std::mt19937 rng(7);
    std::vector<std::string> names;
    std::string bytes((size_t)size, 'x');
    for (int i = 0; i < files; i++) {
        std::string sub = "d" + std::to_string(i / 500);
        mkdir((dir + "/" + sub).c_str(), 0755);
        for (char &c : bytes) c = (char)('a' + rng() % 26);
        for (size_t at = 80; at < bytes.size(); at += 81) bytes[at] = '\n';
        std::string name = sub + "/f" + std::to_string(i) + ".txt";
        WriteFileBytes(dir + "/" + name, bytes);
        names.push_back(name);
    }
    return names;
}

// A daemon started in the background; its pid. Half a second to listen.
inline pid_t Daemon(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own: a daemon that forks its listener (git
        // daemon) stops with it.
        setpgid(0, 0);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    usleep(500000);
    return pid;
}

inline void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A bare git repository under base served by `git daemon` on loopback
// (pushes allowed) on the port (0: one free now); its URL. Stop(pid) ends
// the daemon.
inline std::string GitDaemon(const ScratchDir &base, pid_t &pid, int onPort = 0) {
    // A port free now: the one a daemon of an earlier phase listened on may
    // not be bindable yet.
    std::string port = std::to_string(onPort ? onPort : kit::FreePort());
    Sh("git init -q --bare " + base.Path("repo.git"));
    pid = Daemon({"git", "daemon", "--listen=127.0.0.1", "--port=" + port, "--export-all", "--enable=receive-pack",
                  "--base-path=" + base.Dir(), base.Dir()});
    return "git://127.0.0.1:" + port + "/repo.git";
}

// A repository under base served by `svnserve` on loopback (anonymous
// writes allowed); the URL of its trunk.
inline std::string SvnServe(const ScratchDir &base, pid_t &pid) {
    std::string port = std::to_string(kit::FreePort());
    Sh("svnadmin create " + base.Path("repo"));
    Sh("printf '[general]\\nanon-access = write\\n' > " + base.Path("repo/conf/svnserve.conf"));
    pid = Daemon(
        {"svnserve", "-d", "--foreground", "--listen-host=127.0.0.1", "--listen-port=" + port, "-r", base.Dir()});
    return "svn://127.0.0.1:" + port + "/repo/trunk";
}

// One process run through the shell: its exit status and wall seconds.
// With sampleRss, the command's own peak resident size too (RunShellPeak:
// start the command with "exec" so that the shell becomes it).
struct Timed {
    int rc = -1;
    double seconds = 0;
    long maxRssKb = 0;
    bool Ok() const { return rc == 0; }
};

inline Timed RunTimed(const std::string &cmd, bool sampleRss = false) {
    Timed t;
    if (sampleRss) {
        Clock::time_point start = Clock::now();
        t.rc = RunShellPeak(cmd, &t.maxRssKb);
        t.seconds = Seconds(start);
        return t;
    }
    // A long command (many names) goes through a script: one argument may
    // hold at most 128 kB.
    std::unique_ptr<ScratchDir> script;
    if (cmd.size() > 65536) {
        script = std::make_unique<ScratchDir>("q9bench-sh");
        if (!WriteFileBytes(script->Path("cmd.sh"), cmd + "\n")) return t;
    }
    fflush(nullptr);
    Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (script) execl("/bin/sh", "sh", script->Path("cmd.sh").c_str(), (char *)nullptr);
        else execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (pid < 0) return t;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return t;
    t.seconds = Seconds(start);
    t.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return t;
}

// Seconds of several runs: the median and the range.
struct Series {
    std::vector<double> runs;
    void Add(double s) { runs.push_back(s); }
    bool Empty() const { return runs.empty(); }
    double Median() const {
        std::vector<double> v = runs;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return !n ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double Min() const { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
    double Max() const { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }
};

// One side of a comparison: set up once (not timed), then each run times
// whole processes; a run gives its seconds, or a negative number when it
// failed. Ready false: skipped (the tool is missing or its set-up failed).
struct Side {
    std::string name;
    std::function<bool()> setUp;
    std::function<double(int run)> run;
    bool ready = false;
    Series series;
};

inline std::string LoadNote() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "load unknown";
    char b[96];
    snprintf(b, sizeof(b), "load %.2f %.2f %.2f, %ld cores", l[0], l[1], l[2], sysconf(_SC_NPROCESSORS_ONLN));
    return b;
}

// Sets every side up, then runs them interleaved (one run of each in turn,
// runs times); prints each run, then per side the median and the range,
// and the ratio of the first side's median to each other's. Exit status 0
// when the first side never failed.
inline int Compare(std::vector<Side> &sides, int runs, const char *what, int count) {
    for (Side &s : sides) {
        s.ready = s.setUp();
        if (!s.ready) printf("%-7s skipped (missing or set-up failed)\n", s.name.c_str());
    }
    printf("%s, %d runs interleaved (%s)\n", what, runs, LoadNote().c_str());
    bool failed = false;
    for (int r = 0; r < runs; r++)
        for (size_t i = 0; i < sides.size(); i++) {
            Side &s = sides[i];
            if (!s.ready) continue;
            double sec = s.run(r);
            if (sec < 0) {
                printf("  run %d %-6s failed\n", r + 1, s.name.c_str());
                failed |= i == 0;
                continue;
            }
            s.series.Add(sec);
            printf("  run %d %-6s %.3f s\n", r + 1, s.name.c_str(), sec);
        }
    for (const Side &s : sides) {
        if (s.series.Empty()) continue;
        printf("%-7s median %.3f s (range %.3f - %.3f), %d items: %.0f/s\n", s.name.c_str(), s.series.Median(),
               s.series.Min(), s.series.Max(), count, count / s.series.Median());
    }
    for (size_t i = 1; i < sides.size(); i++)
        if (!sides[0].series.Empty() && !sides[i].series.Empty())
            printf("%s / %s median time: %.2f\n", sides[0].name.c_str(), sides[i].name.c_str(),
                   sides[0].series.Median() / sides[i].series.Median());
    printf("(%s)\n", LoadNote().c_str());
    return failed || sides.empty() || sides[0].series.Empty() ? 1 : 0;
}

inline std::string Quote(const std::string &s) { return "'" + s + "'"; }

// The path made absolute (the commands run in other directories).
inline std::string Absolute(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The q9tc beside a q9d program ("build/q9d" gives "build/tests/q9tc").
inline std::string ClientBeside(const std::string &q9d) {
    size_t slash = q9d.rfind('/');
    return (slash == std::string::npos ? std::string(".") : q9d.substr(0, slash)) + "/tests/q9tc";
}

// A q9tc command line against a server on the port, for one workspace.
inline std::string Q9tc(const std::string &q9tc, int port, const std::string &client, const std::string &dir) {
    return Quote(q9tc) + " -p " + std::to_string(port) + " -u bench -c " + client + " -d " + Quote(dir) + " ";
}

// Every name of the tree as arguments, in groups of at most n per command
// ("cmd name name ..." lines joined by " && ").
inline std::string InGroups(const std::string &cmd, const std::vector<std::string> &names, size_t n) {
    std::string out;
    for (size_t at = 0; at < names.size(); at += n) {
        if (!out.empty()) out += " && ";
        out += cmd;
        for (size_t i = at; i < std::min(names.size(), at + n); i++) out += " " + names[i];
    }
    return out;
}

// A q9d on loopback (started in srv) whose workspace "bench" in ws holds
// a submitted tree of files; tc is the q9tc command prefix for it. False
// when q9tc is missing or a step fails.
inline bool Q9Tree(kit::ServerProcess &srv, const ScratchDir &root, const ScratchDir &ws, const std::string &q9d,
                   const std::string &q9tc, int files, std::string &tc, int port = 0) {
    if (access(q9tc.c_str(), X_OK) != 0) return false;
    std::vector<std::string> names = MakeTree(ws.Dir(), files, 100);
    const bool started =
        port ? srv.StartProgram(q9d,
                                {"-r", root.Dir(), "-p", "127.0.0.1:" + std::to_string(port), "-L", root.Path("log")},
                                port, {"TEMP=" + root.Dir()})
             : srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d);
    if (!started) {
        fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
        return false;
    }
    tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
    return RunTimed("printf 'Client: bench\\nRoot: " + ws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | " + tc +
                    "client -i >/dev/null")
               .Ok() &&
           RunTimed("cd " + Quote(ws.Dir()) + " && " + "{ " + InGroups(tc + "add", names, 1000) + "; } >/dev/null && " +
                    tc + "submit -d bench >/dev/null")
               .Ok();
}

// What a shell command printed (standard output).
inline std::string Output(const std::string &cmd) {
    std::string out;
    RunShell(cmd, &out);
    return out;
}

// A file's size in bytes, -1 when it is not there.
inline int64_t FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// The same tree imported into a repository served by svnserve (started
// into pid); its URL, or empty when the tools are missing or a step fails.
inline std::string SvnTree(const ScratchDir &base, const ScratchDir &work, int files, pid_t &pid) {
    if (!Have("svnserve") || !Have("svnadmin") || !Have("svn")) return "";
    MakeTree(work.Dir(), files, 100);
    std::string url = SvnServe(base, pid);
    if (Sh("svn import -q -m \"bench run\" " + work.Dir() + " " + url + " >/dev/null") != 0) return "";
    return url;
}

// The peers' sides of a submit comparison: git add, commit and push to git
// daemon, and svn import to svnserve, each run into a fresh repository.
inline Side GitPushSide(int files, int size) {
    Side s;
    s.name = "git";
    s.setUp = [] { return Have("git"); };
    s.run = [files, size](int) -> double {
        ScratchDir base("q9bench-git"), work("q9bench-gitws");
        MakeTree(work.Dir(), files, size);
        pid_t d;
        std::string url = GitDaemon(base, d);
        std::string git = "git -C " + work.Dir() + " ";
        Sh(git + "init -q && " + git + "config user.email b@b && " + git + "config user.name b");
        Timed t = RunTimed(git + "add -A && " + git + "commit -q -m bench && " + git + "push -q " + url +
                           " HEAD:refs/heads/main 2>&1");
        Stop(d);
        return t.Ok() ? t.seconds : -1;
    };
    return s;
}

inline Side SvnImportSide(int files, int size) {
    Side s;
    s.name = "svn";
    s.setUp = [] { return Have("svnserve") && Have("svnadmin") && Have("svn"); };
    s.run = [files, size](int) -> double {
        ScratchDir base("q9bench-svn"), work("q9bench-svnws");
        MakeTree(work.Dir(), files, size);
        pid_t d;
        std::string url = SvnServe(base, d);
        Timed t = RunTimed("svn import -q -m \"bench run\" " + work.Dir() + " " + url + " >/dev/null");
        Stop(d);
        return t.Ok() ? t.seconds : -1;
    };
    return s;
}

// The peers' sides of a sync comparison: git clone from git daemon and svn
// checkout from svnserve of one tree set up once; each run checks out into
// a new directory below out. The servers stop with the object.
struct CheckoutPeers {
    ScratchDir gbase{"q9bench-git"}, gwork{"q9bench-gitws"}, sbase{"q9bench-svn"}, swork{"q9bench-svnws"};
    pid_t gd = 0, sd = 0;
    std::string gurl, surl;

    CheckoutPeers() = default;
    CheckoutPeers(const CheckoutPeers &) = delete;
    CheckoutPeers &operator=(const CheckoutPeers &) = delete;
    ~CheckoutPeers() { StopAll(); }
    void StopAll() {
        Stop(gd);
        Stop(sd);
        gd = sd = 0;
    }

    Side Git(const ScratchDir &out, int files, int size) {
        Side s;
        s.name = "git";
        s.setUp = [this, files, size] {
            if (!Have("git")) return false;
            MakeTree(gwork.Dir(), files, size);
            gurl = GitDaemon(gbase, gd);
            std::string git = "git -C " + gwork.Dir() + " ";
            return Sh(git + "init -q && " + git + "config user.email b@b && " + git + "config user.name b && " + git +
                      "add -A && " + git + "commit -q -m bench && " + git + "push -q " + gurl +
                      " HEAD:refs/heads/main 2>&1") == 0;
        };
        s.run = [this, &out](int r) -> double {
            std::string dir = out.Path("git" + std::to_string(r));
            Timed t = RunTimed("git clone -q -b main " + gurl + " " + dir + " 2>&1");
            Sh("rm -rf " + Quote(dir));
            return t.Ok() ? t.seconds : -1;
        };
        return s;
    }

    Side Svn(const ScratchDir &out, int files, int size) {
        Side s;
        s.name = "svn";
        s.setUp = [this, files, size] {
            if (!Have("svnserve") || !Have("svnadmin") || !Have("svn")) return false;
            MakeTree(swork.Dir(), files, size);
            surl = SvnServe(sbase, sd);
            return Sh("svn import -q -m \"bench run\" " + swork.Dir() + " " + surl + " >/dev/null") == 0;
        };
        s.run = [this, &out](int r) -> double {
            std::string dir = out.Path("svn" + std::to_string(r));
            Timed t = RunTimed("svn checkout -q " + surl + " " + dir + " >/dev/null");
            Sh("rm -rf " + Quote(dir));
            return t.Ok() ? t.seconds : -1;
        };
        return s;
    }
};

}   // namespace bench
