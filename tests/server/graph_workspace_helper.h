// A graph-type workspace on a real q9d: the repository //repo/a.git
// pushed by real git through a second connection (the kit's git front
// end), and the workspace "ws" (Type: graph, the client announcing graph
// support) synced to it through the server's own client. Further commits
// are made in the git work tree and pushed with Push.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

struct GraphWorkspace : FormServer {
    ScratchDir work{"q9gwork"};
    ScratchDir ws{"q9gws"};
    kit::TestClient pusher;
    std::unique_ptr<kit::GitFront> front;
    GitWork git;

    void Configure() override;
    // The first commit: a.txt, b.txt, bin.dat (a NUL inside), d/e.txt;
    // the workspace synced to it.
    void SetUp() override;
    // Every branch of the work tree pushed; true when the push went.
    bool Push();
    // A graph workspace saved with the view of the repository; for name
    // "ws" it is the client's own.
    kit::RunResult MakeClient(const std::string &name, const std::string &clientRoot);
    // The blob id of a file of the work tree's HEAD.
    std::string Blob(const std::string &file) const;
    // The opened rows of the workspace, and of every workspace.
    std::vector<DmrWorkingG> Opened(const std::string &client = "ws");
    const DmrWorkingG *Find(const std::vector<DmrWorkingG> &rows, const std::string &depotFile) const;
    // An opened row of a.txt-like files written straight into db.workingg
    // with its db.locksg row (withLock false: without it).
    void PutOpened(const std::string &file, DmAction action, const std::string &user = "tester",
                   const std::string &client = "ws", bool withLock = true);
    // Every opened, lock and resolve row of graph workspaces removed.
    void ClearOpened();
    kit::RunResult Cmd(const char *func, const std::vector<std::string> &args, bool tagged = false);
    std::string Local(const std::string &file) const { return ws.Path("a/" + file); }
};
