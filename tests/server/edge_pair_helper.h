// Two real q9d on loopback for the edge submit tests: a commit server and
// an edge server that pulls its journal, one workspace "ws" on the edge.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/installation_helper.h"
#include "tests/server/login_helper.h"

struct EdgeSubmitPair : ::testing::Test {
    InstallationServer commit, edge;
    ScratchDir ws{"q9ws"};
    // Settings of the edge server beyond its pull, and its environment.
    virtual std::vector<std::string> EdgeSettings() const { return {}; }
    virtual std::vector<std::string> EdgeEnv() const { return {}; }
    // The commit server calls the edge back (parallel transfers).
    virtual bool CommitCallsEdge() const { return false; }

    void SetUp() override {
        commit.ServeAs("commit", "commit-server");
        edge.ServeAs("edge1", "edge-server");
        edge.CallsAs(commit);
        if (CommitCallsEdge()) commit.CallsAs(edge);
        for (InstallationServer *s : {&commit, &edge}) s->g.PutUser("tester");
        commit.Start();
        edge.TicketFor(commit);
        std::vector<std::string> settings = {"Q9TARGET=" + commit.Address(), "startup.1=pull -i 1",
                                             "db.replication=readonly", "lbr.replication=readonly"};
        for (const std::string &set : EdgeSettings()) settings.push_back(set);
        for (const std::string &set : settings) Set(edge, set);
        ASSERT_TRUE(edge.proc.Start(edge.g.root.Dir(), {"-L", edge.g.root.Path("log")}, EdgeEnv())) << edge.proc.Why();
        if (CommitCallsEdge()) commit.TicketFor(edge);
        auto c = Client();
        c->QueueForm("Client: ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //ws/...\n");
        kit::RunResult r = c->Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client ws saved.")) << r.AllText() << Logs();
    }
    static void Set(InstallationServer &s, const std::string &set) {
        std::string out;
        ASSERT_EQ(
            RunShell(kit::DefaultServerProgram() + " -r " + s.g.root.Dir() + " -c 'set " + s.id + "#" + set + "' 2>&1",
                     &out),
            0)
            << out;
    }
    std::unique_ptr<kit::TestClient> Client() {
        auto c = edge.Client("ws");
        c->SetWorkspace(ws.Dir());
        return c;
    }
    std::string Logs() const { return commit.Log() + edge.Log(); }
    // A change-submit trigger on the commit server that refuses every
    // change ("no.sh"; write "exit 0" into it to let changes pass).
    void RefusingCommitServer() {
        const std::string script = commit.g.root.Path("no.sh");
        commit.g.root.Write("no.sh", "#!/bin/sh\necho refused by the commit server\nexit 1\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        commit.WithDm([&](Dm &dm) {
            DmrTrigger t;
            t.TRname.Set("no");
            t.TRdfile.Set("//depot/...");
            t.TRtrigger = 0;   // change-submit
            t.TRaction.Set(StrRef(script));
            kit::PutRow(dm, TBL_TRIGGER, t);
        });
    }

    // A stream depot "s" on the commit server and the streams whose specs
    // are given (the description and paths added), made there by command
    // so that the edge's pull brings them.
    void CommitStreams(const std::vector<std::string> &specs) {
        auto cc = commit.Client();
        cc->QueueForm("Depot: s\nType: stream\nStreamDepth: 1\nMap: s/...\n");
        ASSERT_TRUE(cc->Run("user-depot", {}, {"-i"}).HasMessage("Depot s saved.")) << Logs();
        for (const std::string &spec : specs) {
            cc->QueueForm(spec + "Description:\n\tmade\nPaths:\n\tshare ...\n");
            kit::RunResult r = cc->Run("user-stream", {}, {"-i"});
            ASSERT_TRUE(r.HasMessage("saved.")) << r.AllText() << Logs();
        }
        // A stream's rows come in one transaction, but a reader of the
        // tables may see its first rows before the rest: wait for all.
        ASSERT_TRUE(CaughtUp()) << Logs();
    }
    // Waits (bounded) until the edge applied the commit server's journal.
    bool CaughtUp() {
        for (int i = 0; i < 3000; i++) {
            struct stat st;
            if (stat(commit.g.root.Path("journal").c_str(), &st) == 0 &&
                edge.g.root.Read("state") == "0/" + std::to_string(st.st_size) + "\n")
                return true;
            usleep(10000);
        }
        return false;
    }

    // Adds the files in the workspace and submits them with -d.
    kit::RunResult AddAndSubmit(const std::vector<std::pair<std::string, std::string>> &files) {
        auto c = Client();
        std::vector<std::string> names;
        for (const auto &f : files) {
            ws.Write(f.first, f.second);
            names.push_back(f.first);
        }
        kit::RunResult a = c->Run("user-add", {}, names);
        EXPECT_LT(a.WorstSeverity(), 2) << a.AllText();
        return c->Run("user-submit", {}, {"-d", "from the edge"});
    }
    template <class Row>
    std::vector<Row> EdgeRows(int table) {
        return edge.Rows<Row>(table);
    }
    static std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }
};
