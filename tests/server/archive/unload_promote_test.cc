// unload -p on an edge server, with its commit server (two real q9d, the
// edge pulling the commit server's journal): the client's shelves that only
// the edge holds are promoted to the commit server first, and their
// shelved files leave the edge with the client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/installation_helper.h"

using kit::RunResult;

namespace {

// The bit of CHstatus that marks a change whose shelf has been promoted. It is tested with a mask
// because the word also carries the rest of the status.
constexpr int kPromoted = 0x10;

struct UnloadPromote : ::testing::Test {
    InstallationServer commit, edge;
    ScratchDir ws{"q9ws"};

    // The order matters: both databases are filled before their servers start, the commit server
    // runs before the edge, and the edge gets its ticket and settings before its own start.
    void SetUp() override {
        commit.ServeAs("commit", "commit-server");
        edge.ServeAs("edge1", "edge-server");
        edge.CallsAs(commit);
        // User and depots are written straight into both databases, so each server has them from
        // the outset.
        for (InstallationServer *s : {&commit, &edge}) {
            s->g.PutUser("tester");
            s->WithDm([](Dm &dm) {
                kit::PutDepot(dm, "depot", 0);
                kit::PutDepot(dm, "unload", 5);
            });
        }
        commit.Start();
        edge.TicketFor(commit);
        // Each setting is written by a separate run of the server program on the edge's root. The
        // "edge1#" prefix limits it to the server of that name, and "startup.1" makes the edge
        // begin pulling when it starts.
        for (const std::string &set :
             {"Q9TARGET=" + commit.Address(), std::string("startup.1=pull -i 1"),
              std::string("db.replication=readonly"), std::string("lbr.replication=readonly")}) {
            std::string out;
            ASSERT_EQ(
                RunShell(kit::DefaultServerProgram() + " -r " + edge.g.root.Dir() + " -c 'set edge1#" + set + "' 2>&1",
                         &out),
                0)
                << out;
        }
        edge.Start();
    }
    std::string Logs() const { return commit.Log() + edge.Log(); }
    std::unique_ptr<kit::TestClient> Edge() {
        auto c = edge.Client("ws1");
        c->SetWorkspace(ws.Dir());
        return c;
    }
    int Status(const InstallationServer &s, int change) const {
        for (const DmrChange &ch : s.Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == change) return ch.CHstatus;
        return -1;
    }
    // Shelved rows have paths that begin with the change number. The closing slash in the prefix
    // matters: "//1/" does not match a file of change 12. rfind with position 0 tests only the
    // start of the path, and each match adds one.
    size_t ShelvedFiles(const InstallationServer &s, int change) const {
        const std::string prefix = "//" + std::to_string(change) + "/";
        size_t n = 0;
        for (const DmrWorking &w : s.Rows<DmrWorking>(TBL_WORKINGX))
            n += std::string(w.WOcfile.Text()).rfind(prefix, 0) == 0;
        return n;
    }
};

TEST_F(UnloadPromote, ShelvesGoToTheCommitServerFirst) {
    auto c = Edge();
    c->QueueForm("Client: ws1\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //ws1/...\n");
    ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client ws1 saved.")) << Logs();
    c->QueueForm("Change: new\nClient: ws1\nUser: tester\nStatus: new\nDescription:\n\tedge shelf\n");
    ASSERT_TRUE(c->Run("user-change", {}, {"-i"}).HasMessage("created.")) << Logs();
    // The new change was the last to take a number, so the commit server's counter still holds it.
    const int change = std::stoi(commit.g.Counter("change"));
    const std::string n = std::to_string(change);
    ws.Write("a.txt", "shelved a\n");
    ws.Write("b.txt", "shelved b\n");
    ASSERT_LT(c->Run("user-add", {}, {"-c", n, "a.txt", "b.txt"}).WorstSeverity(), 3) << Logs();
    RunResult s = c->Run("user-shelve", {}, {"-c", n});
    ASSERT_TRUE(s.HasMessage("Change " + n + " files shelved.")) << s.AllText() << Logs();
    // These three checks fix the starting point: both files are on the edge, none on the commit
    // server, and the change is not promoted. Without them the results below could hold without
    // any promotion.
    ASSERT_EQ(ShelvedFiles(edge, change), 2u);
    ASSERT_EQ(ShelvedFiles(commit, change), 0u);
    ASSERT_EQ(Status(edge, change) & kPromoted, 0);

    RunResult u = c->Run("user-unload", {}, {"-p", "-c", "ws1"});
    ASSERT_TRUE(u.HasMessage("Client ws1 unloaded.")) << u.AllText() << Logs();
    c->End();
    EXPECT_EQ(ShelvedFiles(commit, change), 2u) << Logs();
    // The edge keeps the change itself, now marked as promoted, although its shelved files are
    // gone.
    EXPECT_NE(Status(edge, change) & kPromoted, 0);
    EXPECT_EQ(ShelvedFiles(edge, change), 0u);
    // Unloading does not release the client from its server: it stays bound to edge1.
    EXPECT_EQ(edge.BoundTo("ws1"), "edge1");
}

}   // namespace
