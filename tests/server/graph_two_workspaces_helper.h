// Two graph workspaces on one repository pushed with real git and synced
// into both: ws1 of user tester (this client, c) and ws2 of user other
// (the client other, which has write-all on the repository). ws1 has
// a.txt and b.txt opened for edit, ws2 a.txt, written straight into
// db.workingg and db.locksg.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "kit/gitfront.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

struct GraphTwoWorkspaces : FormServer {
    ScratchDir work{"q9g2ws"};
    ScratchDir ws1{"q9g2ws1"};
    ScratchDir ws2{"q9g2ws2"};
    std::unique_ptr<kit::GitFront> front;
    kit::TestClient other;
    GitWork a;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester", "other"});
    }
    void Workspace(kit::TestClient &cl, const ScratchDir &dir, const std::string &name) {
        cl.SetWorkspace(dir.Dir());
        cl.SetVar("enableGraph", "yes");
        cl.SetVar("client", name);
        cl.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nType: graph\nView:\n\t//repo/a/... //" + name +
                     "/...\n");
        kit::RunResult f = cl.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(f.HasMessage("Client " + name + " saved.")) << f.Describe();
        kit::RunResult s = cl.Run("user-sync");
        ASSERT_LT(s.WorstSeverity(), 2) << s.AllText();
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<kit::GitFront>(c, work.Dir());
        a.Commit("a.txt", "alpha\n", "one");
        a.Commit("b.txt", "beta\n", "two");
        c.QueueForm(
            "Repo:\t//repo/a\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
        ASSERT_LT(c.Run("user-repo", {}, {"-i"}).WorstSeverity(), 2);
        kit::GitFront::Pack p = front->MakePack(a.GitDir(), "", true);
        ASSERT_TRUE(p.ok);
        kit::RunResult r = front->ReceivePack("//repo/a", {"-i", p.pack, "-p", front->PackedRefs(a.GitDir(), "refs")});
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
        kit::RunResult g = c.Run("user-grant-permission", {}, {"-p", "write-all", "-u", "other", "-n", "//repo/a"});
        ASSERT_LT(g.WorstSeverity(), 2) << g.Describe();
        ASSERT_TRUE(Spawn(other));
        other.SetVar("user", "other");
        Workspace(c, ws1, "ws1");
        if (HasFatalFailure()) return;
        Workspace(other, ws2, "ws2");
        if (HasFatalFailure()) return;
        for (const char *f : {"a.txt", "b.txt"}) Open("ws1", "tester", f, 0);
        Open("ws2", "other", "a.txt", 0);
    }
    // A file opened for edit straight in db.workingg and db.locksg, with
    // a working blob id of bytes 0xab.
    void Open(const std::string &client, const std::string &user, const std::string &file, int change, int type = 0,
              bool locked = false) {
        DmrWorkingG w = kit::WorkingRow<DmrWorkingG>(("//" + client + "/" + file).c_str(), ("//repo/a/" + file).c_str(),
                                                     client.c_str(), user.c_str(), 0, ActEdit, change);
        w.WOtype = type;
        w.WOislocked = locked ? 1 : 0;
        memset(w.WObsha, 0xab, sizeof w.WObsha);
        w.WOrepo.Set("//repo/a.git");
        PutRow(TBL_WORKINGG, &w);
        DmrLocks l;
        l.LOdfile.Set(w.WOdfile);
        l.LOclient.Set(w.WOclient);
        l.LOuser.Set(w.WOuser);
        l.LOaction = ActEdit;
        l.LOchange = change;
        l.LOislocked = w.WOislocked;
        PutRow(TBL_LOCKSG, &l);
    }
    // Whether the client's opened row of the file and its lock row say locked.
    std::string Locked(const std::string &client, const std::string &file) {
        std::string out;
        for (const DmrWorkingG &w : Rows<DmrWorkingG>(TBL_WORKINGG))
            if (w.WOclient == StrRef(client.c_str()) && w.WOdfile == StrRef(("//repo/a/" + file).c_str()))
                out += "working " + std::to_string(w.WOislocked & 1) + (w.WOrepo.IsEmpty() ? " lost repo" : "");
        for (const DmrLocks &l : Rows<DmrLocks>(TBL_LOCKSG))
            if (l.LOclient == StrRef(client.c_str()) && l.LOdfile == StrRef(("//repo/a/" + file).c_str()))
                out += " lock " + std::to_string(l.LOislocked & 1);
        return out;
    }
};
