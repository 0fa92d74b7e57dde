// Small helpers for the diff tests: a temporary directory, file writing,
// and running a shell command for the external oracles (diff, patch).
#pragma once

#include <string>

#include "sys/filesys.h"

class DiffTempDir {
public:
    DiffTempDir();
    ~DiffTempDir();
    std::string Path(const std::string &name) const { return dir + "/" + name; }
    std::string Write(const std::string &name, const std::string &content) const;

private:
    std::string dir;
};

std::string ReadFileText(const std::string &path);
// Runs a command through the shell; returns its exit status, output in *out.
int RunCommand(const std::string &cmd, std::string *out = nullptr);
FileSys *TextFile(const std::string &path);
