// A listening q9d for the parallel-transfer tests: the transmit
// connections a client opens for "client-ReceiveFiles" reach the same
// server again, which a "-i" server cannot offer. The root's settings are
// written before it starts ("net.parallel.max" 4 and whatever
// Configure adds); the debug category "dmc" at 2 goes to its log.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/form_helper.h"

struct ParallelServer : FormServer {
    kit::ServerProcess srv;

    void SetUp() override {
        Config("any", "net.parallel.max", "4");
        Configure();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(srv.Start(root.Dir(), {"-L", root.Path("log"), "-v", "dmc=2"}, {"TEMP=" + root.Dir()}))
            << srv.Why();
    }

    // A client of the server with a workspace and a client spec mapping
    // the whole depot.
    void Join(kit::TestClient &tc, ScratchDir &dir, const std::string &name, const std::string &user = "tester") {
        ASSERT_TRUE(tc.Connect(srv.Port()));
        tc.SetWorkspace(dir.Dir());
        tc.SetVar("client", name);
        tc.SetVar("user", user);
        tc.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        kit::RunResult r = tc.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client " + name + " saved.")) << r.Describe();
    }

    // The workspace paths one run's "client-OpenFile" requests named.
    static std::vector<std::string> Opened(const kit::RunResult &r) {
        std::vector<std::string> out;
        for (int i = 0; const WireMsg *m = r.Find("client-OpenFile", i); i++) out.push_back(Val(*m, "path"));
        return out;
    }

    // "diff -r" of two directories: empty when they hold the same files.
    static std::string DiffTrees(const std::string &a, const std::string &b) {
        std::string cmd = "diff -r '" + a + "' '" + b + "' 2>&1";
        std::string out;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            if (pclose(p) != 0 && out.empty()) out = "diff failed";
        }
        return out;
    }
};
