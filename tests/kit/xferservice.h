// A transfer service and a transfer master for tests of the programs that
// use them (q9d and q9p with "-X").
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/scriptedserver.h"
#include "kit/wirepeer.h"

namespace kit {

// The transfer service: takes the listening configuration on its first
// connection, then answers every token request with a token ("tok-" and
// a number, or none when `noTokens`); a transfer writes `moved` into the
// file it names.
class FakeTransferService {
public:
    std::string moved;
    bool noTokens = false;
    FakeTransferService();
    ~FakeTransferService();
    // Serves this many connections, one after the other, on its thread.
    void Start(int connections);
    // What it received so far, in order.
    std::vector<WireMsg> Seen();
    int port = 0;

private:
    int listenFd;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<WireMsg> seen;
    std::thread thread;
};

// Scripts a transfer master that registers one server: it expects
// "xfer-lock" and calls back with the service's port and the secret.
// The master's port.
int StartTransferMaster(ScriptedServer &master, int servicePort, const std::string &secret);

// The signature of a transfer-service call: MD5 of the secret and the
// signed text, in upper-case hex.
std::string XferSignature(const std::string &secret, const std::string &text);

}   // namespace kit
