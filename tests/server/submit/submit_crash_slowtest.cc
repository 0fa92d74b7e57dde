// The server killed (SIGKILL) at random points of a series of submits:
// after each restart every change the client was told is submitted is
// submitted, every other change is pending or absent, and every revision
// belongs to a submitted change and has its archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct SubmitCrash : FormServer {
    ScratchDir ws{"q9ws"};

    bool Connect(TestClient &cl) {
        if (!Spawn(cl)) return false;
        cl.SetWorkspace(ws.Dir());
        cl.SetVar("client", "t-ws");
        return true;
    }
};

TEST_F(SubmitCrash, KilledSubmitsLoseNothingTheyReported) {
    c.SetWorkspace(ws.Dir());
    c.SetVar("client", "t-ws");
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());

    std::mt19937 rng(1234);
    std::set<int> told;
    int kills = 0;
    const int rounds = 100;
    auto client = std::make_unique<TestClient>();
    client->SetWorkspace(ws.Dir());
    client->SetVar("client", "t-ws");
    TestClient *cur = &c;
    for (int i = 0; i < rounds; i++) {
        std::string name = "f" + std::to_string(i) + ".txt";
        ws.Write(name, "content " + std::to_string(i) + "\n");
        RunResult a = cur->Run("user-add", {}, {name});
        ASSERT_TRUE(a.Released()) << a.Describe();
        // Kill after a random number of the server's messages.
        int killAt = (int)(rng() % 12);
        int seen = 0;
        bool killed = false;
        cur->trace = [&](bool out, const WireMsg &) {
            if (out || killed) return;
            if (++seen == killAt) {
                kill(cur->ChildPid(), SIGKILL);
                killed = true;
            }
        };
        RunResult r = cur->Run("user-submit", {}, {"-d", "round " + std::to_string(i)});
        cur->trace = nullptr;
        std::string all = r.AllText();
        static const std::regex done("Change ([0-9]+) submitted\\.|renamed change ([0-9]+) and submitted\\.");
        for (std::sregex_iterator m(all.begin(), all.end(), done), end; m != end; ++m)
            told.insert(atoi((*m)[1].matched ? (*m)[1].str().c_str() : (*m)[2].str().c_str()));
        if (killed) kills++;
        if (killed || !r.Released()) {
            cur->WaitChild();
            client = std::make_unique<TestClient>();
            ASSERT_TRUE(Connect(*client));
            cur = client.get();
        }
    }
    cur->End();

    std::set<int> submitted, all;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) {
        all.insert(ch.CHchange);
        if (ch.CHstatus & 1) submitted.insert(ch.CHchange);
    }
    for (int n : told) EXPECT_TRUE(submitted.count(n)) << "change " << n << " was reported submitted";
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV)) {
        EXPECT_TRUE(submitted.count(rev.REchange))
            << std::string(rev.REdfile.Text()) << "#" << rev.RErev << " of change " << rev.REchange;
        std::string path = root.Path(std::string(rev.REafile.Text() + 2)) + ",v";
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    }
    EXPECT_GT(submitted.size(), 0u);
    EXPECT_GT(kills, 0);

    // What the killed servers left checkpoints, and the checkpoint and the
    // journal rotated after it verify.
    const std::string q9d = "TZ=UTC '" + std::string(Q9_BINARY_DIR) + "/q9d' -r '" + root.Dir() + "' ";
    std::string out;
    EXPECT_EQ(RunShell("cd '" + root.Dir() + "' && " + q9d + "-jc 2>&1", &out), 0) << out;
    EXPECT_EQ(RunShell("cd '" + root.Dir() + "' && " + q9d + "-jj 2>&1", &out), 0) << out;
    EXPECT_EQ(RunShell("cd '" + root.Dir() + "' && " + q9d + "-jv checkpoint.1 journal.1 2>&1", &out), 0) << out;
    // Most rounds get far enough to submit.
    EXPECT_GT(told.size(), (size_t)rounds / 4) << kills << " kills";
}

}   // namespace
