// shelve on a real q9d edge server in front of a scripted commit server:
// with "dm.shelve.promote" 1 the shelf is locked there before any content
// moves, the change is copied there and the shelf promoted; a refusal of
// either undoes what it must.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/wirepeer.h"
#include "lbr/lbrstatus.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/edge_helper.h"
#include "tests/server/parallel_helper.h"
#include "tests/server/shelf_helper.h"

namespace {

using kit::ScriptedServer;

using CommitScripts = kit::ScriptedConnections;

// Runs shelve, unshelve and reshelve on an edge server whose calls to its commit server are
// answered by scripts, then checks both the conversation and the edge's own tables. A test lists
// the connections it expects with Next, calls Start, points a client at the scripted port with
// Retarget and runs the command. Check then returns an empty string when the scripts were played
// out as written. Because scripts belong to connections in the order they are opened, the order of
// the Next calls is part of what is tested. Status bits in the change row and rows in TBL_REVSH
// show what the edge kept.
struct ShelveEdgeTest : ShelfRows<OpenTest> {
    ScriptedServer registration;
    const int n = 5;

    void Configure() override {
        // The port has to be known before ServeAsEdge, which names it as the commit server's.
        // Start comes last, once the script for the client's registration is complete.
        int port = registration.Listen();
        ASSERT_GT(port, 0);
        ServeAsEdge(*this, port);
        Config("e1", "dm.shelve.promote", "1");
        registration.ExpectProtocol().Expect("rmt-DomainAdd", {{"type", "client"}}).Release().Expect("release2");
        registration.Start();
    }
    void SetUp() override {
        OpenTest::SetUp();
        // An ASSERT that fails in the base SetUp or in Configure leaves just that function, so the
        // failure has to be looked for here before going on.
        if (HasFatalFailure()) return;
        // Waiting here ends the registration conversation before a test begins, so that the
        // creation of the client is not mixed with the connections a test scripts for itself.
        ASSERT_TRUE(registration.Wait()) << registration.Why();
        // Change 5 of t-ws, as the change form leaves it on an edge.
        DmrChange ch;
        // The number and the key are both 5, and the description row below uses the same key. The
        // scripts rely on it when they expect "change" to be "5".
        ch.CHchange = ch.CHkey = n;
        ch.CHclient.Set("t-ws");
        ch.CHuser.Set("tester");
        ch.CHdesc.Set("shelf");
        PutRow(TBL_CHANGE, &ch);
        DmrDesc d;
        d.DEkey = n;
        d.DEdesc.Set("shelf\n");
        PutRow(TBL_DESC, &d);
        ws.Write("a.txt", "edge content\n");
        // Opens a.txt in change 5 without submitting it. It is the one file the tests below
        // shelve, which is why they count one row in TBL_REVSH for a shelf.
        RunResult r = c.Run("user-add", {}, {"-c", std::to_string(n), "a.txt"});
        ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    }
    // A new connection of t-ws whose commands go to port.
    void Retarget(int port, TestClient &other) { ConnectThroughCommitServer(*this, port, other, ws.Dir(), "t-ws"); }
    void ExpectChangeCopy(CommitScripts &cs) {
        // Adds one more connection to the script. The edge asks for the server's ID first and
        // needs the rpl-ServerID answer before it sends the change and description records. This
        // connection is separate from the one holding the lock, so a promotion needs two Next
        // entries: lock and propagate, then this copy.
        cs.Next()
            .ExpectProtocol()
            .Expect("rmt-ServerID")
            .Send("rpl-ServerID")
            .Expect("rmt-ChangeAdd", {{"changeRec", "*"}, {"descRec", "*"}})
            .Release()
            .Expect("release2");
    }
};

TEST_F(ShelveEdgeTest, PromotedShelf) {
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    // Lock and propagation share one connection, which the edge holds open while the copy of the
    // change runs on the second. It ends by being closed, not with a release2 as the copy does.
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Release()
        .Expect("rmt-PropagateShelf", {{"change", "5"}})
        .Release()
        .ExpectClose();
    ExpectChangeCopy(cs);
    cs.Start();
    TestClient cc;
    Retarget(cs.port, cc);
    RunResult r = cc.Run("user-shelve", {}, {"-c", "5"});
    EXPECT_TRUE(r.HasMessage("Change 5 files shelved.")) << r.AllText();
    EXPECT_EQ(cs.Check(), "");
    // 0x02 marks the change as shelved and 0x10 as promoted, so a promoted shelf has both: 0x02 |
    // 0x10 = 0x12. Comparing with the whole mask fails if either is missing.
    EXPECT_EQ(Change(n).CHstatus & 0x12, 0x12);
    EXPECT_EQ(Rows<DmrRev>(TBL_REVSH).size(), 1u);

    // -p of the shelf as it is promotes it again, nothing sent.
    CommitScripts again;
    // Promoting again goes through the same lock, propagation and copy as the first time, so the
    // whole script is repeated on a fresh port.
    again.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Release()
        .Expect("rmt-PropagateShelf", {{"change", "5"}})
        .Release()
        .ExpectClose();
    ExpectChangeCopy(again);
    again.Start();
    TestClient pc;
    Retarget(again.port, pc);
    RunResult p = pc.Run("user-shelve", {}, {"-p", "-c", "5"});
    EXPECT_TRUE(p.HasMessage("Change 5 files promoted.")) << p.AllText();
    // With -p the shelf's stored content is used, so the client must not be asked for a file.
    EXPECT_EQ(p.Count("client-SendFile"), 0) << p.Describe();
    EXPECT_EQ(again.Check(), "");
}

TEST_F(ShelveEdgeTest, RefusedLockEndsBeforeAnyTransfer) {
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    // The refusal is an error message followed by a release in answer to the lock. No second
    // connection is scripted, since the change must not be copied once the lock is refused.
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Send("client-Message", {{"code0", "822220803"}, {"fmt0", "Shelve of change 5 is locked."}})
        .Release()
        .ExpectClose();
    cs.Start();
    TestClient cc;
    Retarget(cs.port, cc);
    RunResult r = cc.Run("user-shelve", {}, {"-c", "5"});
    EXPECT_FALSE(r.HasMessage("files shelved.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    EXPECT_EQ(cs.Check(), "");
    // Nothing may remain of the attempt: no shelved revision, and neither the shelved nor the
    // promoted bit on the change.
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
    EXPECT_EQ(Change(n).CHstatus & 0x12, 0);
}

TEST_F(ShelveEdgeTest, RefusedPropagationClearsThePromotedBit) {
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    // Here the lock is granted and the later propagation is refused, so by then the content and
    // the rows of the shelf are already on the edge.
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Release()
        .Expect("rmt-PropagateShelf", {{"change", "5"}})
        .Send("client-Message", {{"code0", "822220803"}, {"fmt0", "Cannot propagate."}})
        .Release()
        .ExpectClose();
    ExpectChangeCopy(cs);
    // The change is copied twice: once on the way to the promotion, and again after the refusal,
    // so that the commit server's copy also learns that the promoted bit is gone.
    ExpectChangeCopy(cs);
    cs.Start();
    TestClient cc;
    Retarget(cs.port, cc);
    RunResult r = cc.Run("user-shelve", {}, {"-c", "5"});
    EXPECT_TRUE(r.HasMessage("Shelve aborted")) << r.AllText();
    EXPECT_EQ(cs.Check(), "");
    // The shelf stays here, not promoted.
    EXPECT_EQ(Change(n).CHstatus & 0x12, 0x02);
    // Just the promotion is undone. The masked status goes from 0x12 to 0x02 and the shelved
    // revision of a.txt stays, so the user's work is not lost.
    EXPECT_EQ(Rows<DmrRev>(TBL_REVSH).size(), 1u);
}

// An unshelve of a shelf of this server that is due for an access update
// tells the commit server once.
TEST_F(ShelveEdgeTest, UnshelveTouchesTheShelfOnTheCommitServer) {
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Release()
        .Expect("rmt-PropagateShelf", {{"change", "5"}})
        .Release()
        .ExpectClose();
    ExpectChangeCopy(cs);
    // Third connection, after the two of the promotion. It is the sole TouchShelf in the script,
    // and the first unshelve below must not use it up.
    cs.Next().ExpectProtocol().Expect("rmt-TouchShelf", {{"change", "5"}}).Release().Expect("release2");
    cs.Start();
    TestClient cc;
    Retarget(cs.port, cc);
    ASSERT_TRUE(cc.Run("user-shelve", {}, {"-c", "5"}).HasMessage("Change 5 files shelved."));
    // Just shelved: not due, nothing asked of the commit server.
    TestClient recent;
    // Spawn is enough here: the commit server set through Retarget still applies to later
    // connections, as the touch that reaches cs further down shows.
    ASSERT_TRUE(Spawn(recent));
    recent.SetWorkspace(ws.Dir());
    recent.SetVar("client", "t-ws");
    RunResult r = recent.Run("user-unshelve", {}, {"-n", "-s", "5"});
    EXPECT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    DmrChange ch = Change(n);
    // An access time far in the past makes the shelf due. The row is read back first and changed
    // in this one field, so the bits set by the shelve are kept.
    ch.CHaccess = 1700000000;
    Put(TBL_CHANGE, ch);
    TestClient uc;
    ASSERT_TRUE(Spawn(uc));
    uc.SetWorkspace(ws.Dir());
    uc.SetVar("client", "t-ws");
    // Both unshelves are the same command with -n, so the stored access time alone decides whether
    // the commit server is told.
    RunResult u = uc.Run("user-unshelve", {}, {"-n", "-s", "5"});
    EXPECT_TRUE(u.Released() && u.WorstSeverity() < 3) << u.Describe();
    EXPECT_EQ(cs.Check(), "");
}

// Unshelving a +l edit on an edge server reserves it on the commit server
// in one request; the file opens when the reservation that reaches the
// edge is this workspace's and is refused, with its holder named, when it
// is another's, unless the lock is bypassed.
TEST_F(ShelveEdgeTest, UnshelvedExclusiveFileIsReservedOnTheCommitServer) {
    // holderClient and holderUser are whoever the scripted commit server says got the file. l.txt
    // goes to another workspace and is refused, m.txt goes to t-ws and opens, and n.txt goes to
    // another workspace but opens because the case bypasses the lock.
    struct Case {
        const char *file, *holderClient, *holderUser;
        std::vector<std::string> told;
        bool opens, bypass;
    } cases[] = {
        {"l.txt",
         "c-ws",
         "carol",
         {"//depot/l.txt - can't edit exclusive file already opened", "//depot/l.txt - also opened by carol@c-ws"},
         false,
         false},
        {"m.txt", "t-ws", "tester", {"//depot/m.txt#1 - unshelved, opened for edit"}, true, false},
        // Bypassing on an edge server neither refuses nor reports.
        {"n.txt", "c-ws", "carol", {"//depot/n.txt#1 - unshelved, opened for edit"}, true, true},
    };
    // Allows the --bypass-exclusive-lock option that the n.txt case passes.
    Config("e1", "filetype.bypasslock", "1");
    for (const Case &k : cases) {
        PutRev(k.file, 1, ActAdd, "text+l");
        // Copies the new revision row into TBL_REVHX as well, because PutRev is followed here by
        // direct table writes and no submit runs that would fill both tables.
        for (DmrRev r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == std::string("//depot/") + k.file) Put(TBL_REVHX, r);
        PutHave("t-ws", k.file, 1, "text+l");
        ShelveFile(n, k.file, ActEdit, 1, "text+l", "locked shelved\n");
    }
    MarkShelved(n);
    DmrChange ch = Change(n);
    // A current access time keeps the shelf from being due, so no TouchShelf connection turns up
    // beside the one scripted for the reservation.
    ch.CHaccess = (int32_t)time(nullptr);
    Put(TBL_CHANGE, ch);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        const std::string depot = std::string("//depot/") + k.file;
        CommitScripts cs;
        ASSERT_GT(cs.port, 0);
        cs.Next()
            .ExpectProtocol()
            .Expect("rmt-ExclLock", {{"depotFile0", depot}, {"clientName", "t-ws"}, {"userName", "tester"}})
            .Do([this, &k, depot](ScriptedServer &peer, std::string *why) {
                // Change 5 holds three shelved +l files, but the command names one. A depotFile1
                // field would mean that the request also reserved a file that was not asked for.
                if (peer.Last().Get("depotFile1")) {
                    *why = "a second file was reserved";
                    return false;
                }
                // Writes the reservation straight into the edge's table, standing for what
                // replication would bring. It happens before Release, so the row is there when the
                // edge goes on to see who holds the file.
                DmrExcl x;
                x.EXdfile.Set(depot.c_str());
                x.EXclient.Set(k.holderClient);
                x.EXuser.Set(k.holderUser);
                Put(TBL_EXCL, x);
                return true;
            })
            .Release()
            .Expect("release2");
        cs.Start();
        TestClient uc;
        Retarget(cs.port, uc);
        std::vector<std::string> args = {"-s", std::to_string(n), depot};
        // The option goes in front of the others, giving --bypass-exclusive-lock -s 5
        // //depot/n.txt, since the file argument has to come last.
        if (k.bypass) args.insert(args.begin(), "--bypass-exclusive-lock");
        RunResult u = uc.Run("user-unshelve", {}, args);
        EXPECT_TRUE(u.Released()) << u.Describe();
        if (k.bypass) { EXPECT_FALSE(u.HasMessage(depot + " - also opened by carol@c-ws")) << u.AllText(); }
        for (const std::string &t : k.told) EXPECT_TRUE(u.HasMessage(t)) << t << "\n" << u.Describe();
        EXPECT_EQ(cs.Check(), "");
        // Looks for the file among the open ones, so a case is judged by the edge's state as well
        // as by its messages.
        bool opened = false;
        for (const DmrWorking &w : Working()) opened = opened || S(w.WOdfile) == depot;
        EXPECT_EQ(opened, k.opens);
    }
}

// A shelved file whose attributes propagate is not unshelved on an edge
// server; one with attributes that stay is.
TEST_F(ShelveEdgeTest, PropagatingAttributesAreNotUnshelvedHere) {
    // The two cases differ in traitType: 2 is refused as propagating, 0 stays on the server and
    // lets the file open.
    struct Case {
        const char *file;
        int traitType;
        const char *told;
        bool opens;
    } cases[] = {
        {"p.txt", 2, "//depot/p.txt - can't edit file with propagating attributes from an edge server", false},
        {"q.txt", 0, "//depot/q.txt#1 - unshelved, opened for edit", true},
    };
    // Raised before each use, so p.txt gets lot 41 and q.txt lot 42. Sharing a lot would give both
    // files both attributes and blur the cases.
    int lot = 40;
    for (const Case &k : cases) {
        PutRev(k.file, 1, ActAdd);
        for (DmrRev r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == std::string("//depot/") + k.file) Put(TBL_REVHX, r);
        PutHave("t-ws", k.file, 1);
        ShelveFile(n, k.file, ActEdit, 1, "text", "attributed\n");
        // Ties the attribute to the shelved file: the row in TBL_WORKINGX and the attribute row
        // below must carry the same lot number.
        for (DmrWorking w : Rows<DmrWorking>(TBL_WORKINGX))
            if (S(w.WOdfile) == std::string("//depot/") + k.file) {
                w.WOtraitlot = ++lot;
                Put(TBL_WORKINGX, w);
            }
        DmrTraits t;
        t.TTtraitlot = lot;
        t.TTname.Set("origin");
        t.TTtype = k.traitType;
        t.TTvalue.Set("here");
        Put(TBL_TRAITS, t);
    }
    MarkShelved(n);
    DmrChange ch = Change(n);
    // Keeps the shelf from being due for an access update, as no commit server is scripted in this
    // test.
    ch.CHaccess = (int32_t)time(nullptr);
    Put(TBL_CHANGE, ch);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        const std::string depot = std::string("//depot/") + k.file;
        TestClient uc;
        ASSERT_TRUE(Spawn(uc));
        uc.SetWorkspace(ws.Dir());
        uc.SetVar("client", "t-ws");
        RunResult u = uc.Run("user-unshelve", {}, {"-s", std::to_string(n), depot});
        EXPECT_TRUE(u.Released()) << u.Describe();
        EXPECT_TRUE(u.HasMessage(k.told)) << u.AllText();
        bool opened = false;
        for (const DmrWorking &w : Working()) opened = opened || S(w.WOdfile) == depot;
        EXPECT_EQ(opened, k.opens);
    }
}

// A reshelve into another change of the edge promotes the target as a
// shelve does: its shelf is locked on the commit server before the rows
// are written, the change copied there, and the shelf propagated.
TEST_F(ShelveEdgeTest, ReshelvePromotesTheTarget) {
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Release()
        .Expect("rmt-PropagateShelf", {{"change", "5"}})
        .Release()
        .ExpectClose();
    ExpectChangeCopy(cs);
    // Connections three and four belong to the reshelve and name change 6, the target. Change 5 is
    // the source and is not locked again.
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "6"}})
        .Release()
        .Expect("rmt-PropagateShelf", {{"change", "6"}})
        .Release()
        .ExpectClose();
    ExpectChangeCopy(cs);
    cs.Start();
    TestClient cc;
    Retarget(cs.port, cc);
    RunResult r = cc.Run("user-shelve", {}, {"-c", "5"});
    ASSERT_TRUE(r.HasMessage("Change 5 files shelved.")) << r.AllText();
    DmrChange ch;
    // The target must exist before the reshelve, with the same owner and workspace as the source,
    // but it has no files of its own.
    ch.CHchange = ch.CHkey = 6;
    ch.CHclient.Set("t-ws");
    ch.CHuser.Set("tester");
    ch.CHdesc.Set("target");
    PutRow(TBL_CHANGE, &ch);
    DmrDesc d;
    d.DEkey = 6;
    d.DEdesc.Set("target\n");
    PutRow(TBL_DESC, &d);
    TestClient rc;
    ASSERT_TRUE(Spawn(rc));
    rc.SetWorkspace(ws.Dir());
    rc.SetVar("client", "t-ws");
    RunResult re = rc.Run("user-reshelve", {}, {"-s", "5", "-c", "6"});
    EXPECT_TRUE(re.HasMessage("Change 6 files shelved.")) << re.AllText();
    EXPECT_EQ(cs.Check(), "");
    EXPECT_EQ(Change(6).CHstatus & 0x12, 0x12);
    // One revision of a.txt for each change: the reshelve adds a row under 6 and leaves the one
    // under 5.
    EXPECT_EQ(Rows<DmrRev>(TBL_REVSH).size(), 2u);
}

// A transfer of the shelf's archive still queued from before is no
// longer waited for once the shelf writes that revision itself; others
// stay queued.
TEST_F(ShelveEdgeTest, ShelvedArchiveLeavesTheTransferQueue) {
    Config("e1", "db.replication", "readonly");
    Config("e1", "lbr.replication", "readonly");
    const StrBuf rootDir(root.Dir().c_str());
    auto queue = [&](const char *file, const char *rev) {
        // A new LbrStatus on the same root for each call means that the queue is read from what
        // the server's directory holds, not from an object the test kept. Request returns 1 for an
        // entry it has queued.
        LbrStatus status(0, &rootDir);
        LbrStatusEntry en;
        en.file.Set(file);
        en.rev.Set(rev);
        Error e;
        EXPECT_EQ(status.Request(en, &e), 1) << ErrorText(e);
    };
    auto pending = [&](const char *file, const char *rev) {
        LbrStatus status(0, &rootDir);
        LbrStatusEntry en;
        en.file.Set(file);
        en.rev.Set(rev);
        Error e;
        int queued = status.TransferPending(en, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return queued;
    };
    // The archive revision of a shelved file ends in its change number, so 1.5 is what shelving
    // a.txt in change 5 writes. The entry for b.txt is unrelated to this shelf.
    queue("//depot/a.txt", "1.5");
    queue("//depot/b.txt", "1.3");
    CommitScripts cs;
    ASSERT_GT(cs.port, 0);
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Release()
        .Expect("rmt-PropagateShelf", {{"change", "5"}})
        .Release()
        .ExpectClose();
    ExpectChangeCopy(cs);
    cs.Start();
    TestClient cc;
    Retarget(cs.port, cc);
    RunResult r = cc.Run("user-shelve", {}, {"-c", "5"});
    EXPECT_TRUE(r.HasMessage("Change 5 files shelved.")) << r.Describe();
    EXPECT_EQ(cs.Check(), "");
    EXPECT_EQ(pending("//depot/a.txt", "1.5"), 0);
    // Still 1, which shows that the shelve took out its own entry and did not empty the queue.
    EXPECT_EQ(pending("//depot/b.txt", "1.3"), 1);
}

// A listening edge server whose shelve sends its files through transmit
// connections: the commit server is told where to take the promoted
// files from and with how many threads.
struct ShelveEdgeParallelTest : ParallelServer {
    using RunResult = kit::RunResult;
    CommitScripts cs;
    ScratchDir ws1{"q9ws1"};
    kit::TestClient c1;
    const char *external = "127.0.0.1:7741";

    void Configure() override {
        // The port is open as soon as cs is constructed, so the edge can be configured with it
        // here although Start comes later, in the test.
        ASSERT_GT(cs.port, 0);
        root.Write("server.id", "e1\n");
        DmrServer s;
        s.SVid.Set("e1");
        s.SVexternalAddress.Set(external);
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef("edge-server"), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        s.SVservices = mask;
        PutRow(TBL_SERVER, &s);
        TargetCommitServer(*this, cs.port);
        Config("e1", "dm.shelve.promote", "1");
        // Must be the first connection in the script, as Join creates the client before anything
        // is shelved. Unlike the other fixture, registration and promotion share one set of
        // scripts.
        cs.Next().ExpectProtocol().Expect("rmt-DomainAdd", {{"type", "client"}}).Release().Expect("release2");
    }
    void ExpectChangeCopy() {
        cs.Next()
            .ExpectProtocol()
            .Expect("rmt-ServerID")
            .Send("rpl-ServerID")
            .Expect("rmt-ChangeAdd", {{"changeRec", "*"}, {"descRec", "*"}})
            .Release()
            .Expect("release2");
    }
};

TEST_F(ShelveEdgeParallelTest, PromotionNamesTheTransmitAddress) {
    cs.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Release()
        .Expect("rmt-PropagateShelf", {{"change", "5"}, {"parallelTarget", external}, {"peer", "2"}})
        .Release()
        .ExpectClose();
    ExpectChangeCopy();
    cs.Start();
    // Join has to follow Start, because creating the client already talks to the scripted commit
    // server.
    Join(c1, ws1, "t-one");
    if (HasFatalFailure()) return;
    DmrChange ch;
    ch.CHchange = ch.CHkey = 5;
    ch.CHclient.Set("t-one");
    ch.CHuser.Set("tester");
    ch.CHdesc.Set("shelf");
    PutRow(TBL_CHANGE, &ch);
    DmrDesc d;
    d.DEkey = 5;
    d.DEdesc.Set("shelf\n");
    PutRow(TBL_DESC, &d);
    std::vector<std::string> args = {"-c", "5"};
    // Four files are above the min=2 given to --parallel, so the shelve does use transmit
    // connections.
    for (int i = 0; i < 4; i++) {
        std::string name = "f" + std::to_string(i) + ".txt";
        ws1.Write(name, "edge parallel " + name + "\n");
        args.push_back(name);
    }
    RunResult a = c1.Run("user-add", {}, args);
    ASSERT_TRUE(a.clientErrors.empty()) << a.Describe();

    RunResult r = c1.Run("user-shelve", {}, {"-c", "5", "--parallel", "threads=2,min=2"});
    EXPECT_TRUE(r.HasMessage("Change 5 files shelved.")) << r.AllText();
    EXPECT_EQ(r.Count("client-ReceiveFiles"), 1) << r.Describe();
    EXPECT_EQ(cs.Check(), "");
    EXPECT_EQ(Rows<DmrRev>(TBL_REVSH).size(), 4u);
}

}   // namespace
// Tagged output names the change of a shelf to promote only once the
// commit server has locked it: a refused lock's own message does not
// carry it, a promotion's file record does.
TEST_F(ShelveEdgeTest, TaggedChangeFollowsTheCommitServersLock) {
    CommitScripts refused;
    ASSERT_GT(refused.port, 0);
    refused.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Send("client-Message", {{"code0", "822220803"}, {"fmt0", "Shelve of change 5 is locked."}})
        .Release()
        .ExpectClose();
    refused.Start();
    TestClient rc;
    Retarget(refused.port, rc);
    RunResult r = rc.Run("user-shelve", {{"tag", ""}}, {"-c", "5"});
    // The first message to the client is the commit server's refusal, passed on. A "change" field
    // on it would mean that the edge had named the change before it held the lock.
    const WireMsg *told = r.Find("client-Message");
    ASSERT_NE(told, nullptr) << r.Describe();
    ASSERT_NE(told->Get("fmt0"), nullptr);
    EXPECT_EQ(*told->Get("fmt0"), "Shelve of change 5 is locked.");
    EXPECT_EQ(told->Get("change"), nullptr) << r.Describe();
    EXPECT_EQ(r.Count("client-FstatInfo"), 0) << r.Describe();
    EXPECT_EQ(refused.Check(), "");

    CommitScripts locked;
    // The refused attempt left change 5 unshelved with a.txt still open, so the same command can
    // run again, this time with the lock granted.
    locked.Next()
        .ExpectProtocol()
        .Expect("rmt-LockShelf", {{"change", "5"}})
        .Release()
        .Expect("rmt-PropagateShelf", {{"change", "5"}})
        .Release()
        .ExpectClose();
    ExpectChangeCopy(locked);
    locked.Start();
    TestClient lc;
    Retarget(locked.port, lc);
    RunResult l = lc.Run("user-shelve", {{"tag", ""}}, {"-c", "5"});
    const WireMsg *file = l.Find("client-FstatInfo");
    ASSERT_NE(file, nullptr) << l.Describe();
    ASSERT_NE(file->Get("change"), nullptr) << l.Describe();
    EXPECT_EQ(*file->Get("change"), "5");
    EXPECT_EQ(locked.Check(), "");
    EXPECT_EQ(Change(n).CHstatus & 0x12, 0x12);
}
