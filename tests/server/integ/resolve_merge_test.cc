// "resolve" of content through q9d and the test client: a three-way merge
// asks for the workspace file, merges on the server and streams the result
// back; the bytes the client keeps are those of GNU diff3 and RCS merge of
// the same three files, and the confirmation records the how.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/server/integ/resolve_helper.h"

using kit::RunResult;

namespace {

struct MergeOracle {
    ScratchDir dir{"q9oracle"};
    // diff3 -m yours base theirs; its exit status (1: conflicts).
    int Diff3(const std::string &yours, const std::string &base, const std::string &theirs, std::string *out) {
        dir.Write("y", yours);
        dir.Write("b", base);
        dir.Write("t", theirs);
        return RunShell("diff3 -m " + dir.Path("y") + " " + dir.Path("b") + " " + dir.Path("t"), out);
    }
    std::string RcsMerge() {
        return ShellOutput("merge -q -p " + dir.Path("y") + " " + dir.Path("b") + " " + dir.Path("t"));
    }
};

TEST_F(ResolveServer, AMergeIsTheOneDiff3AndRcsMakeAndRecordsMergeFrom) {
    const std::string base = Lines(12);
    Branch({{"f", base}});
    Edit({{"main/f", Lines(12, {{3, "theirs3"}})}});
    Edit({{"rel/f", Lines(12, {{9, "yours9"}})}});
    Integrate();
    const std::string yours = ws.Read("rel/f");

    RunResult r = c.Run("user-resolve", {}, {"-am", "rel/f"});
    Ok(r);
    const WireMsg *send = r.Find("client-SendFile");
    ASSERT_NE(send, nullptr) << r.Describe();
    EXPECT_EQ(Val(*send, "open"), "lbr-OpenMerge");
    EXPECT_EQ(Val(*send, "confirm"), "lbr-MergeFile3");
    EXPECT_EQ(Val(*send, "mergeAuto"), "auto");
    EXPECT_GT(r.Count("client-OpenMerge3"), 0);
    EXPECT_GT(r.Count("client-WriteMerge"), 0);
    ASSERT_EQ(r.Count("client-CloseMerge"), 1);

    MergeOracle oracle;
    std::string expected;
    ASSERT_EQ(oracle.Diff3(yours, base, PrintBytes("//depot/main/f#2"), &expected), 0);
    EXPECT_EQ(ws.Read("rel/f"), expected);
    EXPECT_EQ(oracle.RcsMerge(), expected);

    bool confirmed = false;
    for (const WireMsg &m : r.sent)
        if (m.func == "dm-ResolvedFile") {
            confirmed = true;
            EXPECT_EQ(Val(m, "confirm2"), "server-ResolvedContent");
            EXPECT_EQ(Val(m, "mergeHow"), "merged");
        }
    EXPECT_TRUE(confirmed) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f - merge from //depot/main/f")) << r.AllText();
    DmrResolve row = ResolveRow("//t-ws/rel/f");
    EXPECT_EQ(row.RShow, 0);
    EXPECT_EQ(row.RSstate & 3, 2);
    // Settled: nothing is left to resolve.
    r = c.Run("user-resolve", {}, {"-am", "rel/f"});
    EXPECT_TRUE(r.HasMessage("no file(s) to resolve.")) << r.Describe();
}

// Generated line edits on both sides of one base: where diff3 merges
// cleanly the server's merge gives its bytes (and RCS merge's); where it
// finds a conflict, -am skips the file and -af writes it with markers.
TEST_F(ResolveServer, AMergeTableAgreesWithDiff3) {
    constexpr int Files = 200, Length = 14;
    std::mt19937 rng(7177);
    struct Case {
        std::string name, base, theirs, yours;
    };
    std::vector<Case> cases;
    auto edits = [&](const char *tag) {
        std::vector<std::pair<int, std::string>> e;
        const int n = 1 + (int)(rng() % 3);
        for (int i = 0; i < n; i++) {
            const int at = 1 + (int)(rng() % Length);
            e.push_back({at, std::string(tag) + std::to_string(at) + "." + std::to_string(i)});
        }
        return e;
    };
    std::vector<std::pair<std::string, std::string>> files, mainEdits, relEdits;
    for (int i = 0; i < Files; i++) {
        Case k;
        k.name = "m" + std::to_string(i);
        k.base = Lines(Length);
        k.theirs = Lines(Length, edits("T"));
        k.yours = Lines(Length, edits("Y"));
        files.push_back({k.name, k.base});
        mainEdits.push_back({"main/" + k.name, k.theirs});
        relEdits.push_back({"rel/" + k.name, k.yours});
        cases.push_back(k);
    }
    Branch(files);
    Edit(mainEdits);
    Edit(relEdits);
    Integrate();

    RunResult r = c.Run("user-resolve", {}, {"-am", "//t-ws/rel/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    MergeOracle oracle;
    int clean = 0, conflicts = 0;
    for (const Case &k : cases) {
        std::string expected;
        const int status = oracle.Diff3(k.yours, k.base, k.theirs, &expected);
        ASSERT_TRUE(status == 0 || status == 1) << k.name;
        const std::string target = "//t-ws/rel/" + k.name;
        if (status == 0) {
            clean++;
            EXPECT_EQ(ws.Read("rel/" + k.name), expected) << k.name;
            EXPECT_EQ(oracle.RcsMerge(), expected) << k.name;
            EXPECT_EQ(ResolveRow(target).RSstate & 3, 2) << k.name;
        } else {
            conflicts++;
            EXPECT_TRUE(r.HasMessage(target + " - resolve skipped.")) << k.name;
            EXPECT_EQ(ws.Read("rel/" + k.name), k.yours) << k.name;
            EXPECT_EQ(ResolveRow(target).RSstate & 3, 1) << k.name;
        }
    }
    EXPECT_GT(clean, 20);
    EXPECT_GT(conflicts, 20);

    r = c.Run("user-resolve", {}, {"-af", "//t-ws/rel/..."});
    Ok(r);
    for (const Case &k : cases) {
        std::string expected;
        if (oracle.Diff3(k.yours, k.base, k.theirs, &expected) != 1) continue;
        const std::string got = ws.Read("rel/" + k.name);
        EXPECT_NE(got.find(">>>> ORIGINAL"), std::string::npos) << k.name << "\n" << got;
        EXPECT_EQ(ResolveRow("//t-ws/rel/" + k.name).RSstate & 3, 2) << k.name;
    }
}

}   // namespace
