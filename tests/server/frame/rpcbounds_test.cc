// q9d and one message that costs its sender almost nothing: after
// "compress1", a 400 MiB frame of zeros (empty positional arguments),
// deflated to a few hundred kilobytes. The server refuses it while it
// arrives, with a peak resident size close to that of a plain session.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"

namespace {

// Runs a q9d -i session; flood sends the frame, else a protocol message.
// The server's peak resident size in kB, -1 when it could not be read;
// sent tells how much of the frame went out before the server closed.
long PeakKb(bool flood, int64_t *sent) {
    ScratchDir root("q9bounds");
    kit::TestClient c;
    if (!c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {}, root.Path("stderr"))) return -1;
    *sent = 0;
    if (flood) {
        WirePeer &p = c.Peer();
        // A default send buffer holds some 90 MiB of deflated zeros before
        // the server reads a byte (as it may not, on a loaded machine): a
        // small one leaves what was sent to what the server took.
        const int sndbuf = 4096;
        if (setsockopt(p.Fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0) return -1;
        const uint32_t total = 400u << 20;
        if (!p.StartCompression() || !p.SendRaw(wire::Header(total))) return -1;
        std::string zeros(1 << 20, '\0');
        for (uint32_t done = 0; done < total && p.SendRaw(zeros); done += (uint32_t)zeros.size())
            *sent += (int64_t)zeros.size();
    } else if (!c.SendProtocol()) {
        return -1;
    }
    int pid = c.ChildPid();
    c.Hangup();
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid) return -1;
    return ru.ru_maxrss;
}

}   // namespace

TEST(RpcBounds, CompressedFloodIsRefusedByTheServerWithBoundedMemory) {
    int64_t sent = 0, none = 0;
    long plain = PeakKb(false, &none);
    long flood = PeakKb(true, &sent);
    ASSERT_GT(plain, 0);
    ASSERT_GT(flood, 0);
    // The server closed long before the end of the frame.
    EXPECT_LT(sent, 100ll << 20);
    // Kilobytes: within 64 MiB of a session that sent nothing large.
    EXPECT_LT(flood - plain, 64 * 1024) << "flood " << flood << " kB, plain " << plain << " kB";
}
