// A q9d with one client workspace whose depot is made by real submits, for
// the report tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "tests/server/form_helper.h"

struct ReportServer : FormServer {
    ScratchDir ws{"q9ws"};

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        kit::RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }

    void Ok(const kit::RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }

    // Untagged output as a client shows it, one message a line, trailing
    // blanks dropped.
    kit::RunResult Untagged(const char *func, const std::vector<std::string> &args) {
        c.UnsetVar("tag");
        return c.Run(func, {}, args);
    }
    static std::string Lines(const kit::RunResult &r) {
        std::string all;
        for (const kit::ClientMessage &m : r.messages) {
            std::string line = m.Text();
            while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
            all += (all.empty() ? "" : "\n") + line;
        }
        return all;
    }
    static std::string Shell(const std::string &cmd) {
        std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
        std::string out;
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
        return out;
    }
};
