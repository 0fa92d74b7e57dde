// Two real q9d servers on loopback: a master and a forwarding replica of
// it ("r1", services "forwarding-replica", metadata and archives read-only,
// "Q9TARGET" the master). Rows and settings go into each root before its
// server starts; tests talk to the replica (or to the master) with the
// test client.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "tests/server/login_helper.h"

// The records of a "q9d -jd" dump of root into file, without its notes
// and markers and without the tables a replica keeps apart (its own users
// and tickets, the tables never journalled).
std::multiset<std::string> ReplicaDumpRecords(const std::string &root, const std::string &file);
// The same without the rows each server keeps of its own (db.server,
// db.config): what two servers of one installation must share.
std::multiset<std::string> SharedDumpRecords(const std::string &root, const std::string &file);

// A message as a master marshals it (severity 1 info ... 3 failed).
WireVars Marshalled(int severity, const char *text);

// A file's size, -1 when it is not there.
int64_t FileSize(const std::string &path);

// The rows of root's archive-transfer table (rdb.lbr), as a listing by
// this process gives them.
std::vector<LbrStatusEntry> TransferRowsIn(const std::string &root);

// A counter's value as the root's tables hold it now ("" when unset).
std::string CounterIn(const std::string &root, const char *name);

struct ReplicaPair : ::testing::Test {
    AuthServer master, replica;
    kit::ServerProcess masterProc, replicaProc;
    std::vector<std::string> masterEnv;    // the master's extra environment
    std::vector<std::string> replicaEnv;   // the replica's

    void SetUp() override;
    // The replica's server type.
    virtual const char *Services() { return "forwarding-replica"; }
    // Runs before the servers start (the replica's identity is in place).
    virtual void Configure() {}
    // The replica's "Q9TARGET" points at this port; by default the master.
    virtual std::string Target() { return masterProc.portPrefix + "127.0.0.1:" + std::to_string(masterProc.Port()); }
    // Starts the master; then the replica, its target set.
    void StartServers();

    std::unique_ptr<kit::TestClient> ToReplica(int level = 83);
    std::unique_ptr<kit::TestClient> ToMaster(int level = 83);
    // A "q9d -c" setting for the replica's own server id.
    void SetReplica(const std::string &var, const std::string &value);
    // A row of the replica's own users (db.user.rp).
    void PutReplicaUser(const std::string &name, const std::string &fullName);
    // Rows of the replica's own user and ticket tables.
    std::vector<DmrUser> ReplicaUsers();
    std::vector<DmrTicket> ReplicaTickets();
    std::string Logs() const;
    // Counters name1 ... name<count> set to 1001 ... on the master.
    void WriteCounters(const std::string &name, int count);
};

// Whether done() comes true within tries looks 10 ms apart.
bool WaitsFor(const std::function<bool()> &done, int tries = 12000);

// A file's text, "" when it is not there.
std::string FileText(const std::string &path);

// A second hop: "r2" (services "replica", metadata and archives
// read-only) pulling with "pull -i 1" from p's replica, which serves it
// as its service user; started, with p's servers running.
void StartSecondHop(ReplicaPair &p, AuthServer &second, kit::ServerProcess &proc);
// A "q9d -c" setting for r2.
void SetSecondHop(const AuthServer &second, const std::string &var, const std::string &value);

// A replica whose master is scripted: its "Q9TARGET" is a loopback port
// listened on here, and each connection it makes there is served by the
// next of `masters` that a test starts accepting.
struct ScriptedMasterPair : ReplicaPair {
    int listenFd = -1;
    int port = 0;
    std::vector<std::unique_ptr<kit::ScriptedServer>> masters;

    std::string Target() override { return "127.0.0.1:" + std::to_string(port); }
    void SetUp() override;
    void TearDown() override;
};

// A replica (services "replica") of a real master that holds the
// workspace "w1" (root ws, view //depot/... //w1/...); m talks to the
// master as that workspace.
struct MasterWorkspacePair : ReplicaPair {
    ScratchDir ws;
    std::unique_ptr<kit::TestClient> m;

    explicit MasterWorkspacePair(const char *wsTag) : ws(wsTag) {}
    const char *Services() override { return "replica"; }
    void SetUp() override;
};
