/*
 * Starts server programs for tests, finds ports for them, and stops them and collects their
 * output. Start picks a port and calls Launch, which forks, runs the program with its output sent
 * to a file, and polls /proc until that very process holds the listening socket. A port is free
 * only at the moment it is tested, so callers retry when the output or log says it was taken. A
 * pid of -1 means that no child is left to signal or wait for.
 */
#include "kit/serverproc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "kit/testclient.h"
#include "kit/wirepeer.h"

namespace kit {

namespace {

// The inode of the socket listening on the port in a /proc/net table, or 0.
unsigned long ListenerIn(const char *table, int port) {
    FILE *f = fopen(table, "r");
    if (!f) return 0;
    char line[512];
    unsigned long found = 0;
    while (!found && fgets(line, sizeof(line), f)) {
        // "  sl  local_address rem_address   st tx:rx tr:when retrnsmt uid timeout inode"
        char local[128], remote[128], state[16];
        unsigned long inode = 0;
        // Every row must yield four values. The table's heading has words where the inode belongs,
        // so it gives fewer and is skipped.
        if (sscanf(line, "%*s %127s %127s %15s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4) continue;
        const char *colon = strrchr(local, ':');
        if (!colon) continue;
        // The port is in hexadecimal: "0100007F:1F90" is port 8080. State "0A" is a listening
        // socket. An inode of 0 becomes 1, so that the result still reads as found.
        if (strtol(colon + 1, nullptr, 16) == port && strcmp(state, "0A") == 0) found = inode ? inode : 1;
    }
    fclose(f);
    return found;
}

unsigned long Listener(int port) {
    unsigned long inode = ListenerIn("/proc/net/tcp", port);
    return inode ? inode : ListenerIn("/proc/net/tcp6", port);
}

// Whether the process holds the socket: another test's server may listen on
// a port this one was given a moment after it was free.
bool Holds(int pid, unsigned long inode) { return HasOpen(pid, "socket:[" + std::to_string(inode) + "]"); }

// The text of the "-L" log a server was given (relative to its root), for
// the reason it stopped.
std::string LogOf(const std::string &root, const std::vector<std::string> &args) {
    // Stops one short of the end, so a last "-L" without a path is never looked up.
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] != "-L") continue;
        std::string path = args[i + 1][0] == '/' ? args[i + 1] : root + "/" + args[i + 1];
        std::string text;
        if (FILE *f = fopen(path.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
            fclose(f);
        }
        return text;
    }
    return "";
}

}   // namespace

bool PortListening(int port) { return Listener(port) != 0; }

// Compares the target with the text of each link in the process's fd directory, such as
// "socket:[12345]" or a file's path. A directory that cannot be opened counts as not holding it.
bool HasOpen(int pid, const std::string &target) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool held = false;
    while (dirent *en = readdir(d)) {
        char link[4096];
        // readlinkat adds no terminator, hence the byte kept free for the one set below. Entries
        // that are not links, such as "." and "..", fail here and are skipped.
        ssize_t n = readlinkat(dirfd(d), en->d_name, link, sizeof(link) - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (target == link) {
            held = true;
            break;
        }
    }
    closedir(d);
    return held;
}

bool ListensOn(int pid, int port) {
    unsigned long inode = Listener(port);
    return inode && Holds(pid, inode);
}

namespace {

// The first port the system hands out as the local end of a connection.
int EphemeralLow() {
    // Stays 0 when the range cannot be read, which sends FreePort straight to the system's choice.
    int low = 0, high = 0;
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f && fscanf(f, "%d %d", &low, &high) != 2) low = 0;
    if (f) fclose(f);
    return low;
}

}   // namespace

// Below the ephemeral range: a port from it, once closed, may become the
// local end of any test's outgoing connection before the program meant
// to listen on it binds it.
int FreePort() {
    static const int low = EphemeralLow();
    constexpr int first = 20000;
    // With a low end of 32768 the picks run from 20000 to 32767. At 21000 or less there is too
    // little room, and the system chooses instead.
    if (low > first + 1000) {
        // One generator per thread needs no lock, and the random seed keeps test programs running
        // side by side from trying the same ports in the same order.
        thread_local std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> in(first, low - 1);
        for (int attempt = 0; attempt < 50; ++attempt) {
            int port = in(pick);
            // Listening for a moment tests the port; on failure another is drawn. After the close
            // it is open to anyone again.
            int fd = wire::ListenLoopback(&port);
            if (fd < 0) continue;
            close(fd);
            return port;
        }
    }
    int port = 0;
    int fd = wire::ListenLoopback(&port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

// Binds without listening: connections to the port are refused, yet no one else is handed it while
// the object lives.
ClosedPort::ClosedPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd >= 0) close(fd);
}

// The first letter is left out so that "Address" and "address" both match.
bool PortTaken(const std::string &text) { return text.find("ddress already in use") != std::string::npos; }

// Calls run with a new port up to three times, going on only while the text from said reports a
// taken port. The last result is returned either way.
int OnFreePort(const std::function<int(int port)> &run, const std::function<std::string()> &said) {
    int result = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = run(FreePort());
        if (!PortTaken(said())) break;
    }
    return result;
}

ServerProcess::~ServerProcess() {
    if (pid > 0) Stop(SIGTERM, 10000);
    if (!outPath.empty()) unlink(outPath.c_str());
}

bool ServerProcess::MakeOutput() {
    // Later starts of the same object reuse the file, so Output holds what all of them wrote.
    if (!outPath.empty()) return true;
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/q9server.XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        why = "cannot make an output file";
        return false;
    }
    close(fd);
    outPath = tmpl;
    return true;
}

// 1 listening, 0 failed, -1 exited before it listened.
int ServerProcess::Launch(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    std::vector<std::string> over = {"TZ=UTC"};
    over.insert(over.end(), env.begin(), env.end());
    std::vector<std::string> envs = MergedEnvironment(over);
    // These arrays point into argv and envs, which must stay unchanged until the fork. They are
    // built before it because allocating memory in the child of a threaded process can hang.
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto &e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out = open(outPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    fflush(nullptr);
    pid = fork();
    if (pid == 0) {
        // The copies made by dup2 stay open across execve, while the originals close by O_CLOEXEC.
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(cargv[0], cargv.data(), cenv.data());
        // A program that cannot be run ends here, and the parent sees an exit before listening.
        // The status it prints is the raw one: exit code 127 shows as 32512.
        _exit(127);
    }
    close(out);
    close(in);
    if (pid < 0) {
        why = "fork failed";
        return 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ListensOn(pid, port)) return 1;
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            // The child has been reaped and its number may be reused, so it must not be signalled
            // again.
            pid = -1;
            why = "the server exited before listening (status " + std::to_string(st) + "): " + Output();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stop comes before the reason is composed, so the output read below is complete as far as
    // this process wrote it.
    Stop(SIGKILL, 5000);
    why = "the server did not listen on port " + std::to_string(port) + " in time: " + Output();
    return 0;
}

bool ServerProcess::Start(const std::string &root, const std::vector<std::string> &extraArgs,
                          const std::vector<std::string> &env, const std::string &program) {
    why.clear();
    if (!MakeOutput()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = FreePort();
        std::vector<std::string> argv = {program.empty() ? DefaultServerProgram() : program, "-r", root, "-p",
                                         portPrefix + "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        int r = Launch(argv, env);
        // Listening and timing out both end the attempts; only an early exit is looked at for a
        // taken port.
        if (r >= 0) return r == 1;
        // Another program may have taken the port: try a new one.
        if (!PortTaken(Output()) && !PortTaken(LogOf(root, extraArgs))) return false;
    }
    return false;
}

// listenPort only tells Launch what to watch for: args must name the port to the program
// themselves. There is no second attempt.
bool ServerProcess::StartProgram(const std::string &program, const std::vector<std::string> &args, int listenPort,
                                 const std::vector<std::string> &env) {
    why.clear();
    if (!MakeOutput()) return false;
    port = listenPort;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Launch(argv, env) == 1;
}

bool ServerProcess::Running() {
    if (pid <= 0) return false;
    int st;
    // Finding the process ended also reaps it, so its status is gone and a later Stop returns -1.
    if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return false;
    }
    return true;
}

// Returns the raw wait status, not the exit code: 9 for a process killed by SIGKILL, 256 for exit
// code 1. -1 means there was no child to wait for, or that it outlasted the timeout and was
// killed.
int ServerProcess::Stop(int sig, int timeoutMs) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            pid = -1;
            return st;
        }
        if (r < 0) {
            pid = -1;
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait needs no time limit.
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Kills the direct children before the process itself: once it is gone they would get another
// parent and could no longer be recognised.
int ServerProcess::KillWithWorkers() {
    if (pid <= 0) return -1;
    kill(pid, SIGSTOP);   // no new worker while they are found
    if (DIR *d = opendir("/proc")) {
        while (struct dirent *ent = readdir(d)) {
            const int child = atoi(ent->d_name);
            // Names such as "self" convert to 0 and are passed over.
            if (child <= 0) continue;
            char path[64];
            snprintf(path, sizeof(path), "/proc/%d/stat", child);
            FILE *f = fopen(path, "r");
            if (!f) continue;
            int parent = 0;
            // "pid (comm) state ppid": comm may hold blanks, so read past its ')'.
            char buf[512];
            size_t n = fread(buf, 1, sizeof(buf) - 1, f);
            fclose(f);
            buf[n] = 0;
            const char *close = strrchr(buf, ')');
            if (close && sscanf(close + 1, " %*c %d", &parent) == 1 && parent == pid) kill(child, SIGKILL);
        }
        closedir(d);
    }
    // SIGKILL works on a stopped process too, so it need not be continued first.
    return Stop(SIGKILL);
}

// Reads the file anew at each call, so it can be used while the server still runs.
std::string ServerProcess::Output() const {
    std::string s;
    FILE *f = outPath.empty() ? nullptr : fopen(outPath.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

}   // namespace kit
