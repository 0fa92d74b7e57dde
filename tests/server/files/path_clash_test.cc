// A depot name below a file, or a file over a directory, through q9d and
// the test client: a symbolic link revision named as a directory would let
// a sync write outside the workspace. Every command that makes a new name
// refuses it, and a sync delivers nothing below a link the workspace holds
// or the same sync makes, while the other files still arrive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

const char *const UnderLink =
    "Cannot create file '//depot/pub/lnk/x.txt': its directory '//depot/pub/lnk' is a file in the depot.";

struct PathClashTest : FormServer {
    // Roots one level down, so that the link's "../../outside" lands in
    // the scratch directory, beside the roots.
    ScratchDir scratch{"q9clash"};
    std::string ws, ws2;
    TestClient c2;

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        ws = scratch.Path("w1");
        ws2 = scratch.Path("w2");
        RunShell("mkdir -p " + ws + "/pub " + ws + "/d " + ws + "/q " + ws2 + " " + scratch.Path("outside"));
        Client(c, ws, "t-one", "\t//depot/... //t-one/...\n");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Spawn(c2));
        // The link, a file beside it and one in another directory.
        ASSERT_EQ(symlink("../../outside", (ws + "/pub/lnk").c_str()), 0);
        WriteFileBytes(ws + "/a.txt", "alpha\n");
        WriteFileBytes(ws + "/d/x.txt", "in d\n");
        WriteFileBytes(ws + "/q/x.txt", "in q\n");
        Submit(c, {"pub/lnk", "a.txt", "d/x.txt", "q/x.txt"});
    }

    void Client(TestClient &tc, const std::string &rootDir, const std::string &name, const std::string &view) {
        tc.SetWorkspace(rootDir);
        tc.SetVar("client", name);
        tc.QueueForm("Client: " + name + "\nRoot: " + rootDir + "\nView:\n" + view);
        RunResult r = tc.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Client " + name + " saved.")) << r.AllText();
    }
    void Submit(TestClient &tc, const std::vector<std::string> &adds) {
        RunResult a = tc.Run("user-add", {}, adds);
        ASSERT_LT(a.WorstSeverity(), 2) << a.AllText();
        RunResult r = tc.Run("user-submit", {}, {"-d", "files"});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
    }
    int RevsOf(const std::string &prefix) {
        int n = 0;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile).rfind(prefix, 0) == 0) n++;
        return n;
    }
    std::vector<std::string> Haves(const std::string &client) {
        std::vector<std::string> out;
        for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE))
            if (S(h.HAcfile).rfind("//" + client + "/", 0) == 0) out.push_back(S(h.HAcfile));
        return out;
    }
    // The files the server asked the client to write.
    static std::vector<std::string> Opened(const RunResult &r) {
        std::vector<std::string> out;
        for (const WireMsg &m : r.received)
            if (Val(m, "func") == "client-OpenFile") out.push_back(Val(m, "path"));
        return out;
    }
};

TEST_F(PathClashTest, PopulateBelowALinkIsRefusedAndWritesNothing) {
    RunResult r = c.Run("user-populate", {}, {"-d", "escape", "//depot/a.txt", "//depot/pub/lnk/x.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage(UnderLink)) << r.AllText();
    EXPECT_FALSE(r.HasMessage("branched")) << r.AllText();
    EXPECT_EQ(RevsOf("//depot/pub/lnk/"), 0);
    EXPECT_EQ(Rows<DmrInteged>(TBL_INTEGED).size(), 0u);

    // A sound target of the same command still populates.
    r = c.Run("user-populate", {}, {"-d", "fine", "//depot/a.txt", "//depot/pub/a.txt"});
    EXPECT_TRUE(r.HasMessage("1 files branched")) << r.AllText();
}

// Each command that makes a new name, in a workspace that holds the link's
// directory as a real one (as a client could make it), is refused with the
// file in the way named; nothing is opened.
TEST_F(PathClashTest, EveryCommandThatMakesANameRefusesAClash) {
    Client(c2, ws2, "t-two", "\t//depot/... //t-two/...\n");
    ASSERT_FALSE(HasFatalFailure());
    RunShell("mkdir -p " + ws2 + "/pub/lnk && echo x > " + ws2 + "/pub/lnk/x.txt && echo f > " + ws2 + "/d2");
    ASSERT_TRUE(c2.Run("user-sync", {}, {"//t-two/a.txt"}).Released());
    // The link goes away at the head: its older revision can still be
    // synced, so the name stays a file.
    ASSERT_TRUE(c.Run("user-delete", {}, {"pub/lnk"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "gone"}).HasMessage("submitted."));

    const std::string overDir = "Cannot create file '//depot/d': a directory of that name exists in the depot.";
    struct Case {
        const char *func;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"user-add", {"//t-two/pub/lnk/x.txt"}, UnderLink},
        {"user-add", {"//t-two/d"}, overDir},
        {"user-integrate", {"//depot/a.txt", "//depot/pub/lnk/x.txt"}, UnderLink},
        {"user-copy", {"//depot/a.txt", "//depot/pub/lnk/x.txt"}, UnderLink},
        {"user-integrate", {"//depot/a.txt", "//depot/d"}, overDir},
        {"user-duplicate", {"//depot/a.txt", "//depot/pub/lnk/x.txt"}, UnderLink},
    };
    for (const Case &k : cases) {
        RunResult r = c2.Run(k.func, {}, k.args);
        ASSERT_TRUE(r.Released()) << k.func << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << k.func << " " << k.args.back() << "\n" << r.AllText();
        EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty()) << k.func << " " << k.args.back();
        EXPECT_EQ(RevsOf("//depot/pub/lnk/"), 0) << k.func;
    }

    // move onto the name: the edited source stays as it was.
    ASSERT_LT(c2.Run("user-edit", {}, {"//t-two/a.txt"}).WorstSeverity(), 2);
    RunResult r = c2.Run("user-move", {}, {"//t-two/a.txt", "//t-two/pub/lnk/x.txt"});
    EXPECT_TRUE(r.HasMessage("Cannot create file '//depot/pub/lnk/x.txt': its directory '//depot/pub/lnk' is a file"))
        << r.AllText();
    std::vector<DmrWorking> open = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(S(open[0].WOdfile), "//depot/a.txt");
    EXPECT_EQ(open[0].WOaction, 1);

    // A sound new name is opened as ever.
    r = c2.Run("user-add", {}, {"//t-two/d2"});
    EXPECT_TRUE(r.HasMessage("//depot/d2#1 - opened for add")) << r.AllText();
}

// What add cannot see yet, submit refuses: a change that makes both
// names (a view puts them apart on the client), and a file below a link
// that another workspace submitted and deleted after the add was opened.
TEST_F(PathClashTest, SubmitRefusesNamesTheAddCouldNotSee) {
    Client(c2, ws2, "t-two",
           "\t//depot/n/lnk //t-two/a/lnk\n\t//depot/n/lnk/x.txt //t-two/b/x.txt\n\t//depot/m/... //t-two/m/...\n");
    ASSERT_FALSE(HasFatalFailure());
    RunShell("mkdir -p " + ws2 + "/a " + ws2 + "/b " + ws2 + "/m/lnk " + ws + "/m");
    ASSERT_EQ(symlink("../../outside", (ws2 + "/a/lnk").c_str()), 0);
    WriteFileBytes(ws2 + "/b/x.txt", "x\n");
    WriteFileBytes(ws2 + "/m/lnk/x.txt", "x\n");
    ASSERT_LT(c2.Run("user-add", {}, {"//t-two/a/lnk", "//t-two/b/x.txt"}).WorstSeverity(), 2);
    RunResult r = c2.Run("user-submit", {}, {"-d", "both"});
    EXPECT_TRUE(
        r.HasMessage("Cannot create file '//depot/n/lnk/x.txt': its directory '//depot/n/lnk' is a file in "
                     "the depot."))
        << r.AllText();
    EXPECT_EQ(RevsOf("//depot/n/"), 0);
    ASSERT_TRUE(c2.Run("user-revert", {}, {"//t-two/..."}).Released());

    ASSERT_LT(c2.Run("user-add", {}, {"//t-two/m/lnk/x.txt"}).WorstSeverity(), 2);
    ASSERT_EQ(symlink("../../outside", (ws + "/m/lnk").c_str()), 0);
    Submit(c, {"m/lnk"});
    ASSERT_TRUE(c.Run("user-delete", {}, {"m/lnk"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "gone"}).HasMessage("submitted."));
    r = c2.Run("user-submit", {}, {"-d", "below"});
    EXPECT_TRUE(
        r.HasMessage("Cannot create file '//depot/m/lnk/x.txt': its directory '//depot/m/lnk' is a file in "
                     "the depot."))
        << r.AllText();
    EXPECT_EQ(RevsOf("//depot/m/lnk/"), 0);
}

// A view can put one depot file's name below another's on the client
// side. A fresh sync makes the link and refuses the file below it (the
// link comes first in depot order); a later sync finds the link in the
// have list. The other files arrive each time.
TEST_F(PathClashTest, SyncDeliversNothingBelowALink) {
    const std::string view =
        "\t//depot/pub/lnk //t-two/pub/lnk\n\t//depot/q/x.txt //t-two/pub/lnk/x.txt\n\t//depot/a.txt //t-two/a.txt\n";
    Client(c2, ws2, "t-two", view);
    ASSERT_FALSE(HasFatalFailure());
    const std::string refused =
        "//t-two/pub/lnk/x.txt - not delivered: its directory //t-two/pub/lnk is a symbolic "
        "link in the workspace.";
    struct Case {
        const char *name;
        std::vector<std::string> first;   // synced before (nothing: none)
        std::vector<std::string> args;
        std::vector<std::string> delivered;
    } cases[] = {
        {"the same sync makes the link", {}, {}, {ws2 + "/a.txt", ws2 + "/pub/lnk"}},
        {"the workspace holds the link",
         {"//t-two/pub/lnk"},
         {"//t-two/pub/lnk/x.txt", "//t-two/a.txt"},
         {ws2 + "/a.txt"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c2.Run("user-sync", {}, {"//t-two/...#0"}).Released());
        if (!k.first.empty()) {
            RunResult f = c2.Run("user-sync", {}, k.first);
            ASSERT_EQ(Opened(f), std::vector<std::string>{ws2 + "/pub/lnk"}) << f.AllText();
        }
        RunResult r = c2.Run("user-sync", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(refused)) << r.AllText();
        std::vector<std::string> opened = Opened(r);
        std::sort(opened.begin(), opened.end());
        EXPECT_EQ(opened, k.delivered) << r.AllText();
        EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
        std::vector<std::string> have = Haves("t-two");
        EXPECT_EQ(have, (std::vector<std::string>{"//t-two/a.txt", "//t-two/pub/lnk"}));
        EXPECT_EQ(ReadFileBytes(ws2 + "/a.txt"), "alpha\n");
        struct stat st;
        EXPECT_EQ(lstat(scratch.Path("outside/x.txt").c_str(), &st), -1) << "written through the link";
    }
}

}   // namespace
