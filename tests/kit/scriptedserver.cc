/*
 * Plays the server's side of connections from a list of steps on a separate thread. The builder
 * methods only append closures; Run later calls them in order on the connected peer, stops at the
 * first failure and publishes the outcome under the mutex for Wait, Ended and Why.
 * ScriptedConnections keeps one such script per connection and hands each accepted socket to the
 * next. Scripts must be complete before Start, since the threads read the lists without a lock.
 */
#include "kit/scriptedserver.h"

#include <unistd.h>

#include <chrono>

namespace kit {

ScriptedServer::ScriptedServer(WireVars p) : protocol(std::move(p)) {}

ScriptedServer::~ScriptedServer() {
    // Joined before the socket is closed, because the thread still uses the socket and this
    // object's members.
    if (thread.joinable()) thread.join();
    if (listenFd >= 0) close(listenFd);
}

int ScriptedServer::Listen() {
    int port = 0;
    listenFd = wire::ListenLoopback(&port);
    return listenFd < 0 ? 0 : port;
}

ScriptedServer &ScriptedServer::Expect(const std::string &func, const WireVars &mustHave) {
    // Captured by value: the step runs later, when the caller's arguments may be gone.
    steps.push_back([func, mustHave](ScriptedServer &s, std::string *w) {
        WireMsg m;
        // Each receive gets the full timeout again, so a "flush2" restarts the wait.
        do {
            if (!s.peer->Receive(&m, s.timeoutMs)) {
                *w = "waiting for " + func + ": " + s.peer->LastError();
                return false;
            }
        } while (m.func == "flush2");
        if (m.func != func) {
            *w = "expected " + func + ", got " + m.func;
            return false;
        }
        for (const auto &[name, value] : mustHave) {
            const std::string *v = m.Get(name);
            if (!v) {
                *w = func + " without \"" + name + "\"";
                return false;
            }
            if (value != "*" && *v != value) {
                *w = func + " \"" + name + "\" is \"" + *v + "\", not \"" + value + "\"";
                return false;
            }
        }
        // Set only after all checks have passed, so a message that failed a step does not become
        // the last one.
        s.last = m;
        return true;
    });
    return *this;
}

ScriptedServer &ScriptedServer::Send(const std::string &func, const WireVars &vars,
                                     const std::vector<std::string> &args) {
    steps.push_back([func, vars, args](ScriptedServer &s, std::string *w) {
        if (s.SendNow(func, vars, args)) return true;
        *w = "sending " + func + ": " + s.peer->LastError();
        return false;
    });
    return *this;
}

ScriptedServer &ScriptedServer::ExpectClose() {
    steps.push_back([](ScriptedServer &s, std::string *w) {
        if (s.peer->WaitClosed(s.timeoutMs)) return true;
        *w = "the peer did not close the connection";
        return false;
    });
    return *this;
}

ScriptedServer &ScriptedServer::Do(Step step) {
    steps.push_back(std::move(step));
    return *this;
}

bool ScriptedServer::SendNow(const std::string &func, const WireVars &vars, const std::vector<std::string> &args) {
    // The flag is set before sending, so this automatic message is tried once at most.
    if (!protocolSent && func != "protocol") {
        protocolSent = true;
        if (!peer->Send("protocol", protocol)) return false;
    }
    return peer->Send(func, vars, args);
}

void ScriptedServer::Start() {
    thread = std::thread([this] {
        int fd = wire::AcceptOne(listenFd, timeoutMs);
        Run(fd);
    });
}

void ScriptedServer::StartAccepting(int fd) {
    thread = std::thread([this, fd] { Run(wire::AcceptOne(fd, timeoutMs)); });
}

void ScriptedServer::StartOn(int fd) {
    thread = std::thread([this, fd] { Run(fd); });
}

void ScriptedServer::Run(int fd) {
    std::string w;
    bool good = fd >= 0;
    // Without a connection there is no peer, and the loop below runs no step.
    if (!good) w = "no connection came";
    else peer = std::make_unique<WirePeer>(fd);
    for (size_t i = 0; good && i < steps.size(); ++i)
        if (!steps[i](*this, &w)) {
            w = "step " + std::to_string(i + 1) + ": " + w;
            good = false;
            // The program under test must not wait for answers that will
            // not come.
            peer->Close();
        }
    // The reason and the verdict are stored together with done under the lock, so a reader that
    // sees done also sees both.
    std::lock_guard<std::mutex> g(mu);
    why = w;
    ok = good;
    done = true;
    cv.notify_all();
}

bool ScriptedServer::Wait(int ms) {
    std::unique_lock<std::mutex> g(mu);
    // The condition covers spurious wake-ups and a script that ended before the wait began. A
    // timeout leaves the script running.
    cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return done; });
    return done && ok;
}

bool ScriptedServer::Ended() {
    std::lock_guard<std::mutex> g(mu);
    return done;
}

std::string ScriptedServer::Why() {
    std::lock_guard<std::mutex> g(mu);
    return done ? why : "the script has not ended";
}

ScriptedConnections::ScriptedConnections(WireVars p) : protocol(std::move(p)) { fd = wire::ListenLoopback(&port); }

ScriptedConnections::~ScriptedConnections() {
    if (acceptor.joinable()) acceptor.join();
    if (fd >= 0) close(fd);
}

ScriptedServer &ScriptedConnections::Next(const WireVars &own) {
    // Held by pointer, so references given out earlier stay valid when the vector grows.
    scripts.push_back(std::make_unique<ScriptedServer>(own));
    return *scripts.back();
}

void ScriptedConnections::Start() {
    acceptor = std::thread([this] {
        for (size_t i = 0; i < scripts.size(); i++) {
            // Whether a script before this one is still running.
            const auto running = [&] {
                for (size_t j = 0; j < i; j++)
                    if (!scripts[j]->Ended()) return true;
                return false;
            };
            // A slice that began while a script before ran is followed by
            // one more, so the connection has 15 s from that script's end
            // however late in its slice it ended. Bounded all the same: a
            // script that never ends fails its own wait.
            int c = -1;
            // Eight slices of 15 s bound the wait for one connection at 120 s.
            for (int slice = 0; slice < 8; slice++) {
                const bool before = running();
                if ((c = wire::AcceptOne(fd, 15000)) >= 0 || !before) break;
            }
            // Giving up here leaves this script and the later ones unstarted; Check then reports
            // each as not ended.
            if (c < 0) return;
            scripts[i]->StartOn(c);
        }
    });
}

// Joins the acceptor first, so every script that gets a connection has been started before it is
// waited for. A failure reads like "connection 2: step 3: the peer did not close the connection".
std::string ScriptedConnections::Check() {
    if (acceptor.joinable()) acceptor.join();
    std::string why;
    for (size_t i = 0; i < scripts.size(); i++)
        if (!scripts[i]->Wait(15000)) why += "connection " + std::to_string(i + 1) + ": " + scripts[i]->Why() + "\n";
    return why;
}

}   // namespace kit
