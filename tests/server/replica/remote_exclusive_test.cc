// --remote of add, edit, delete and revert on a personal server, through
// the real q9d: the exclusive (+l) opens are reserved and released at the
// server a remote spec names (a scripted server here), its files named
// through the remote's depot map, as the remote's user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "schema/vocabserver.h"
#include "tests/server/open_helper.h"
#include "tests/server/revert_helper.h"

namespace {

using kit::ScriptedServer;

constexpr const char *NotPersonal =
    "The --remote flag is only available on a server created by the q9 clone or q9 init commands.";

ScriptedServer::Step Lacks(const char *name) {
    return [name](ScriptedServer &peer, std::string *why) {
        if (!peer.Last().Get(name)) return true;
        *why = std::string("sent ") + name;
        return false;
    };
}

struct RemoteExclusiveTest : OpenTest {
    ScriptedServer shared{{{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}}};
    int sharedPort = 0;
    TestClient pc;   // a connection of the server once it is a personal one

    void SetUp() override {
        OpenTest::SetUp();
        if (HasFatalFailure()) return;
        sharedPort = shared.Listen();
        ASSERT_GT(sharedPort, 0);
        c.SetHandler("client-CheckFile", RevertCheck);
    }
    // a.txt and private/b.txt submitted exclusive (+l), c.txt plain.
    void SubmitAndEdit() {
        ws.Write("a.txt", "a\n");
        ws.Write("c.txt", "c\n");
        ASSERT_EQ(mkdir(ws.Path("private").c_str(), 0755), 0);
        ws.Write("private/b.txt", "b\n");
        RunResult r = c.Run("user-add", {}, {"-t", "text+l", "a.txt", "private/b.txt"});
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
        r = c.Run("user-add", {}, {"c.txt"});
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
        r = c.Run("user-submit", {}, {"-d", "first"});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    }
    void Remote(const std::string &id, int port, const std::string &user) {
        c.QueueForm("RemoteID:\t" + id + "\n\nAddress:\t127.0.0.1:" + std::to_string(port) +
                    "\n\nOwner:\ttester\n\nRemoteUser:\t" + user +
                    "\n\nOptions:\tunlocked nocompress\n\nDescription:\n\tshared\n\nDepotMap:\n"
                    "\t//depot/... //shared/...\n\t-//depot/private/... //shared/private/...\n");
        RunResult r = c.Run("user-remote", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Remote " + id + " saved.")) << r.AllText();
    }
    // From now on the server is a personal one; pc is a new connection.
    void BecomePersonal() {
        root.Write("server.id", "p1\n");
        DmrServer s;
        s.SVid.Set("p1");
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef("local"), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        s.SVservices = mask;
        PutRow(TBL_SERVER, &s);
        ASSERT_TRUE(Spawn(pc));
        pc.SetWorkspace(ws.Dir());
        pc.SetVar("client", "t-ws");
        pc.SetHandler("client-CheckFile", RevertCheck);
    }
    bool IsOpened(const std::string &file) { return Find(Working(), "//t-ws/" + file) != nullptr; }
};

// Without "dvcs-local" the flag is refused before any file is looked at.
TEST_F(RemoteExclusiveTest, OnlyAPersonalServerTakesTheFlag) {
    ASSERT_NO_FATAL_FAILURE(SubmitAndEdit());
    RunResult r = c.Run("user-edit", {}, {"a.txt"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    for (const char *command : {"user-add", "user-edit", "user-delete", "user-revert"}) {
        SCOPED_TRACE(command);
        r = c.Run(command, {}, {"--remote=origin", "c.txt"});
        EXPECT_TRUE(r.HasMessage(NotPersonal)) << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
        EXPECT_FALSE(r.HasMessage("c.txt")) << r.AllText();
    }
    r = c.Run("user-revert", {}, {"--remote=origin", "a.txt"});
    EXPECT_TRUE(r.HasMessage(NotPersonal)) << r.AllText();
    EXPECT_TRUE(IsOpened("a.txt"));
    EXPECT_FALSE(IsOpened("c.txt"));
}

TEST_F(RemoteExclusiveTest, TheRemoteSpecMustExist) {
    ASSERT_NO_FATAL_FAILURE(SubmitAndEdit());
    ASSERT_NO_FATAL_FAILURE(BecomePersonal());
    RunResult r = pc.Run("user-edit", {}, {"--remote=nosuch", "a.txt"});
    EXPECT_TRUE(r.HasMessage("Remote 'nosuch' doesn't exist.")) << r.AllText();
    EXPECT_FALSE(IsOpened("a.txt"));
    r = pc.Run("user-edit", {}, {"a.txt"});
    ASSERT_TRUE(IsOpened("a.txt")) << r.AllText();
    r = pc.Run("user-revert", {}, {"--remote=nosuch", "a.txt"});
    EXPECT_TRUE(r.HasMessage("Remote 'nosuch' doesn't exist.")) << r.AllText();
    EXPECT_TRUE(IsOpened("a.txt"));
}

// One reservation call for the +l file the remote maps, named as the
// remote names it, for the remote's user and this client; the file the
// map leaves out and the plain file need none.
TEST_F(RemoteExclusiveTest, ExclusiveEditIsReservedAtTheRemote) {
    ASSERT_NO_FATAL_FAILURE(SubmitAndEdit());
    ASSERT_NO_FATAL_FAILURE(Remote("origin", sharedPort, "alice"));
    ASSERT_NO_FATAL_FAILURE(BecomePersonal());
    shared.ExpectProtocol()
        .Expect("rmt-ServerID")
        .Send("rpl-ServerID")
        .Expect("rmt-ExclLock", {{"do", "dvcs"},
                                 {"depotFile0", "//shared/a.txt"},
                                 {"userName", "alice"},
                                 {"clientName", "t-ws"},
                                 {"user", "alice"}})
        .Do(Lacks("depotFile1"))
        .Release()
        .Expect("release2");
    shared.Start();
    RunResult r = pc.Run("user-edit", {}, {"--remote=origin", "a.txt", "private/b.txt", "c.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    for (const char *f : {"a.txt", "private/b.txt", "c.txt"}) {
        EXPECT_TRUE(r.HasMessage("//depot/" + std::string(f) + "#1 - opened for edit")) << r.AllText();
        EXPECT_TRUE(IsOpened(f)) << f;
    }
    EXPECT_TRUE(shared.Wait()) << shared.Why();
    // What the remote granted is not kept here.
    EXPECT_TRUE(Rows<DmrExcl>(TBL_EXCL).empty());
}

// The remote's refusal is the command's: nothing is opened.
TEST_F(RemoteExclusiveTest, RefusedReservationOpensNothing) {
    ASSERT_NO_FATAL_FAILURE(SubmitAndEdit());
    ASSERT_NO_FATAL_FAILURE(Remote("origin", sharedPort, "alice"));
    ASSERT_NO_FATAL_FAILURE(BecomePersonal());
    shared.ExpectProtocol()
        .Expect("rmt-ServerID")
        .Send("rpl-ServerID")
        .Expect("rmt-ExclLock", {{"depotFile0", "//shared/a.txt"}})
        .Send("client-Message", {{"code0", std::to_string((3 << 28) | (1 << 16) | (1 << 24) | 5)},
                                 {"fmt0", "%depotFile% - can't edit exclusive file already opened"},
                                 {"depotFile", "//shared/a.txt"}})
        .Release()
        .Expect("release2");
    shared.Start();
    RunResult r = pc.Run("user-delete", {}, {"--remote=origin", "a.txt"});
    EXPECT_TRUE(r.HasMessage("//shared/a.txt - can't edit exclusive file already opened")) << r.AllText();
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_TRUE(shared.Wait()) << shared.Why();
    EXPECT_FALSE(IsOpened("a.txt"));
    EXPECT_TRUE(PathExists(ws.Path("a.txt")));
}

// revert -a: the unchanged +l file goes and its reservation is released at
// the remote; the changed one stays opened and keeps its reservation.
TEST_F(RemoteExclusiveTest, RevertReleasesOnlyFilesNoLongerOpened) {
    ASSERT_NO_FATAL_FAILURE(SubmitAndEdit());
    ws.Write("d.txt", "d\n");
    RunResult r = c.Run("user-add", {}, {"-t", "text+l", "d.txt"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    r = c.Run("user-submit", {}, {"-d", "second"});
    ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    r = c.Run("user-edit", {}, {"a.txt", "private/b.txt", "c.txt", "d.txt"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    ws.Write("d.txt", "changed\n");
    ASSERT_NO_FATAL_FAILURE(Remote("origin", sharedPort, "alice"));
    ASSERT_NO_FATAL_FAILURE(BecomePersonal());
    shared.ExpectProtocol()
        .Expect("rmt-ServerID")
        .Send("rpl-ServerID")
        .Expect("rmt-ExclUnLock",
                {{"do", "dvcs"}, {"depotFile0", "//shared/a.txt"}, {"userName", "alice"}, {"clientName", "t-ws"}})
        .Do(Lacks("depotFile1"))
        .Release()
        .Expect("release2");
    shared.Start();
    r = pc.Run("user-revert", {}, {"-a", "--remote=origin", "//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - was edit, reverted")) << r.AllText();
    EXPECT_TRUE(shared.Wait()) << shared.Why();
    EXPECT_FALSE(IsOpened("a.txt"));
    EXPECT_TRUE(IsOpened("d.txt"));
    int releases = 0;
    for (const WireMsg &m : shared.Received()) releases += m.func == "rmt-ExclUnLock";
    EXPECT_EQ(releases, 1);
}

// -n reserves and releases nothing: the remote's address takes no call
// (a call there fails).
TEST_F(RemoteExclusiveTest, PreviewTalksToNoRemote) {
    ASSERT_NO_FATAL_FAILURE(SubmitAndEdit());
    kit::ClosedPort closed;
    ASSERT_NO_FATAL_FAILURE(Remote("closed", closed.Port(), "alice"));
    ASSERT_NO_FATAL_FAILURE(BecomePersonal());
    RunResult r = pc.Run("user-edit", {}, {"-n", "--remote=closed", "a.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - opened for edit")) << r.AllText();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_FALSE(IsOpened("a.txt"));
    // Without -n the same edit needs the remote, and fails without it.
    r = pc.Run("user-edit", {}, {"--remote=closed", "a.txt"});
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_FALSE(r.HasMessage("opened for edit")) << r.AllText();
    EXPECT_FALSE(IsOpened("a.txt"));
    r = c.Run("user-edit", {}, {"a.txt"});
    ASSERT_TRUE(IsOpened("a.txt")) << r.AllText();
    r = pc.Run("user-revert", {}, {"-n", "--remote=closed", "a.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - was edit, reverted")) << r.AllText();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_TRUE(IsOpened("a.txt"));
}

}   // namespace
