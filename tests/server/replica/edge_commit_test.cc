// A real q9d as an edge server in front of a scripted commit server: what
// the edge sends there when its commands remove opened files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/journal.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/wirepeer.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "support/digest.h"
#include "tests/server/edge_helper.h"
#include "tests/server/open_helper.h"
#include "tests/server/replica_helper.h"

namespace {

using kit::ScriptedServer;

struct EdgeTest : OpenTest {
    ScriptedServer commit;
    int commitPort = 0;

    void Configure() override {
        commitPort = commit.Listen();
        ASSERT_GT(commitPort, 0);
        ServeAsEdge(*this, commitPort);
        // The fixture's client form registers "t-ws" there first.
        commit.ExpectProtocol()
            .Expect("rmt-DomainAdd", {{"type", "client"}, {"confirm", "dmr-Sequence"}, {"domainRec", "*"}})
            .Do([](ScriptedServer &peer, std::string *why) {
                if (!peer.Last().Get("replace")) return true;
                *why = "a new client sent as a replacement";
                return false;
            })
            .Release()
            .Expect("release2");
        commit.Start();
    }
    void SetUp() override {
        OpenTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(commit.Wait()) << commit.Why();
    }
    // Later commands of a new connection go to this commit server.
    void Retarget(int port, TestClient &other, ScratchDir &dir, const char *client) {
        ConnectThroughCommitServer(*this, port, other, dir.Dir(), client);
    }
    // Change 7: a shelf promoted from workspace far-ws of edge e2.
    void PutFarShelf() {
        Put(TBL_DOMAIN, kit::WorkspaceRow("far-ws", {.serverId = "e2"}));
        DmrChange ch;
        ch.CHchange = ch.CHkey = 7;
        ch.CHclient = "far-ws";
        ch.CHuser = "carol";
        ch.CHdate = ch.CHaccess = 1700000000;
        ch.CHstatus = 0x02 | 0x10;
        ch.CHdesc = "far shelf";
        Put(TBL_CHANGE, ch);
    }
    std::vector<DmrDomain> Clients() { return Rows<DmrDomain>(TBL_DOMAIN); }
    bool HasClient(const char *name) {
        for (const DmrDomain &d : Clients())
            if (S(d.DOname) == name) return true;
        return false;
    }
};

// A name the commit server says is taken writes nothing here.
TEST_F(EdgeTest, ClientNameTakenInTheInstallationWritesNothing) {
    ScriptedServer taken;
    const int port = taken.Listen();
    taken.ExpectProtocol()
        .Expect("rmt-DomainAdd", {{"type", "client"}})
        .Send("dmr-Sequence", {{"token1", "exists"}})
        .Release()
        .Expect("release2");
    taken.Start();
    TestClient other;
    ScratchDir dir("q9ws2");
    Retarget(port, other, dir, "t-other");
    other.QueueForm("Client: t-other\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //t-other/...\n");
    RunResult r = other.Run("user-client", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("A domain named t-other already exists in this installation.")) << r.AllText();
    EXPECT_TRUE(taken.Wait()) << taken.Why();
    EXPECT_FALSE(HasClient("t-other"));
    EXPECT_TRUE(HasClient("t-ws"));
}

using CommitScripts = kit::ScriptedConnections;

// A file whose revision carries attributes is not opened on an edge
// server, whatever the action: the attributes would have to go with it.
// A set that holds only its reference row carries none.
TEST_F(EdgeTest, FilesWithAttributesAreNotOpenedHere) {
    struct Case {
        const char *file;
        int set, attributeType;   // -1: the set has no attribute
        const char *command;
        bool opens;
    } cases[] = {
        // clang-format off
        {"prop.txt", 5, 2, "user-edit", false},
        {"plain.txt", 6, 1, "user-delete", false},
        {"refsonly.txt", 7, -1, "user-edit", true},
        {"none.txt", 0, -1, "user-edit", true},
        // clang-format on
    };
    for (const Case &k : cases) {
        DmrRev r;
        r.REdfile.Set(("//depot/" + std::string(k.file)).c_str());
        r.RErev = 1;
        r.REchange = 1;
        r.REafile.Set(r.REdfile);
        r.REarev.Set("1.1");
        r.REtraitlot = k.set;
        Put(TBL_REV, r);
        PutHave("t-ws", k.file, 1);
        if (!k.set) continue;
        DmrTraits t;
        t.TTtraitlot = k.set;
        t.TTname.Set("refs");
        t.TTvalue.Set("1");
        Put(TBL_TRAITS, t);
        if (k.attributeType < 0) continue;
        t.TTname.Set("color");
        t.TTtype = k.attributeType;
        t.TTvalue.Set("blue");
        Put(TBL_TRAITS, t);
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        RunResult r = c.Run(k.command, {}, {k.file});
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::string action = std::string(k.command) == "user-edit" ? "edit" : "delete";
        std::string refusal = "//depot/" + std::string(k.file) + " - can't " + action +
                              " file with propagating attributes from an edge server";
        EXPECT_EQ(r.HasMessage(refusal), !k.opens) << r.AllText();
        if (!k.opens) { EXPECT_GE(r.WorstSeverity(), 3) << r.AllText(); }
        EXPECT_EQ(Find(Working(), "//t-ws/" + std::string(k.file)) != nullptr, k.opens) << r.AllText();
    }
}

// An exclusive (+l) edit on an edge server is reserved on the commit
// server first. It opens when the reservation that reaches the edge is
// this workspace's; a reservation held elsewhere refuses the file, and a
// file the edge already knows reserved elsewhere is refused without
// asking.
TEST_F(EdgeTest, ExclusiveEditsAreReservedOnTheCommitServer) {
    for (const char *f : {"mine.txt", "taken.txt", "known.txt"}) {
        PutRev(f, 1, ActAdd, "text+l");
        PutHave("t-ws", f, 1, "text+l");
    }
    auto reserve = [&](const char *file, const char *client, const char *user) {
        DmrExcl x;
        x.EXdfile.Set(("//depot/" + std::string(file)).c_str());
        x.EXclient.Set(client);
        x.EXuser.Set(user);
        Put(TBL_EXCL, x);
    };
    reserve("known.txt", "e2-ws", "bob");

    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    for (const char *file : {"mine.txt", "taken.txt"}) {
        std::string depot = "//depot/" + std::string(file);
        bool ours = std::string(file) == "mine.txt";
        // The commit server's journal brings its reservation here before
        // it answers.
        cs.Next()
            .ExpectProtocol()
            .Expect("rmt-ExclLock", {{"depotFile0", depot}, {"clientName", "t-ws"}, {"userName", "tester"}})
            .Do([&reserve, file, ours](ScriptedServer &peer, std::string *why) {
                if (peer.Last().Get("depotFile1")) {
                    *why = "a second file was reserved";
                    return false;
                }
                if (ours) reserve(file, "t-ws", "tester");
                else reserve(file, "c-ws", "carol");
                return true;
            })
            .Release()
            .Expect("release2");
    }
    cs.Start();
    TestClient ec;
    Retarget(cs.port, ec, ws, "t-ws");
    RunResult mine = ec.Run("user-edit", {}, {"mine.txt"});
    EXPECT_TRUE(mine.HasMessage("//depot/mine.txt#1 - opened for edit")) << mine.AllText();
    RunResult taken = ec.Run("user-edit", {}, {"taken.txt"});
    EXPECT_TRUE(taken.HasMessage("//depot/taken.txt - can't edit exclusive file already opened")) << taken.AllText();
    EXPECT_TRUE(taken.HasMessage("//depot/taken.txt - also opened by carol@c-ws")) << taken.AllText();
    EXPECT_EQ(cs.Check(), "");
    RunResult known = ec.Run("user-edit", {}, {"known.txt"});
    EXPECT_TRUE(known.HasMessage("//depot/known.txt - can't edit exclusive file already opened")) << known.AllText();
    EXPECT_TRUE(known.HasMessage("//depot/known.txt - also opened by bob@e2-ws")) << known.AllText();
    std::vector<DmrWorking> w = Working();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(S(w[0].WOdfile), "//depot/mine.txt");
}

// A client is not deleted while the commit server does not answer.
TEST_F(EdgeTest, ClientDeleteNeedsTheCommitServer) {
    TestClient other;
    kit::ClosedPort closed;
    Retarget(closed.Port(), other, ws, "t-ws");
    RunResult r = other.Run("user-client", {}, {"-d", "t-ws"});
    EXPECT_TRUE(
        r.HasMessage("Delete operation cancelled, main server is not reachable at the moment, try again "
                     "later!"))
        << r.AllText();
    EXPECT_TRUE(HasClient("t-ws"));
}

// Reverting a +l edit and a plain edit sends one release naming only the
// +l file; the opened rows are gone.
TEST_F(EdgeTest, RevertReleasesOnlyTheExclusiveEditOnce) {
    PutRev("a.txt", 1, ActAdd, "text+l");
    PutRev("b.txt", 1, ActAdd, "text");
    PutHave("t-ws", "a.txt", 1, "text+l");
    PutHave("t-ws", "b.txt", 1);
    DmrWorking a = Opened("t-ws", "a.txt", ActEdit, 1);
    Error e;
    DmvFileType::Parse(a.WOtype, StrRef("text+l"), &e);
    ASSERT_TRUE(a.WOtype & 0x40);
    PutOpened(a);
    PutOpened(Opened("t-ws", "b.txt", ActEdit, 1));

    ScriptedServer release;
    const int port = release.Listen();
    TestClient rc;
    Retarget(port, rc, ws, "t-ws");
    release.ExpectProtocol()
        .Expect("rmt-ExclUnLock", {{"depotFile0", "//depot/a.txt"}, {"clientName", "t-ws"}, {"userName", "tester"}})
        .Do([](ScriptedServer &s, std::string *why) {
            if (!s.Last().Get("depotFile1")) return true;
            *why = "a second file was released";
            return false;
        })
        .Release()
        .Expect("release2");
    release.Start();

    RunResult r = rc.Run("user-revert", {}, {"-k", "//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - was edit, cleared")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.txt#1 - was edit, cleared")) << r.AllText();
    EXPECT_TRUE(release.Wait()) << release.Why();
    EXPECT_TRUE(Working().empty());
    // Exactly one connection: nothing else came.
    int releases = 0;
    for (const WireMsg &m : release.Received()) releases += m.func == "rmt-ExclUnLock";
    EXPECT_EQ(releases, 1);
}

// A deleted client is deleted on the commit server too, after it is gone
// here: the domain row it sends names the client.
TEST_F(EdgeTest, ClientDeleteReachesTheCommitServer) {
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    cs.Next().ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("release2");
    bool goneHere = false;
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-DomainDel", {{"type", "client"}, {"confirm", "dmr-Sequence"}, {"domainRec", "*"}})
        .Do([&](ScriptedServer &peer, std::string *why) {
            goneHere = !HasClient("t-ws");
            DmrDomain row;
            Error e;
            const std::string &packed = *peer.Last().Get("domainRec");
            const int read = GetSchemas().domain->Unpack(&row, StrRef(packed.data(), (int)packed.size()), &e);
            if (read > 0 && S(row.DOname) == "t-ws") return true;
            *why = "the domain row does not name t-ws";
            return false;
        })
        .Release()
        .Expect("release2");
    cs.Start();
    TestClient dc;
    Retarget(cs.port, dc, ws, "t-ws");
    RunResult r = dc.Run("user-client", {}, {"-d", "t-ws"});
    EXPECT_TRUE(r.HasMessage("Client t-ws deleted.")) << r.AllText();
    EXPECT_EQ(cs.Check(), "");
    EXPECT_TRUE(goneHere);
    EXPECT_FALSE(HasClient("t-ws"));
}

// A forced delete of a client with opened files releases on the commit
// server what those files held there: one exclusive release naming the +l
// edit (not the +l add), one global release; nothing is left opened here.
TEST_F(EdgeTest, ClientDeleteReleasesItsLocksOnTheCommitServer) {
    PutRev("a.txt", 1, ActAdd, "text+l");
    PutRev("b.txt", 1, ActAdd, "text");
    Error e;
    DmrWorking a = Opened("t-ws", "a.txt", ActEdit, 1);
    DmvFileType::Parse(a.WOtype, StrRef("text+l"), &e);
    DmrWorking added = Opened("t-ws", "c.txt", ActAdd, 0);
    added.WOtype = a.WOtype;
    DmrWorking b = Opened("t-ws", "b.txt", ActEdit, 1);
    b.WOislocked = 2;
    b.WOchange = 7;
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    for (const DmrWorking &w : {a, added, b}) PutOpened(w);

    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    // Reachable first, then the two releases.
    cs.Next().ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("release2");
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-ExclUnLock", {{"depotFile0", "//depot/a.txt"}, {"clientName", "t-ws"}, {"userName", "tester"}})
        .Do([](ScriptedServer &s, std::string *why) {
            if (!s.Last().Get("depotFile1")) return true;
            *why = "a second file was released";
            return false;
        })
        .Release()
        .Expect("release2");
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-GlobalUnlock", {{"depotFile0", "//depot/b.txt"},
                                     {"clientFile0", "//t-ws/b.txt"},
                                     {"change0", "7"},
                                     {"clientName", "t-ws"},
                                     {"userName", "tester"}})
        .Release()
        .Expect("release2");
    cs.Next().ExpectProtocol().Expect("rmt-DomainDel", {{"type", "client"}}).Release().Expect("release2");
    cs.Start();
    TestClient dc;
    Retarget(cs.port, dc, ws, "t-ws");
    RunResult r = dc.Run("user-client", {}, {"-d", "-f", "t-ws"});
    EXPECT_TRUE(r.HasMessage("Client t-ws deleted.")) << r.AllText();
    EXPECT_EQ(cs.Check(), "");
    EXPECT_TRUE(Working().empty());
    EXPECT_FALSE(HasClient("t-ws"));
}

// A refused exclusive release does not keep the global release from
// going; the client hears of the refusal.
TEST_F(EdgeTest, RefusedExclusiveReleaseStillSendsTheGlobalOne) {
    PutRev("a.txt", 1, ActAdd, "text+l");
    PutRev("b.txt", 1, ActAdd, "text");
    PutHave("t-ws", "a.txt", 1, "text+l");
    PutHave("t-ws", "b.txt", 1);
    Error e;
    DmrWorking a = Opened("t-ws", "a.txt", ActEdit, 1);
    DmvFileType::Parse(a.WOtype, StrRef("text+l"), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DmrWorking b = Opened("t-ws", "b.txt", ActEdit, 1);
    b.WOislocked = 2;
    PutOpened(a);
    PutOpened(b);

    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-ExclUnLock", {{"depotFile0", "//depot/a.txt"}})
        .Send("client-OutputError", {{"data", "commit server says no"}})
        .Release()
        .Expect("release2");
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-GlobalUnlock", {{"depotFile0", "//depot/b.txt"}})
        .Release()
        .Expect("release2");
    cs.Start();
    TestClient rc;
    Retarget(cs.port, rc, ws, "t-ws");
    RunResult r = rc.Run("user-revert", {}, {"-k", "//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("commit server says no")) << r.AllText();
    EXPECT_EQ(cs.Check(), "");
    EXPECT_TRUE(Working().empty());
}

// A new change takes its number from the commit server and is copied
// there after it is saved; a delete goes there first, and a delete the
// commit server refuses leaves the change here.
TEST_F(EdgeTest, ChangeFormNumbersCopiesAndDeletesOnTheCommitServer) {
    {
        CommitScripts cs;
        ASSERT_GT(cs.port, 0);
        cs.Next()
            .ExpectProtocol()
            .Expect("rmt-Sequence", {{"counter", "change"}})
            .Send("dmr-Sequence", {{"token1", "41"}})
            .Release()
            .Expect("release2");
        cs.Next()
            .ExpectProtocol()
            .Expect("rmt-ServerID")
            .Send("rpl-ServerID")
            .Expect("rmt-ChangeAdd", {{"changeRec", "*"}, {"descRec", "*"}})
            .Release()
            .Expect("release2");
        cs.Start();
        TestClient cc;
        Retarget(cs.port, cc, ws, "t-ws");
        cc.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tedge change\n");
        RunResult r = cc.Run("user-change", {}, {"-i"});
        EXPECT_TRUE(r.HasMessage("Change 41 created.")) << r.AllText();
        EXPECT_EQ(cs.Check(), "");
    }
    auto has41 = [&] {
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == 41) return true;
        return false;
    };
    EXPECT_TRUE(has41());
    {
        CommitScripts cs;
        cs.Next()
            .ExpectProtocol()
            .Expect("rmt-ServerID")
            .Send("rpl-ServerID")
            .Expect("rmt-ChangeDel", {{"changeRec", "*"}})
            .Send("dmr-Sequence", {{"token1", "missing"}})
            .Release()
            .Expect("release2");
        cs.Start();
        TestClient cc;
        Retarget(cs.port, cc, ws, "t-ws");
        RunResult r = cc.Run("user-change", {}, {"-d", "41"});
        EXPECT_TRUE(r.HasMessage("There is no change 41 in this installation.")) << r.AllText();
        EXPECT_EQ(cs.Check(), "");
    }
    EXPECT_TRUE(has41());
    {
        CommitScripts cs;
        cs.Next()
            .ExpectProtocol()
            .Expect("rmt-ServerID")
            .Send("rpl-ServerID")
            .Expect("rmt-ChangeDel")
            .Release()
            .Expect("release2");
        cs.Start();
        TestClient cc;
        Retarget(cs.port, cc, ws, "t-ws");
        RunResult r = cc.Run("user-change", {}, {"-d", "41"});
        EXPECT_TRUE(r.HasMessage("Change 41 deleted.")) << r.AllText();
        EXPECT_EQ(cs.Check(), "");
    }
    EXPECT_FALSE(has41());
}

}   // namespace

namespace {

// A commit server keeps the exclusive opens of every server in db.excl:
// its own workspaces' +l opens are written there, a file an edge's
// workspace holds is refused, and a revert gives the reservation back.
struct CommitExclusiveTest : OpenTest {
    void Configure() override {
        root.Write("server.id", "c1\n");
        DmrServer s;
        s.SVid.Set("c1");
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef("commit-server"), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        s.SVservices = mask;
        PutRow(TBL_SERVER, &s);
    }
    std::vector<DmrExcl> Reserved() { return Rows<DmrExcl>(TBL_EXCL); }
    void Reserve(const char *file, const char *client, const char *user) {
        DmrExcl x;
        x.EXdfile.Set(("//depot/" + std::string(file)).c_str());
        x.EXclient.Set(client);
        x.EXuser.Set(user);
        Put(TBL_EXCL, x);
    }
};

// A workspace of this server killed between its reservation and its open
// left a reservation no open stands behind: it does not block the file.
// One whose open stands, or one of another server's workspace, does.
TEST_F(CommitExclusiveTest, ReservationWithoutItsOpenIsTakenOver) {
    for (const char *f : {"orphan.txt", "busy.txt"}) {
        PutRev(f, 1, ActAdd, "text+l");
        PutHave("t-ws", f, 1, "text+l");
    }
    ScratchDir other("q9ws2");
    TestClient oc;
    ASSERT_TRUE(Spawn(oc));
    MakeClient(oc, "t-old", other);
    Reserve("orphan.txt", "t-old", "bob");
    Reserve("busy.txt", "t-old", "bob");
    DmrWorking busy = Opened("t-old", "busy.txt", ActEdit, 1);
    busy.WOuser.Set("bob");
    PutOpened(busy);

    RunResult b = c.Run("user-edit", {}, {"busy.txt"});
    EXPECT_TRUE(b.HasMessage("//depot/busy.txt - can't edit exclusive file already opened")) << b.AllText();
    RunResult o = c.Run("user-edit", {}, {"orphan.txt"});
    EXPECT_TRUE(o.HasMessage("//depot/orphan.txt#1 - opened for edit")) << o.AllText();
    for (const DmrExcl &x : Reserved()) {
        if (S(x.EXdfile) != "//depot/orphan.txt") continue;
        EXPECT_EQ(S(x.EXclient), "t-ws");
        EXPECT_EQ(S(x.EXuser), "tester");
    }
}

// The same through a real kill between the reservation and the open.
TEST_F(CommitExclusiveTest, KilledOpenLeavesNoBlockingReservation) {
    PutRev("f.txt", 1, ActAdd, "text+l");
    PutHave("t-ws", "f.txt", 1, "text+l");
    TestClient k;
    ASSERT_TRUE(k.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir(), "Q9_CRASH_AT=open-reserved"},
                              root.Path("stderr")));
    k.SetWorkspace(ws.Dir());
    k.SetVar("client", "t-ws");
    RunResult cut = k.Run("user-edit", {}, {"f.txt"});
    ASSERT_FALSE(cut.Released()) << cut.AllText();
    k.WaitChild();
    ASSERT_EQ(Reserved().size(), 1u);
    EXPECT_TRUE(Working().empty());

    ScratchDir other("q9ws2");
    TestClient oc;
    ASSERT_TRUE(Spawn(oc));
    MakeClient(oc, "t-two", other);
    PutHave("t-two", "f.txt", 1, "text+l");
    RunResult r = oc.Run("user-edit", {}, {"f.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/f.txt#1 - opened for edit")) << r.AllText();
    std::vector<DmrExcl> x = Reserved();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(S(x[0].EXclient), "t-two");
}

TEST_F(CommitExclusiveTest, OpensAreReservedRefusedAndGivenBack) {
    for (const char *f : {"free.txt", "held.txt", "preview.txt"}) {
        PutRev(f, 1, ActAdd, "text+l");
        PutHave("t-ws", f, 1, "text+l");
    }
    Reserve("held.txt", "e-ws", "alice");

    RunResult held = c.Run("user-edit", {}, {"held.txt"});
    EXPECT_TRUE(held.HasMessage("//depot/held.txt - can't edit exclusive file already opened")) << held.AllText();
    EXPECT_TRUE(held.HasMessage("//depot/held.txt - also opened by alice@e-ws")) << held.AllText();
    RunResult preview = c.Run("user-edit", {}, {"-n", "preview.txt"});
    EXPECT_TRUE(preview.HasMessage("//depot/preview.txt#1 - opened for edit")) << preview.AllText();
    ASSERT_EQ(Reserved().size(), 1u);

    RunResult free = c.Run("user-edit", {}, {"free.txt"});
    EXPECT_TRUE(free.HasMessage("//depot/free.txt#1 - opened for edit")) << free.AllText();
    std::vector<DmrExcl> x = Reserved();
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(S(x[0].EXdfile), "//depot/free.txt");
    EXPECT_EQ(S(x[0].EXclient), "t-ws");
    EXPECT_EQ(S(x[0].EXuser), "tester");
    ASSERT_EQ(Working().size(), 1u);

    RunResult r = c.Run("user-revert", {}, {"-k", "free.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    x = Reserved();
    ASSERT_EQ(x.size(), 1u) << r.AllText();
    EXPECT_EQ(S(x[0].EXdfile), "//depot/held.txt");
}

// unlock -x releases orphaned exclusive locks (no lock row stands behind
// them) of every workspace; with -f only this workspace's, orphaned or not.
TEST_F(CommitExclusiveTest, UnlockExclusiveReleasesOrphanedOrWithForceThisWorkspaces) {
    ScratchDir other("q9ws2");
    TestClient oc;
    ASSERT_TRUE(Spawn(oc));
    MakeClient(oc, "t-old", other);
    struct Case {
        bool force;
        std::vector<std::string> kept;
    } cases[] = {
        {false, {"//depot/live.txt"}},
        {true, {"//depot/other.txt"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.force);
        Reserve("live.txt", "t-ws", "tester");
        Reserve("orphan.txt", "t-ws", "tester");
        Reserve("other.txt", "t-old", "tester");
        DmrWorking live = Opened("t-ws", "live.txt", ActEdit, 1);
        live.WOislocked = 1;
        PutOpened(live);
        RunResult r =
            c.Run("user-unlock", {}, k.force ? std::vector<std::string>{"-x", "-f"} : std::vector<std::string>{"-x"});
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_TRUE(r.HasMessage("//depot/orphan.txt - unlocking")) << r.AllText();
        std::vector<std::string> kept;
        for (const DmrExcl &x : Reserved()) kept.push_back(S(x.EXdfile));
        EXPECT_EQ(kept, k.kept) << r.AllText();
    }
}

// A pending change of a workspace bound to an edge server is deleted here
// only with -f and -P naming that edge server.
TEST_F(CommitExclusiveTest, PendingChangeOfAnEdgeClientNeedsForceAndItsServer) {
    Put(TBL_DOMAIN, kit::WorkspaceRow("far-ws", {.serverId = "e2"}));
    DmrChange ch;
    ch.CHchange = ch.CHkey = 7;
    ch.CHclient = "far-ws";
    ch.CHuser = "tester";
    ch.CHdate = ch.CHaccess = 1700000000;
    ch.CHstatus = 0;
    ch.CHdesc = "far change";
    Put(TBL_CHANGE, ch);
    auto has7 = [&] {
        for (const DmrChange &row : Rows<DmrChange>(TBL_CHANGE))
            if (row.CHchange == 7) return true;
        return false;
    };
    struct Case {
        std::vector<std::string> args;
        const char *message;
        bool kept;
    } cases[] = {
        // clang-format off
        {{"-d", "7"}, "Change 7 belongs to a client not local to this server.", true},
        {{"-d", "-f", "-P", "e3", "7"}, "Client 'far-ws' is not restricted to this server.", true},
        {{"-d", "-f", "-P", "e2", "7"}, "Change 7 deleted.", false},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-change", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.args.size() << " words: " << r.AllText();
        EXPECT_EQ(has7(), k.kept) << r.AllText();
    }
}

}   // namespace

namespace {

// A shelf as the commit server sends it: journal text of its rows. With
// content, the revision is archived as RCS 1.1 of its depot file with that
// content's digest.
// With content, the row names its archive at arev (by default the shelf's
// own copy, "1.<change>", as a shelve names it).
std::string ShelfText(int change, const char *file, const std::string *content = nullptr, std::string arev = "") {
    DbJournalStrBufNoMX j;
    Error e;
    auto add = [&](int table, const void *row) {
        const DbTableDesc &d = GetTableList()[table];
        j.WriteRecord(StrRef((std::string("db.") + d.name).c_str()), *d.layout, JNL_PV, row, &e);
    };
    DmrWorking w = kit::WorkingRow(("//" + std::to_string(change) + "/depot/" + file).c_str(),
                                   ("//depot/" + std::string(file)).c_str(), "far-ws", "carol", 1, ActEdit, change);
    add(TBL_WORKINGX, &w);
    DmrRev r;
    DmrRev::SetFromWorking(r, w);
    if (content) {
        r.REafile.Set(w.WOdfile);
        if (arev.empty()) arev = "1." + std::to_string(change);
        r.REarev.Set(arev.c_str());
        MD5 md5;
        md5.Update(content->data(), (int)content->size());
        md5.Final(r.REdigest);
    }
    add(TBL_REVSH, &r);
    StrBuf text;
    j.GetText(text, &e);
    return e.Test() ? "" : text.Text();
}

}   // namespace

// A shelf promoted from another edge server is read from the commit server
// for the one argument: shown, and gone from this server afterwards; a
// failed fetch ends that argument with the commit server's message.
TEST_F(EdgeTest, DescribeReadsAPromotedShelfFromTheCommitServer) {
    PutFarShelf();
    DmrDesc d;
    d.DEkey = 7;
    d.DEdesc = "far shelf\n";
    Put(TBL_DESC, d);

    struct Case {
        const char *name;
        bool fails;
    } cases[] = {{"fetched", false}, {"refused", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CommitScripts cs;
        ASSERT_GT(cs.port, 0);
        ScriptedServer &s = cs.Next();
        s.ExpectProtocol()
            .Expect("rmt-SendShelf", {{"change", "7"}, {"confirm", "rpl-ShelfXfer"}, {"client", "t-ws"}})
            .Do([](ScriptedServer &peer, std::string *why) {
                if (!peer.Last().Get("time")) return true;
                *why = "a short describe counted as a view";
                return false;
            });
        if (k.fails) s.Send("client-Message", Marshalled(3, "Shelf not readable."));
        else s.Send("rpl-ShelfXfer", {{"data", ShelfText(7, "far.txt")}});
        s.Release().Expect("release2");
        cs.Start();
        TestClient dc;
        Retarget(cs.port, dc, ws, "t-ws");
        RunResult r = dc.Run("user-describe", {}, {"-s", "-S", "7"});
        std::string out = r.AllText();
        for (const std::string &t : r.texts) out += t;
        EXPECT_EQ(out.find("//depot/far.txt#1 edit") != std::string::npos, !k.fails) << out;
        if (k.fails) { EXPECT_GE(r.WorstSeverity(), 3) << r.Describe(); }
        EXPECT_EQ(cs.Check(), "");
        EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
        EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
    }
}

// Shelf text the commit server sends without end for a fetched shelf: past
// the bound (lowered to 1 MiB for the test) the fetch fails with its own
// message, nothing of it is kept or written, and the rest of the commit
// server's answer is not read. Before, all of it was held (past 2 GiB the
// buffer's length overflowed).
TEST_F(EdgeTest, EndlessShelfTextIsNotAllKept) {
    PutFarShelf();
    const int chunks = 1024;
    const std::string chunk(64 << 10, 'x');
    std::atomic<int> sent{0};
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    cs.Next().ExpectProtocol().Expect("rmt-SendShelf", {{"change", "7"}}).Do([&](ScriptedServer &m, std::string *) {
        while (sent < chunks && m.SendNow("rpl-ShelfXfer", {{"data", chunk}})) sent++;
        if (sent == chunks) m.SendNow("release");
        return true;
    });
    cs.Start();
    TargetCommitServer(*this, cs.port);
    TestClient dc;
    ASSERT_TRUE(dc.SpawnServer(root.Dir(), {"-L", root.Path("log")},
                               {"TEMP=" + root.Dir(), "Q9_SHELF_TEXT_BOUND=1048576"}, root.Path("stderr")));
    dc.SetWorkspace(ws.Dir());
    dc.SetVar("client", "t-ws");
    RunResult r = dc.Run("user-describe", {}, {"-s", "-S", "7"});
    EXPECT_TRUE(r.HasMessage("Shelf data from the master passes 1048576 bytes; none of it was kept.")) << r.Describe();
    EXPECT_LT(sent.load(), chunks) << "the edge read the whole answer";
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
    // The connection goes on with the next command.
    EXPECT_TRUE(dc.Run("user-counters").Released());
}

// A view of a shelf made here is told to the commit server, which keeps the
// access times, once the last one is old enough; a recent one sends nothing.
TEST_F(EdgeTest, DescribeOfALocalShelfTouchesItOnTheCommitServerWhenDue) {
    DmrChange ch;
    ch.CHchange = ch.CHkey = 8;
    ch.CHclient = "t-ws";
    ch.CHuser = "tester";
    ch.CHdate = 1700000000;
    ch.CHstatus = 0x02;
    ch.CHdesc = "mine";
    DmrDesc d;
    d.DEkey = 8;
    d.DEdesc = "mine\n";
    Put(TBL_DESC, d);
    for (bool due : {false, true}) {
        SCOPED_TRACE(due ? "due" : "recent");
        ch.CHaccess = due ? 1700000000 : (int32_t)time(nullptr);
        Put(TBL_CHANGE, ch);
        TestClient dc;
        if (due) {
            CommitScripts cs;
            ASSERT_GT(cs.port, 0);
            cs.Next().ExpectProtocol().Expect("rmt-TouchShelf", {{"change", "8"}}).Release().Expect("release2");
            cs.Start();
            Retarget(cs.port, dc, ws, "t-ws");
            RunResult r = dc.Run("user-describe", {}, {"-S", "8"});
            EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
            EXPECT_EQ(cs.Check(), "");
        } else {
            // Any request to the commit server would fail here.
            kit::ClosedPort closed;
            Retarget(closed.Port(), dc, ws, "t-ws");
            RunResult r = dc.Run("user-describe", {}, {"-S", "8"});
            EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
            EXPECT_EQ(r.texts.empty(), false) << r.Describe();
        }
    }
}

// A shelf promoted from this server's own workspace that the edge no longer
// holds is read back once and kept: the next describe reads it here without
// asking; a refused read stores nothing.
TEST_F(EdgeTest, DescribeStoresAMissingPromotedShelfOfABoundClient) {
    DmrChange ch;
    ch.CHchange = ch.CHkey = 9;
    ch.CHclient = "t-ws";
    ch.CHuser = "tester";
    ch.CHdate = ch.CHaccess = 1700000000;
    ch.CHstatus = 0x02 | 0x10;
    ch.CHdesc = "promoted";
    Put(TBL_CHANGE, ch);
    DmrDesc d;
    d.DEkey = 9;
    d.DEdesc = "promoted\n";
    Put(TBL_DESC, d);

    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "refused" : "fetched");
        CommitScripts cs;
        ASSERT_GT(cs.port, 0);
        ScriptedServer &s = cs.Next();
        s.ExpectProtocol().Expect("rmt-SendShelf", {{"change", "9"}, {"confirm", "rpl-ShelfXfer"}});
        if (fails) s.Send("client-Message", Marshalled(3, "Shelf not readable."));
        else s.Send("rpl-ShelfXfer", {{"data", ShelfText(9, "back.txt")}});
        s.Release().Expect("release2");
        cs.Start();
        TestClient dc;
        Retarget(cs.port, dc, ws, "t-ws");
        RunResult r = dc.Run("user-describe", {}, {"-s", "-S", "9"});
        std::string out = r.AllText();
        for (const std::string &t : r.texts) out += t;
        EXPECT_EQ(out.find("//depot/back.txt#1 edit") != std::string::npos, !fails) << out;
        EXPECT_EQ(cs.Check(), "");
        EXPECT_EQ(Rows<DmrWorking>(TBL_WORKINGX).size(), fails ? 0u : 1u);
        EXPECT_EQ(Rows<DmrRev>(TBL_REVSH).size(), fails ? 0u : 1u);
    }
    // Held here now: any request to the commit server would fail.
    kit::ClosedPort closed;
    TestClient dc;
    Retarget(closed.Port(), dc, ws, "t-ws");
    RunResult r = dc.Run("user-describe", {}, {"-s", "-S", "9"});
    std::string out = r.AllText();
    for (const std::string &t : r.texts) out += t;
    EXPECT_NE(out.find("//depot/back.txt#1 edit"), std::string::npos) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
}

// files and print with "@=N" of a shelf promoted from another edge server
// read it from the commit server for the command, counting the view there;
// nothing of it stays here.
TEST_F(EdgeTest, FilesOfAPromotedShelfReadItFromTheCommitServer) {
    PutFarShelf();

    struct Case {
        const char *name;
        bool fails;
    } cases[] = {{"fetched", false}, {"refused", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CommitScripts cs;
        ASSERT_GT(cs.port, 0);
        ScriptedServer &s = cs.Next();
        s.ExpectProtocol().Expect("rmt-SendShelf",
                                  {{"change", "7"}, {"confirm", "rpl-ShelfXfer"}, {"client", "t-ws"}, {"time", ""}});
        if (k.fails) s.Send("client-Message", Marshalled(3, "Shelf not readable."));
        else s.Send("rpl-ShelfXfer", {{"data", ShelfText(7, "far.txt")}});
        s.Release().Expect("release2");
        cs.Start();
        TestClient dc;
        Retarget(cs.port, dc, ws, "t-ws");
        RunResult r = dc.Run("user-files", {}, {"//depot/...@=7"});
        std::string out = r.AllText();
        EXPECT_EQ(out.find("//depot/far.txt#1 - edit change 7") != std::string::npos, !k.fails) << r.Describe();
        if (k.fails) { EXPECT_GE(r.WorstSeverity(), 3) << r.Describe(); }
        EXPECT_EQ(cs.Check(), "");
        EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
        EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
    }
}

// A local copy of a fetched shelf revision whose content is not the
// revision's is deleted, so that a read fetches it again; a right one stays,
// and so does any copy in archives shared with the commit server. Only the
// shelved file's own copy goes: an archive revision of another name (a
// submitted revision's) stays whatever digest the commit server's row says.
TEST_F(EdgeTest, FetchedShelfPurgesStaleLocalCopies) {
    PutFarShelf();
    const std::string good = "shelved content\n";
    const std::string archive = root.Path("depot/copy.txt,v");

    struct Case {
        const char *name;
        std::string local;
        bool kept;
        const char *archives;   // lbr.replication set from this case on
        std::string rev = "1.7";
    } cases[] = {{"stale", "older content\n", false, nullptr},
                 {"current", good, true, nullptr},
                 {"stale, a submitted revision's", "older content\n", true, nullptr, "1.1"},
                 {"stale, fetched on demand", "older content\n", false, "ondemand"},
                 {"stale, shared", "older content\n", true, "shared"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.archives) {
            Config("e1", "db.replication", "readonly");
            Config("e1", "lbr.replication", k.archives);
        }
        ASSERT_EQ(ShellOutput("mkdir -p '" + root.Path("depot") + "' && cd '" + root.Path("depot") +
                              "' && rm -f copy.txt,v && printf '%s' '" + k.local + "' > copy.txt && ci -q -t-x -r" +
                              k.rev + " copy.txt 2>&1 && co -q -p" + k.rev + " copy.txt,v"),
                  k.local);
        CommitScripts cs;
        ASSERT_GT(cs.port, 0);
        cs.Next()
            .ExpectProtocol()
            .Expect("rmt-SendShelf", {{"change", "7"}})
            .Send("rpl-ShelfXfer", {{"data", ShelfText(7, "copy.txt", &good, k.rev)}})
            .Release()
            .Expect("release2");
        cs.Start();
        TestClient dc;
        Retarget(cs.port, dc, ws, "t-ws");
        RunResult r = dc.Run("user-files", {}, {"//depot/...@=7"});
        EXPECT_NE(r.AllText().find("//depot/copy.txt#1"), std::string::npos) << r.Describe();
        EXPECT_EQ(cs.Check(), "");
        EXPECT_EQ(access(archive.c_str(), F_OK) == 0, k.kept);
        if (k.kept) { EXPECT_EQ(ShellOutput("co -q -p" + k.rev + " '" + archive + "' 2>&1"), k.local); }
    }
}

// files of a shelf made here tells the commit server of the view once the
// last one is old enough; a recent one sends nothing.
TEST_F(EdgeTest, FilesOfALocalShelfTouchesItOnTheCommitServerWhenDue) {
    DmrChange ch;
    ch.CHchange = ch.CHkey = 8;
    ch.CHclient = "t-ws";
    ch.CHuser = "tester";
    ch.CHdate = 1700000000;
    ch.CHstatus = 0x02;
    ch.CHdesc = "mine";
    for (bool due : {false, true}) {
        SCOPED_TRACE(due ? "due" : "recent");
        ch.CHaccess = due ? 1700000000 : (int32_t)time(nullptr);
        Put(TBL_CHANGE, ch);
        CommitScripts cs;
        kit::ClosedPort closed;
        if (due) {
            ASSERT_GT(cs.port, 0);
            cs.Next().ExpectProtocol().Expect("rmt-TouchShelf", {{"change", "8"}}).Release().Expect("release2");
            cs.Start();
        }
        TestClient dc;
        // Without a due touch any request to the commit server would fail.
        Retarget(due ? cs.port : closed.Port(), dc, ws, "t-ws");
        RunResult r = dc.Run("user-files", {}, {"//depot/...@=8"});
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
        if (due) { EXPECT_EQ(cs.Check(), ""); }
    }
}

namespace {

// lock -g: once every file is locked here, the commit server is asked
// for the global locks with the files in order; its refusal takes the
// global marks back and leaves the files locked here.
TEST_F(EdgeTest, GlobalLockAsksTheCommitServerAndItsRefusalTakesTheMarksBack) {
    for (const char *f : {"a.txt", "b.txt"}) PutOpened(Opened("t-ws", f, ActEdit, 1));
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        CommitScripts cs;
        ASSERT_GT(cs.port, 0);
        cs.Next().ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("release2");
        ScriptedServer &lock = cs.Next();
        lock.ExpectProtocol().Expect("rmt-GlobalLock", {{"clientName", "t-ws"},
                                                        {"userName", "tester"},
                                                        {"depotFile0", "//depot/a.txt"},
                                                        {"clientFile0", "//t-ws/a.txt"},
                                                        {"rev0", "1"},
                                                        {"haveRev0", "1"},
                                                        {"action0", "edit"},
                                                        {"change0", "default"},
                                                        {"type0", "text"},
                                                        {"depotFile1", "//depot/b.txt"}});
        if (refuse) lock.Send("client-Message", {{"fmt0", "no"}, {"code0", "822214656"}});
        lock.Release();
        cs.Start();
        TestClient lc;
        Retarget(cs.port, lc, ws, "t-ws");
        RunResult r = lc.Run("user-lock", {}, {"-g"});
        EXPECT_EQ(cs.Check(), "");
        EXPECT_TRUE(r.HasMessage("//depot/a.txt - locking")) << r.AllText();
        EXPECT_EQ(r.HasMessage("Failed to lock files globally."), refuse) << r.AllText();
        for (const DmrWorking &w : Working()) EXPECT_EQ(w.WOislocked, refuse ? 1 : 3) << S(w.WOcfile);
        if (!refuse) {
            // Back to locked here only, for the refusal's round.
            for (const char *f : {"a.txt", "b.txt"}) PutOpened(Opened("t-ws", f, ActEdit, 1));
        }
    }
}

}   // namespace

namespace {

// A local failure sends nothing to the commit server; unlock releases a
// global lock there after the local unlock.
TEST_F(EdgeTest, GlobalLockAfterALocalFailureAndGlobalUnlock) {
    PutOpened(Opened("t-ws", "a.txt", ActEdit, 1));
    DmrWorking other = Opened("t-ws2", "a.txt", ActEdit, 1);
    other.WOislocked = 1;
    PutOpened(other);
    {
        CommitScripts cs;
        ASSERT_GT(cs.port, 0);
        cs.Next().ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("release2");
        cs.Start();
        TestClient lc;
        Retarget(cs.port, lc, ws, "t-ws");
        RunResult r = lc.Run("user-lock", {}, {"-g"});
        EXPECT_EQ(cs.Check(), "");
        EXPECT_TRUE(r.HasMessage("File(s) not locked globally due to errors locking locally.")) << r.AllText();
    }
    DmrWorking mine = Opened("t-ws", "b.txt", ActEdit, 1);
    mine.WOislocked = 3;
    PutOpened(mine);
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    cs.Next().ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("release2");
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-GlobalUnlock", {{"clientName", "t-ws"},
                                     {"userName", "tester"},
                                     {"depotFile0", "//depot/b.txt"},
                                     {"clientFile0", "//t-ws/b.txt"},
                                     {"change0", "0"}})
        .Release();
    cs.Start();
    TestClient uc;
    Retarget(cs.port, uc, ws, "t-ws");
    RunResult r = uc.Run("user-unlock", {}, {"b.txt"});
    EXPECT_EQ(cs.Check(), "");
    EXPECT_TRUE(r.HasMessage("//depot/b.txt - unlocking")) << r.AllText();
    const DmrWorking *w = Find(Working(), "//t-ws/b.txt");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->WOislocked, 0);
}

}   // namespace

namespace {

// The client hangs up while the commit server grants the global lock: the
// edge either keeps its global marks, or releases the locks there before
// the marks go. A later connection the edge opens for that release is
// answered and recorded.
TEST_F(EdgeTest, GlobalLockGrantedAfterTheClientHungUpLeavesBothSidesAgreeing) {
    for (const char *f : {"a.txt", "b.txt"}) PutOpened(Opened("t-ws", f, ActEdit, 1));
    std::promise<void> asked, hungUp;
    std::future<void> askedF = asked.get_future(), hungUpF = hungUp.get_future();
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    cs.Next().ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("release2");
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-GlobalLock",
                {{"clientName", "t-ws"}, {"depotFile0", "//depot/a.txt"}, {"depotFile1", "//depot/b.txt"}})
        .Do([&](ScriptedServer &, std::string *) {
            asked.set_value();
            hungUpF.wait();
            return true;
        })
        .Release();
    cs.Start();
    TestClient lc;
    Retarget(cs.port, lc, ws, "t-ws");
    ASSERT_TRUE(lc.SendProtocol());
    ASSERT_TRUE(lc.Send("user-lock", lc.CommandVars(), {"-g"}));
    if (askedF.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        hungUp.set_value();
        FAIL() << "the commit server was not asked for the lock: " << cs.Check();
    }
    lc.Hangup();
    hungUp.set_value();
    EXPECT_EQ(cs.Check(), "");
    ScriptedServer release;
    release.ExpectProtocol().Expect("rmt-GlobalUnlock", {{"clientName", "t-ws"}}).Release();
    release.StartAccepting(cs.Socket());
    ASSERT_GE(lc.WaitChild(), 0) << "the edge did not end";
    if (!release.Wait(0)) {
        // No release came: a connection of our own ends the wait for one.
        TestClient wake;
        ASSERT_TRUE(wake.Connect(cs.port));
        wake.Hangup();
    }
    const bool unlockCame = release.Wait();
    for (const DmrWorking &w : Working()) EXPECT_EQ(w.WOislocked, unlockCame ? 1 : 3) << S(w.WOcfile);
}

}   // namespace

namespace {

// "server.locks.global" 1 makes plain locks global only where the commit
// server can take them: below level 40 the files are locked here, with no
// error and nothing asked there.
TEST_F(EdgeTest, GlobalLocksByDefaultFallBackToLocalBelowLevel40) {
    PutOpened(Opened("t-ws", "a.txt", ActEdit, 1));
    Config("any", "server.locks.global", "1");
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    cs.Next({{"xfiles", "7"}, {"server", "3"}, {"server2", "39"}})
        .ExpectProtocol()
        .Expect("rmt-ServerID")
        .Send("rpl-ServerID")
        .Expect("release2");
    cs.Start();
    TestClient lc;
    Retarget(cs.port, lc, ws, "t-ws");
    RunResult r = lc.Run("user-lock", {}, {});
    EXPECT_EQ(cs.Check(), "");
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - locking")) << r.AllText();
    const DmrWorking *w = Find(Working(), "//t-ws/a.txt");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->WOislocked, 1);
}

// fstat on an edge server shows a reservation held elsewhere in the
// installation, read from db.excl alone, as an open of that workspace
// without a lock. This workspace's reservation of a file it has open is
// no other open, and an open recorded in db.locks is shown instead.
TEST_F(EdgeTest, FstatShowsReservationsHeldElsewhere) {
    struct Case {
        const char *file, *holder, *user, *opener;   // opener: "" none
        const char *otherOpen0;                      // "" none
    } cases[] = {
        // clang-format off
        {"theirs.txt", "e2-ws", "bob",    "",     "bob@e2-ws"},
        {"mine.txt",   "t-ws",  "tester", "t-ws", ""},
        {"both.txt",   "e2-ws", "bob",    "w9",   "tester@w9"},
        // clang-format on
    };
    for (const Case &k : cases) {
        PutRev(k.file, 1, ActAdd, "text+l");
        PutHave("t-ws", k.file, 1, "text+l");
        DmrExcl x;
        x.EXdfile.Set(("//depot/" + std::string(k.file)).c_str());
        x.EXclient.Set(k.holder);
        x.EXuser.Set(k.user);
        Put(TBL_EXCL, x);
        if (!*k.opener) continue;
        DmrWorking w = Opened(k.opener, k.file, ActEdit, 1);
        Error e;
        DmvFileType::Parse(w.WOtype, StrRef("text+l"), &e);
        PutOpened(w);
    }
    // The head revisions, as a submit leaves them.
    for (const DmrRev &r : Rows<DmrRev>(TBL_REV)) Put(TBL_REVHX, r);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        RunResult r = c.Run("user-fstat", {{"tag", ""}}, {"//depot/" + std::string(k.file)});
        ASSERT_EQ(r.records.size(), 1u) << r.Describe();
        const kit::TaggedRecord &t = r.records[0];
        if (!*k.otherOpen0) {
            EXPECT_EQ(t.Get("otherOpen"), nullptr) << r.Describe();
            continue;
        }
        EXPECT_EQ(t.Value("otherOpen0"), k.otherOpen0) << r.Describe();
        EXPECT_EQ(t.Value("otherAction0"), "edit");
        EXPECT_EQ(t.Value("otherChange0"), "default");
        EXPECT_EQ(t.Value("otherOpen"), "1");
        EXPECT_EQ(t.Get("otherOpen1"), nullptr);
        EXPECT_EQ(t.Get("otherLock0"), nullptr);
        EXPECT_EQ(t.Get("otherLock"), nullptr);
    }
}

}   // namespace
