// The worker processes of a q9d or q9p under test, read from /proc, and the
// small-window "protocol" message with which a raw peer opens, for the
// tests of what a peer that has not yet had a command accepted can make a
// program hold.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "kit/wirepeer.h"

namespace kit::workers {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0);

// The live (not zombie) processes whose parent is pid.
std::vector<int> Children(int pid);

// How many workers pid has; by default its live children.
using Counter = size_t (*)(int pid);
size_t ChildCount(int pid);

// Waits until pid has at most n workers; the seconds it took, or -1 when
// it still had more after limit seconds.
double WaitWorkersAtMost(int pid, size_t n, double limit, Counter count = ChildCount);

// Waits until pid has at least n workers.
bool WaitWorkersAtLeast(int pid, size_t n, double limit, Counter count = ChildCount);

// How many times what occurs in text.
int Count(const std::string &text, const std::string &what);

// "protocol" of a level-83 client asking for 4 KiB socket buffers.
std::string Protocol();

// Peak resident size of a process in kB (0 when it is gone).
long PeakKb(int pid);

// A process of the test under the id `want` (a dead process's, reaped),
// alive until the taker is dropped; pid stays -1 when the id could not be
// had (the kernel hands out the id after the one written to ns_last_pid,
// which only root may write, and other processes fork meanwhile).
class PidTaker {
public:
    explicit PidTaker(int want);
    ~PidTaker();
    PidTaker(const PidTaker &) = delete;
    PidTaker &operator=(const PidTaker &) = delete;
    bool Alive() const;
    int pid = -1;

private:
    int release = -1;
};

// After "compress1", a header announcing total bytes of one variable "x",
// then deflated zeros a megabyte at a time until the peer answers with
// "client-Message" (into m) or stops taking them; sample runs before each
// megabyte and once after. Whether the peer told (waiting 10 s more at
// the end).
bool SendDeflateBomb(WirePeer &p, uint32_t total, WireMsg &m, const std::function<void()> &sample);

// n sockets at a TLS address of the program whose workers are pid's
// children that never finish a handshake: a third say nothing, a third
// send a record header of a hello and stop, a third a byte of it more.
// With "net.gate.wait" 3 every worker they took is gone within that wait
// and a margin, short of the handshake's own 30 s, each end in the log
// (those in a hello as "SSL handshake with ... timed out.").
void UnfinishedHandshakesEndAfterTheWait(int pid, int port, int n, const std::function<std::string()> &log);

// The limits q9d and q9p hold a stranger to, checked the same way on
// either: a fixture says how to start the program, whose workers to watch,
// where to connect and how a command gets through.
struct LimitsTest : ::testing::Test {
    // Starts the program with these "-v" settings.
    virtual void Start(const std::vector<std::string> &vars) = 0;
    // The process whose children are the connection workers.
    virtual int Workers() = 0;
    virtual int Port() = 0;
    // Connects c as a client whose commands pass and runs one.
    virtual kit::RunResult Served(kit::TestClient &c) = 0;
    virtual std::string Log() = 0;

    std::unique_ptr<WirePeer> Peer();

    // After "compress1", a header announcing 500 MiB and deflated zeros of
    // one value: the worker refuses it from the header, stays under 64 MiB
    // (256 MiB under the address sanitizer; the message would need 500
    // MiB), tells the peer why, logs it and goes.
    void DeflateBombIsRefusedWithBoundedMemory();
    // A 5 MiB message is refused before a command passed and taken after.
    void LimitEndsOnceACommandPassed();
    // n sockets that say nothing, only "protocol", or stop in a header: a
    // client connecting meanwhile is served, and every idle worker is gone
    // within the wait (3 s) and a margin, each with the line in the log.
    void IdleSocketsEndAfterTheWait(int n, size_t atLeast, const std::string &line, size_t shown);
};

}   // namespace kit::workers
