// Attribute sets on a commit server and an edge server pulling its
// journal, two real q9d on loopback. The pulled journal brings the commit
// server's sets to the edge under their numbers, so the edge's sets must
// be numbered by the commit server too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/edge_pair_helper.h"
#include "tests/server/installation_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

using Server = InstallationServer;
using Pairs = std::map<std::string, std::string>;

// The edge's workspace is "ws"; "wsc" is a workspace of the commit server.
struct EdgeTraits : EdgeSubmitPair {
    ScratchDir wsc{"q9wsc"};
    int change = 0;

    void SetUp() override {
        EdgeSubmitPair::SetUp();
        if (HasFatalFailure()) return;
        auto cc = commit.Client();
        cc->QueueForm("Client: wsc\nRoot: " + wsc.Dir() + "\nView:\n\t//depot/... //wsc/...\n");
        ASSERT_TRUE(cc->Run("user-client", {}, {"-i"}).HasMessage("Client wsc saved.")) << Logs();
    }
    std::unique_ptr<TestClient> CommitClient() {
        auto c = commit.Client("wsc");
        c->SetWorkspace(wsc.Dir());
        return c;
    }
    // The set a table's row of the file names; -1 without a row.
    static int Lot(const Server &s, int table, const std::string &file) {
        for (const DmrWorking &w : s.Rows<DmrWorking>(table))
            if (w.WOdfile.Text() == file) return w.WOtraitlot;
        return -1;
    }
    // A set's rows, its holder count as "refs".
    static Pairs Rows(const Server &s, int lot) {
        Pairs out;
        for (const DmrTraits &t : s.Rows<DmrTraits>(TBL_TRAITS))
            if (t.TTtraitlot == lot) out[t.TTname.Text()] = t.TTvalue.Text();
        return out;
    }
    // Waits (bounded) until the edge applied the commit server's journal.
    bool CaughtUp() {
        for (int i = 0; i < 3000; i++) {
            struct stat st;
            if (stat(commit.g.root.Path("journal").c_str(), &st) == 0 &&
                edge.g.root.Read("state") == "0/" + std::to_string(st.st_size) + "\n")
                return true;
            usleep(10000);
        }
        return false;
    }
    RunResult Shelve(std::vector<std::string> args) {
        auto c = Client();
        args.insert(args.begin(), {"-c", std::to_string(change)});
        RunResult r = c->Run("user-shelve", {}, args);
        c->End();
        return r;
    }
};

// Sets made on both servers get distinct numbers: the edge's opened file
// keeps its own attributes after the commit server's sets arrive, through
// shelving and re-shelving, and the commit server's copy of the promoted
// shelf shows them.
TEST_F(EdgeTraits, EdgeSetsAreNumberedByTheCommitServer) {
    auto ce = Client();
    ce->QueueForm("Change: new\nClient: ws\nUser: tester\nStatus: new\nDescription:\n\tedge traits\n");
    RunResult r = ce->Run("user-change", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("created.")) << r.AllText() << Logs();
    change = std::stoi(commit.g.Counter("change"));
    ws.Write("a.txt", "edge file\n");
    r = ce->Run("user-add", {}, {"-c", std::to_string(change), "a.txt"});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    r = ce->Run("user-attribute", {}, {"-n", "color", "-v", "red", "a.txt"});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    ce->End();

    auto cc = CommitClient();
    wsc.Write("c.txt", "commit file\n");
    r = cc->Run("user-add", {}, {"c.txt"});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    r = cc->Run("user-attribute", {}, {"-n", "owner", "-v", "commit", "c.txt"});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    cc->End();

    const int edgeLot = Lot(edge, TBL_WORKING, "//depot/a.txt");
    const int commitLot = Lot(commit, TBL_WORKING, "//depot/c.txt");
    ASSERT_GT(edgeLot, 0) << Logs();
    ASSERT_GT(commitLot, 0) << Logs();
    EXPECT_NE(edgeLot, commitLot);
    const Pairs red = {{"color", "red"}, {"refs", "1"}}, owner = {{"owner", "commit"}, {"refs", "1"}};
    ASSERT_TRUE(CaughtUp()) << Logs();
    EXPECT_EQ(Rows(edge, edgeLot), red);
    EXPECT_EQ(Rows(commit, commitLot), owner);

    // The shelf shares the opened file's set; a re-shelve replaces the
    // shelved holder and keeps the set.
    r = Shelve({"-p"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
    r = Shelve({"-p", "-r"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
    ASSERT_TRUE(CaughtUp()) << Logs();
    EXPECT_EQ(Lot(edge, TBL_WORKING, "//depot/a.txt"), edgeLot);
    EXPECT_EQ(Lot(edge, TBL_WORKINGX, "//depot/a.txt"), edgeLot);
    EXPECT_EQ(Rows(edge, edgeLot), (Pairs{{"color", "red"}, {"refs", "2"}})) << Logs();

    // The commit server's copy has a set of its own with the edge's pairs.
    const int copyLot = Lot(commit, TBL_WORKINGX, "//depot/a.txt");
    ASSERT_GT(copyLot, 0) << Logs();
    EXPECT_NE(copyLot, commitLot);
    EXPECT_NE(copyLot, edgeLot);
    EXPECT_EQ(Rows(commit, copyLot), red);
    EXPECT_EQ(Rows(commit, commitLot), owner);
    cc = commit.Client();
    r = cc->Run("user-fstat", {{"tag", ""}}, {"-Oa", "//depot/a.txt@=" + std::to_string(change)});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("attr-color"), "red") << r.Describe();
    cc->End();
}

}   // namespace

// A file submitted from the edge keeps its attributes: the commit
// server's revision names a set of its own holding them (one holder, the
// revision), the pull brings that set to the edge, and the edge's set of
// the opened and shelved file goes with them. Submitted as a change, and
// as a shelf promoted before.
TEST_F(EdgeTraits, SubmittedAttributesReachBothServers) {
    const struct {
        const char *file, *color;
        bool promoted;
    } cases[] = {{"a.txt", "red", false}, {"b.txt", "blue", true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.file);
        const std::string depotFile = std::string("//depot/") + k.file;
        auto ce = Client();
        ce->QueueForm("Change: new\nClient: ws\nUser: tester\nStatus: new\nDescription:\n\tedge attributes\n");
        RunResult r = ce->Run("user-change", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("created.")) << r.AllText() << Logs();
        change = std::stoi(commit.g.Counter("change"));
        const std::string n = std::to_string(change);
        ws.Write(k.file, std::string("edge ") + k.file + "\n");
        r = ce->Run("user-add", {}, {"-c", n, k.file});
        ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
        r = ce->Run("user-attribute", {}, {"-n", "color", "-v", k.color, k.file});
        ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
        const int edgeLot = Lot(edge, TBL_WORKING, depotFile);
        ASSERT_GT(edgeLot, 0) << Logs();
        if (k.promoted) {
            ce->End();
            ASSERT_TRUE(Shelve({"-p"}).HasMessage("files shelved.")) << Logs();
            ce = Client();
            r = ce->Run("user-revert", {}, {"-k", depotFile});
            ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
            r = ce->Run("user-submit", {}, {"-e", n});
        } else {
            r = ce->Run("user-submit", {}, {"-c", n});
        }
        ce->End();
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText() << Logs();
        ASSERT_TRUE(CaughtUp()) << Logs();

        int revLot = -1;
        for (const DmrRev &v : commit.Rows<DmrRev>(TBL_REV))
            if (v.REdfile.Text() == depotFile) revLot = v.REtraitlot;
        ASSERT_GT(revLot, 0) << Logs();
        EXPECT_NE(revLot, edgeLot);
        const Pairs own = {{"color", k.color}, {"refs", "1"}};
        for (Server *s : {&commit, &edge}) {
            SCOPED_TRACE(s == &commit ? "commit server" : "edge");
            EXPECT_EQ(Rows(*s, revLot), own) << Logs();
            EXPECT_EQ(Rows(*s, edgeLot), Pairs{}) << Logs();
            for (const DmrRev &v : s->Rows<DmrRev>(TBL_REV)) {
                if (v.REdfile.Text() == depotFile) { EXPECT_EQ(v.REtraitlot, revLot); }
            }
            auto c = s->Client();
            r = c->Run("user-fstat", {{"tag", ""}}, {"-Oa", depotFile});
            c->End();
            ASSERT_EQ(r.records.size(), 1u) << r.Describe();
            EXPECT_EQ(r.records[0].Value("attr-color"), k.color) << r.Describe();
        }
    }
}
