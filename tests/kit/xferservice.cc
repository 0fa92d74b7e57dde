/*
 * Plays the transfer service and its master for tests. Start runs one thread that serves
 * connections in turn, records each message under the mutex and answers by function name, while
 * the test reads the record through Seen. StartTransferMaster scripts the master that hands out
 * the service's port and secret, and XferSignature computes a keyed MD5.
 */
#include "kit/xferservice.h"

#include <sys/socket.h>
#include <unistd.h>

#include "kit/scratch.h"
#include "support/digest.h"
#include "support/strbuf.h"

namespace kit {

FakeTransferService::FakeTransferService() : listenFd(wire::ListenLoopback(&port)) {}

FakeTransferService::~FakeTransferService() {
    stop = true;
    // Wakes a thread still waiting for a connection that never came.
    if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
    // The thread must end before the descriptor is closed, since it may still be using it in
    // accept.
    if (thread.joinable()) thread.join();
    if (listenFd >= 0) close(listenFd);
}

void FakeTransferService::Start(int connections) {
    thread = std::thread([this, connections]() {
        int tokens = 0;
        for (int i = 0; i < connections && !stop; i++) {
            int fd = accept(listenFd, nullptr, nullptr);
            if (fd < 0) return;
            WirePeer p(fd);
            WireMsg m;
            while (p.Receive(&m, 10000)) {
                {
                    // Held only while recording, so Seen is not blocked during the replies.
                    std::lock_guard<std::mutex> lock(mu);
                    seen.push_back(m);
                }
                if (m.func == "xfer-listen") {
                    p.Send("release");
                } else if (m.func == "xfer-transfer") {
                    const std::string *file = m.Get("file");
                    if (file) RunShell("mkdir -p \"$(dirname '" + *file + "')\"");
                    if (file) WriteFileBytes(*file, moved);
                    p.Send("release");
                } else if (m.func == "xfer-token") {
                    if (noTokens) p.Send("ret-token");
                    else p.Send("ret-token", {{"token", "tok-" + std::to_string(++tokens)}});
                    p.Send("release");
                } else if (m.func == "release2") {
                    break;
                }
            }
        }
    });
}

std::vector<WireMsg> FakeTransferService::Seen() {
    std::lock_guard<std::mutex> lock(mu);
    // Returns a copy made under the lock, so the thread may go on adding.
    return seen;
}

int StartTransferMaster(ScriptedServer &master, int servicePort, const std::string &secret) {
    const int port = master.Listen();
    master.ExpectProtocol({{"prog", "q9d"}})
        .Expect("xfer-lock")
        .Send("xfer-regback", {{"port", "127.0.0.1:" + std::to_string(servicePort)}, {"secret", secret}})
        .Release();
    master.Start();
    return port;
}

std::string XferSignature(const std::string &secret, const std::string &text) {
    MD5 m;
    // Secret first, then text, with no separator: "ab" and "c" hash as "abc".
    m.Update(secret.data(), (int)secret.size());
    m.Update(text.data(), (int)text.size());
    StrBuf hex;
    m.Final(hex);
    return hex.Text();
}

}   // namespace kit
