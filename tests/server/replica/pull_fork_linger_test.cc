// Parallel pulls launched while a link of the launching process holds
// compressed input it has not read yet (a replica's link after a large
// compressed transfer): the link's inflate thread ends, so the pulls run
// in forked workers side by side, not inline one after another in the
// launching process, and the link's input is whole afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"
#include "lbr/lbrstatus.h"
#include "net/netbuffer.h"
#include "net/netfdtransport.h"
#include "schema/schemas.h"
#include "server/frame/rh.h"
#include "server/frame/rhservice.h"
#include "server/frame/serversettings.h"
#include "sys/process.h"
#include "sys/threader.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;

namespace {

size_t Scheduled(const std::string &root) {
    const StrRef dir(root.c_str());
    LbrStatus status(0, &dir);
    size_t n = 0;
    Error e;
    for (LbrStatusEntry row; status.Next(row, &e) != 2 && !e.Test(); row = LbrStatusEntry()) n++;
    return n;
}

struct PullForkTest : MasterWorkspacePair {
    PullForkTest() : MasterWorkspacePair("q9lingerws") {}
    void Configure() override {
        SetReplica("startup.1", "pull -i 1");
        SetReplica("rpl", "3");   // each pull's copies go to its log
    }
};

TEST_F(PullForkTest, PullsAfterACompressedTransferLeftUnreadRunInForkedWorkers) {
    const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt", "d.txt"};
    for (const std::string &f : files) ws.Write(f, std::string(3000, f[0]) + "\n");
    RunResult r = m->Run("user-add", {}, files);
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    r = m->Run("user-submit", {}, {"-d", "four"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    for (int i = 0; i < 3000 && Scheduled(replica.root.Dir()) < files.size(); i++) usleep(20000);
    ASSERT_EQ(Scheduled(replica.root.Dir()), files.size()) << Logs();

    // Text that deflates well: the inflate thread's first input inflates
    // to more than it holds ahead, and the rest waits with it.
    std::string data;
    const std::string block = ShellOutput("seq 1 900");
    while (data.size() < (24u << 20)) data += block;
    ScratchDir out("q9lingerout");
    // The launcher is a process of its own (its threader forks and leads
    // a group), forked from the test's one thread.
    const pid_t launcher = fork();
    if (launcher == 0) {
        // Bounded: a launcher that hangs fails the test, not the run.
        alarm(120);
        const int fd = open(out.Path("debug").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(replica.root.Dir().c_str())) _exit(2);
        int link[2], sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv))
            _exit(3);
        // The far end of the link sends it all compressed. It keeps no
        // other end open, so a launcher that ends early ends its send
        // rather than leave it waiting for ever.
        const pid_t sender = fork();
        if (sender == 0) {
            close(link[0]);
            close(sv[0]);
            close(sv[1]);
            Error e;
            NetBuffer far(new NetFdTransport(link[1], link[1]));
            far.SendCompressed(&e);
            far.Send(data.data(), (int)data.size(), &e);
            far.Flush(&e);
            _exit(e.Test() ? 1 : 0);
        }
        close(link[1]);
        Error e;
        RhService service(GetTableList(), new ServerSettings, 1, nullptr, nullptr, &e);
        Process hooks;
        ThreaderSetup(TM_MULTI, &hooks, &e);
        if (e.Test()) _exit(4);
        NetBuffer near(new NetFdTransport(link[0], link[0]));
        near.RecvCompressed(&e);
        // A receive hands input to the thread only when enough of it is
        // at hand at once: a far end slower than this reader (a loaded
        // machine) would have its stream read as it trickles in.
        for (int queued = 0; ioctl(link[0], FIONREAD, &queued) == 0 && queued < 64 * 1024;) {
            if (waitpid(sender, nullptr, WNOHANG) == sender) break;
            usleep(1000);
        }
        // Read until its thread inflates ahead, then no more for now.
        std::string got;
        char buf[65536];
        int n;
        while (near.InflatedAhead() == 0 && got.size() < data.size() / 4 && (n = near.Receive(buf, sizeof buf, &e)) > 0)
            got.append(buf, (size_t)n);
        if (near.InflatedAhead() == 0) _exit(5);

        Rh rh(&service);
        rh.Attach(std::make_unique<NetTcpTransport>(sv[0], true));
        WirePeer peer(sv[1]);
        LbrStatus status(0);
        const std::string target = "127.0.0.1:" + std::to_string(masterProc.Port());
        rh.LaunchParallelPulls(2, 1, StrRef(target.c_str()), StrRef("1"), status, &e);
        rh.FlushTransport();
        while ((n = near.Receive(buf, sizeof buf, &e)) > 0) got.append(buf, (size_t)n);
        std::ofstream said(out.Path("said"));
        said << ErrorText(e) << "\n" << (got == data ? "whole" : "short") << "\n";
        said.close();
        _exit(0);
    }
    int st = -1;
    ASSERT_EQ(waitpid(launcher, &st, 0), launcher);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(out.Read("said"), "\nwhole\n");

    // "Pull command <pid> xfering <file>#<rev> (...)": every file once, by
    // a worker forked from the launcher, never by the launcher itself.
    const std::string debug = out.Read("debug");
    std::istringstream lines(debug);
    std::multiset<std::string> copied;
    for (std::string line; std::getline(lines, line);) {
        int pid = 0;
        char file[512];
        const size_t at = line.find("Pull command ");
        if (at == std::string::npos || sscanf(line.c_str() + at, "Pull command %d xfering %511[^#]", &pid, file) != 2)
            continue;
        copied.insert(file);
        EXPECT_NE(pid, (int)launcher) << "pulled inline in the launcher: " << line;
    }
    for (const std::string &f : files) EXPECT_EQ(copied.count("//depot/" + f), 1u) << f << "\n" << debug;
    EXPECT_EQ(debug.find("single threading"), std::string::npos) << debug;
    EXPECT_EQ(Scheduled(replica.root.Dir()), 0u);
}

}   // namespace
