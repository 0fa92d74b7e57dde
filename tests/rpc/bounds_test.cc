// What one received message may cost: the number of its variables is
// bounded, and a message past the bound is refused as it arrives, even
// when compression makes it cost the sender almost nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "kit/wirepeer.h"
#include "rpc/msgrpc.h"
#include "rpc/rpc.h"
#include "rpc/rpcframe.h"
#include "rpctest_helper.h"

namespace {

void CountArgs(Rpc *r, Error *) { TestRpc::Of(r)->Log("argc=" + std::to_string(r->GetArgc())); }
const RpcFuncTable CountTable[] = {{"user-count", CountArgs}, {nullptr, nullptr}};

// A "user-count" message of n variables: n - 1 empty arguments and "func".
std::string ManyVars(int64_t n) {
    std::string payload;
    payload.reserve((size_t)(n * 6 + 20));
    for (int64_t i = 0; i + 1 < n; ++i) payload.append(6, '\0');
    payload += "func";
    payload.push_back('\0');
    std::string name = "user-count";
    uint32_t len = (uint32_t)name.size();
    payload.append((const char *)&len, 4);   // little-endian host
    payload += name;
    payload.push_back('\0');
    return wire::Header((uint32_t)payload.size()) + payload;
}

// A kB figure of /proc/self/status ("VmHWM", "VmRSS").
long StatusKb(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t k = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, k, key) == 0 && line[k] == ':') return std::stol(line.substr(k + 1));
    return -1;
}

bool SendAll(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

}   // namespace

// Up to the bound a message is taken whole; one variable more and it is
// refused and the connection closed.
TEST(RpcBounds, VariablesUpToTheBound) {
    struct Case {
        const char *what;
        int64_t vars;
        bool taken;
    } cases[] = {
        {"at the bound", RpcFrame::MaxVars, true},
        {"one past the bound", RpcFrame::MaxVars + 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int a, b;
        ASSERT_TRUE(LoopbackPair(&a, &b));
        RpcService service;
        service.Dispatcher(CountTable);
        TestRpc rpc{&service};
        rpc.Attach(std::unique_ptr<NetTransport>(new TestTransport(a)));
        WirePeer peer(b);
        std::string frame = ManyVars(c.vars);
        std::thread sender([&] {
            peer.SendRaw(frame);
            if (c.taken) peer.Send("release2");
        });
        rpc.Dispatch();
        sender.join();
        if (c.taken) {
            ASSERT_FALSE(rpc.Dropped()) << rpc.GetRecvError()->Test();
            ASSERT_EQ(rpc.log.size(), 1u);
            EXPECT_EQ(rpc.log[0], "argc=" + std::to_string(c.vars - 1));
        } else {
            EXPECT_TRUE(rpc.Dropped());
            EXPECT_TRUE(rpc.GetRecvError()->CheckId(MsgRpc::TooManyVars));
            EXPECT_TRUE(rpc.log.empty());
            EXPECT_TRUE(peer.WaitClosed());
        }
    }
}

// A 400 MiB payload of zeros, compressed to a few hundred kilobytes: the
// receiver refuses it without ever holding more than a few megabytes of
// it. The receiver runs in a child process, whose peak resident size tells.
TEST(RpcBounds, CompressedFloodOfEmptyVariablesIsRefusedWithBoundedMemory) {
    int a, b;
    ASSERT_TRUE(LoopbackPair(&a, &b));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(b);
        close(report[0]);
        long rssBefore = StatusKb("VmRSS");
        bool refused;
        {
            RpcService service;
            service.Dispatcher(CountTable);
            TestRpc rpc{&service};
            rpc.Attach(std::unique_ptr<NetTransport>(new TestTransport(a)));
            rpc.Dispatch();
            refused = rpc.Dropped() && rpc.GetRecvError()->CheckId(MsgRpc::TooManyVars) && rpc.log.empty();
        }
        char line[100];
        int n = snprintf(line, sizeof(line), "%d %ld %ld\n", refused ? 1 : 0, rssBefore, StatusKb("VmHWM"));
        if (write(report[1], line, (size_t)n) != n) _exit(2);
        _exit(0);
    }
    close(a);
    close(report[1]);
    // "compress1" in the clear, then one raw deflate stream: the frame's
    // header and 400 MiB of zeros, deflated piece by piece.
    std::string switchMsg = wire::Message("compress1");
    ASSERT_TRUE(SendAll(b, switchMsg.data(), switchMsg.size()));
    z_stream z;
    memset(&z, 0, sizeof(z));
    ASSERT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(1 << 16, '\0');
    int64_t sentCompressed = 0;
    auto feed = [&](const char *p, size_t n) {
        z.next_in = (Bytef *)p;
        z.avail_in = (uInt)n;
        do {
            z.next_out = (Bytef *)out.data();
            z.avail_out = (uInt)out.size();
            deflate(&z, Z_SYNC_FLUSH);
            size_t made = out.size() - z.avail_out;
            if (made && !SendAll(b, out.data(), made)) return false;
            sentCompressed += (int64_t)made;
        } while (z.avail_out == 0);
        return true;
    };
    const uint32_t total = 400u << 20;
    std::string header = wire::Header(total);
    std::string zeros(1 << 20, '\0');
    bool open = feed(header.data(), header.size());
    for (uint32_t done = 0; open && done < total; done += (uint32_t)zeros.size())
        open = feed(zeros.data(), zeros.size());
    deflateEnd(&z);
    close(b);
    char line[100] = {};
    ASSERT_GT(read(report[0], line, sizeof(line) - 1), 0);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int refused = 0;
    long before = 0, peak = 0;
    ASSERT_EQ(sscanf(line, "%d %ld %ld", &refused, &before, &peak), 3) << line;
    EXPECT_EQ(refused, 1);
    // The refusal came long before the end: the sender found the
    // connection closed after a small part of the stream.
    EXPECT_FALSE(open);
    EXPECT_LT(sentCompressed, 400 * 1024);
    // Kilobytes: the peak stays within 64 MiB of where the child began.
    EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " kB, before " << before << " kB";
}
