// The data-manager RPC base: cache-on-submit relays every file message and
// writes the submitted revision into the relaying server's archive on the
// side; archives received from another server are checked against their
// announced digest; shelf journal text is collected.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>

#include "dm/remote/dmrpc.h"
#include "kit/errortext.h"
#include "kit/wirepeer.h"
#include "lbr/lbrfile.h"
#include "map/viewmap.h"
#include "net/netfdtransport.h"
#include "support/digest.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/services_content_helper.h"

namespace {

std::string Md5(const std::string &s) {
    MD5 m;
    m.Update(s.data(), (int)s.size());
    StrBuf hex;
    m.Final(hex);
    return hex.Text();
}

// Serve takes this table in place of DmRpc::CacheTable when the peer sends archives or shelf text.
// The null pair ends the list, so new entries go above it.
const RpcFuncTable receiveTable[] = {
    // clang-format off
    {"dmr-FileFetch", receiveArchiveChunk},
    {"dmr-FileSave", receiveArchiveSave},
    {"rpl-ShelfXfer", rplShelfXfer},
    {nullptr, nullptr},
    // clang-format on
};

// client is the far end of rpc and master the far end of paired, so a test speaks for both
// neighbours of the relaying server.
class DmRpcTest : public ::testing::Test {
protected:
    DmTempRoot root;
    RpcService service;
    std::unique_ptr<DmRpc> rpc;
    std::unique_ptr<Rpc> paired;
    std::unique_ptr<WirePeer> client, master;
    ViewMap archiveMap;

    // May be called again within a test: the old connections are replaced and the new DmRpc starts
    // its own counters. The ASSERTs return from Connect alone, not from the test that called it.
    void Connect(int cacheOnSubmit) {
        int a[2], b[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
        rpc = std::make_unique<DmRpc>(&service, cacheOnSubmit);
        rpc->Attach(std::make_unique<NetTcpTransport>(a[0], true));
        client = std::make_unique<WirePeer>(a[1]);
        paired = std::make_unique<Rpc>(&service);
        paired->Attach(std::make_unique<NetTcpTransport>(b[0], true));
        master = std::make_unique<WirePeer>(b[1]);
        archiveMap.Insert(StrRef("//depot/..."), StrRef((root.dir + "/depot/...").c_str()));
        rpc->SetPairedRpc(paired.get());
        rpc->SetArchiveMap(&archiveMap);
    }

    // The client sends one message and the connection serves it.
    Error Serve(const char *func, const WireVars &vars, const RpcFuncTable *table = DmRpc::CacheTable) {
        EXPECT_TRUE(client->Send(func, vars));
        RpcFuncTables tables;
        tables.Add(RpcBuiltinFuncs);
        tables.Add(table);
        rpc->DispatchOne(&tables);
        // Whatever the handler relayed is pushed out here, so that master can receive it before
        // the next message is served.
        paired->FlushTransport();
        // The error is copied before it is cleared; it would otherwise still be set at the next
        // Serve.
        Error e = *rpc->HandlerError();
        rpc->HandlerError()->Clear();
        return e;
    }

    // Stops after n names, so further messages go unnoticed. When fewer arrive, Receive runs into
    // its 2000 limit and the short list makes the caller's comparison fail instead of hanging. The
    // protocol message doesn't count towards n.
    std::vector<std::string> Relayed(size_t n) {
        std::vector<std::string> funcs;
        WireMsg m;
        while (funcs.size() < n && master->Receive(&m, 2000))
            if (m.func != "protocol") funcs.push_back(m.func);
        return funcs;
    }

    // The handle s ties the three messages to one file. Serve's errors are dropped here; callers
    // judge by the relayed names and the archived file.
    void Submit(const char *type, const std::string &data) {
        Serve("dm-LbrOpen", {{"depotName", "//depot/c.txt"},
                             {"depotRec", "//depot/c.txt"},
                             {"handle", "s"},
                             {"lbrType", type},
                             {"lbrRev", "1.1"}});
        Serve("lbr-WriteFile", {{"handle", "s"}, {"data", data}});
        Serve("dm-SubmitFile", {{"handle", "s"}});
    }
    std::string Cached() { return DmFileText(root.dir + "/depot/c.txt,d/1.1"); }
    bool CachedExists() { return DmFileExists(root.dir + "/depot/c.txt,d/1.1"); }
};

TEST_F(DmRpcTest, SubmittedFileIsRelayedAndCached) {
    Connect(1);
    Submit("1", "hello\n");
    EXPECT_EQ(Relayed(3), (std::vector<std::string>{"dm-LbrOpen", "lbr-WriteFile", "dm-SubmitFile"}));
    EXPECT_EQ(Cached(), "hello\n");
    EXPECT_EQ(rpc->CacheOpens(), 1);
}

// Both halves must still relay all three messages; just the local copy is left out. The second
// Connect builds a new DmRpc, so the closing CacheOpens of 0 speaks for type 8 alone, with caching
// switched on.
TEST_F(DmRpcTest, NothingIsCachedWhenSwitchedOffOrKeptByAScript) {
    Connect(0);
    Submit("1", "hello\n");
    EXPECT_EQ(Relayed(3).size(), 3u);
    EXPECT_FALSE(CachedExists());

    Connect(1);
    Submit("8", "hello\n");
    EXPECT_EQ(Relayed(3).size(), 3u);
    EXPECT_FALSE(CachedExists());
    EXPECT_EQ(rpc->CacheOpens(), 0);
}

TEST_F(DmRpcTest, KeywordsAreStoredContracted) {
    Connect(1);
    Submit("33", "$Id: //depot/c.txt#4 $ text\n");   // 0x21: full copy with keywords
    EXPECT_EQ(Cached(), "$Id$ text\n");
}

// A write for a handle that was never opened is relayed and is no error. The forsaken file had
// already taken data, so a partly written revision must not stay in the archive either.
TEST_F(DmRpcTest, UnknownHandlesAndForsakenFilesWriteNothing) {
    Connect(1);
    Error e = Serve("lbr-WriteFile", {{"handle", "never"}, {"data", "x"}});
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    Serve("dm-LbrOpen", {{"depotName", "//depot/c.txt"}, {"handle", "s"}, {"lbrType", "1"}, {"lbrRev", "1.1"}});
    Serve("lbr-WriteFile", {{"handle", "s"}, {"data", "partial"}});
    Serve("lbr-ForsakeFile", {{"handle", "s"}});
    EXPECT_EQ(Relayed(4),
              (std::vector<std::string>{"lbr-WriteFile", "dm-LbrOpen", "lbr-WriteFile", "lbr-ForsakeFile"}));
    EXPECT_FALSE(CachedExists());
    EXPECT_EQ(rpc->CacheForsakes(), 1);
}

// The two .. steps climb above the depot. The handler reports an error and opens nothing locally,
// yet the message has still gone to the master.
TEST_F(DmRpcTest, RelayedPathsMayNotLeaveTheirDepot) {
    Connect(1);
    Error e =
        Serve("dm-LbrOpen", {{"depotName", "//depot/../../x"}, {"handle", "s"}, {"lbrType", "1"}, {"lbrRev", "1.1"}});
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Relayed(1), (std::vector<std::string>{"dm-LbrOpen"}));
    EXPECT_EQ(rpc->CacheOpens(), 0);
}

// The digest covers the whole file, so ab and c must add up to the MD5 of abc. commit counts by
// being present, even with an empty value. After the save the connection has no receiving file
// left.
TEST_F(DmRpcTest, ReceivedArchiveIsCheckedInWhenItsDigestMatches) {
    Connect(1);
    const std::string path = root.dir + "/recv";
    const StrBuf digest(Md5("abc").c_str());
    rpc->StartReceive(new LbrBinary(StrRef(path.c_str()), StrRef("1.1")), &digest);
    EXPECT_FALSE(Serve("dmr-FileFetch", {{"data", "ab"}}, receiveTable).Test());
    EXPECT_FALSE(Serve("dmr-FileFetch", {{"data", "c"}}, receiveTable).Test());
    Error e = Serve("dmr-FileSave", {{"commit", ""}}, receiveTable);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(rpc->ReceivedCount(), 1);
    EXPECT_EQ(DmFileText(path + ",d/1.1"), "abc");
    EXPECT_EQ(rpc->ReceivingLbr(), nullptr);
}

// abd is as long as abc, so the digest is what tells them apart. The message names the announced
// digest first and the computed one second.
TEST_F(DmRpcTest, ReceivedArchiveWithAnotherDigestIsRefused) {
    Connect(1);
    const std::string path = root.dir + "/recv";
    const StrBuf digest(Md5("abc").c_str());
    rpc->StartReceive(new LbrBinary(StrRef(path.c_str()), StrRef("1.1")), &digest);
    Serve("dmr-FileFetch", {{"data", "abd"}}, receiveTable);
    Error e = Serve("dmr-FileSave", {{"commit", ""}}, receiveTable);
    EXPECT_NE(ErrorText(e).find("corrupted during transfer " + Md5("abc") + " vs " + Md5("abd")), std::string::npos)
        << ErrorText(e);
    EXPECT_EQ(rpc->ReceivedCount(), 0);
    EXPECT_FALSE(DmFileExists(path + ",d/1.1"));
}

// Without commit the save is no error, but the chunk already received must not become revision
// 1.1. The null digest means there is nothing to compare with.
TEST_F(DmRpcTest, SaveWithoutCommitAbandonsTheFile) {
    Connect(1);
    const std::string path = root.dir + "/recv";
    rpc->StartReceive(new LbrBinary(StrRef(path.c_str()), StrRef("1.1")), nullptr);
    Serve("dmr-FileFetch", {{"data", "abc"}}, receiveTable);
    EXPECT_FALSE(Serve("dmr-FileSave", {}, receiveTable).Test());
    EXPECT_EQ(rpc->ReceivedCount(), 0);
    EXPECT_FALSE(DmFileExists(path + ",d/1.1"));
}

TEST_F(DmRpcTest, ChunkWithoutAReceiverBreaksTheOrder) {
    Connect(1);
    Error e = Serve("dmr-FileFetch", {{"data", "abc"}}, receiveTable);
    EXPECT_EQ(ErrorText(e), "Rpc: partner violated message ordering rules for dmr-FileFetch.");
}

// Chunks are joined in order of arrival with nothing put between them; the newlines are part of
// the data sent.
TEST_F(DmRpcTest, ShelfJournalTextIsCollected) {
    Connect(1);
    Serve("rpl-ShelfXfer", {{"data", "@pv@ 1 @db.x@\n"}}, receiveTable);
    Serve("rpl-ShelfXfer", {{"data", "@pv@ 2 @db.y@\n"}}, receiveTable);
    EXPECT_STREQ(rpc->ShelfData().Text(), "@pv@ 1 @db.x@\n@pv@ 2 @db.y@\n");
}

}   // namespace
