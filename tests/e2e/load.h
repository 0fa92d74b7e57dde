// The load of many test clients on one server: each client has its own
// workspace and user and, for a number of rounds, syncs, adds a file of its
// own and one in the shared directory, edits its file of the round before,
// tries to open one of the exclusive ("+l") files of the shared directory
// for edit (two clients want each one in each round: one gets it), and
// submits. A round starts when every client has ended the one before, and
// its submits start when every client has made its opens, so every edit is
// made at the head revision and the exclusive files are contended.
//
// A command whose connection breaks (a killed server) is an interrupted
// command: the client connects again and repeats it; a submit that left its
// change pending is submitted again with -c. What each client was told is
// recorded: the changes reported submitted, the interrupted commands and
// whether any of them claimed a success it did not finish.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/testclient.h"

namespace e2e {

struct LoadConfig {
    int clients = 32;
    int rounds = 50;
    int lockFiles = 16;   // exclusive files in the shared directory
    std::string wsBase;   // workspace directories go under it
    // A new connection for a client; may block while the server restarts.
    std::function<bool(kit::TestClient &, std::string *why)> connect;
    // Called after every submit that reported success, with the number of
    // such submits so far (a fault test kills the server here).
    std::function<void(int submits)> afterSubmit;
    int commandTimeoutMs = 300000;
};

struct LoadReport {
    std::set<int> toldSubmitted;   // "Change N submitted." as the clients read it
    long commands = 0;
    std::vector<double> latencyMs;   // of every command, in no order
    std::map<std::string, std::vector<double>> latencyByFunc;
    double seconds = 0;
    int interrupted = 0;                        // commands cut off by a broken connection
    std::vector<std::string> interruptedEnds;   // how each ended ("closed", "broken" ...)
    int lockRefusals = 0;                       // exclusive files held by the other client
    int lockEdits = 0;
    std::vector<std::string> problems;   // what must not happen
    // What clients found after a command of theirs was cut off (a change
    // the crash left half written), and those clients.
    std::vector<std::string> afterBreak;
    std::set<std::string> broken;
    // Each client's workspace directory and name.
    std::vector<std::string> dirs, names;

    // Of every command, or of one function's.
    double Percentile(double p) const;
    double Percentile(double p, const std::string &func) const;
};

// The depot paths of the load: own files under "//depot/own/<client>/",
// shared ones under "//depot/shared/".
LoadReport RunLoad(const LoadConfig &cfg);

// After the load: each workspace (but those of broken clients) compared
// with the depot's head as "print" gives it; the differences found.
std::vector<std::string> CompareWorkspaces(const LoadConfig &cfg, const LoadReport &report);

}   // namespace e2e

namespace e2e {

// A load against a fresh q9d over TCP in its default multi-process mode,
// with every check of the road made as GoogleTest failures: no problem
// seen by a client, every reported submit in the depot, a sound history,
// every workspace equal to the depot's head, and the root's tables
// verified and carried over into an empty root by a checkpoint and its
// replay. killAfter > 0: the server and its workers are killed (SIGKILL)
// after that many submits and started again on the same root.
struct LoadRun {
    int clients = 4;
    int rounds = 4;
    int lockFiles = 2;
    int killAfter = 0;
    long rssLimitKb = 0;   // 0: no limit
};
void RunLoadAndCheck(const LoadRun &run);

}   // namespace e2e
