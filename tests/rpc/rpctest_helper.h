// Shared pieces of the RPC tests: loopback socket pairs, a TCP transport
// that counts wire bytes and can report chosen buffer sizes, and an Rpc
// that keeps a log for handlers to write to.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "net/netfdtransport.h"
#include "rpc/rpc.h"

// Two connected loopback TCP sockets; -1 on failure.
bool LoopbackPair(int *a, int *b);

class TestTransport : public NetTcpTransport {
public:
    // Buffer sizes below 0 report the socket's own.
    TestTransport(int fd, int sndBuf = -1, int rcvBuf = -1) : NetTcpTransport(fd, true), snd(sndBuf), rcv(rcvBuf) {}
    int Send(const char *buf, int len, Error *e) override {
        int n = NetTcpTransport::Send(buf, len, e);
        if (n > 0) wireOut += n;
        return n;
    }
    int Receive(char *buf, int len, Error *e) override {
        int n = NetTcpTransport::Receive(buf, len, e);
        if (n > 0) wireIn += n;
        return n;
    }
    // A buffer's sends and takes without waiting move wire bytes too.
    int SendNow(const char *buf, int len, Error *e) override {
        int n = NetTcpTransport::SendNow(buf, len, e);
        if (n > 0) wireOut += n;
        return n;
    }
    int ReceiveNow(char *buf, int len, Error *e) override {
        int n = NetTcpTransport::ReceiveNow(buf, len, e);
        if (n > 0) wireIn += n;
        return n;
    }
    int GetSendBuffering() override { return snd >= 0 ? snd : NetTcpTransport::GetSendBuffering(); }
    int GetRecvBuffering() override { return rcv >= 0 ? rcv : NetTcpTransport::GetRecvBuffering(); }

    std::atomic<int64_t> wireOut{0};
    std::atomic<int64_t> wireIn{0};

private:
    int snd, rcv;
};

// An Rpc whose handlers log what they saw.
class TestRpc : public Rpc {
public:
    using Rpc::Rpc;
    static TestRpc *Of(Rpc *r) { return static_cast<TestRpc *>(r); }
    void Log(const std::string &s) { log.push_back(s); }
    std::vector<std::string> log;
};
