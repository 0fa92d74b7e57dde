// ServerProcess: a q9d (or any server program) started for a test on a
// free loopback port, stopped and reaped when the object goes.
//
//   ServerProcess srv;
//   ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log"})) << srv.Why();
//   TestClient c; c.Connect(srv.Port());
//
// Start runs "PROGRAM -r ROOT -p 127.0.0.1:PORT EXTRA..." with TZ=UTC and
// waits until the port is listening (read from /proc/net/tcp, so no
// connection is made to find out), or fails when the program exits first or
// does not listen in time. Its standard output and error go to a file kept
// until the object goes (Output()).
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kit {

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool Start(const std::string &root, const std::vector<std::string> &extraArgs = {},
               const std::vector<std::string> &env = {}, const std::string &program = "");
    // Runs PROGRAM ARGS... as given (with TZ=UTC and env) and waits until
    // it listens on listenPort, a port the caller chose (the broker reads
    // its address from its configuration file, not its command line).
    bool StartProgram(const std::string &program, const std::vector<std::string> &args, int listenPort,
                      const std::vector<std::string> &env = {});
    int Port() const { return port; }
    int Pid() const { return pid; }
    bool Running();
    // Sends the signal and waits; the exit status as waitpid gives it, or -1
    // when it did not exit in time (then it is killed).
    int Stop(int sig = 15, int timeoutMs = 15000);
    // Kills the server and the processes it forked at once, as a crash of
    // the whole service does (a server killed alone leaves its workers, and
    // a background command's loop would go on without it).
    int KillWithWorkers();
    std::string Output() const;
    const std::string &Why() const { return why; }

    // Put before "127.0.0.1:PORT" of the listen address ("ssl:" for TLS).
    std::string portPrefix;

private:
    bool MakeOutput();
    int Launch(const std::vector<std::string> &argv, const std::vector<std::string> &env);

    int pid = -1;
    int port = 0;
    std::string outPath;
    std::string why;
};

// A loopback port that nothing listens on while the object lives, for a
// test that needs an address where no server answers: the port is bound
// here without SO_REUSEADDR (so no server can take it) and never listened
// on, so a connection to it is refused.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    int Port() const { return port; }

private:
    int fd = -1;
    int port = 0;
};

// The environment that preloads a test's fault library (tests/LIBRARY in
// the build) into a server, with its switch ("NAME=VALUE") set. Under the
// address sanitizer the library comes before the sanitizer's runtime, which
// refuses to start unless told the order is meant.
inline std::vector<std::string> PreloadEnv(const std::string &library, const std::string &setting) {
    std::vector<std::string> env = {"LD_PRELOAD=" Q9_BINARY_DIR "/tests/" + library, setting};
#if defined(__SANITIZE_ADDRESS__)
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
#endif
    return env;
}

// True when something listens on the loopback TCP port.
bool PortListening(int port);
// True when the process itself holds the socket listening on the port, not
// another program that bound it first.
bool ListensOn(int pid, int port);
// True when the process holds a descriptor open on target (an absolute
// path, or "socket:[inode]").
bool HasOpen(int pid, const std::string &target);
// A port that was free a moment ago.
int FreePort();
// Whether a program's output or log says its listen address was taken.
bool PortTaken(const std::string &text);
// For a test that starts a server on a port itself: runs run(port) with a
// port free a moment ago and, while said() (that run's output or log) says
// another program took the port in between, again on a new one. The last
// run's result. said() gives that run's text alone (a log kept across runs
// is removed in run first).
int OnFreePort(const std::function<int(int port)> &run, const std::function<std::string()> &said);

}   // namespace kit
