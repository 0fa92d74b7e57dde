// sync through q9d and two test clients on one root: a second workspace
// receives what the first submitted (checked against GNU co and diff -r),
// updates, deletions, the acknowledgements that record the have list, and
// the options; a workspace bound to its stream at a change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/proxyrole.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::ProxyRole;
using kit::RunResult;
using kit::TestClient;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct SyncTest : FormServer {
    ScratchDir ws1{"q9ws1"};
    ScratchDir ws2{"q9ws2"};
    TestClient c2;

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        MakeClient(c, ws1, "t-one");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Spawn(c2));
        MakeClient(c2, ws2, "t-two");
    }

    void MakeClient(TestClient &tc, ScratchDir &dir, const std::string &name) {
        tc.SetWorkspace(dir.Dir());
        tc.SetVar("client", name);
        tc.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        RunResult r = tc.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_TRUE(r.HasMessage("Client " + name + " saved.")) << r.AllText();
    }

    void Submit(const std::vector<std::string> &adds, const std::string &desc) {
        if (!adds.empty()) {
            RunResult a = c.Run("user-add", {}, adds);
            ASSERT_LT(a.WorstSeverity(), 2) << a.AllText();
        }
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    }

    // Files f0.txt ... of one line each, submitted in one change.
    std::vector<std::string> SubmitMany(int n) {
        std::vector<std::string> names;
        for (int i = 0; i < n; i++) {
            names.push_back("f" + std::to_string(i) + ".txt");
            ws1.Write(names.back(), "file " + std::to_string(i) + "\n");
        }
        Submit(names, "many");
        return names;
    }

    void Edit(const std::string &name, const std::string &content) {
        chmod(ws1.Path(name).c_str(), 0644);
        RunResult r = c.Run("user-edit", {}, {name});
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
        ws1.Write(name, content);
    }

    std::vector<DmrHave> Have(const std::string &client) {
        std::vector<DmrHave> out;
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *t = ls.GetDb(TBL_HAVE, DbLockSet::READ);
            Error e;
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            DbCursor cur(t);
            DmrHave h;
            while (cur.Next(&h, &e)) {
                if (S(h.HAcfile).rfind("//" + client + "/", 0) == 0) out.push_back(h);
                h = DmrHave();
            }
        });
        return out;
    }

    std::string Rcs(const std::string &depotFile) { return root.Path(depotFile.substr(2)) + ",v"; }
};

TEST_F(SyncTest, SecondWorkspaceReceivesWhatTheFirstSubmitted) {
    ShellOutput("mkdir -p " + ws1.Path("sub"));
    ws1.Write("a.txt", "alpha\nbeta\n");
    ws1.Write("sub/b.txt", "in a directory\n");
    Submit({"a.txt", "sub/b.txt"}, "one");

    RunResult r = c2.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - added as " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/sub/b.txt#1 - added as " + ws2.Path("sub/b.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-Ack"), 2) << r.Describe();

    EXPECT_EQ(ws2.Read("a.txt"), ShellOutput("co -q -p1.1 " + Rcs("//depot/a.txt") + " 2>/dev/null"));
    EXPECT_EQ(ShellOutput("diff -r " + ws1.Dir() + " " + ws2.Dir() + " && echo same"), "same\n");

    std::vector<DmrHave> have = Have("t-two");
    ASSERT_EQ(have.size(), 2u);
    EXPECT_EQ(S(have[0].HAcfile), "//t-two/a.txt");
    EXPECT_EQ(S(have[0].HAdfile), "//depot/a.txt");
    EXPECT_EQ(have[0].HArev, 1);
    EXPECT_EQ(S(have[1].HAdfile), "//depot/sub/b.txt");

    // Nothing more to do: the up-to-date warning and no delivery.
    r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("File(s) up-to-date.")) << r.Describe();
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
}

TEST_F(SyncTest, EditedFileIsUpdatedAndNoneDeletes) {
    ws1.Write("a.txt", "first\n");
    ws1.Write("c.txt", "other\n");
    Submit({"a.txt", "c.txt"}, "one");
    ASSERT_TRUE(c2.Run("user-sync").Released());
    Edit("a.txt", "second\n");
    Submit({}, "two");

    RunResult r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#2 - updating " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-OpenFile"), 1) << r.Describe();
    EXPECT_EQ(ws2.Read("a.txt"), ShellOutput("co -q -p1.2 " + Rcs("//depot/a.txt") + " 2>/dev/null"));
    EXPECT_EQ(ws2.Read("a.txt"), "second\n");
    std::vector<DmrHave> have = Have("t-two");
    ASSERT_EQ(have.size(), 2u);
    EXPECT_EQ(have[0].HArev, 2);

    // Back to the first revision of one file.
    r = c2.Run("user-sync", {}, {"//depot/a.txt#1"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - updating " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_EQ(ws2.Read("a.txt"), "first\n");

    // #0 removes every file and the have rows; deletions before adds.
    r = c2.Run("user-sync", {}, {"#0"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - deleted as " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/c.txt#1 - deleted as " + ws2.Path("c.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-DeleteFile"), 2) << r.Describe();
    EXPECT_FALSE(PathExists(ws2.Path("a.txt")));
    EXPECT_FALSE(PathExists(ws2.Path("c.txt")));
    EXPECT_TRUE(Have("t-two").empty());

    r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#2 - added as " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_EQ(ws2.Read("a.txt"), "second\n");
}

TEST_F(SyncTest, AcknowledgementWithForgedRowIsRefused) {
    ws1.Write("a.txt", "first\n");
    Submit({"a.txt"}, "one");
    // The client answers the acknowledgement with a have row of another
    // client's workspace: the token does not cover it and nothing is
    // recorded.
    c2.SetHandler("client-Ack", [](TestClient &tc, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "haveRec", std::string("//t-one/a.txt\0//depot/a.txt\0", 28));
        tc.Send(Val(m, "confirm"), v);
        return true;
    });
    RunResult r = c2.Run("user-sync");
    EXPECT_TRUE(Have("t-two").empty());
    EXPECT_TRUE(Have("t-one").size() <= 1u);
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
}

TEST_F(SyncTest, AcknowledgementCarriesTheSyncTime) {
    ws1.Write("a.txt", "first\n");
    Submit({"a.txt"}, "one");
    c2.SetHandler("client-Ack", [](TestClient &tc, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "syncTime", "1234567");
        tc.Send(Val(m, "confirm"), v);
        return true;
    });
    RunResult r = c2.Run("user-sync");
    std::vector<DmrHave> have = Have("t-two");
    ASSERT_EQ(have.size(), 1u) << r.AllText();
    EXPECT_EQ(have[0].HAtime, 1234567);

    // Without its action the acknowledgement records nothing.
    c2.SetHandler("client-Ack", [](TestClient &tc, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        TestClient::Remove(v, "action");
        tc.Send(Val(m, "confirm"), v);
        return true;
    });
    r = c2.Run("user-sync", {}, {"#0"});
    EXPECT_TRUE(r.HasMessage("Required parameter 'action' not set!")) << r.AllText();
    EXPECT_EQ(Have("t-two").size(), 1u);
}

TEST_F(SyncTest, RemappedClientPathIsReplaced) {
    ShellOutput("mkdir -p " + ws1.Path("old") + " " + ws1.Path("new"));
    ws1.Write("old/a.txt", "same text\n");
    ws1.Write("new/a.txt", "same text\n");
    ws1.Write("old/b.txt", "old b\n");
    ws1.Write("new/b.txt", "new b\n");
    Submit({"old/a.txt", "new/a.txt", "old/b.txt", "new/b.txt"}, "one");
    auto view = [&](const char *dir) {
        c2.QueueForm("Client: t-two\nRoot: " + ws2.Dir() + "\nView:\n\t//depot/" + dir + "/... //t-two/...\n");
        ASSERT_TRUE(c2.Run("user-client", {}, {"-i"}).HasMessage("Client t-two saved."));
    };
    view("old");
    ASSERT_TRUE(c2.Run("user-sync").Released());
    EXPECT_EQ(ws2.Read("b.txt"), "old b\n");
    view("new");
    RunResult r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("//depot/new/a.txt#1 - replacing " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/new/b.txt#1 - replacing " + ws2.Path("b.txt"))) << r.AllText();
    // Only the file whose content differs travels.
    EXPECT_EQ(r.Count("client-OpenFile"), 1) << r.Describe();
    EXPECT_EQ(ws2.Read("b.txt"), "new b\n");
    std::vector<std::string> have;
    for (const DmrHave &h : Have("t-two")) have.push_back(S(h.HAdfile));
    EXPECT_EQ(have, (std::vector<std::string>{"//depot/new/a.txt", "//depot/new/b.txt"}));
}

struct LockedSyncTest : SyncTest {
    void Configure() override { Config("any", "server.locks.sync", "1"); }
};

// With the clients lock on, a sync still runs through, and the lock is
// gone once it ends: the next sync of the same client runs too.
TEST_F(LockedSyncTest, SyncUnderTheClientsLock) {
    ws1.Write("a.txt", "first\n");
    Submit({"a.txt"}, "one");
    RunResult r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - added as " + ws2.Path("a.txt"))) << r.AllText();
    r = c2.Run("user-sync", {}, {"#0"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - deleted as " + ws2.Path("a.txt"))) << r.AllText();
}

TEST_F(SyncTest, Options) {
    ws1.Write("a.txt", "first\n");
    Submit({"a.txt"}, "one");

    // -n: reported, nothing delivered or recorded.
    RunResult r = c2.Run("user-sync", {}, {"-n"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - added as " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-OpenFile"), 0);
    EXPECT_EQ(r.Count("client-Ack"), 0);
    EXPECT_TRUE(Have("t-two").empty());

    // -N: the estimates only.
    r = c2.Run("user-sync", {}, {"-N"});
    EXPECT_TRUE(r.HasMessage("Server network estimates: files added/updated/deleted=1/0/0, bytes added/updated=6/0"))
        << r.AllText();
    EXPECT_TRUE(Have("t-two").empty());

    // -k: the have list only, acknowledged by the client; no content.
    r = c2.Run("user-sync", {}, {"-k"});
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
    EXPECT_EQ(r.Count("client-Ack"), 1) << r.Describe();
    EXPECT_FALSE(PathExists(ws2.Path("a.txt")));
    ASSERT_EQ(Have("t-two").size(), 1u);

    // -f: the file at its have revision is sent again.
    r = c2.Run("user-sync", {}, {"-f"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - refreshing " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_EQ(ws2.Read("a.txt"), "first\n");

    // user-refresh re-sends too, and user-flush -q records without asking.
    chmod(ws2.Path("a.txt").c_str(), 0644);
    ws2.Write("a.txt", "scribbled\n");
    r = c2.Run("user-refresh");
    EXPECT_EQ(ws2.Read("a.txt"), "first\n") << r.AllText();
    r = c2.Run("user-flush", {}, {"-q", "#0"});
    EXPECT_EQ(r.Count("client-Ack"), 0) << r.Describe();
    EXPECT_TRUE(Have("t-two").empty());
    EXPECT_TRUE(PathExists(ws2.Path("a.txt")));

    // -m 1 of two files delivers one.
    ws1.Write("b.txt", "bee\n");
    Submit({"b.txt"}, "two");
    r = c2.Run("user-sync", {}, {"-m", "1"});
    EXPECT_EQ(r.Count("client-Ack"), 1) << r.Describe();

    // -p: content without acknowledgement or have rows.
    r = c2.Run("user-sync", {}, {"-p", "//depot/b.txt"});
    EXPECT_EQ(r.Count("client-Ack"), 0) << r.Describe();

    struct Refusal {
        const char *func;
        std::vector<std::string> args;
        const char *text;
    };
    const Refusal refusals[] = {
        // clang-format off
        {"user-update", {"-k"}, "Usage: sync [ -n -N -q -s ] [-m max] [files...]"},
        {"user-sync", {"-s", "-f"}, "Usage: sync [ -n -N -q -s ] [-m max] [files...]"},
        {"user-refresh", {"-p"}, "Usage: sync [ -n -N -p -q ] [-m max] [files...]"},
        {"user-sync", {"-x"}, "Usage: sync [ -f -k -n -N -p -q -r -s ] [-m max] [files...]"},
        // clang-format on
    };
    for (const Refusal &f : refusals) {
        r = c2.Run(f.func, {}, f.args);
        EXPECT_TRUE(r.HasMessage(f.text)) << f.func << " " << f.args[0] << ": " << r.AllText();
    }
}

// The client side of the safe-sync check, with openssl as the digest
// oracle: "missing", "same" or "exists".
bool CheckWithOpenssl(TestClient &tc, const WireMsg &m) {
    std::string path = Val(m, "path");
    std::string status = "missing";
    if (PathExists(path)) {
        std::string out = ShellOutput("openssl dgst -md5 -r '" + path + "'");
        std::string hex = out.substr(0, out.find(' '));
        for (char &ch : hex) ch = (char)toupper((unsigned char)ch);
        status = hex == Val(m, "digest") ? "same" : "exists";
    }
    return tc.Answer(m, true, {{"status", status}});
}

TEST_F(SyncTest, SafeSyncRefusesModifiedAndExistingFiles) {
    ws1.Write("a.txt", "a1\n");
    ws1.Write("b.txt", "b1\n");
    ws1.Write("c.txt", "c1\n");
    Submit({"a.txt", "b.txt", "c.txt"}, "one");
    ASSERT_TRUE(c2.Run("user-sync").Released());
    Edit("a.txt", "a2\n");
    Edit("b.txt", "b2\n");
    ws1.Write("d.txt", "same everywhere\n");
    ws1.Write("e.txt", "from the depot\n");
    Submit({"d.txt", "e.txt"}, "two");

    // Changed outside the server: b modified, d and e already there.
    chmod(ws2.Path("b.txt").c_str(), 0644);
    ws2.Write("b.txt", "local edit\n");
    ws2.Write("d.txt", "same everywhere\n");
    ws2.Write("e.txt", "local file\n");
    c2.SetHandler("client-CheckFile", CheckWithOpenssl);
    RunResult r = c2.Run("user-update");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-CheckFile"), 4) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#2 - updating " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.txt#2 - can't update modified file " + ws2.Path("b.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/d.txt#1 - added as " + ws2.Path("d.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/e.txt#1 - can't overwrite existing file " + ws2.Path("e.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-OpenFile"), 1) << r.Describe();
    EXPECT_EQ(ws2.Read("a.txt"), "a2\n");
    EXPECT_EQ(ws2.Read("b.txt"), "local edit\n");
    EXPECT_EQ(ws2.Read("e.txt"), "local file\n");
    std::vector<std::string> have;
    for (const DmrHave &h : Have("t-two")) have.push_back(S(h.HAdfile) + "#" + std::to_string(h.HArev));
    EXPECT_EQ(have,
              (std::vector<std::string>{"//depot/a.txt#2", "//depot/b.txt#1", "//depot/c.txt#1", "//depot/d.txt#1"}));

    // A forged index is refused and changes nothing.
    c2.SetHandler("client-CheckFile", [](TestClient &tc, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "index", "99");
        TestClient::Put(v, "status", "exists");
        tc.Send(Val(m, "confirm"), v);
        return true;
    });
    r = c2.Run("user-sync", {}, {"-s"});
    EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("Index out of range")) << r.AllText();
}

// An answer to one file's check marks that file only: the answer "same"
// for a file that is, sent again with another row's index, does not take
// a differing local file onto the have list.
TEST_F(SyncTest, SafeSyncTakesACheckAnswerOnlyForTheRowAsked) {
    ws1.Write("d.txt", "same everywhere\n");
    ws1.Write("e.txt", "from the depot\n");
    Submit({"d.txt", "e.txt"}, "one");
    ws2.Write("d.txt", "same everywhere\n");
    ws2.Write("e.txt", "local file\n");
    std::vector<WireMsg> asked;
    c2.SetHandler("client-CheckFile", [&](TestClient &tc, const WireMsg &m) {
        asked.push_back(m);
        if (asked.size() == 2) {
            WireVars forged = TestClient::Echo(asked[0]);
            TestClient::Put(forged, "index", Val(m, "index"));
            TestClient::Put(forged, "status", "same");
            tc.Send(Val(m, "confirm"), forged);
        }
        return CheckWithOpenssl(tc, m);
    });
    RunResult r = c2.Run("user-sync", {}, {"-s"});
    ASSERT_EQ(asked.size(), 2u) << r.Describe();
    ASSERT_EQ(Val(asked[0], "path"), ws2.Path("d.txt")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/d.txt#1 - added as " + ws2.Path("d.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/e.txt#1 - can't overwrite existing file " + ws2.Path("e.txt"))) << r.AllText();
    EXPECT_EQ(ws2.Read("e.txt"), "local file\n");
    std::vector<std::string> have;
    for (const DmrHave &h : Have("t-two")) have.push_back(S(h.HAdfile) + "#" + std::to_string(h.HArev));
    EXPECT_EQ(have, (std::vector<std::string>{"//depot/d.txt#1"}));
}

TEST_F(SyncTest, OpenedFileAtOlderRevisionGetsAResolve) {
    ws1.Write("a.txt", "one\n");
    Submit({"a.txt"}, "one");
    ASSERT_TRUE(c2.Run("user-sync").Released());
    // The second workspace opens the file; the first submits a newer one.
    chmod(ws2.Path("a.txt").c_str(), 0644);
    ASSERT_LT(c2.Run("user-edit", {}, {"a.txt"}).WorstSeverity(), 2);
    ws2.Write("a.txt", "my edit\n");
    Edit("a.txt", "two\n");
    Submit({}, "two");

    RunResult r = c2.Run("user-sync", {}, {"-n"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#2 - is opened and not being changed")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - must resolve #2 before submitting")) << r.AllText();

    r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#2 - is opened and not being changed")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - must resolve #2 before submitting")) << r.AllText();
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
    EXPECT_EQ(ws2.Read("a.txt"), "my edit\n");
    std::vector<DmrHave> have = Have("t-two");
    ASSERT_EQ(have.size(), 1u);
    EXPECT_EQ(have[0].HArev, 2);
    std::vector<DmrResolve> resolves;
    std::vector<DmrWorking> opened;
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *rt = ls.GetDb(TBL_RESOLVE, DbLockSet::READ);
        DbTable *wt = ls.GetDb(TBL_WORKING, DbLockSet::READ);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DbCursor rc(rt);
        DmrResolve rs;
        while (rc.Next(&rs, &e)) resolves.push_back(rs);
        DbCursor wc(wt);
        DmrWorking w;
        while (wc.Next(&w, &e)) opened.push_back(w);
    });
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(S(resolves[0].RStfile), "//t-two/a.txt");
    EXPECT_EQ(S(resolves[0].RSffile), "//depot/a.txt");
    EXPECT_EQ(resolves[0].RSsfrev, 1);
    EXPECT_EQ(resolves[0].RSefrev, 2);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].WOhrev, 2);
    EXPECT_EQ(opened[0].WOwrev, 2);

    // Synced again: up to date, no second resolve.
    r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("File(s) up-to-date.")) << r.AllText();
}

TEST_F(SyncTest, ManyFilesAreAcknowledgedByIndex) {
    const std::vector<std::string> names = SubmitMany(12);
    RunResult r = c2.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *ack = r.Find("client-Ack");
    ASSERT_NE(ack, nullptr);
    EXPECT_NE(ack->Get("index"), nullptr) << r.Describe();
    EXPECT_EQ(ack->Get("haveRec"), nullptr);
    EXPECT_EQ(Have("t-two").size(), 12u);
    EXPECT_EQ(ShellOutput("diff -r " + ws1.Dir() + " " + ws2.Dir() + " && echo same"), "same\n");

    // Acknowledging a row twice, or one never delivered, is refused.
    r = c2.Run("user-sync", {}, {"#0"});
    EXPECT_TRUE(Have("t-two").empty());
    c2.SetHandler("client-Ack", [](TestClient &tc, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        tc.Send(Val(m, "confirm"), v);
        tc.Send(Val(m, "confirm"), v);
        return true;
    });
    r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("was not expected.")) << r.AllText();
}

// An acknowledgement by index names a row of the server's own results:
// one outside them, negative too, is refused and records nothing.
TEST_F(SyncTest, IndexOutsideTheResultsIsRefused) {
    std::vector<std::string> names;
    for (int i = 0; i < 12; i++) {
        names.push_back("i" + std::to_string(i) + ".txt");
        ws1.Write(names.back(), "file\n");
    }
    Submit(names, "many");
    for (const char *index : {"-1", "12", "-2147483648", "99999"}) {
        SCOPED_TRACE(index);
        c2.SetHandler("client-Ack", [&](TestClient &tc, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            if (!m.Get("index")) return tc.Send(Val(m, "confirm"), v);
            TestClient::Put(v, "index", index);
            return tc.Send(Val(m, "confirm"), v);
        });
        RunResult r = c2.Run("user-sync");
        EXPECT_TRUE(r.HasMessage(std::string("Index out of range ") + index + " of 12")) << r.AllText();
        EXPECT_TRUE(Have("t-two").empty());
    }
}

// The have rows are written in batches of "dm.flushtry" (100) and once
// more at the end: 250 deliveries leave exactly 250 rows, and removing
// them goes through the same batch.
TEST_F(SyncTest, HaveRowsAreWrittenInBatches) {
    std::vector<std::string> names;
    for (int i = 0; i < 250; i++) {
        names.push_back("b" + std::to_string(i) + ".txt");
        ws1.Write(names.back(), "batch " + std::to_string(i) + "\n");
    }
    Submit(names, "batch");
    RunResult r = c2.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    std::vector<DmrHave> have = Have("t-two");
    ASSERT_EQ(have.size(), 250u);
    for (const DmrHave &h : have) EXPECT_EQ(h.HArev, 1) << S(h.HAcfile);
    EXPECT_EQ(ShellOutput("diff -r " + ws1.Dir() + " " + ws2.Dir() + " && echo same"), "same\n");

    // The delivery reported its progress: described, and done at the end.
    const WireMsg *first = r.Find("client-Progress");
    ASSERT_NE(first, nullptr) << r.Describe();
    EXPECT_EQ(Val(*first, "desc"), "sync");
    EXPECT_EQ(Val(*first, "type"), "3");
    const WireMsg *last = r.Find("client-Progress", r.Count("client-Progress") - 1);
    EXPECT_EQ(Val(*last, "done"), "0");

    r = c2.Run("user-sync", {}, {"#0"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(Have("t-two").empty());
    EXPECT_EQ(ShellOutput("find " + ws2.Dir() + " -type f | wc -l"), "0\n");
}

TEST_F(SyncTest, ListedFilesAtTheirRevisions) {
    ws1.Write("a.txt", "a1\n");
    ws1.Write("b.txt", "b1\n");
    Submit({"a.txt", "b.txt"}, "one");
    Edit("a.txt", "a2\n");
    Submit({}, "two");
    RunResult r = c2.Run("user-sync", {}, {"-L", "//depot/a.txt#1", "//depot/b.txt#1"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - added as " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_EQ(ws2.Read("a.txt"), "a1\n");
    EXPECT_EQ(Have("t-two").size(), 2u);
    // A listed file at #0 is removed; the other stays.
    r = c2.Run("user-sync", {}, {"-L", "//depot/a.txt#0"});
    EXPECT_FALSE(PathExists(ws2.Path("a.txt"))) << r.AllText();
    EXPECT_TRUE(PathExists(ws2.Path("b.txt")));
    r = c2.Run("user-sync", {}, {"-L", "//depot/a.txt"});
    EXPECT_TRUE(r.HasMessage("Usage: sync [ -f -k -n -N -p -q -r -s ] [-m max] [files...]")) << r.AllText();
}

TEST_F(SyncTest, TaggedOutputCarriesTotalsOnce) {
    ws1.Write("a.txt", "first\n");
    ws1.Write("b.txt", "second!\n");
    Submit({"a.txt", "b.txt"}, "one");
    RunResult r = c2.Run("user-sync", {{"tag", ""}});
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("action"), "added");
    EXPECT_EQ(r.records[0].Value("depotFile"), "//depot/a.txt");
    EXPECT_EQ(r.records[0].Value("rev"), "1");
    EXPECT_EQ(r.records[0].Value("totalFileCount"), "2");
    EXPECT_EQ(r.records[0].Value("totalFileSize"), "14");
    EXPECT_EQ(r.records[1].Value("totalFileCount"), "");
}

// A third workspace whose client sits behind a caching proxy (played by
// the test client) that faults every file larger than nothing.
struct ProxySyncTest : SyncTest {
    ScratchDir ws3{"q9ws3"};
    TestClient c3;
    ProxyRole proxy{c3};

    void SetUp() override {
        SyncTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Spawn(c3));
        MakeClient(c3, ws3, "t-three");
    }

    int Sent(const RunResult &r, const std::string &func) {
        int n = 0;
        for (const WireMsg &m : r.sent) n += m.func == func;
        return n;
    }
};

TEST_F(ProxySyncTest, FaultedFilesAreCachedAndThenServedByTheProxy) {
    ws1.Write("a.txt", "alpha\nbeta\n");
    ws1.Write("b.txt", "second file\n");
    ws1.Write("empty.txt", "");
    Submit({"a.txt", "b.txt", "empty.txt"}, "one");

    RunResult r = c3.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    // The empty file is not worth the proxy's cache: the server sends it.
    EXPECT_EQ(proxy.deliveries.size(), 2u) << r.Describe();
    EXPECT_EQ(proxy.faulted, 2);
    const WireMsg *open = nullptr;
    for (int i = 0; r.Find("client-OpenFile", i) && !open; i++)
        if (Val(*r.Find("client-OpenFile", i), "handle") == "fault") open = r.Find("client-OpenFile", i);
    ASSERT_NE(open, nullptr) << r.Describe();
    for (const char *var : {"lbrFile", "lbrRev", "lbrType", "revtime", "depotName"})
        EXPECT_NE(open->Get(var), nullptr) << var << ": " << r.Describe();
    EXPECT_EQ(Val(*open, "depotName"), "depot");
    // One acknowledgement per file reaches the server: the fault's, not
    // the delivery's too.
    EXPECT_EQ(Sent(r, "dm-TookFile"), 3) << r.Describe();
    EXPECT_EQ(proxy.dropped, 2);
    EXPECT_EQ(ws3.Read("a.txt"), ShellOutput("co -q -p1.1 " + Rcs("//depot/a.txt") + " 2>/dev/null"));
    EXPECT_EQ(ShellOutput("diff -r " + ws1.Dir() + " " + ws3.Dir() + " && echo same"), "same\n");
    EXPECT_EQ(Have("t-three").size(), 3u);

    // From the cache now: the server is not asked for the files again.
    ASSERT_TRUE(c3.Run("user-sync", {}, {"#0"}).Released());
    EXPECT_TRUE(Have("t-three").empty());
    r = c3.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(proxy.served, 2);
    EXPECT_EQ(proxy.faulted, 2);
    EXPECT_EQ(Sent(r, "dm-FaultFile"), 0);
    EXPECT_EQ(Sent(r, "dm-TookFile"), 3) << r.Describe();
    EXPECT_EQ(ShellOutput("diff -r " + ws1.Dir() + " " + ws3.Dir() + " && echo same"), "same\n");
    EXPECT_EQ(Have("t-three").size(), 3u);
}

// The proxy is offered the files larger than the threshold it announced;
// a file of just that size the server sends itself.
TEST_F(ProxySyncTest, OnlyFilesAboveTheThresholdAreOffered) {
    ws1.Write("nine.txt", std::string(8, 'n') + "\n");
    ws1.Write("ten.txt", std::string(9, 't') + "\n");
    ws1.Write("eleven.txt", std::string(10, 'e') + "\n");
    Submit({"nine.txt", "ten.txt", "eleven.txt"}, "sizes");
    ScratchDir ws4{"q9ws4"};
    TestClient c4;
    ProxyRole small{c4, 4, 10};
    ASSERT_TRUE(Spawn(c4));
    MakeClient(c4, ws4, "t-four");
    RunResult r = c4.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(small.deliveries.size(), 1u) << r.Describe();
    EXPECT_NE(Val(small.deliveries[0], "path").find("eleven.txt"), std::string::npos) << r.Describe();
    EXPECT_EQ(ShellOutput("diff -r " + ws1.Dir() + " " + ws4.Dir() + " && echo same"), "same\n");
}

TEST_F(ProxySyncTest, FaultsOfRowsAcknowledgedByIndex) {
    const std::vector<std::string> names = SubmitMany(12);
    RunResult r = c3.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(proxy.faulted, 12) << r.Describe();
    EXPECT_NE(proxy.deliveries[0].Get("index"), nullptr);
    EXPECT_EQ(proxy.deliveries[0].Get("haveRec"), nullptr);
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(Sent(r, "dm-TookFile"), 12);
    EXPECT_EQ(Have("t-three").size(), 12u);
    EXPECT_EQ(ShellOutput("diff -r " + ws1.Dir() + " " + ws3.Dir() + " && echo same"), "same\n");

    // Served from the cache, each row is acknowledged once by index.
    ASSERT_TRUE(c3.Run("user-sync", {}, {"#0"}).Released());
    r = c3.Run("user-sync");
    EXPECT_EQ(proxy.served, 12) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(Sent(r, "dm-TookFile"), 12);
    EXPECT_EQ(Have("t-three").size(), 12u);
}

// A fault echoes the delivery; whatever the proxy changes in what the
// server acts on is refused, and nothing is delivered or recorded.
TEST_F(ProxySyncTest, AlteredFaultIsRefused) {
    ws1.Write("a.txt", "the file\n");
    ws1.Write("other.txt", "another file\n");
    Submit({"a.txt", "other.txt"}, "one");
    ASSERT_TRUE(c2.Run("user-sync").Released());
    // A revision record the server did send, for another file.
    std::string otherRec;
    {
        TestClient probe;
        ProxyRole p{probe};
        ASSERT_TRUE(Spawn(probe));
        probe.SetVar("client", "t-two");
        p.tamper = [&](WireVars &f) {
            for (auto &[name, value] : f)
                if (name == "revRec") otherRec = value;
            return false;
        };
        ASSERT_TRUE(probe.Run("user-sync", {}, {"-f", "//depot/other.txt"}).Released());
        ASSERT_FALSE(otherRec.empty());
    }
    struct Case {
        const char *what;
        std::function<void(WireVars &)> change;
    } cases[] = {
        // clang-format off
        {"revision of another file", [&](WireVars &f) { TestClient::Put(f, "revRec", otherRec); }},
        {"another path", [&](WireVars &f) { TestClient::Put(f, "path", ws3.Path("elsewhere.txt")); }},
        {"another callback", [](WireVars &f) { TestClient::Put(f, "confirm", "dm-ReleaseFile"); }},
        // clang-format on
        {"another have row",
         [](WireVars &f) { TestClient::Put(f, "haveRec", std::string("//t-two/a.txt\0//depot/a.txt\0", 28)); }},
        {"no token", [](WireVars &f) { TestClient::Remove(f, "func2"); }},
        {"no revision", [](WireVars &f) { TestClient::Remove(f, "revRec"); }},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        proxy.tamper = [&](WireVars &f) {
            one.change(f);
            return true;
        };
        RunResult r = c3.Run("user-sync", {}, {"//depot/a.txt"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
        EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
        EXPECT_FALSE(PathExists(ws3.Path("a.txt")));
        EXPECT_FALSE(PathExists(ws3.Path("elsewhere.txt")));
        EXPECT_TRUE(Have("t-three").empty());
        EXPECT_EQ(Have("t-two").size(), 2u);
    }
}

// A fault kept from an earlier command and sent again after the user lost
// the right to read the file delivers nothing.
TEST_F(ProxySyncTest, ReplayedFaultNeedsTheReadRight) {
    c.QueueForm("Protections:\n\tsuper user tester * //...\n\twrite user bob * //...\n");
    ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
    ws1.Write("secret.txt", "not for bob\n");
    ws1.Write("open.txt", "for anybody\n");
    Submit({"secret.txt", "open.txt"}, "one");
    c3.SetVar("user", "bob");

    WireVars kept;
    proxy.tamper = [&](WireVars &f) {
        kept = f;
        return true;
    };
    RunResult r = c3.Run("user-sync", {}, {"//depot/secret.txt"});
    ASSERT_EQ(ws3.Read("secret.txt"), "not for bob\n") << r.Describe();
    ASSERT_TRUE(c3.Run("user-sync", {}, {"//depot/secret.txt#0"}).Released());
    ASSERT_FALSE(PathExists(ws3.Path("secret.txt")));

    c.QueueForm(
        "Protections:\n\tsuper user tester * //...\n\twrite user bob * //...\n"
        "\twrite user bob * -//depot/secret.txt\n");
    ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
    proxy.tamper = [&](WireVars &f) {
        f = kept;
        return true;
    };
    r = c3.Run("user-sync", {}, {"//depot/open.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/secret.txt - no permission to read this file.")) << r.AllText();
    EXPECT_FALSE(PathExists(ws3.Path("secret.txt")));
    for (const DmrHave &h : Have("t-three")) EXPECT_NE(S(h.HAdfile), "//depot/secret.txt");
}

// A delivery to a proxy is small, and the connection's buffer would hold
// many before any went: the first ones go as they are made, so the proxy
// (and its client) work while the server makes the rest. Here the server
// stops after its first delivery, and the proxy must have it meanwhile.
TEST_F(ProxySyncTest, TheFirstDeliveryReachesTheProxyWhileTheRestAreMade) {
    const std::vector<std::string> names = SubmitMany(40);
    const std::string hold = root.Path("deliver-hold");
    ScratchDir ws4{"q9ws4"};
    TestClient held;
    ProxyRole p{held};
    ASSERT_TRUE(held.SpawnServer(root.Dir(), {"-L", root.Path("log")},
                                 {"TEMP=" + root.Dir(), "Q9_PROXY_DELIVER_HOLD=" + hold}, root.Path("stderr")));
    MakeClient(held, ws4, "t-four");
    std::atomic<int> asked{0};
    p.tamper = [&](WireVars &) {
        asked++;
        return true;
    };
    RunResult r;
    std::thread run([&] { r = held.Run("user-sync"); });
    for (int i = 0; i < 6000 && access((hold + ".held").c_str(), F_OK) != 0; i++) usleep(10000);
    const bool stopped = access((hold + ".held").c_str(), F_OK) == 0;
    for (int i = 0; i < 2000 && stopped && asked.load() == 0; i++) usleep(10000);
    const int whileHeld = asked.load();
    WriteFileBytes(hold, "go\n");
    run.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(whileHeld, 1) << r.Describe();
    // Nothing is lost or doubled by sending early: every file once.
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(p.deliveries.size(), names.size());
    EXPECT_EQ(p.faulted, (int)names.size());
    EXPECT_EQ(Sent(r, "dm-TookFile"), (int)names.size());
    EXPECT_EQ(Have("t-four").size(), names.size());
    EXPECT_EQ(ShellOutput("diff -r " + ws1.Dir() + " " + ws4.Dir() + " && echo same"), "same\n");
}

// On a replica that caches archives and keeps its own workspaces, a file
// whose archive is not here yet is delivered after the other rows; one
// that cannot be had fails alone, and is not recorded as synced.
TEST_F(SyncTest, CachingReplicaDeliversMissingArchivesLast) {
    ws1.Write("a.txt", "not cached\n");
    ws1.Write("b.txt", "cached\n");
    Submit({"a.txt", "b.txt"}, "one");
    c.QueueForm("ServerID: bld\nType: server\nServices: build-server\nDescription:\n\tbuilds\n");
    ASSERT_LT(c.Run("user-server", {}, {"-i"}).WorstSeverity(), 2);
    WriteFileBytes(root.Path("server.id"), "bld");
    ASSERT_EQ(unlink(Rcs("//depot/a.txt").c_str()), 0);

    TestClient rc;
    const std::vector<std::string> replica = {"-t", "127.0.0.1:1",    "-M", "readonly", "-D", "cache",
                                              "-L", root.Path("log"), "-v", "rpl=3"};
    ASSERT_TRUE(rc.SpawnServer(root.Dir(), replica, {"TEMP=" + root.Dir()}, root.Path("stderr")));
    rc.SetWorkspace(ws2.Dir());
    rc.SetVar("client", "t-bound");
    // The replica keeps its own workspaces.
    rc.QueueForm("Client: t-bound\nRoot: " + ws2.Dir() + "\nServerID: bld\nView:\n\t//depot/... //t-bound/...\n");
    RunResult r = rc.Run("user-client", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("Client t-bound saved.")) << r.Describe();
    r = rc.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    // b.txt is delivered and acknowledged before a.txt is tried.
    std::vector<std::string> opened;
    for (int i = 0; r.Find("client-OpenFile", i); i++) opened.push_back(Val(*r.Find("client-OpenFile", i), "path"));
    ASSERT_FALSE(opened.empty()) << r.Describe();
    EXPECT_EQ(opened[0], ws2.Path("b.txt")) << r.Describe();
    EXPECT_EQ(ws2.Read("b.txt"), "cached\n");
    EXPECT_FALSE(PathExists(ws2.Path("a.txt")));
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    // A replica's own workspaces have their own have table.
    std::vector<DmrHave> have = Rows<DmrHave>(TBL_HAVE_RP);
    ASSERT_EQ(have.size(), 1u) << r.AllText();
    EXPECT_EQ(S(have[0].HAdfile), "//depot/b.txt");
    EXPECT_NE(ReadFileBytes(root.Path("log")).find("//depot/a.txt#1 not in local cache. Queued for delivery"),
              std::string::npos);
}

// Without a "net.parallel.max" parallel transfer is cancelled and the files
// go one by one; a malformed "--parallel" value ends the command.
TEST_F(SyncTest, ParallelSettingsWithoutACeiling) {
    ws1.Write("a.txt", "first\n");
    Submit({"a.txt"}, "one");
    const std::string cancelled = "Parallel transmission cancelled: net.parallel.max must be set > 0.";
    struct Case {
        const char *value;
        bool valid, wanted;
    } cases[] = {
        // clang-format off
        {"4", true, true},          {"t=2,b=3", true, true},      {"threads=2,batchs=100,mins=5", true, true},
        {"0", true, false},         {"threads=0", true, false},   {"x", false, false},
        {"threads=x", false, false}, {"bogus=1", false, false},   {"batch=0", false, false},
        {"=3", false, false},       {"threads", false, false},    {"threads=-1", false, false},
        // clang-format on
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.value);
        const size_t before = ReadFileBytes(root.Path("log")).size();
        RunResult r = c2.Run("user-sync", {}, {std::string("--parallel=") + one.value, "//depot/a.txt#1"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        const std::string log = ReadFileBytes(root.Path("log")).substr(before);
        if (one.valid) {
            EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
            EXPECT_EQ(ws2.Read("a.txt"), "first\n");
        } else {
            EXPECT_TRUE(r.HasMessage("Usage: threads=N,batch=N,batchsize=N,min=N,minsize=N")) << r.AllText();
        }
        EXPECT_EQ(log.find(cancelled) != std::string::npos, one.wanted) << log;
        ASSERT_TRUE(c2.Run("user-sync", {}, {"//depot/a.txt#0"}).Released());
    }
}

// Too little free space on the server root refuses a sync before anything
// is delivered; a preview still runs.
TEST_F(SyncTest, LowDiskSpaceRefusesTheSync) {
    ws1.Write("a.txt", "first\n");
    Submit({"a.txt"}, "one");
    Config("any", "filesys.Q9ROOT.min", "100%");
    TestClient low;
    ASSERT_TRUE(Spawn(low));
    low.SetWorkspace(ws2.Dir());
    low.SetVar("client", "t-two");
    RunResult r = low.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("The filesystem 'Q9ROOT' has only")) << r.AllText();
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
    EXPECT_TRUE(Have("t-two").empty());
    r = low.Run("user-sync", {}, {"-n"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - added as")) << r.AllText();
}

// A workspace bound to its stream at a change syncs the stream as it was
// then: the paths and the revisions of that change, nothing newer.
struct StreamSyncTest : SyncTest {
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }
    void SaveStream(const std::string &paths) {
        c.QueueForm(
            "Stream: //s/main\nOwner: tester\nName: main\nParent: none\nType: mainline\n"
            "Description:\n\tmade\nPaths:\n" +
            paths);
        RunResult r = c.Run("user-stream", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Stream //s/main saved.")) << r.AllText();
    }
    void StreamClient(TestClient &tc, ScratchDir &dir, const std::string &name, const std::string &fields) {
        tc.SetWorkspace(dir.Dir());
        tc.SetVar("client", name);
        tc.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\n" + fields);
        RunResult r = tc.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client " + name + " saved.")) << r.AllText();
    }
};

TEST_F(StreamSyncTest, StreamAtAChangeSyncsThatChange) {
    SaveStream("\tshare ...\n");
    StreamClient(c, ws1, "t-one", "Stream: //s/main\n");
    if (HasFatalFailure()) return;
    ws1.Write("a.txt", "first\n");
    Submit({"a.txt"}, "one");
    Edit("a.txt", "second\n");
    ws1.Write("b.txt", "later\n");
    Submit({"b.txt"}, "two");
    if (HasFatalFailure()) return;
    int first = 0;
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV))
        if (S(rev.REdfile) == "//s/main/a.txt" && rev.RErev == 1) first = rev.REchange;
    ASSERT_GT(first, 0);
    // The stream's paths now leave a.txt out; at the change they did not.
    SaveStream("\tshare b.txt\n");
    if (HasFatalFailure()) return;
    // The stream last changed well before the workspaces below are saved.
    WithDm([&](Dm &dm) {
        Error e;
        DmrStream st;
        ASSERT_TRUE(dm.GetStream(StrRef("//s/main"), st, 0, &e)) << ErrorText(e);
        st.STpreview -= 1000;
        dm.PutStream(st, true, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });

    const std::string n = std::to_string(first);
    struct Case {
        const char *client, *fields;
    } cases[] = {
        {"t-at", "Stream: //s/main@"},
        {"t-field", "Stream: //s/main\nStreamAtChange: "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.client);
        ScratchDir dir{"q9wsat"};
        StreamClient(c2, dir, k.client, k.fields + n + "\n");
        if (HasFatalFailure()) return;
        RunResult r = c2.Run("user-client", {}, {"-o"});
        ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
        EXPECT_NE(r.forms[0].find("Stream:\t//s/main\n"), std::string::npos) << r.forms[0];
        EXPECT_NE(r.forms[0].find("StreamAtChange:\t" + n + "\n"), std::string::npos) << r.forms[0];

        r = c2.Run("user-sync");
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("//s/main/a.txt#1 - added as " + dir.Path("a.txt"))) << r.AllText();
        EXPECT_FALSE(r.HasMessage("b.txt")) << r.AllText();
        EXPECT_EQ(dir.Read("a.txt"), ShellOutput("co -q -p1.1 " + Rcs("//s/main/a.txt") + " 2>/dev/null"));
        EXPECT_EQ(dir.Read("a.txt"), "first\n");
        EXPECT_FALSE(PathExists(dir.Path("b.txt")));
        std::vector<DmrHave> have = Have(k.client);
        ASSERT_EQ(have.size(), 1u);
        EXPECT_EQ(S(have[0].HAdfile), "//s/main/a.txt");
        EXPECT_EQ(have[0].HArev, 1);
        r = c2.Run("user-sync");
        EXPECT_TRUE(r.HasMessage("File(s) up-to-date.")) << r.AllText();
        c2.QueueForm(std::string("Client: ") + k.client + "\nRoot: " + dir.Dir() + "\n" + k.fields + n + "\n");
        r = c2.Run("user-client", {}, {"-i"});
        EXPECT_TRUE(r.HasMessage(std::string("Client ") + k.client + " not changed.")) << r.AllText();
    }

    // A workspace at the stream's head follows today's paths.
    ScratchDir dir{"q9wsat"};
    StreamClient(c2, dir, "t-head", "Stream: //s/main\n");
    if (HasFatalFailure()) return;
    RunResult r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("//s/main/b.txt#1 - added as " + dir.Path("b.txt"))) << r.AllText();
    EXPECT_FALSE(r.HasMessage("a.txt")) << r.AllText();

    // Bound back to the change, it returns to what the stream held then.
    StreamClient(c2, dir, "t-head", "Stream: //s/main@" + n + "\n");
    if (HasFatalFailure()) return;
    r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("//s/main/a.txt#1 - added as " + dir.Path("a.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//s/main/b.txt#1 - deleted as " + dir.Path("b.txt"))) << r.AllText();
    EXPECT_EQ(dir.Read("a.txt"), "first\n");
    EXPECT_FALSE(PathExists(dir.Path("b.txt")));
}

// The stream's paths narrow: the workspace's regenerated view keeps the
// files it has in its have map, and the next sync removes those the new
// paths leave out, then drops the map.
TEST_F(StreamSyncTest, NarrowedStreamPathsRemoveTheFilesLeftOut) {
    SaveStream("\tshare ...\n");
    StreamClient(c, ws1, "t-one", "Stream: //s/main\n");
    StreamClient(c2, ws2, "t-two", "Stream: //s/main\n");
    if (HasFatalFailure()) return;
    ws1.Write("a.txt", "first\n");
    ws1.Write("b.txt", "second\n");
    Submit({"a.txt", "b.txt"}, "one");
    ASSERT_TRUE(c2.Run("user-sync").Released());
    ASSERT_EQ(Have("t-two").size(), 2u);

    SaveStream("\tshare b.txt\n");
    if (HasFatalFailure()) return;
    RunResult r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("//s/main/a.txt#1 - deleted as " + ws2.Path("a.txt"))) << r.AllText();
    EXPECT_EQ(r.Count("client-DeleteFile"), 1) << r.Describe();
    EXPECT_FALSE(PathExists(ws2.Path("a.txt")));
    EXPECT_EQ(ws2.Read("b.txt"), "second\n");
    std::vector<DmrHave> have = Have("t-two");
    ASSERT_EQ(have.size(), 1u);
    EXPECT_EQ(S(have[0].HAdfile), "//s/main/b.txt");
    for (const DmrView &v : Rows<DmrView>(TBL_VIEW))
        EXPECT_FALSE(S(v.VIname) == "t-two" && v.VImapflag == 3) << S(v.VIdfile);
    r = c2.Run("user-sync");
    EXPECT_TRUE(r.HasMessage("File(s) up-to-date.")) << r.AllText();
}

}   // namespace
