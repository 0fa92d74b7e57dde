// resolved on a graph workspace through q9d: its finished resolves
// (db.resolveg rows of state 2) as lines with the blob id resolved to, or
// as tagged records; a pending one is not listed, and none gives the empty
// message. The rows are never read as ordinary resolve rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/graph_two_workspaces_helper.h"

using namespace kit;

namespace {

struct GraphResolved : GraphTwoWorkspaces {
    void Put(const char *to, int state, unsigned char fill) {
        DmrResolveG r;
        r.RStfile.Set(to);
        r.RSffile.Set("//repo/a/a.txt");
        memset(r.RSwantsha, fill, sizeof r.RSwantsha);
        r.RShow = HowMergeInto;
        r.RSstate = state;
        PutRow(TBL_RESOLVEG, &r);
    }
};

TEST_F(GraphResolved, FinishedResolvesWithTheirBlob) {
    RunResult none = c.Run("user-resolved", {}, {});
    EXPECT_TRUE(none.HasMessage("No file(s) resolved.")) << none.AllText();

    Put("//ws1/a.txt", 2, 0xcd);
    Put("//ws1/b.txt", 1, 0xab);   // still pending
    std::string sha;
    for (int i = 0; i < 20; i++) sha += "cd";
    RunResult plain = c.Run("user-resolved", {}, {});
    ASSERT_TRUE(plain.Released()) << plain.Describe();
    ASSERT_EQ(plain.messages.size(), 1u) << plain.AllText();
    const std::string line = plain.messages[0].Text();
    EXPECT_EQ(line.rfind(ws1.Path("a.txt") + " ", 0), 0u) << line;
    EXPECT_NE(line.find(" //repo/a/a.txt " + sha), std::string::npos) << line;
    EXPECT_EQ(plain.AllText().find("b.txt"), std::string::npos) << plain.AllText();

    RunResult tagged = c.Run("user-resolved", {{"tag", ""}}, {});
    ASSERT_EQ(tagged.records.size(), 1u) << tagged.Describe();
    const TaggedRecord &t = tagged.records[0];
    EXPECT_EQ(t.Value("path"), ws1.Path("a.txt"));
    EXPECT_EQ(t.Value("toFile"), "//ws1/a.txt");
    EXPECT_EQ(t.Value("fromFile"), "//repo/a/a.txt");
    EXPECT_EQ(t.Value("resolveType"), "content");
    EXPECT_FALSE(t.Value("how").empty());
    // The ordinary fields of a resolve row are not made up from these.
    EXPECT_EQ(t.Get("startFromRev"), nullptr);
}

}   // namespace
