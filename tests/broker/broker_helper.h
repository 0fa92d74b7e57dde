// The broker's program tests: a real q9d, and a q9broker whose
// configuration file names it as the target.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"

inline std::string BrokerProgram() { return std::string(Q9_BINARY_DIR) + "/q9broker"; }

// A q9d, and a broker whose file names it as its target.
class BrokerSetup {
public:
    explicit BrokerSetup(const std::vector<std::string> &serverArgs = {}) : dir("broker-prog") {
        RunShell("mkdir -p '" + dir.Path("root") + "' '" + dir.Path("home") + "'");
        std::vector<std::string> args = {"-L", "log"};
        args.insert(args.end(), serverArgs.begin(), serverArgs.end());
        ok = server.Start(dir.Path("root"), args);
    }

    // Writes the configuration (the global settings, then extra) and starts
    // the broker on a free port.
    bool Start(const std::string &extra, const std::vector<std::string> &args = {},
               const std::vector<std::string> &env = {}) {
        if (!ok) return false;
        std::vector<std::string> a = {"-c", dir.Path("broker.conf")};
        a.insert(a.end(), args.begin(), args.end());
        // Another program may take the port before the broker binds it:
        // then a new one, judged by what this start alone wrote.
        const std::string log = logFile.rfind('/', 0) == 0 ? logFile : dir.Path("home/" + logFile);
        size_t outAt = 0, logAt = 0;
        auto said = [&] {
            const std::string out = broker.Output(), text = ReadFileBytes(log);
            return out.substr(std::min(outAt, out.size())) + text.substr(std::min(logAt, text.size()));
        };
        return kit::OnFreePort(
                   [&](int port) {
                       outAt = broker.Output().size();
                       logAt = ReadFileBytes(log).size();
                       listen = port;
                       dir.Write("broker.conf", Settings() + extra);
                       return broker.StartProgram(BrokerProgram(), a, listen, env) ? 1 : 0;
                   },
                   said) == 1;
    }

    std::string Settings() const {
        return "target = " + targetPrefix + "127.0.0.1:" + std::to_string(server.Port()) +
               ";\nlisten = " + listenPrefix + "127.0.0.1:" + std::to_string(listen) +
               ";\ndirectory = " + dir.Path("home") +
               ";\nadmin-name = \"Build Team\";\nadmin-phone = 555;\nadmin-email = build@example.com;\n"
               "logfile = " +
               logFile + ";\n";
    }
    std::string Log() const { return ReadFileBytes(dir.Path("home/broker.log")); }

    ScratchDir dir;
    kit::ServerProcess server;
    kit::ServerProcess broker;
    int listen = 0;
    bool ok = false;
    std::string targetPrefix, listenPrefix;
    std::string logFile = "broker.log";
};

inline std::vector<std::string> Texts(const kit::RunResult &r) {
    std::vector<std::string> out;
    for (const auto &m : r.messages) out.push_back(m.Text());
    return out;
}
