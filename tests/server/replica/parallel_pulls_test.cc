// Parallel archive transfers between real servers: R, a q9d replica
// pulling M's journal (and not its archives), holds transfer rows of M's
// changes; a launcher over R's root starts its transfer threads as q9d
// forks its workers, each running "pull -u" against M for one change's
// rows. Every archive of the change arrives once, rows of other changes
// stay, a transfer that fails is reported and reaped, and scheduled
// again it arrives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"
#include "lbr/lbrstatus.h"
#include "net/netfdtransport.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rh.h"
#include "server/frame/rhservice.h"
#include "server/frame/serversettings.h"
#include "support/tunables.h"
#include "sys/process.h"
#include "sys/threader.h"
#include "tests/server/replica_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// What one launch told: its failure, the files its client was told of,
// and the files each transfer thread began to copy (by process).
struct Launched {
    std::string error;
    std::vector<std::string> reported;
    std::multimap<std::string, int> xfers;
    std::string debug;
};

struct ParallelPullTest : MasterWorkspacePair {
    ParallelPullTest() : MasterWorkspacePair("q9parws") {}
    void Configure() override {
        SetReplica("startup.1", "pull -i 1");
        // What each transfer thread copies goes to its log.
        SetReplica("rpl", "3");
    }
    void Run(const char *cmd, const std::vector<std::string> &args) {
        RunResult r = m->Run(cmd, {}, args);
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe() << Logs();
    }
    // R has applied M's whole journal and scheduled n rows.
    bool Replayed(size_t n) {
        for (int i = 0; i < 3000; i++) {
            struct stat st;
            if (stat(master.root.Path("journal").c_str(), &st) == 0 &&
                replica.root.Read("state") == "0/" + std::to_string(st.st_size) + "\n" &&
                TransferRowsIn(replica.root.Dir()).size() == n)
                return true;
            usleep(20000);
        }
        return false;
    }
    std::string MasterAddress() { return "127.0.0.1:" + std::to_string(masterProc.Port()); }

    // The launcher runs in a process of its own over R's root (the
    // threader it sets up forks and leads a process group), with the
    // transfer debug output on; the archive revisions in schedule are
    // first added as rows of the change.
    // Started from the test's one thread: a child forked beside another
    // thread may find a lock of the allocator held for ever (ASan's is).
    struct Started {
        pid_t pid = -1;
        std::unique_ptr<ScratchDir> out;
    };
    Launched Launch(int threads, int batch, const std::string &change, const std::vector<std::string> &schedule = {},
                    std::string target = "") {
        return Wait(Start(threads, batch, change, schedule, std::move(target)));
    }
    Started Start(int threads, int batch, const std::string &change, const std::vector<std::string> &schedule = {},
                  std::string target = "") {
        if (target.empty()) target = MasterAddress();
        Started started;
        started.out = std::make_unique<ScratchDir>("q9parout");
        const ScratchDir &out = *started.out;
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(out.Path("debug").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(replica.root.Dir().c_str())) _exit(2);
            Error e;
            RhService service(GetTableList(), new ServerSettings, 1, nullptr, nullptr, &e);
            Process hooks;
            ThreaderSetup(TM_MULTI, &hooks, &e);
            int sv[2];
            if (e.Test() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) _exit(3);
            Rh rh(&service);
            rh.Attach(std::make_unique<NetTcpTransport>(sv[0], true));
            WirePeer peer(sv[1]);
            LbrStatus status(0);
            {
                Dm dm(GetTableList(), ".", nullptr, nullptr);
                for (const std::string &file : schedule) {
                    DmrRev rev;
                    rev.REdfile.Set(file.c_str());
                    rev.RErev = 1;
                    if (dm.GetRev(rev, &e) != 1 || e.Test()) _exit(4);
                    LbrStatusEntry row;
                    if (!rh.AddTransferRow(rev, StrRef(change.c_str()), row, status, &e)) _exit(5);
                }
            }
            rh.LaunchParallelPulls(threads, batch, StrRef(target.c_str()), StrRef(change.c_str()), status, &e);
            std::ofstream said(out.Path("said"));
            said << ErrorText(e) << "\n";
            rh.FlushTransport();
            WireMsg msg;
            while (peer.Receive(&msg, 500))
                if (const std::string *f = msg.Get("file")) said << *f << "\n";
            said.close();
            _exit(0);
        }
        started.pid = pid;
        return started;
    }
    Launched Wait(const Started &started) {
        const ScratchDir &out = *started.out;
        int st = -1;
        waitpid(started.pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        Launched l;
        std::istringstream said(out.Read("said"));
        std::getline(said, l.error);
        for (std::string line; std::getline(said, line);) l.reported.push_back(line);
        // "Pull command <pid> xfering <file>#<rev> (...)"
        l.debug = out.Read("debug");
        std::istringstream debug(l.debug);
        for (std::string line; std::getline(debug, line);) {
            int p = 0;
            char file[512];
            const size_t at = line.find("Pull command ");
            if (at != std::string::npos && sscanf(line.c_str() + at, "Pull command %d xfering %511[^#]", &p, file) == 2)
                l.xfers.emplace(file, p);
        }
        return l;
    }
    std::string Co(const ScratchDir &root, const std::string &file) {
        return ShellOutput("co -q -p1.1 '" + root.Path("depot/" + file + ",v") + "' 2>&1");
    }
};

TEST_F(ParallelPullTest, ThreadsCopyOneChangesArchivesAndReapWhatFailed) {
    const std::vector<std::string> texts = {"a.txt", "b.txt", "c.txt", "d.txt"};
    for (size_t i = 0; i < texts.size(); i++) ws.Write(texts[i], std::string(2000 * (i + 1), char('a' + i)) + "\n");
    std::string bin;
    for (int i = 0; i < 9000; i++) bin.push_back((char)((i * 131) & 0xff));
    ws.Write("e.bin", bin);
    ASSERT_NO_FATAL_FAILURE(Run("user-add", texts));
    ASSERT_NO_FATAL_FAILURE(Run("user-add", {"-t", "binary", "e.bin"}));
    ASSERT_NO_FATAL_FAILURE(Run("user-submit", {"-d", "five"}));
    ws.Write("other.txt", "of another change\n");
    ASSERT_NO_FATAL_FAILURE(Run("user-add", {"other.txt"}));
    ASSERT_NO_FATAL_FAILURE(Run("user-submit", {"-d", "one more"}));
    ASSERT_TRUE(Replayed(6)) << Logs();
    for (const LbrStatusEntry &row : TransferRowsIn(replica.root.Dir()))
        EXPECT_EQ(row.change, std::string(row.file.Text()) == "//depot/other.txt" ? 2 : 1) << row.file.Text();

    // c.txt's archive is not on M for now.
    const std::string cArchive = master.root.Path("depot/c.txt,v");
    ASSERT_EQ(rename(cArchive.c_str(), (cArchive + ".away").c_str()), 0);
    Launched l = Launch(2, 1, "1");
    EXPECT_NE(l.error.find("Some file(s) could not be transferred from client."), std::string::npos) << l.error;
    EXPECT_EQ(l.reported, std::vector<std::string>{"//depot/c.txt"});
    for (const char *f : {"//depot/a.txt", "//depot/b.txt", "//depot/d.txt", "//depot/e.bin"})
        EXPECT_EQ(l.xfers.count(f), 1u) << f << ": each row is one thread's\n" << l.debug;
    for (const char *f : {"a.txt", "b.txt", "d.txt"}) EXPECT_EQ(Co(replica.root, f), Co(master.root, f)) << f;
    EXPECT_EQ(ShellOutput("gzip -dc '" + replica.root.Path("depot/e.bin,d/1.1.gz") + "'"), bin);
    struct stat st;
    EXPECT_NE(stat(replica.root.Path("depot/c.txt,v").c_str(), &st), 0);
    // The failed row is reaped; the other change's row stays.
    std::vector<LbrStatusEntry> left = TransferRowsIn(replica.root.Dir());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(std::string(left[0].file.Text()), "//depot/other.txt");

    // Scheduled again once M has it, it comes in a batch.
    ASSERT_EQ(rename((cArchive + ".away").c_str(), cArchive.c_str()), 0);
    l = Launch(3, 2, "1", {"//depot/c.txt"});
    EXPECT_EQ(l.error, "") << l.error;
    EXPECT_TRUE(l.reported.empty());
    EXPECT_EQ(Co(replica.root, "c.txt"), Co(master.root, "c.txt"));
    left = TransferRowsIn(replica.root.Dir());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(std::string(left[0].file.Text()), "//depot/other.txt");

    // R serves them from its own archives as M does.
    auto r = ToReplica();
    for (const std::string &f : texts) {
        RunResult p = r->Run("user-print", {}, {"-q", "//depot/" + f});
        std::string got;
        for (const std::string &t : p.texts) got += t;
        EXPECT_EQ(got, Co(master.root, f)) << f;
    }
}

// With monitoring on, each transfer thread is a background pull with a
// monitor row of its own, showing its command while it runs, and gone
// when it ends.
struct ParallelPullMonitorTest : ParallelPullTest {
    void Configure() override {
        ParallelPullTest::Configure();
        SetReplica("monitor", "1");
    }
    std::string all;   // the last show's whole text
    std::vector<std::string> Shown(const std::string &words) {
        auto r = ToReplica();
        RunResult s = r->Run("user-monitor", {}, {"show", "-a", "-l"});
        all = s.AllText();
        std::vector<std::string> out;
        std::istringstream lines(all);
        for (std::string t; std::getline(lines, t);)
            if (t.find(words) != std::string::npos) out.push_back(t);
        r->End();
        return out;
    }
};

TEST_F(ParallelPullMonitorTest, EachThreadShowsItsPullWhileItRuns) {
    ws.Write("a.txt", "alpha\n");
    ws.Write("b.txt", "beta\n");
    ASSERT_NO_FATAL_FAILURE(Run("user-add", {"a.txt", "b.txt"}));
    ASSERT_NO_FATAL_FAILURE(Run("user-submit", {"-d", "two"}));
    ASSERT_TRUE(Replayed(2)) << Logs();
    // A target that takes connections and never answers holds the threads.
    int port = 0;
    const int silent = wire::ListenLoopback(&port);
    ASSERT_GE(silent, 0);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    const Started started = Start(2, 1, "1", {}, target);
    const std::string words = "pull -u -t" + target + " -c1 -i1";
    std::vector<std::string> shown;
    for (int i = 0; i < 1500 && shown.size() < 2; i++) {
        shown = Shown(words);
        if (shown.size() < 2) usleep(20000);
    }
    // The launcher's processes hold the socket too: shutting it down
    // resets the connections it holds for them.
    shutdown(silent, SHUT_RDWR);
    close(silent);
    const Launched l = Wait(started);
    ASSERT_EQ(shown.size(), 2u) << all << Logs();
    EXPECT_NE(shown[0], shown[1]) << "one row per thread";
    // A background command's state, its user, its words.
    for (const std::string &row : shown)
        EXPECT_NE(row.find(" B " + ServiceUserOf("r1") + " "), std::string::npos) << row;
    EXPECT_TRUE(Shown(words).empty()) << all;
    EXPECT_NE(l.error.find("Some file(s) could not be transferred from client."), std::string::npos) << l.error;
}

}   // namespace
