// NetFdTransport: a transport over a pair of file descriptors (one socket,
// or a read and a write pipe). Waits use poll(); while waiting, the break
// callback is polled every PollInterval() ms. Writes never raise SIGPIPE.
//
// Kinds: NetTcpTransport (a connected socket, with addresses and socket
// buffer sizes) and NetStdioTransport (standard input and output, or the
// pipe to a connection command's child process).
#pragma once

#include <sys/types.h>

#include "net/nettransport.h"

class NetFdTransport : public NetTransport {
public:
    // Takes ownership of both descriptors (rfd may equal wfd).
    NetFdTransport(int rfd, int wfd);
    ~NetFdTransport() override;

    NetFdTransport(const NetFdTransport &) = delete;
    NetFdTransport &operator=(const NetFdTransport &) = delete;

    int Send(const char *buf, int len, Error *e) override;
    int SendNow(const char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    int ReceiveNow(char *buf, int len, Error *e) override;
    int Peek(char *buf, int len, Error *e) override;
    bool SendOrReceive(NetIoPtrs &io, Error *se, Error *re) override;
    void Close() override;
    bool IsAlive() override;

    void GetAddress(int flags, StrBuf &out) override;
    void GetPeerAddress(int flags, StrBuf &out) override;
    int GetSendBuffering() override;
    int GetRecvBuffering() override;
    void GetInfo(StrBuf &out) override;

    // Gives up a wait after ms milliseconds (0: never); for handshakes.
    void SetTimeout(int ms) { timeoutMs = ms; }
    // The limit of waits outside handshakes (SetTimeout overrides it).
    void SetWaitLimit(int ms) override { limitMs = ms > 0 ? ms : 0; }

    int GetReadFd() const { return rfd; }
    int GetWriteFd() const { return wfd; }

protected:
    enum { WantRead = 1, WantWrite = 2 };
    // Blocks until one of the wanted directions is ready; returns the
    // ready ones, or 0 with e set (break, timeout, poll failure).
    int Wait(int want, Error *e);
    // One non-blocking read or write: count, 0 at EOF (reads), -1 with
    // errno (EAGAIN when not ready).
    int RawRead(char *buf, int len, bool peek);
    int RawWrite(const char *buf, int len);
    void Fail(Error *e, const char *op);
    virtual void Describe(StrBuf &out);   // address text for messages

    int rfd;
    int wfd;
    bool rsock = false;
    bool wsock = false;
    bool failed = false;
    int timeoutMs = 0;
    int limitMs = 0;
    StrBuf peeked;   // bytes read by Peek() on a pipe, served first
};

class NetTcpTransport : public NetFdTransport {
public:
    NetTcpTransport(int fd, bool accepted);

    void GetAddress(int flags, StrBuf &out) override;
    void GetPeerAddress(int flags, StrBuf &out) override;
    bool IsSockIPv6() override;
    int GetPortNum() override;
    void GetInfo(StrBuf &out) override;
    bool IsAccepted() const { return accepted; }
    int GetFd() const { return rfd; }

protected:
    void Describe(StrBuf &out) override;
    bool accepted;
};

class ChildCommand;

class NetStdioTransport : public NetFdTransport {
public:
    // Standard input and output, moved to descriptors of the transport's
    // own: afterwards 0 reads nothing and 1 writes to standard error.
    NetStdioTransport();
    // A read and a write descriptor, owned and closed by the transport.
    NetStdioTransport(int rfd, int wfd);
    ~NetStdioTransport() override;

    void Close() override;
    void GetInfo(StrBuf &out) override;
    pid_t GetChild() const;
    // The child's exit status after Close(): its exit code, 128 + the
    // signal that ended it, -1 when there was none.
    int GetExitStatus() const { return exitStatus; }

    // Runs the command (split into words, not through a shell) with its
    // standard input and output on a socket pair; null with e set when it
    // cannot be started.
    static NetStdioTransport *RunCommand(const StrPtr &command, Error *e);

private:
    NetStdioTransport(ChildCommand *child, const StrPtr &command);

    bool ownFds;
    ChildCommand *child = nullptr;
    int exitStatus = -1;
    StrBuf command;
};
