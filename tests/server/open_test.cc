// add, edit and delete through q9d and the test client, which keeps a real
// workspace directory: what is sent, what the client answers, and which
// opened-file and lock rows the server writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "tests/server/form_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct OpenTest : FormServer {
    ScratchDir ws{"q9ws"};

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

    // Rows of a table, read through a data manager of our own.
    template <class Row>
    std::vector<Row> Rows(int table) {
        std::vector<Row> out;
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *t = ls.GetDb(table, DbLockSet::READ);
            Error e;
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            DbCursor cur(t);
            Row r;
            while (cur.Next(&r, &e)) {
                out.push_back(r);
                r = Row();
            }
        });
        return out;
    }
    std::vector<DmrWorking> Working() { return Rows<DmrWorking>(TBL_WORKING); }
    std::vector<DmrLocks> Locks() { return Rows<DmrLocks>(TBL_LOCKS); }
};

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

TEST_F(OpenTest, AddChecksEachFileAndWritesRowsAtTheFlush) {
    ws.Write("a.txt", "hello\n");
    ws.Write("b.bin", std::string("\0\1\2\3binary", 10));
    int acks = 0;
    size_t rowsDuringAcks = 99;
    c.SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
        EXPECT_EQ(Val(m, "confirm"), "dm-OpenFile");
        EXPECT_EQ(Val(m, "fileSize"), "10485760");
        EXPECT_FALSE(Val(m, "workRec").empty());
        if (++acks == 2) rowsDuringAcks = Working().size();
        return TestClient::DefaultHandler("client-CheckFile")(cl, m);
    });
    RunResult r = c.Run("user-add", {}, {"a.txt", "b.bin"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-CheckFile"), 2) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - opened for add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.bin#1 - opened for add")) << r.AllText();
    // Nothing is written before the end-of-command flush.
    EXPECT_EQ(rowsDuringAcks, 0u);

    std::vector<DmrWorking> w = Working();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(S(w[0].WOcfile), "//t-ws/a.txt");
    EXPECT_EQ(S(w[0].WOdfile), "//depot/a.txt");
    EXPECT_EQ(w[0].WOaction, 0);
    EXPECT_EQ(w[0].WOwrev, 1);
    EXPECT_EQ(S(DmvFileType::Fmt(w[0].WOtype)), "text");
    EXPECT_EQ(S(DmvFileType::Fmt(w[1].WOtype)), "binary");
    EXPECT_EQ(S(w[1].WOuser), "tester");
    std::vector<DmrLocks> l = Locks();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(S(l[0].LOclient), "t-ws");

    // Adding again: already opened for add, nothing new is sent.
    r = c.Run("user-add", {}, {"a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - currently opened for add")) << r.AllText();
    EXPECT_EQ(r.Count("client-CheckFile"), 0);
}

}  // namespace
