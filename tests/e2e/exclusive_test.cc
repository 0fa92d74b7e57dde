// Two workspaces race for one exclusive ("+l") file: the one whose open is
// written second is refused, and its file, made writable when the edit was
// reported, is read-only again, so that its next sync still replaces it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/e2e/e2e_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

bool Writable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0200);
}

TEST(Exclusive, TheLoserOfARaceKeepsAReadOnlyFile) {
    e2e::Server srv(e2e::Road::Stdio);
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    ScratchDir wa("q9e2ewa"), wb("q9e2ewb");
    TestClient a, b;
    ASSERT_TRUE(srv.Connect(a, &why)) << why;
    ASSERT_TRUE(srv.Connect(b, &why)) << why;
    ASSERT_TRUE(e2e::MakeWorkspace(a, "wa", "ann", wa.Dir(), {}, &why)) << why;
    ASSERT_TRUE(e2e::MakeWorkspace(b, "wb", "ben", wb.Dir(), {}, &why)) << why;
    wa.Write("x.bin", std::string("x\0y", 3));
    ASSERT_TRUE(a.Run("user-add", {}, {"-t", "binary+l", "x.bin"}).Released());
    ASSERT_TRUE(a.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
    ASSERT_TRUE(b.Run("user-sync", {}).Released());
    ASSERT_FALSE(Writable(wa.Path("x.bin")));

    // Both are told the file is theirs; the other's open is written while
    // this one's acknowledgement is on its way.
    RunResult won;
    a.SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
        const std::string *confirm = m.Get("confirm");
        if (confirm && *confirm == "dm-OpenFile" && !won.Released()) won = b.Run("user-edit", {}, {"x.bin"});
        return TestClient::DefaultHandler("client-Ack")(cl, m);
    });
    RunResult lost = a.Run("user-edit", {}, {"x.bin"});
    ASSERT_TRUE(won.Released()) << won.Describe();
    EXPECT_TRUE(won.HasMessage("//depot/x.bin#1 - opened for edit")) << won.AllText();
    EXPECT_TRUE(Writable(wb.Path("x.bin")));
    ASSERT_TRUE(lost.Released()) << lost.Describe();
    EXPECT_TRUE(lost.HasMessage("//depot/x.bin - can't edit exclusive file already opened")) << lost.AllText();
    EXPECT_FALSE(Writable(wa.Path("x.bin"))) << lost.Describe();
    RunResult opened = a.Run("user-opened", {});
    EXPECT_EQ(opened.AllText().find("//depot/x.bin#1 - edit default change"), std::string::npos) << opened.AllText();

    // The winner submits; the loser's sync replaces its file.
    wb.Write("x.bin", "new\n");
    ASSERT_TRUE(b.Run("user-submit", {}, {"-d", "two"}).HasMessage("Change 2 submitted."));
    RunResult s = a.Run("user-sync", {});
    EXPECT_LT(s.WorstSeverity(), 2) << s.AllText();
    EXPECT_EQ(wa.Read("x.bin"), "new\n");
    a.End();
    b.End();
}

}   // namespace
