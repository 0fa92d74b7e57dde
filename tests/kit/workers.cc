#include "kit/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kit/wirepeer.h"

namespace kit::workers {

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<int> Children(int pid) {
    std::vector<int> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *ent = readdir(d)) {
        int child = atoi(ent->d_name);
        if (child <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid && state != 'Z')
            out.push_back(child);
    }
    closedir(d);
    return out;
}

size_t ChildCount(int pid) { return Children(pid).size(); }

double WaitWorkersAtMost(int pid, size_t n, double limit, Counter count) {
    Clock::time_point t0 = Clock::now();
    while (Since(t0) < limit) {
        if (count(pid) <= n) return Since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

bool WaitWorkersAtLeast(int pid, size_t n, double limit, Counter count) {
    Clock::time_point t0 = Clock::now();
    while (Since(t0) < limit) {
        if (count(pid) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string Protocol() { return wire::Message("protocol", {{"client", "83"}, {"sndbuf", "4096"}, {"rcvbuf", "4096"}}); }

long PeakKb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

bool SendDeflateBomb(WirePeer &p, uint32_t total, WireMsg &m, const std::function<void()> &sample) {
    if (!p.StartCompression()) return false;
    std::string head = wire::Header(total);
    // One variable "x" whose value fills the frame.
    head += std::string("x\0", 2);
    const uint32_t valueLen = total - 2 - 4 - 1;
    for (int i = 0; i < 4; i++) head += (char)(valueLen >> (8 * i));
    if (!p.SendRaw(head)) return false;
    const std::string zeros(1 << 20, '\0');
    bool told = false;
    for (uint32_t sent = 0; sent < total && !told; sent += (uint32_t)zeros.size()) {
        sample();
        if (!p.SendRaw(zeros)) break;
        told = p.Poll(0) && p.WaitFor("client-Message", &m, 2000);
    }
    sample();
    return told || p.WaitFor("client-Message", &m, 10000);
}

void UnfinishedHandshakesEndAfterTheWait(int pid, int port, int n, const std::function<std::string()> &log) {
    // A handshake record of 512 bytes announced, and none or one of them.
    const std::string hello("\x16\x03\x01\x02\x00", 5);
    std::vector<std::unique_ptr<WirePeer>> peers;
    for (int i = 0; i < n; i++) {
        int fd = wire::ConnectLoopback(port);
        ASSERT_GE(fd, 0) << i;
        peers.push_back(std::make_unique<WirePeer>(fd));
        if (i % 3) { ASSERT_TRUE(peers.back()->SendRaw(i % 3 == 1 ? hello : hello + "\x01")); }
    }
    const Clock::time_point t0 = Clock::now();
    // Taken once each has a worker or has already been given up.
    const std::string ended = "Connection from ";
    bool taken = false;
    while (!taken && Since(t0) < 20) {
        taken = ChildCount(pid) + Count(log(), ended) >= (size_t)n;
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(taken) << ChildCount(pid) << " workers, " << Count(log(), ended) << " ended";
    const double gone = WaitWorkersAtMost(pid, 0, 40);
    ASSERT_GE(gone, 0) << ChildCount(pid) << " workers left";
    // The handshake's own limit would hold them 30 s.
    EXPECT_LT(Since(t0), 3 + 15.0);
    for (auto &p : peers) EXPECT_TRUE(p->WaitClosed(1000));
    EXPECT_EQ(Count(log(), ended), n) << log().substr(0, 3000);
    // Those that began a hello were given up in it.
    EXPECT_EQ(Count(log(), " timed out."), n - (n + 2) / 3) << log().substr(0, 3000);
}

std::unique_ptr<WirePeer> LimitsTest::Peer() {
    int fd = wire::ConnectLoopback(Port());
    return fd < 0 ? nullptr : std::make_unique<WirePeer>(fd);
}

void LimitsTest::DeflateBombIsRefusedWithBoundedMemory() {
    Start({});
    std::unique_ptr<WirePeer> p = Peer();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendRaw(Protocol()));
    ASSERT_TRUE(WaitWorkersAtLeast(Workers(), 1, 10));
    const int worker = Children(Workers()).at(0);
    long peak = 0;
    WireMsg m;
    const bool told = SendDeflateBomb(*p, 500u << 20, m, [&] { peak = std::max(peak, PeakKb(worker)); });
    ASSERT_TRUE(told) << p->LastError() << "\n" << Log();
    const std::string *fmt = m.Get("fmt0");
    ASSERT_TRUE(fmt);
    EXPECT_NE(fmt->find("refused a message of"), std::string::npos) << *fmt;
    EXPECT_TRUE(p->WaitClosed(10000));
    EXPECT_GT(peak, 0);
    // The address sanitizer's shadow and quarantine raise every peak; the
    // message itself would still need 500 MiB.
#if defined(__SANITIZE_ADDRESS__)
    const long bound = 256 * 1024;
#else
    const long bound = 64 * 1024;
#endif
    EXPECT_LT(peak, bound) << "worker peak " << peak << " kB";
    EXPECT_GE(WaitWorkersAtMost(Workers(), 0, 10), 0);
    EXPECT_NE(Log().find("refused a message of 524288000 bytes"), std::string::npos) << Log();
}

void LimitsTest::LimitEndsOnceACommandPassed() {
    Start({});
    const std::string big(5 << 20, 'a');
    {
        std::unique_ptr<WirePeer> p = Peer();
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->SendRaw(Protocol()));
        ASSERT_TRUE(p->Send("echo", {{"confirm", "big-back"}, {"value", big}}));
        WireMsg m;
        ASSERT_TRUE(p->WaitFor("client-Message", &m, 10000)) << p->LastError();
        EXPECT_NE(m.Get("fmt0")->find("refused a message of"), std::string::npos);
    }
    kit::TestClient c;
    kit::RunResult r = Served(c);
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(c.Send("echo", {{"confirm", "big-back"}, {"value", big}}));
    WireMsg m;
    ASSERT_TRUE(c.Peer().WaitFor("big-back", &m, 20000)) << c.Peer().LastError();
    EXPECT_EQ(m.Get("value")->size(), big.size());
}

void LimitsTest::IdleSocketsEndAfterTheWait(int n, size_t atLeast, const std::string &line, size_t shown) {
    Start({"net.gate.wait=3"});
    std::vector<std::unique_ptr<WirePeer>> idle;
    const std::string header = wire::Header(100);
    for (int i = 0; i < n; i++) {
        std::unique_ptr<WirePeer> p = Peer();
        ASSERT_TRUE(p) << i;
        if (i % 3 == 1) {
            ASSERT_TRUE(p->SendRaw(Protocol()));
        } else if (i % 3 == 2) {
            ASSERT_TRUE(p->SendRaw(Protocol() + header.substr(0, 2)));
        }
        idle.push_back(std::move(p));
    }
    Clock::time_point t0 = Clock::now();
    // On a loaded machine the first workers can end their wait before the
    // last one is forked: a worker that has logged its end was taken too.
    bool taken = false;
    while (!taken && Since(t0) < 20) {
        taken = ChildCount(Workers()) + Count(Log(), line) >= atLeast;
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(taken) << ChildCount(Workers()) << " workers, " << Count(Log(), line) << " ended";
    kit::TestClient c;
    kit::RunResult r = Served(c);
    EXPECT_TRUE(r.Released()) << r.Describe();
    c.End();
    const double gone = WaitWorkersAtMost(Workers(), 0, 30);
    ASSERT_GE(gone, 0) << Children(Workers()).size() << " workers left";
    EXPECT_LT(Since(t0), 3 + 15.0);
    for (auto &p : idle) EXPECT_TRUE(p->WaitClosed(1000));
    EXPECT_EQ(Count(Log(), line), n) << Log().substr(0, shown);
}

PidTaker::PidTaker(int want) {
    for (int attempt = 0; attempt < 2000 && pid < 0; attempt++) {
        int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string last = std::to_string(want - 1);
        const bool set = write(fd, last.data(), last.size()) == (ssize_t)last.size();
        close(fd);
        if (!set) return;
        int hold[2];
        if (pipe(hold)) return;
        const pid_t got = fork();
        if (got == 0) {
            close(hold[1]);
            char c;
            if (getpid() == want)
                while (read(hold[0], &c, 1) > 0) {}
            _exit(0);
        }
        close(hold[0]);
        if (got == want) {
            pid = got;
            release = hold[1];
        } else {
            close(hold[1]);
            if (got > 0) waitpid(got, nullptr, 0);
        }
    }
}

PidTaker::~PidTaker() {
    if (pid < 0) return;
    close(release);
    waitpid(pid, nullptr, 0);
}

bool PidTaker::Alive() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

}   // namespace kit::workers
