// Helpers shared by the network tests.
#pragma once

#include <memory>
#include <string>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "net/netendpoint.h"

// A listening endpoint for addr (port 0 picks a free one).
std::unique_ptr<NetEndPoint> ListenOn(const char *addr);
// An endpoint to reach listener by: "%d" in fmt stands for its port.
std::unique_ptr<NetEndPoint> EndPointTo(const char *fmt, const NetEndPoint &listener, Error *e);
bool HaveIPv6Loopback();

// A directory removed with everything in it at the end of the test.
struct TempDir : ScratchDir {
    TempDir() : ScratchDir("q9net") {}
    const std::string path = Dir();
};

// Runs a shell command and returns its standard output; *status is its
// exit status (-1: it did not exit normally).
std::string RunOutput(const std::string &cmd, int *status = nullptr);
