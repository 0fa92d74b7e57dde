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
    int Port() const { return port; }
    int Pid() const { return pid; }
    bool Running();
    // Sends the signal and waits; the exit status as waitpid gives it, or -1
    // when it did not exit in time (then it is killed).
    int Stop(int sig = 15, int timeoutMs = 15000);
    std::string Output() const;
    const std::string &Why() const { return why; }

    // Put before "127.0.0.1:PORT" of the listen address ("ssl:" for TLS).
    std::string portPrefix;

private:
    int pid = -1;
    int port = 0;
    std::string outPath;
    std::string why;
};

// True when something listens on the loopback TCP port.
bool PortListening(int port);
// A port that was free a moment ago.
int FreePort();

}   // namespace kit
