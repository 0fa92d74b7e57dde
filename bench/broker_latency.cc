// layers: testkit support
// The latency q9broker adds to a command: "counters", "info" and a "files"
// of every file of a tree (500 rows by default), (a) directly to q9d, (b)
// through q9broker with its sample configuration and (c) through a relay
// that only copies bytes between the two sockets (a thread per connection,
// as the broker has: the least any process between the two costs on this
// machine at its load), each both on one connection and with a connection
// of its own per command (as a command-line client runs), the roads in
// turns on the same machine; then "counters" (d) through a filter program
// that answers PASS and (e) the same filter with checkauth. Per command
// the mean and the median in microseconds, the latency added against the
// direct road of the same kind and the ratio.
//
//   bench_broker_latency [q9d] [q9broker] [commands] [files] [q9d port] [broker port] [relay port]
//
// The ports default to free ones the kernel names.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchtools.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"

namespace {

using namespace bench;

struct Command {
    const char *name;
    const char *func;
    std::vector<std::string> args;
    size_t rows;   // tagged records or messages expected, 0: any
};

// Times of one road, in microseconds.
struct Times {
    std::vector<double> us;
    double Mean() const {
        double sum = 0;
        for (double v : us) sum += v;
        return us.empty() ? 0 : sum / (double)us.size();
    }
    double Median() const {
        std::vector<double> v = us;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
};

// n commands on one connection, or (fresh) on one connection each.
bool Measure(int port, const Command &cmd, int n, bool fresh, Times &out) {
    std::unique_ptr<kit::TestClient> c;
    for (int i = 0; i < n; i++) {
        Clock::time_point start = Clock::now();
        if (!c || fresh) {
            c = std::make_unique<kit::TestClient>();
            c->SetTimeout(60000);
            if (!c->Connect(port)) return false;
        }
        kit::RunResult r = c->Run(cmd.func, {}, cmd.args);
        if (fresh) c->End();
        out.us.push_back(Seconds(start) * 1e6);
        if (!r.Released() || (cmd.rows && r.messages.size() + r.records.size() < cmd.rows)) {
            fprintf(stderr, "%s: %s\n", cmd.name, r.Describe().c_str());
            return false;
        }
    }
    return true;
}

// Copies bytes both ways between a connection and its own connection to
// the target until either side closes.
void Pipe(int a, int target) {
    int b = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)target);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(b, (sockaddr *)&to, sizeof to) == 0) {
        std::vector<char> buf(64 * 1024);
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (bool open = true; open && poll(p, 2, -1) > 0;) {
            for (int i = 0; i < 2 && open; i++) {
                if (!p[i].revents) continue;
                ssize_t n = read(p[i].fd, buf.data(), buf.size());
                open = n > 0;
                for (ssize_t at = 0; open && at < n;) {
                    ssize_t w = write(p[1 - i].fd, buf.data() + at, (size_t)(n - at));
                    open = w > 0;
                    at += w;
                }
            }
        }
    }
    close(a);
    close(b);
}

// A byte relay on the port in a process of its own; its pid.
pid_t ByteRelay(int port, int target) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (sockaddr *)&at, sizeof at) != 0 || listen(l, 64) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);   // Stop ends the group
        for (;;) {
            int a = accept(l, nullptr, nullptr);
            if (a >= 0) std::thread(Pipe, a, target).detach();
        }
    }
    if (pid > 0) setpgid(pid, pid);
    close(l);
    return pid;
}

void Row(const std::string &name, const Times &t, const Times &base) {
    printf("%-40s %10.1f %10.1f %12.1f %12.1f %8.2f\n", name.c_str(), t.Mean(), t.Median(), t.Mean() - base.Mean(),
           t.Median() - base.Median(), t.Mean() / base.Mean());
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    std::string broker = argc > 2 ? argv[2] : "./q9broker";
    int n = argc > 3 ? atoi(argv[3]) : 2000;
    int files = argc > 4 ? atoi(argv[4]) : 500;
    int serverPort = argc > 5 ? atoi(argv[5]) : 0;
    int brokerPort = argc > 6 ? atoi(argv[6]) : 0;
    int relayPort = argc > 7 ? atoi(argv[7]) : 0;
    if (!serverPort) serverPort = kit::FreePort();
    if (!brokerPort) brokerPort = kit::FreePort();
    if (!relayPort) relayPort = kit::FreePort();
    ScratchDir root("q9bench-root"), ws("q9bench-ws"), home("q9bench-broker");
    kit::ServerProcess srv;
    std::string tc;
    if (!Q9Tree(srv, root, ws, q9d, ClientBeside(q9d), files, tc, serverPort)) {
        fprintf(stderr, "cannot set up %s with a tree of %d files\n", q9d.c_str(), files);
        return 1;
    }
    std::string sample;
    RunShell("'" + broker + "' -C", &sample);
    std::string filter = home.Write("pass.sh", "#!/bin/sh\ncat >/dev/null\necho 'PASS '\n");
    chmod(filter.c_str(), 0755);
    // A broker for each configuration, one after the other on its port.
    kit::ServerProcess b;
    auto startBroker = [&](const std::string &handlers) {
        b.Stop();
        std::string conf = sample + "\ntarget = 127.0.0.1:" + std::to_string(serverPort) +
                           ";\nlisten = 127.0.0.1:" + std::to_string(brokerPort) + ";\ndirectory = " + home.Dir() +
                           ";\ndebug-level = server=0;\n" + handlers;
        std::string path = home.Write("broker.conf", conf);
        if (b.StartProgram(broker, {"-c", path}, brokerPort)) return true;
        fprintf(stderr, "cannot start %s: %s\n", broker.c_str(), b.Why().c_str());
        return false;
    };
    printf("%s\n", LoadNote().c_str());
    printf("%-40s %10s %10s %12s %12s %8s\n", "road", "mean us", "median us", "added mean", "added median", "ratio");
    if (!startBroker("")) return 1;
    pid_t relay = ByteRelay(relayPort, serverPort);
    if (relay < 0) {
        fprintf(stderr, "cannot start the byte relay on port %d\n", relayPort);
        return 1;
    }
    struct StopRelay {
        pid_t pid;
        ~StopRelay() { Stop(pid); }
    } stopRelay{relay};
    const Command commands[] = {
        {"counters", "user-counters", {}, 0},
        {"info", "user-info", {}, 0},
        {"files", "user-files", {"//depot/..."}, (size_t)files},
    };
    // Direct and brokered in turns, so both see the same machine.
    for (const Command &cmd : commands) {
        int count = cmd.rows ? std::max(1, n / 10) : n;
        for (bool fresh : {false, true}) {
            Times direct, brokered, relayed;
            const int rounds = 8;
            for (int k = 0; k < rounds; k++)
                if (!Measure(serverPort, cmd, count / rounds, fresh, direct) ||
                    !Measure(brokerPort, cmd, count / rounds, fresh, brokered) ||
                    !Measure(relayPort, cmd, count / rounds, fresh, relayed))
                    return 1;
            std::string kind = fresh ? ", connection per command" : ", one connection";
            if (cmd.rows) kind = " (" + std::to_string(files) + " rows)" + kind;
            Row(std::string("direct ") + cmd.name + kind, direct, direct);
            Row(std::string("sample ") + cmd.name + kind, brokered, direct);
            Row(std::string("byte relay ") + cmd.name + kind, relayed, direct);
        }
    }
    Times base;
    if (!Measure(serverPort, commands[0], n, false, base)) return 1;
    struct Case {
        const char *name;
        std::string handlers;
    } cases[] = {
        {"counters, filter answering PASS", "command: ^counters$ { action = filter; execute = " + filter + "; }\n"},
        {"counters, filter with checkauth",
         "command: ^counters$ { action = filter; execute = " + filter + "; checkauth = true; }\n"},
    };
    for (const Case &c : cases) {
        Times t;
        if (!startBroker(c.handlers) || !Measure(brokerPort, commands[0], n, false, t)) return 1;
        Row(c.name, t, base);
    }
    printf("%s\n", LoadNote().c_str());
    return 0;
}
