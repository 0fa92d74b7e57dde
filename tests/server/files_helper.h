// A q9d with one client workspace whose depot is made by real submits, for
// the report tests.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "server/frame/serverlocks.h"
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
    // A change row of the workspace t-ws (and its description, when
    // text is not null), written straight into the root.
    void Change(int number, int key, int status, const std::string &user, const char *text,
                const char *changeRoot = "//depot/...") {
        DmrChange ch;
        ch.CHchange = number;
        ch.CHkey = key;
        ch.CHclient.Set("t-ws");
        ch.CHuser.Set(user.c_str());
        ch.CHstatus = status;
        ch.CHdate = 1700000000;
        ch.CHroot.Set(changeRoot);
        ch.CHdesc.Set(text ? text : "");
        DmrDesc d;
        d.DEkey = key;
        d.DEdesc.Set(text ? text : "");
        WithDm([&](Dm &dm) {
            Error e;
            dm.PutChange(ch, text ? &d : nullptr, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }

    // A process that holds the server's lock file of kind and name
    // exclusively (flock(1), as another server process would) until
    // Release: commands that need the lock wait for it meanwhile.
    struct LockHolder {
        pid_t pid = -1;
        void Release() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~LockHolder() { Release(); }
    };
    void HoldLock(LockHolder &holder, const char *kind, const char *name) {
        StrBuf esc, path;
        ServerLockFile::EscapeName(StrRef(name), esc);
        ServerLockFile::LockPath(StrRef(root.Path("server.locks").c_str()), StrRef(kind), esc, path);
        const std::string held = root.Path("held");
        unlink(held.c_str());
        const std::string script = std::string("mkdir -p \"$(dirname '") + path.Text() + "')\"; exec 9<>'" +
                                   path.Text() + "'; flock -x 9 || exit 1; touch '" + held + "'; exec sleep 30";
        holder.pid = fork();
        if (holder.pid == 0) {
            execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 2000 && access(held.c_str(), F_OK) != 0; i++) usleep(5000);
        ASSERT_EQ(access(held.c_str(), F_OK), 0) << "the lock holder did not start";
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
