// File delivery to a client workspace through the request handler: the
// variables of each delivered file per client options, file type and
// client level; the open/write/close run with its commit mark; compressed
// delivery; keyword expansion on the way out; deleting workspace files.
#include <gtest/gtest.h>

#include <zlib.h>
#include <memory>
#include <string>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "support/charset.h"
#include "support/tunables.h"
#include "tests/server/delivery_helper.h"

namespace {

using kit::RunResult;
using kit::TestClient;

// Runs delivery commands on a test server and checks two things: the messages the client received
// and the files left in its workspace. Revisions, client options and settings are put on the
// server first, then a client is served, runs one command and ends, and the server finishes before
// results are read. The audit and charset tests follow the same order with a server of their own,
// reading the audit log or the variables of the open messages.
constexpr int Text = 0x0, Binary = 0x10000, Utf8 = 0x1040000, Utf16 = 0x1080000;
// These values are combined with a base type and with modifier bits from the cases below:
// compressed binary is 0x10000 | 0x3 = 0x10003.
constexpr int Full = 0x1, Compressed = 0x3;
constexpr int OptModtime = 0x01, OptAllwrite = 0x04, OptRmdir = 0x40;

// Gives "<absent>" for a missing variable, which keeps it distinct from one that is present and
// empty. A null message gives the same text, so a message that was not found shows up as a failed
// comparison instead of a crash.
std::string Var(const WireMsg *m, const char *name) {
    const std::string *v = m ? m->Get(name) : nullptr;
    return v ? *v : std::string("<absent>");
}

class DeliveryTest : public ::testing::Test {
protected:
    DeliveryServer server;
    // Outlives Send so that a test can look into the workspace afterwards. The next Send replaces
    // it, and the earlier workspace goes with it.
    std::unique_ptr<TestClient> client;

    // One connection per call, with a fresh client.
    RunResult Send(const std::vector<std::string> &args, const WireVars &vars = {}, int level = 83) {
        client = std::make_unique<TestClient>();
        client->SetLevel(level);
        server.Serve(*client);
        RunResult r = client->Run("user-testsend", vars, args);
        client->End();
        server.Finish();
        return r;
    }
};

TEST_F(DeliveryTest, OpenFileVariablesFollowOptionsTypeAndLevel) {
    struct Case {
        const char *what;
        int options;
        int type;
        int level;
        // Turning verification on does not guarantee a digest. The rows with keywords and with
        // utf8 at level 78 send none: there the delivered bytes can differ from the stored ones,
        // through expansion or an added byte order mark.
        bool verify;   // lbr.verify.out
        const char *perms;
        // In these rows it is true exactly where perms is "ro"; the two writable cases send no
        // "noclobber".
        bool noclobber;
        bool time;
        bool digest;
        // Expected "type" variable. It depends on the client level as well as the file type: utf16
        // is "800" at level 60 and "O00" at 61, and utf8 changes from "000" at 78 to "K00" at 79.
        const char *code;
    } cases[] = {
        // clang-format off
        {"plain text", 0, Text | Full, 83, false, "ro", true, false, false, "000"},
        {"allwrite never protects", OptAllwrite, Text | Full, 83, false, "rw", false, false, false, "000"},
        {"+w is writable", 0, Text | Full | 0x100000, 83, false, "rw", false, false, false, "000"},
        {"+m keeps the time", 0, Text | Full | 0x200000, 83, false, "ro", true, true, false, "000"},
        {"modtime option", OptModtime, Text | Full, 83, false, "ro", true, true, false, "000"},
        {"verified digest", 0, Text | Full, 83, true, "ro", true, false, true, "000"},
        {"no digest with keywords", 0, Text | Full | 0x20, 83, true, "ro", true, false, false, "000"},
        {"binary", 0, Binary | Full, 83, true, "ro", true, false, true, "100"},
        {"executable binary", 0, Binary | Full | 0x20000, 83, false, "ro", true, false, false, "300"},
        {"utf16 at 60 is unicode", 0, Utf16 | Full, 60, false, "ro", true, false, false, "800"},
        {"utf16 at 61", 0, Utf16 | Full, 61, false, "ro", true, false, false, "O00"},
        {"utf8 at 78 is text, no digest", 0, Utf8 | Full, 78, true, "ro", true, false, false, "000"},
        {"utf8 at 79", 0, Utf8 | Full, 79, true, "ro", true, false, true, "K00"},
        // clang-format on
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.SetConfig("lbr.verify.out", c.verify ? "1" : "0");
        server.SetClientOptions(c.options);
        // A new name for each case, f1, f2 and so on, keeps revisions of earlier cases out of the
        // result.
        std::string file = "//depot/f" + std::to_string(++n);
        server.AddRevision(file, 1, c.type, "line one\nline two\n");
        RunResult r = Send({file + "#1"}, {{"checkType", std::to_string(c.type)}}, c.level);
        ASSERT_TRUE(r.Released()) << r.Describe();
        const WireMsg *open = r.Find("client-OpenFile");
        ASSERT_NE(open, nullptr) << r.Describe();
        EXPECT_EQ(Var(open, "path"), "f" + std::to_string(n));
        EXPECT_EQ(Var(open, "perms"), c.perms);
        // These variables act as flags, so only their presence is compared, not their value.
        EXPECT_EQ(open->Get("noclobber") != nullptr, c.noclobber);
        EXPECT_EQ(open->Get("time") != nullptr, c.time);
        if (c.time) { EXPECT_EQ(Var(open, "time"), "1690000001"); }
        EXPECT_EQ(open->Get("digest") != nullptr, c.digest);
        EXPECT_EQ(Var(open, "type"), c.code);
        EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
        // Older clients get UTF-8 files with a byte order mark.
        const char *mark = (c.type & 0x010d0000) == Utf8 && c.level <= 78 ? "\xEF\xBB\xBF" : "";
        // For the utf8 rows, the file at level 78 is three bytes longer than the stored content,
        // and at 79 it is identical.
        EXPECT_EQ(client->Ws()->Get("f" + std::to_string(n)), std::string(mark) + "line one\nline two\n");
    }
}

TEST_F(DeliveryTest, ContentStreamsInChunksAndClosesWithCommit) {
    std::string big;
    for (int i = 0; big.size() < 300000; i++) big += "line " + std::to_string(i) + "\n";
    server.AddRevision("//depot/big", 1, Text | Full, big);
    server.AddRevision("//depot/empty", 1, Text | Full, "");
    RunResult r = Send({"//depot/big#1", "//depot/empty#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    EXPECT_EQ(client->Ws()->Get("big"), big);

    // The big file: open, several writes, close with commit; the empty
    // one: open, no write, close with commit and an empty "data".
    std::vector<std::string> h0, h1;
    for (const WireMsg &m : r.received) {
        const std::string *h = m.Get("handle");
        // Compare returns 0 on a match, so anything not starting with "client-" is skipped, as are
        // messages without a handle. With two files in the command, a handle other than "h0"
        // belongs to the second.
        if (!h || m.func.compare(0, 7, "client-")) continue;
        (*h == "h0" ? h0 : h1).push_back(m.func);
    }
    // Four messages are the least that prove streaming: an open, two writes and a close.
    ASSERT_GE(h0.size(), 4u);
    EXPECT_EQ(h0.front(), "client-OpenFile");
    EXPECT_EQ(h0.back(), "client-CloseFile");
    for (size_t i = 1; i + 1 < h0.size(); i++) EXPECT_EQ(h0[i], "client-WriteFile");
    EXPECT_EQ(h1, (std::vector<std::string>{"client-OpenFile", "client-CloseFile"}));
    // The index counts from 0, so this is the second close, the one of the empty file.
    const WireMsg *close = r.Find("client-CloseFile", 1);
    ASSERT_NE(close, nullptr);
    EXPECT_NE(close->Get("commit"), nullptr);
    // Presence is checked before the value, because an empty "data" and a missing one are
    // different results and the next line dereferences the pointer.
    ASSERT_NE(close->Get("data"), nullptr);
    EXPECT_EQ(*close->Get("data"), "");
    EXPECT_TRUE(client->Ws()->Exists("empty"));
}

TEST_F(DeliveryTest, BinaryCompressedTravelsCompressedFromLevelFiftySeven) {
    std::string content;
    // As 7 is odd, the bytes run through all 256 values before repeating, zero and line ends
    // included. The repetition makes the content compressible, and it starts with 0x00 0x07, so it
    // cannot be taken for gzip data.
    for (int i = 0; i < 5000; i++) content += (char)(i * 7);
    server.AddRevision("//depot/bin", 1, Binary | Compressed, content);
    for (int level : {56, 57}) {
        SCOPED_TRACE(level);
        RunResult r = Send({"//depot/bin#1"}, {{"compressed", "1"}}, level);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
        const WireMsg *open = r.Find("client-OpenFile");
        // The last character of the code tells the client that the data is compressed.
        EXPECT_EQ(Var(open, "type"), level == 56 ? "100" : "101");
        const WireMsg *write = r.Find("client-WriteFile");
        ASSERT_NE(write, nullptr);
        const std::string &data = *write->Get("data");
        // A gzip stream begins with 0x1f 0x8b. The casts matter where char is signed, since 0x8b
        // would otherwise compare as a negative number.
        const bool gzip = data.size() > 2 && (unsigned char)data[0] == 0x1f && (unsigned char)data[1] == 0x8b;
        EXPECT_EQ(gzip, level == 57);
        // The workspace file is the same at both levels, so the level 57 client has unpacked what
        // it received.
        EXPECT_EQ(client->Ws()->Get("bin"), content);
    }
}

TEST_F(DeliveryTest, KeywordsAreExpandedOnTheWayOut) {
    // Supplies the values behind $Author$ and $Change$ in the first file.
    server.AddChange(1, "alice");
    server.AddRevision("//depot/k", 3, Text | Full | 0x20, "$Id$ by $Author$ in $Change$\n$Date$\n");
    // With 0x10 in place of 0x20 only some keywords are expanded: $Id$ is filled in, while $Date$
    // stays as it was stored.
    server.AddRevision("//depot/ko", 2, Text | Full | 0x10, "$Id$\n$Date$\n");
    server.AddRevision("//depot/a$b", 1, Text | Full | 0x20, "$File$\n");
    RunResult r = Send({"//depot/k#3", "//depot/ko#2", "//depot/a$b#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    // The expected text is 54 characters long, which cuts the comparison off before the line with
    // the expanded date.
    EXPECT_EQ(client->Ws()->Get("k").substr(0, 54), "$Id: //depot/k#3 $ by $Author: alice $ in $Change: 1 $");
    EXPECT_EQ(client->Ws()->Get("ko"), "$Id: //depot/ko#2 $\n$Date$\n");
    // The dollar sign in the path is sent as a character entity, because a bare one would look
    // like the end of the keyword.
    EXPECT_EQ(client->Ws()->Get("a$b"), "$File: //depot/a&#36;b $\n");
}

TEST_F(DeliveryTest, DeleteFileRemovesTheWorkspaceFile) {
    server.SetClientOptions(OptRmdir);
    // Send cannot be used here: it creates its own client, and the file must be in the workspace
    // before the command runs.
    client = std::make_unique<TestClient>();
    server.Serve(*client);
    // Mode 0444 makes the file read-only, as a delivered file without write access would be; the
    // delete has to succeed all the same.
    client->Ws()->Put("sub/gone.c", "x", 0444);
    RunResult r = client->Run("user-testdelete", {{"type", "0"}}, {"sub/gone.c"});
    client->End();
    server.Finish();
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *del = r.Find("client-DeleteFile");
    ASSERT_NE(del, nullptr) << r.Describe();
    EXPECT_EQ(Var(del, "path"), "sub/gone.c");
    EXPECT_EQ(Var(del, "handle"), "d");
    EXPECT_NE(del->Get("rmdir"), nullptr);
    EXPECT_NE(del->Get("noclobber"), nullptr);
    EXPECT_EQ(Var(del, "type"), "000");
    EXPECT_FALSE(client->Ws()->Exists("sub/gone.c"));
}

}   // namespace

namespace {

TEST(DeliveryAudit, EveryArchiveReadIsAuditedWithItsAccessWord) {
    DeliveryServer server;
    server.SetConfig("Q9AUDIT", "audit.log");
    server.AddRevision("//depot/a.c", 2, 0x1, "x\n");
    TestClient c;
    server.Serve(c);
    // The access value 8 is what appears in the log as the word "print".
    RunResult r = c.Run("user-testsend", {{"access", "8"}}, {"//depot/a.c#2"});
    c.End();
    server.Finish();
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Read only after Finish, when the server is done with the connection.
    const std::string log = ReadFileBytes(server.Root() + "/audit.log");
    // "date user@client host word file#rev"
    EXPECT_NE(log.find(" tester@t-ws "), std::string::npos) << log;
    // The space in front and the line end behind pin the access word as a whole field and the
    // revision as the end of the entry.
    EXPECT_NE(log.find(" print //depot/a.c#2\n"), std::string::npos) << log;
}

}   // namespace

namespace {

TEST(DeliveryCharset, FileCharsetTravelsWhenSwitchedOn) {
    DeliveryServer server;
    // Valid charset numbers end at Count() - 1, so the loop below covers an ordinary number, the
    // highest valid one and the first beyond the range.
    const int last = CharSetApi::Count() - 1;
    for (int cs : {5, last, last + 1}) {
        DmrRev r = server.AddRevision("//depot/cs" + std::to_string(cs), 1, 0x1, "x\n");
        // The charset sits in the top byte of this field: 5 becomes 0x05000000. As r is a local
        // copy, the change counts only once PutRev has written the row back.
        r.REalazy = cs << 24;
        Error e;
        server.Db().PutRev(r, 0, 0, &e);
    }
    for (const char *on : {"0", "1"}) {
        SCOPED_TRACE(on);
        server.SetConfig("server.filecharset", on);
        TestClient c;
        server.Serve(c);
        RunResult r = c.Run("user-testsend", {},
                            {"//depot/cs5#1", "//depot/cs" + std::to_string(last) + "#1",
                             "//depot/cs" + std::to_string(last + 1) + "#1"});
        c.End();
        server.Finish();
        ASSERT_EQ(r.Count("client-OpenFile"), 3) << r.Describe();
        const bool enabled = std::string(on) == "1";
        EXPECT_EQ(Var(r.Find("client-OpenFile", 0), "charset"), enabled ? "5" : "<absent>");
        EXPECT_EQ(Var(r.Find("client-OpenFile", 1), "charset"), enabled ? std::to_string(last) : "<absent>");
        // A number outside the range is left out even with the setting on, and the file itself is
        // still delivered.
        EXPECT_EQ(Var(r.Find("client-OpenFile", 2), "charset"), "<absent>");
    }
}

}   // namespace
