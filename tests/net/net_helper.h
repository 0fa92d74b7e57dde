// Helpers shared by the network tests.
#pragma once

#include <memory>
#include <string>

#include "net/netendpoint.h"

// A listening endpoint for addr (port 0 picks a free one).
std::unique_ptr<NetEndPoint> ListenOn(const char *addr);
std::string ErrText(const Error &e);
bool HaveIPv6Loopback();

// A directory removed with everything in it at the end of the test.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
};

// Runs a shell command and returns its standard output.
std::string RunOutput(const std::string &cmd, int *status = nullptr);
