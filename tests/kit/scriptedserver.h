// ScriptedServer: the server side of one connection, played from a script
// on its own thread, for tests of programs that connect to a server (and
// for the test client's own tests).
//
//   ScriptedServer s;
//   int port = s.Listen();                 // or s.StartOn(fd) on a socket
//   s.ExpectProtocol().Expect("rmt-Sequence", {{"counter", "change"}})
//    .Send("dmr-Sequence", {{"value", "5"}}).Release();
//   s.Start();
//   ... make the program connect ...
//   EXPECT_TRUE(s.Wait()) << s.Why();
//
// Steps run in order; the first that fails ends the script with the
// reason and closes the connection. Expect takes the next message that is not flow control
// ("flush2"; "flush1" is answered by the peer itself): it must have the
// function and every listed variable (a value of "*" matches any value).
// The first Send sends this side's "protocol" first (the variables given
// to the constructor), as a server does before its first outgoing call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/wirepeer.h"

namespace kit {

// What a server's "protocol" message announces, at the level the programs
// under test speak to their commit server or master.
inline WireVars ServerProtocol() { return {{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}}; }

class ScriptedServer {
public:
    using Step = std::function<bool(ScriptedServer &, std::string *why)>;

    // Its own "protocol" variables; the default is a current server's.
    explicit ScriptedServer(WireVars protocol = ServerProtocol());
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    // A loopback port to accept one connection on (0 on failure).
    int Listen();
    ScriptedServer &ExpectProtocol(const WireVars &mustHave = {}) { return Expect("protocol", mustHave); }
    ScriptedServer &Expect(const std::string &func, const WireVars &mustHave = {});
    ScriptedServer &Send(const std::string &func, const WireVars &vars = {}, const std::vector<std::string> &args = {});
    ScriptedServer &Release() { return Send("release"); }
    ScriptedServer &ExpectClose();
    ScriptedServer &Do(Step step);
    void SetTimeout(int ms) { timeoutMs = ms; }

    // Runs the script on the next accepted connection, or on this socket,
    // or on the next connection to a listening socket the caller keeps
    // (one script per connection of a program that reconnects).
    void Start();
    void StartOn(int fd);
    void StartAccepting(int listenFd);
    // True when the script ran to its end; false on a failed step or when
    // it has not ended in time.
    bool Wait(int timeoutMs = 30000);
    std::string Why();
    // Whether the script has ended, either way.
    bool Ended();

    // For steps (and after Wait): the peer, what was received, the last
    // message an Expect matched.
    WirePeer &Peer() { return *peer; }
    const std::vector<WireMsg> &Received() const { return peer ? peer->Transcript() : empty; }
    const WireMsg &Last() const { return last; }
    // Sends with this side's "protocol" first when not sent yet.
    bool SendNow(const std::string &func, const WireVars &vars = {}, const std::vector<std::string> &args = {});

private:
    void Run(int fd);

    WireVars protocol;
    std::vector<Step> steps;
    int listenFd = -1;
    int timeoutMs = 10000;
    bool protocolSent = false;
    std::unique_ptr<WirePeer> peer;
    WireMsg last;
    std::string why;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::vector<WireMsg> empty;
};

// Scripts for the connections one program makes, in the order it makes
// them, accepted on one loopback port (a scripted commit server, say).
class ScriptedConnections {
public:
    explicit ScriptedConnections(WireVars protocol = ServerProtocol());
    ~ScriptedConnections();
    ScriptedConnections(const ScriptedConnections &) = delete;
    ScriptedConnections &operator=(const ScriptedConnections &) = delete;

    // The next connection's script, with this set's protocol or its own.
    ScriptedServer &Next() { return Next(protocol); }
    ScriptedServer &Next(const WireVars &own);
    // Accepts the connections, each within 15 s of the one before or of
    // the end of the scripts before it (a program that reconnects once an
    // exchange is over may take longer than that over the exchange), and
    // runs their scripts.
    void Start();
    // Empty when every script ran to its end, else what each failed.
    std::string Check();
    // The listening socket, for a script taking a later connection
    // (ScriptedServer::StartAccepting).
    int Socket() const { return fd; }

    int port = 0;

private:
    int fd = -1;
    WireVars protocol;
    std::vector<std::unique_ptr<ScriptedServer>> scripts;
    std::thread acceptor;
};

}   // namespace kit
