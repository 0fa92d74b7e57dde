// A stream depot "s" with a mainline //s/main and its task stream
// //s/task, a workspace of each (c on main-ws, t on task-ws), and helpers
// that read the revision and integration tables back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kit/tablerows.h"
#include "tests/server/open_helper.h"

struct TaskStreamTest : OpenTest {
    ScratchDir mainWs{"q9main"}, taskWs{"q9task"};
    TestClient t;

    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }
    void SetUp() override {
        OpenTest::SetUp();
        if (HasFatalFailure()) return;
        Stream("//s/main", "mainline", "none");
        Stream("//s/task", "task", "//s/main");
        StreamClient("main-ws", "//s/main", mainWs);
        StreamClient("task-ws", "//s/task", taskWs);
        c.SetWorkspace(mainWs.Dir());
        c.SetVar("client", "main-ws");
        ASSERT_TRUE(Spawn(t));
        t.SetWorkspace(taskWs.Dir());
        t.SetVar("client", "task-ws");
    }
    void Stream(const std::string &name, const std::string &type, const std::string &parent) {
        c.QueueForm("Stream: " + name + "\nOwner: tester\nName: x\nParent: " + parent + "\nType: " + type +
                    "\nDescription:\n\tmade\nPaths:\n\tshare ...\n");
        RunResult r = c.Run("user-stream", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Stream " + name + " saved.")) << r.AllText();
    }
    void StreamClient(const char *name, const char *stream, ScratchDir &dir) {
        WithDm([&](Dm &dm) {
            DmrDomain d = kit::WorkspaceRow(name, {.owner = "tester", .root = dir.Dir(), .stream = stream});
            Error e;
            dm.PutDomain(d, 1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    // The mainline's a.txt and b.txt submitted in change 1 and branched
    // into the task stream in change 2.
    void Populate() {
        mainWs.Write("a.txt", "alpha\n");
        mainWs.Write("b.txt", "beta\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"a.txt", "b.txt"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "main"}).HasMessage("Change 1 submitted."));
        RunResult r = c.Run("user-populate", {}, {"-S", "//s/task"});
        ASSERT_TRUE(r.HasMessage("2 files branched (change 2).")) << r.AllText();
    }
    // The revisions of a table under a path, as "file#rev" with the
    // promoted mark ("+") of each.
    std::vector<std::string> Revs(int table, const std::string &prefix) {
        std::vector<std::string> out;
        for (const DmrRev &r : Rows<DmrRev>(table))
            if (S(r.REdfile).rfind(prefix, 0) == 0)
                out.push_back(S(r.REdfile) + "#" + std::to_string(r.RErev) + ((r.REalazy & 2) ? "+" : ""));
        return out;
    }
    std::vector<std::string> Integs(int table) {
        std::vector<std::string> out;
        for (const DmrInteged &i : Rows<DmrInteged>(table)) out.push_back(S(i.INtfile) + " <- " + S(i.INffile));
        return out;
    }
    static std::string Print(TestClient &cl, const std::string &file) {
        RunResult r = cl.Run("user-print", {}, {"-q", file});
        std::string all;
        for (const std::string &s : r.texts) all += s;
        return all + r.binary;
    }
    void Edit(TestClient &cl, ScratchDir &dir, const std::string &file, const std::string &text) {
        chmod(dir.Path(file).c_str(), 0644);
        RunResult r = cl.Run("user-edit", {}, {file});
        ASSERT_TRUE(r.HasMessage("opened for edit")) << r.AllText();
        dir.Write(file, text);
    }
};
