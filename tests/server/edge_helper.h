// The edge server under test, "e1", in front of a commit server the test
// scripts (kit::ScriptedServer, kit::ScriptedConnections): the set-up the
// edge tests share. The scripts are each test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kit/scriptedserver.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

// Commands of later connections go to the commit server on port.
inline void TargetCommitServer(FormServer &t, int port) {
    t.Config("e1", "Q9TARGET", ("127.0.0.1:" + std::to_string(port)).c_str());
}

// Run as edge server e1 whose commit server is on port.
inline void ServeAsEdge(FormServer &t, int port) {
    t.ServeAs("e1", "edge-server");
    TargetCommitServer(t, port);
}

// Workspace t-ws of this edge, rooted at root, written straight into its
// tables (an edge makes its workspaces through its commit server).
inline void PutEdgeWorkspace(FormServer &t, const std::string &root) {
    DmrDomain d = kit::WorkspaceRow("t-ws", {.owner = "tester", .root = root, .serverId = "e1", .stamp = 1700000000});
    t.PutRow(TBL_DOMAIN, &d);
    DmrView v;
    v.VIname.Set("t-ws");
    v.VIvfile.Set("//t-ws/...");
    v.VIdfile.Set("//depot/...");
    t.PutRow(TBL_VIEW, &v);
}

// A new connection of client, its workspace in dir, whose commands go to
// the commit server on port.
inline void ConnectThroughCommitServer(FormServer &t, int port, kit::TestClient &other, const std::string &dir,
                                       const char *client) {
    TargetCommitServer(t, port);
    ASSERT_TRUE(t.Spawn(other));
    other.SetWorkspace(dir);
    other.SetVar("client", client);
}

// Base (a test on OpenTest's workspace "ws") run on edge e1, workspace
// t-ws written into the tables before the server starts.
template <class Base>
struct OnEdge : Base {
    void Configure() override {
        this->ServeAs("e1", "edge-server");
        PutEdgeWorkspace(*this, this->ws.Dir());
    }
    void SetUp() override {
        FormServer::SetUp();
        if (this->HasFatalFailure()) return;
        this->c.SetWorkspace(this->ws.Dir());
        this->c.SetVar("client", "t-ws");
    }
};
