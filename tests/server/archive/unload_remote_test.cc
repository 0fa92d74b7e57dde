// reload -p between real q9d of one installation: an unload file kept on
// the commit server is fetched by an edge server, reloaded there and then
// removed on the commit server; a domain bound here already is not
// fetched; and a scripted peer can neither write another archive here nor
// get a proof of a ticket for a server other than itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "support/digest.h"
#include "tests/server/installation_helper.h"

using kit::RunResult;
using kit::ScriptedServer;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

void Depot(InstallationServer &s, const char *name, int type) {
    s.WithDm([&](Dm &dm) { kit::PutDepot(dm, name, type); });
}

struct ReloadRemote : ::testing::Test {
    InstallationServer commit, edge;
    ScratchDir ws{"q9ws"};

    void SetUp() override {
        commit.ServeAs("commit", "commit-server");
        edge.ServeAs("edge1", "edge-server");
        edge.CallsAs(commit);
        for (InstallationServer *s : {&commit, &edge}) {
            s->g.PutUser("tester");
            Depot(*s, "depot", 0);
            Depot(*s, "unload", 5);
        }
        commit.Start();
        // Journal pulling is not part of these tests: the edge has applied
        // all of the commit server's journal, so its journal waits end.
        edge.g.root.Write("state", "999999/0\n");
        Target(commit.Address());
        edge.TicketFor(commit);
        edge.Start();
    }
    void Set(const std::string &var, const std::string &value) {
        std::string out;
        ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + edge.g.root.Dir() + " -c 'set edge1#" + var + "=" +
                               value + "' 2>&1",
                           &out),
                  0)
            << out;
    }
    void Target(const std::string &address) { Set("Q9TARGET", address); }
    std::string Logs() const { return commit.Log() + edge.Log(); }
    DmrDomain Domain(const InstallationServer &s, const char *name) const {
        for (const DmrDomain &d : s.Rows<DmrDomain>(TBL_DOMAIN))
            if (S(d.DOname) == name) return d;
        return DmrDomain();
    }
    // A client of the commit server, unloaded there; its unloaded row
    // reaches the edge as replication would bring it.
    void UnloadedOnTheCommitServer(const char *name) {
        auto c = commit.Client();
        c->QueueForm(std::string("Client: ") + name + "\nOwner: tester\nRoot: " + ws.Dir() +
                     "\nView:\n\t//depot/... //" + name + "/...\n");
        ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("saved.")) << Logs();
        RunResult r = c->Run("user-unload", {}, {"-c", name});
        ASSERT_TRUE(r.HasMessage(std::string("Client ") + name + " unloaded.")) << r.AllText() << Logs();
        c->End();
        DmrDomain d = Domain(commit, name);
        ASSERT_EQ(d.DOtype, 'C');
        edge.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, d); });
    }
};

TEST_F(ReloadRemote, TheClientMovesFromTheCommitServerToTheEdge) {
    UnloadedOnTheCommitServer("cw");
    std::vector<DmrRev> ux = commit.Rows<DmrRev>(TBL_REVUX);
    ASSERT_EQ(ux.size(), 1u);
    const std::string there = commit.g.root.Path(ux[0].REafile.Text() + 2) + ",d/1.0";
    ASSERT_TRUE(std::filesystem::exists(there));

    auto c = edge.Client();
    RunResult r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", "cw"});
    ASSERT_TRUE(r.HasMessage("Client cw reloaded.")) << r.AllText() << Logs();
    c->End();
    // Here: loaded, bound to this edge, with its view; the fetched file and
    // its row are gone again.
    const DmrDomain here = Domain(edge, "cw");
    EXPECT_EQ(here.DOtype, 'c');
    EXPECT_EQ(S(here.DOserverid), "edge1");
    bool view = false;
    for (const DmrView &v : edge.Rows<DmrView>(TBL_VIEW)) view |= S(v.VIname) == "cw" && S(v.VIvfile) == "//cw/...";
    EXPECT_TRUE(view);
    EXPECT_TRUE(edge.Rows<DmrRev>(TBL_REVUX).empty());
    // There: the file and its row purged, the row the edge's.
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REVUX).empty()) << Logs();
    EXPECT_FALSE(std::filesystem::exists(there));
    EXPECT_EQ(Domain(commit, "cw").DOtype, 'c') << Logs();
    EXPECT_EQ(commit.BoundTo("cw"), "edge1");
}

TEST_F(ReloadRemote, ADomainBoundHereIsNotFetched) {
    UnloadedOnTheCommitServer("cw");
    DmrDomain d = Domain(edge, "cw");
    d.DOserverid.Set("edge1");
    edge.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, d); });
    auto c = edge.Client();
    RunResult r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", "cw"});
    EXPECT_TRUE(r.HasMessage("Client 'cw' is already bound to this server, transfer from remote server is not needed."))
        << r.AllText();
    c->End();
    EXPECT_EQ(commit.Rows<DmrRev>(TBL_REVUX).size(), 1u);
    EXPECT_EQ(Domain(edge, "cw").DOtype, 'C');
}

// A reload that failed after its fetch leaves the file here, with the
// db.revux row the fetch wrote; the retry of a domain bound elsewhere
// reloads that copy and fetches nothing. The commit server's copy is gone,
// so a fetch would fail the retry.
TEST_F(ReloadRemote, ARetryReloadsTheCopyAlreadyHere) {
    UnloadedOnTheCommitServer("cw");
    DmrDomain d = Domain(edge, "cw");
    d.DOserverid.Set("edge2");
    edge.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, d); });
    std::vector<DmrRev> ux = commit.Rows<DmrRev>(TBL_REVUX);
    ASSERT_EQ(ux.size(), 1u);
    const std::string file = std::string(ux[0].REafile.Text() + 2) + ",d/1.0";
    const std::string here = edge.g.root.Path(file), there = commit.g.root.Path(file);
    std::filesystem::create_directories(std::filesystem::path(here).parent_path());
    std::filesystem::copy_file(there, here);
    std::filesystem::remove(there);
    edge.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_REVUX, ux[0]); });

    auto c = edge.Client();
    RunResult r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", "cw"});
    ASSERT_TRUE(r.HasMessage("Client cw reloaded.")) << r.AllText() << Logs();
    c->End();
    const DmrDomain now = Domain(edge, "cw");
    EXPECT_EQ(now.DOtype, 'c');
    EXPECT_EQ(S(now.DOserverid), "edge1");
    EXPECT_EQ(commit.Log().find("rmt-UnloadFetch"), std::string::npos) << commit.Log();
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REVUX).empty()) << Logs();
}

// A reload from a server that has no such file (a wrong -p) fails and
// loses nothing: the unload file here, which its row names, stays, and a
// reload here then takes it.
TEST_F(ReloadRemote, AFailedFetchKeepsTheFileHere) {
    UnloadedOnTheCommitServer("cw");
    std::vector<DmrRev> ux = commit.Rows<DmrRev>(TBL_REVUX);
    ASSERT_EQ(ux.size(), 1u);
    const std::string there = commit.g.root.Path(ux[0].REafile.Text() + 2) + ",d/1.0";
    ASSERT_TRUE(std::filesystem::exists(there));
    auto c = commit.Client();
    RunResult wrong = c->Run("user-reload", {}, {"-p", edge.Address(), "-c", "cw"});
    EXPECT_FALSE(wrong.HasMessage("Client cw reloaded.")) << wrong.AllText();
    EXPECT_GE(wrong.WorstSeverity(), 3) << wrong.AllText();
    EXPECT_TRUE(std::filesystem::exists(there)) << wrong.AllText() << Logs();
    EXPECT_EQ(commit.Rows<DmrRev>(TBL_REVUX).size(), 1u);
    RunResult r = c->Run("user-reload", {}, {"-c", "cw"});
    EXPECT_TRUE(r.HasMessage("Client cw reloaded.")) << r.AllText() << Logs();
    c->End();
    EXPECT_EQ(Domain(commit, "cw").DOtype, 'c');
}

// An edge server's unload and reload are told to the commit server, which
// keeps every domain of the installation.
TEST_F(ReloadRemote, AnEdgeTellsTheCommitServer) {
    auto c = edge.Client();
    c->QueueForm("Client: ew\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //ew/...\n");
    ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("saved.")) << Logs();
    RunResult r = c->Run("user-unload", {}, {"-c", "ew"});
    EXPECT_TRUE(r.HasMessage("Client ew unloaded.")) << r.AllText() << Logs();
    EXPECT_EQ(Domain(commit, "ew").DOtype, 'C') << Logs();
    EXPECT_EQ(commit.BoundTo("ew"), "edge1");
    r = c->Run("user-reload", {}, {"-c", "ew"});
    EXPECT_TRUE(r.HasMessage("Client ew reloaded.")) << r.AllText() << Logs();
    EXPECT_EQ(Domain(commit, "ew").DOtype, 'c') << Logs();
    EXPECT_EQ(Domain(edge, "ew").DOtype, 'c');
    c->End();
}

// A client still loaded on the commit server is unloaded there first; its
// unloaded row reaches the edge (here copied the moment it appears there,
// as replication would bring it), and the reload goes on.
TEST_F(ReloadRemote, AClientLoadedThereIsUnloadedThereFirst) {
    auto cc = commit.Client();
    cc->QueueForm("Client: mw\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //mw/...\n");
    ASSERT_TRUE(cc->Run("user-client", {}, {"-i"}).HasMessage("saved.")) << Logs();
    cc->End();
    edge.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, Domain(commit, "mw")); });

    std::atomic<bool> stop{false};
    std::thread replicator([&] {
        while (!stop) {
            DmrDomain d = Domain(commit, "mw");
            if (d.DOtype == 'C') {
                edge.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, d); });
                return;
            }
            usleep(20000);
        }
    });
    auto c = edge.Client();
    RunResult r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", "mw"});
    c->End();
    stop = true;
    replicator.join();
    EXPECT_TRUE(r.HasMessage("Client mw unloaded.")) << r.AllText() << Logs();
    EXPECT_TRUE(r.HasMessage("Client mw reloaded.")) << r.AllText() << Logs();
    EXPECT_EQ(Domain(edge, "mw").DOtype, 'c');
    EXPECT_EQ(commit.BoundTo("mw"), "edge1");
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REVUX).empty());
}

// A locked client is not unloaded elsewhere for a reload.
TEST_F(ReloadRemote, ALockedClientIsNotForwarded) {
    auto cc = commit.Client();
    cc->QueueForm("Client: lw\nOwner: tester\nOptions: locked\nRoot: " + ws.Dir() +
                  "\nView:\n\t//depot/... //lw/...\n");
    ASSERT_TRUE(cc->Run("user-client", {}, {"-i"}).HasMessage("saved.")) << Logs();
    cc->End();
    edge.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, Domain(commit, "lw")); });
    auto c = edge.Client();
    RunResult r = c->Run("user-reload", {}, {"-p", commit.Address(), "-c", "lw"});
    c->End();
    EXPECT_FALSE(r.HasMessage("unloaded.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("lw does not require reloading.")) << r.AllText();
    EXPECT_EQ(Domain(commit, "lw").DOtype, 'c');
}

// Processes of the server's process group (the server and its workers).
int GroupSize(int pgid) {
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = ReadFileBytes(entry.path().string() + "/stat");
        // pid (comm) state ppid pgrp ...: comm may hold blanks.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0, pgrp = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z')
            n++;
    }
    return n;
}

// The reload waits for the client's unload to come back through
// replication, other commands forwarding meanwhile; a client that goes
// away ends the wait (and its worker).
TEST_F(ReloadRemote, OthersForwardDuringTheWaitAndALostClientEndsIt) {
    auto cc = commit.Client();
    cc->QueueForm("Client: gw\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //gw/...\n");
    ASSERT_TRUE(cc->Run("user-client", {}, {"-i"}).HasMessage("saved.")) << Logs();
    cc->End();
    edge.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, Domain(commit, "gw")); });
    const int pgid = edge.proc.Pid();
    const int idle = GroupSize(pgid);
    auto c = edge.Client();
    // Sent without waiting for the answer, as Run would send it.
    ASSERT_TRUE(c->SendProtocol() && c->Send("user-reload", c->CommandVars(), {"-p", commit.Address(), "-c", "gw"}));
    // Unloaded there; nothing brings the row here, so the reload waits.
    bool unloaded = false;
    for (int i = 0; i < 3000 && !unloaded; i++) {
        unloaded = Domain(commit, "gw").DOtype == 'C';
        if (!unloaded) usleep(10000);
    }
    ASSERT_TRUE(unloaded) << Logs();
    EXPECT_GT(GroupSize(pgid), idle);
    // Meanwhile other commands here reach the commit server as usual.
    auto other = edge.Client();
    other->QueueForm("Client: ow\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //ow/...\n");
    RunResult form = other->Run("user-client", {}, {"-i"});
    EXPECT_TRUE(form.HasMessage("Client ow saved.")) << form.Describe() << Logs();
    other->End();
    EXPECT_EQ(commit.BoundTo("ow"), "edge1") << Logs();
    c->Hangup();
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; i++) {
        ended = GroupSize(pgid) == idle;
        if (!ended) usleep(10000);
    }
    EXPECT_TRUE(ended) << Logs();
    EXPECT_EQ(Domain(edge, "gw").DOtype, 'c');
}

TEST(ReloadElsewhere, OnlyInADistributedInstallation) {
    GateServer plain;
    plain.PutUser("tester");
    auto c = plain.Client();
    c->SetVar("user", "tester");
    RunResult r = c->Run("user-reload", {}, {"-p", "127.0.0.1:1", "-c", "cx"});
    EXPECT_TRUE(r.HasMessage("This command is only supported in a distributed configuration.")) << r.AllText();
}

// A peer that is no honest holder of the file: its ticket challenge for
// another server gets an empty proof, and an archive it names that is not
// the domain's unload file is refused with nothing written.
TEST_F(ReloadRemote, AScriptedPeerGetsNoProofAndWritesNothing) {
    UnloadedOnTheCommitServer("cw");
    ScriptedServer peer;
    const int port = peer.Listen();
    ASSERT_GT(port, 0);
    const std::string self = "127.0.0.1:" + std::to_string(port);
    // The edge's ticket for the peer: its proof is bound to the peer's
    // address.
    WriteFileBytes(edge.g.root.Path("service.tickets"),
                   "# q9 tickets 1\n" + self + "\t" + ServiceUserOf("edge1") + "\tT1CKET\n");
    auto md5 = [](const std::string &text) {
        MD5 m;
        m.Update(StrRef(text.c_str()));
        StrBuf out;
        m.Final(out);
        return S(out);
    };
    peer.ExpectProtocol()
        .Expect("rmt-UnloadFetch", {{"type", "99"}, {"baseName", "cw"}, {"open", "rpl-RoamingOpen"}})
        .Send("client-Crypto", {{"serverAddress", "10.9.9.9:1666"}, {"confirm", "crypto"}, {"token", "abc"}})
        .Expect("crypto", {{"token", std::string()}})
        .Send("client-Crypto", {{"serverAddress", self}, {"confirm", "crypto"}, {"token", "abc"}})
        .Expect("crypto", {{"daddr", "*"}})
        .Do([&](ScriptedServer &p, std::string *why) {
            const std::string daddr = *p.Last().Get("daddr"), token = *p.Last().Get("token");
            if (daddr.rfind("127.0.0.1", 0) == 0 && token == md5(md5("abcT1CKET") + daddr)) return true;
            *why = "proof " + token + " for " + daddr;
            return false;
        })
        .Send("rpl-RoamingOpen", {{"lbrFile", "//depot/a/f"}, {"lbrRev", "1.1"}, {"lbrType", "0"}})
        .Send("rpl-RoamingWrite", {{"data", "overwritten\n"}})
        .Send("rpl-RoamingClose", {{"commit", std::string("")}})
        .Release();
    peer.Start();
    auto c = edge.Client();
    RunResult r = c->Run("user-reload", {}, {"-p", self, "-c", "cw"});
    c->End();
    EXPECT_TRUE(peer.Wait()) << peer.Why();
    EXPECT_TRUE(r.HasMessage("//depot/a/f is not the unload file of cw.")) << r.AllText() << Logs();
    EXPECT_FALSE(std::filesystem::exists(edge.g.root.Path("depot/a/f,v")));
    EXPECT_FALSE(std::filesystem::exists(edge.g.root.Path("depot/a/f,d")));
    EXPECT_EQ(Domain(edge, "cw").DOtype, 'C');
    EXPECT_TRUE(edge.Rows<DmrRev>(TBL_REVUX).empty());
}

}   // namespace
