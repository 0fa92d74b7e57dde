// The client backup process of a workspace server, through a real q9d
// running "backup" from "startup.1" with "client.backup.interval" 2: which
// clients it backs up, skips or unloads, the single process per server,
// the intervals that end it at once, and its end with its server.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/serverlocks.h"
#include "tests/server/form_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// The first file under dir whose path holds part; empty when none.
std::string FindFile(const std::string &dir, const std::string &part) {
    std::string out;
    RunShell("find '" + dir + "' -type f -path '*" + part + "*' 2>/dev/null | head -1", &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

int64_t MTimeNs(const std::string &path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return -1;
    return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

// Not FormServer's "-i" child: start-up commands run only in a server that
// listens.
struct BackupServer : FormServer {
    kit::ServerProcess proc;
    virtual const char *Services() { return "workspace-server"; }
    virtual const char *Startup() { return "backup"; }
    virtual const char *UnloadInterval() { return "0"; }
    void SetUp() override {
        ServeAs("w1", Services());
        Depot("depot", 0);
        Depot("unload", 5);
        Config("w1", "client.backup.interval", "2");
        // Read by the server, though no configuration command sets it.
        DmrConfig idle;
        idle.CFsname.Set("w1");
        idle.CFname.Set("idle.unload.interval");
        idle.CFvalue.Set(UnloadInterval());
        PutRow(TBL_CONFIG, &idle);
        if (*Startup()) Config("w1", "startup.1", Startup());
        DmrUser u;
        u.USuser.Set("tester");
        u.USemail.Set("tester@t-ws");
        u.USupdate = u.USaccess = 1700000000;
        PutRow(TBL_USER, &u);
        Configure();
        ASSERT_TRUE(proc.Start(root.Dir(), {"-L", root.Path("log")})) << proc.Why();
        ASSERT_TRUE(c.Connect(proc.Port()));
    }
    // A client bound here, last used at access.
    void Client(const char *name, int32_t access) {
        const DmrDomain d =
            kit::WorkspaceRow(name, {.owner = "tester", .root = root.Path("ws"), .serverId = "w1", .stamp = access});
        PutRow(TBL_DOMAIN, &d);
        DmrView v;
        v.VIname.Set(name);
        v.VIseq = 0;
        v.VImapflag = 0;
        v.VIvfile.Set((std::string("//") + name + "/...").c_str());
        v.VIdfile.Set("//depot/...");
        PutRow(TBL_VIEW, &v);
    }
    std::string Backup(const char *name) { return FindFile(root.Path("unload"), std::string("/") + name + ".ckp"); }
    // Where the server keeps a client's "clientEntity" lock file.
    std::string EntityLockFile(const char *name) {
        StrBuf escaped, path;
        ServerLockFile::EscapeName(StrRef(name), escaped);
        ServerLockFile::LockPath(StrRef(root.Path("server.locks").c_str()), StrRef("clientEntity"), escaped, path);
        return path.Text();
    }
    // Waits (bounded) for what the process does.
    template <class Fn>
    bool Eventually(Fn done) {
        for (int i = 0; i < 1500; i++) {
            if (done()) return true;
            usleep(20000);
        }
        return false;
    }
    std::string Log() const { return ReadFileBytes(root.Path("log")); }
};

struct BackupDecisions : BackupServer {
    void Configure() override {
        Client("c-changed", 1700000000);
        Client("c-skip", 1700000000);
    }
};

// Every client without a backup gets one; a client whose entity lock file
// is newer than its backup gets a new one; one with a backup and no lock
// file is left as it is.
TEST_F(BackupDecisions, ChangedClientsAreBackedUpAgain) {
    ASSERT_TRUE(Eventually([&] { return !Backup("c-changed").empty() && !Backup("c-skip").empty(); })) << Log();
    const int64_t changedBefore = MTimeNs(Backup("c-changed"));
    const int64_t skipBefore = MTimeNs(Backup("c-skip"));
    // c-changed is worked in after its backup: its entity lock file is
    // newer (commands set its time when they take the lock).
    const std::string lock = EntityLockFile("c-changed");
    const int64_t later = changedBefore / 1000000000 + 10;
    ASSERT_EQ(
        RunShell("mkdir -p \"$(dirname '" + lock + "')\" && touch -d @" + std::to_string(later) + " '" + lock + "'",
                 nullptr),
        0);
    ASSERT_TRUE(Eventually([&] { return MTimeNs(Backup("c-changed")) > changedBefore; })) << Log();
    // Newer still: one more pass at least has looked at c-skip since.
    ASSERT_EQ(RunShell("touch -d @" + std::to_string(later + 20) + " '" + lock + "'", nullptr), 0);
    const int64_t second = MTimeNs(Backup("c-changed"));
    ASSERT_TRUE(Eventually([&] { return MTimeNs(Backup("c-changed")) > second; })) << Log();
    EXPECT_EQ(MTimeNs(Backup("c-skip")), skipBefore) << "backed up without a change";

    // One process per server.
    RunResult r = c.Run("user-backup", {}, {});
    EXPECT_TRUE(r.HasMessage("A backup command is already running in this server.")) << r.Describe();
}

// The process lives as long as its server: with the server killed
// outright (its workers left running) the process ends and lets go of its
// lock, and the next server's own process runs; while the server lives the
// lock is held.
TEST_F(BackupDecisions, EndsWithItsServer) {
    ASSERT_TRUE(Eventually([&] { return !Backup("c-skip").empty(); })) << Log();
    StrBuf escaped, lockPath;
    ServerLockFile::EscapeName(StrRef("backup"), escaped);
    ServerLockFile::LockPath(StrRef(root.Path("server.locks").c_str()), StrRef("replica"), escaped, lockPath);
    auto lockFree = [&] {
        const int fd = open(lockPath.Text(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    };
    EXPECT_FALSE(lockFree()) << "the running process does not hold its lock";
    // The test's connection has a worker of its own.
    c.Hangup();
    const int group = proc.Pid();
    proc.Stop(SIGKILL);
    const bool gone = Eventually([&] { return kill(-group, 0) != 0; });
    if (!gone) kill(-group, SIGKILL);
    ASSERT_TRUE(gone) << "the killed server's backup process still runs" << Log();
    EXPECT_TRUE(lockFree());

    const std::string refused = "A backup command is already running in this server.";
    auto refusals = [&] {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) n++;
        return n;
    };
    const size_t before = refusals();
    const std::string old = Backup("c-skip");
    ASSERT_EQ(unlink(old.c_str()), 0);
    ASSERT_TRUE(proc.Start(root.Dir(), {"-L", root.Path("log")})) << proc.Why();
    EXPECT_TRUE(Eventually([&] { return !Backup("c-skip").empty(); })) << Log();
    EXPECT_FALSE(lockFree());
    EXPECT_EQ(refusals(), before) << Log();
}

// The process is started by a client once the server has run longer than
// the unload interval, so that its first look at each client is the
// unload.
struct IdleUnloads : BackupServer {
    const char *UnloadInterval() override { return "1"; }
    const char *Startup() override { return ""; }
    // The depot master that records which server's clients are unloaded.
    ScratchDir masterRoot{"q9bkm"};
    kit::ServerProcess master;
    std::thread process;
    std::string ended;   // what the process said when it ended
    void TearDown() override {
        proc.Stop();
        if (process.joinable()) process.join();
    }
    void Configure() override {
        masterRoot.Write("server.id", "m1\n");
        {
            Dm dm(GetTableList(), masterRoot.Dir().c_str(), nullptr, nullptr);
            for (auto [id, mask] : {std::pair<const char *, int64_t>{"m1", 0x6f03}, {"w1", 0x59ed}}) {
                DmrServer sv;
                sv.SVid.Set(id);
                sv.SVservices = mask;
                kit::PutRow(dm, TBL_SERVER, sv);
            }
            kit::PutDepot(dm, "depot", 0, "");
            kit::PutDepot(dm, "unload", 5, "");
        }
        PutServiceUser(masterRoot.Dir(), root.Dir(), "w1", "workspace-server");
        ASSERT_TRUE(master.Start(masterRoot.Dir(), {"-L", masterRoot.Path("log")})) << master.Why();
        WriteServiceTicket(root.Dir(), "w1", "127.0.0.1:" + std::to_string(master.Port()));
        Config("w1", "Q9TARGET", ("127.0.0.1:" + std::to_string(master.Port())).c_str());
        Client("c-idle", 1600000000);
        Client("c-excl", 1600000000);
        DmrWorking w = kit::WorkingRow("//c-excl/a.bin", "//depot/a.bin", "c-excl", "tester");
        w.WOhrev = 1;
        w.WOtype = 0x40 | 0x1;   // +l
        PutRow(TBL_WORKING, &w);
    }
};

// Idle clients are unloaded; one with a file it may not give up (+l) and
// no backup is backed up instead, and stays loaded.
TEST_F(IdleUnloads, IdleClientsAreUnloaded) {
    auto unloaded = [&](const char *name) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVUX))
            if (S(r.REdfile) == std::string("//unload/client/") + name + ".ckp") return true;
        return false;
    };
    usleep(2500000);
    process = std::thread([this] {
        kit::TestClient k;
        if (k.Connect(proc.Port())) ended = k.Run("user-backup", {}, {}).Describe();
    });
    ASSERT_TRUE(Eventually([&] { return unloaded("c-idle") && !Backup("c-excl").empty(); })) << Log();
    std::string out;
    const std::string file = Backup("c-idle");
    ASSERT_FALSE(file.empty());
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0) {
        EXPECT_EQ(RunShell("gzip -t '" + file + "' 2>&1", &out), 0) << out;
    }
    bool excl = false, idleView = false;
    for (const DmrView &v : Rows<DmrView>(TBL_VIEW)) {
        excl = excl || S(v.VIname) == "c-excl";
        idleView = idleView || S(v.VIname) == "c-idle";
    }
    EXPECT_TRUE(excl);
    EXPECT_FALSE(idleView) << "the unloaded client's rows stay";
    EXPECT_EQ(Rows<DmrWorking>(TBL_WORKING).size(), 1u);
    EXPECT_FALSE(unloaded("c-excl"));
    proc.Stop();
    process.join();
    EXPECT_EQ(ended.find("exiting due to error"), std::string::npos) << ended;
}

// Started by a client, the process ends at once when there is no interval
// to keep, and takes no lock.
struct NoInterval : BackupServer {
    const char *Startup() override { return ""; }
};

TEST_F(NoInterval, EndsWithTheInformationMessage) {
    for (const char *interval : {"0", "-5"}) {
        SCOPED_TRACE(interval);
        Config("w1", "client.backup.interval", interval);
        kit::TestClient k;
        ASSERT_TRUE(k.Connect(proc.Port()));
        RunResult r = k.Run("user-backup", {}, {});
        EXPECT_TRUE(r.HasMessage("Client backup process exiting since client.backup.interval is set to 0."))
            << r.Describe();
        EXPECT_TRUE(r.Released());
        EXPECT_EQ(r.WorstSeverity(), 1) << r.Describe();
        EXPECT_TRUE(FindFile(root.Path("server.locks"), "backup").empty());
    }
}

struct NotWorkspace : BackupServer {
    const char *Services() override { return "standard"; }
    const char *Startup() override { return ""; }
};

TEST_F(NotWorkspace, IsRefused) {
    RunResult r = c.Run("user-backup", {}, {});
    EXPECT_TRUE(r.HasMessage("Client backup process cannot run on this type of server.")) << r.Describe();
}

}   // namespace
