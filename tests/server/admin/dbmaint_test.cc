// dbpack, dbstat and dbverify through the real q9d: table file sizes
// against stat, page statistics through both command names, verification
// lines on the connection, the usage cases, and the access each needs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kit/serverproc.h"

#include "kit/scratch.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// gtest builds a new fixture object for each test, so the tests do not share s or the tables under
// its root. SetUp leaves two users that differ only in their right on //...: boss may do
// everything, lister may only list, which gives the refusal checks a user who is known but lacks
// super.
struct DbMaint : ::testing::Test {
    GateServer s;
    void SetUp() override {
        s.PutUser("boss");
        s.PutUser("lister");
        s.PutProtections({{"boss", "super", "//..."}, {"lister", "list", "//..."}});
    }
    // Asks s for a client on each call and sets only user on it, so nothing a test sets on a
    // client of its own reaches Run. No tag is set here, so the tests read these replies as texts
    // or messages; a test that wants records makes its own client.
    RunResult Run(const char *func, const std::vector<std::string> &args, const char *user = "boss") {
        auto c = s.Client();
        c->SetVar("user", user);
        return c->Run(func, {}, args);
    }
};

TEST_F(DbMaint, UsageCases) {
    struct Case {
        const char *func;
        std::vector<std::string> args;
        const char *usage;
    };
    // These strings are compared with the server's text exactly, including the line break and
    // seven spaces in the dbstat one. They must also outlive cases, which keeps only the pointers
    // from c_str().
    const std::string pack = "Usage: dbpack [ -c pages -l 0|1|2 ] { -a | dbtable ... }";
    const std::string stat = "Usage: dbstat [ -h -f ] { -a | dbtable ... }\n       dbstat -s";
    const std::string verify = "Usage: dbverify [ -t db.table ] [ -U ] [-v]";
    // The refused calls are those that mix two ways of choosing tables (-a or -s with a name),
    // join -s with -h, name no table at all, or give dbverify a table without -t.
    const std::vector<Case> cases = {
        {"user-dbpack", {"-a", "db.rev"}, pack.c_str()},
        {"user-dbpack", {}, pack.c_str()},
        {"user-dbstat", {"-s", "db.rev"}, stat.c_str()},
        {"user-dbstat", {"-s", "-h"}, stat.c_str()},
        {"user-dbstat", {}, stat.c_str()},
        {"user-dbverify", {"db.rev"}, verify.c_str()},
    };
    for (const Case &k : cases) {
        RunResult r = Run(k.func, k.args);
        EXPECT_TRUE(r.HasMessage(k.usage)) << k.func << " " << r.AllText();
    }
}

TEST_F(DbMaint, SizesAreTheTableFiles) {
    RunResult r = Run("user-dbstat", {"-s"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    int seen = 0;
    // A line reads like "db.user 16384 bytes": the name is cut at the first space and used as a
    // file name under the root, and the expected line is rebuilt from what stat prints, less its
    // closing newline.
    for (const std::string &t : Texts(r)) {
        const std::string name = t.substr(0, t.find(' '));
        const std::string size = ShellOutput("stat -c %s " + s.root.Path(name));
        EXPECT_EQ(t, name + " " + size.substr(0, size.size() - 1) + " bytes");
        seen++;
    }
    // Without this count an empty reply would pass, since the loop would then compare nothing.
    EXPECT_GT(seen, 2) << r.AllText();

    auto c = s.Client();
    c->SetVar("user", "boss");
    // With tag set, even to an empty value, the same command is expected to answer in records
    // instead of lines.
    c->SetVar("tag", "");
    r = c->Run("user-dbstat", {}, {"-s"});
    ASSERT_FALSE(r.records.empty()) << r.Describe();
    for (const TaggedRecord &rec : r.records) {
        EXPECT_EQ(rec.Value("type"), "db");
        // Here the newline is added to the field instead of being cut from stat's output.
        EXPECT_EQ(rec.Value("fileSize") + "\n", ShellOutput("stat -c %s " + s.root.Path(rec.Value("file"))));
    }
}

TEST_F(DbMaint, StatisticsThroughBothNames) {
    // The unknown name stands between two good ones on purpose: it must cost one message in its
    // own place, and the table after it must still be reported.
    RunResult r = Run("user-dbstat", {"db.user", "db.nosuch", "db.protect"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> t = Texts(r);
    ASSERT_EQ(t.size(), 3u) << r.AllText();
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with the table's name on a line of its own.
    EXPECT_EQ(t[0].rfind("db.user\n", 0), 0u) << t[0];
    EXPECT_EQ(t[1], "Table db.nosuch not known.");
    EXPECT_EQ(t[2].rfind("db.protect\n", 0), 0u) << t[2];
    EXPECT_NE(t[0].find("ordered leaves: 100%\n"), std::string::npos) << t[0];
    // The whole replies are compared, figures included, so nothing may write to the tables between
    // the two runs.
    EXPECT_EQ(Texts(Run("user-admin", {"dbstat", "-a"})), Texts(Run("user-dbstat", {"-a"})));
    r = Run("user-dbstat", {"-f", "-h", "db.user"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(Texts(r).size(), 1u) << r.AllText();
}

TEST_F(DbMaint, PackReordersAndNeedsSuper) {
    RunResult r = Run("user-dbpack", {"db.user"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(Texts(r).size(), 1u) << r.AllText();
    EXPECT_EQ(Texts(r)[0].rfind("db.user reordered ", 0), 0u) << r.AllText();
    r = Run("user-dbpack", {"db.user"}, "lister");
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    // Reading statistics needs super just as packing does; list access on //... is not enough.
    r = Run("user-dbstat", {"-a"}, "lister");
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
}

TEST_F(DbMaint, VerifyLinesReachTheClient) {
    // The verification output is looked for in r.texts, not among the messages. Joining the pieces
    // first lets a line be found even if it arrives split over two of them.
    auto output = [](const RunResult &r) {
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all;
    };
    RunResult r = Run("user-dbverify", {"-U"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_NE(output(r).find("Validating db.user\n"), std::string::npos) << output(r);
    EXPECT_NE(output(r).find("Validating db.protect\n"), std::string::npos) << output(r);
    r = Run("user-dbverify", {"-v", "-t", "db.user"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Messages of severity 0 or 1 are accepted, so the run may inform but not warn or fail.
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_NE(output(r).find("db.user: ok"), std::string::npos) << output(r);
    r = Run("user-dbverify", {"-t", "db.nosuch"});
    EXPECT_TRUE(r.HasMessage("Table db.nosuch not known.")) << r.Describe();
}

// dbpack of db.rev while four workspaces submit: every change is there
// afterwards and the tables verify.
TEST_F(DbMaint, PackWhileOthersSubmit) {
    // A separate server process on the fixture's own root. The fixture's s is not asked for a
    // client until this process has stopped.
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", "log"})) << srv.Why();
    constexpr int Clients = 4, Submits = 10;
    std::atomic<int> submitted{0};
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    // The vector is filled before the first thread starts, because the writers index it without a
    // lock and a later push_back could move its storage under them.
    for (int i = 0; i < Clients; i++) dirs.push_back(std::make_unique<ScratchDir>("q9packws"));
    std::vector<std::thread> writers;
    for (int i = 0; i < Clients; i++) {
        // i is captured by value since the loop goes on changing it; the rest is shared by
        // reference and must live until the joins.
        writers.emplace_back([&, i] {
            TestClient c;
            // A writer that cannot connect just leaves. Its ten submits are then missing from
            // submitted, and the comparison with 40 after the joins reports it.
            if (!c.Connect(srv.Port())) return;
            const std::string name = "ws" + std::to_string(i);
            c.SetVar("user", "boss");
            c.SetVar("client", name);
            c.SetWorkspace(dirs[(size_t)i]->Dir());
            // Workspace ws2 maps only //depot/ws2/..., so the writers never submit the same file
            // and contend only for the server's tables.
            c.QueueForm("Client: " + name + "\nRoot: " + dirs[(size_t)i]->Dir() + "\nView:\n\t//depot/" + name +
                        "/... //" + name + "/...\n");
            c.Run("user-client", {}, {"-i"});
            for (int n = 0; n < Submits; n++) {
                const std::string f = "f" + std::to_string(n);
                dirs[(size_t)i]->Write(f, f + "\n");
                c.Run("user-add", {}, {f});
                if (c.Run("user-submit", {}, {"-d", f}).HasMessage("submitted.")) submitted++;
            }
            c.End();
        });
    }
    int packs = 0;
    // Packs go on until all 40 submits are counted. The limit of 200 ends the loop when some
    // submit fails and the count can no longer get there.
    while (submitted < Clients * Submits && packs < 200) {
        TestClient p;
        ASSERT_TRUE(p.Connect(srv.Port()));
        p.SetVar("user", "boss");
        RunResult r = p.Run("user-dbpack", {}, {"db.rev"});
        EXPECT_TRUE(r.Released()) << r.Describe();
        p.End();
        packs++;
    }
    // The writers must be done before the server stops, or their last submits would lose it.
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(submitted.load(), Clients * Submits);
    EXPECT_GT(packs, 0);
    EXPECT_EQ(srv.Stop(), 0);
    std::string out;
    // The verifying process opens the same root, so it runs only after srv has stopped. Its error
    // output is merged in to show up when the exit status is not 0.
    EXPECT_EQ(RunShell(DefaultServerProgram() + " -r " + s.root.Dir() + " -xv 2>&1", &out), 0) << out;
    auto c = s.Client();
    c->SetVar("user", "boss");
    RunResult r = c->Run("user-changes", {}, {});
    // One message is expected for each change, 4 * 10 = 40, so a revision table that verifies but
    // has lost a change is not enough.
    EXPECT_EQ(r.messages.size(), (size_t)(Clients * Submits)) << r.AllText();
}

}   // namespace
