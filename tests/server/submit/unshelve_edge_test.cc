// Unshelve of a promoted shelf on an edge server other than the one that
// made it, across three real q9d on loopback: a commit server and two
// edge servers pulling its journal. The other edge reads the shelf from
// the commit server into memory for the command; what outlives the
// command (the resolves of a branch unshelve) names a copy of the shelf
// under a new change, held on that edge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/installation_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

using Server = InstallationServer;

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct UnshelveOtherEdge : ::testing::Test {
    Server commit, edge1, edge2;
    ScratchDir wsc{"q9wsc"}, ws1{"q9ws1"}, ws2{"q9ws2"};
    int shelf = 0;

    static void Setting(Server &s, const std::string &set) {
        std::string out;
        ASSERT_EQ(
            RunShell(kit::DefaultServerProgram() + " -r " + s.g.root.Dir() + " -c 'set " + s.id + "#" + set + "' 2>&1",
                     &out),
            0)
            << out;
    }
    std::unique_ptr<TestClient> On(Server &s, const std::string &name, const ScratchDir &root) {
        auto c = s.Client(name);
        c->SetWorkspace(root.Dir());
        return c;
    }
    void Workspace(Server &s, const std::string &name, const ScratchDir &root) {
        auto c = s.Client();
        c->QueueForm("Client: " + name + "\nRoot: " + root.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        RunResult r = c->Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client " + name + " saved.")) << r.AllText() << Logs();
    }
    static void Ok(const RunResult &r, const std::string &logs) {
        ASSERT_TRUE(r.Released()) << r.Describe() << logs;
        ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << logs;
    }
    void SetUp() override {
        commit.ServeAs("commit", "commit-server");
        edge1.ServeAs("edge1", "edge-server");
        edge2.ServeAs("edge2", "edge-server");
        for (Server *e : {&edge1, &edge2}) e->CallsAs(commit);
        for (Server *s : {&commit, &edge1, &edge2}) s->g.PutUser("tester");
        // Bypassing exclusive locks may be asked for (it counts on edges).
        Setting(commit, "filetype.bypasslock=1");
        commit.Start();
        for (Server *e : {&edge1, &edge2}) {
            e->TicketFor(commit);
            for (const std::string &set :
                 {"Q9TARGET=" + commit.Address(), std::string("startup.1=pull -i 1"),
                  std::string("db.replication=readonly"), std::string("lbr.replication=readonly"),
                  std::string("filetype.bypasslock=1")})
                Setting(*e, set);
            e->Start();
        }
        // History on the commit server: main and its branch rel.
        Workspace(commit, "wsc", wsc);
        auto cc = On(commit, "wsc", wsc);
        ASSERT_EQ(RunShell("mkdir -p " + wsc.Path("main") + " " + wsc.Path("rel")), 0);
        for (const char *f : {"a.txt", "b.txt"}) {
            wsc.Write(std::string("main/") + f, std::string("main ") + f + "\n");
            wsc.Write(std::string("rel/") + f, std::string("rel ") + f + "\n");
        }
        Ok(cc->Run("user-add", {}, {"main/a.txt", "main/b.txt", "rel/a.txt", "rel/b.txt"}), Logs());
        Ok(cc->Run("user-submit", {}, {"-d", "history"}), Logs());
        cc->QueueForm("Branch: br\nView:\n\t//depot/main/... //depot/rel/...\n");
        Ok(cc->Run("user-branch", {}, {"-i"}), Logs());
        cc->End();

        // On edge1: both main files edited and shelved, promoted.
        Workspace(edge1, "ws1", ws1);
        auto c1 = On(edge1, "ws1", ws1);
        ASSERT_TRUE(CaughtUp(edge1)) << Logs();
        Ok(c1->Run("user-sync", {}, {}), Logs());
        c1->QueueForm("Change: new\nClient: ws1\nUser: tester\nStatus: new\nDescription:\n\tfrom edge1\n");
        RunResult r = c1->Run("user-change", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("created.")) << r.AllText() << Logs();
        shelf = std::stoi(commit.g.Counter("change"));
        Ok(c1->Run("user-edit", {}, {"-c", N(), "main/a.txt", "main/b.txt"}), Logs());
        for (const char *f : {"a.txt", "b.txt"})
            ws1.Write(std::string("main/") + f, std::string("main ") + f + "\nshelved on edge1\n");
        r = c1->Run("user-shelve", {}, {"-p", "-c", N()});
        ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
        c1->End();
        ASSERT_TRUE(CaughtUp(edge2)) << Logs();
    }
    std::string Logs() const { return commit.Log() + edge1.Log() + edge2.Log(); }
    std::string N() const { return std::to_string(shelf); }
    // Waits (bounded) until the edge applied the commit server's journal.
    bool CaughtUp(const Server &edge) {
        for (int i = 0; i < 3000; i++) {
            struct stat st;
            if (stat(commit.g.root.Path("journal").c_str(), &st) == 0 &&
                edge.g.root.Read("state") == "0/" + std::to_string(st.st_size) + "\n")
                return true;
            usleep(10000);
        }
        return false;
    }
    static bool Exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::vector<DmrRev> ShelvedRevs(const Server &s, int change) const {
        std::vector<DmrRev> out;
        for (const DmrRev &r : s.Rows<DmrRev>(TBL_REVSH))
            if (r.REchange == change) out.push_back(r);
        return out;
    }
};

// Without a branch nothing outlives the command: the files open with the
// shelved content, no resolve, no copy, and the shelf's rows stay the
// commit server's only.
TEST_F(UnshelveOtherEdge, PlainUnshelveReadsTheShelfFromTheCommitServer) {
    Workspace(edge2, "ws2", ws2);
    auto c2 = On(edge2, "ws2", ws2);
    RunResult r = c2->Run("user-unshelve", {}, {"-s", N()});
    Ok(r, Logs());
    EXPECT_TRUE(r.HasMessage("//depot/main/a.txt#1 - unshelved, opened for edit")) << r.AllText();
    for (const char *f : {"a.txt", "b.txt"})
        EXPECT_EQ(ws2.Read(std::string("main/") + f), std::string("main ") + f + "\nshelved on edge1\n") << f;
    std::vector<std::string> opened;
    for (const DmrWorking &w : edge2.Rows<DmrWorking>(TBL_WORKING))
        opened.push_back(S(w.WOdfile) + " " + std::to_string(w.WOaction) + " " + S(w.WOclient));
    EXPECT_EQ(opened, (std::vector<std::string>{"//depot/main/a.txt 1 ws2", "//depot/main/b.txt 1 ws2"}));
    EXPECT_TRUE(edge2.Rows<DmrResolve>(TBL_RESOLVE).empty());
    EXPECT_TRUE(edge2.Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(edge2.Rows<DmrRev>(TBL_REVSH).empty());
    EXPECT_EQ(std::to_string(shelf), commit.g.Counter("change")) << "no change was allocated";
}

// Through a branch: a new change number, every resolve naming the copy
// "//NEW/...", the copy's revisions and content on this edge; resolving
// takes the shelved content from the copy and drops it.
TEST_F(UnshelveOtherEdge, BranchUnshelveResolvesFromACopy) {
    Workspace(edge2, "ws2", ws2);
    auto c2 = On(edge2, "ws2", ws2);
    Ok(c2->Run("user-sync", {}, {"//depot/rel/..."}), Logs());
    ASSERT_EQ(ws2.Read("rel/a.txt"), "rel a.txt\n");
    RunResult r = c2->Run("user-unshelve", {}, {"-s", N(), "-b", "br"});
    Ok(r, Logs());
    const int copy = std::stoi(commit.g.Counter("change"));
    ASSERT_GT(copy, shelf) << r.AllText();
    const std::string C = std::to_string(copy);
    for (const char *f : {"a.txt", "b.txt"}) {
        EXPECT_TRUE(r.HasMessage(std::string("//depot/rel/") + f + " - must resolve //depot/main/" + f + "@=" + C +
                                 " before submitting"))
            << f << "\n"
            << r.AllText();
    }
    std::vector<DmrResolve> resolves = edge2.Rows<DmrResolve>(TBL_RESOLVE);
    ASSERT_EQ(resolves.size(), 2u) << r.AllText();
    for (const DmrResolve &x : resolves)
        EXPECT_EQ(S(x.RSffile).rfind("//" + C + "/depot/main/", 0), 0u) << S(x.RSffile);
    std::vector<DmrRev> copies = ShelvedRevs(edge2, copy);
    ASSERT_EQ(copies.size(), 2u);
    for (const DmrRev &v : copies) {
        EXPECT_EQ(v.REalazy & 8, 8) << S(v.REdfile);
        EXPECT_EQ(S(v.REarev), "1." + C);
    }
    for (const char *f : {"a.txt", "b.txt"})
        EXPECT_EQ(ShellOutput("zcat " + edge2.g.root.Path(std::string("depot/main/") + f + ",d/1." + C + ".gz")),
                  std::string("main ") + f + "\nshelved on edge1\n")
            << f;
    // The fetched shelf itself is not kept here.
    EXPECT_TRUE(edge2.Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(ShelvedRevs(edge2, shelf).empty());

    // The resolve reads the copy once the shelf is gone from memory.
    r = c2->Run("user-resolve", {}, {"-at", "//depot/rel/..."});
    Ok(r, Logs());
    for (const char *f : {"a.txt", "b.txt"})
        EXPECT_EQ(ws2.Read(std::string("rel/") + f), std::string("main ") + f + "\nshelved on edge1\n") << f;
    EXPECT_TRUE(ShelvedRevs(edge2, copy).empty()) << "a copy goes once its resolve is done";
}

// Reshelve on the other edge: the source is read from the commit server
// into memory; the copy is a shelf of this edge's new change with archives
// of its own, and the fetched source leaves nothing behind.
TEST_F(UnshelveOtherEdge, ReshelveCopiesAFetchedSource) {
    Workspace(edge2, "ws2", ws2);
    auto c2 = On(edge2, "ws2", ws2);
    RunResult r = c2->Run("user-reshelve", {}, {"-s", N()});
    Ok(r, Logs());
    const int target = std::stoi(commit.g.Counter("change"));
    ASSERT_GT(target, shelf);
    const std::string T = std::to_string(target);
    EXPECT_TRUE(r.HasMessage("Change " + T + " files shelved.")) << r.AllText();
    std::vector<std::string> rows;
    for (const DmrWorking &w : edge2.Rows<DmrWorking>(TBL_WORKINGX)) rows.push_back(S(w.WOcfile));
    EXPECT_EQ(rows, (std::vector<std::string>{"//" + T + "/depot/main/a.txt", "//" + T + "/depot/main/b.txt"}));
    EXPECT_EQ(ShelvedRevs(edge2, target).size(), 2u);
    EXPECT_TRUE(ShelvedRevs(edge2, shelf).empty());
    for (const char *f : {"a.txt", "b.txt"})
        EXPECT_EQ(ShellOutput("zcat " + edge2.g.root.Path(std::string("depot/main/") + f + ",d/1." + T + ".gz")),
                  std::string("main ") + f + "\nshelved on edge1\n")
            << f;
    // Unshelved into another workspace of this edge: the copy's content.
    ScratchDir ws3{"q9ws3"};
    Workspace(edge2, "ws3", ws3);
    auto c3 = On(edge2, "ws3", ws3);
    Ok(c3->Run("user-unshelve", {}, {"-s", T}), Logs());
    EXPECT_EQ(ws3.Read("main/a.txt"), "main a.txt\nshelved on edge1\n");
}

// A +l file shelved on the commit server and unshelved on an edge: the
// first unshelve takes the global lock (the commit server's db.excl), a
// second workspace is refused naming the holder; bypassing counts on the
// edge (neither refused nor reported) but not on the commit server.
TEST_F(UnshelveOtherEdge, ExclusiveFileIsLockedOnTheCommitServer) {
    auto cc = On(commit, "wsc", wsc);
    wsc.Write("main/l.txt", "locked\n");
    Ok(cc->Run("user-add", {}, {"-t", "text+l", "main/l.txt"}), Logs());
    Ok(cc->Run("user-submit", {}, {"-d", "exclusive"}), Logs());
    Ok(cc->Run("user-edit", {}, {"main/l.txt"}), Logs());
    chmod(wsc.Path("main/l.txt").c_str(), 0644);
    wsc.Write("main/l.txt", "locked\nshelved\n");
    cc->editor = [](const std::string &form) {
        std::string f = form;
        size_t at = f.find("<enter description here>");
        if (at != std::string::npos) f.replace(at, 24, "exclusive shelf");
        return std::optional<std::string>(f);
    };
    RunResult r = cc->Run("user-shelve", {}, {});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
    const std::string L = commit.g.Counter("change");
    Ok(cc->Run("user-revert", {}, {"main/l.txt"}), Logs());
    ASSERT_TRUE(commit.Rows<DmrExcl>(TBL_EXCL).empty()) << "the revert gave the lock back";
    ASSERT_TRUE(CaughtUp(edge2)) << Logs();

    Workspace(edge2, "ws2", ws2);
    auto c2 = On(edge2, "ws2", ws2);
    r = c2->Run("user-unshelve", {}, {"-s", L, "//depot/main/l.txt"});
    Ok(r, Logs());
    EXPECT_TRUE(r.HasMessage("//depot/main/l.txt#1 - unshelved, opened for edit")) << r.AllText();
    EXPECT_EQ(ws2.Read("main/l.txt"), "locked\nshelved\n");
    std::vector<std::string> held;
    for (const DmrExcl &x : commit.Rows<DmrExcl>(TBL_EXCL)) held.push_back(S(x.EXdfile) + " " + S(x.EXclient));
    EXPECT_EQ(held, std::vector<std::string>{"//depot/main/l.txt ws2"});
    ASSERT_TRUE(CaughtUp(edge2)) << Logs();

    ScratchDir ws3{"q9ws3"};
    Workspace(edge2, "ws3", ws3);
    struct Case {
        bool onCommit, bypass, refused;
    } cases[] = {{false, false, true}, {true, true, true}, {false, true, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.onCommit ? "commit" : "edge") + (k.bypass ? " bypass" : ""));
        auto c = k.onCommit ? On(commit, "wsc", wsc) : On(edge2, "ws3", ws3);
        std::vector<std::string> args = {"-s", L, "//depot/main/l.txt"};
        if (k.bypass) args.insert(args.begin(), "--bypass-exclusive-lock");
        r = c->Run("user-unshelve", {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.HasMessage("//depot/main/l.txt - can't edit exclusive file already opened"), k.refused)
            << r.AllText();
        EXPECT_EQ(r.HasMessage("//depot/main/l.txt - also opened by tester@ws2"), k.refused) << r.AllText();
        EXPECT_EQ(r.HasMessage("//depot/main/l.txt#1 - unshelved, opened for edit"), !k.refused) << r.AllText();
    }
    held.clear();
    for (const DmrExcl &x : commit.Rows<DmrExcl>(TBL_EXCL)) held.push_back(S(x.EXdfile) + " " + S(x.EXclient));
    EXPECT_EQ(held, std::vector<std::string>{"//depot/main/l.txt ws2"}) << "a bypass takes no lock";
}

// On the edge that made the shelf, a reshelve whose source is due for an
// access update tells the commit server, once.
TEST_F(UnshelveOtherEdge, ReshelveTouchesItsSourceOnTheCommitServer) {
    edge1.WithDm([&](Dm &dm) {
        for (DmrChange ch : kit::TableRows<DmrChange>(dm, TBL_CHANGE))
            if (ch.CHchange == shelf) {
                ch.CHaccess = 1700000000;
                kit::PutRow(dm, TBL_CHANGE, ch);
            }
    });
    const size_t mark = commit.Log().size();
    auto c1 = On(edge1, "ws1", ws1);
    RunResult r = c1->Run("user-reshelve", {}, {"-s", N()});
    Ok(r, Logs());
    EXPECT_TRUE(r.HasMessage("files shelved.")) << r.AllText();
    const std::string log = commit.Log().substr(mark);
    size_t at = log.find("'rmt-TouchShelf'");
    EXPECT_NE(at, std::string::npos) << log;
    if (at != std::string::npos) { EXPECT_EQ(log.find("'rmt-TouchShelf'", at + 1), std::string::npos) << log; }
}

// A shelf that never left its edge cannot be read on another.
TEST_F(UnshelveOtherEdge, ShelfNotPromotedIsNotLocalElsewhere) {
    auto c1 = On(edge1, "ws1", ws1);
    c1->QueueForm("Change: new\nClient: ws1\nUser: tester\nStatus: new\nDescription:\n\tstays\n");
    ASSERT_TRUE(c1->Run("user-change", {}, {"-i"}).HasMessage("created.")) << Logs();
    const std::string M = commit.g.Counter("change");
    Ok(c1->Run("user-reopen", {}, {"-c", M, "main/a.txt"}), Logs());
    ASSERT_TRUE(c1->Run("user-shelve", {}, {"-c", M}).HasMessage("files shelved.")) << Logs();
    ASSERT_TRUE(CaughtUp(edge2)) << Logs();
    Workspace(edge2, "ws2", ws2);
    auto c2 = On(edge2, "ws2", ws2);
    for (const char *func : {"user-unshelve", "user-reshelve"}) {
        RunResult r = c2->Run(func, {}, {"-s", M});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Change " + M + " belongs to a client not local to this server.")) << func << "\n"
                                                                                                    << r.AllText();
    }
    EXPECT_TRUE(edge2.Rows<DmrWorking>(TBL_WORKING).empty());
}

// Without a branch, a file of the shelf already open in this workspace
// gets a resolve too: it names a copy as well, under a new change.
TEST_F(UnshelveOtherEdge, FileOpenedHereResolvesFromACopy) {
    Workspace(edge2, "ws2", ws2);
    auto c2 = On(edge2, "ws2", ws2);
    Ok(c2->Run("user-sync", {}, {"//depot/main/..."}), Logs());
    Ok(c2->Run("user-edit", {}, {"main/a.txt"}), Logs());
    chmod(ws2.Path("main/a.txt").c_str(), 0644);
    ws2.Write("main/a.txt", "mine\n");
    RunResult r = c2->Run("user-unshelve", {}, {"-s", N()});
    Ok(r, Logs());
    const int copy = std::stoi(commit.g.Counter("change"));
    ASSERT_GT(copy, shelf) << r.AllText();
    const std::string C = std::to_string(copy);
    EXPECT_TRUE(r.HasMessage("//depot/main/a.txt - must resolve //depot/main/a.txt@=" + C + " before submitting"))
        << r.AllText();
    EXPECT_EQ(ws2.Read("main/a.txt"), "mine\n");
    EXPECT_EQ(ws2.Read("main/b.txt"), "main b.txt\nshelved on edge1\n");
    std::vector<DmrResolve> resolves = edge2.Rows<DmrResolve>(TBL_RESOLVE);
    ASSERT_EQ(resolves.size(), 1u) << r.AllText();
    EXPECT_EQ(S(resolves[0].RSffile), "//" + C + "/depot/main/a.txt");
    EXPECT_EQ(ShelvedRevs(edge2, copy).size(), 1u);
    r = c2->Run("user-resolve", {}, {"-at", "main/a.txt"});
    Ok(r, Logs());
    EXPECT_EQ(ws2.Read("main/a.txt"), "main a.txt\nshelved on edge1\n");
}

// The edge that made a promoted shelf and no longer holds its rows reads
// it back from the commit server for a reshelve.
TEST_F(UnshelveOtherEdge, ReshelveReadsBackItsOwnPromotedShelf) {
    const std::string prefix = "//" + N() + "/";
    edge1.WithDm([&](Dm &dm) {
        Error e;
        for (const DmrWorking &w : kit::TableRows<DmrWorking>(dm, TBL_WORKINGX))
            if (S(w.WOcfile).rfind(prefix, 0) == 0) dm.DelShelvedWorking(w, 0, &e);
        for (const DmrRev &v : kit::TableRows<DmrRev>(dm, TBL_REVSH))
            if (v.REchange == shelf) dm.DelShelvedRev(v, &e);
        ASSERT_FALSE(e.Test());
    });
    ASSERT_TRUE(ShelvedRevs(edge1, shelf).empty());
    auto c1 = On(edge1, "ws1", ws1);
    RunResult r = c1->Run("user-reshelve", {}, {"-s", N()});
    Ok(r, Logs());
    const std::string T = commit.g.Counter("change");
    EXPECT_TRUE(r.HasMessage("Change " + T + " files shelved.")) << r.AllText();
    EXPECT_EQ(ShelvedRevs(edge1, shelf).size(), 2u) << "read back and kept";
    EXPECT_EQ(ShelvedRevs(edge1, std::stoi(T)).size(), 2u);
}

// A promoting reshelve on an edge: the new target's shelf goes to the
// commit server (rows and archives); a second reshelve into that promoted
// target locks its shelf there first and propagates the update.
TEST_F(UnshelveOtherEdge, PromotingReshelveCopiesTheTargetToTheCommitServer) {
    auto c1 = On(edge1, "ws1", ws1);
    RunResult r = c1->Run("user-reshelve", {}, {"-p", "-s", N()});
    Ok(r, Logs());
    const std::string T = commit.g.Counter("change");
    ASSERT_TRUE(r.HasMessage("Change " + T + " files shelved.")) << r.AllText();
    const int t = std::stoi(T);
    EXPECT_EQ(ShelvedRevs(commit, t).size(), 2u) << Logs();
    for (const char *f : {"a.txt", "b.txt"})
        EXPECT_EQ(ShellOutput("zcat " + commit.g.root.Path(std::string("depot/main/") + f + ",d/1." + T + ".gz")),
                  std::string("main ") + f + "\nshelved on edge1\n")
            << f;

    const size_t mark = commit.Log().size();
    r = c1->Run("user-reshelve", {}, {"-f", "-s", N(), "-c", T, "//depot/main/a.txt"});
    Ok(r, Logs());
    const std::string log = commit.Log().substr(mark);
    const size_t lock = log.find("'rmt-LockShelf'"), propagate = log.find("'rmt-PropagateShelf'");
    EXPECT_NE(lock, std::string::npos) << log;
    EXPECT_NE(propagate, std::string::npos) << log;
    EXPECT_LT(lock, propagate) << log;
    EXPECT_EQ(ShelvedRevs(commit, t).size(), 2u) << Logs();
}

// A fetched shelf's sets are the commit server's, on this edge only as the
// pull wrote them. The unshelved file carries the shelf's attributes in a
// set of this edge's own (numbered by the commit server), so the pull
// never writes over its holders and the pulled set stays as it came.
TEST_F(UnshelveOtherEdge, FetchedShelfAttributesGetASetOfThisEdge) {
    auto c1 = On(edge1, "ws1", ws1);
    Ok(c1->Run("user-attribute", {}, {"-n", "color", "-v", "red", "main/a.txt"}), Logs());
    ASSERT_TRUE(c1->Run("user-shelve", {}, {"-f", "-p", "-c", N()}).HasMessage("files shelved.")) << Logs();
    auto lotOf = [&](const Server &s, int table, const std::string &dfile) {
        for (const DmrWorking &w : s.Rows<DmrWorking>(table))
            if (S(w.WOdfile) == dfile && (table != TBL_WORKINGX || w.WOchange == shelf)) return w.WOtraitlot;
        return -1;
    };
    // The rows of one set, or of every set but one (lot < 0).
    auto sets = [](const Server &s, int lot) {
        std::string out;
        for (const DmrTraits &t : s.Rows<DmrTraits>(TBL_TRAITS))
            if (lot >= 0 ? t.TTtraitlot == lot : t.TTtraitlot != -lot)
                out += std::to_string(t.TTtraitlot) + " " + S(t.TTname) + "=" + S(t.TTvalue) + "\n";
        return out;
    };
    const int edge1Lot = lotOf(edge1, TBL_WORKING, "//depot/main/a.txt");
    const int copyLot = lotOf(commit, TBL_WORKINGX, "//depot/main/a.txt");
    ASSERT_GT(edge1Lot, 0) << Logs();
    ASSERT_GT(copyLot, 0) << Logs();
    ASSERT_NE(copyLot, edge1Lot);
    const std::string edge1Set = sets(edge1, edge1Lot);
    ASSERT_NE(edge1Set.find("color=red"), std::string::npos) << edge1Set;

    ASSERT_TRUE(CaughtUp(edge2)) << Logs();
    Workspace(edge2, "ws2", ws2);
    auto c2 = On(edge2, "ws2", ws2);
    Ok(c2->Run("user-sync", {}, {"//depot/rel/..."}), Logs());
    Ok(c2->Run("user-edit", {}, {"rel/a.txt"}), Logs());
    Ok(c2->Run("user-attribute", {}, {"-n", "owner", "-v", "ws2", "rel/a.txt"}), Logs());
    const std::string pulled = sets(edge2, copyLot);
    ASSERT_EQ(pulled, std::to_string(copyLot) + " color=red\n" + std::to_string(copyLot) + " refs=1\n") << Logs();
    const std::string before = sets(edge2, -1);

    Ok(c2->Run("user-unshelve", {}, {"-s", N(), "//depot/main/a.txt"}), Logs());
    const int lot = lotOf(edge2, TBL_WORKING, "//depot/main/a.txt");
    ASSERT_GT(lot, 0) << sets(edge2, -1);
    for (int other : {copyLot, edge1Lot, lotOf(edge2, TBL_WORKING, "//depot/rel/a.txt")}) EXPECT_NE(lot, other);
    const std::string own = std::to_string(lot) + " color=red\n" + std::to_string(lot) + " refs=1\n";
    EXPECT_EQ(sets(edge2, lot), own);
    EXPECT_EQ(sets(edge2, -lot), before);
    RunResult r = c2->Run("user-fstat", {{"tag", ""}}, {"-Oa", "//depot/main/a.txt"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("openattr-color"), "red") << r.Describe();
    EXPECT_EQ(r.records[0].Value("openattr-owner"), "") << r.Describe();

    // The pulls leave both sides as they were.
    ASSERT_TRUE(c1->Run("user-attribute", {}, {"-n", "size", "-v", "1", "main/b.txt"}).Released());
    ASSERT_TRUE(CaughtUp(edge1)) << Logs();
    ASSERT_TRUE(CaughtUp(edge2)) << Logs();
    EXPECT_EQ(sets(edge1, edge1Lot), edge1Set);
    EXPECT_EQ(sets(edge2, lot), own);
    EXPECT_EQ(sets(edge2, copyLot), pulled);

    // Reverted, the file's own set goes and the pulled one stays.
    Ok(c2->Run("user-revert", {}, {"main/a.txt"}), Logs());
    EXPECT_EQ(sets(edge2, lot), "");
    EXPECT_EQ(sets(edge2, copyLot), pulled);

    // A reshelve's copy of the fetched shelf carries its attributes in a
    // set of this edge's own too.
    const std::string kept = sets(edge2, -1);
    r = c2->Run("user-reshelve", {}, {"-s", N()});
    Ok(r, Logs());
    int copied = 0;
    for (const DmrWorking &w : edge2.Rows<DmrWorking>(TBL_WORKINGX)) {
        if (S(w.WOdfile) != "//depot/main/a.txt") {
            EXPECT_EQ(w.WOtraitlot, 0) << S(w.WOcfile);
            continue;
        }
        copied = w.WOtraitlot;
        for (const DmrRev &rev : edge2.Rows<DmrRev>(TBL_REVSH)) {
            if (rev.REchange == w.WOchange && S(rev.REdfile) == "//depot/main/a.txt") {
                EXPECT_EQ(rev.REtraitlot, copied);
            }
        }
    }
    ASSERT_GT(copied, 0) << sets(edge2, -1);
    for (int other : {copyLot, lot}) EXPECT_NE(copied, other);
    EXPECT_EQ(sets(edge2, copied), std::to_string(copied) + " color=red\n" + std::to_string(copied) + " refs=1\n");
    EXPECT_EQ(sets(edge2, -copied), kept);
    EXPECT_EQ(sets(edge2, copyLot), pulled);
}

// A file the client declines on the other edge leaves nothing of it, while
// the rest of the fetched shelf, a file resolving from its copy among
// them, is recorded.
TEST_F(UnshelveOtherEdge, DeclinedFileOfAFetchedShelfLeavesNoRows) {
    Workspace(edge2, "ws2", ws2);
    auto c2 = On(edge2, "ws2", ws2);
    Ok(c2->Run("user-sync", {}, {"//depot/main/..."}), Logs());
    Ok(c2->Run("user-edit", {}, {"main/a.txt"}), Logs());
    int declined = 0;
    c2->SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
        if (Val(m, "shelveFile") != "//" + N() + "/depot/main/b.txt") return cl.Answer(m, true);
        declined++;
        return cl.Answer(m, false);
    });
    RunResult r = c2->Run("user-unshelve", {}, {"-s", N()});
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    ASSERT_EQ(declined, 1) << r.Describe();
    const int copy = std::stoi(commit.g.Counter("change"));
    ASSERT_GT(copy, shelf) << r.AllText();
    std::vector<std::string> opened;
    for (const DmrWorking &w : edge2.Rows<DmrWorking>(TBL_WORKING))
        opened.push_back(S(w.WOdfile) + " " + S(w.WOclient));
    EXPECT_EQ(opened, (std::vector<std::string>{"//depot/main/a.txt ws2"})) << r.AllText();
    std::vector<std::string> resolves;
    for (const DmrResolve &x : edge2.Rows<DmrResolve>(TBL_RESOLVE))
        resolves.push_back(S(x.RStfile) + " " + S(x.RSffile));
    EXPECT_EQ(resolves, (std::vector<std::string>{"//ws2/main/a.txt //" + std::to_string(copy) + "/depot/main/a.txt"}))
        << r.AllText();
    std::vector<std::string> copies;
    for (const DmrRev &v : ShelvedRevs(edge2, copy)) copies.push_back(S(v.REdfile));
    EXPECT_EQ(copies, (std::vector<std::string>{"//depot/main/a.txt"}));
    EXPECT_TRUE(ShelvedRevs(edge2, shelf).empty());
    EXPECT_TRUE(edge2.Rows<DmrWorking>(TBL_WORKINGX).empty());
}

// A copy made for a file whose delivery the client then declines stays on
// this edge: it is made as the file's resolve is reported, before the file
// goes out. Nothing opened or to resolve names it.
TEST_F(UnshelveOtherEdge, CopyForADeclinedFileStays) {
    Workspace(edge2, "ws2", ws2);
    auto c2 = On(edge2, "ws2", ws2);
    Ok(c2->Run("user-sync", {}, {"//depot/rel/..."}), Logs());
    int declined = 0;
    c2->SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
        if (Val(m, "shelveFile") != "//" + N() + "/depot/main/b.txt") return cl.Answer(m, true);
        declined++;
        return cl.Answer(m, false);
    });
    RunResult r = c2->Run("user-unshelve", {}, {"-s", N(), "-b", "br"});
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    ASSERT_EQ(declined, 1) << r.Describe();
    const int copy = std::stoi(commit.g.Counter("change"));
    ASSERT_GT(copy, shelf) << r.AllText();
    const std::string C = std::to_string(copy);
    std::vector<std::string> opened;
    for (const DmrWorking &w : edge2.Rows<DmrWorking>(TBL_WORKING)) opened.push_back(S(w.WOdfile));
    EXPECT_EQ(opened, (std::vector<std::string>{"//depot/rel/a.txt"})) << r.AllText();
    std::vector<std::string> resolves;
    for (const DmrResolve &x : edge2.Rows<DmrResolve>(TBL_RESOLVE))
        resolves.push_back(S(x.RStfile) + " " + S(x.RSffile));
    EXPECT_EQ(resolves, (std::vector<std::string>{"//ws2/rel/a.txt //" + C + "/depot/main/a.txt"})) << r.AllText();
    std::vector<std::string> copies;
    for (const DmrRev &v : ShelvedRevs(edge2, copy)) copies.push_back(S(v.REdfile) + " " + S(v.REarev));
    EXPECT_EQ(copies, (std::vector<std::string>{"//depot/main/a.txt 1." + C, "//depot/main/b.txt 1." + C}));
    EXPECT_EQ(ShellOutput("zcat " + edge2.g.root.Path("depot/main/b.txt,d/1." + C + ".gz")),
              "main b.txt\nshelved on edge1\n");
}

// -S on the other edge: a promoted shelf of //s/main lands in //s/dev
// through the stream's integration view; the edit's resolve names a copy
// under a new change, as with a branch, and resolving takes its content;
// the add opens as an add.
TEST_F(UnshelveOtherEdge, StreamUnshelveResolvesFromACopy) {
    auto cc = On(commit, "wsc", wsc);
    cc->QueueForm("Depot: s\nType: stream\nStreamDepth: 1\nMap: s/...\n");
    ASSERT_TRUE(cc->Run("user-depot", {}, {"-i"}).HasMessage("Depot s saved.")) << Logs();
    for (const char *spec : {"Stream: //s/main\nOwner: tester\nName: main\nParent: none\nType: mainline\n",
                             "Stream: //s/dev\nOwner: tester\nName: dev\nParent: //s/main\nType: development\n"}) {
        cc->QueueForm(std::string(spec) + "Description:\n\tmade\nPaths:\n\tshare ...\n");
        RunResult r = cc->Run("user-stream", {}, {"-i"});
        ASSERT_TRUE(r.AllText().find("saved.") != std::string::npos) << r.AllText() << Logs();
    }
    Ok(cc->Run("user-populate", {}, {"//depot/main/...", "//s/main/..."}), Logs());
    Ok(cc->Run("user-populate", {}, {"-S", "//s/dev"}), Logs());
    cc->End();
    auto streams = [&](Server &s, const std::string &name, const ScratchDir &root) {
        auto c = s.Client();
        c->QueueForm("Client: " + name + "\nRoot: " + root.Dir() + "\nView:\n\t//s/... //" + name + "/...\n");
        ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client " + name + " saved.")) << Logs();
    };
    ASSERT_TRUE(CaughtUp(edge1)) << Logs();
    ScratchDir s1{"q9s1"}, s2{"q9s2"};
    streams(edge1, "s1", s1);
    if (HasFatalFailure()) return;
    auto c1 = On(edge1, "s1", s1);
    Ok(c1->Run("user-sync", {}, {}), Logs());
    c1->QueueForm("Change: new\nClient: s1\nUser: tester\nStatus: new\nDescription:\n\tstream shelf\n");
    ASSERT_TRUE(c1->Run("user-change", {}, {"-i"}).HasMessage("created.")) << Logs();
    const std::string M = commit.g.Counter("change");
    Ok(c1->Run("user-edit", {}, {"-c", M, "main/a.txt"}), Logs());
    chmod(s1.Path("main/a.txt").c_str(), 0644);
    s1.Write("main/a.txt", "shelved in main\n");
    s1.Write("main/n.txt", "new in main\n");
    Ok(c1->Run("user-add", {}, {"-c", M, "main/n.txt"}), Logs());
    ASSERT_TRUE(c1->Run("user-shelve", {}, {"-p", "-c", M}).HasMessage("files shelved.")) << Logs();
    c1->End();
    ASSERT_TRUE(CaughtUp(edge2)) << Logs();

    streams(edge2, "s2", s2);
    if (HasFatalFailure()) return;
    auto c2 = On(edge2, "s2", s2);
    Ok(c2->Run("user-sync", {}, {"//s/dev/..."}), Logs());
    RunResult r = c2->Run("user-unshelve", {}, {"-s", M, "-S", "//s/dev"});
    Ok(r, Logs());
    const int copy = std::stoi(commit.g.Counter("change"));
    ASSERT_GT(copy, std::stoi(M)) << r.AllText();
    const std::string C = std::to_string(copy);
    EXPECT_TRUE(r.HasMessage("//s/dev/a.txt - must resolve //s/main/a.txt@=" + C + " before submitting"))
        << r.AllText();
    EXPECT_TRUE(r.HasMessage("//s/dev/n.txt#none - unshelved, opened for add")) << r.AllText();
    std::vector<std::string> opened;
    for (const DmrWorking &w : edge2.Rows<DmrWorking>(TBL_WORKING))
        opened.push_back(S(w.WOdfile) + " " + std::to_string(w.WOaction));
    EXPECT_EQ(opened, (std::vector<std::string>{"//s/dev/a.txt 1", "//s/dev/n.txt 0"})) << r.AllText();
    EXPECT_EQ(s2.Read("dev/n.txt"), "new in main\n");
    EXPECT_EQ(s2.Read("dev/a.txt"), "main a.txt\n");
    std::vector<std::string> resolves;
    for (const DmrResolve &x : edge2.Rows<DmrResolve>(TBL_RESOLVE))
        resolves.push_back(S(x.RStfile) + " " + S(x.RSffile));
    EXPECT_EQ(resolves, (std::vector<std::string>{"//s2/dev/a.txt //" + C + "/s/main/a.txt"})) << r.AllText();
    std::vector<std::string> copies;
    for (const DmrRev &v : ShelvedRevs(edge2, copy)) copies.push_back(S(v.REdfile));
    EXPECT_EQ(copies, (std::vector<std::string>{"//s/main/a.txt"}));
    EXPECT_TRUE(edge2.Rows<DmrWorking>(TBL_WORKINGX).empty()) << "the fetched shelf is not kept";

    r = c2->Run("user-resolve", {}, {"-at", "//s/dev/a.txt"});
    Ok(r, Logs());
    EXPECT_EQ(s2.Read("dev/a.txt"), "shelved in main\n");
    EXPECT_TRUE(ShelvedRevs(edge2, copy).empty()) << "a copy goes once its resolve is done";
}

}   // namespace
