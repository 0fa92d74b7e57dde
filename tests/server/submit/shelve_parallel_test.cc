// shelve through transmit connections on a listening q9d: the files go to
// the server on the extra connections and make the same shelf as a shelve
// over the command's own connection.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "tests/server/parallel_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// Shelves the same twenty files twice, first with --parallel and then over one connection, and
// requires both shelves to match in rows and in archive bytes. SetUp opens the files in change 1;
// the test keeps a Snapshot and copies of the archives, deletes the shelf and shelves again. S
// takes the text by its length, so packed rows containing zero bytes are compared whole.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct ShelveParallelTest : ParallelServer {
    ScratchDir ws1{"q9ws1"};
    TestClient c1;
    std::vector<std::string> names;

    void SetUp() override {
        ParallelServer::SetUp();
        if (HasFatalFailure()) return;
        Join(c1, ws1, "t-one");
        if (HasFatalFailure()) return;
        c1.QueueForm("Change: new\nClient: t-one\nUser: tester\nStatus: new\nDescription:\n\tshelf\n");
        // The -i form is the one queued just above, so QueueForm has to come first. The scripts
        // below rely on the new change being number 1.
        ASSERT_TRUE(c1.Run("user-change", {}, {"-i"}).HasMessage("Change 1 created."));
        for (int i = 0; i < 20; i++) {
            std::string name = "f" + std::to_string(i) + ".txt";
            // Sizes grow with i, from no filler in f0.txt to 19 * 300 = 5700 characters in
            // f19.txt, and each file names itself, so swapped or cut content would show up.
            ws1.Write(name, "content of " + name + "\n" + std::string((size_t)i * 300, 'x') + "\n");
            names.push_back(name);
        }
        std::vector<std::string> args = {"-c", "1"};
        args.insert(args.end(), names.begin(), names.end());
        RunResult a = c1.Run("user-add", {}, args);
        ASSERT_TRUE(a.clientErrors.empty()) << a.Describe();
    }

    // The shelf's rows as text, but for dates.
    std::string Snapshot() {
        std::string out;
        for (DmrWorking w : Rows<DmrWorking>(TBL_WORKINGX)) {
            // The two shelves are made at different times, so the time fields are cleared before
            // packing. Any other difference in a row still shows.
            w.WOmodtime = 0;
            StrBuf packed;
            GetSchemas().working->Pack(&w, packed);
            out += S(packed) + "\n";
        }
        for (DmrRev r : Rows<DmrRev>(TBL_REVSH)) {
            r.REdate = r.REmodtime = 0;
            StrBuf packed;
            GetSchemas().rev->Pack(&r, packed);
            out += S(packed) + "\n";
        }
        return out;
    }
};

TEST_F(ShelveParallelTest, SameShelfAsASerialShelve) {
    RunResult p = c1.Run("user-shelve", {}, {"-c", "1", "--parallel", "threads=2,min=2"});
    ASSERT_TRUE(p.Released()) << p.Describe();
    ASSERT_TRUE(p.HasMessage("Change 1 files shelved.")) << p.AllText();
    ASSERT_EQ(p.Count("client-ReceiveFiles"), 1) << p.Describe();
    const WireMsg &rf = *p.Find("client-ReceiveFiles");
    EXPECT_EQ(Val(rf, "handle"), "shelve");
    EXPECT_EQ(Val(rf, "peer"), "2");
    // The command's own connection must carry no file; they are counted on the transmit
    // connections below.
    EXPECT_EQ(p.Count("client-SendFile"), 0) << p.Describe();
    size_t sent = 0;
    for (const RunResult &t : c1.Transmits()) {
        EXPECT_TRUE(t.Released()) << t.Describe();
        sent += (size_t)t.Count("client-SendFile");
        // Find returns null past the last match, which ends the loop. Every file sent must name
        // the shelve's own open handler.
        for (int i = 0; const WireMsg *m = t.Find("client-SendFile", i); i++)
            EXPECT_EQ(Val(*m, "open"), "dm-ShelveOpen");
    }
    // The sum over all connections is 20, so no file was left out or sent twice, however they were
    // shared out.
    EXPECT_EQ(sent, names.size());
    // The list of files to send must be used up once the shelve is done.
    EXPECT_TRUE(Rows<DmrSendQ>(TBL_SENDQ).empty());
    std::string parallel = Snapshot();
    ScratchDir kept{"q9kept"};
    // Copies are taken now because deleting the shelf and shelving again rewrites the same paths.
    // The 1.1 in the name ends in the change number.
    for (const std::string &n : names)
        ASSERT_EQ(RunShell("cp '" + root.Path("depot/" + n) + ",d/1.1.gz' '" + kept.Path(n) + "'"), 0) << n;

    // Deleting the shelf leaves the files open in change 1, so the serial shelve starts from the
    // same work.
    ASSERT_TRUE(c1.Run("user-shelve", {}, {"-c", "1", "-d"}).HasMessage("Shelved change 1 deleted."));
    RunResult s = c1.Run("user-shelve", {}, {"-c", "1"});
    ASSERT_TRUE(s.HasMessage("Change 1 files shelved.")) << s.AllText();
    EXPECT_EQ(s.Count("client-ReceiveFiles"), 0);
    EXPECT_EQ(s.Count("client-SendFile"), (int)names.size());
    EXPECT_EQ(Snapshot(), parallel);
    for (const std::string &n : names)
        EXPECT_EQ(RunShell("cmp '" + root.Path("depot/" + n) + ",d/1.1.gz' '" + kept.Path(n) + "'"), 0) << n;
}

}   // namespace
