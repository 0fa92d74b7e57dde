// reconcile, clean and status through q9d and the test client, which
// answers from a real workspace directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/reconcileside.h"
#include "kit/scratch.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct ReconcileTest : OpenTest {
    // Files submitted as change 1 and synced: the workspace as the have
    // list says it is.
    void Submitted(const std::vector<std::pair<std::string, std::string>> &files) {
        std::vector<std::string> names;
        for (const auto &[name, text] : files) {
            ws.Write(name, text);
            names.push_back(name);
        }
        RunResult r = c.Run("user-add", {}, names);
        ASSERT_TRUE(r.Released()) << r.Describe();
        r = c.Run("user-submit", {}, {"-d", "start"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    }
    void Edit(const std::string &name, const std::string &text) {
        chmod(ws.Path(name).c_str(), 0644);
        ws.Write(name, text);
    }
    std::string Read(const std::string &name) {
        std::ifstream in(ws.Path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string &name) { return access(ws.Path(name).c_str(), F_OK) == 0; }
};

// The whole road through a real workspace: the client is asked about each
// have-list file with its revision's digest, then walks for new files; the
// outcome is opened, and a submit stores exactly the workspace's bytes.
TEST_F(ReconcileTest, OpensEditsDeletesAndAddsAndSubmitsTheWorkspace) {
    Submitted({{"edited.txt", "one\n"}, {"gone.txt", "two\n"}, {"same.txt", "three\n"}});
    Edit("edited.txt", "one changed\n");
    unlink(ws.Path("gone.txt").c_str());
    ws.Write("new.txt", "four\n");
    RunResult r = c.Run("user-reconcile", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();

    // The digest the client compares with is the revision's content.
    const WireMsg *ask = nullptr;
    for (int i = 0; (ask = r.Find("client-ReconcileEdit", i)); i++)
        if (Val(*ask, "path") == ws.Path("edited.txt")) break;
    ASSERT_NE(ask, nullptr) << r.Describe();
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/edited.txt#1"});
    std::string printed;
    for (const std::string &t : p.texts) printed += t;
    printed += p.binary;
    ASSERT_EQ(printed, "one\n");
    std::ofstream(root.Path("printed")) << printed;
    std::string md5 = ShellOutput("openssl dgst -md5 -r " + root.Path("printed") + " | cut -c1-32 | tr a-f A-F");
    EXPECT_EQ(Val(*ask, "digest") + "\n", md5);
    EXPECT_EQ(Val(*ask, "do"), "all");

    // The order of the conversation.
    std::vector<std::string> order;
    for (const std::string &f : r.Funcs())
        if (f == "client-ReconcileEdit" || f == "client-ReconcileAdd") order.push_back(f);
    for (const WireMsg &m : r.sent)
        if (m.func.rfind("server-Reconcile", 0) == 0) order.push_back(m.func);
    EXPECT_EQ(std::count(order.begin(), order.end(), "server-ReconcileFile"), 3);
    EXPECT_EQ(std::count(order.begin(), order.end(), "server-ReconcileAdds"), 1);
    const WireMsg *walk = r.Find("client-ReconcileAdd");
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(Val(*walk, "dir"), ws.Dir());
    EXPECT_EQ(Val(*walk, "mapTable0"), ws.Path("..."));
    EXPECT_EQ(Val(*walk, "confirm"), "server-ReconcileAdds");

    EXPECT_TRUE(r.HasMessage("//depot/edited.txt#1 - opened for edit")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/gone.txt#1 - opened for delete")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/new.txt#1 - opened for add")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("same.txt")) << r.AllText();
    std::vector<DmrWorking> w = Working();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(Find(Working(), "//t-ws/edited.txt")->WOaction, 1);
    EXPECT_EQ(Find(Working(), "//t-ws/gone.txt")->WOaction, 2);
    EXPECT_EQ(Find(Working(), "//t-ws/new.txt")->WOaction, 0);

    // Nothing left to do.
    r = c.Run("user-reconcile", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("No file(s) to reconcile.")) << r.AllText();

    r = c.Run("user-submit", {}, {"-d", "reconciled"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(ShellOutput("co -q -p " + root.Path("depot/edited.txt,v") + " 2>/dev/null"), Read("edited.txt"));
    EXPECT_EQ(ShellOutput("co -q -p " + root.Path("depot/new.txt,v") + " 2>/dev/null"), Read("new.txt"));
    r = c.Run("user-files", {}, {"//depot/gone.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/gone.txt#2 - delete change")) << r.AllText();
}

}   // namespace
