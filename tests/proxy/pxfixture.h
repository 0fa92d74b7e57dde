// Fixtures of the proxy's tests: the real q9d with a q9p in front of it,
// or a q9p in front of a scripted server, each on free loopback ports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"

namespace pxtest {

std::string ProxyProgram();

// q9p -r cache -p 127.0.0.1:PORT -t 127.0.0.1:TARGET extra...
bool StartProxy(kit::ServerProcess &proxy, const std::string &cache, int targetPort,
                const std::vector<std::string> &extra = {}, const std::vector<std::string> &env = {});

// A q9d on a fresh root and a q9p on a fresh cache in front of it.
struct Pair {
    ScratchDir root{"q9pxroot"};
    ScratchDir cache{"q9pxcache"};
    kit::ServerProcess server;
    kit::ServerProcess proxy;

    bool Start(std::string *why, const std::vector<std::string> &proxyArgs = {},
               const std::vector<std::string> &serverArgs = {});
    bool ConnectDirect(kit::TestClient &c) { return c.Connect(server.Port()); }
    bool ConnectProxy(kit::TestClient &c) { return c.Connect(proxy.Port()); }
};

// Makes a workspace (client spec) rooted at dir for the whole depot.
bool MakeWorkspace(kit::TestClient &c, const std::string &name, const std::string &dir, std::string *why);

// Writes one row of db.message (language, message code, format) into the
// cache, making the table when it is not there yet.
bool PutMessage(const std::string &cache, const std::string &lang, uint32_t code, const std::string &text,
                std::string *why);

// The q9p's log in its cache (the fixtures pass "-L log").
std::string ProxyLog(const Pair &p);

// A scripted server's step: takes the next message that is not flow
// control; it must be func with the listed variables ("*" any value).
kit::ScriptedServer::Step Take(const std::string &func, const WireVars &mustHave = {});

// A q9p in front of a scripted server.
struct Scripted {
    explicit Scripted(WireVars protocol = {{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}}) : srv(protocol) {
        port = srv.Listen();
    }
    bool Start(const std::vector<std::string> &args = {"-c"}) {
        srv.Start();
        return StartProxy(proxy, cache.Dir(), port, args);
    }
    std::string Log() { return ReadFileBytes(cache.Path("log")); }
    const WireMsg *Sent(const std::string &func) {
        for (const WireMsg &m : srv.Received())
            if (m.func == func) return &m;
        return nullptr;
    }
    kit::ScriptedServer srv;
    ScratchDir cache{"q9pxcache"};
    kit::ServerProcess proxy;
    int port = 0;
};

}   // namespace pxtest
