// print of a revision whose archive content was damaged at rest: the
// server checks the content against the revision's digest and reports
// the archive as damaged (to the client and the log) instead of sending
// other bytes; "lbr.verify.out" set to 0 switches the check off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "tests/server/form_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct DamageCase {
    const char *name;
    const char *file, *type;
    // The archive file under the root, and the text in it whose first
    // byte is changed.
    const char *archive, *marker;
    std::vector<int> damaged;   // the revisions that no longer print
    bool diffed;                // describe -du of the head's change diffs it
};

struct PrintDamaged : FormServer, ::testing::WithParamInterface<DamageCase> {
    ScratchDir ws{"q9ws"};

    std::string Content(int rev) { return "first line\nrevision " + std::to_string(rev) + "\nlast line\n"; }

    RunResult Print(TestClient &cl, int rev) {
        return cl.Run("user-print", {}, {"-q", std::string("//depot/") + GetParam().file + "#" + std::to_string(rev)});
    }
    static std::string Printed(const RunResult &r) {
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all + r.binary;
    }
};

TEST_P(PrintDamaged, DamagedArchiveIsReportedNotPrinted) {
    const DamageCase &k = GetParam();
    c.SetWorkspace(ws.Dir());
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
    const int revs = 5;
    for (int rev = 1; rev <= revs; rev++) {
        if (rev == 1) {
            ws.Write(k.file, Content(rev));
            ASSERT_TRUE(c.Run("user-add", {}, {"-t", k.type, k.file}).Released());
        } else {
            chmod(ws.Path(k.file).c_str(), 0644);
            ASSERT_TRUE(c.Run("user-edit", {}, {k.file}).Released());
            ws.Write(k.file, Content(rev));
        }
        RunResult s = c.Run("user-submit", {}, {"-d", "rev " + std::to_string(rev)});
        ASSERT_NE(s.AllText().find("submitted."), std::string::npos) << s.AllText();
    }
    for (int rev = 1; rev <= revs; rev++) ASSERT_EQ(Printed(Print(c, rev)), Content(rev)) << rev;

    // One byte of the stored content changes.
    std::string path = root.Path(k.archive);
    std::string bytes = ReadFileBytes(path);
    size_t at = bytes.find(k.marker);
    ASSERT_NE(at, std::string::npos) << bytes;
    bytes[at] = 'F';
    ASSERT_TRUE(WriteFileBytes(path, bytes));

    for (int rev = 1; rev <= revs; rev++) {
        RunResult r = Print(c, rev);
        ASSERT_TRUE(r.Released()) << r.Describe();
        bool damaged = std::find(k.damaged.begin(), k.damaged.end(), rev) != k.damaged.end();
        if (damaged) {
            EXPECT_NE(r.AllText().find("is damaged"), std::string::npos) << rev << ": " << r.AllText();
            EXPECT_EQ(Printed(r), "") << rev;
        } else {
            EXPECT_EQ(Printed(r), Content(rev)) << rev << ": " << r.AllText();
        }
    }
    EXPECT_NE(root.Read("log").find("is damaged"), std::string::npos) << root.Read("log");
    if (k.diffed) {
        // The change's diff reads both revisions whole.
        RunResult d = c.Run("user-describe", {}, {"-du", std::to_string(revs)});
        ASSERT_TRUE(d.Released()) << d.Describe();
        EXPECT_NE(d.AllText().find("is damaged"), std::string::npos) << d.AllText();
        EXPECT_EQ(d.AllText().find("revision 5"), std::string::npos) << d.AllText();
    }

    // Switched off, the stored bytes go out as they are.
    Config("any", "lbr.verify.out", "0");
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetVar("client", "t-ws");
    RunResult r = Print(other, k.damaged.front());
    EXPECT_EQ(r.AllText().find("is damaged"), std::string::npos) << r.AllText();
    EXPECT_NE(Printed(r), Content(k.damaged.front()));
    EXPECT_NE(Printed(r), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintDamaged,
    ::testing::Values(
        // The head's text is whole in the RCS file; the older revisions
        // are built from it.
        DamageCase{"RcsHeadText", "a.txt", "text", "depot/a.txt,v", "first line\nrevision 5", {1, 2, 3, 4, 5}, true},
        // Each revision of a full-file type is a file of its own.
        DamageCase{"FullFileCopy", "b.bin", "binary+F", "depot/b.bin,d/1.4", "first line", {4}, false}),
    [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

}   // namespace
