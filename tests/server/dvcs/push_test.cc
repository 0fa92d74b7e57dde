// push between two real q9d: P (the client's server) pushes to T, which
// listens on a loopback port and is named by P's remote spec "origin".
// Checked with T's tables against P's, a sync of T against P's workspace
// (diff -r) and the remote spec's LastPush.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "server/auth/msglogin.h"
#include "server/dvcs/msgpush.h"
#include "tests/server/files_helper.h"
#include "tests/server/partner_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct PushTest : ReportServer {
    PartnerServer T{"q9pushT"};

    void Configure() override { Config("any", "server.allowpush", "1"); }
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        T.Config("server.allowpush", "2");
        T.Start("T1", "t-tws");
        if (HasFatalFailure()) return;
        Remote("origin", T.Address(), 0);
    }
    void Remote(const std::string &name, const std::string &address, int options) {
        c.QueueForm("RemoteID:\t" + name + "\n\nAddress:\t" + address + "\n\nOwner:\ttester\n\nOptions:\tunlocked " +
                    ((options & 2) ? "compress " : "nocompress ") + ((options & 4) ? "nocopyrcs" : "copyrcs") +
                    "\n\nDepotMap:\n\t//... //...\n");
        Ok(Untagged("user-remote", {"-i"}));
    }
    DmrRemote Spec(const std::string &name) { return RemoteSpec(*this, name); }
    std::string Logs() { return ShellOutput("cat " + T.root.Path("log") + " " + root.Path("log") + " 2>/dev/null"); }

    void History() {
        RunShell("mkdir -p " + ws.Path("main"));
        ws.Write("main/a.c", "one\n");
        ws.Write("main/c.bin", std::string("\x00\x01\x02 binary\xff\n", 12));
        Ok(c.Run("user-add", {}, {"main/a.c"}));
        Ok(c.Run("user-add", {}, {"-t", "binary+C", "main/c.bin"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"main/a.c"}));
        ws.Write("main/a.c", "one\ntwo\n");
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
        RunResult p = c.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(p.HasMessage("(change 3)")) << p.AllText();
    }
    RunResult Push(const std::vector<std::string> &args) { return Untagged("user-push", args); }
};

TEST_F(PushTest, HistoryArrivesAndLastPushAdvances) {
    History();
    RunResult r = Push({"-v"});
    Ok(r);
    // The whole ",v" files came as they are (their revisions keep P's
    // names, so T's new change numbers come after them).
    EXPECT_TRUE(r.HasMessage("Change 1 imported as change 3.")) << r.AllText() << Logs();
    EXPECT_EQ(RunShell("cmp " + root.Path("depot/main/a.c,v") + " " + T.root.Path("depot/main/a.c,v")), 0);
    EXPECT_EQ(RunShell("rlog " + T.root.Path("depot/main/a.c,v") + " >/dev/null"), 0);
    EXPECT_TRUE(r.HasMessage("Resource usage: qry/zip/db/arch/fin/tot=")) << r.AllText();
    EXPECT_EQ(Spec("origin").RMpush, 3);
    auto rows = [](const std::vector<DmrRev> &revs) {
        std::vector<std::string> out;
        for (const DmrRev &v : revs)
            out.push_back(S(v.REdfile) + "#" + std::to_string(v.RErev) + " " + std::to_string(v.REaction) + " " +
                          std::to_string(v.REtype) + " " + S(DmvFmtDigest(v.REdigest)));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(rows(T.Rows<DmrRev>(TBL_REV)), rows(Rows<DmrRev>(TBL_REV)));
    EXPECT_EQ(T.Rows<DmrInteged>(TBL_INTEGED).size(), Rows<DmrInteged>(TBL_INTEGED).size());
    Ok(c.Run("user-sync", {}, {"//depot/..."}));
    Ok(T.c.Run("user-sync", {}, {"//depot/..."}));
    EXPECT_EQ(RunShell("diff -r " + ws.Path("main") + " " + T.ws.Path("main")), 0);
    EXPECT_EQ(RunShell("diff -r " + ws.Path("rel") + " " + T.ws.Path("rel")), 0);
    EXPECT_EQ(ShellOutput("ls -A " + T.tmp.Dir()), "");

    // Nothing new: nothing to push.
    RunResult again = Push({});
    Ok(again);
    EXPECT_TRUE(again.HasMessage("No changes to push.")) << again.AllText();

    // A push with a file argument leaves LastPush where it was.
    Ok(c.Run("user-edit", {}, {"main/a.c"}));
    ws.Write("main/a.c", "one\ntwo\nthree\n");
    Ok(c.Run("user-submit", {}, {"-d", "fourth"}));
    RunResult some = Push({"//depot/main/..."});
    Ok(some);
    EXPECT_TRUE(some.HasMessage("1 change(s) containing a total of 1 file revision(s) were successfully pushed."))
        << some.AllText();
    EXPECT_EQ(Spec("origin").RMpush, 3);
    EXPECT_EQ(T.Rows<DmrChange>(TBL_CHANGE).size(), 4u);
}

// Archives of any size move: a whole ",v" goes in pieces within the
// message limit and arrives as it was; a second push has nothing to do.
TEST_F(PushTest, LargeArchivesMoveWhole) {
    for (int mb : {1, 4, 16, 64}) {
        SCOPED_TRACE(std::to_string(mb) + " MB");
        const std::string name = "big" + std::to_string(mb) + ".txt";
        std::string text;
        for (int i = 0; text.size() < (size_t)mb << 20; i++)
            text += "line " + std::to_string((int64_t)i * 7919) + " of the file\n";
        ws.Write(name, text);
        Ok(c.Run("user-add", {}, {"-t", "text", name}));
        Ok(c.Run("user-submit", {}, {"-d", name}));
        ASSERT_GE(ReadFileBytes(root.Path("depot/" + name + ",v")).size(), (size_t)mb << 20);
        RunResult r = Push({});
        Ok(r);
        EXPECT_EQ(RunShell("cmp " + root.Path("depot/" + name + ",v") + " " + T.root.Path("depot/" + name + ",v")), 0)
            << r.AllText() << Logs();
        EXPECT_EQ(RunShell("rlog " + T.root.Path("depot/" + name + ",v") + " >/dev/null"), 0);
    }
}

// A push killed while its whole ",v" is on the way, on either side: the
// target's archive is as it was (no ",v", no revision row), the files its
// import opened and locked are unlocked when the import fails (the pusher
// killed) or when the killed target starts again, before it serves anyone,
// and the push run again moves it whole and leaves no file opened there.
TEST_F(PushTest, KilledPushLeavesTheTargetsArchiveAsItWas) {
    for (bool killTarget : {true, false}) {
        SCOPED_TRACE(killTarget ? "target killed" : "pushing server killed");
        const std::string name = killTarget ? "t.txt" : "p.txt";
        std::string text;
        for (int i = 0; text.size() < (size_t)64 << 20; i++)
            text += "row " + std::to_string((int64_t)i * 104729) + " here\n";
        kit::TestClient pc;
        ASSERT_TRUE(Spawn(pc));
        pc.SetWorkspace(ws.Dir());
        pc.SetVar("client", "t-ws");
        ws.Write(name, text);
        Ok(pc.Run("user-add", {}, {"-t", "text", name}));
        Ok(pc.Run("user-submit", {}, {"-d", name}));
        std::thread pushing([&] { pc.Run("user-push", {}, {}); });
        bool seen = false;
        for (int i = 0; i < 6000 && !seen; i++) {
            seen = !ShellOutput("ls " + T.root.Path("depot") + " 2>/dev/null | grep '" + name + ",v.push'").empty();
            if (!seen) usleep(2000);
        }
        if (killTarget) {
            T.proc.KillWithWorkers();
        } else {
            kill(pc.ChildPid(), SIGKILL);
        }
        pushing.join();
        ASSERT_TRUE(seen) << Logs();
        const std::string records = "ls " + T.root.Path("server.imports") + " 2>/dev/null";
        if (killTarget) {
            // Killed with its files opened and locked, its record left.
            EXPECT_FALSE(T.Rows<DmrWorking>(TBL_WORKING).empty());
            EXPECT_NE(ShellOutput(records), "");
            ASSERT_TRUE(T.proc.Start(T.root.Dir(), {"-L", T.root.Path("log")}, {"TEMP=" + T.tmp.Dir()}))
                << T.proc.Why();
            // The first command served after the start finds them gone.
            kit::TestClient probe;
            ASSERT_TRUE(probe.Connect(T.proc.Port()));
            RunResult opened = probe.Run("user-opened", {}, {"-a"});
            EXPECT_TRUE(opened.HasMessage("File(s) not opened anywhere.")) << opened.Describe();
            probe.End();
            Remote("origin", T.Address(), 0);
        } else {
            // The target's import fails with the pusher's connection.
            for (int i = 0; i < 3000 && (!T.Rows<DmrWorking>(TBL_WORKING).empty() || ShellOutput(records) != ""); i++)
                usleep(10000);
        }
        EXPECT_TRUE(T.Rows<DmrWorking>(TBL_WORKING).empty()) << Logs();
        EXPECT_TRUE(T.Rows<DmrLocks>(TBL_LOCKS).empty());
        EXPECT_EQ(ShellOutput(records), "");
        const std::string target = T.root.Path("depot/" + name + ",v");
        EXPECT_FALSE(PathExists(target)) << Logs();
        for (const DmrRev &r : T.Rows<DmrRev>(TBL_REV)) EXPECT_NE(S(r.REdfile), "//depot/" + name);
        RunResult again = Push({});
        Ok(again);
        EXPECT_EQ(RunShell("cmp " + root.Path("depot/" + name + ",v") + " " + target), 0) << again.AllText() << Logs();
        // The killed import's locked files went with the next one.
        EXPECT_TRUE(T.Rows<DmrWorking>(TBL_WORKING).empty());
    }
}

TEST_F(PushTest, PreviewAndRefusals) {
    History();
    RunResult n = Push({"-n"});
    Ok(n);
    EXPECT_TRUE(n.HasMessage("This was preview mode; no modifications were made.")) << n.AllText();
    EXPECT_TRUE(T.Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(Spec("origin").RMpush, 0);

    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-r", "nosuch"}, "Remote 'nosuch' doesn't exist."},
        {{"-r", "nosuch"}, "Usage: push [ -n -r remotespec -v -O flags ] [ -S stream | files | -s shelf ]"},
        {{"-s", "1", "//depot/..."}, "Usage: push"},
        {{"-S", "//s/main", "//depot/..."}, "Usage: push"},
        {{"a", "b"}, "Usage: push"},
    };
    for (const Case &k : cases) {
        RunResult r = Push(k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 2);
    }
    // The partner refuses: it does not take pushes.
    T.Config("server.allowpush", "0");
    RunResult off = Push({});
    ASSERT_TRUE(off.Released()) << off.Describe();
    EXPECT_TRUE(off.HasMessage("Server has not been configured to provide this service.")) << off.AllText();
    EXPECT_EQ(Spec("origin").RMpush, 0);
    EXPECT_TRUE(T.Rows<DmrRev>(TBL_REV).empty());
}

TEST_F(PushTest, NoCopyRcsSendsRevisions) {
    History();
    Remote("lean", T.Address(), 4);
    RunResult r = Push({"-v", "-r", "lean"});
    Ok(r);
    // Revision by revision: new archive revisions named after T's numbers.
    for (int n : {1, 2, 3})
        EXPECT_TRUE(r.HasMessage("Change " + std::to_string(n) + " imported as change " + std::to_string(n) + "."))
            << r.AllText();
    EXPECT_EQ(Spec("lean").RMpush, 3);
    EXPECT_EQ(Spec("origin").RMpush, 0);
    Ok(c.Run("user-sync", {}, {"//depot/..."}));
    Ok(T.c.Run("user-sync", {}, {"//depot/..."}));
    EXPECT_EQ(RunShell("diff -r " + ws.Path("main") + " " + T.ws.Path("main")), 0);
    EXPECT_EQ(RunShell("diff -r " + ws.Path("rel") + " " + T.ws.Path("rel")), 0);
}

struct PushOffTest : PushTest {
    void Configure() override { Config("any", "server.allowpush", "2"); }
};

TEST_F(PushOffTest, ThisServerMustBeAllowedToPush) {
    RunResult r = Push({});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Server has not been configured to provide this service.")) << r.AllText();
}

}   // namespace

namespace {

// P against a scripted partner: what the partner is told and how its
// answers are taken.
struct PushScriptedTest : PushTest {
    void Named(const std::string &name, int port) { Remote(name, "127.0.0.1:" + std::to_string(port), 0); }
    static std::string Code(const ErrorId &id) { return std::to_string(id.code); }
    void OneChange() {
        RunShell("mkdir -p " + ws.Path("main"));
        ws.Write("main/a.c", "one\n");
        Ok(c.Run("user-add", {}, {"main/a.c"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
    }
};

TEST_F(PushScriptedTest, ShelvesNeedAPartnerAbove40) {
    RunShell("mkdir -p " + ws.Path("main"));
    ws.Write("main/s.c", "shelved\n");
    Ok(c.Run("user-add", {}, {"main/s.c"}));
    c.editor = [](const std::string &form) {
        std::string f = form;
        size_t at = f.find("<enter description here>");
        if (at != std::string::npos) f.replace(at, 24, "shelved");
        return std::optional<std::string>(f);
    };
    RunResult sh = c.Run("user-shelve", {}, {});
    ASSERT_TRUE(sh.HasMessage("Change 1 files shelved.")) << sh.AllText();
    for (const char *level : {"40", "41"}) {
        kit::ScriptedServer s({{"xfiles", "7"}, {"server", "3"}, {"server2", level}});
        const int port = s.Listen();
        s.ExpectProtocol({{"client", "*"}}).Expect("rmt-ServerID", {{"user", "tester"}}).Send("rpl-ServerID");
        if (std::string(level) == "40") s.Expect("release");
        else s.Expect("rmt-Push", {{"nocase", "C0"}, {"server2", "44"}, {"do", "1"}}).Release();
        s.Start();
        RunResult r = Push({"-p", "127.0.0.1:" + std::to_string(port), "-s", "1"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(s.Wait()) << level << ": " << s.Why();
        EXPECT_EQ(r.HasMessage("Partner server is at an older version and does not support copying shelves."),
                  std::string(level) == "40")
            << r.AllText();
        // What describes P's client to the partner: no address from
        // loopback, no "userChanged" for the same user.
        for (const WireMsg &m : s.Received()) {
            if (m.func == "protocol") { EXPECT_FALSE(m.Get("ipaddr")) << level; }
            if (m.func == "rmt-ServerID" || m.func == "rmt-Push") { EXPECT_FALSE(m.Get("userChanged")) << m.func; }
        }
    }
}

TEST_F(PushScriptedTest, LoginHintOnlyForAFailedLogin) {
    OneChange();
    struct Case {
        std::vector<std::pair<const ErrorId *, WireVars>> messages;
        bool hint;
    } cases[] = {
        {{{&MsgLogin::PasswordInvalid, {}}}, true},
        {{{&MsgLogin::Attempting, {{"user", "tester"}, {"port", "x:1"}}}, {&MsgLogin::PasswordInvalid, {}}}, false},
    };
    for (const Case &k : cases) {
        kit::ScriptedServer s;
        const int port = s.Listen();
        Named("far", port);
        s.ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("rmt-Push");
        for (const auto &m : k.messages) {
            WireVars vars = {{"code0", Code(*m.first)}, {"fmt0", m.first->fmt}};
            vars.insert(vars.end(), m.second.begin(), m.second.end());
            s.Send("client-Message", vars);
        }
        s.Release();
        s.Start();
        RunResult r = Push({"-r", "far"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(s.Wait()) << s.Why();
        // The partner's own message reaches the client either way.
        EXPECT_TRUE(r.HasMessage("Password invalid.")) << r.AllText();
        EXPECT_EQ(r.HasMessage("It appears that you are not currently logged in to the server specified in the "
                               "remote spec 'far'. Run 'q9 login -r far' to log in to the remote server, then retry "
                               "the push command."),
                  k.hint)
            << r.AllText();
        EXPECT_EQ(Spec("far").RMpush, 0);
    }
}

}   // namespace

namespace {

TEST_F(PushScriptedTest, TicketChallengeOnlyForTheDialledAddress) {
    OneChange();
    struct Case {
        bool sameAddress;
        const char *token;   // what the client is asked to prove
    } cases[] = {{true, "ABC123"}, {false, ""}};
    for (const Case &k : cases) {
        kit::ScriptedServer s;
        const int port = s.Listen();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        Named("far", port);
        s.ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("rmt-Push");
        s.Send("client-Crypto", {{"token", "ABC123"}, {"serverAddress", k.sameAddress ? address : "other:1666"}});
        // The client's answer comes back while the partner waits for it.
        s.Send("flush1", {{"fseq", "100"}, {"rseq", "0"}, {"himark", "2000"}});
        s.Expect("crypto").Release();
        s.Start();
        RunResult r = Push({"-r", "far"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(s.Wait()) << s.Why();
        const WireMsg *m = r.Find("client-Crypto");
        ASSERT_TRUE(m) << r.Describe();
        EXPECT_EQ(Val(*m, "token"), k.token);
        EXPECT_EQ(Val(*m, "serverAddress"), address);
        EXPECT_EQ(Val(*m, "user"), "tester");
    }
}

}   // namespace

namespace {

TEST_F(PushTest, WholeRcsFileOnlyForAReadableFile) {
    History();
    // tester may no longer read main, whose ",v" holds rel's lazy copies.
    c.QueueForm("Protections:\n\tsuper user tester * //...\n\t=read user tester * -//depot/main/...\n");
    Ok(Untagged("user-protect", {"-i"}));
    RunResult r = Push({"//depot/rel/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Cannot send the whole archive of //depot/rel/")) << r.AllText();
    EXPECT_TRUE(T.Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(ShellOutput("cd " + T.root.Dir() + " && find depot 2>/dev/null"), "");
}

}   // namespace

namespace {

// The client goes while the partner works: the push ends on both
// connections and P keeps no bundle.
TEST_F(PushScriptedTest, ClientThatGoesEndsThePush) {
    OneChange();
    std::atomic<bool> closed{false};
    kit::ScriptedServer s;
    const int port = s.Listen();
    Named("far", port);
    s.ExpectProtocol()
        .Expect("rmt-ServerID")
        .Send("rpl-ServerID")
        .Expect("rmt-Push")
        .Send("client-Message", {{"code0", Code(MsgPush::NoChangesToPush)}, {"fmt0", "going on"}})
        .Do([&closed](kit::ScriptedServer &, std::string *) {
            // Once the client is gone.
            for (int i = 0; i < 400 && !closed; i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            return true;
        })
        .Send("push-SendZip")
        .ExpectClose();
    s.Start();
    ExpectCommandEndsWhenTheClientLeaves(*this, "user-push", s, closed, [this] { return Logs(); });
}

}   // namespace

namespace {

// A shelf is pushed under a shared lock of its change: while another
// process holds that lock exclusively (a shelve or submit of it), the push
// waits and sends nothing.
TEST_F(PushTest, ShelfWaitsForItsChangeLock) {
    RunShell("mkdir -p " + ws.Path("main"));
    ws.Write("main/s.c", "shelved\n");
    Ok(c.Run("user-add", {}, {"main/s.c"}));
    c.editor = [](const std::string &form) {
        std::string f = form;
        size_t at = f.find("<enter description here>");
        if (at != std::string::npos) f.replace(at, 24, "shelved");
        return std::optional<std::string>(f);
    };
    ASSERT_TRUE(c.Run("user-shelve", {}, {}).HasMessage("Change 1 files shelved."));
    LockHolder holder;
    HoldLock(holder, "change", "1");
    StrBuf esc, lockPath;
    ServerLockFile::EscapeName(StrRef("1"), esc);
    ServerLockFile::LockPath(StrRef(root.Path("server.locks").c_str()), StrRef("change"), esc, lockPath);

    kit::TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetWorkspace(ws.Dir());
    other.SetVar("client", "t-ws");
    std::atomic<bool> done{false};
    RunResult r;
    std::thread push([&] {
        r = other.Run("user-push", {}, {"-s", "1"});
        done = true;
    });
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting && !done; i++) {
        waiting = kit::HasOpen(other.ChildPid(), lockPath.Text());
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting) << Logs();
    EXPECT_FALSE(done) << r.Describe();
    EXPECT_TRUE(T.Rows<DmrChange>(TBL_CHANGE).empty());
    holder.Release();
    push.join();
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText() << Logs();
    bool shelved = false;
    for (const DmrChange &ch : T.Rows<DmrChange>(TBL_CHANGE)) shelved |= (ch.CHstatus & 2) != 0;
    EXPECT_TRUE(shelved) << r.AllText();
}

}   // namespace
