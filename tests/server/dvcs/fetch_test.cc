// fetch between two real q9d: F (the client's server) fetches from A,
// which listens on a loopback port and is named by F's remote spec
// "origin". Checked with F's tables against A's, synced workspaces
// (diff -r) and the remote spec's LastFetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct FetchTest : ReportServer {
    ScratchDir aroot{"q9fetchA"};
    ScratchDir aws{"q9fetchAws"};
    ScratchDir atmp{"q9fetchAtmp"};
    kit::ServerProcess aproc;
    kit::TestClient a;

    void Configure() override {
        Config("any", "server.allowfetch", "1");
        Config("any", "server.allowrewrite", "1");
    }
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        aroot.Write("server.id", "A1\n");
        AConfig("server.allowfetch", "2");
        ASSERT_TRUE(aproc.Start(aroot.Dir(), {"-L", aroot.Path("log")}, {"TEMP=" + atmp.Dir()})) << aproc.Why();
        ASSERT_TRUE(a.Connect(aproc.Port()));
        a.SetWorkspace(aws.Dir());
        a.SetVar("client", "a-ws");
        a.QueueForm("Client: a-ws\nRoot: " + aws.Dir() + "\nView:\n\t//depot/... //a-ws/...\n");
        ASSERT_TRUE(a.Run("user-client", {}, {"-i"}).Released());
        Remote("origin", {"//... //..."}, 0);
    }
    void AConfig(const char *var, const char *value) {
        Dm dm(GetTableList(), aroot.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("any"), StrRef(var), StrRef(value), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        dm.JournalFlush(&e);
    }
    void Remote(const std::string &name, const std::vector<std::string> &map, int options,
                const std::vector<std::string> &limits = {}) {
        std::string form = "RemoteID:\t" + name + "\n\nAddress:\t127.0.0.1:" + std::to_string(aproc.Port()) +
                           "\n\nOwner:\ttester\n\nOptions:\tunlocked nocompress " +
                           ((options & 4) ? "nocopyrcs" : "copyrcs") + "\n\nDepotMap:\n";
        for (const std::string &l : map) form += "\t" + l + "\n";
        if (!limits.empty()) {
            form += "\nArchiveLimits:\n";
            for (const std::string &l : limits) form += "\t" + l + "\n";
        }
        c.QueueForm(form);
        Ok(Untagged("user-remote", {"-i"}));
    }
    DmrRemote Spec(const std::string &name) {
        for (const DmrRemote &r : Rows<DmrRemote>(TBL_REMOTE))
            if (S(r.RMid) == name) return r;
        return DmrRemote();
    }
    template <class Row>
    std::vector<Row> ARows(int table) {
        Dm dm(GetTableList(), aroot.Dir().c_str(), nullptr, nullptr);
        return kit::TableRows<Row>(dm, table);
    }
    std::string Logs() { return ShellOutput("cat " + aroot.Path("log") + " " + root.Path("log") + " 2>/dev/null"); }
    void AOk(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    // On A: a.c with two revisions, a +C binary, a branch of main to rel.
    void History() {
        RunShell("mkdir -p " + aws.Path("main"));
        aws.Write("main/a.c", "one\n");
        aws.Write("main/c.bin", std::string("\x00\x01\x02 binary\xff\n", 12));
        AOk(a.Run("user-add", {}, {"main/a.c"}));
        AOk(a.Run("user-add", {}, {"-t", "binary+C", "main/c.bin"}));
        AOk(a.Run("user-submit", {}, {"-d", "first"}));
        AOk(a.Run("user-edit", {}, {"main/a.c"}));
        aws.Write("main/a.c", "one\ntwo\n");
        AOk(a.Run("user-submit", {}, {"-d", "second"}));
        RunResult p = a.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(p.HasMessage("(change 3)")) << p.AllText();
    }
    void AEdit(const std::string &file, const std::string &text, const char *desc) {
        AOk(a.Run("user-edit", {}, {file}));
        aws.Write(file, text);
        AOk(a.Run("user-submit", {}, {"-d", desc}));
    }
    RunResult Fetch(const std::vector<std::string> &args) { return Untagged("user-fetch", args); }
    static std::vector<std::string> RevLines(const std::vector<DmrRev> &revs) {
        std::vector<std::string> out;
        for (const DmrRev &v : revs)
            out.push_back(S(v.REdfile) + "#" + std::to_string(v.RErev) + " " + std::to_string(v.REaction) + " " +
                          std::to_string(v.REtype) + " " + S(DmvFmtDigest(v.REdigest)));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(FetchTest, HistoryArrivesSyncedAndLastFetchAdvances) {
    History();
    RunResult r = Fetch({});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("3 change(s) containing a total of 5 file revision(s) were successfully fetched."))
        << r.AllText() << Logs();
    EXPECT_EQ(RevLines(Rows<DmrRev>(TBL_REV)), RevLines(ARows<DmrRev>(TBL_REV)));
    EXPECT_EQ(Spec("origin").RMfetch, 3);
    // The fetch synced F's workspace.
    AOk(a.Run("user-sync", {}, {"//depot/..."}));
    EXPECT_EQ(RunShell("diff -r " + aws.Path("main") + " " + ws.Path("main")), 0);
    EXPECT_EQ(RunShell("diff -r " + aws.Path("rel") + " " + ws.Path("rel")), 0);
    EXPECT_EQ(RunShell("cmp " + aroot.Path("depot/main/a.c,v") + " " + root.Path("depot/main/a.c,v")), 0);
    // No bundle is left on either server (F's temporary directory is its root).
    EXPECT_EQ(ShellOutput("ls -A " + atmp.Dir()), "");
    EXPECT_EQ(ShellOutput("ls " + root.Dir() + " | grep tmp"), "");

    RunResult again = Fetch({});
    Ok(again);
    EXPECT_TRUE(again.HasMessage("No changes to fetch.")) << again.AllText();
    EXPECT_EQ(Spec("origin").RMfetch, 3);

    // A new change on A: only it comes, LastFetch follows.
    AEdit("main/a.c", "one\ntwo\nthree\n", "fourth");
    RunResult more = Fetch({});
    Ok(more);
    EXPECT_TRUE(more.HasMessage("1 change(s) containing a total of 1 file revision(s) were successfully fetched."))
        << more.AllText();
    EXPECT_EQ(Spec("origin").RMfetch, 4);
    EXPECT_EQ(ws.Read("main/a.c"), "one\ntwo\nthree\n");
}

}   // namespace
