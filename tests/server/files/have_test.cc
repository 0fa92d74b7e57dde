// "have" through q9d: the text and tagged forms of the have list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/tablerows.h"
#include "tests/server/files_helper.h"
#include "tests/server/open_helper.h"

using kit::RunResult;

namespace {

// Compares the have command's output with rows placed straight in the tables, as plain text and as
// tagged records, then checks that it waits for a lock. The listing test seeds have rows for two
// workspaces and expects those of the client's own workspace. The lock test submits a real file,
// holds the client's entity lock exclusively and runs have from a second client on its own thread.
// The lock must be taken before that thread starts and released before it is joined.
TEST_F(OpenTest, HaveListing) {
    PutRev("a.txt", 1, ActAdd);
    PutRev("a.txt", 2, ActEdit);
    PutHave("t-ws", "a.txt", 2);
    PutRev("z.txt", 1, ActAdd);
    // Have revision 0 is listed as "none", in the text line and in the haveRev field alike.
    PutHave("t-ws", "z.txt", 0);
    DmrHave timed = kit::HaveRow("//t-ws/t.txt", "//depot/t.txt", 1);
    // This row carries a sync time, so records[1] has a syncTime field while records[0], for
    // a.txt, has none.
    timed.HAtime = 1700000000;
    Put(TBL_HAVE, timed);
    PutHave("ws2", "b.txt", 1);   // another workspace's row

    RunResult r = c.Run("user-have", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> got;
    for (const auto &m : r.messages) got.push_back(m.Text());
    // Comparing the whole vector also checks the order, since t.txt was put after z.txt but is
    // listed before it, and a row of ws2 would show up as a fourth line.
    EXPECT_EQ(
        got, (std::vector<std::string>{"//depot/a.txt#2 - " + ws.Path("a.txt"), "//depot/t.txt#1 - " + ws.Path("t.txt"),
                                       "//depot/z.txt#none - " + ws.Path("z.txt")}))
        << r.AllText();

    r = c.Run("user-have", {{"tag", ""}}, {});
    ASSERT_EQ(r.records.size(), 3u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("haveRev"), "2");
    EXPECT_EQ(r.records[0].Value("path"), ws.Path("a.txt"));
    EXPECT_EQ(r.records[0].Get("syncTime"), nullptr);
    EXPECT_EQ(r.records[1].Value("syncTime"), "1700000000");
    EXPECT_EQ(r.records[2].Value("haveRev"), "none");

    // A revision specifier is refused for its argument only.
    r = c.Run("user-have", {}, {"a.txt#1", "a.txt"});
    EXPECT_TRUE(r.HasMessage("A revision specification (# or @) cannot be used here.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#2 - " + ws.Path("a.txt"))) << r.AllText();

    r = c.Run("user-have", {}, {"nothing.txt"});
    EXPECT_TRUE(r.HasMessage("nothing.txt - file(s) not on client.")) << r.AllText();
}

// The have list is read under the client's shared entity lock: while
// another process holds it exclusively (as a sync of the client would),
// have waits.
struct HaveLocks : ReportServer {};

TEST_F(HaveLocks, WaitsForTheClientEntityLock) {
    ws.Write("a.c", "one\n");
    Ok(c.Run("user-add", {}, {"a.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "first"}));
    kit::TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetWorkspace(ws.Dir());
    other.SetVar("client", "t-ws");
    LockHolder holder;
    HoldLock(holder, "clientEntity", "t-ws");
    // The flag is atomic because both threads use it while the reader runs; the plain result is
    // read only after the join.
    std::atomic<bool> done{false};
    RunResult got;
    std::thread reader([&] {
        got = other.Run("user-have", {}, {});
        done = true;
    });
    // A have that did not wait would normally finish within these 400 milliseconds and set the
    // flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done);
    // Joining first would hang, as the reader cannot end while the lock is held.
    holder.Release();
    reader.join();
    EXPECT_TRUE(got.HasMessage("//depot/a.c#1 - " + ws.Path("a.c"))) << got.Describe();
}

}   // namespace
