// Small helpers the server benchmarks share: a clock, a shell, a tree of
// text files, and daemons of the tools a user might pick instead.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kit/scratch.h"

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
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A loopback port for a daemon, apart for each offset.
inline std::string Port(int offset) { return std::to_string(20000 + (getpid() + offset) % 20000); }

// A bare git repository under base served by `git daemon` on loopback
// (pushes allowed); its URL. Stop(pid) ends the daemon.
inline std::string GitDaemon(const ScratchDir &base, pid_t &pid) {
    std::string port = Port(0);
    Sh("git init -q --bare " + base.Path("repo.git"));
    pid = Daemon({"git", "daemon", "--listen=127.0.0.1", "--port=" + port, "--export-all", "--enable=receive-pack",
                  "--base-path=" + base.Dir(), base.Dir()});
    return "git://127.0.0.1:" + port + "/repo.git";
}

// A repository under base served by `svnserve` on loopback (anonymous
// writes allowed); the URL of its trunk.
inline std::string SvnServe(const ScratchDir &base, pid_t &pid) {
    std::string port = Port(1);
    Sh("svnadmin create " + base.Path("repo"));
    Sh("printf '[general]\\nanon-access = write\\n' > " + base.Path("repo/conf/svnserve.conf"));
    pid = Daemon(
        {"svnserve", "-d", "--foreground", "--listen-host=127.0.0.1", "--listen-port=" + port, "-r", base.Dir()});
    return "svn://127.0.0.1:" + port + "/repo/trunk";
}

// One timed run of a tool: its line ("tool:   what S s, N files: R
// files/s", or "what failed"); the seconds, 0 when it failed.
inline double Reported(const char *tool, const char *what, int rc, double seconds, int files) {
    if (rc) {
        printf("%-7s %s failed\n", tool, what);
        return 0;
    }
    printf("%-7s %s %.2f s, %d files: %.0f files/s\n", tool, what, seconds, files, files / seconds);
    return seconds;
}

// The benchmarks' shared main: "[q9d] [files] [size]"; the three runs,
// then the ratios of q9d's time to the others'.
using ServerRun = double (*)(const std::string &q9d, int files, int size);
using ToolRun = double (*)(int files, int size);
inline int CompareWithTools(int argc, char **argv, ServerRun q9, ToolRun git, ToolRun svn) {
    std::string q9d = argc > 1 ? argv[1] : "./q9d";
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    int size = argc > 3 ? atoi(argv[3]) : 10240;
    double q = q9(q9d, files, size);
    double g = git(files, size);
    double s = svn(files, size);
    if (q > 0 && g > 0) printf("q9d / git time: %.2f\n", q / g);
    if (q > 0 && s > 0) printf("q9d / svn time: %.2f\n", q / s);
    return q > 0 ? 0 : 1;
}

}   // namespace bench
