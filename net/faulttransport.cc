/*
 * Passes bytes through an inner transport while cutting transfers short, ending input early or
 * failing sends at set byte counts, and supplies an in-memory pair to test over. The send and
 * receive positions advance by what the inner transport reports as moved, so the limits follow the
 * real stream however calls split it. Combined I/O runs through the same limited Send and Receive.
 * The two memory ends share one state with a queue for each direction.
 */
#include "net/faulttransport.h"

#include <cstring>
#include <deque>
#include <memory>

#include "net/msgnet.h"

int NetFaultTransport::Send(const char *buf, int len, Error *e) {
    sendCalls++;
    if (sendFailAfter >= 0 && sent >= sendFailAfter) {
        e->Set(MsgNet::SendFailed);
        return -1;
    }
    int n = Clamp(len, maxWrite);
    // The last send before the limit is trimmed, so the failure falls on an exact byte: with a
    // limit of 10 and 8 already sent, a 5-byte send moves 2 and the next call fails.
    if (sendFailAfter >= 0 && sent + n > sendFailAfter) n = (int)(sendFailAfter - sent);
    if (n <= 0) {
        e->Set(MsgNet::SendFailed);
        return -1;
    }
    int r = t->Send(buf, n, e);
    if (r > 0) sent += r;
    return r;
}

int NetFaultTransport::RecvLimit(int len) {
    int n = Clamp(len, maxRead);
    // Comes out zero at the set end, or negative if the end is set below what was already
    // received, so callers test for n <= 0.
    if (eofAfter >= 0 && received + n > eofAfter) n = (int)(eofAfter - received);
    return n;
}

int NetFaultTransport::Receive(char *buf, int len, Error *e) {
    recvCalls++;
    int n = RecvLimit(len);
    if (n <= 0) {
        eofReached = true;
        return 0;
    }
    int r = t->Receive(buf, n, e);
    if (r > 0) received += r;
    return r;
}

// Peeked bytes don't count towards the end of input, and reaching it here leaves eofReached alone;
// only Receive sets that.
int NetFaultTransport::Peek(char *buf, int len, Error *e) {
    int n = RecvLimit(len);
    if (n <= 0) return 0;
    return t->Peek(buf, n, e);
}

bool NetFaultTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re) {
    // Through the limits: one direction per step, sends first.
    if (io.SendPending()) {
        int n = Send(io.sendPtr, (int)(io.sendEnd - io.sendPtr), se);
        if (n < 0) return false;
        io.sendPtr += n;
        return true;
    }
    if (io.RecvRoom()) {
        int n = Receive(io.recvPtr, (int)(io.recvEnd - io.recvPtr), re);
        if (n <= 0) {
            // A false return covers failure, end of input and nothing to do; recvEof singles out
            // the end of input.
            io.recvEof = n == 0;
            return false;
        }
        io.recvPtr += n;
        return true;
    }
    return false;
}

void NetFaultTransport::GetInfo(StrBuf &out) {
    StrBuf inner;
    t->GetInfo(inner);
    out.Clear();
    out << "fault(" << inner << ")";
}

// In-memory pipe

namespace {

struct PipeState {
    std::deque<char> toA, toB;
    bool closedA = false, closedB = false;
};

class MemoryEnd : public NetTransport {
public:
    MemoryEnd(std::shared_ptr<PipeState> state, bool a) : s(std::move(state)), isA(a) {}
    ~MemoryEnd() override { Close(); }

    int Send(const char *buf, int len, Error *e) override {
        if (closed() || peerClosed()) {
            e->Set(MsgNet::SendFailed);
            return -1;
        }
        std::deque<char> &q = isA ? s->toB : s->toA;
        q.insert(q.end(), buf, buf + len);
        return len;
    }
    int Receive(char *buf, int len, Error *e) override {
        int n = Peek(buf, len, e);
        if (n > 0) {
            std::deque<char> &q = isA ? s->toA : s->toB;
            q.erase(q.begin(), q.begin() + n);
        }
        return n;
    }
    int Peek(char *buf, int len, Error *e) override {
        if (closed()) {
            e->Set(MsgNet::RecvFailed);
            return -1;
        }
        std::deque<char> &q = isA ? s->toA : s->toB;
        if (q.empty()) {
            // Bytes queued before the peer closed are still delivered; end of input shows only
            // once the queue is drained.
            if (peerClosed()) return 0;
            // Nothing can arrive while this thread waits: that is a test
            // that reads more than was sent.
            e->Set(MsgNet::PartnerExited);
            return -1;
        }
        int n = len < (int)q.size() ? len : (int)q.size();
        std::copy(q.begin(), q.begin() + n, buf);
        return n;
    }
    void Close() override { (isA ? s->closedA : s->closedB) = true; }
    bool IsAlive() override { return !closed() && !peerClosed(); }
    void GetAddress(int, StrBuf &out) override { out.Set(isA ? "memory-a" : "memory-b"); }
    void GetPeerAddress(int, StrBuf &out) override { out.Set(isA ? "memory-b" : "memory-a"); }
    int GetSendBuffering() override { return 64 * 1024; }
    int GetRecvBuffering() override { return 64 * 1024; }
    void GetInfo(StrBuf &out) override { out.Set("memory"); }

private:
    bool closed() const { return isA ? s->closedA : s->closedB; }
    bool peerClosed() const { return isA ? s->closedB : s->closedA; }
    std::shared_ptr<PipeState> s;
    bool isA;
};

}   // namespace

void NetMemoryPipe::Make(NetTransport **a, NetTransport **b) {
    // Both ends hold the state, so either can be deleted first and the other can still read what
    // is queued.
    auto s = std::make_shared<PipeState>();
    *a = new MemoryEnd(s, true);
    *b = new MemoryEnd(s, false);
}
