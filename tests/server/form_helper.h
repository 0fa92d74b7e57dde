// A real q9d in "-i" mode with a fresh root for the form tests: the root's
// tables can be set up before the server starts (configuration, depots,
// rows), and one test client talks to it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"

struct FormServer : ::testing::Test {
    ScratchDir root{"q9forms"};
    kit::TestClient c;

    void SetUp() override;
    // Runs before the server starts: set up the root's tables here.
    virtual void Configure() {}
    // More q9d options for every server of the test (set in Configure).
    std::vector<std::string> serverArgs;

    // A data manager over the root (for set-up and checks; the server
    // writes the same files).
    void WithDm(const std::function<void(Dm &)> &f);
    void Config(const char *server, const char *var, const char *value);
    // A depot row: type 2 spec, 0 local; map "<name>/...".
    // A depot row and its domain row.
    void Depot(const char *name, int type, const char *suffix = "");
    // One row written straight into a table, or the row of key's key
    // deleted from it (whether there was one).
    void PutRow(int table, const void *row);
    bool DeleteRow(int table, const void *key);
    // Run as server "id" with the services named: its server.id file and
    // its db.server row.
    void ServeAs(const char *id, const char *services);
    // A second client on the same root (a connection of its own).
    bool Spawn(kit::TestClient &other);
    // One at a protocol level and an api level (null: no "api" sent), in
    // a workspace: a client sends its levels once per connection.
    bool SpawnAt(kit::TestClient &other, int level, const char *api, const std::string &dir, const char *client);

    // Rows of a table, read through a data manager of our own.
    template <class Row>
    std::vector<Row> Rows(int table) {
        std::vector<Row> out;
        WithDm([&](Dm &dm) { out = kit::TableRows<Row>(dm, table); });
        return out;
    }
};

// The value of a message's variable, empty when absent.
std::string Val(const WireMsg &m, const char *name);
