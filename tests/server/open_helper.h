// The fixture of the workspace-file tests: a q9d in "-i" mode with a
// client "t-ws" whose root is a scratch workspace, and helpers that put
// revision, have and opened rows into the root's tables and read them back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "tests/server/form_helper.h"

inline std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// As a synced file is.
inline void ReadOnly(const std::string &path) { chmod(path.c_str(), 0444); }

struct OpenTest : FormServer {
    using TestClient = kit::TestClient;
    using RunResult = kit::RunResult;

    ScratchDir ws{"q9ws"};
    std::vector<DmrWorking> found;

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        MakeClient(c, "t-ws", ws);
    }

    void MakeClient(TestClient &cl, const std::string &name, ScratchDir &dir) {
        cl.SetWorkspace(dir.Dir());
        cl.SetVar("client", name);
        cl.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        RunResult r = cl.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_TRUE(r.HasMessage("Client " + name + " saved.")) << r.AllText();
    }

    // A mainline stream //s/main and a client s-ws of it rooted at dir,
    // made this connection's workspace; the fixture's Configure makes the
    // stream depot "s".
    void MakeStreamClient(ScratchDir &dir) {
        c.QueueForm(
            "Stream: //s/main\nOwner: tester\nName: main\nParent: none\nType: mainline\n"
            "Description:\n\tmade\nPaths:\n\tshare ...\n");
        RunResult made = c.Run("user-stream", {}, {"-i"});
        ASSERT_TRUE(made.HasMessage("Stream //s/main saved.")) << made.AllText();
        c.QueueForm("Client: s-ws\nRoot: " + dir.Dir() + "\nStream: //s/main\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client s-ws saved."));
        c.SetWorkspace(dir.Dir());
        c.SetVar("client", "s-ws");
    }

    std::vector<DmrWorking> Working() { return Rows<DmrWorking>(TBL_WORKING); }
    template <class Row>
    void Put(int table, const Row &row) {
        WithDm([&](Dm &dm) { kit::PutRow(dm, table, row); });
    }
    void PutRev(const std::string &file, int rev, DmAction action, const char *type = "text") {
        DmrRev r;
        r.REdfile.Set(("//depot/" + file).c_str());
        r.RErev = rev;
        r.REaction = action;
        r.REchange = rev;
        Error e;
        DmvFileType::Parse(r.REtype, StrRef(type), &e);
        r.REafile.Set(r.REdfile);
        r.REarev.Set(("1." + std::to_string(rev)).c_str());
        Put(TBL_REV, r);
    }
    void PutHave(const std::string &client, const std::string &file, int rev, const char *type = "text") {
        DmrHave h = kit::HaveRow(("//" + client + "/" + file).c_str(), ("//depot/" + file).c_str(), rev);
        Error e;
        DmvFileType::Parse(h.HAtype, StrRef(type), &e);
        Put(TBL_HAVE, h);
    }
    DmrWorking Opened(const std::string &client, const std::string &file, DmAction action, int rev) {
        DmrWorking w = kit::WorkingRow(("//" + client + "/" + file).c_str(), ("//depot/" + file).c_str(),
                                       client.c_str(), "tester", rev, action);
        w.WOsize = -1;
        return w;
    }
    void PutOpened(const DmrWorking &w) {
        Put(TBL_WORKING, w);
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        Put(TBL_LOCKS, l);
    }
    // The row of a client file among rows (kept until the next call).
    const DmrWorking *Find(std::vector<DmrWorking> rows, const std::string &cfile) {
        found = std::move(rows);
        for (const DmrWorking &w : found)
            if (S(w.WOcfile) == cfile) return &w;
        return nullptr;
    }
    std::vector<DmrLocks> Locks() { return Rows<DmrLocks>(TBL_LOCKS); }
};
