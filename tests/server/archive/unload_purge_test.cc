// Who may remove an unload file the commit server keeps: real q9d (a commit
// server and two edges). An edge's reload -p ends with "rmt-UnloadPurge",
// after the reload there bound the domain to that edge; any other server
// (the test client with its credentials), or the same one before its
// reload, is refused and the file stays as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "tests/server/installation_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct UnloadPurgeTest : ::testing::Test {
    InstallationServer commit, edge1, edge2;
    ScratchDir ws{"q9ws"};

    // Whether the edges pull the commit server's journal.
    virtual bool Pulling() const { return false; }
    // Run once the roots are made, before any server starts.
    virtual void BeforeStart() {}
    void SetUp() override {
        commit.ServeAs("commit", "commit-server");
        edge1.ServeAs("edge1", "edge-server");
        edge2.ServeAs("edge2", "edge-server");
        for (InstallationServer *e : {&edge1, &edge2}) e->CallsAs(commit);
        // edge2 calls edge1 too, as the other edge's reload does.
        PutServiceUser(edge1.g.root.Dir(), "", "edge2", "edge-server");
        for (InstallationServer *s : {&commit, &edge1, &edge2}) {
            s->g.PutUser("tester");
            s->WithDm([&](Dm &dm) {
                kit::PutDepot(dm, "depot", 0);
                kit::PutDepot(dm, "unload", 5);
            });
        }
        BeforeStart();
        commit.Start();
        for (InstallationServer *e : {&edge1, &edge2}) {
            e->EdgeOf(commit, Pulling());
            e->TicketFor(commit);
            if (e == &edge2) e->TicketFor(edge1);
            e->Start();
        }
    }
    std::string Logs() const { return commit.Log() + edge1.Log() + edge2.Log(); }
    DmrDomain Domain(const InstallationServer &s, const std::string &name) const {
        for (const DmrDomain &d : s.Rows<DmrDomain>(TBL_DOMAIN))
            if (S(d.DOname) == name) return d;
        return DmrDomain();
    }
    // A client of the commit server unloaded there; the edges get its row
    // as replication would bring it.
    void Unload(const std::string &name) {
        auto c = commit.Client();
        c->QueueForm("Client: " + name + "\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //" + name +
                     "/...\n");
        ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("saved.")) << Logs();
        ASSERT_TRUE(c->Run("user-unload", {}, {"-c", name}).HasMessage("Client " + name + " unloaded.")) << Logs();
        c->End();
        const DmrDomain d = Domain(commit, name);
        ASSERT_EQ(d.DOtype, 'C');
        for (InstallationServer *e : {&edge1, &edge2}) e->WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, d); });
    }
    // A server's unload file of the client ("" when it has none).
    std::string FileOf(const std::string &name, const InstallationServer *holder = nullptr) const {
        if (!holder) holder = &commit;
        for (const DmrRev &r : holder->Rows<DmrRev>(TBL_REVUX))
            if (S(r.REdfile).find("/" + name + ".ckp") != std::string::npos)
                return holder->g.root.Path(r.REafile.Text() + 2) + ",d/1.0";
        return "";
    }
    // The purge as a server sends it, by the test client with that
    // server's identity.
    RunResult Purge(const char *from, const std::string &name, const InstallationServer *holder = nullptr) {
        kit::TestClient c;
        EXPECT_TRUE(c.Connect((holder ? holder : &commit)->proc.Port()));
        CallAsServer(c, from);
        RunResult r = c.Run("rmt-UnloadPurge", {{"type", "99"}, {"baseName", name}});
        c.End();
        return r;
    }
    void Bind(const std::string &name, char type, const char *serverId) {
        DmrDomain d = Domain(commit, name);
        d.DOtype = type;
        d.DOserverid.Set(serverId);
        commit.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, d); });
    }
};

TEST_F(UnloadPurgeTest, OnlyTheServerThatReloadedTheDomainPurgesItsFile) {
    Unload("cw");
    const std::string file = FileOf("cw");
    ASSERT_FALSE(file.empty()) << Logs();
    const std::string bytes = ReadFileBytes(file);
    ASSERT_FALSE(bytes.empty());

    // Refused, as the commit server holds the domain: with the file still
    // the only copy nobody has reloaded it; once edge1 has (its reload
    // there bound it to edge1), it is edge1's alone.
    struct Step {
        const char *what, *from;
        char type;
        const char *bound, *message;
    };
    const Step refused[] = {
        {"another edge, nothing reloaded", "edge2", 'C', "",
         "Client 'cw' is restricted to use on server 'commit', not on server 'edge2'."},
        {"an edge before its reload", "edge1", 'C', "",
         "Client 'cw' is restricted to use on server 'commit', not on server 'edge1'."},
        {"unloaded, claimed for the caller", "edge1", 'C', "edge1",
         "Client 'cw' is restricted to use on server 'commit', not on server 'edge1'."},
        {"reloaded by another edge", "edge2", 'c', "edge1",
         "Client 'cw' is restricted to use on server 'edge1', not on server 'edge2'."},
        {"reloaded here, unbound", "edge1", 'c', "",
         "Client 'cw' is restricted to use on server 'commit', not on server 'edge1'."},
    };
    for (const Step &s : refused) {
        SCOPED_TRACE(s.what);
        Bind("cw", s.type, s.bound);
        RunResult r = Purge(s.from, "cw");
        EXPECT_TRUE(r.HasMessage(s.message)) << r.AllText() << Logs();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
        EXPECT_EQ(FileOf("cw"), file);
        EXPECT_EQ(ReadFileBytes(file), bytes);
    }

    // The real reload by edge1: fetch, reload, purge.
    Bind("cw", 'C', "");
    auto c = edge1.Client();
    RunResult r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", "cw"});
    c->End();
    ASSERT_TRUE(r.HasMessage("Client cw reloaded.")) << r.AllText() << Logs();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    EXPECT_EQ(FileOf("cw"), "") << Logs();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(commit.BoundTo("cw"), "edge1");
}

// Each edge purges the file of the client it reloaded itself, and only
// that one; the other's stays until its own reload.
TEST_F(UnloadPurgeTest, EachEdgePurgesWhatItReloaded) {
    Unload("aw");
    Unload("bw");
    const std::string fileA = FileOf("aw"), fileB = FileOf("bw");
    ASSERT_FALSE(fileA.empty() || fileB.empty()) << Logs();
    const std::string bytesB = ReadFileBytes(fileB);

    auto c = edge1.Client();
    RunResult r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", "aw"});
    c->End();
    ASSERT_TRUE(r.HasMessage("Client aw reloaded.")) << r.AllText() << Logs();
    EXPECT_EQ(FileOf("aw"), "");
    // edge1 may not take bw's file with it.
    r = Purge("edge1", "bw");
    EXPECT_TRUE(r.HasMessage("Client 'bw' is restricted to use on server 'commit', not on server 'edge1'."))
        << r.AllText();
    EXPECT_EQ(ReadFileBytes(fileB), bytesB);

    c = edge2.Client();
    r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", "bw"});
    c->End();
    ASSERT_TRUE(r.HasMessage("Client bw reloaded.")) << r.AllText() << Logs();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    EXPECT_EQ(FileOf("bw"), "");
    EXPECT_FALSE(std::filesystem::exists(fileB));
    EXPECT_EQ(commit.BoundTo("aw"), "edge1");
    EXPECT_EQ(commit.BoundTo("bw"), "edge2");
}

// The commit server gives away the unload file of a domain bound to its
// own id only; ids are told apart under the server's case mode (here the
// default, in which case counts), as every other match of a domain's
// binding to a server is.
TEST_F(UnloadPurgeTest, AFileBoundToAnotherIdIsNotFetched) {
    struct Case {
        const char *name, *bound;
        bool reloaded;
    } cases[] = {
        {"uw", "COMMIT", false},
        {"lw", "commit", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.bound);
        Unload(k.name);
        Bind(k.name, 'C', k.bound);
        const std::string file = FileOf(k.name), bytes = ReadFileBytes(file);
        ASSERT_FALSE(bytes.empty()) << Logs();
        auto c = edge1.Client();
        RunResult r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", k.name});
        c->End();
        if (k.reloaded) {
            EXPECT_TRUE(r.HasMessage(std::string("Client ") + k.name + " reloaded.")) << r.AllText() << Logs();
            EXPECT_EQ(FileOf(k.name), "") << Logs();
            EXPECT_EQ(commit.BoundTo(k.name), "edge1");
            continue;
        }
        EXPECT_TRUE(r.HasMessage(std::string("Client '") + k.name + "' is restricted to use on server '" + k.bound +
                                 "', not on server 'commit'."))
            << r.AllText() << Logs();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
        EXPECT_FALSE(r.HasMessage(std::string("Client ") + k.name + " reloaded.")) << r.AllText();
        EXPECT_EQ(FileOf(k.name), file);
        EXPECT_EQ(ReadFileBytes(file), bytes);
        EXPECT_EQ(Domain(edge1, k.name).DOtype, 'C');
        EXPECT_EQ(commit.BoundTo(k.name), k.bound);
    }
}

// An unload file an edge keeps, of its own client: another edge reloads
// the client from there, and the purge it sends next is let through once
// this edge's journal pull brought that reload from the commit server. No
// other server's purge is.
struct UnloadPurgePulled : UnloadPurgeTest {
    bool Pulling() const override { return true; }
};

TEST_F(UnloadPurgePulled, AnEdgesFileGoesToTheEdgeThatReloadedItsClient) {
    auto c = edge1.Client();
    c->QueueForm("Client: ew\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //ew/...\n");
    ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("saved.")) << Logs();
    ASSERT_TRUE(c->Run("user-unload", {}, {"-c", "ew"}).HasMessage("Client ew unloaded.")) << Logs();
    c->End();
    const std::string file = FileOf("ew", &edge1);
    ASSERT_FALSE(file.empty()) << Logs();
    const std::string bytes = ReadFileBytes(file);
    ASSERT_TRUE(edge2.CaughtUpWith(commit)) << Logs();
    ASSERT_EQ(Domain(edge2, "ew").DOtype, 'C') << Logs();

    // Not reloaded anywhere: the file is edge1's, the journal caught up
    // or not.
    RunResult r = Purge("edge2", "ew", &edge1);
    EXPECT_TRUE(r.HasMessage("Client 'ew' is restricted to use on server 'edge1', not on server 'edge2'."))
        << r.AllText() << Logs();
    EXPECT_EQ(ReadFileBytes(file), bytes);
    EXPECT_EQ(FileOf("ew", &edge1), file);

    c = edge2.Client();
    r = c->Run("user-reload", {}, {"-p", edge1.Address(), "-c", "ew"});
    c->End();
    ASSERT_TRUE(r.HasMessage("Client ew reloaded.")) << r.AllText() << Logs();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    EXPECT_EQ(commit.BoundTo("ew"), "edge2");
    EXPECT_EQ(FileOf("ew", &edge1), "") << Logs();
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The commit server's removal of a file it gave away fails once (a
// preloaded library, unlinkfail_shim.cc): the file stays there with no
// db.revux row. The client then changes on edge1 and is unloaded there;
// the commit server's own reload of it from edge1 must fetch that newer
// file, not take the one left behind for it, and the stale file goes.
struct UnloadPurgeFailing : UnloadPurgeTest {
    std::string marker, edgeMarker;
    void BeforeStart() override {
        marker = commit.g.root.Path("fail-unlink");
        commit.env = kit::PreloadEnv("libq9_unlinkfail.so", "Q9_TEST_UNLINK_FAIL=" + marker);
        edgeMarker = edge1.g.root.Path("fail-unlink");
        edge1.env = kit::PreloadEnv("libq9_unlinkfail.so", "Q9_TEST_UNLINK_FAIL=" + edgeMarker);
        // The commit server calls edge1 for its reload from there.
        PutServiceUser(edge1.g.root.Dir(), commit.g.root.Dir(), "commit", "commit-server");
    }
    std::vector<std::string> ViewOf(const InstallationServer &s, const std::string &name) const {
        std::vector<std::string> out;
        for (const DmrView &v : s.Rows<DmrView>(TBL_VIEW))
            if (S(v.VIname) == name) out.push_back(S(v.VIdfile) + " " + S(v.VIvfile));
        return out;
    }
};

TEST_F(UnloadPurgeFailing, AFileAFailedPurgeLeftIsNotTakenForTheNewerOne) {
    commit.TicketFor(edge1);
    Unload("cw");
    const std::string stale = FileOf("cw");
    ASSERT_FALSE(stale.empty()) << Logs();
    const std::string staleBytes = ReadFileBytes(stale);
    ASSERT_TRUE(WriteFileBytes(marker, "cw.ckp,d/1.0\n"));

    auto c = edge1.Client();
    RunResult r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", "cw"});
    ASSERT_TRUE(r.HasMessage("Client cw reloaded.")) << r.AllText() << Logs();
    EXPECT_TRUE(r.HasMessage("was reloaded elsewhere but could not be removed here")) << r.Describe() << Logs();
    ASSERT_FALSE(std::filesystem::exists(marker));
    // Left behind, and no row names it.
    EXPECT_EQ(ReadFileBytes(stale), staleBytes);
    EXPECT_EQ(FileOf("cw"), "");

    // The client changes on edge1 and is unloaded there.
    c->QueueForm("Client: cw\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/new/... //cw/...\n");
    ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client cw saved.")) << Logs();
    ASSERT_TRUE(c->Run("user-unload", {}, {"-c", "cw"}).HasMessage("Client cw unloaded.")) << Logs();
    c->End();
    ASSERT_EQ(Domain(commit, "cw").DOtype, 'C') << Logs();
    ASSERT_EQ(commit.BoundTo("cw"), "edge1");
    ASSERT_FALSE(FileOf("cw", &edge1).empty()) << Logs();

    auto cc = commit.Client();
    r = cc->Run("user-reload", {}, {"-p", edge1.Address(), "-c", "cw"});
    cc->End();
    EXPECT_TRUE(r.HasMessage("Client cw reloaded.")) << r.AllText() << Logs();
    EXPECT_EQ(Domain(commit, "cw").DOtype, 'c') << Logs();
    EXPECT_EQ(ViewOf(commit, "cw"), std::vector<std::string>{"//depot/new/... //cw/..."}) << Logs();
    EXPECT_NE(edge1.Log().find("rmt-UnloadFetch"), std::string::npos) << Logs();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(FileOf("cw"), "");
}

// An edge's own reload whose removal of the unload file fails once: the
// rows are back, so the reload is done and told as done, with a warning,
// and the commit server learns the client is loaded again. The file left
// behind is written over by the next unload, whose reload then removes it.
TEST_F(UnloadPurgeFailing, AnEdgesReloadWhoseRemovalFailsStillCompletes) {
    auto c = edge1.Client();
    auto form = [&](const char *view) {
        c->QueueForm("Client: ew\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t" + view + " //ew/...\n");
        ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client ew saved.")) << Logs();
    };
    form("//depot/...");
    ASSERT_TRUE(c->Run("user-unload", {}, {"-c", "ew"}).HasMessage("Client ew unloaded.")) << Logs();
    const std::string file = FileOf("ew", &edge1);
    ASSERT_FALSE(file.empty()) << Logs();
    ASSERT_TRUE(WriteFileBytes(edgeMarker, "ew.ckp,d/1.0\n"));

    RunResult r = c->Run("user-reload", {}, {"-c", "ew"});
    ASSERT_FALSE(std::filesystem::exists(edgeMarker));
    EXPECT_TRUE(r.HasMessage("Client ew reloaded.")) << r.Describe() << Logs();
    EXPECT_TRUE(r.HasMessage("was reloaded but could not be removed")) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_EQ(Domain(edge1, "ew").DOtype, 'c');
    EXPECT_EQ(Domain(commit, "ew").DOtype, 'c') << Logs();
    EXPECT_EQ(commit.BoundTo("ew"), "edge1");
    EXPECT_EQ(FileOf("ew", &edge1), "");
    EXPECT_TRUE(std::filesystem::exists(file));

    form("//depot/new/...");
    ASSERT_TRUE(c->Run("user-unload", {}, {"-c", "ew"}).HasMessage("Client ew unloaded.")) << Logs();
    r = c->Run("user-reload", {}, {"-c", "ew"});
    c->End();
    EXPECT_TRUE(r.HasMessage("Client ew reloaded.")) << r.Describe() << Logs();
    EXPECT_FALSE(r.HasMessage("could not be removed")) << r.Describe();
    EXPECT_EQ(ViewOf(edge1, "ew"), std::vector<std::string>{"//depot/new/... //ew/..."});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(FileOf("ew", &edge1), "");
}

}   // namespace
