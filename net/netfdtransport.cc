#include "net/netfdtransport.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cstring>

#include "net/msgnet.h"
#include "net/netaddress.h"
#include "net/netsigpipe.h"
#include "sys/childcmd.h"

namespace {

bool IsSocket(int fd) {
    struct stat st;
    return fd >= 0 && !fstat(fd, &st) && S_ISSOCK(st.st_mode);
}

// A non-blocking call that moved nothing for now (or was interrupted):
// it is tried again, after a wait where it blocks.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}   // namespace

NetFdTransport::NetFdTransport(int r, int w)
    : rfd(r), wfd(w), rsock(IsSocket(r)), wsock(r == w ? IsSocket(r) : IsSocket(w)) {}

NetFdTransport::~NetFdTransport() { NetFdTransport::Close(); }

void NetFdTransport::Close() {
    if (wfd >= 0 && wfd != rfd) close(wfd);
    if (rfd >= 0) close(rfd);
    rfd = wfd = -1;
    failed = true;
}

void NetFdTransport::Describe(StrBuf &out) { out.Set("stdio"); }

void NetFdTransport::Fail(Error *e, const char *op) {
    int err = errno;
    failed = true;
    StrBuf where;
    Describe(where);
    e->Sys(op, where.Text(), err);
}

int NetFdTransport::Wait(int want, Error *e) {
    const int limit = timeoutMs > 0 ? timeoutMs : limitMs;
    int64_t deadline = limit > 0 ? NowMs() + limit : 0;
    for (;;) {
        struct pollfd p[2];
        int n = 0;
        int ri = -1, wi = -1;
        if (want & WantRead) {
            p[n] = {rfd, POLLIN, 0};
            ri = n++;
        }
        if (want & WantWrite) {
            if (ri >= 0 && wfd == rfd) {
                p[ri].events |= POLLOUT;
                wi = ri;
            } else {
                p[n] = {wfd, POLLOUT, 0};
                wi = n++;
            }
        }
        int wait = -1;
        if (breakCallback) wait = breakCallback->PollInterval();
        if (deadline) {
            int left = (int)(deadline - NowMs());
            if (left <= 0) {
                StrBuf where;
                Describe(where);
                e->Set(MsgNet::Timeout) << where;
                failed = true;
                return 0;
            }
            if (wait < 0 || left < wait) wait = left;
        }
        int r = poll(p, (nfds_t)n, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            Fail(e, "poll");
            return 0;
        }
        if (r == 0) {
            if (breakCallback && !breakCallback->IsAlive()) {
                e->Set(MsgNet::KeepAliveBroken);
                failed = true;
                return 0;
            }
            continue;
        }
        int ready = 0;
        // Errors and hang-ups count as ready: the read or write that
        // follows reports them.
        if (ri >= 0 && (p[ri].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) ready |= WantRead;
        if (wi >= 0 && (p[wi].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) ready |= WantWrite;
        if (ready & want) return ready & want;
    }
}

int NetFdTransport::RawRead(char *buf, int len, bool peek) {
    if (rsock) return (int)recv(rfd, buf, (size_t)len, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    return (int)read(rfd, buf, (size_t)len);
}

int NetFdTransport::RawWrite(const char *buf, int len) {
    if (wsock) return (int)send(wfd, buf, (size_t)len, MSG_DONTWAIT | MSG_NOSIGNAL);

    // A pipe: after POLLOUT a write of at most PIPE_BUF bytes does not
    // block; a gone reader is an error here, not the end of the process.
    if (len > PIPE_BUF) len = PIPE_BUF;
    NetNoSigPipe guard;
    return (int)write(wfd, buf, (size_t)len);
}

int NetFdTransport::Send(const char *buf, int len, Error *e) {
    if (failed || wfd < 0) {
        e->Set(MsgNet::SendFailed);
        return -1;
    }
    for (;;) {
        int n = RawWrite(buf, len);
        if (n > 0) return n;
        if (n < 0 && !WouldBlock(errno)) {
            Fail(e, "write");
            return -1;
        }
        if (!Wait(WantWrite, e)) return -1;
    }
}

int NetFdTransport::SendNow(const char *buf, int len, Error *e) {
    // A pipe's write may wait: only sockets are asked.
    if (failed || wfd < 0 || !wsock) return 0;
    int n = RawWrite(buf, len);
    if (n >= 0) return n;
    if (WouldBlock(errno)) return 0;
    Fail(e, "write");
    return -1;
}

int NetFdTransport::ReceiveNow(char *buf, int len, Error *e) {
    if (!peeked.IsEmpty()) return Receive(buf, len, e);
    // A pipe's read may wait: only sockets are asked.
    if (failed || rfd < 0 || !rsock) return 0;
    int n = RawRead(buf, len, false);
    if (n >= 0) return n;
    if (WouldBlock(errno)) return 0;
    Fail(e, "read");
    return -1;
}

int NetFdTransport::Receive(char *buf, int len, Error *e) {
    if (!peeked.IsEmpty()) {
        int n = len < peeked.Length() ? len : peeked.Length();
        memcpy(buf, peeked.Text(), (size_t)n);
        StrBuf rest(peeked.Text() + n, peeked.Length() - n);
        peeked = rest;
        return n;
    }
    if (failed || rfd < 0) {
        e->Set(MsgNet::RecvFailed);
        return -1;
    }
    for (;;) {
        int n = RawRead(buf, len, false);
        if (n >= 0) return n;
        if (!WouldBlock(errno)) {
            Fail(e, "read");
            return -1;
        }
        if (!Wait(WantRead, e)) return -1;
    }
}

int NetFdTransport::Peek(char *buf, int len, Error *e) {
    if (!rsock) {
        // Pipes cannot peek: read ahead and serve it first later.
        if (peeked.IsEmpty()) {
            char tmp[4096];
            int n = Receive(tmp, (int)sizeof(tmp), e);
            if (n <= 0) return n;
            peeked.Set(tmp, n);
        }
        int n = len < peeked.Length() ? len : peeked.Length();
        memcpy(buf, peeked.Text(), (size_t)n);
        return n;
    }
    if (failed || rfd < 0) {
        e->Set(MsgNet::RecvFailed);
        return -1;
    }
    for (;;) {
        int n = RawRead(buf, len, true);
        if (n >= 0) return n;
        if (!WouldBlock(errno)) {
            Fail(e, "recv");
            return -1;
        }
        if (!Wait(WantRead, e)) return -1;
    }
}

bool NetFdTransport::SendOrReceive(NetIoPtrs &io, Error *se, Error *re) {
    if (io.RecvRoom() && !peeked.IsEmpty()) {
        int n = Receive(io.recvPtr, (int)(io.recvEnd - io.recvPtr), re);
        io.recvPtr += n;
        return true;
    }
    if (failed || rfd < 0) {
        (io.SendPending() ? se : re)->Set(io.SendPending() ? MsgNet::SendFailed : MsgNet::RecvFailed);
        return false;
    }
    int want = (io.SendPending() ? WantWrite : 0) | (io.RecvRoom() ? WantRead : 0);
    if (!want) return false;
    for (;;) {
        bool moved = false;
        if (want & WantWrite) {
            int n = RawWrite(io.sendPtr, (int)(io.sendEnd - io.sendPtr));
            if (n > 0) {
                io.sendPtr += n;
                moved = true;
            } else if (n < 0 && !WouldBlock(errno)) {
                Fail(se, "write");
                return false;
            }
        }
        if (want & WantRead) {
            int n = RawRead(io.recvPtr, (int)(io.recvEnd - io.recvPtr), false);
            if (n > 0) {
                io.recvPtr += n;
                moved = true;
            } else if (n == 0) {
                io.recvEof = true;
                return moved;
            } else if (!WouldBlock(errno)) {
                Fail(re, "read");
                return false;
            }
        }
        if (moved) return true;
        // Pipes and sockets are polled; the read side's error goes to re.
        Error *we = (want & WantRead) ? re : se;
        if (!Wait(want, we)) return false;
    }
}

bool NetFdTransport::IsAlive() {
    if (failed || rfd < 0) return false;
    struct pollfd p = {rfd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    // A peer that closed its side is gone, even with data still unread
    // (a TLS peer's last bytes are its closing alert).
    if (p.revents & (POLLERR | POLLNVAL | POLLHUP | POLLRDHUP)) return false;
    if ((p.revents & POLLIN) && rsock) {
        char c;
        return recv(rfd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
    }
    return true;
}

void NetFdTransport::GetAddress(int, StrBuf &out) { out.Set("unknown"); }

void NetFdTransport::GetPeerAddress(int, StrBuf &out) { out.Set("unknown"); }

static int FdBuffering(int fd, bool sock, int opt) {
    if (fd < 0) return 0;
    if (sock) {
        int v = 0;
        socklen_t l = sizeof(v);
        if (getsockopt(fd, SOL_SOCKET, opt, &v, &l)) return 0;
        return v;
    }
#ifdef F_GETPIPE_SZ
    int v = fcntl(fd, F_GETPIPE_SZ);
    if (v > 0) return v;
#endif
    return PIPE_BUF;
}

int NetFdTransport::GetSendBuffering() { return FdBuffering(wfd, wsock, SO_SNDBUF); }

int NetFdTransport::GetRecvBuffering() { return FdBuffering(rfd, rsock, SO_RCVBUF); }

void NetFdTransport::GetInfo(StrBuf &out) { out.Set("stdio"); }

// TCP

NetTcpTransport::NetTcpTransport(int fd, bool acc) : NetFdTransport(fd, fd), accepted(acc) {}

void NetTcpTransport::GetAddress(int flags, StrBuf &out) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (rfd < 0 || getsockname(rfd, (sockaddr *)&ss, &len)) {
        out.Set("unknown");
        return;
    }
    NetFormatAddress((sockaddr *)&ss, (int)len, flags, out);
}

void NetTcpTransport::GetPeerAddress(int flags, StrBuf &out) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (rfd < 0 || getpeername(rfd, (sockaddr *)&ss, &len)) {
        out.Set("unknown");
        return;
    }
    NetFormatAddress((sockaddr *)&ss, (int)len, flags, out);
}

bool NetTcpTransport::IsSockIPv6() {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (rfd < 0 || getsockname(rfd, (sockaddr *)&ss, &len)) return false;
    return NetAddressIsIPv6((sockaddr *)&ss, (int)len);
}

int NetTcpTransport::GetPortNum() {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (rfd < 0 || getsockname(rfd, (sockaddr *)&ss, &len)) return -1;
    return NetAddressPort((sockaddr *)&ss, (int)len);
}

void NetTcpTransport::Describe(StrBuf &out) { GetPeerAddress(NAF_PORT, out); }

void NetTcpTransport::GetInfo(StrBuf &out) {
    StrBuf local, peer;
    GetAddress(NAF_PORT, local);
    GetPeerAddress(NAF_PORT, peer);
    out.Clear();
    out << "tcp " << local << (accepted ? " <- " : " -> ") << peer;
}

// Standard input and output, and command pipes

namespace {

// The connection on standard input and output moves to descriptors of its
// own; 0 then reads nothing and 1 writes to standard error (or nowhere,
// when standard error is the connection too), so neither a stray write to
// standard output nor a child process can reach the connection.
int TakeStdio(int fd) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return own >= 0 ? own : fd;
}

bool SameFile(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void PutAside(int fd, int connection) {
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    int to = fd == 1 && fcntl(2, F_GETFD) >= 0 && !SameFile(2, connection) ? 2 : null;
    if (to >= 0) dup2(to, fd);
    if (null >= 0 && null != fd) close(null);
}

}   // namespace

NetStdioTransport::NetStdioTransport() : NetFdTransport(TakeStdio(0), TakeStdio(1)), ownFds(rfd != 0 && wfd != 1) {
    if (!ownFds) return;
    PutAside(0, rfd);
    PutAside(1, wfd);
}

NetStdioTransport::NetStdioTransport(int r, int w) : NetFdTransport(r, w), ownFds(true) {}

NetStdioTransport::NetStdioTransport(ChildCommand *c, const StrPtr &cmd)
    : NetFdTransport(c->ReadFd(), c->WriteFd()), ownFds(false), child(c), command(cmd) {}

NetStdioTransport::~NetStdioTransport() { NetStdioTransport::Close(); }

pid_t NetStdioTransport::GetChild() const { return child ? child->Pid() : -1; }

void NetStdioTransport::Close() {
    if (ownFds) {
        NetFdTransport::Close();
        return;
    }
    // Standard input and output stay open for the program, and a child's
    // socket belongs to its ChildCommand: only stop using them here.
    rfd = wfd = -1;
    failed = true;
    if (!child) return;
    child->CloseOutput();
    // The child sees the end of its input now; give it a moment to exit,
    // then make sure it does not outlive the connection. WNOWAIT leaves
    // the reaping (and the status) to the child command.
    pid_t pid = child->Pid();
    bool exited = pid < 0;
    for (int i = 0; i < 200 && !exited; i++) {
        siginfo_t info;
        info.si_pid = 0;
        int r = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || info.si_pid == pid) {
            exited = true;
            break;
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    if (!exited) kill(pid, SIGKILL);
    exitStatus = child->Wait();
    delete child;
    child = nullptr;
}

void NetStdioTransport::GetInfo(StrBuf &out) {
    out.Clear();
    if (command.IsEmpty()) out << "stdio";
    else out << "rsh " << command;
}

NetStdioTransport *NetStdioTransport::RunCommand(const StrPtr &cmd, Error *e) {
    ChildCommand *c = new ChildCommand;
    if (!c->Run(cmd, ChildCommand::CHILD_SOCKET, nullptr, e)) {
        delete c;
        e->Set(MsgNet::CommandFailed) << cmd;
        return nullptr;
    }
    return new NetStdioTransport(c, cmd);
}
