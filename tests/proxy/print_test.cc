// print through the real q9p in front of the real q9d: each revision is
// delivered through the cache, asked of the server once and printed from
// the cache afterwards, as output or (-o) into the client's file.
#include "tests/proxy/cachefixture.h"

using namespace pxcache;

namespace {

std::string Printed(const RunResult &r) {
    std::string all = r.binary;
    for (const std::string &t : r.texts) all += t;
    return all;
}

TEST_F(Cache, PrintIsServedFromTheCache) {
    std::vector<std::string> names = Submit(2);
    src.Write("k0", "$Id$\nplain line\n");
    ASSERT_TRUE(author.Run("user-add", {}, {"-t", "text+k", "k0"}).Released());
    ASSERT_TRUE(author.Run("user-submit", {}, {"-d", "keyed"}).HasMessage("submitted"));
    TestClient direct;
    ASSERT_TRUE(pair.ConnectDirect(direct));
    const std::string keyed = Printed(direct.Run("user-print", {}, {"-q", "//depot/k0"}));
    ASSERT_NE(keyed.find("$Id: //depot/k0#1 $"), std::string::npos) << keyed;
    names.push_back("k0");
    auto want = [&](const std::string &n) { return n == "k0" ? keyed : Content(n, std::stoi(n.substr(1))); };

    for (int pass = 0; pass < 2; ++pass) {
        TestClient c;
        ASSERT_TRUE(pair.ConnectProxy(c));
        for (const std::string &n : names) {
            RunResult r = c.Run("user-print", {}, {"//depot/" + n});
            ASSERT_TRUE(r.Released()) << r.Describe();
            EXPECT_TRUE(r.HasMessage("//depot/" + n + "#1 - add change")) << r.AllText();
            EXPECT_EQ(Printed(r), want(n)) << n << " pass " << pass;
            // Binary files as binary output, text as text.
            EXPECT_EQ(r.binary.empty(), n[0] == 't' || n[0] == 'c' || n[0] == 'k') << n;
            EXPECT_EQ(r.clientErrors, std::vector<std::string>{}) << n;
        }
        // Each revision was asked of the server on the first pass only.
        EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size()) << "pass " << pass;
    }
    std::string out;
    ASSERT_EQ(RunShell("co -q -p -r1.1 '" + pair.cache.Path("depot/depot/t1,v") + "'", &out), 0);
    EXPECT_EQ(out, Content("t1", 1));
}

TEST_F(Cache, PrintIntoAFileThroughTheCache) {
    std::vector<std::string> names = Submit(1);
    ScratchDir a{"q9pxa"};
    for (int pass = 0; pass < 2; ++pass) {
        TestClient c;
        ASSERT_TRUE(pair.ConnectProxy(c));
        c.SetWorkspace(a.Dir());
        for (const std::string &n : names) {
            const std::string to = a.Path("pass" + std::to_string(pass) + "/" + n);
            RunResult r = c.Run("user-print", {}, {"-o", to, "//depot/" + n});
            ASSERT_TRUE(r.Released()) << r.Describe();
            EXPECT_EQ(r.clientErrors, std::vector<std::string>{}) << n;
            EXPECT_TRUE(r.texts.empty() && r.binary.empty()) << n;
            EXPECT_EQ(ReadFileBytes(to), Content(n, std::stoi(n.substr(1)))) << n << " pass " << pass;
        }
        EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), (int)names.size()) << "pass " << pass;
    }
    // A wildcard writes the first revision only.
    TestClient c;
    ASSERT_TRUE(pair.ConnectProxy(c));
    c.SetWorkspace(a.Dir());
    RunResult r = c.Run("user-print", {}, {"-o", a.Path("first"), "//depot/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.messages.size(), 1u) << r.AllText();
    EXPECT_EQ(r.Count("client-OpenFile"), 1) << r.Describe();
    EXPECT_EQ(ReadFileBytes(a.Path("first")), Content("b0", 0));
}

}   // namespace
