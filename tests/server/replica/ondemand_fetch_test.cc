// A replica that has a revision's rows but not its archive fetches the
// archive from its real master when a command reads it, in every archive
// mode in which it keeps archives of its own; its pull of archives, which
// has them scheduled, does not run. GNU RCS (and gzip for a shelved file's
// compressed copy) on the master's archive is the oracle for the content.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "lbr/lbrstatus.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct OnDemandFetchTest : MasterWorkspacePair, ::testing::WithParamInterface<const char *> {
    OnDemandFetchTest() : MasterWorkspacePair("q9odws") {}
    // Metadata only: no pull of archives runs.
    void Configure() override {
        SetReplica("lbr.replication", GetParam());
        SetReplica("startup.1", "pull -i 1");
    }
    bool CaughtUp() {
        for (int i = 0; i < 6000; i++) {
            if (replica.root.Read("state") == "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n")
                return true;
            usleep(10000);
        }
        return false;
    }
    // Whatever content the client was sent: texts, binary, and the
    // revisions streamed for a diff of a workspace file.
    static std::string Printed(const RunResult &r) {
        std::string all = r.binary;
        for (const std::string &t : r.texts) all += t;
        for (const kit::DiffStream &d : r.diffs) all += d.data;
        return all;
    }
    // Submits each file's texts, one change per text after the first; the
    // files with fewer texts sit out the later changes.
    void SubmitRevisions(const std::vector<std::pair<std::string, std::vector<std::string>>> &files) {
        std::vector<std::string> names;
        for (const auto &[f, texts] : files) {
            ws.Write(f, texts[0]);
            names.push_back(f);
        }
        ASSERT_LT(m->Run("user-add", {}, names).WorstSeverity(), 2) << Logs();
        ASSERT_TRUE(m->Run("user-submit", {}, {"-d", "add"}).HasMessage("submitted.")) << Logs();
        for (size_t rev = 1;; rev++) {
            names.clear();
            for (const auto &[f, texts] : files)
                if (rev < texts.size()) names.push_back(f);
            if (names.empty()) return;
            ASSERT_LT(m->Run("user-edit", {}, names).WorstSeverity(), 2) << Logs();
            for (const auto &[f, texts] : files)
                if (rev < texts.size()) ws.Write(f, texts[rev]);
            ASSERT_TRUE(m->Run("user-submit", {}, {"-d", "edit"}).HasMessage("submitted.")) << Logs();
        }
    }
    // Shelves the file's new text in a new change (the next number).
    void Shelve(const std::string &file, const std::string &text) {
        ASSERT_LT(m->Run("user-edit", {}, {file}).WorstSeverity(), 2) << Logs();
        ws.Write(file, text);
        m->editor = [](const std::string &form) {
            std::string f = form;
            const size_t at = f.find("<enter description here>");
            if (at != std::string::npos) f.replace(at, 24, "shelved");
            return std::optional<std::string>(f);
        };
        ASSERT_TRUE(m->Run("user-shelve").HasMessage("files shelved.")) << Logs();
    }
    // A second workspace, "w2", which has synced nothing, made on the
    // master.
    void MakeUnsynced(const ScratchDir &dir) {
        auto c = ToMaster();
        c->SetWorkspace(dir.Dir());
        c->SetVar("client", "w2");
        c->QueueForm("Client: w2\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //w2/...\n");
        EXPECT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client w2 saved.")) << Logs();
    }
    // A client of the replica's in a workspace.
    std::unique_ptr<TestClient> InWorkspace(const ScratchDir &dir, const char *name) {
        auto c = ToReplica();
        c->SetWorkspace(dir.Dir());
        c->SetVar("client", name);
        return c;
    }
};

// Each command reads a file of its own, so that each one's fetch is seen.
// verify tells a missing archive as such and fetches nothing.
TEST_P(OnDemandFetchTest, CommandsFetchWhatTheReplicaLacks) {
    const std::string one = "one\n", two = "one\ntwo\n", three = "one\ntwo\nthree\n";
    SubmitRevisions({{"p.txt", {one}},
                     {"v.txt", {one}},
                     {"d.txt", {one, two}},
                     {"s.txt", {one}},
                     {"a.txt", {one, two}},
                     {"w.txt", {one}},
                     {"g.txt", {one}},
                     {"pa.txt", {one, two}},
                     {"c.txt", {one, two, three}},
                     {"sh.txt", {one}}});
    Shelve("sh.txt", "one\nshelved\n");   // change 4
    ScratchDir ws2("q9odws2");
    MakeUnsynced(ws2);
    ASSERT_TRUE(CaughtUp()) << Logs();
    ws.Write("w.txt", "one\nlocal\n");

    struct Case {
        const char *archive;   // under each root
        const char *cmd;
        std::vector<std::string> args;
        const char *output;                // a part of what the command must tell or send
        std::vector<std::string> oracle;   // reads of the archive, the same here as there; none: not fetched
        bool unsynced = false;             // run in the workspace that has nothing
    } cases[] = {
        {"depot/p.txt,v", "user-print", {"-q", "//depot/p.txt"}, "one\n", {"co -q -p1.1"}},
        {"depot/d.txt,v",
         "user-diff2",
         {"//depot/d.txt#1", "//depot/d.txt#2"},
         "> two",
         {"co -q -p1.1", "co -q -p1.2"}},
        {"depot/v.txt,v", "user-verify", {"-q", "//depot/v.txt"}, "MISSING!", {}},
        {"depot/s.txt,v", "user-sync", {"-p", "//depot/s.txt"}, "added as", {"co -q -p1.1"}, true},
        {"depot/a.txt,v", "user-annotate", {"-q", "//depot/a.txt"}, "1: one\n2: two\n", {"co -q -p1.1", "co -q -p1.2"}},
        {"depot/w.txt,v", "user-diff", {"-f", "//depot/w.txt"}, "one\n", {"co -q -p1.1"}},
        {"depot/g.txt,v", "user-grep", {"-e", "one", "//depot/g.txt"}, "//depot/g.txt#1:one", {"co -q -p1.1"}},
        {"depot/pa.txt,v",
         "user-print",
         {"-a", "-q", "//depot/pa.txt"},
         "one\ntwo\none\n",
         {"co -q -p1.1", "co -q -p1.2"}},
        {"depot/c.txt,v", "user-describe", {"-du", "3"}, "+three", {"co -q -p1.2", "co -q -p1.3"}},
        {"depot/sh.txt,d/1.4.gz", "user-print", {"-q", "//depot/sh.txt@=4"}, "one\nshelved\n", {"gzip -dc"}},
        {"depot/sh.txt,v", "user-describe", {"-S", "-du", "4"}, "+shelved", {"co -q -p1.1"}},
    };
    auto r = InWorkspace(ws, "w1"), r2 = InWorkspace(ws2, "w2");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd + (" " + c.args[0]));
        const std::string archive = replica.root.Path(c.archive);
        ASSERT_EQ(FileSize(archive), -1);
        RunResult out = (c.unsynced ? r2 : r)->Run(c.cmd, {}, c.args);
        EXPECT_NE((out.AllText() + Printed(out)).find(c.output), std::string::npos) << out.Describe() << Logs();
        if (c.oracle.empty()) {
            EXPECT_EQ(FileSize(archive), -1);
            continue;
        }
        EXPECT_LT(out.WorstSeverity(), 2) << out.Describe() << Logs();
        // The replica's archive now holds what the master's does.
        for (const std::string &read : c.oracle) {
            const std::string want = ShellOutput(read + " '" + master.root.Path(c.archive) + "'");
            EXPECT_EQ(ShellOutput(read + " '" + archive + "' 2>&1"), want) << read;
        }
    }
    EXPECT_EQ(ws2.Read("s.txt"), one);
    EXPECT_EQ(Printed(r->Run("user-print", {}, {"-q", "//depot/d.txt#1"})), one);
}

// The row of the replica's transfer table for a file's revision, if any.
std::optional<LbrStatusEntry> TransferRow(const std::string &root, const std::string &file, const char *rev) {
    for (const LbrStatusEntry &row : TransferRowsIn(root))
        if (file == row.file.Text() && !strcmp(rev, row.rev.Text())) return row;
    return std::nullopt;
}

// The files a fetch writes beside the archives ("tmp.PID.N") until it
// renames the one it finished into place, and the empty directories it
// leaves.
std::string LeftInDepot(const std::string &root) {
    return ShellOutput("cd '" + root + "' && find depot \\( -type f -o -type d -empty \\) 2>/dev/null | sort");
}

// A master that stops answering holds the command only as long as its
// client waits: a client that goes ends the fetch, with nothing written.
// A master that is gone fails each command that needs it with the
// connection's error at once; nothing is sent as the revision, no
// archive is left, nor a directory the fetch made for it (a shelved
// copy's own), and the transfer stays due for a later command.
TEST_P(OnDemandFetchTest, AFetchFromAMasterThatIsGoneFailsTheCommand) {
    SubmitRevisions({{"x.txt", {"one\n"}},
                     {"p.txt", {"one\n"}},
                     {"a.txt", {"one\n"}},
                     {"s.txt", {"one\n"}},
                     {"sh.txt", {"one\n"}},
                     {"sk.txt", {"one\n"}}});
    Shelve("sh.txt", "one\nshelved\n");   // change 2
    Shelve("sk.txt", "one\nshelved\n");   // change 3
    ScratchDir ws2("q9odws2");
    MakeUnsynced(ws2);
    ASSERT_TRUE(CaughtUp()) << Logs();

    const int masterPid = masterProc.Pid();
    ASSERT_EQ(kill(masterPid, SIGSTOP), 0);
    {
        auto c = ToReplica();
        ASSERT_TRUE(c->SendProtocol() && c->Send("user-print", c->CommandVars(), {"//depot/x.txt"}));
        auto fetching = [&] {
            auto row = TransferRow(replica.root.Dir(), "//depot/x.txt", "1.1");
            return row && row->status == LS_ACTIVE;
        };
        const bool started = WaitsFor(fetching);
        c->Hangup();
        EXPECT_TRUE(started) << Logs();
        EXPECT_TRUE(WaitsFor([&] { return !fetching(); })) << "the fetch outlived its client\n" << Logs();
    }
    ASSERT_EQ(kill(masterPid, SIGCONT), 0);
    EXPECT_EQ(LeftInDepot(replica.root.Dir()), "");

    masterProc.Stop();
    // A directory that was there before stays, empty or not.
    ASSERT_EQ(RunShell("mkdir -p '" + replica.root.Path("depot/sk.txt,d") + "'"), 0);
    struct Case {
        const char *file;
        const char *cmd;
        std::vector<std::string> args;
        bool unsynced = false;
        const char *rev = "1.1";
    } cases[] = {
        {"p.txt", "user-print", {"//depot/p.txt"}},
        {"a.txt", "user-annotate", {"//depot/a.txt"}},
        {"s.txt", "user-sync", {"-p", "//depot/s.txt"}, true},
        {"sh.txt", "user-print", {"//depot/sh.txt@=2"}, false, "1.2"},
        {"sk.txt", "user-print", {"//depot/sk.txt@=3"}, false, "1.3"},
    };
    auto r = ToReplica(), r2 = InWorkspace(ws2, "w2");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        RunResult out = (c.unsynced ? r2 : r)->Run(c.cmd, {}, c.args);
        EXPECT_TRUE(out.Released()) << out.Describe();
        EXPECT_EQ(out.WorstSeverity(), 3) << out.Describe();
        EXPECT_TRUE(out.HasMessage("Connection refused")) << out.Describe();
        EXPECT_EQ(Printed(out), "");
        auto row = TransferRow(replica.root.Dir(), std::string("//depot/") + c.file, c.rev);
        ASSERT_TRUE(row) << "the transfer is no longer due";
        EXPECT_EQ(row->status, LS_ERROR);
    }
    EXPECT_EQ(FileSize(ws2.Path("s.txt")), -1);
    EXPECT_EQ(LeftInDepot(replica.root.Dir()), "depot/sk.txt,d\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, OnDemandFetchTest, ::testing::Values("readonly", "cache", "update"));

// A build server syncs its own workspaces from archives it fetches as the
// sync reads them, with and without -f.
struct BuildServerOnDemandTest : OnDemandFetchTest {
    const char *Services() override { return "build-server"; }
};

TEST_P(BuildServerOnDemandTest, SyncFetchesWhatItDelivers) {
    SubmitRevisions({{"x.txt", {"one\n"}}, {"y.txt", {"one\n", "one\ntwo\n"}}});
    ASSERT_TRUE(CaughtUp()) << Logs();
    ScratchDir bound("q9odbound");
    auto c = InWorkspace(bound, "t-bound");
    c->QueueForm("Client: t-bound\nRoot: " + bound.Dir() + "\nServerID: r1\nView:\n\t//depot/... //t-bound/...\n");
    ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client t-bound saved.")) << Logs();
    struct Case {
        const char *file;
        std::vector<std::string> args;
        const char *rev;
    } cases[] = {
        {"x.txt", {"//depot/x.txt"}, "1.1"},
        {"y.txt", {"-f", "//depot/y.txt#2"}, "1.2"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        const std::string archive = replica.root.Path(std::string("depot/") + k.file + ",v");
        ASSERT_EQ(FileSize(archive), -1);
        RunResult out = c->Run("user-sync", {}, k.args);
        EXPECT_LT(out.WorstSeverity(), 2) << out.Describe() << Logs();
        const std::string co = std::string("co -q -p") + k.rev + " '";
        const std::string want = ShellOutput(co + master.root.Path(std::string("depot/") + k.file + ",v") + "'");
        EXPECT_EQ(ShellOutput(co + archive + "' 2>&1"), want);
        EXPECT_EQ(bound.Read(k.file), want);
    }
    RunResult have = c->Run("user-have");
    EXPECT_TRUE(have.HasMessage("//depot/x.txt#1")) << have.AllText();
    EXPECT_TRUE(have.HasMessage("//depot/y.txt#2")) << have.AllText();
}

INSTANTIATE_TEST_SUITE_P(Modes, BuildServerOnDemandTest, ::testing::Values("readonly", "cache", "update"));

}   // namespace
