// Shared helpers of the database engine tests.
#pragma once

#include <string>

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string Path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};
